// A backup session: the backup engine begins one per backup (BeginBackup of LocalRepository), stores
// chunks through it from several pipeline workers at once, and ends it with exactly one Commit or Abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "repository/manifest.h"

namespace holdrim::repository {

// Result of storing one chunk: the stored digest of the chunk file and whether this call wrote it (false
// when the chunk was already present; the digest is then the one of the existing file).
struct StoredChunk {
  std::string StoredDigest;
  bool NewlyWritten = false;
};

// Result of WriteChunk: a complete reference (offset 0) and whether the chunk was new.
struct WrittenChunk {
  ChunkReference Reference;
  bool NewlyWritten = false;
};

class PendingDirectoryFlushes;

class Writer {
 public:
  virtual ~Writer() = default;

  // Ends the session without a backup; stored chunks stay. Success and nothing more after the session
  // already ended. Allowed after a failed Commit.
  virtual Status Abort(const Context& ctx) = 0;

  // Completes the manifest in place (version, identifiers, times, statistics, defaults, retention date),
  // seals, verifies and writes it, and adds it to the catalog. The caller fills ChainID, ParentBackupID,
  // BackupType, Source, Entries, CompressionAlgorithm, EncryptionKeyVersion and CreatedByVersion.
  // After the session ended: ErrSessionClosed. A null manifest is an error.
  virtual Status Commit(const Context& ctx, Manifest* manifest) = 0;

  // Counts a chunk that was found present before it was offered: its logical length goes to the logical
  // and deduplicated bytes. Ignored after the session ended. Safe from several threads.
  virtual void NoteDeduplicatedChunk(int64_t logicalLength) = 0;

  // The session's counters at this moment.
  virtual SessionStatistics Statistics() const = 0;

  // Stores plain bytes as they are (no compression, no encryption) under their SHA-256 and returns a
  // reference at offset 0. Not used by the backup engine, which stores transformed chunks.
  virtual Result<WrittenChunk> WriteChunk(const Context& ctx, std::span<const std::byte> plain) = 0;

  // Stores transformed bytes under the chunk identifier and counts them. ErrSessionClosed after the
  // session ended; the context's error when it is cancelled. Safe from several threads.
  virtual Result<StoredChunk> WriteTransformedChunk(const Context& ctx, std::string_view chunkID,
                                                    std::span<const std::byte> transformed,
                                                    int64_t logicalLength) = 0;

  // Like WriteTransformedChunk, but the directory flushes the write owes are handed to `owed` under `tag`
  // (see PendingDirectoryFlushes); the caller flushes them before the commit. `bytesTaken` may be called
  // once the bytes are written and will not be touched again (before the chunk file's flush), so the
  // caller can free them while the flush is waited for. Writers that cannot defer flush at once.
  virtual Result<StoredChunk> WriteTransformedChunkDeferred(const Context& ctx, std::string_view chunkID,
                                                            std::span<const std::byte> transformed,
                                                            int64_t logicalLength,
                                                            PendingDirectoryFlushes& owed, int64_t tag,
                                                            const std::function<void()>& bytesTaken) {
    (void)owed;
    (void)tag;
    (void)bytesTaken;
    return WriteTransformedChunk(ctx, chunkID, transformed, logicalLength);
  }
};

}  // namespace holdrim::repository
