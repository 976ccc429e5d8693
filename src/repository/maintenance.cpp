// Forgetting backups and pruning what no backup refers to; the order of the steps is explained in
// maintenance.h.
#include "repository/maintenance.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/path.h"
#include "platform/crypto/hash.h"
#include "repository/internal/atomic_file.h"
#include "repository/internal/documents.h"
#include "repository/internal/forget_journal.h"
#include "repository/internal/format.h"
#include "repository/internal/internals.h"
#include "repository/internal/prune_packs.h"

namespace holdrim::repository {

namespace {

using internal::repositoryInternals;
using logging::A;

constexpr std::string_view kManifestSuffix = ".manifest.json";
constexpr std::string_view kJournalSuffix = ".journal.json";

Status requireWritable(const LocalRepository& repository) {
  if (!repository.Writable()) {
    return Fail("das repository wurde nur lesend geöffnet und kann nicht beschrieben werden");
  }
  return {};
}

std::string forgetJournalPath(const LocalRepository& repository) {
  return JoinPath(repository.RootPath(), kForgetJournalName);
}

std::string manifestsDirectory(const LocalRepository& repository) {
  return JoinPath(repository.RootPath(), "manifests");
}

// Removes a stored file; a file that carries the immutable flag has it cleared first (only this file's,
// right before it goes). A file that is gone already is success.
Status removeStoredFile(FileSystem& fs, const std::string& path) {
  auto removed = fs.Remove(path);
  if (removed || IsNotExistError(removed.error())) return {};
  if (ErrnoOf(removed.error()) != EPERM) return removed;
  if (auto cleared = setImmutableFlag(fs, path, false); !cleared) {
    return Fail(Wrap(cleared.error(), "der schutz gegen löschung konnte nicht aufgehoben werden: %w"));
  }
  removed = fs.Remove(path);
  if (removed || IsNotExistError(removed.error())) return {};
  return removed;
}

// A manifest file as it lies: its digest, its content when it decodes, and when it was last changed.
struct manifestFile {
  bool present = false;
  std::string digest;
  std::optional<Manifest> manifest;
  TimePoint modifiedAt = ZeroTime();
};

Result<manifestFile> readManifestFile(const LocalRepository& repository, std::string_view backupID) {
  manifestFile out;
  crypto::Sha256Stream digest;
  const std::string key = repositoryInternals::manifestKey(backupID);
  auto decoded = readManifestDocument(repositoryInternals::documentAt(repository, key),
                                      [&digest](std::string_view bytes) { digest.Update(bytes); });
  if (!decoded) {
    if (IsNotExistError(decoded.error())) return out;
    return Fail(Wrap(decoded.error(), "das manifest konnte nicht gelesen werden: %w"));
  }
  out.present = true;
  out.digest = digest.FinalHex();
  if (*decoded) out.manifest = std::move(**decoded);
  if (repositoryInternals::packed(repository)) {
    if (auto info = repository.storage()->Stat(Context::Background(), key)) out.modifiedAt = info->ModifiedAt;
  } else if (auto st =
                 repository.fileSystem().Lstat(repositoryInternals::manifestPath(repository, backupID))) {
    out.modifiedAt = TimePoint::FromUnix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  }
  return out;
}

std::optional<TimePoint> laterOf(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

struct candidate {
  ForgetCandidate info;
  std::string manifestDigest;
};

// Caller holds the catalog's lock.
Result<std::vector<candidate>> candidatesLocked(LocalRepository& repository, const Catalog& catalog,
                                                const std::vector<std::string>& backupIDs) {
  const Descriptor& descriptor = repository.GetDescriptor();
  const TimePoint now = repositoryInternals::now(repository);
  std::vector<candidate> out;
  std::set<std::string> seen;
  for (const std::string& id : backupIDs) {
    if (auto st = validateBackupIdentifier(id); !st) return Fail(st.error());
    if (!seen.insert(id).second) continue;
    candidate c;
    c.info.BackupID = id;
    const auto entry = std::find_if(catalog.Entries.begin(), catalog.Entries.end(),
                                    [&](const CatalogEntry& e) { return e.BackupID == id; });
    auto file = readManifestFile(repository, id);
    if (!file) return Fail(file.error());
    c.info.InCatalog = entry != catalog.Entries.end();
    c.info.HasManifest = file->present;
    if (!c.info.InCatalog && !c.info.HasManifest) return Fail(Wrap(ErrBackupNotFound, "%w (kennung {})", id));
    c.manifestDigest = file->digest;

    std::optional<TimePoint> until;
    if (c.info.InCatalog) {
      until = laterOf(until, entry->ImmutableUntil);
      c.info.CompletedAt = entry->CompletedAt;
    }
    if (file->manifest) {
      until = laterOf(until, file->manifest->ImmutableUntil);
      if (!c.info.InCatalog) c.info.CompletedAt = file->manifest->CompletedAt;
    }
    if (!until && descriptor.Immutable) {
      // Every commit on an immutable repository records the date; without one the period counts from the
      // completion as recorded, or from the manifest file's last change.
      const TimePoint base = !IsZeroTime(c.info.CompletedAt) ? c.info.CompletedAt : file->modifiedAt;
      until = base + descriptor.RetentionPeriod();
    }
    c.info.RetainedUntil = until;
    c.info.Retained = until && *until > now;
    out.push_back(std::move(c));
  }
  return out;
}

Status removeManifests(LocalRepository& repository, const std::vector<std::string>& backupIDs) {
  if (repositoryInternals::packed(repository)) {
    // Each removal through the storage is durable when it returns, in the order made.
    Storage& storage = *repository.storage();
    for (const auto& id : backupIDs) {
      const std::string key = repositoryInternals::manifestKey(id);
      Status st = storage.Delete(Context::Background(), key);
      if (!st && ErrnoOf(st.error()) == EPERM) {
        // Protected: its protection is lifted right before it goes, and only this file's.
        st = storage.Unprotect(Context::Background(), key);
        if (!st) st = Fail(Wrap(st.error(), "der schutz gegen löschung konnte nicht aufgehoben werden: %w"));
        if (st) st = storage.Delete(Context::Background(), key);
      }
      if (!st)
        return Fail(Wrap(st.error(), "das manifest des backups {} konnte nicht entfernt werden: %w", id));
    }
    return {};
  }
  FileSystem& fs = repository.fileSystem();
  for (const auto& id : backupIDs) {
    if (auto st = removeStoredFile(fs, repositoryInternals::manifestPath(repository, id)); !st) {
      return Fail(Wrap(st.error(), "das manifest des backups {} konnte nicht entfernt werden: %w", id));
    }
  }
  // The removals are made durable before anything may rely on them: prune removes chunks only once no
  // manifest refers to them, and a manifest that came back after a power loss would miss its chunks.
  return syncDirectory(fs, manifestsDirectory(repository));
}

Status removeForgetJournal(LocalRepository& repository) {
  if (repositoryInternals::packed(repository)) {
    if (auto st = repository.storage()->Delete(Context::Background(), kForgetJournalName); !st) {
      return Fail(Wrap(st.error(), "der vermerk des vergessens konnte nicht entfernt werden: %w"));
    }
    return {};
  }
  auto removed = repository.fileSystem().Remove(forgetJournalPath(repository));
  if (!removed && !IsNotExistError(removed.error())) {
    return Fail(Wrap(removed.error(), "der vermerk des vergessens konnte nicht entfernt werden: %w"));
  }
  return {};
}

Result<std::optional<forgetJournal>> readForgetJournal(const LocalRepository& repository) {
  auto journal = readDocument<forgetJournal>(repositoryInternals::documentAt(repository, kForgetJournalName));
  if (!journal) {
    if (IsNotExistError(journal.error())) return std::optional<forgetJournal>();
    return Fail(Wrap(journal.error(), "der vermerk eines unterbrochenen vergessens ist unlesbar: %w"));
  }
  if (!*journal) {
    return Fail(Wrap(journal->error(), "der vermerk eines unterbrochenen vergessens ist unlesbar: %w"));
  }
  return std::optional<forgetJournal>(std::move(**journal));
}

// Finishes a forget run that stopped after its journal was written: every manifest it names that the
// catalog no longer lists, and that is still the file the run meant (same digest), is removed. A backup
// the catalog lists again (the run stopped before the catalog was written, or the backup was made anew) is
// left alone.
Result<std::vector<std::string>> finishInterruptedForget(const Context& ctx, LocalRepository& repository) {
  auto journal = readForgetJournal(repository);
  if (!journal) return Fail(journal.error());
  std::vector<std::string> removed;
  if (!*journal) return removed;
  {
    std::lock_guard guard(repositoryInternals::catalogMutex(repository));
    auto catalog = repositoryInternals::loadCatalogLocked(repository, ctx);
    if (!catalog) return Fail(catalog.error());
    for (const auto& b : (*journal)->Backups) {
      if (!validateBackupIdentifier(b.BackupID)) continue;
      const bool listed = std::any_of(catalog->Entries.begin(), catalog->Entries.end(),
                                      [&](const CatalogEntry& e) { return e.BackupID == b.BackupID; });
      if (listed) continue;
      auto file = readManifestFile(repository, b.BackupID);
      if (!file) return Fail(file.error());
      if (file->present && file->digest == b.ManifestDigest) removed.push_back(b.BackupID);
    }
  }
  if (auto st = removeManifests(repository, removed); !st) return Fail(st.error());
  if (auto st = removeForgetJournal(repository); !st) return Fail(st.error());
  if (!removed.empty()) {
    repositoryInternals::logger(repository)
        ->Warn("ein unterbrochenes vergessen wurde abgeschlossen",
               {A("backups", static_cast<int64_t>(removed.size()))});
  }
  return removed;
}

}  // namespace

Result<std::vector<ForgetCandidate>> CheckForget(const Context& ctx, LocalRepository& repository,
                                                 const std::vector<std::string>& backupIDs) {
  std::lock_guard guard(repositoryInternals::catalogMutex(repository));
  auto catalog = repositoryInternals::loadCatalogLocked(repository, ctx);
  if (!catalog) return Fail(catalog.error());
  auto candidates = candidatesLocked(repository, *catalog, backupIDs);
  if (!candidates) return Fail(candidates.error());
  std::vector<ForgetCandidate> out;
  out.reserve(candidates->size());
  for (auto& c : *candidates) out.push_back(std::move(c.info));
  return out;
}

Result<ForgetResult> ForgetBackups(const Context& ctx, LocalRepository& repository,
                                   const std::vector<std::string>& backupIDs) {
  if (auto st = requireWritable(repository); !st) return Fail(st.error());
  ForgetResult result;
  auto earlier = finishInterruptedForget(ctx, repository);
  if (!earlier) return Fail(earlier.error());
  result.EarlierRemoved = std::move(*earlier);

  FileSystem& fs = repository.fileSystem();
  {
    std::lock_guard guard(repositoryInternals::catalogMutex(repository));
    auto catalog = repositoryInternals::loadCatalogLocked(repository, ctx);
    if (!catalog) return Fail(catalog.error());
    auto candidates = candidatesLocked(repository, *catalog, backupIDs);
    if (!candidates) return Fail(candidates.error());
    std::vector<Error> retained;
    for (const auto& c : *candidates) {
      if (c.info.Retained) {
        retained.push_back(
            Wrap(ErrBackupRetained, "%w: {} bis {}", c.info.BackupID, FormatRFC3339(*c.info.RetainedUntil)));
      }
    }
    if (!retained.empty()) return Fail(Join(std::move(retained)));
    if (auto err = ctx.Err()) return Fail(*err);
    if (candidates->empty()) return result;

    // The journal first: from here on a stop at any step leaves a state the next run finishes.
    forgetJournal journal;
    journal.StartedAt = repositoryInternals::now(repository);
    journal.ProcessID = static_cast<int64_t>(::getpid());
    for (const auto& c : *candidates) journal.Backups.push_back({c.info.BackupID, c.manifestDigest});
    if (repositoryInternals::packed(repository)) {
      if (auto st = repositoryInternals::putDocument(repository, kForgetJournalName,
                                                     jsonMarshalIndent(journal), 0600);
          !st) {
        return Fail(Wrap(st.error(), "der vermerk des vergessens konnte nicht geschrieben werden: %w"));
      }
    } else {
      if (auto st = ensureDirectory(fs, directoryOf(forgetJournalPath(repository))); !st)
        return Fail(st.error());
      if (auto st = writeFileAtomically(fs, forgetJournalPath(repository), jsonMarshalIndent(journal), 0600);
          !st) {
        return Fail(Wrap(st.error(), "der vermerk des vergessens konnte nicht geschrieben werden: %w"));
      }
    }

    std::erase_if(catalog->Entries, [&](const CatalogEntry& e) {
      return std::any_of(candidates->begin(), candidates->end(),
                         [&](const candidate& c) { return c.info.BackupID == e.BackupID; });
    });
    catalog->GeneratedAt = repositoryInternals::now(repository);
    catalog->RebuiltFromManifests = false;
    if (auto st = repositoryInternals::writeCatalog(repository, *catalog); !st) return Fail(st.error());
    for (const auto& c : *candidates) result.Removed.push_back(c.info.BackupID);
  }
  if (auto st = removeManifests(repository, result.Removed); !st) return Fail(st.error());
  if (auto st = removeForgetJournal(repository); !st) return Fail(st.error());
  repositoryInternals::logger(repository)
      ->Info("backups vergessen", {A("backups", static_cast<int64_t>(result.Removed.size()))});
  return result;
}

// ---- prune -------------------------------------------------------------------------------------------

namespace {

using chunkKey = std::array<unsigned char, 32>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes a well-formed chunk identifier stands for; nullopt for any other text.
std::optional<chunkKey> keyOf(std::string_view id) {
  if (id.size() != 64) return std::nullopt;
  chunkKey key{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hexValue(id[2 * i]);
    const int lo = hexValue(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

// The chunk identifiers of a stored manifest ("id" of every element of "chunks" of every element of
// "entries"), read in one pass over the text without building the manifest: prune needs nothing else, and
// building a large manifest costs many times the pass. Malformed identifiers name no chunk file and are left
// out. Anything in the manifest's chunk lists of another shape than the manifest's own (a list that is no
// list, an element that is no object, an identifier that is no text) makes the reader give up, and the
// caller decodes the manifest in full instead, which takes or refuses it as every reader of manifests does.
// Elsewhere the text is only checked to be JSON: whatever else a damaged manifest holds, its chunks stay.
class chunkIdentifierReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit chunkIdentifierReader(std::vector<chunkKey>& keys) : keys_(keys) {}

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(true); }
  bool number_integer(number_integer_t) override { return value(true); }
  bool number_unsigned(number_unsigned_t) override { return value(true); }
  bool number_float(number_float_t, const string_t&) override { return value(true); }
  bool binary(binary_t&) override { return value(true); }
  bool string(string_t& text) override {
    if (identifierHere()) {
      if (auto k = keyOf(text)) keys_.push_back(*k);
      return true;
    }
    return value(true);
  }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool start_object(std::size_t) override {
    // The root, an element of "entries" or of "chunks", or anything not on the way to a chunk.
    if (expectsList() || identifierHere()) return giveUp();
    frames_.push_back({false, takeKey()});
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty() || expectsObject() || identifierHere()) return giveUp();  // a manifest is an object
    frames_.push_back({true, takeKey()});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool gaveUp() const { return gaveUp_; }

 private:
  struct frame {
    bool array = false;
    std::string key;  // the name the container is the value of; empty for an element of a list
  };

  // Where the path is root / "entries" list / entry / "chunks" list / reference. The root is an object (see
  // start_array and value), and an element of either list is one (see expectsObject).
  bool onPath(size_t depth) const {
    return frames_.size() == depth && frames_[1].array && frames_[1].key == "entries" &&
           (depth < 4 || (frames_[3].array && frames_[3].key == "chunks"));
  }
  bool inEntriesList() const { return onPath(2); }
  bool inEntry() const { return onPath(3); }
  bool inChunksList() const { return onPath(4); }
  bool inChunkReference() const { return onPath(5); }

  // A value here must be a list (or null): "entries" of the root, "chunks" of an entry.
  bool expectsList() const {
    return (frames_.size() == 1 && !frames_[0].array && key_ == "entries") || (inEntry() && key_ == "chunks");
  }
  // A value here must be an object (or null): an element of "entries" or of "chunks".
  bool expectsObject() const { return inEntriesList() || inChunksList(); }
  // A value here must be text (or null): a reference's identifier.
  bool identifierHere() const { return inChunkReference() && key_ == "id"; }

  // A scalar; `notNull` tells it from null, which every field and element accepts.
  bool value(bool notNull) {
    if (frames_.empty()) return giveUp();  // a manifest is an object
    if (!notNull) return true;
    if (expectsList() || expectsObject() || identifierHere()) return giveUp();
    return true;
  }

  std::string takeKey() {
    if (frames_.empty() || frames_.back().array) return {};
    return std::exchange(key_, {});
  }

  bool giveUp() {
    gaveUp_ = true;
    return false;
  }

  std::vector<chunkKey>& keys_;
  std::vector<frame> frames_;
  std::string key_;
  bool gaveUp_ = false;
};

// The chunk identifiers a stored manifest refers to, in the order they appear: the file is read once through
// a fixed buffer, and a second time, decoded in full, only when its chunk lists are not of the manifest's own
// shape or its text is no JSON (the full decoder then takes or refuses it as every reader of manifests does).
// The outer error: the file could not be read; the inner: the manifest is unreadable.
Result<Result<std::vector<chunkKey>>> referencedKeysOf(FileSystem& fs, const std::string& path) {
  std::vector<chunkKey> keys;
  {
    chunkIdentifierReader reader(keys);
    auto parsed = internal::ParseJSONFile(fs, path, reader);
    if (!parsed) return Fail(parsed.error());
    if (*parsed) return Result<std::vector<chunkKey>>(std::move(keys));
  }
  auto manifest = readManifestDocument(fs, path);
  if (!manifest) return Fail(manifest.error());
  if (!*manifest) return Result<std::vector<chunkKey>>(Fail(manifest->error()));
  keys.clear();
  for (const auto& entry : (*manifest)->Entries) {
    for (const auto& ref : entry.Chunks) {
      if (auto key = keyOf(ref.Identifier)) keys.push_back(*key);
    }
  }
  return Result<std::vector<chunkKey>>(std::move(keys));
}

// The distinct chunk identifiers of all manifests, sorted: 32 bytes each. Each manifest's identifiers are
// sorted on their own and merged in, so repeated references (the same chunks in every backup) never pile up.
class referencedChunks {
 public:
  void add(std::vector<chunkKey> fresh) {
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    std::vector<chunkKey> merged;
    merged.reserve(keys_.size() + fresh.size());
    std::set_union(keys_.begin(), keys_.end(), fresh.begin(), fresh.end(), std::back_inserter(merged));
    keys_ = std::move(merged);
  }
  bool contains(const chunkKey& key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }
  size_t size() const { return keys_.size(); }

 private:
  std::vector<chunkKey> keys_;
};

bool isHexPair(std::string_view name) {
  return name.size() == 2 && hexValue(name[0]) >= 0 && hexValue(name[1]) >= 0;
}

int64_t sizeOf(FileSystem& fs, const std::string& path) {
  auto st = fs.Lstat(path);
  return st ? static_cast<int64_t>(st->st_size) : 0;
}

// The names in a directory; a missing directory has none.
Result<std::vector<DirectoryEntry>> listNames(FileSystem& fs, const std::string& path) {
  auto names = fs.ReadDirectory(path);
  if (!names) {
    if (IsNotExistError(names.error())) return std::vector<DirectoryEntry>{};
    return Fail(Wrap(names.error(), "das verzeichnis konnte nicht gelesen werden: %w"));
  }
  return names;
}

// Chunk files removed by a few threads side by side. Each removal waits on the file system (with online
// discard a freed extent is trimmed before unlink returns), so removals one after the other leave the
// device idle between them. Every chunk handed in here is unreferenced and its manifests are gone, so the
// order of the removals does not matter for a crash. At most kQueued paths wait at a time (bounded
// memory); after a failure no further removal starts, and finish reports the failure of the chunk handed
// in first among the failed ones. A path handed in wakes one idle thread, a path taken the one that hands
// them in, each after the lock is released.
class chunkRemovals {
 public:
  chunkRemovals(FileSystem& fs, int threads) : fs_(fs) {
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; without any, add removes in the calling thread.
    }
  }
  ~chunkRemovals() { (void)finish(); }
  chunkRemovals(const chunkRemovals&) = delete;
  chunkRemovals& operator=(const chunkRemovals&) = delete;

  // Removes the chunk file (`name` names it in errors); false once a removal failed.
  bool add(std::string path, std::string name) {
    std::unique_lock lock(mutex_);
    if (failure_) return false;
    const int64_t index = next_++;
    if (threads_.empty()) {
      lock.unlock();
      settle(index, removeOne(path, name));
      return true;
    }
    room_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back({index, std::move(path), std::move(name)});
    lock.unlock();
    work_.notify_one();
    return true;
  }

  // Waits for every removal; the failure, if any.
  std::optional<Error> finish() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard guard(mutex_);
    return failure_;
  }

