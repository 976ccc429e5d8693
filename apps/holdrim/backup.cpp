// `backup`: one backup of one or more sources through the file agent, incrementally against the latest
// backup of the same sources unless --full. Progress on standard error while it runs (on a terminal), the
// problems of the run and a summary at the end.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/json.h"
#include "agent/runner.h"
#include "backupengine/engine.h"
#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "common/path.h"
#include "common/system.h"
#include "platform/ratelimit/ratelimit.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;

// Exit status of a backup that was committed although objects had to be left out.
constexpr int kExitPartial = 3;

// "512K", "10M", "1.5G", "65536", each optionally with "B", "iB" and "/s": bytes per second in steps of 1024.
Result<int64_t> parseRate(std::string_view text) {
  const auto unreadable = [&] {
    return Fail(UsageError(fmt::format(
        "--limit-rate: die rate {} ist unlesbar (zum beispiel 512K, 10M oder 1G je sekunde)", Quote(text))));
  };
  std::string_view rest = TrimSpace(text);
  if (rest.ends_with("/s")) rest.remove_suffix(2);
  size_t digits = 0;
  while (digits < rest.size() && ((rest[digits] >= '0' && rest[digits] <= '9') || rest[digits] == '.'))
    ++digits;
  if (digits == 0) return unreadable();
  std::string number(rest.substr(0, digits));
  std::string unit(rest.substr(digits));
  double scale = 1;
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit.ends_with("IB")) unit.erase(unit.size() - 2);
  if (unit.size() == 2 && unit[1] == 'B') unit.pop_back();
  if (unit == "" || unit == "B") {
    scale = 1;
  } else if (unit == "K") {
    scale = 1024;
  } else if (unit == "M") {
    scale = 1024.0 * 1024;
  } else if (unit == "G") {
    scale = 1024.0 * 1024 * 1024;
  } else {
    return unreadable();
  }
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(value) || value * scale > 9e18)
    return unreadable();
  return static_cast<int64_t>(std::llround(value * scale));
}

// The progress line of a backup: files read of those to read, bytes, rate, time left and the file at work.
// What is to be read is counted by a walk beside the backup; until it is known, the line shows what was
// read so far, the rate and the file at work.
class backupProgress {
 public:
  // Keeps a reference, so the environment has to outlive this object.
  explicit backupProgress(const CommandEnvironment& env) : env_(env) {}
  // Clears the line on early returns too; after an explicit finish() the second call prints
  // nothing.
  ~backupProgress() { finish(); }

  void planned(int64_t files, int64_t bytes) {
    std::lock_guard lock(mutex_);
    planned_ = true;
    filesToRead_ = files;
    bytesToRead_ = bytes;
  }
  void started(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++filesStarted_;
    current_ = path;
  }
  void show(const backupengine::Progress& p) {
    if (!env_.errIsTerminal) return;
    std::lock_guard lock(mutex_);
    if (finished_) return;
    std::string line = FormatBytes(static_cast<double>(p.BytesProcessed));
    if (planned_ && bytesToRead_ > 0) {
      line += fmt::format(" von {} ({:.0f} %)", FormatBytes(static_cast<double>(bytesToRead_)),
                          100.0 * static_cast<double>(p.BytesProcessed) / static_cast<double>(bytesToRead_));
    }
    if (planned_) {
      line += fmt::format(", Datei {} von {}, {}", filesStarted_, filesToRead_,
                          formatRate(p.ThroughputBytesPerSecond));
    } else {
      line += fmt::format(", Datei {}, {}", filesStarted_, formatRate(p.ThroughputBytesPerSecond));
    }
    if (planned_ && p.ThroughputBytesPerSecond > 0 && bytesToRead_ > p.BytesProcessed) {
      const double left = static_cast<double>(bytesToRead_ - p.BytesProcessed) / p.ThroughputBytesPerSecond;
      line += ", noch " + FormatDuration(std::chrono::seconds(static_cast<int64_t>(std::ceil(left))));
    }
    // The file at work fills what is left of the line, its end shown when it is too long.
    if (!current_.empty()) {
      const size_t used = CharCount(line) + 2;
      const size_t room = used + 8 < 78 ? 78 - used : 0;
      std::string name = escapeControls(current_);
      if (room > 0) {
        if (CharCount(name) > room) {
          // Cut at a character boundary from the end.
          size_t cut = name.size() - 1;
          size_t chars = 0;
          while (cut > 0 && chars + 1 < room) {
            --cut;
            if ((static_cast<unsigned char>(name[cut]) & 0xC0) != 0x80) ++chars;
          }
          name = "…" + name.substr(cut);
        }
        line += ": " + name;
      }
    }
    print(*env_.err, "\r  " + PadRight(line, 78) + "\r");
    shown_ = true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (!finished_ && shown_) print(*env_.err, "\r" + std::string(80, ' ') + "\r");
    finished_ = true;
  }

