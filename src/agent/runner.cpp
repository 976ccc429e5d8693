#include "agent/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/internal/incremental.h"
#include "agent/internal/runner.h"
#include "agent/internal/source_file.h"
#include "common/bounded_queue.h"
#include "common/retry.h"
#include "common/scope.h"
#include "common/system.h"
#include "common/text.h"
#include "common/utf8.h"

namespace holdrim::agent {

const Error ErrUnreadableObjects =
    Error("die sicherung wurde abgebrochen, weil objekte nicht gelesen werden konnten");

namespace {

using logging::A;

constexpr size_t kMaximumExtensions = 20;
// Distinct extensions counted one by one; a tree with a new extension per file costs no more than these.
constexpr size_t kMaximumCountedExtensions = 10000;

// The content of one discovered file, opened when the engine takes it (or on the first read) and closed at
// the end of the stream, so that read files never pile up. At the end of the stream the file is compared
// with what discovery saw: a file that grew, shrank or was written while it was read is told to `changed`.
class sourceFileReader final : public Reader {
 public:
  sourceFileReader(const DiscoveredEntry& entry, int fd, std::function<void(const std::string&)> started,
                   std::function<void(DiscoveryProblem)> changed)
      : entry_(entry), fd_(fd), started_(std::move(started)), changed_(std::move(changed)) {}
  ~sourceFileReader() override { closeFile(); }
  sourceFileReader(const sourceFileReader&) = delete;
  sourceFileReader& operator=(const sourceFileReader&) = delete;

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (finished_) return Fail(ErrEOF);
    if (started_) std::exchange(started_, nullptr)(entry_.RelativePath);
    if (fd_ < 0) {
      // Opened late: a file that cannot be opened now, or is no longer the one discovery saw, fails the run.
      auto fd = internal::openDiscoveredFile(entry_);
      if (!fd) return Fail(fd.error());
      fd_ = *fd;
    }
    if (buf.empty()) return size_t{0};
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buf.data(), buf.size()); });
    if (n > 0) {
      bytesRead_ += n;
      return static_cast<size_t>(n);
    }
    if (n == 0) {
      finished_ = true;
      checkUnchanged();
      closeFile();
      return Fail(ErrEOF);
    }
    return Fail(PathError("read", entry_.AbsolutePath, errno));
  }

 private:
  void checkUnchanged() {
    if (!changed_) return;
    struct stat st {};
    // Without a status afterwards only the bytes read can tell.
    const bool known = ::fstat(fd_, &st) == 0;
    const int64_t sizeAfter = known ? static_cast<int64_t>(st.st_size) : bytesRead_;
    const bool timeChanged =
        known && TimePoint::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) != entry_.ModifiedAt;
    if (bytesRead_ == entry_.SizeBytes && sizeAfter == entry_.SizeBytes && !timeChanged) return;
    changed_(internal::changedWhileReadProblem(entry_, bytesRead_, sizeAfter, timeChanged));
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  DiscoveredEntry entry_;
  int fd_;
  bool finished_ = false;
  int64_t bytesRead_ = 0;
  std::function<void(const std::string&)> started_;
  std::function<void(DiscoveryProblem)> changed_;
};

}  // namespace

namespace internal {

const Error ErrFileReplaced("die datei wurde seit der erkennung ersetzt");

Result<int> openDiscoveredFile(const DiscoveredEntry& entry) {
  const std::string& path = entry.AbsolutePath;
  // O_NONBLOCK: a named pipe put in the file's place must not block the open; O_NOFOLLOW: a symbolic link
  // put there is not followed to some other file.
  const int fd =
      RetryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != entry.Device ||
      static_cast<uint64_t>(st.st_ino) != entry.Inode) {
    ::close(fd);
    return Fail(Wrap(ErrFileReplaced, "{}: %w", path));
  }
  // Reads of the regular file block as usual.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("fcntl", path, err));
  }
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

std::shared_ptr<Reader> newSourceFileReader(const DiscoveredEntry& entry, int fd,
                                            std::function<void(const std::string& path)> started,
                                            std::function<void(DiscoveryProblem problem)> changed) {
  return std::make_shared<sourceFileReader>(entry, fd, std::move(started), std::move(changed));
}

