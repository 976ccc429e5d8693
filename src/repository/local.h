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
#include <utility>
#include <vector>

#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "common/filesystem.h"
#include "common/text.h"
#include "platform/logging/logging.h"
#include "repository/catalog.h"
#include "repository/datakey.h"
#include "repository/descriptor.h"
#include "repository/errors.h"
#include "repository/manifest.h"
#include "repository/session.h"
#include "repository/storage.h"
#include "repository/storage_s3.h"

namespace holdrim::repository {

class LocalRepository;
using LocalRepositoryPtr = std::shared_ptr<LocalRepository>;

// How Open opens a repository.
struct OpenOptions {
  // A read-only handle takes no lock and writes nothing; a writable one restores missing subdirectories and
  // takes the writer lock.
  bool ReadOnly = false;
  logging::LoggerPtr Logger;  // null discards
  FileSystemPtr FileSystem;   // null: the real file system
  // Opens the data key when the handle needs it without being handed it (LoadOrCreateDataKey,
  // LoadDataKey): in a repository of format 2 with a data key, packs and index files name chunks by keyed
  // lookup keys, so every chunk query needs the key, also for a backup that is not encrypted. Without a
  // sealer such a query fails with ErrDataKeyUnavailable. The key is kept only in memory.
  std::shared_ptr<const SecretSealer> Sealer;
  // For a location in object storage (s3://host[:port]/bucket[/prefix]); unused for a directory.
  ObjectStoreSettings ObjectStore;
};

// Creates a new repository at the path (made absolute) and returns a writable handle that holds the lock.
// ErrRepositoryExists when the path already holds a descriptor. A null logger discards.
//
// The path may be a location in object storage (IsObjectStoreLocation), for format 2 only: the bucket is
// created when it is missing (an immutable repository needs one with object lock; one that exists without
// it is refused), and a store that ignores conditional writes is refused unless the settings choose the
// writer lock without them.
Result<LocalRepositoryPtr> Create(const Context& ctx, std::string_view path, logging::LoggerPtr logger,
                                  const CreateOptions& options);

// Opens an existing repository (ErrRepositoryLocked when a writable handle is asked for while another
// writer holds the lock; ErrNotRepository without or with an unreadable descriptor).
Result<LocalRepositoryPtr> Open(const Context& ctx, std::string_view path, const OpenOptions& options);
inline Result<LocalRepositoryPtr> Open(const Context& ctx, std::string_view path, bool readOnly,
                                       logging::LoggerPtr logger) {
  return Open(ctx, path, OpenOptions{readOnly, std::move(logger), nullptr, nullptr});
}

class localWriter;
struct documentPlace;
class LocalRepository;
// Lists the data chunks that a manifest's entry stream refers to, for the retention of an immutable
// repository in object storage; given by code that can read entry streams (the backup engine's
// ListReferencedChunks).
using ReferencedChunkLister =
    std::function<Status(const Context& ctx, LocalRepository& repository, const Manifest& manifest,
                         const std::function<Status(std::string_view chunkID)>& each)>;
namespace internal {
class leaseLock;
struct repositoryInternals;
class owedDirectoryFlushes;
class groupedFileFlushes;
class packStore;
}  // namespace internal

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
  // The repository's format version (FormatVersionFiles or FormatVersionPacks).
  int64_t FormatVersion() const { return descriptor_.FormatVersion; }