  int64_t BytesFreed() const {
    std::lock_guard guard(mutex_);
    return bytesFreed_;
  }

 private:
  static constexpr size_t kQueued = 1024;
  struct item {
    int64_t index = 0;
    std::string path;
    std::string name;
  };

  Result<int64_t> removeOne(const std::string& path, const std::string& name) {
    const int64_t bytes = sizeOf(fs_, path);
    if (auto st = removeStoredFile(fs_, path); !st) {
      return Fail(Wrap(st.error(), "der chunk {} konnte nicht entfernt werden: %w", name));
    }
    return bytes;
  }

  void settle(int64_t index, Result<int64_t> outcome) {
    std::lock_guard guard(mutex_);
    if (outcome) {
      bytesFreed_ += *outcome;
      return;
    }
    if (!failure_ || index < failureIndex_) {
      failure_ = outcome.error();
      failureIndex_ = index;
    }
    queue_.clear();  // nothing more starts
    room_.notify_all();
  }

  void work() {
    for (;;) {
      item next;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      settle(next.index, removeOne(next.path, next.name));
    }
  }

  FileSystem& fs_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<item> queue_;
  bool closed_ = false;
  int64_t next_ = 0;
  int64_t bytesFreed_ = 0;
  std::optional<Error> failure_;
  int64_t failureIndex_ = 0;
  std::vector<std::thread> threads_;
};

// Chunk removals side by side.
constexpr int kRemovalThreads = 16;

class pruneRun {
 public:
  pruneRun(const Context& ctx, LocalRepository& repository, const PruneOptions& options, PruneResult& result)
      : ctx_(ctx),
        repository_(repository),
        fs_(repository.fileSystem()),
        options_(options),
        result_(result) {}

