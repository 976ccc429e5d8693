// `verify`: checks a repository without changing it. The check itself is the backup engine's
// (backupengine/check.h); here are its flags, its progress line while the content is read, and the report of
// the damage per backup, the chunks no backup refers to and the leftovers of interrupted sessions.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backupengine/check.h"
#include "cli.h"
#include "common/bytes.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

std::string describeLeftover(const repository::SessionLeftover& l, bool interruptedCommit,
                             const std::vector<std::string>& manifestsLeft) {
  if (l.Kind == repository::LeftoverJournal) {
    if (!l.Problem.empty()) return "journal einer sitzung, unlesbar: " + l.Problem;
    std::string text = fmt::format("journal der sitzung des backups {} (zustand {}, prozess {}, zuletzt {})",
                                   l.BackupID, l.State, l.ProcessID, tableTime(l.UpdatedAt));
    if (interruptedCommit) {
      text +=
          "; die sitzung brach nach dem ablegen des manifests ab: das backup ist vollständig, sein "
          "katalogeintrag fehlt; der nächste schreibende vorgang trägt ihn nach";
    }
    return text;
  }
  if (l.Kind == repository::LeftoverForgetJournal) {
    if (!l.Problem.empty()) return "vermerk eines unterbrochenen vergessens, unlesbar: " + l.Problem;
    std::string text =
        fmt::format("vermerk eines unterbrochenen vergessens von {} backups (prozess {}, begonnen {})",
                    l.ForgottenBackupIDs.size(), l.ProcessID, tableTime(l.UpdatedAt));
    if (!manifestsLeft.empty()) {
      std::string ids;
      for (const auto& id : manifestsLeft) ids += (ids.empty() ? "" : ", ") + id;
      text += "; die manifeste von " + ids +
              " stehen nicht mehr im katalog und werden vom nächsten forget oder prune entfernt";
    }
    return text;
  }
  return leftoverText(l);
}

std::string leftoverDescription(const backupengine::CheckLeftover& l) {
  return describeLeftover(l.Leftover, l.InterruptedCommit, l.ManifestsLeft);
}

// The progress line while the content is read.
class checkProgress final : public backupengine::CheckObserver {
 public:
  explicit checkProgress(const CommandEnvironment& env) : env_(env) {}
  void ContentCheckStarted(int64_t totalBytes, int64_t totalObjects) override {
    line_ = std::make_unique<ProgressLine>(env_, totalBytes, totalObjects);
  }
  void ContentRead(int64_t plainBytes) override {
    if (line_) line_->AddBytes(plainBytes, 0);
  }
  void ObjectHashed() override {
    if (line_) line_->AddObject();
  }
  void Finish() {
    if (line_) (void)line_->Finish();
  }

 private:
  const CommandEnvironment& env_;
  std::unique_ptr<ProgressLine> line_;
};

std::string quotedList(const std::vector<std::string>& objects) {
  std::string out;
  for (const auto& o : objects) out += (out.empty() ? "" : ", ") + Quote(o);
  return out;
}

std::string affected(const backupengine::CheckFinding& f) {
  if (f.EveryObject >= 0) return fmt::format("betroffen: alle {} objekte", f.EveryObject);
  if (f.Objects.empty()) return "betroffen: das backup als ganzes; seine objekte sind unversehrt";
  return "betroffen: " + quotedList(f.Objects);
}

// "3 Schäden in 2 Backups", and the damage of packs and index files beside it.
std::string damageText(const backupengine::CheckResult& r) {
  const auto store = static_cast<int64_t>(r.StoreDamage.size());
  std::string text = fmt::format("{} Schäden in {} Backups", r.DamageCount() - store, r.DamagedBackups());
  if (store > 0) text += fmt::format(", {} in Pack- und Indexdateien", store);
  return text;
}

std::string summaryText(const backupengine::CheckResult& r, bool readData, std::chrono::nanoseconds elapsed) {
  std::string text = fmt::format("Geprüft: {} Backups, {} Chunks", r.Backups.size(), r.ChunksChecked);
  if (readData) {
    text += fmt::format(" ({} gelesen, {} Objektinhalte)", FormatBytes(static_cast<double>(r.BytesRead)),
                        r.ObjectsHashed);
  }
  text += " in " + formatElapsed(elapsed) + "; ";
  const int64_t damage = r.DamageCount();
  if (damage == 0) return text + "keine Schäden\n";
  return text + damageText(r) + "\n";
}

