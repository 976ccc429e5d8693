// The backup runner: backs up one directory tree (or one file) into a repository. It walks the objects, for
// an incremental run reads the parent backup's entries beside the walk to see what changed, hands every
// object to the backup engine as the engine asks for it and returns counts, progress, problems and a
// statistic of file-name extensions. Nothing of a run grows with the tree: the walk, the parent's entries and
// the engine's sources go one at a time. Objects that cannot be read do not stop a backup; they are
// reported and the backup counts as partially failed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/discovery.h"
#include "agent/incremental.h"
#include "backupengine/engine.h"
#include "backupengine/progress.h"
#include "backupengine/transform.h"
#include "common/context.h"
#include "common/error.h"
#include "common/system.h"  // RaiseOpenFileLimit: programs that run backups call it at start
#include "platform/logging/logging.h"
#include "platform/ratelimit/ratelimit.h"
#include "repository/repository.h"

namespace holdrim::agent {

// "die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten"
extern const Error ErrUnreadableObjects;

struct BackupRunOptions {
  std::string BackupID;
  // The root to discover; also the manifest's source identifier and the key for finding the parent,
  // exactly as given.
  std::string SourcePath;
  std::string SourceName;
  DiscoveryOptions Discovery;  // directories are always recorded
  backupengine::CompressionLevel CompressionLevel;
  bool Encrypt = false;
  std::string ChainID;  // the chain of a full backup
  // Incremental: the parent to use (empty: the latest of the source). Full: recorded as given.
  std::string ParentBackupID;
  backupengine::ProgressCallback ProgressCallback;  // may be empty
  std::string CreatedByVersion;
  ratelimit::LimiterPtr Limiter;  // may be null
  bool Incremental = false;
  // Refuse to back up when content would be lost: problems of discovery, or files that cannot be opened.
  // The walk goes with the backup, so such a run ends when the first of them is met; the walk is then
  // finished without backing anything up, to count them all, and nothing is committed.
  bool AbortOnUnreadableObjects = false;
  // Several roots in one backup (DiscoverRoots), walked instead of SourcePath, which then only names the
  // backup's source. Empty: SourcePath is the root.
  std::vector<std::string> SourceRoots;
  // Told once the files and bytes the run is going to read (files taken over from the parent are not read):
  // from a thread of its own by a second walk beside the backup (with change detection of its own), or by
  // the backup's own walk when that gets to its end first. Only when it is given does the second walk run; it
  // ends with the run. May be empty.
  std::function<void(int64_t files, int64_t bytes)> ReadPlanned;
  // Told, on the thread that reads, when the engine begins to read a file (its relative path). May be empty.
  std::function<void(const std::string& path)> FileStarted;
};

struct BackupRunResult {
  std::string BackupID;
  int FilesBackedUp = 0;  // read or taken over
  int DirectoriesRecorded = 0;
  int SymlinksRecorded = 0;
  backupengine::Progress Progress;
  // Discovery's, then files that could not be opened, then files that changed while they were read.
  std::vector<DiscoveryProblem> Problems;
  // Absolute paths of objects left out as DiscoveryOptions::LeaveOut asked (the repository itself).
  std::vector<std::string> LeftOut;
  std::chrono::nanoseconds Duration{0};
  std::string BackupType;                // "full" or "incremental"
  std::optional<ChangeSummary> Changes;  // incremental runs only
  // Files per extension; of more than 10,000 distinct extensions the rarest are counted under "(weitere)".
  std::map<std::string, int64_t> ExtensionDistribution;
  int64_t ObjectsDiscovered = 0;  // entries the walk gave

  int DataLossProblemCount() const;
  bool IsPartialFailure() const { return DataLossProblemCount() > 0; }
  // Objects skipped because their type has nothing to back up.
  int SkippedObjectCount() const { return static_cast<int>(Problems.size()) - DataLossProblemCount(); }
  // One German line on the run, for people reading logs or tests.
  std::string Summary() const;
};

class BackupRunner {
 public:
  // `fs` is the file system the sources are discovered on (null: the real one).
  BackupRunner(backupengine::Engine engine, logging::LoggerPtr logger, FileSystemPtr fs = nullptr)
      : engine_(std::move(engine)), logger_(std::move(logger)), fs_(fs ? std::move(fs) : RealFileSystem()) {}

  // A file to read is opened when the engine takes it, right after the walk saw it, and closed once read; it
  // must still be the regular file the walk saw. A file that cannot be opened so is a problem of the result.
  // A parent whose entries cannot be read to their end (a damaged or cut-short entry stream) fails the run,
  // with nothing committed. Allocation failures end the run with ErrOutOfMemory.
  Result<BackupRunResult> RunBackup(const Context& ctx, BackupRunOptions options) const;

 private:
  // What the run knows before the engine starts: the backup's kind, chain and parent, and for an incremental
  // run the parent's manifest.
  struct runPlan;
  Result<BackupRunResult> runBackup(const Context& ctx, const BackupRunOptions& options) const;
  Result<repository::Manifest> resolveParentManifest(const Context& ctx,
                                                     const BackupRunOptions& options) const;
  Result<runPlan> planRun(const Context& ctx, const BackupRunOptions& options) const;
  Result<std::unique_ptr<DiscoveryWalk>> startWalk(const BackupRunOptions& options) const;
  // The parent's entries in ascending byte order of their paths, for a merge.
  Result<std::unique_ptr<backupengine::ManifestEntryReader>> parentEntries(
      const std::shared_ptr<const repository::Manifest>& parent) const;
  void planReading(const BackupRunOptions& options, const runPlan& plan, const std::atomic<bool>& stop,
                   const std::function<void(int64_t, int64_t)>& tell) const;
  void logStart(const BackupRunOptions& options, const runPlan& plan) const;
  void logEnd(const BackupRunResult& result) const;

  backupengine::Engine engine_;
  logging::LoggerPtr logger_;
  FileSystemPtr fs_;
};

// A runner over the engine; its records carry the component "agent-backup". A null logger discards; a null
// file system is the real one.
BackupRunner NewBackupRunner(backupengine::Engine engine, logging::LoggerPtr logger,
                             FileSystemPtr fs = nullptr);

struct SystemInformation {
  std::string Hostname;         // "unbekannt" when it cannot be determined
  std::string OperatingSystem;  // the system the program was built for ("linux")
  std::string Architecture;     // the architecture it was built for ("amd64")
};
SystemInformation CollectSystemInformation();

}  // namespace holdrim::agent