  Status collectReferences();
  Status removeChunks();
  Status removeLeftovers();

 private:
  Status removeFile(const std::string& relative, std::string_view kind);
  std::string path(std::string_view relative) const { return JoinPath(repository_.RootPath(), relative); }

  const Context& ctx_;
  LocalRepository& repository_;
  FileSystem& fs_;
  const PruneOptions& options_;
  PruneResult& result_;
  referencedChunks referenced_;
};

Status pruneRun::collectReferences() {
  auto backups = internal::listBackupsToPrune(ctx_, repository_, options_.DryRun);
  if (!backups) return Fail(backups.error());
  const std::vector<std::string>* ids = &backups->ids;
  for (const auto& id : *ids) {
    if (auto err = ctx_.Err()) return Fail(*err);
    const std::string manifestPath = JoinPath(path("manifests"), id + std::string(kManifestSuffix));
    auto keys = referencedKeysOf(fs_, manifestPath);
    if (!keys) {
      if (IsNotExistError(keys.error())) continue;  // not while this run holds the lock
      return Fail(Wrap(keys.error(), "das manifest {} ist unlesbar; es wird nichts entfernt: %w", id));
    }
    if (!*keys) {
      return Fail(Wrap(keys->error(), "das manifest {} ist unlesbar; es wird nichts entfernt: %w", id));
    }
    referenced_.add(std::move(**keys));
    ++result_.ManifestsRead;
  }
  return {};
}

Status pruneRun::removeFile(const std::string& relative, std::string_view kind) {
  const std::string full = path(relative);
  const int64_t bytes = sizeOf(fs_, full);
  if (!options_.DryRun) {
    if (auto st = removeStoredFile(fs_, full); !st) return st;
  }
  SessionLeftover l;
  l.Kind = std::string(kind);
  l.Path = relative;
  result_.LeftoversRemoved.push_back(std::move(l));
  result_.LeftoverBytesFreed += bytes;
  return {};
}

Status pruneRun::removeChunks() {
  auto first = listNames(fs_, path("chunks"));
  if (!first) return Fail(first.error());
  int64_t found = 0;
  // A dry run only counts. Every way out waits for the removals under way (the destructor), and a
  // failure among them is the run's error.
  std::optional<chunkRemovals> removals;
  if (!options_.DryRun) removals.emplace(fs_, kRemovalThreads);
  auto failedRemoval = [&]() -> Status { return Fail(*removals->finish()); };
  for (const auto& a : *first) {
    if (!a.IsDirectory || !isHexPair(a.Name)) {
      if (!a.IsDirectory && a.Name.starts_with(kTemporaryPrefix)) {
        if (auto st = removeFile("chunks/" + a.Name, LeftoverTemporaryFile); !st) return st;
      }
      continue;
    }
    if (auto err = ctx_.Err()) return Fail(*err);
    const std::string aPath = "chunks/" + a.Name;
    auto second = listNames(fs_, path(aPath));
    if (!second) return Fail(second.error());
    for (const auto& b : *second) {
      const std::string bPath = aPath + "/" + b.Name;
      if (!b.IsDirectory || !isHexPair(b.Name)) {
        if (!b.IsDirectory && b.Name.starts_with(kTemporaryPrefix)) {
          if (auto st = removeFile(bPath, LeftoverTemporaryFile); !st) return st;
        }
        continue;
      }
      auto files = listNames(fs_, path(bPath));
      if (!files) return Fail(files.error());
      for (const auto& f : *files) {
        const std::string fPath = bPath + "/" + f.Name;
        if (f.IsDirectory) continue;
        if (f.Name.starts_with(kTemporaryPrefix)) {
          if (auto st = removeFile(fPath, LeftoverTemporaryFile); !st) return st;
          continue;
        }
        const auto key = keyOf(f.Name);
        const bool inPlace = key && std::string_view(f.Name).substr(0, 2) == a.Name &&
                             std::string_view(f.Name).substr(2, 2) == b.Name;
        if (!inPlace) continue;  // not a chunk: left alone
        ++found;
        if (referenced_.contains(*key)) {
          ++result_.ChunksKept;
          continue;
        }
        const std::string full = path(fPath);
        if (removals) {
          if (!removals->add(full, f.Name)) return failedRemoval();
        } else {
          result_.ChunkBytesFreed += sizeOf(fs_, full);
        }
        ++result_.ChunksRemoved;
      }
      // A fan-out directory left empty stays: there are at most 65,536 of them, a chunk written later
      // needs no new directory (nor the flush of its parent), and removing them would double the file
      // system operations of a prune, each of which waits on the file system's journal.
    }
  }
  if (removals) {
    if (auto failed = removals->finish()) return Fail(*failed);
    result_.ChunkBytesFreed += removals->BytesFreed();
  }
  result_.ReferencedChunksMissing = static_cast<int64_t>(referenced_.size()) - result_.ChunksKept;
  return {};
}

Status pruneRun::removeLeftovers() {
  // Session journals and working directories: no session is at work while this run holds the lock. The
  // catalog was loaded before, which took in every backup whose commit was cut short after its manifest.
  auto journals = listNames(fs_, path("journals"));
  if (!journals) return Fail(journals.error());
  for (const auto& j : *journals) {
    if (j.IsDirectory) continue;
    if (j.Name.ends_with(kJournalSuffix)) {
      if (auto st = removeFile("journals/" + j.Name, LeftoverJournal); !st) return st;
    } else if (j.Name.starts_with(kTemporaryPrefix)) {
      if (auto st = removeFile("journals/" + j.Name, LeftoverTemporaryFile); !st) return st;
    }
  }
  auto staging = listNames(fs_, path("staging"));
  if (!staging) return Fail(staging.error());
  for (const auto& s : *staging) {
    if (!s.IsDirectory) continue;
    const std::string relative = "staging/" + s.Name;
    if (!options_.DryRun) {
      if (auto st = RemoveAll(fs_, path(relative)); !st) {
        return Fail(Wrap(st.error(), "das arbeitsverzeichnis {} konnte nicht entfernt werden: %w", relative));
      }
    }
    SessionLeftover l;
    l.Kind = LeftoverStaging;
    l.Path = relative;
    result_.LeftoversRemoved.push_back(std::move(l));
  }
  // Cut-short atomic writes of manifests, the catalog, the descriptor and the data key.
  for (const char* dir : {"manifests", "indexes", "metadata", "format"}) {
    auto entries = listNames(fs_, path(dir));
    if (!entries) return Fail(entries.error());
    for (const auto& e : *entries) {
      if (!e.IsDirectory && e.Name.starts_with(kTemporaryPrefix)) {
        if (auto st = removeFile(std::string(dir) + "/" + e.Name, LeftoverTemporaryFile); !st) return st;
      }
    }
  }
  return {};
}

}  // namespace

namespace internal {

Result<backupsToPrune> listBackupsToPrune(const Context& ctx, LocalRepository& repository, bool dryRun) {
  backupsToPrune out;
  std::vector<std::string> catalogIDs;
  {
    std::lock_guard guard(repositoryInternals::catalogMutex(repository));
    auto keep = [&](const Catalog& catalog) {
      for (const auto& e : catalog.Entries) {
        catalogIDs.push_back(e.BackupID);
        if (e.ImmutableUntil) out.catalogRetention[e.BackupID] = *e.ImmutableUntil;
      }
    };
    if (dryRun) {
      // A dry run changes nothing, not even a catalog that a load would rebuild; it reads the file as it is.
      auto catalog = readCatalogDocument(repositoryInternals::documentAt(repository, "indexes/catalog.json"));
      if (catalog && *catalog && (*catalog)->RepositoryID == repository.GetDescriptor().RepositoryID) {
        keep(**catalog);
      }
    } else {
      auto catalog = repositoryInternals::loadCatalogLocked(repository, ctx);
      if (!catalog) return Fail(catalog.error());
      keep(*catalog);
    }
  }
  auto ids = repositoryInternals::listManifestBackupIDs(repository);
  if (!ids) return Fail(ids.error());
  std::sort(ids->begin(), ids->end());
  std::vector<std::string> withoutManifest;
  for (const auto& id : catalogIDs) {
    if (!std::binary_search(ids->begin(), ids->end(), id)) withoutManifest.push_back(id);
  }
  if (!withoutManifest.empty()) {
    std::string list;
    for (const auto& id : withoutManifest) list += (list.empty() ? "" : ", ") + id;
    return Fail(
        fmt::format("der katalog verzeichnet backups, deren manifest fehlt ({}); solange unklar ist, "
                    "welche chunks sie brauchen, wird nichts entfernt",
                    list));
  }
  out.ids = std::move(*ids);
  return out;
}

}  // namespace internal

Result<PruneResult> Prune(const Context& ctx, LocalRepository& repository, const PruneOptions& options) {
  const bool packed = repositoryInternals::packed(repository);
  if (packed && !options.References) {
    return Fail("prune braucht für ein repository des formats 2 den leser der eintragsströme");
  }
  PruneResult result;
  if (!options.DryRun) {
    if (auto st = requireWritable(repository); !st) return Fail(st.error());
    auto earlier = finishInterruptedForget(ctx, repository);
    if (!earlier) return Fail(earlier.error());
    result.EarlierRemoved = std::move(*earlier);
  }
  if (packed) return internal::prunePacked(ctx, repository, options, std::move(result));
  if (!options.DryRun) {
    // Manifest removals of an earlier run that was killed before it flushed them become durable now, before
    // any chunk goes.
    if (auto st = syncDirectory(repository.fileSystem(), manifestsDirectory(repository)); !st) {
      return Fail(st.error());
    }
  }
  pruneRun run(ctx, repository, options, result);
  if (auto st = run.collectReferences(); !st) return Fail(st.error());
  if (auto st = run.removeChunks(); !st) return Fail(st.error());
  if (auto st = run.removeLeftovers(); !st) return Fail(st.error());
  if (!options.DryRun) {
    repositoryInternals::logger(repository)
        ->Info("repository bereinigt",
               {A("chunks_entfernt", result.ChunksRemoved),
                A("bytes_freigegeben", result.ChunkBytesFreed + result.LeftoverBytesFreed)});
  }
  return result;
}

}  // namespace holdrim::repository
