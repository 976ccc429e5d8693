// `restore`: writes the files, directories and symbolic links of one backup below a target directory. The
// restore itself is the backup engine's (backupengine/tree_restore.h); here are its flags, its progress line
// and the report of what it restored, kept, failed and skipped.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backupengine/tree_restore.h"
#include "cli.h"
#include "common/bytes.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

// The result is an array even for an empty list, so "failed" and "skipped" in the report hold []
// rather than null. The path goes through putName, which adds "path_bytes" beside "path" when the
// name is not valid UTF-8.
json problemsJSON(const std::vector<backupengine::TreeRestoreProblem>& problems) {
  json list = json::array();
  for (const auto& p : problems) {
    json j;
    putName(j, "path", p.Path);
    j["error"] = p.Problem.Text();
    list.push_back(std::move(j));
  }
  return list;
}

// The progress line of the restore on standard error, and the objects that were not restored.
class restoreProgress final : public backupengine::TreeRestoreObserver {
 public:
  // Keeps a reference, so env has to outlive this observer. The line itself is not made here,
  // because the totals it needs arrive with Started.
  explicit restoreProgress(const CommandEnvironment& env) : env_(env) {}
  // Creates the line that the other callbacks write to. They dereference line_ without a check, so
  // Started has to come before any of them.
  void Started(int64_t totalBytes, int64_t totalObjects) override {
    line_ = std::make_unique<ProgressLine>(env_, totalBytes, totalObjects);
  }
  void BytesWritten(int64_t plainBytes, int64_t storedBytes) override {
    line_->AddBytes(plainBytes, storedBytes);
  }
  void ObjectDone() override { line_->AddObject(); }
  void NotRestored(const backupengine::TreeRestoreProblem& p, bool skipped) override {
    line_->Report(fmt::format("  {} {}: {}", skipped ? "übergangen:" : "nicht wiederhergestellt:",
                              Quote(p.Path), p.Problem.Text()));
  }
  void LeftoversRemoved(int64_t count) override {
    line_->Report(fmt::format("  entfernt: {} überreste abgebrochener wiederherstellungen", count));
  }
  // line_ is still null when the restore failed before it called Started, and then there is
  // nothing to wipe.
  void Finish() {
    if (line_) (void)line_->Finish();
  }

 private:
  const CommandEnvironment& env_;
  std::unique_ptr<ProgressLine> line_;
};

void printSummary(const CommandEnvironment& env, bool asJSON, const std::string& target,
                  const backupengine::TreeRestoreResult& r, std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // The check keeps a zero duration from giving infinity or NaN, which JSON cannot express as a
  // number. For example, 10,000,000 bytes in 2.5 seconds give 4,000,000 bytes per second.
  const double rate = seconds > 0 ? static_cast<double>(r.Bytes) / seconds : 0.0;
  if (asJSON) {
    json doc;
    doc["backup_id"] = r.BackupID;
    doc["target"] = target;
    doc["files"] = r.Files;
    doc["directories"] = r.Directories;
    doc["symlinks"] = r.Links;
    doc["kept"] = r.Kept;
    doc["bytes_written"] = r.Bytes;
    doc["leftovers_removed"] = r.LeftoversRemoved;
    doc["duration_seconds"] = seconds;
    doc["throughput_bytes_per_second"] = rate;
    doc["failed"] = problemsJSON(r.Failed);
    doc["skipped"] = problemsJSON(r.Skipped);
    // commandJSON appends the request counts of an object store, so the document is built only
    // after the restore has ended.
    print(*env.out, commandJSON(env, doc));
    return;
  }
  print(*env.out, fmt::format("Wiederhergestellt: {} Dateien, {} Verzeichnisse, {} Verweise ({}) in {} ({}); "
                              "vorhanden belassen: {}, fehlgeschlagen: {}\n",
                              r.Files, r.Directories, r.Links, FormatBytes(static_cast<double>(r.Bytes)),
                              formatElapsed(elapsed), formatRate(rate), r.Kept, r.NotRestored()));
}

}  // namespace

Status runRestoreCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("restore", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::string* backup = flags.String("backup", "", "Kennung des Backups");
  std::string* target = flags.String("target", "", "Zielverzeichnis; es wird angelegt, wenn es fehlt");
  std::vector<std::string>* includes =
      flags.StringList("include", "Nur diesen Pfad des Backups und was darunter liegt (mehrfach möglich)");
  bool* overwrite = flags.Bool("overwrite", false, "Vorhandene Dateien und Verweise ersetzen");
  if (Status st = flags.Parse(args); !st) return st;
  if (backup->empty() || target->empty()) return Fail(UsageError("--backup und --target sind erforderlich"));
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  // Taken before the repository is opened, so the reported duration and rate include opening it
  // and not just the writing of files.
  const auto started = std::chrono::steady_clock::now();

  auto opened = openRepository(ctx, env, common, true);
  if (!opened) return Fail(opened.error());
  restoreProgress progress(env);
  auto restored = backupengine::RestoreTree(ctx, opened->repository, opened->secrets,
                                            {*backup, *target, *includes, *overwrite}, &progress);
  // Runs on success and on failure alike, before either is reported: the progress line has to be
  // wiped first, or the summary would share a terminal row with its remains.
  progress.Finish();
  if (!restored) return Fail(restored.error());
  printSummary(env, *common.json, *target, *restored, std::chrono::steady_clock::now() - started);
  // An incomplete restore still prints its full summary, or the JSON document, and then fails the
  // command, so that a caller notices even though the other objects were written.
  if (restored->NotRestored() > 0) {
    return Fail(fmt::format("{} objekte konnten nicht wiederhergestellt werden", restored->NotRestored()));
  }
  return {};
}

}  // namespace holdrim::cli