  // --- Chunk store ---------------------------------------------------------------------------------
  // Format 1 keeps one file per chunk; format 2 keeps stored blocks in packs, found through the index files
  // (and the packs of this handle's sessions not yet indexed). In format 2 stored digests are always empty:
  // the name of a pack covers its bytes, and a block is checked by opening it and hashing its plain bytes.
  // A chunk query of format 2 in a repository with a data key needs the key (see OpenOptions::Sealer).
  //
  // Whether the chunk file exists (one status query, content never read); in format 2 whether the index or
  // a session of this handle holds the chunk.
  Result<bool> HasChunk(const Context& ctx, std::string_view chunkID);
  // Stores transformed bytes unless the chunk exists already (then the existing file's digest is returned
  // and nothing is written). Called through the session writer, which counts it. In format 2 (writable
  // handles only) the block becomes a pack of its own with its own index file.
  Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                            std::span<const std::byte> transformed);
  // Hex SHA-256 of the stored chunk file (ErrChunkNotFound when missing).
  Result<std::string> StoredDigestOfChunk(const Context& ctx, std::string_view chunkID);
  // The stored bytes; with a non-empty expected digest they are checked against it (ErrChunkCorrupted).
  Result<std::vector<std::byte>> ReadStoredChunk(const Context& ctx, std::string_view chunkID,
                                                 std::string_view expectedStoredDigest);
  // Like ReadStoredChunk, but into the caller's buffer, read straight from the file; the buffer's capacity
  // serves the next chunk, so a restore reads chunk after chunk with one copy and no fresh allocation.
  // Both read no more than `storedLength` bytes (when positive) and never more than the largest stored
  // block; a longer file, a symbolic link or anything but a regular file in the chunk's place gives
  // ErrChunkCorrupted. In format 2 the block is read with one ranged read of its pack; a block of another
  // length than a positive `storedLength` is ErrChunkCorrupted, and a chunk that the index does not name, or
  // whose pack is gone, is looked up once more in the index files as they are now (a prune may have moved
  // it) before ErrChunkNotFound.
  Status ReadStoredChunkInto(const Context& ctx, std::string_view chunkID,
                             std::string_view expectedStoredDigest, ByteBuffer& out,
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
  // Adds to the catalog every backup whose manifest is complete (sealed, its checksum right) but that the
  // catalog does not list, as a commit cut off between manifest and catalog leaves it (a crash, a full
  // disk); a backup that a forget cut short is taking out is not added back. Writing commands call it once
  // they hold the lock. The identifiers added, in ascending order; an error for a read-only handle, or when
  // the completed catalog could not be written (the catalog of this handle is then completed in memory
  // only, and the next writing command tries again).
  Result<std::vector<std::string>> AddMissingBackupsToCatalog(const Context& ctx);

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

  // --- Object storage ------------------------------------------------------------------------------
  // An immutable repository in object storage keeps every object a backup needs under a retention until
  // the backup's date; a commit extends the retention of what the new backup refers to, which it learns
  // from the lister. Without one such a commit fails.
  void SetReferencedChunkLister(ReferencedChunkLister lister);
  // The settings the handle was opened with (object storage only).
  const ObjectStoreSettings& objectStoreSettings() const { return objectStore_; }

  // The file system the handle works through.
  FileSystem& fileSystem() const { return *fs_; }
  // The storage the repository's files lie in; every file of a repository of format 2 goes through it.
  const StoragePtr& storage() const { return storage_; }

 private:
  friend class localWriter;
  friend struct internal::repositoryInternals;
  friend Result<LocalRepositoryPtr> Create(const Context&, std::string_view, logging::LoggerPtr,
                                           const CreateOptions&);
  friend Result<LocalRepositoryPtr> Open(const Context&, std::string_view, const OpenOptions&);
  LocalRepository(std::string rootPath, Descriptor descriptor, logging::LoggerPtr logger, FileSystemPtr fs,
                  StoragePtr storage, std::shared_ptr<const SecretSealer> sealer);

  // Format 2: packs and index files, every file through the storage.
  bool packed() const { return descriptor_.FormatVersion >= FormatVersionPacks; }
  // Where a document lies (by its key, "indexes/catalog.json"): a file below the root in format 1, the
  // storage's file in format 2.
  documentPlace documentAt(std::string_view key) const;
  // Writes a whole document of format 2 through the storage. With `protect` (on an immutable repository)
  // the file gets its protection; a failure to set it is logged as `protectionWarning`, with "pfad".
  // In object storage the protection lasts until `retainUntil` when given (a manifest: its backup's date),
  // else until retentionForNewObjects.
  Status putDocument(std::string_view key, std::string_view bytes, mode_t mode, bool protect = false,
                     std::string_view protectionWarning = {}, std::optional<TimePoint> retainUntil = {});
  // The options under which the files of format 2 that are protected on an immutable repository are
  // written (packs, index files, manifests, the data key), with `protectionWarning` logged when the
  // protection cannot be set.
  PutOptions protectedPut(mode_t mode, std::string_view protectionWarning) const;
  // The full location of a key of the storage, for messages.
  std::string locationOf(std::string_view key) const;

  // Layout.
  std::string descriptorPath() const;
  std::string lockPath() const;
  std::string manifestPath(std::string_view backupID) const;
  std::string catalogPath() const;
  std::string dataKeyPath() const;
  std::string journalPath(std::string_view sessionID) const;
  // The keys of the same documents (relative to the root, joined with "/").
  static std::string manifestKey(std::string_view backupID);
  static std::string journalKey(std::string_view sessionID);
  std::string stagingPath(std::string_view sessionID) const;
  Result<std::string> chunkPath(std::string_view chunkID) const;

  // A chunk write whose directory flushes (the chunk's own directory and the parents of fan-out
  // directories made for it) are left to `owed` under `tag`; the chunk file itself is flushed before its
  // rename as always, through `grouped` when given. `bytesTaken` is called once the bytes are in the
  // chunk's file, before its flush.
  Result<StoredChunk> writeChunkOwingFlushes(std::string_view chunkID, std::span<const std::byte> transformed,
                                             internal::owedDirectoryFlushes& owed, int64_t tag,
                                             const std::function<void()>& bytesTaken,
                                             internal::groupedFileFlushes* grouped = nullptr);

  // ErrChunkCorrupted (and the ERROR line) when a non-empty expected digest is not that of the bytes.
  Status checkStoredDigest(std::string_view chunkID, const ByteBuffer& stored,
                           std::string_view expectedStoredDigest) const;
  Result<std::vector<std::string>> listManifestBackupIDs() const;
  Status appendToCatalog(const Manifest& manifest);
  // What loadCatalogLocked added to the catalog it read, and whether writing the completed catalog worked.
  struct catalogCompletion {
    std::vector<std::string> added;
    Status written;
  };
  // The catalog as stored, rebuilt or completed as needed (a writable handle writes it); `committing` names
  // a session whose own commit adds its backup. With `completion` the caller reports what was added;
  // without it the additions are logged.
  Result<repository::Catalog> loadCatalogLocked(const Context& ctx, std::string_view committing = {},
                                                catalogCompletion* completion = nullptr);
  Result<repository::Catalog> rebuildCatalogLocked(const Context& ctx);
  // Adds the backups whose manifest is complete but missing from the catalog; the identifiers added.
  std::vector<std::string> addMissingBackupsLocked(repository::Catalog& catalog, std::string_view committing);
  Status writeCatalog(const repository::Catalog& catalog);
  // In object storage a writable handle keeps the catalog it last read or wrote: while it holds the writer
  // lock nobody else changes the catalog or the manifests, and each load would otherwise cost a GET of the
  // catalog and a listing of the manifests.
  bool keepsCatalog() const { return packed() && !storage_->IsLocal() && Writable(); }
  std::optional<repository::Catalog> keptCatalog();
  void keepCatalog(const repository::Catalog* catalog);
  std::mutex keptCatalogMutex_;
  std::optional<repository::Catalog> keptCatalog_;
  Result<std::vector<std::byte>> loadDataKey(const SecretSealer& sealer);
  void protectStoredChunk(const std::string& path);
  Status acquireLock();
  void removeLeftoverLockFiles();
  Status releaseLock();
  // Why the writer lock in object storage no longer holds; nullopt while it holds (and on a local disk).
  std::optional<Error> lockLost() const;
  // Object storage: the retention date of protected objects written now, and the retention extended at
  // the commit of a backup (object_lock.cpp).
  std::optional<TimePoint> retentionForNewObjects() const;
  Status protectBackupObjects(const Context& ctx, const Manifest& manifest);
  const logging::LoggerPtr& logger() const { return logger_; }
  TimePoint now() const { return timeSource_(); }

  std::string rootPath_;
  Descriptor descriptor_;
  logging::LoggerPtr logger_;
  mutable std::mutex lockMutex_;  // guards lockHandle_ and lockHeld_
  // The open lock file while writable. A close that failed has released the descriptor all the same: the
  // handle then forgets the number but still holds the lock (lockHeld_) until a later Close removes the file.
  // flock(LOCK_EX) is kept on it for as long as the lock is held.
  UniqueFd lockHandle_;
  bool lockHeld_ = false;
  // Device and inode of the lock file, so that Close removes the lock's name only while it is still ours.
  std::optional<std::pair<dev_t, ino_t>> lockIdentity_;
  std::mutex catalogMutex_;
  // Writes of one chunk identifier are serialised through one of these (chosen by the identifier), so two
  // workers storing the same new chunk never both write it; the later one finds it present.
  std::array<std::mutex, 64> chunkWriteMutexes_;
  std::function<TimePoint()> timeSource_;
  FileSystemPtr fs_;
  StoragePtr storage_;
  std::shared_ptr<const SecretSealer> sealer_;
  // The chunk store of format 2; null in format 1.
  std::unique_ptr<internal::packStore> packs_;
  // Object storage: the settings, the writer lock's lease while writable, and what commits of an immutable
  // repository need.
  ObjectStoreSettings objectStore_;
  std::unique_ptr<internal::leaseLock> lease_;
  ReferencedChunkLister chunkLister_;
  std::mutex retentionMutex_;
  std::map<std::string, TimePoint> knownRetention_;  // keys to the retention they are known to carry
};

}  // namespace holdrim::repository
