// The backup engine: turns the objects of one backup (files with a reader, files whose content is taken
// over from a parent backup, directories and symbolic links) into one committed backup. It opens a backup
// session, streams each readable source through the chunk pipeline, checks the chunk references of
// unchanged objects, builds the manifest entries and commits the manifest; every failure after the session
// began and before the commit aborts it, so no manifest is written and the chunks already stored stay
// untouched. A failed commit is returned as it is: its journal (state "committing") stays as the trace of
// the attempt. Allocation failures become the error ErrOutOfMemory; no exception leaves `Backup`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backupengine/chunker.h"
#include "backupengine/entry_reader.h"
#include "backupengine/progress.h"
#include "backupengine/transform.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "common/text.h"
#include "platform/logging/logging.h"
#include "platform/ratelimit/ratelimit.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// "die verschlüsselung wurde angefordert, es ist aber kein schlüsselspeicher eingerichtet"
extern const Error ErrNoSecretStore;
// "ein aus dem elternbackup übernommener block fehlt im repository"
extern const Error ErrReusedChunkMissing;
// An allocation that failed during the run ends it like any other failure, with the shared ErrOutOfMemory;
// no exception leaves the engine.
using holdrim::ErrOutOfMemory;

// One object of a backup.
struct BackupSource {
  std::string Path;       // relative to the backed-up root; the entry's path
  std::string EntryType;  // "file", "directory" or "symlink"
  int64_t SizeBytes = 0;  // known beforehand; only sizes the chunker's buffer
  TimePoint ModifiedAt = ZeroTime();
  std::string Mode;
  std::string LinkTarget;  // not used for a source that is read through its reader
  // The content; may be null. Ignored when ReusedChunks is not empty.
  std::shared_ptr<holdrim::Reader> Reader;
  // References taken over from the parent backup, with the parent's content hash.
  std::vector<repository::ChunkReference> ReusedChunks;
  std::string ContentHash;
};

// The sources of one backup, handed to the engine one at a time in the order of the backup. The engine
// pulls the next source only when it has room for it: a bounded number of sources is in work at once,
// whatever the length of the stream.
class BackupSourceStream {
 public:
  virtual ~BackupSourceStream() = default;
  // The next source into `source` (a fresh record); false after the last. An error ends the run: the
  // session is aborted and the error returned as it is.
  virtual Result<bool> Next(const Context& ctx, BackupSource& source) = 0;
  // The number of sources, when it is known beforehand (for the log); -1 otherwise.
  virtual int64_t CountHint() const { return -1; }
};

// The settings of one run.
struct BackupOptions {
  std::string BackupID;
  std::string ChainID;  // empty: the backup's own identifier
  std::string ParentBackupID;
  std::string BackupType;  // "full" or "incremental"; empty: "full"
  repository::SourceInformation Source;
  backupengine::CompressionLevel CompressionLevel;
  bool Encrypt = false;                             // seal new chunks with the repository's data key
  int WorkerCount = 0;                              // 0: the number of logical processors, clipped to 1..8
  int QueueDepth = 0;                               // below 1: 4
  ChunkerOptions Chunking;                          // its ExpectedSize is replaced per source
  backupengine::ProgressCallback ProgressCallback;  // may be empty
  std::string CreatedByVersion;
  ratelimit::LimiterPtr Limiter;  // may be null
};

struct BackupResult {
  std::string BackupID;
  backupengine::Progress Progress;
  int64_t EntryCount = 0;  // number of sources = number of manifest entries
  bool Encrypted = false;
  std::string CompressionAlgorithm;  // "zstd" or empty
  std::chrono::nanoseconds Duration{0};
};

// --- Restore of one object ------------------------------------------------------------------------
// "das objekt ist in diesem backup nicht enthalten"
extern const Error ErrObjectNotInBackup;
// "die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein"
extern const Error ErrRestoreMismatch;