 private:
  const CommandEnvironment& env_;
  std::mutex mutex_;
  bool planned_ = false;
  int64_t filesToRead_ = 0;
  int64_t bytesToRead_ = 0;
  int64_t filesStarted_ = 0;
  std::string current_;
  bool shown_ = false;
  bool finished_ = false;
};

void printText(const CommandEnvironment& env, const agent::BackupRunResult& r, const std::string& parent) {
  std::string out;
  if (!r.Problems.empty()) {
    out += fmt::format("Probleme ({}):\n", r.Problems.size());
    for (const auto& p : r.Problems)
      out += "  " + displayName(p.Path) + ": " + escapeControls(p.Reason) + "\n";
  }
  if (r.Changes) {
    const agent::ChangeSummary& c = *r.Changes;
    out += fmt::format(
        "Änderungen gegenüber {}: {} neu, {} geändert, {} nur Rechte, {} unverändert, {} entfernt\n",
        displayName(parent), c.Added, c.Modified, c.MetadataOnly, c.Unchanged, c.Deleted);
  }
  const auto& p = r.Progress;
  out += fmt::format(
      "Backup {} gesichert ({}{}): {} Dateien, {} Verzeichnisse, {} Verweise; {} gelesen, {} neu abgelegt, "
      "{} "
      "unverändert übernommen, in {} ({})",
      r.BackupID, r.BackupType, parent.empty() ? "" : ", Elternbackup " + displayName(parent),
      r.FilesBackedUp, r.DirectoriesRecorded, r.SymlinksRecorded,
      FormatBytes(static_cast<double>(p.BytesProcessed)), FormatBytes(static_cast<double>(p.BytesWritten)),
      FormatBytes(static_cast<double>(p.BytesReused)), formatElapsed(r.Duration),
      formatRate(p.ThroughputBytesPerSecond));
  if (r.IsPartialFailure()) out += fmt::format("; {} Objekte nicht gesichert", r.DataLossProblemCount());
  print(*env.out, out + "\n");
}

void printJSON(const CommandEnvironment& env, const agent::BackupRunResult& r, const std::string& sourceID,
               const std::string& parent) {
  json doc;
  doc["backup_id"] = r.BackupID;
  doc["backup_type"] = r.BackupType;
  doc["parent_backup_id"] = parent;
  doc["source_id"] = sourceID;
  doc["files_backed_up"] = r.FilesBackedUp;
  doc["directories_recorded"] = r.DirectoriesRecorded;
  doc["symlinks_recorded"] = r.SymlinksRecorded;
  doc["progress"] = r.Progress;
  json problems = json::array();
  for (const auto& p : r.Problems) problems.push_back(agent::ToJSON(p));
  doc["problems"] = std::move(problems);
  doc["partial_failure"] = r.IsPartialFailure();
  doc["repository_left_out"] = r.LeftOut;
  if (r.Changes) {
    const agent::ChangeSummary& c = *r.Changes;
    doc["changes"] = json{{"added", c.Added},
                          {"modified", c.Modified},
                          {"metadata_only", c.MetadataOnly},
                          {"unchanged", c.Unchanged},
                          {"deleted", c.Deleted}};
  }
  doc["duration_seconds"] = std::chrono::duration<double>(r.Duration).count();
  print(*env.out, commandJSON(env, doc));
}

// The sources as absolute paths, so that the same directory named from elsewhere finds its parent; the
// set of them (sorted, one per line) names the backup's source, and their last elements its display name.
struct backupSources {
  std::vector<std::string> roots;
  // Stored with the backup and compared for equality to find earlier backups of the same sources.
  // If it were built in another way, existing backups would no longer match and the next run would
  // read everything.
  std::string id;
  std::string name;
};