void printText(const CommandEnvironment& env, const backupengine::CheckResult& r, bool readData,
               std::chrono::nanoseconds elapsed) {
  std::string out;
  if (!r.StoreDamage.empty()) {
    out += "Pack- und Indexdateien: beschädigt\n";
    for (const auto& f : r.StoreDamage)
      out += "  " + displayName(f.Path) + ": " + escapeControls(f.Text) + "\n";
  }
  for (const auto& b : r.Backups) {
    if (b.Damage.empty()) continue;
    out += fmt::format("Backup {}: beschädigt\n", b.BackupID);
    for (const auto& f : b.Damage) out += "  " + f.Text + "\n    " + affected(f) + "\n";
  }
  if (!r.Unreferenced.empty()) {
    int64_t bytes = 0;
    for (const auto& c : r.Unreferenced) bytes += c.Size;
    out += fmt::format("Chunks, auf die kein Backup verweist (kein Schaden): {}, {}\n", r.Unreferenced.size(),
                       FormatBytes(static_cast<double>(bytes)));
    for (const auto& c : r.Unreferenced) out += "  " + c.Identifier + "\n";
  }
  if (r.UnreferencedBlocks > 0) {
    out += fmt::format(
        "Chunks in Pack-Dateien, auf die kein Backup verweist (kein Schaden): {}, {}; holdrim prune gibt "
        "ihren "
        "Platz frei\n",
        r.UnreferencedBlocks, FormatBytes(static_cast<double>(r.UnreferencedBytes)));
  }
  if (!r.Leftovers.empty()) {
    out += "Überreste unterbrochener Vorgänge (kein Schaden):\n";
    for (const auto& l : r.Leftovers) out += "  " + l.Leftover.Path + ": " + leftoverDescription(l) + "\n";
  }
  for (const auto& n : r.Notes) out += "Hinweis: " + n + "\n";
  out += summaryText(r, readData, elapsed);
  print(*env.out, out);
}

void printJSON(const CommandEnvironment& env, const repository::LocalRepository& repository,
               const backupengine::CheckResult& r, bool readData, std::chrono::nanoseconds elapsed) {
  json doc;
  doc["repository_id"] = repository.GetDescriptor().RepositoryID;
  doc["read_data"] = readData;
  doc["damaged"] = r.DamageCount() > 0;
  json backups = json::array();
  for (const auto& b : r.Backups) {
    json problems = json::array();
    for (const auto& f : b.Damage) {
      json p;
      p["kind"] = f.Kind;
      p["text"] = f.Text;
      if (!f.ChunkID.empty()) p["chunk_id"] = f.ChunkID;
      if (f.EveryObject >= 0) {
        p["all_objects"] = f.EveryObject;
      } else {
        p["objects"] = f.Objects;
      }
      problems.push_back(std::move(p));
    }
    backups.push_back(
        json{{"backup_id", b.BackupID}, {"damaged", !b.Damage.empty()}, {"problems", std::move(problems)}});
  }
  doc["backups"] = std::move(backups);
  json unreferenced = json::array();
  for (const auto& c : r.Unreferenced)
    unreferenced.push_back(json{{"chunk_id", c.Identifier}, {"size", c.Size}});
  doc["unreferenced_chunks"] = std::move(unreferenced);
  if (repository.FormatVersion() >= repository::FormatVersionPacks) {
    doc["unreferenced_blocks"] = json{{"chunks", r.UnreferencedBlocks}, {"bytes", r.UnreferencedBytes}};
    json store = json::array();
    for (const auto& f : r.StoreDamage)
      store.push_back(json{{"kind", f.Kind}, {"path", f.Path}, {"text", f.Text}});
    doc["store_damage"] = std::move(store);
  }
  json leftovers = json::array();
  for (const auto& l : r.Leftovers) {
    json j{{"kind", l.Leftover.Kind}, {"path", l.Leftover.Path}, {"text", leftoverDescription(l)}};
    if (!l.Leftover.BackupID.empty()) j["backup_id"] = l.Leftover.BackupID;
    if (!l.Leftover.State.empty()) j["state"] = l.Leftover.State;
    leftovers.push_back(std::move(j));
  }
  doc["leftovers"] = std::move(leftovers);
  doc["notes"] = r.Notes;
  json summary;
  summary["backups"] = r.Backups.size();
  summary["damaged_backups"] = r.DamagedBackups();
  summary["damage"] = r.DamageCount();
  summary["chunks"] = r.ChunksChecked;
  summary["bytes_read"] = r.BytesRead;
  summary["objects_hashed"] = r.ObjectsHashed;
  if (repository.FormatVersion() >= repository::FormatVersionPacks) summary["packs_read"] = r.PacksRead;
  summary["duration_seconds"] = std::chrono::duration<double>(elapsed).count();
  doc["summary"] = std::move(summary);
  print(*env.out, commandJSON(env, doc));
}

}  // namespace

Status runVerifyCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("verify", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::string* backup = flags.String("backup", "", "Nur dieses Backup prüfen");
  bool* readData =
      flags.Bool("read-data", false, "Auch jeden Chunk lesen und jeden Objektinhalt nachrechnen");
  if (Status st = flags.Parse(args); !st) return st;
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  const auto started = std::chrono::steady_clock::now();

  // The key ring opens encrypted backups for --read-data, and in format 2 also the entry streams and the
  // data key that names the chunks in the index.
  auto opened = openRepository(ctx, env, common, true);
  if (!opened) return Fail(opened.error());
  checkProgress progress(env);
  auto checked = backupengine::CheckRepository(ctx, opened->repository, opened->secrets, {*backup, *readData},
                                               &progress);
  progress.Finish();
  if (!checked) return Fail(withKeyRingHint(checked.error(), *opened));
  const backupengine::CheckResult& report = *checked;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (*common.json) {
    printJSON(env, *opened->repository, report, *readData, elapsed);
  } else {
    printText(env, report, *readData, elapsed);
  }
  if (report.DamageCount() > 0) {
    return Fail("das repository ist beschädigt: " + damageText(report));
  }
  return {};
}

}  // namespace holdrim::cli