// The outcome of restoring one object.
struct ObjectRestoreResult {
  std::string BackupID;
  std::string Path;
  int64_t BytesWritten = 0;      // plain bytes written to the target
  int64_t ChunksRestored = 0;    // chunks written
  bool ContentVerified = false;  // the entry had a content hash, and it matched
  std::chrono::nanoseconds Duration{0};
};

class Engine {
 public:
  Engine(repository::LocalRepositoryPtr repository, std::shared_ptr<const repository::SecretSealer> secrets,
         logging::LoggerPtr logger);

  const repository::LocalRepositoryPtr& Repository() const { return repository_; }

  // Backs up the sources, in their order, into one new backup of the repository (opened for writing).
  // Reading goes on across the ends of sources; each finished entry goes, in order, to the backup's entries:
  // the manifest's list in a repository of format 1 (which holds every entry in memory until the commit),
  // the entry stream in one of format 2 (which holds none). An entry stream needs the paths in ascending
  // byte order (ErrInvalidEntry otherwise). No source at all: "es wurde keine quelle zum sichern angegeben",
  // before anything is written.
  Result<BackupResult> Backup(const Context& ctx, BackupSourceStream& sources, BackupOptions options) const;
  // The same over a list of sources, in its order; in a repository of format 2 the list is taken in
  // ascending byte order of the paths, which the entry stream needs.
  Result<BackupResult> Backup(const Context& ctx, const std::vector<BackupSource>& sources,
                              BackupOptions options) const;

  // The entries of a backup of the repository, one at a time (entry_reader.h), read with the engine's
  // secret store.
  Result<std::unique_ptr<ManifestEntryReader>> Entries(
      std::shared_ptr<const repository::Manifest> manifest) const;

  // Writes the content of one object of a backup into the target, chunk by chunk in the order of the
  // entry's list: each chunk is read with its stored digest checked, restored and checked against its
  // identifier; the SHA-256 of everything written is compared with the entry's content hash while writing.
  // Memory holds one chunk at a time. The repository may be opened read-only. On failure the bytes already
  // written stay written; the caller discards them. The callback may be empty.
  // Errors: those of ReadManifest; ErrObjectNotInBackup; an unknown compression name; ErrNoSecretStore for
  // an encrypted backup without secret store; ErrDataKeyUnavailable (wrapped) when the data key cannot be
  // opened; ErrChunkNotFound and ErrChunkCorrupted of the chunk store; ErrBlockCorrupted for a block that
  // does not open; ErrChunkCorrupted when restored bytes do not hash to their identifier; the target's
  // error; ErrRestoreMismatch after the whole object was written; the context's error between chunks;
  // ErrOutOfMemory when an allocation failed. No exception leaves it.
  Result<ObjectRestoreResult> Restore(const Context& ctx, std::string_view backupID, std::string_view path,
                                      backupengine::ProgressCallback callback, holdrim::Writer& target) const;

 private:
  // The steps of one backup run (engine.cpp).
  struct backupRun;
  Result<BackupResult> backup(const Context& ctx, BackupSourceStream& sources, BackupOptions options) const;
  Status reuseChunks(const Context& ctx, ProgressReporter& reporter, BackupSource& source,
                     repository::ManifestEntry& entry) const;

  // The restore side (restore.cpp); the chunks are read through a ChunkReader (reader.h).
  Result<ObjectRestoreResult> runRestore(const Context& ctx, std::string_view backupID, std::string_view path,
                                         backupengine::ProgressCallback callback,
                                         holdrim::Writer& target) const;

  repository::LocalRepositoryPtr repository_;
  std::shared_ptr<const repository::SecretSealer> secrets_;
  logging::LoggerPtr logger_;
};

// An engine over the repository handle; the secret store may be null (then encryption cannot be asked
// for). Records carry the component "backup-engine"; a null logger discards.
Engine NewEngine(repository::LocalRepositoryPtr repository,
                 std::shared_ptr<const repository::SecretSealer> secrets, logging::LoggerPtr logger);

}  // namespace holdrim::backupengine