agent::ObjectIdentity identityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Whether the existing object at `path` is `target` or lies below it, following the parents the file
// system itself has (so a path through a link or a bind mount is judged where it really is).
bool liesWithin(FileSystem& fs, const std::string& path, const agent::ObjectIdentity& target) {
  auto st = fs.Stat(path);
  if (!st) return false;
  if (identityOf(*st) == target) return true;
  std::string directory = S_ISDIR(st->st_mode) ? path : ParentDirectory(path);
  // Each step goes one directory up; a path longer than the system allows ends the search.
  for (;;) {
    auto here = fs.Stat(directory);
    if (!here) return false;
    if (identityOf(*here) == target) return true;
    directory += "/..";
    auto up = fs.Stat(directory);
    if (!up || identityOf(*up) == identityOf(*here)) return false;  // the file system's root
  }
}

// Checks every source before anything is opened. Refused: no source at all, and an empty one (an unset
// variable in a script), which would name the working directory, as errors of the command line; a
// source that is a symbolic link, named with its target, since the backup would hold the link and not what
// it points to; a source at or inside the repository.
Result<backupSources> resolveSources(const std::vector<std::string>& given, FileSystem& fs,
                                     const std::optional<agent::ObjectIdentity>& repository,
                                     const std::string& repositoryPath) {
  if (given.empty()) return Fail(UsageError("mindestens eine quelle ist anzugeben"));
  backupSources sources;
  for (const auto& path : given) {
    if (path.empty()) {
      return Fail(UsageError(
          "eine quelle ist leer (etwa eine nicht gesetzte variable); das arbeitsverzeichnis sichert \".\""));
    }
    auto absolute = AbsolutePath(path);
    if (!absolute)
      return Fail(Wrap(absolute.error(), "der pfad {} konnte nicht aufgelöst werden: %w", Quote(path)));
    if (auto st = fs.Lstat(*absolute); st && S_ISLNK(st->st_mode)) {
      auto target = fs.ReadLink(*absolute);
      std::string named = target ? Quote(*target) : "ein unlesbares ziel";
      if (target && !target->starts_with('/')) {
        named += " (" + CleanPath(JoinPath(ParentDirectory(*absolute), *target)) + ")";
      }
      return Fail(
          fmt::format("die quelle {} ist ein symbolischer verweis auf {}; holdrim folgt ihm nicht, "
                      "geben sie das ziel an",
                      Quote(*absolute), named));
    }
    if (repository && liesWithin(fs, *absolute, *repository)) {
      return Fail(
          fmt::format("die quelle {} liegt im repository {}; ein repository wird nie in sich selbst "
                      "gesichert",
                      Quote(*absolute), Quote(repositoryPath)));
    }
    sources.roots.push_back(std::move(*absolute));
  }
  auto& roots = sources.roots;
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (const auto& r : roots) {
    sources.id += (sources.id.empty() ? "" : "\n") + r;
    sources.name += (sources.name.empty() ? "" : ", ") + (r == "/" ? r : LastElement(r));
  }
  return sources;
}

// --compression names one of the engine's levels.
Status checkCompression(const std::string& compression) {
  if (compression != "off" && compression != "fast" && compression != "balanced" &&
      compression != "maximum") {
    return Fail(UsageError(fmt::format(
        "--compression: unbekannte stufe {} (off, fast, balanced oder maximum)", Quote(compression))));
  }
  return {};
}

// The limiter of --limit-rate; none when the flag is empty.
Result<ratelimit::LimiterPtr> limiterOf(const std::string& limitRate) {
  if (limitRate.empty()) return ratelimit::LimiterPtr{};
  auto rate = parseRate(limitRate);
  if (!rate) return Fail(rate.error());
  auto made = ratelimit::NewLimiter(*rate);
  if (!made) return Fail(UsageError(Wrap(made.error(), "--limit-rate: %w").Text()));
  return std::move(*made);
}

}  // namespace

