// The restore of a tree below a target directory.
//
// The manifest is read and verified once. Chunks are read and restored on a pool of threads in the order of
// the entries, in batches of neighbouring chunks (up to 256 of them, or 256 KiB), while one writer thread
// puts them into their files (runs of zero bytes become holes) and, beside it, one checking thread hashes
// each file's content; a batch passes each thread as one step, so that a small file costs no thread a
// wake-up of its own. That content hash checks every byte of a file,
// so the chunks of a file that has one are not hashed each on their own as well; a file whose content hash
// does not match (or one of whose chunks did not restore) is written once more with every chunk checked,
// which names a damaged chunk, and restores a file whose chunks keep another form than its backup's. Every
// file goes to a temporary name in its directory and is given its final name only after its content hash
// matched and the data of all files reached the disk; so a name never holds a partial or unchecked file, also
// after a crash. Directories get their modes and times last, when nothing is written into them any more.
#include "backupengine/tree_restore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "backupengine/engine.h"
#include "backupengine/entry_reader.h"
#include "backupengine/internal/chunk_buffers.h"
#include "backupengine/internal/target_tree.h"
#include "backupengine/reader.h"
#include "common/background_flush.h"
#include "common/bounded_queue.h"
#include "common/ordered_pipeline.h"
#include "common/path.h"
#include "common/retry.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

namespace {

constexpr size_t kHoleBlock = 4096;
// Written data is handed to the disk in steps of this size while the restore goes on, so that the final
// flush does not have to write the whole content at once. A file of at least this size is flushed on its
// own; smaller ones together with one flush of their file system, which is far cheaper than one each.
constexpr int64_t kWritebackStep = 8 << 20;
// A file flushed on its own is also made durable in steps of this size while it is written, by a thread of
// its own, so that the disk does that work beside the restore and not all of it after the last byte.
constexpr int64_t kFlushStep = 32 << 20;

// Batches written and waiting for the content hash at most; each holds its buffers until it is hashed.
constexpr size_t kCheckDepth = 2;
// The chunks one task of the reading pool reads one after the other and hands on together: so many, or
// fewer when their stored or plain bytes reach the bound. A batch passes the pool, the writer and the
// checking thread as one step, so that a small file does not cost each of them a wake-up of its own;
// the bytes bound what a batch holds beside its chunk buffers.
constexpr size_t kBatchChunks = 256;
constexpr int64_t kBatchBytes = 256 << 10;
// Files written before they are flushed and named together (TreeRestoreOptions::FilesPerGroup): few enough
// that what the restore keeps of them stays at a few MiB, many enough that one flush of their file systems
// serves thousands of small files.
constexpr size_t kFilesPerGroup = 16384;

struct timespec toTimespec(TimePoint t) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(t.UnixSeconds());
  ts.tv_nsec = t.Nanoseconds();
  return ts;
}

bool allZero(std::span<const std::byte> data) {
  static const std::byte zeros[kHoleBlock] = {};
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kHoleBlock);
    if (std::memcmp(data.data(), zeros, n) != 0) return false;
    data = data.subspan(n);
  }
  return true;
}

