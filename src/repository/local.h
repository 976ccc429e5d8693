// The handle of a repository on the local file system. Create makes a new repository, Open opens an
// existing one read-only or writable; a writable handle holds the writer lock "repository.lock" until Close.
// Through the handle the other parts of the system test and read chunks, begin backup sessions, read
// manifests and the catalog, and load or create the data key.
//
// A handle belongs to one process; several threads of it may share a handle (sessions, chunk queries and
// catalog access are safe to call concurrently).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/text.h"
#include "platform/logging/logging.h"
#include "repository/catalog.h"
#include "repository/datakey.h"
#include "repository/descriptor.h"
#include "repository/errors.h"
#include "repository/manifest.h"
#include "repository/session.h"

namespace holdrim::repository {

class LocalRepository;
using LocalRepositoryPtr = std::shared_ptr<LocalRepository>;

// Creates a new repository at the path (made absolute) and returns a writable handle that holds the lock.
// ErrRepositoryExists when the path already holds a descriptor. A null logger discards.
Result<LocalRepositoryPtr> Create(const Context& ctx, std::string_view path, logging::LoggerPtr logger,
                                  const CreateOptions& options);

// Opens an existing repository. A read-only handle takes no lock and writes nothing; a writable one
// restores missing subdirectories and takes the writer lock (ErrRepositoryLocked when another holds it).
// ErrNotRepository without or with an unreadable descriptor. A null logger discards.
Result<LocalRepositoryPtr> Open(const Context& ctx, std::string_view path, bool readOnly,
                                logging::LoggerPtr logger);

// The directory flushes that a batch of chunk writes still owes (see the deferring WriteTransformedChunk).
// Each directory is flushed once, however many chunks went into it. Every entry carries a tag chosen by
// the writer (the backup engine passes the position of the source that needed it), and a failed flush is
// reported for the lowest tag that needed that directory, with the text the chunk write itself would have
// given. Safe for concurrent use.
class PendingDirectoryFlushes {
 public:
  struct Failure {
    int64_t Tag = 0;
    Error Cause;
  };
  // A chunk's own directory, which gained the chunk's name.
  void AddChunkDirectory(const std::string& directory, int64_t tag);
  // A parent that gained the directory `created` (made for a chunk).
  void AddCreatedDirectory(const std::string& parent, const std::string& created, int64_t tag);
  size_t Size() const;
  // Flushes every owed directory, up to `parallelism` at a time (the file system groups concurrent
  // flushes); afterwards nothing is owed. The failure with the lowest tag, if any.
  std::optional<Failure> FlushAll(int parallelism);

 private:
  struct owed {
    std::string created;  // empty for a chunk's own directory
    int64_t tag = 0;
  };
  void add(const std::string& directory, const std::string& created, int64_t tag);
  mutable std::mutex mutex_;
  std::map<std::string, owed> directories_;
};

class LocalRepository : public std::enable_shared_from_this<LocalRepository> {
 public:
  ~LocalRepository();
  LocalRepository(const LocalRepository&) = delete;
  LocalRepository& operator=(const LocalRepository&) = delete;

  // Gives the writer lock back; afterwards the handle behaves as read-only. Success on a read-only handle
  // and on a second call. When closing the lock file fails the error is returned and the lock (its file)
  // stays held; a further Close then removes the file without closing any descriptor again.
  Status Close();

  // The absolute root path, the descriptor as read or created, and whether the handle holds the lock.
  const std::string& RootPath() const { return rootPath_; }
  const Descriptor& GetDescriptor() const { return descriptor_; }
  bool Writable() const;