Result<int> runBackupCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("backup", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  std::string* id = flags.String("id", "", "Kennung des neuen Backups (sonst aus Datum und Uhrzeit)");
  bool* full = flags.Bool("full", false, "Alles lesen, auch was seit dem letzten Backup unverändert ist");
  std::vector<std::string>* excludes =
      flags.StringList("exclude", "Objekte auslassen, die auf dieses Muster passen (mehrfach möglich)");
  std::string* compression =
      flags.String("compression", "balanced", "Kompression: off, fast, balanced oder maximum");
  std::string* limitRate =
      flags.String("limit-rate", "", "Höchstens so viele Bytes je Sekunde lesen, z. B. 10M");
  if (Status st = flags.Parse(args); !st) return Fail(st.error());
  if (flags.Args().empty()) return Fail(UsageError("mindestens eine quelle ist anzugeben"));
  if (Status st = checkCompression(*compression); !st) return Fail(st.error());
  auto limiter = limiterOf(*limitRate);
  if (!limiter) return Fail(limiter.error());
  FileSystem& fs = env.fileSystem ? *env.fileSystem : *RealFileSystem();
  // The repository by its identity: wherever a source's walk meets it, it is left out.
  std::optional<agent::ObjectIdentity> repositoryIdentity;
  std::string repositoryRoot;
  if (auto path = repositoryPath(env, *common.repository)) {
    repositoryRoot = *path;
    if (auto st = fs.Stat(*path); st && S_ISDIR(st->st_mode)) repositoryIdentity = identityOf(*st);
  }
  auto sources = resolveSources(flags.Args(), fs, repositoryIdentity, repositoryRoot);
  if (!sources) return Fail(sources.error());
  const std::vector<std::string>& roots = sources->roots;
  const std::string& sourceID = sources->id;

  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  RaiseOpenFileLimit();
  auto opened = openWritableRepository(ctx, env, common, true);
  if (!opened) return Fail(opened.error());
  const repository::LocalRepositoryPtr& repo = opened->repository;
  const bool encrypt = repo->GetDescriptor().EncryptionRequired || repo->DataKeyVersion().has_value();
  if (encrypt && !opened->secrets) {
    return Fail(Wrap(backupengine::ErrNoSecretStore, "%w: das repository ist verschlüsselt"));
  }
  bool incremental = false;
  if (!*full) {
    auto entries = repo->ListBackups(ctx);
    if (!entries) return Fail(entries.error());
    incremental = std::any_of(entries->begin(), entries->end(),
                              [&](const repository::CatalogEntry& e) { return e.SourceID == sourceID; });
  }

  backupProgress progress(env);
  agent::BackupRunOptions options;
  if (id->empty()) {
    auto made = repository::NewBackupIdentifier();
    if (!made) return Fail(Wrap(made.error(), "es konnte keine backup-kennung erzeugt werden: %w"));
    options.BackupID = std::move(*made);
  } else {
    options.BackupID = *id;
  }
  options.SourcePath = sourceID;
  if (roots.size() > 1) options.SourceRoots = roots;
  options.SourceName = sources->name;
  options.Discovery.ExcludePatterns = *excludes;
  if (repositoryIdentity) options.Discovery.LeaveOut.push_back(*repositoryIdentity);
  options.CompressionLevel = backupengine::CompressionLevel(*compression);
  options.Encrypt = encrypt;
  options.CreatedByVersion = std::string("holdrim ") + kVersion;
  options.Limiter = *limiter;
  options.Incremental = incremental;
  // The progress line is shown on a terminal only; only then is what to read counted beside the backup.
  if (env.errIsTerminal) {
    options.ProgressCallback = [&progress](backupengine::Progress p) { progress.show(p); };
    options.ReadPlanned = [&progress](int64_t files, int64_t bytes) { progress.planned(files, bytes); };
    options.FileStarted = [&progress](const std::string& path) { progress.started(path); };
  }
  auto runner = agent::NewBackupRunner(backupengine::NewEngine(repo, opened->secrets, opened->logger),
                                       opened->logger, env.fileSystem);
  auto result = runner.RunBackup(ctx, options);
  progress.finish();
  if (!result) return Fail(result.error());
  // The backup is committed; a lock that cannot be given back is told, but does not undo that.
  if (auto st = repo->Close(); !st) print(*env.err, fmt::format("holdrim: {}\n", st.error().Text()));

  for (const auto& path : result->LeftOut) {
    print(*env.err,
          fmt::format("Hinweis: Das Repository liegt in der Quelle und wird nicht mitgesichert: {}\n",
                      displayName(path)));
  }
  const std::string parent = result->Changes ? result->Changes->ParentBackupID : "";
  if (*common.json) {
    printJSON(env, *result, sourceID, parent);
  } else {
    printText(env, *result, parent);
  }
  return result->IsPartialFailure() ? kExitPartial : 0;
}

}  // namespace holdrim::cli