DiscoveryProblem changedWhileReadProblem(const DiscoveredEntry& entry, int64_t bytesRead, int64_t sizeAfter,
                                         bool timeChanged) {
  DiscoveryProblem problem;
  problem.Path = entry.AbsolutePath;
  problem.Reason = fmt::format(
      "Die Datei hat sich beim Sichern verändert (vorher {} Byte, gelesen {} Byte, nachher {} Byte{}). "
      "Gesichert ist, was gelesen wurde; es muss nicht in sich stimmig sein.",
      entry.SizeBytes, bytesRead, sizeAfter, timeChanged ? ", neue Änderungszeit" : "");
  return problem;
}

}  // namespace internal

int BackupRunResult::DataLossProblemCount() const {
  return static_cast<int>(std::count_if(Problems.begin(), Problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

std::string BackupRunResult::Summary() const {
  return fmt::format(
      "Sicherung {} ({}): {} Dateien, {} Verzeichnisse, {} Verweise, {} Byte verarbeitet, "
      "{} Probleme, Dauer {}",
      BackupID, BackupType, FilesBackedUp, DirectoriesRecorded, SymlinksRecorded, Progress.BytesProcessed,
      Problems.size(), FormatDuration(Duration));
}

BackupRunner NewBackupRunner(backupengine::Engine engine, logging::LoggerPtr logger, FileSystemPtr fs) {
  if (!logger) logger = logging::Discard();
  return BackupRunner(std::move(engine), logging::WithComponent(logger, "agent-backup"), std::move(fs));
}

SystemInformation CollectSystemInformation() {
  SystemInformation info;
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    info.Hostname = host;
  } else {
    info.Hostname = "unbekannt";
  }
  info.OperatingSystem = std::string(OperatingSystemName());
  info.Architecture = std::string(ArchitectureName());
  return info;
}

namespace {

// The lower-cased extension of a file's relative path, from the last "." after the last "/" ("(ohne)"
// without one).
std::string extensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    return ToLowerUnicode(path.substr(dot));
  }
  return "(ohne)";
}

}  // namespace

void extensionCounter::add(std::string_view relativePath) {
  ++counts_[extensionOf(relativePath)];
  if (counts_.size() <= kMaximumCountedExtensions) return;
  // Keeps the more frequent half (ties by name); the rest only adds to one count.
  std::vector<std::pair<std::string, int64_t>> list(counts_.begin(), counts_.end());
  const auto middle = list.begin() + static_cast<ptrdiff_t>(list.size() / 2);
  std::nth_element(list.begin(), middle, list.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  for (auto it = middle; it != list.end(); ++it) {
    folded_ += it->second;
    counts_.erase(it->first);
  }
}

std::map<std::string, int64_t> extensionCounter::result() const {
  std::map<std::string, int64_t> counts(counts_.begin(), counts_.end());
  if (counts.size() <= kMaximumExtensions && folded_ == 0) return counts;
  std::map<std::string, int64_t> kept = keepMostFrequentExtensions(counts);
  if (folded_ > 0) kept["(weitere)"] += folded_;
  return kept;
}

std::map<std::string, int64_t> countFileExtensions(const std::vector<DiscoveredEntry>& entries) {
  extensionCounter counter;
  for (const auto& e : entries) {
    if (e.EntryType == EntryTypeFile) counter.add(e.RelativePath);
  }
  return counter.result();
}

std::map<std::string, int64_t> keepMostFrequentExtensions(const std::map<std::string, int64_t>& counts) {
  struct ExtensionCount {
    std::string extension;
    int64_t count;
  };
  std::vector<ExtensionCount> list;
  list.reserve(counts.size());
  for (const auto& [ext, n] : counts) list.push_back({ext, n});
  std::sort(list.begin(), list.end(), [](const ExtensionCount& a, const ExtensionCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.extension < b.extension;
  });
  std::map<std::string, int64_t> kept;
  int64_t rest = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i < kMaximumExtensions) {
      kept[list[i].extension] = list[i].count;
    } else {
      rest += list[i].count;
    }
  }
  if (rest > 0) kept["(weitere)"] = rest;
  return kept;
}