  // --- Chunk store ---------------------------------------------------------------------------------
  // Whether the chunk file exists (one status query, content never read).
  Result<bool> HasChunk(const Context& ctx, std::string_view chunkID);
  // Stores transformed bytes unless the chunk exists already (then the existing file's digest is returned
  // and nothing is written). Called through the session writer, which counts it.
  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                            std::span<const std::byte> transformed);
  // The same, except that the flushes of the directories (the chunk's own one and the parents of fan-out
  // directories made for it) are left to `owed`, under `tag`. The chunk file itself is flushed before its
  // rename as always; the caller must flush `owed` before anything durable refers to the chunk.
  // `bytesTaken` is called once the bytes are written to the chunk's file, before its flush; the bytes are
  // not touched afterwards, so the caller may free them while the flush is waited for.
  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                            std::span<const std::byte> transformed,
                                            PendingDirectoryFlushes& owed, int64_t tag,
                                            const std::function<void()>& bytesTaken = {});
  // Hex SHA-256 of the stored chunk file (ErrChunkNotFound when missing).
  Result<std::string> StoredDigestOfChunk(const Context& ctx, std::string_view chunkID);
  // The stored bytes; with a non-empty expected digest they are checked against it (ErrChunkCorrupted).
  Result<std::vector<std::byte>> ReadStoredChunk(const Context& ctx, std::string_view chunkID,
                                                 std::string_view expectedStoredDigest);
  // Like ReadStoredChunk, but into the caller's buffer, read straight from the file; the buffer's capacity
  // serves the next chunk, so a restore reads chunk after chunk with one copy and no fresh allocation.
  // Both read no more than `storedLength` bytes (when positive) and never more than the largest stored
  // block; a longer file, a symbolic link or anything but a regular file in the chunk's place gives
  // ErrChunkCorrupted.
  Status ReadStoredChunkInto(const Context& ctx, std::string_view chunkID,
                             std::string_view expectedStoredDigest, std::vector<std::byte>& out,
                             int64_t storedLength = 0);

  // --- Manifests and sessions ----------------------------------------------------------------------
  // The verified manifest of a backup (ErrInvalidBackupID, ErrBackupNotFound, ErrManifestCorrupted,
  // ErrBackupIncomplete, ErrUnsupportedFormat).
  Result<Manifest> ReadManifest(const Context& ctx, std::string_view backupID);
  // Begins a session for a new backup identifier; needs a writable handle.
  Result<std::unique_ptr<Writer>> BeginBackup(const Context& ctx, std::string_view backupID);

  // --- Catalog -------------------------------------------------------------------------------------
  // The catalog, rebuilt from the manifests first when it is missing, unreadable or foreign.
  Result<repository::Catalog> Catalog(const Context& ctx);
  // The entries of Catalog, newest first.
  Result<std::vector<CatalogEntry>> ListBackups(const Context& ctx);

  // --- Data key ------------------------------------------------------------------------------------
  // The 32-byte data key: loaded and opened with the sealer, or (writable handle, no key yet) created,
  // sealed and stored. ErrDataKeyUnavailable for a damaged record, a sealer that cannot open it, or a
  // read-only handle without key.
  Result<std::vector<std::byte>> LoadOrCreateDataKey(const Context& ctx, const SecretSealer& sealer);
  // The key version of the stored data key record; nothing is decrypted.
  Result<std::string> DataKeyVersion();
  // The existing data key, opened with the sealer; never creates one, also on a writable handle. Without a
  // record the system's "file does not exist" error; otherwise the errors of LoadOrCreateDataKey.
  Result<std::vector<std::byte>> LoadDataKey(const Context& ctx, const SecretSealer& sealer);

  // --- Internal to the package (used by its own parts and tests) -----------------------------------
  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string manifestPath(std::string_view backupID) const;
  std::string catalogPath() const;
  std::string dataKeyPath() const;
  std::string journalPath(std::string_view sessionID) const;
  std::string stagingPath(std::string_view sessionID) const;
  Result<std::string> chunkPath(std::string_view chunkID) const;
  Result<std::vector<std::string>> listManifestBackupIDs() const;
  Status appendToCatalog(const Manifest& manifest);
  Result<repository::Catalog> loadCatalogLocked(const Context& ctx);
  Result<repository::Catalog> rebuildCatalogLocked(const Context& ctx);
  Status writeCatalog(const repository::Catalog& catalog);
  Result<std::vector<std::byte>> loadDataKey(const SecretSealer& sealer);
  void protectStoredChunk(const std::string& path);
  Status acquireLock();
  Error describeExistingLock();
  Status releaseLock();
  const logging::LoggerPtr& logger() const { return logger_; }
  TimePoint now() const { return timeSource_(); }
  // Replaces the clock of the handle (tests only); the default is the system clock.
  void setTimeSourceForTesting(std::function<TimePoint()> source) { timeSource_ = std::move(source); }

 private:
  friend Result<LocalRepositoryPtr> Create(const Context&, std::string_view, logging::LoggerPtr,
                                           const CreateOptions&);
  friend Result<LocalRepositoryPtr> Open(const Context&, std::string_view, bool, logging::LoggerPtr);
  LocalRepository(std::string rootPath, Descriptor descriptor, logging::LoggerPtr logger);

  std::string rootPath_;
  Descriptor descriptor_;
  logging::LoggerPtr logger_;
  mutable std::mutex lockMutex_;  // guards lockHandle_ and lockHeld_
  // The open lock file while writable. A close that failed has released the descriptor all the same: the
  // handle then forgets the number but still holds the lock (lockHeld_) until a later Close removes the file.
  int lockHandle_ = -1;
  bool lockHeld_ = false;
  std::mutex catalogMutex_;
  // Writes of one chunk identifier are serialised through one of these (chosen by the identifier), so two
  // workers storing the same new chunk never both write it; the later one finds it present.
  std::array<std::mutex, 64> chunkWriteMutexes_;
  std::function<TimePoint()> timeSource_;
};

}  // namespace holdrim::repository