Status writeAt(int fd, std::span<const std::byte> data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = RetryOnInterrupt([&] { return ::pwrite(fd, data.data(), data.size(), offset); });
    if (n < 0) return Fail(PathError("write", path, errno));
    data = data.subspan(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Writes a piece of a new file at `offset`, leaving out every whole block (aligned to the file) that holds
// only zero bytes: a fresh file reads zeros there anyway, and the file system keeps them as a hole where it
// can. The file's length is set at its end.
// `end` becomes the end of the last byte written, when that lies beyond it.
Status writeSparse(int fd, std::span<const std::byte> data, int64_t offset, const std::string& path,
                   int64_t& end) {
  const auto put = [&](size_t from, size_t to) {
    if (auto st = writeAt(fd, data.subspan(from, to - from), offset + static_cast<int64_t>(from), path); !st)
      return st;
    end = std::max(end, offset + static_cast<int64_t>(to));
    return Status{};
  };
  size_t i = 0;
  size_t run = std::string::npos;  // start of the data still to be written
  while (i < data.size()) {
    const size_t end =
        std::min(data.size(), i + (kHoleBlock - static_cast<size_t>((offset + i) % kHoleBlock)));
    if (allZero(data.subspan(i, end - i))) {
      if (run != std::string::npos) {
        if (auto st = put(run, i); !st) return st;
        run = std::string::npos;
      }
    } else if (run == std::string::npos) {
      run = i;
    }
    i = end;
  }
  if (run != std::string::npos) return put(run, data.size());
  return {};
}

// A file being restored.
struct fileJob {
  repository::ManifestEntry entry;  // its own copy: the reader of entries has moved on
  std::string temporary;            // its name in its directory until it is published
  int fd = -1;
  // Kept by the writer thread until it hands the file's end on to the checking thread, then by that one.
  int64_t written = 0;
  int64_t length = 0;  // of the file as it stands: up to its last byte written (blocks of zeros are left out)
  int64_t handedToDisk = 0;
  int64_t flushAsked = 0;
  std::optional<Error> failure;
  // Its chunks are read with their own checks: it has no content hash, or it is being written once more.
  bool checkChunks = false;
  // Its chunks did not all restore, or its content hash did not match, before they were checked each.
  bool recheck = false;
  // It was made with its own permission bits, which the process's umask left as they are.
  bool modeSet = false;
  // Kept by the checking thread.
  std::optional<crypto::Sha256Stream> hash{std::in_place};
  bool complete = false;
  bool flushed = false;  // its data reached the disk on its own
};

// Starts writing what the file got since its last step to the disk, without waiting for it.
void handToDisk(fileJob& file) {
  (void)::sync_file_range(file.fd, file.handedToDisk, file.written - file.handedToDisk,
                          SYNC_FILE_RANGE_WRITE);
  file.handedToDisk = file.written;
}

// Puts the next plain bytes of a file at its end, leaving out blocks of zero bytes.
Status appendContent(fileJob& file, std::span<const std::byte> plain) {
  if (auto st = writeSparse(file.fd, plain, file.written, file.entry.Path, file.length); !st) {
    return Fail(Wrap(st.error(), "die wiederhergestellten daten konnten nicht geschrieben werden: %w"));
  }
  file.written += static_cast<int64_t>(plain.size());
  return {};
}

// Reads one chunk of a file, checked on its own or left to the file's content hash.
Result<std::span<const std::byte>> readChunk(const ChunkReader& reader, const Context& ctx,
                                             const repository::ChunkReference& reference, bool checked,
                                             ChunkBuffers& buffers) {
  try {
    auto plain =
        checked ? reader.Read(ctx, reference, buffers) : reader.ReadForContentCheck(ctx, reference, buffers);
    if (!plain) return plain;
    if (auto st = repository::CheckStoredLength(reference, static_cast<int64_t>(buffers.stored.size()));
        !st) {
      return Fail(st.error());
    }
    return plain;
  } catch (const std::bad_alloc&) {
    return Fail(ErrOutOfMemory);
  }
}

struct chunkOutcome {
  Status status;
  std::span<const std::byte> plain;  // into the buffers of its batch
  int64_t storedLength = 0;
  bool written = false;  // in its file: its bytes count towards the file's content hash
};

// What the writer and the checking thread get of a file, in order: its chunks, and its end, which a file
// with chunks carries on its last one, so that a small file passes each thread as one step.
struct step {
  enum class Kind {
    Chunk,
    LastChunk,  // a chunk, then the end of its file
    End,        // the end of a file that has no chunk on its way
  } kind = Kind::Chunk;
  fileJob* file = nullptr;
  const repository::ChunkReference* reference = nullptr;  // into the file's entry, for a chunk
  chunkOutcome chunk;
  bool hasChunk() const { return kind != Kind::End; }
  bool endsFile() const { return kind != Kind::Chunk; }
};

// Steps handed through the pool, the writer and the checking thread together, in order (see kBatchChunks).
struct batch {
  std::vector<step> steps;
  std::unique_ptr<ChunkBuffers> buffers;  // the plain bytes of its chunks; back to the pool once hashed
};

// The permission mask of the process, read without changing it; nullopt when the kernel does not tell it.
std::optional<mode_t> processUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return std::nullopt;
  std::optional<mode_t> mask;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// Stands in for a caller that does not observe.
TreeRestoreObserver& noObserver() {
  static TreeRestoreObserver none;
  return none;
}

// The entry check's refusals, entry by entry in the manifest's order. The entries of an entry stream are
// checked as they come (they are in byte order, so a link or file comes before what lies below it); a
// manifest of format 1 keeps no order and holds its entries in memory anyway, so its whole list is checked
// once and only the refused entries are remembered.
class entryRefusals {
 public:
  explicit entryRefusals(const repository::Manifest& manifest) : stream_(manifest.EntryStream.has_value()) {
    if (stream_) return;
    for (auto& r : repository::CheckManifestEntries(manifest)) listed_.emplace(r.Index, std::move(r.Problem));
  }
  // Starts again at the first entry.
  void Restart() { check_ = repository::EntryStreamCheck(); }
  // Why the entry at this position is refused, or nullopt.
  std::optional<Error> Next(const repository::ManifestEntry& e, size_t index) {
    if (!stream_) {
      const auto it = listed_.find(index);
      return it == listed_.end() ? std::nullopt : std::optional<Error>(it->second);
    }
    auto refused = check_.Check(e, index);
    if (!refused) return std::nullopt;
    return std::move(refused->Problem);
  }

 private:
  bool stream_;
  std::unordered_map<size_t, Error> listed_;
  repository::EntryStreamCheck check_;
};

bool isAtOrBelow(std::string_view path, std::string_view selection) {
  return path == selection ||
         (path.size() > selection.size() && path.starts_with(selection) && path[selection.size()] == '/');
}

// The paths asked for, each with what lies below it; none: the whole backup.
class entryChoice {
 public:
  explicit entryChoice(const std::vector<std::string>& includes) {
    for (const auto& include : includes) {
      const std::string clean = CleanPath(include);
      selections_.push_back(clean == "." ? "" : clean);
    }
  }
  size_t Count() const { return selections_.size(); }
  // Whether the entry is chosen; `used` (one flag per include) learns which includes take it in.
  bool Selects(std::string_view path, std::vector<bool>* used = nullptr) const {
    bool selected = selections_.empty();
    for (size_t i = 0; i < selections_.size(); ++i) {
      if (selections_[i].empty() || isAtOrBelow(path, selections_[i])) {
        selected = true;
        if (used == nullptr) break;
        (*used)[i] = true;
      }
    }
    return selected;
  }
  // Whether the path is a directory on the way to a chosen path, which the restore makes too.
  bool OnTheWay(std::string_view path) const {
    for (const auto& selection : selections_) {
      if (selection.size() > path.size() && selection.starts_with(path) && selection[path.size()] == '/')
        return true;
    }
    return false;
  }

 private:
  std::vector<std::string> selections_;
};

// A directory that gets its mode and times at the end, when nothing is written into it any more.
struct directoryToFinish {
  std::string path;
  std::string mode;
  TimePoint modifiedAt;
  bool existed = false;  // chosen, and there already: finished only with Overwrite
};

class restoreRun {
 public:
  restoreRun(const Context& ctx, TargetTree& tree, ChunkReaderPtr reader, bool overwrite,
             size_t filesPerGroup, TreeRestoreObserver& observer, TreeRestoreResult& result)
      : ctx_(ctx),
        tree_(tree),
        reader_(std::move(reader)),
        overwrite_(overwrite),
        filesPerGroup_(filesPerGroup),
        observer_(observer),
        result_(result),
        umask_(processUmask()) {}

  // Restores the entries in their order, one at a time as the reader gives them; Status fails only for
  // the run as a whole (cancellation, a flush that failed, entries that could not be read). The objects
  // restored, kept, failed and skipped go into the result.
  Status Run(ManifestEntryReader& entries, entryRefusals& refusals, const entryChoice& choice);

 private:
  void fail(const std::string& path, const Error& err, bool escape);
  bool existsAlready(int parent, const std::string& name);
  void restoreDirectory(const repository::ManifestEntry& e, const std::vector<std::string>& elements);
  void restoreLink(const repository::ManifestEntry& e, const std::vector<std::string>& elements);
  // Whether an object may stand under the name already: not in a directory this run made.
  bool mayExist(int parent, const std::string& path, const std::string& name);
  void planFile(repository::ManifestEntry& e, const std::vector<std::string>& elements,
                OrderedPipeline<batch>& pipeline);
  // Adds a step to the batch being gathered, handing that to the pool first when the step's chunk would
  // take it past its bounds, and after the step when it reached them.
  void addStep(step s, OrderedPipeline<batch>& pipeline);
  void submitBatch(OrderedPipeline<batch>& pipeline);
  batch readBatch(std::vector<step> steps);
  void writeSteps(OrderedPipeline<batch>& pipeline, BoundedQueue<batch>& checks);
  void writeChunk(step& s);
  void checkSteps(BoundedQueue<batch>& checks);
  void finishFile(fileJob& file);
  void rewriteChecked(fileJob& file);
  void flushOneByOne();
  void publishFiles(bool cancelled, bool flushDirectories);
  void applyDirectoryMetadata(bool flushDirectories);

  const Context& ctx_;
  TargetTree& tree_;
  ChunkReaderPtr reader_;
  bool overwrite_;
  size_t filesPerGroup_;
  TreeRestoreObserver& observer_;
  TreeRestoreResult& result_;
  std::optional<mode_t> umask_;
  ChunkBufferPool buffers_;
  // The batch being gathered by the producer, and the stored and plain bytes of its chunks.
  std::vector<step> pending_;
  size_t pendingChunks_ = 0;
  int64_t pendingStored_ = 0;
  int64_t pendingPlain_ = 0;
  BackgroundFlusher flusher_{[](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }};
  // The files of the group being written, until they are published.
  std::deque<fileJob> files_;
  std::mutex problemsMutex_;
  // The directories to finish at the end, in the manifest's order: the chosen ones and those on the way.
  std::vector<directoryToFinish> directories_;
};

void restoreRun::fail(const std::string& path, const Error& err, bool escape) {
  std::lock_guard lock(problemsMutex_);
  auto& list = escape ? result_.Skipped : result_.Failed;
  list.push_back({path, err});
  observer_.NotRestored(list.back(), escape);
}

bool restoreRun::existsAlready(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool restoreRun::mayExist(int parent, const std::string& path, const std::string& name) {
  // A directory this run made holds only what the run put there (and what appeared since, which the
  // rename that refuses to replace still keeps).
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && tree_.MadeByThisRun(path.substr(0, slash))) return false;
  return existsAlready(parent, name);
}

void restoreRun::restoreDirectory(const repository::ManifestEntry& e,
                                  const std::vector<std::string>& elements) {
  auto made = tree_.Directory(elements);
  if (!made) return fail(e.Path, made.error(), Is(made.error(), ErrPathEscapes));
  directories_.push_back({e.Path, e.Mode, e.ModifiedAt, !*made});
  ++result_.Directories;
  observer_.ObjectDone();
}

void restoreRun::restoreLink(const repository::ManifestEntry& e, const std::vector<std::string>& elements) {
  auto parent = tree_.Parent(elements);
  if (!parent) return fail(e.Path, parent.error(), Is(parent.error(), ErrPathEscapes));
  const std::string& name = elements.back();
  if (!overwrite_ && mayExist(*parent, e.Path, name)) {
    ++result_.Kept;
    observer_.ObjectDone();
    return;
  }
  std::string temporary = tree_.TemporaryName();
  if (::symlinkat(e.LinkTarget.c_str(), *parent, temporary.c_str()) != 0) {
    return fail(e.Path,
                Wrap(PathError("symlink", e.Path, errno), "der verweis konnte nicht angelegt werden: %w"),
                false);
  }
  const struct timespec times[2] = {{0, UTIME_OMIT}, toTimespec(e.ModifiedAt)};
  Status st;
  if (::utimensat(*parent, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    st = Fail(Wrap(PathError("utimensat", e.Path, errno),
                   "die zeiten des verweises konnten nicht gesetzt werden: %w"));
  } else if (::renameat2(*parent, temporary.c_str(), *parent, name.c_str(),
                         overwrite_ ? 0 : RENAME_NOREPLACE) != 0) {
    st = Fail(Wrap(PathError("rename", e.Path, errno),
                   "der verweis konnte nicht an seinen platz gebracht werden: %w"));
  }
  if (!st) {
    ::unlinkat(*parent, temporary.c_str(), 0);
    return fail(e.Path, st.error(), false);
  }
  ++result_.Links;
  observer_.ObjectDone();
}

void restoreRun::planFile(repository::ManifestEntry& given, const std::vector<std::string>& elements,
                          OrderedPipeline<batch>& pipeline) {
  auto parent = tree_.Parent(elements);
  if (!parent) return fail(given.Path, parent.error(), Is(parent.error(), ErrPathEscapes));
  if (!overwrite_ && mayExist(*parent, given.Path, elements.back())) {
    ++result_.Kept;
    observer_.ObjectDone();
    return;
  }
  fileJob& file = files_.emplace_back();
  file.entry = std::move(given);
  const repository::ManifestEntry& e = file.entry;
  file.checkChunks = e.ContentHash.empty();
  // Made with its own permission bits where the umask leaves them as they are, which saves a call per file.
  const mode_t bits = permissionBits(e.Mode, 0600);
  file.modeSet = umask_ && (bits & ~*umask_) == bits;
  for (;;) {
    file.temporary = tree_.TemporaryName();
    file.fd = ::openat(*parent, file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       file.modeSet ? bits : 0600);
    if (file.fd >= 0 || errno != EEXIST) break;
  }
  if (file.fd < 0) {
    file.failure = Wrap(PathError("open", e.Path, errno), "die datei konnte nicht angelegt werden: %w");
    file.temporary.clear();
  }
  bool ended = false;
  if (file.fd >= 0) {
    for (size_t i = 0; i < e.Chunks.size(); ++i) {
      if (ctx_.Err()) break;
      ended = i + 1 == e.Chunks.size();
      addStep(step{ended ? step::Kind::LastChunk : step::Kind::Chunk, &file, &e.Chunks[i], {}}, pipeline);
    }
  }
  if (!ended) addStep(step{step::Kind::End, &file, nullptr, {}}, pipeline);
}

void restoreRun::addStep(step s, OrderedPipeline<batch>& pipeline) {
  if (s.hasChunk()) {
    const int64_t stored = std::max<int64_t>(s.reference->StoredLength, 0);
    const int64_t plain = std::max<int64_t>(s.reference->LogicalLength, 0);
    if (pendingChunks_ > 0 && (pendingChunks_ >= kBatchChunks || pendingStored_ + stored > kBatchBytes ||
                               pendingPlain_ + plain > kBatchBytes)) {
      submitBatch(pipeline);
    }
    ++pendingChunks_;
    pendingStored_ += stored;
    pendingPlain_ += plain;
  }
  pending_.push_back(std::move(s));
  if (pendingChunks_ >= kBatchChunks || pendingStored_ >= kBatchBytes || pendingPlain_ >= kBatchBytes) {
    submitBatch(pipeline);
  }
}

void restoreRun::submitBatch(OrderedPipeline<batch>& pipeline) {
  if (pending_.empty()) return;
  if (pendingChunks_ == 0) {
    pipeline.Push(batch{std::move(pending_), nullptr});
  } else {
    pipeline.Submit([this, steps = std::move(pending_)]() mutable { return readBatch(std::move(steps)); });
  }
  pending_ = {};
  pendingChunks_ = 0;
  pendingStored_ = 0;
  pendingPlain_ = 0;
}

// A task of the reading pool: reads and restores the chunks of a batch one after the other. A batch of one
// chunk keeps its plain bytes where the reader put them; the chunks of a larger one are gathered behind
// each other, so that one set of buffers serves them all.
batch restoreRun::readBatch(std::vector<step> steps) {
  batch b{std::move(steps), buffers_.Take()};
  ChunkBuffers& buffers = *b.buffers;
  const size_t chunks = static_cast<size_t>(
      std::count_if(b.steps.begin(), b.steps.end(), [](const step& s) { return s.hasChunk(); }));
  buffers.gathered.clear();
  std::vector<std::pair<step*, size_t>> places;  // where each chunk's bytes begin among those gathered
  for (step& s : b.steps) {
    if (!s.hasChunk()) continue;
    if (auto err = ctx_.Err()) {
      s.chunk.status = Fail(*err);
      continue;
    }
    auto plain = readChunk(*reader_, ctx_, *s.reference, s.file->checkChunks, buffers);
    if (!plain) {
      s.chunk.status = Fail(plain.error());
      continue;
    }
    s.chunk.storedLength = static_cast<int64_t>(buffers.stored.size());
    if (chunks == 1) {
      s.chunk.plain = *plain;
      continue;
    }
    const size_t at = buffers.gathered.size();
    try {
      buffers.gathered.insert(buffers.gathered.end(), plain->begin(), plain->end());
    } catch (const std::bad_alloc&) {
      s.chunk.status = Fail(ErrOutOfMemory);
      continue;
    }
    places.emplace_back(&s, at);
  }
  // The views are taken once the gathered bytes no longer move.
  for (size_t i = 0; i < places.size(); ++i) {
    const size_t end = i + 1 < places.size() ? places[i + 1].second : buffers.gathered.size();
    places[i].first->chunk.plain =
        std::span<const std::byte>(buffers.gathered).subspan(places[i].second, end - places[i].second);
  }
  return b;
}

// The writer thread: puts the chunks into their files in order and hands every step on to the checking
// thread, which hashes the content meanwhile, so that writing and hashing run side by side.
void restoreRun::writeSteps(OrderedPipeline<batch>& pipeline, BoundedQueue<batch>& checks) {
  while (auto b = pipeline.Next()) {
    for (step& s : b->steps) {
      if (s.hasChunk()) writeChunk(s);
      if (s.endsFile()) {
        fileJob& file = *s.file;
        // The rest of a file that is flushed on its own goes to the disk already while its last chunks
        // are still being hashed.
        if (!file.failure && !file.recheck && file.written >= kWritebackStep &&
            file.written > file.handedToDisk) {
          handToDisk(file);
        }
      }
    }
    checks.Push(std::move(*b));
  }
  checks.Close();
}

void restoreRun::writeChunk(step& s) {
  fileJob& file = *s.file;
  if (file.failure || file.recheck) return;
  Status st = s.chunk.status;
  if (!st) {
    if (file.checkChunks || Is(st.error(), ErrCanceled)) {
      file.failure = st.error();
    } else {
      file.recheck = true;
    }
  } else if (st = appendContent(file, s.chunk.plain); !st) {
    file.failure = st.error();
  }
  if (!st) {
    // What the file holds so far is of no use (it fails, or it is written once more from its start): its
    // space goes back before the next file is written, so that a file that filled the disk does not take
    // the files after it down with it.
    (void)::ftruncate(file.fd, 0);
    return;
  }
  s.chunk.written = true;
  observer_.BytesWritten(static_cast<int64_t>(s.chunk.plain.size()), s.chunk.storedLength);
  if (file.written - file.handedToDisk >= kWritebackStep) handToDisk(file);
  if (file.written - file.flushAsked >= kFlushStep) {
    flusher_.Request(file.fd);
    file.flushAsked = file.written;
  }
}

// The checking thread: hashes each file's content in order, gives the chunk buffers back and finishes a
// file once its last chunk is in.
void restoreRun::checkSteps(BoundedQueue<batch>& checks) {
  while (auto b = checks.Pop(/*stopOnCancel=*/false)) {
    for (step& s : b->steps) {
      if (s.hasChunk() && s.chunk.written) s.file->hash->Update(s.chunk.plain);
      if (s.endsFile()) finishFile(*s.file);
    }
    buffers_.Give(std::move(b->buffers));
  }
}

void restoreRun::finishFile(fileJob& file) {
  const repository::ManifestEntry& e = file.entry;
  if (const int err = flusher_.Settle(file.fd); err != 0 && !file.failure) {
    file.failure =
        Wrap(PathError("fsync", e.Path, err), "die daten konnten nicht dauerhaft gesichert werden: %w");
  }
  // A file whose bytes are not as many as the manifest says is not what was backed up, also without a
  // content hash; a chunk that restored to another length than recorded may be damaged, so the quick
  // pass reads the file once more with every chunk checked.
  if (!file.failure && !file.recheck && file.written != e.SizeBytes) {
    if (file.checkChunks) {
      file.failure =
          Wrap(ErrRestoreMismatch, "%w (objekt {}): die chunks ergaben {} byte, das manifest nennt {}",
               Quote(e.Path), file.written, e.SizeBytes);
    } else {
      file.recheck = true;
    }
  }
  if (!file.failure && !file.recheck && !e.ContentHash.empty() && file.hash->FinalHex() != e.ContentHash) {
    if (file.checkChunks) {
      file.failure = Wrap(ErrRestoreMismatch, "%w (objekt {})", Quote(e.Path));
    } else {
      file.recheck = true;
    }
  }
  // Written once more after the others, still open; until then it takes no space.
  if (file.recheck && !file.failure) {
    (void)::ftruncate(file.fd, 0);
    return;
  }
  if (!file.failure) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, toTimespec(e.ModifiedAt)};
    // Only a file that ends in left-out zeros is shorter than its content.
    if (file.length != file.written && ::ftruncate(file.fd, file.written) != 0) {
      file.failure =
          Wrap(PathError("truncate", e.Path, errno), "die datei konnte nicht abgeschlossen werden: %w");
    } else if (!file.modeSet && ::fchmod(file.fd, permissionBits(e.Mode, 0600)) != 0) {
      file.failure =
          Wrap(PathError("chmod", e.Path, errno), "die rechte der datei konnten nicht gesetzt werden: %w");
    } else if (::futimens(file.fd, times) != 0) {
      file.failure = Wrap(PathError("utimensat", e.Path, errno),
                          "die zeiten der datei konnten nicht gesetzt werden: %w");
    } else if (file.written >= kWritebackStep && ::fdatasync(file.fd) != 0) {
      file.failure =
          Wrap(PathError("fsync", e.Path, errno), "die daten konnten nicht dauerhaft gesichert werden: %w");
    } else {
      file.flushed = file.written >= kWritebackStep;
    }
  }
  // A failed file keeps none of its bytes; its name is removed when the files are published.
  if (file.fd >= 0 && file.failure) (void)::ftruncate(file.fd, 0);
  if (file.fd >= 0 && ::close(file.fd) != 0 && !file.failure) {
    file.failure = Wrap(PathError("close", e.Path, errno), "die datei konnte nicht abgeschlossen werden: %w");
  }
  file.fd = -1;
  file.complete = !file.failure;
  if (file.failure && !Is(*file.failure, ErrCanceled)) fail(e.Path, *file.failure, false);
  observer_.ObjectDone();
}

// Writes a file once more from its start, every chunk checked on its own, and finishes it as the checking
// thread does; this pass is for the rare file whose quick pass failed, so it runs alone.
void restoreRun::rewriteChecked(fileJob& file) {
  file.recheck = false;
  file.checkChunks = true;
  file.written = 0;
  file.length = 0;
  file.hash.emplace();
  if (::ftruncate(file.fd, 0) != 0) {
    file.failure = Wrap(PathError("truncate", file.entry.Path, errno),
                        "die datei konnte nicht abgeschlossen werden: %w");
  }
  ChunkBuffers buffers;
  for (const auto& reference : file.entry.Chunks) {
    if (file.failure) break;
    if (auto err = ctx_.Err()) {
      file.failure = *err;
      break;
    }
    auto plain = readChunk(*reader_, ctx_, reference, true, buffers);
    if (!plain) {
      file.failure = plain.error();
    } else if (auto st = appendContent(file, *plain); !st) {
      file.failure = st.error();
    } else {
      file.hash->Update(*plain);
    }
  }
  finishFile(file);
}

void restoreRun::publishFiles(bool cancelled, bool flushDirectories) {
  const auto parentOf = [](const std::string& path) { return path.substr(0, path.rfind('/') + 1); };
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    fileJob& file = *it;
    if (file.temporary.empty()) continue;
    auto elements = repository::SplitEntryPath(file.entry.Path);
    auto parent = elements ? tree_.Parent(*elements) : Result<int>(Fail(elements.error()));
    if (!parent) {
      if (file.complete) fail(file.entry.Path, parent.error(), false);
      continue;
    }
    if (cancelled || !file.complete) {
      ::unlinkat(*parent, file.temporary.c_str(), 0);
      continue;
    }
    const std::string& name = elements->back();
    if (::renameat2(*parent, file.temporary.c_str(), *parent, name.c_str(),
                    overwrite_ ? 0 : RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlinkat(*parent, file.temporary.c_str(), 0);
      if (err == EEXIST) {
        ++result_.Kept;  // appeared meanwhile; kept like any file that was there
        continue;
      }
      fail(file.entry.Path,
           Wrap(PathError("rename", file.entry.Path, err),
                "die datei konnte nicht an ihren platz gebracht werden: %w"),
           false);
      continue;
    }
    ++result_.Files;
    result_.Bytes += file.written;
    // The directory is flushed once its last new name is in place.
    const auto next = std::next(it);
    if (flushDirectories &&
        (next == files_.end() || parentOf(next->entry.Path) != parentOf(file.entry.Path))) {
      ::fsync(*parent);
    }
  }
}

// After a flush of the whole file system failed, which may stand for a write of any program on it: each
// file still to be published is flushed on its own, and only those that fail with it fail.
void restoreRun::flushOneByOne() {
  for (fileJob& file : files_) {
    if (!file.complete || file.flushed) continue;
    const repository::ManifestEntry& e = file.entry;
    auto elements = repository::SplitEntryPath(e.Path);
    auto parent = elements ? tree_.Parent(*elements) : Result<int>(Fail(elements.error()));
    int err = 0;
    if (!parent) {
      file.complete = false;
      fail(e.Path, parent.error(), false);
      continue;
    }
    const int fd = ::openat(*parent, file.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) err = errno;
    if (fd >= 0) ::close(fd);
    if (err != 0) {
      file.complete = false;
      fail(e.Path,
           Wrap(PathError("fsync", e.Path, err), "die daten konnten nicht dauerhaft gesichert werden: %w"),
           false);
    }
  }
}

void restoreRun::applyDirectoryMetadata(bool flushDirectories) {
  // Every directory the restore made gets the mode and times of its entry, also one that was made only on
  // the way to a selected entry below it, or by a cut-short restore of this backup; one that was there
  // already only with Overwrite. Deepest first: a directory whose own mode forbids writing is closed only
  // after everything below it. Its mark comes off last: a restore cut short before that finishes the
  // directory once more (a mode without write permission keeps the mark on for a user other than root, with
  // the same effect).
  std::set<std::string> finished;
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    const directoryToFinish& d = *it;
    if (!tree_.Made(d.path) && !(overwrite_ && d.existed)) continue;
    auto elements = repository::SplitEntryPath(d.path);
    if (!elements) continue;
    auto parent = tree_.Parent(*elements);
    if (!parent) {
      fail(d.path, parent.error(), false);
      continue;
    }
    const int fd =
        ::openat(*parent, elements->back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const struct timespec times[2] = {{0, UTIME_OMIT}, toTimespec(d.modifiedAt)};
    if (fd < 0 || ::fchmod(fd, permissionBits(d.mode, 0700)) != 0 || ::futimens(fd, times) != 0) {
      fail(d.path,
           Wrap(PathError("chmod", d.path, errno),
                "rechte und zeiten des verzeichnisses konnten nicht gesetzt werden: %w"),
           false);
    } else if (tree_.Made(d.path)) {
      TargetTree::Unmark(fd);
    }
    if (fd >= 0) {
      if (flushDirectories) ::fsync(fd);
      ::close(fd);
    }
    finished.insert(d.path);
  }
  // Directories made on the way that the backup has no entry for keep the mode they were made with; they
  // lose only their mark.
  for (const std::string& path : tree_.MadeDirectories()) {
    if (finished.contains(path)) continue;
    auto elements = repository::SplitEntryPath(path);
    auto parent = elements ? tree_.Parent(*elements) : Result<int>(Fail(elements.error()));
    if (!parent) continue;
    const int fd =
        ::openat(*parent, elements->back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      TargetTree::Unmark(fd);
      ::close(fd);
    }
  }
}

Status restoreRun::Run(ManifestEntryReader& entries, entryRefusals& refusals, const entryChoice& choice) {
  // The files are written in groups: each group's data reaches the disk before any of its files gets its
  // name, and then the group's files are named and forgotten, so that the restore holds the files of one
  // group, never those of the whole tree.
  repository::ManifestEntry e;
  size_t index = 0;
  bool more = true;
  bool smallFilesAtAll = false;
  Status readFailure;
  while (more) {
    {
      const int workers = readingThreadCount();
      // Every chunk on its way holds its buffers (up to a few MiB), from the pool to the checking thread:
      // enough of them that no thread waits for another, and no more, which bounds the memory.
      OrderedPipeline<batch> pipeline(workers, static_cast<size_t>(2 * workers + 1));
      BoundedQueue<batch> checks(kCheckDepth);
      std::thread checker([&] { checkSteps(checks); });
      std::thread writer([&] { writeSteps(pipeline, checks); });
      while (files_.size() < filesPerGroup_) {
        if (ctx_.Err()) {
          more = false;
          break;
        }
        auto next = entries.Next(ctx_, e);
        if (!next || !*next) {
          if (!next) readFailure = Fail(next.error());
          more = false;
          break;
        }
        const size_t position = index++;
        auto refused = refusals.Next(e, position);
        if (!choice.Selects(e.Path)) {
          if (!refused && e.EntryType == repository::EntryTypeDirectory && choice.OnTheWay(e.Path)) {
            directories_.push_back({e.Path, e.Mode, e.ModifiedAt, false});
          }
          continue;
        }
        if (refused) {
          fail(e.Path, *refused, Is(*refused, ErrPathEscapes));
          continue;
        }
        auto elements = repository::SplitEntryPath(e.Path);
        if (!elements) {  // refused above already
          fail(e.Path, elements.error(), true);
          continue;
        }
        if (e.EntryType == repository::EntryTypeDirectory) {
          restoreDirectory(e, *elements);
        } else if (e.EntryType == repository::EntryTypeSymlink) {
          restoreLink(e, *elements);
        } else {
          planFile(e, *elements, pipeline);
        }
      }
      submitBatch(pipeline);
      pipeline.Close();
      writer.join();
      checker.join();
    }
    for (fileJob& file : files_) {
      if (file.recheck && !file.failure) rewriteChecked(file);
    }
    if (auto err = ctx_.Err(); err || !readFailure) {
      publishFiles(true, false);
      if (err) return Fail(*err);
      return readFailure;
    }
    // The data of every file reaches the disk before any of them gets its name: large files flushed each
    // on its own already, small ones now, with their file systems.
    const bool smallFiles =
        std::any_of(files_.begin(), files_.end(), [](const fileJob& f) { return f.complete && !f.flushed; });
    if (smallFiles) {
      if (auto st = tree_.SyncFileSystems(); !st) flushOneByOne();
    }
    publishFiles(false, !smallFiles);
    files_.clear();
    smallFilesAtAll = smallFilesAtAll || smallFiles;
  }
  applyDirectoryMetadata(!smallFilesAtAll);
  if (smallFilesAtAll) return tree_.SyncFileSystems();
  return {};
}

// What the restore takes in, counted before anything is written: the bytes of the files chosen and the
// number of entries chosen. The pass reads every entry, so an entry stream that is damaged or cut short
// fails here, before the target is touched, and so does an include that matches no entry.
struct restorePlan {
  int64_t totalBytes = 0;
  int64_t totalObjects = 0;
};

Result<restorePlan> planRestore(const Context& ctx, ManifestEntryReader& entries, entryRefusals& refusals,
                                const entryChoice& choice, const std::vector<std::string>& includes,
                                const std::string& backupID) {
  restorePlan plan;
  std::vector<bool> used(choice.Count(), false);
  repository::ManifestEntry e;
  for (size_t index = 0;; ++index) {
    auto next = entries.Next(ctx, e);
    if (!next) return Fail(next.error());
    if (!*next) break;
    auto refused = refusals.Next(e, index);
    if (!choice.Selects(e.Path, &used)) continue;
    ++plan.totalObjects;
    if (e.EntryType == repository::EntryTypeFile && !refused) plan.totalBytes += e.SizeBytes;
  }
  for (size_t i = 0; i < used.size(); ++i) {
    if (!used[i])
      return Fail(fmt::format("der pfad {} kommt im backup {} nicht vor", Quote(includes[i]), backupID));
  }
  return plan;
}

Result<TreeRestoreResult> restoreTree(const Context& ctx, const repository::LocalRepositoryPtr& repository,
                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                      const TreeRestoreOptions& options, TreeRestoreObserver& observer) {
  if (!repository) return Fail("es ist kein repository geöffnet");
  auto read = repository->ReadManifest(ctx, options.BackupID);
  if (!read) return Fail(read.error());
  auto manifest = std::make_shared<const repository::Manifest>(std::move(*read));
  auto reader = NewChunkReader(repository, std::move(secrets), *manifest);
  if (!reader) return Fail(reader.error());
  entryRefusals refusals(*manifest);
  const entryChoice choice(options.Includes);
  restorePlan plan;
  {
    auto entries = NewManifestEntryReader(manifest, *reader);
    auto planned = planRestore(ctx, *entries, refusals, choice, options.Includes, options.BackupID);
    if (!planned) return Fail(planned.error());
    plan = *planned;
  }
  auto tree = TargetTree::Open(options.Target, options.BackupID);
  if (!tree) return Fail(tree.error());

  observer.Started(plan.totalBytes, plan.totalObjects);
  TreeRestoreResult result;
  result.BackupID = manifest->BackupID;
  Status st;
  {
    const size_t group =
        options.FilesPerGroup > 0 ? static_cast<size_t>(options.FilesPerGroup) : kFilesPerGroup;
    restoreRun run(ctx, **tree, *reader, options.Overwrite, group, observer, result);
    auto entries = NewManifestEntryReader(manifest, *reader);
    refusals.Restart();
    st = run.Run(*entries, refusals, choice);
  }
  result.LeftoversRemoved = (*tree)->LeftoversRemoved();
  if (result.LeftoversRemoved > 0) observer.LeftoversRemoved(result.LeftoversRemoved);
  if (!st) return Fail(st.error());
  return result;
}

}  // namespace

Result<TreeRestoreResult> RestoreTree(const Context& ctx, repository::LocalRepositoryPtr repository,
                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                      const TreeRestoreOptions& options, TreeRestoreObserver* observer) {
  // The package boundary: whatever a damaged or hostile repository makes the restore throw (an allocation
  // that failed above all) becomes an error value.
  try {
    return restoreTree(ctx, repository, std::move(secrets), options, observer ? *observer : noObserver());
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

}  // namespace holdrim::backupengine