Result<repository::Manifest> BackupRunner::resolveParentManifest(const Context& ctx,
                                                                 const BackupRunOptions& options) const {
  const auto& repo = engine_.Repository();
  if (!repo) return Fail("die sicherung hat kein repository");
  if (options.ParentBackupID.empty()) return FindParentBackup(ctx, *repo, options.SourcePath);
  auto manifest = repo->ReadManifest(ctx, options.ParentBackupID);
  if (!manifest) {
    return Fail(Wrap(manifest.error(), "das angegebene elternbackup {} konnte nicht gelesen werden: %w",
                     options.ParentBackupID));
  }
  if (!manifest->Complete) {
    return Fail(
        Wrap(ErrNoCompleteParent, "%w: das angegebene backup {} ist unvollständig", options.ParentBackupID));
  }
  return std::move(*manifest);
}

Result<BackupRunResult> BackupRunner::RunBackup(const Context& ctx, BackupRunOptions options) const {
  // No exception leaves the package: an allocation that fails (under a memory limit) ends the run with an
  // error like any other failure; an opened file is closed on the way out.
  try {
    return runBackup(ctx, options);
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

struct BackupRunner::runPlan {
  std::string backupType;
  std::string chainID;
  std::string parentID;
  std::shared_ptr<const repository::Manifest> parent;  // incremental runs only
};

namespace {

// "Die Datei konnte beim Sichern nicht geöffnet werden: ..." for a file that failed when opened.
DiscoveryProblem openProblem(const DiscoveredEntry& entry, const Error& err) {
  DiscoveryProblem problem;
  problem.Path = entry.AbsolutePath;
  problem.Reason = "Die Datei konnte beim Sichern nicht geöffnet werden: " + err.Text();
  problem.IsPermissionDenied = IsPermissionError(err);
  return problem;
}

int dataLossCount(const std::vector<DiscoveryProblem>& problems) {
  return static_cast<int>(std::count_if(problems.begin(), problems.end(),
                                        [](const DiscoveryProblem& p) { return p.IsDataLoss(); }));
}

// Sources the walk prepares ahead of the engine, handed over in batches: one hand-over per source would wake
// the other thread for every file (measured on an unchanged rerun of 4,000,000 small files: a fifth of the
// time went to waking and waiting).
constexpr size_t kSourcesPerBatch = 64;
constexpr size_t kBatchesAhead = 4;

// One source as the walk prepares it: complete, or a file still to be opened (`toOpen`).
struct preparedSource {
  backupengine::BackupSource source;
  std::optional<DiscoveredEntry> toOpen;
};

// The engine's sources, made one at a time as the engine asks for them: the walk's next entry and its change
// decision against the parent, prepared on a thread of their own up to kBatchesAhead batches ahead of the
// engine; and for a file to read its reader, opened on the engine's thread when the engine takes it. Counts
// go to `result`; files that cannot be opened are problems of their own. A run that is to refuse backups
// losing content does everything on the engine's thread, so that it can stop at the first such object.
class runSources final : public backupengine::BackupSourceStream {
 public:
  runSources(const BackupRunOptions& options, DiscoveryWalk& walk, BackupRunResult& result,
             std::function<void(DiscoveryProblem)> changed,
             std::function<void(int64_t files, int64_t bytes)> walked)
      : options_(options),
        walk_(walk),
        result_(result),
        changed_(std::move(changed)),
        walked_(std::move(walked)) {}
  ~runSources() override { stopAhead(); }
  runSources(const runSources&) = delete;
  runSources& operator=(const runSources&) = delete;

  // The walk's first entry, taken before the engine starts: false when the walk has none.
  bool prime() {
    primed_ = walk_.Next(entry_);
    return primed_;
  }
  void compareWith(ChangeMerge* merge) { merge_ = merge; }

  // Starts preparing sources ahead of the engine (not for a run that refuses backups losing content).
  void startAhead(const Context& ctx) {
    if (options_.AbortOnUnreadableObjects) return;
    ahead_ = std::make_unique<BoundedQueue<prepared>>(kBatchesAhead);
    thread_ = std::jthread([this, &ctx] { prepareAhead(ctx); });
  }
  // Ends the preparing; afterwards the walk, the merge and the counts may be read.
  void stopAhead() {
    if (!ahead_) return;
    ahead_->Cancel();
    if (thread_.joinable()) thread_.join();
  }

  Result<bool> Next(const Context& ctx, backupengine::BackupSource& source) override {
    while (true) {
      preparedSource next;
      auto more = take(ctx, next);
      if (!more || !*more) return more;
      if (next.toOpen) {
        auto reader = open(*next.toOpen);
        if (!reader) {
          if (auto refused = refuseUnreadable(ctx)) return Fail(*refused);
          continue;
        }
        next.source.Reader = std::move(*reader);
      }
      if (next.source.EntryType == EntryTypeFile) ++result_.FilesBackedUp;
      source = std::move(next.source);
      return true;
    }
  }

  const std::vector<DiscoveryProblem>& openProblems() const { return openProblems_; }
  const extensionCounter& extensions() const { return extensions_; }

 private:
  // What the preparing thread hands over: sources, then possibly the end or the error that ends the run.
  struct prepared {
    std::vector<preparedSource> sources;
    bool end = false;
    std::optional<Error> error;
  };

  void prepareAhead(const Context& ctx) {
    while (true) {
      prepared batch;
      try {
        batch.sources.reserve(kSourcesPerBatch);
        while (batch.sources.size() < kSourcesPerBatch) {
          preparedSource source;
          auto more = prepare(ctx, source);
          if (!more) {
            batch.error = more.error();
            break;
          }
          if (!*more) {
            batch.end = true;
            break;
          }
          batch.sources.push_back(std::move(source));
        }
      } catch (...) {
        batch.error = errorOfCurrentException();
      }
      const bool last = batch.end || batch.error;
      if (!ahead_->Push(std::move(batch)) || last) return;
    }
  }

  Result<bool> take(const Context& ctx, preparedSource& out) {
    if (!ahead_) return prepare(ctx, out);
    while (taken_ == current_.sources.size()) {
      if (current_.error) return Fail(*current_.error);
      if (current_.end) return false;
      auto batch = ahead_->Pop(/*stopOnCancel=*/true);
      if (!batch) return Fail(ctx.Err().value_or(ErrCanceled));
      current_ = std::move(*batch);
      taken_ = 0;
    }
    out = std::move(current_.sources[taken_++]);
    return true;
  }

  // The next entry of the walk as a source; false after the last.
  Result<bool> prepare(const Context& ctx, preparedSource& out) {
    if (auto refused = refuseUnreadable(ctx)) return Fail(*refused);
    if (!primed_ && !walk_.Next(entry_)) return finish(ctx);
    primed_ = false;
    ++result_.ObjectsDiscovered;
    if (entry_.EntryType == EntryTypeFile) extensions_.add(entry_.RelativePath);
    ChangeDecision decision;
    if (merge_ != nullptr) {
      auto decided = merge_->Classify(ctx, std::move(entry_));
      if (!decided) return Fail(decided.error());
      decision = std::move(*decided);
    } else {
      decision.Entry = std::move(entry_);
    }
    DiscoveredEntry& entry = decision.Entry;
    backupengine::BackupSource& source = out.source;
    source.Path = entry.RelativePath;
    source.EntryType = entry.EntryType;
    source.ModifiedAt = entry.ModifiedAt;
    source.Mode = entry.Mode;
    if (entry.EntryType == EntryTypeSymlink) {
      source.LinkTarget = std::move(entry.LinkTarget);
      ++result_.SymlinksRecorded;
    } else if (entry.EntryType == EntryTypeDirectory) {
      ++result_.DirectoriesRecorded;
    } else {
      source.SizeBytes = entry.SizeBytes;
      if (decision.ParentEntry) {
        source.ReusedChunks = std::move(decision.ParentEntry->Chunks);
        source.ContentHash = std::move(decision.ParentEntry->ContentHash);
      } else {
        ++filesToRead_;
        bytesToRead_ += entry.SizeBytes;
        out.toOpen = std::move(entry);
      }
    }
    return true;
  }

  // Opened when the engine takes the file, right after the walk saw it; a file that cannot be opened (or is
  // no longer the regular file the walk saw) is a problem of the run, not its end.
  std::optional<std::shared_ptr<Reader>> open(const DiscoveredEntry& entry) {
    auto fd = internal::openDiscoveredFile(entry);
    if (!fd) {
      openProblems_.push_back(openProblem(entry, fd.error()));
      return std::nullopt;
    }
    return internal::newSourceFileReader(entry, *fd, options_.FileStarted, changed_);
  }

  // After the last entry: the rest of the parent counts as deleted, which reads it to its checked end.
  Result<bool> finish(const Context& ctx) {
    if (auto refused = refuseUnreadable(ctx)) return Fail(*refused);
    if (merge_ != nullptr) {
      if (auto st = merge_->Finish(ctx); !st) return Fail(st.error());
    }
    if (walked_) walked_(filesToRead_, bytesToRead_);
    return false;
  }

  // Asked to refuse backups that lose content, a run that met such an object walks the rest without backing
  // it up (trying every file it would read), to count them all, and ends with the refusal. Such a run
  // prepares nothing ahead, so this runs on the engine's thread.
  std::optional<Error> refuseUnreadable(const Context& ctx) {
    if (!options_.AbortOnUnreadableObjects || refusing_ || lost() == 0) return std::nullopt;
    refusing_ = true;
    while (!ctx.Done()) {
      preparedSource ignored;
      if (auto more = prepare(ctx, ignored); !more || !*more) break;
      if (ignored.toOpen) (void)open(*ignored.toOpen);
    }
    return Wrap(ErrUnreadableObjects, "%w ({} objekte betroffen)", lost());
  }
  int lost() const { return walk_.Summary().DataLossProblemCount() + dataLossCount(openProblems_); }

  const BackupRunOptions& options_;
  DiscoveryWalk& walk_;
  BackupRunResult& result_;
  std::function<void(DiscoveryProblem)> changed_;
  std::function<void(int64_t, int64_t)> walked_;
  ChangeMerge* merge_ = nullptr;
  int64_t filesToRead_ = 0;
  int64_t bytesToRead_ = 0;
  DiscoveredEntry entry_;
  bool primed_ = false;
  bool refusing_ = false;  // the refusal's own walk
  std::vector<DiscoveryProblem> openProblems_;
  extensionCounter extensions_;
  std::unique_ptr<BoundedQueue<prepared>> ahead_;
  prepared current_;  // the batch the engine takes from
  size_t taken_ = 0;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<DiscoveryWalk>> BackupRunner::startWalk(const BackupRunOptions& options) const {
  DiscoveryOptions discoveryOptions = options.Discovery;
  discoveryOptions.IncludeDirectories = true;
  discoveryOptions.LeaveOutNameCollisions = true;
  return options.SourceRoots.empty()
             ? NewDiscoveryWalk(options.SourcePath, std::move(discoveryOptions), *fs_)
             : NewDiscoveryWalkOfRoots(options.SourceRoots, std::move(discoveryOptions), *fs_);
}

Result<std::unique_ptr<backupengine::ManifestEntryReader>> BackupRunner::parentEntries(
    const std::shared_ptr<const repository::Manifest>& parent) const {
  // An entry stream is in path order by its form; a list of format 1 written by this program is too, and
  // one that is not (an older writer's) is put in order in memory, where its manifest is anyway.
  if (!parent->EntryStream && !inPathOrder(parent->Entries)) {
    return pathOrderedEntries(parent->Entries);  // the plan keeps the manifest
  }
  auto entries = engine_.Entries(parent);
  if (!entries) {
    return Fail(Wrap(entries.error(), "die einträge des elternbackups {} konnten nicht gelesen werden: %w",
                     parent->BackupID));
  }
  return std::move(*entries);
}

Result<BackupRunner::runPlan> BackupRunner::planRun(const Context& ctx,
                                                    const BackupRunOptions& options) const {
  runPlan plan;
  if (!options.Incremental) {
    plan.backupType = repository::BackupTypeFull;
    plan.chainID = options.ChainID;
    plan.parentID = options.ParentBackupID;
    return plan;
  }
  auto parent = resolveParentManifest(ctx, options);
  if (!parent) return Fail(parent.error());
  plan.parent = std::make_shared<const repository::Manifest>(std::move(*parent));
  plan.backupType = repository::BackupTypeIncremental;
  plan.chainID = plan.parent->ChainID.empty() ? plan.parent->BackupID : plan.parent->ChainID;
  plan.parentID = plan.parent->BackupID;
  return plan;
}

// The files and bytes to read, counted by a walk and a change detection of their own beside the backup; told
// at the end of that walk unless the run ended first. Whatever fails here only leaves the plan untold: the
// backup's own walk reports it.
void BackupRunner::planReading(const BackupRunOptions& options, const runPlan& plan,
                               const std::atomic<bool>& stop,
                               const std::function<void(int64_t, int64_t)>& tell) const {
  try {
    auto walk = startWalk(options);
    if (!walk) return;
    std::unique_ptr<backupengine::ManifestEntryReader> parent;
    ChangeMerge merge;
    if (plan.parent) {
      auto entries = parentEntries(plan.parent);
      if (!entries) return;
      parent = std::move(*entries);
      merge = ChangeMerge(*parent, plan.parent->BackupID, plan.parent->StartedAt);
    }
    const Context ctx = Context::Background();
    DiscoveredEntry entry;
    while (!stop.load(std::memory_order_relaxed) && (*walk)->Next(entry)) {
      if (!merge.Classify(ctx, std::move(entry))) return;
    }
    if (stop.load()) return;
    const ChangeSummary& counted = merge.Summary();
    tell(counted.ChangedFiles, counted.BytesToRead);
  } catch (...) {
    // Memory ran short for the plan; the backup goes on without it.
  }
}

void BackupRunner::logStart(const BackupRunOptions& options, const runPlan& plan) const {
  std::vector<logging::Attr> attributes{A("backup_id", options.BackupID), A("quelle", options.SourcePath),
                                        A("art", plan.backupType)};
  if (plan.parent) attributes.push_back(A("elternbackup", plan.parentID));
  logger_->Info("sicherung gestartet", std::move(attributes));
}

void BackupRunner::logEnd(const BackupRunResult& result) const {
  if (result.Changes) {
    const ChangeSummary& changes = *result.Changes;
    logger_->Info("änderungserkennung abgeschlossen",
                  {A("elternbackup", changes.ParentBackupID), A("geaenderte_dateien", changes.ChangedFiles),
                   A("uebernommene_dateien", changes.ReusedFiles), A("geloeschte_objekte", changes.Deleted),
                   A("zu_lesende_bytes", changes.BytesToRead)});
  }
  if (!result.IsPartialFailure()) {
    logger_->Info("sicherung abgeschlossen",
                  {A("backup_id", result.BackupID), A("objekte", result.ObjectsDiscovered),
                   A("dateien", result.FilesBackedUp), A("bytes", result.Progress.BytesProcessed),
                   A("dauer", FormatDuration(result.Duration))});
  } else {
    logger_->Warn("sicherung teilweise fehlgeschlagen",
                  {A("backup_id", result.BackupID), A("gesicherte_dateien", result.FilesBackedUp),
                   A("uebergangene_objekte", result.DataLossProblemCount()),
                   A("ohne_sicherbaren_inhalt", result.SkippedObjectCount())});
  }
}

Result<BackupRunResult> BackupRunner::runBackup(const Context& ctx, const BackupRunOptions& options) const {
  const auto start = std::chrono::steady_clock::now();
  auto walk = startWalk(options);
  if (!walk) return Fail(walk.error());

  BackupRunResult result;
  result.BackupID = options.BackupID;
  // Files that changed while they were read, told by their readers on the engine's reading thread.
  std::mutex changedMutex;
  std::vector<DiscoveryProblem> changedFiles;
  const auto changed = [&changedMutex, &changedFiles](DiscoveryProblem problem) {
    std::lock_guard lock(changedMutex);
    changedFiles.push_back(std::move(problem));
  };
  // What is to be read, told once: by the walk beside the backup, or by the backup's own walk when it gets
  // to the end first (it then knows exactly what it opened).
  std::atomic<bool> planTold{false};
  std::function<void(int64_t, int64_t)> tellPlan;
  if (options.ReadPlanned) {
    tellPlan = [&](int64_t files, int64_t bytes) {
      if (!planTold.exchange(true)) options.ReadPlanned(files, bytes);
    };
  }
  runSources sources(options, **walk, result, changed, tellPlan);
  if (!sources.prime()) {
    const int lost = (*walk)->Summary().DataLossProblemCount();
    if (options.AbortOnUnreadableObjects && lost > 0) {
      return Fail(Wrap(ErrUnreadableObjects, "%w ({} objekte betroffen)", lost));
    }
    return Fail("die quelle enthält keine sicherbaren objekte");
  }

  auto plan = planRun(ctx, options);
  if (!plan) return Fail(plan.error());
  std::unique_ptr<backupengine::ManifestEntryReader> parent;
  std::optional<ChangeMerge> merge;
  if (plan->parent) {
    auto entries = parentEntries(plan->parent);
    if (!entries) return Fail(entries.error());
    parent = std::move(*entries);
    merge.emplace(*parent, plan->parent->BackupID, plan->parent->StartedAt);
    sources.compareWith(&*merge);
  }
  logStart(options, *plan);

  // The plan of what to read, counted beside the backup for the progress shown; it ends with the run.
  std::atomic<bool> stopPlanning{false};
  std::jthread planning;
  if (options.ReadPlanned) {
    try {
      planning = std::jthread([&] { planReading(options, *plan, stopPlanning, tellPlan); });
    } catch (const std::system_error&) {
      // Without a thread for it the progress shows no totals.
    }
  }
  ScopeExit endPlanning([&] {
    stopPlanning = true;
    if (planning.joinable()) planning.join();
  });

  const SystemInformation system = CollectSystemInformation();
  backupengine::BackupOptions engineOptions;
  engineOptions.BackupID = options.BackupID;
  engineOptions.ChainID = plan->chainID;
  engineOptions.ParentBackupID = plan->parentID;
  engineOptions.BackupType = plan->backupType;
  engineOptions.Source.SourceType = "filesystem";
  engineOptions.Source.SourceID = options.SourcePath;
  engineOptions.Source.SourceName = options.SourceName;
  engineOptions.Source.Hostname = system.Hostname;
  engineOptions.Source.OperatingSystem = system.OperatingSystem;
  engineOptions.CompressionLevel = options.CompressionLevel;
  engineOptions.Encrypt = options.Encrypt;
  engineOptions.ProgressCallback = options.ProgressCallback;
  engineOptions.CreatedByVersion = options.CreatedByVersion;
  engineOptions.Limiter = options.Limiter;
  sources.startAhead(ctx);
  auto backup = engine_.Backup(ctx, sources, std::move(engineOptions));
  sources.stopAhead();
  if (!backup) return Fail(backup.error());

  DiscoveryResult& discovery = (*walk)->Summary();
  result.Problems = std::move(discovery.Problems);
  for (const auto& problem : sources.openProblems()) result.Problems.push_back(problem);
  {
    std::lock_guard lock(changedMutex);
    for (auto& problem : changedFiles) result.Problems.push_back(std::move(problem));
  }
  result.LeftOut = std::move(discovery.LeftOut);
  result.ExtensionDistribution = sources.extensions().result();
  result.Progress = backup->Progress;
  result.Duration = std::chrono::steady_clock::now() - start;
  result.BackupType = plan->backupType;
  if (merge) result.Changes = merge->Summary();
  logEnd(result);
  return result;
}

}  // namespace holdrim::agent
