// Reading stored chunks back: the engine's restore of one object reads through a reader, and so do callers
// that read a manifest once and then many of its objects, or every chunk of a repository. The transformers
// are built once per backup, and any number of threads read, check and restore chunks through one reader
// at the same time, each with its own buffers. Every chunk is checked: the stored digest of the chunk
// file, the opening and unpacking of the block, and the SHA-256 of the plain bytes against the chunk's
// identifier.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "backupengine/transform.h"
#include "common/byte_buffer.h"
#include "common/context.h"
#include "common/error.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// The buffers of one reading thread; they keep their capacity from chunk to chunk.
struct ChunkBuffers {
  ByteBuffer stored;
  std::vector<std::byte> plain;
  // The plain bytes of several chunks, for a caller that reads them one after the other and hands them on
  // together.
  std::vector<std::byte> gathered;
};

class ChunkReader {
 public:
  // The plain bytes of the referenced chunk, viewing `buffers` until their next use. The read never grows
  // past the reference's stored length: a chunk file swapped for a huge one (or a link to an endless
  // device) is refused instead of filling the memory. Errors: those of ReadStoredChunkInto
  // (ErrChunkNotFound, ErrChunkCorrupted for a stored digest that does not match or a file that is too
  // long or no regular file), "der block %s konnte nicht zurückgewonnen werden: %w", and ErrChunkCorrupted
  // when the plain bytes do not hash to the identifier.
  Result<std::span<const std::byte>> Read(const Context& ctx, const repository::ChunkReference& reference,
                                          ChunkBuffers& buffers) const;

  // The plain bytes of the referenced chunk as Read gives them, but without the two per-chunk hashes (the
  // stored digest and the identifier): for a caller that checks what it gets before it uses any of it,
  // either against the content hash of its object or against both per-chunk hashes in one pass of its own,
  // and reads again through Read when that does not match, so that a damaged chunk is still named. A damaged
  // block either fails to open or unpack here or shows in that content hash; a block that does not restore in
  // this backup's form is tried under the other one as in Restore. The read keeps its bounds. Errors: those
  // of ReadStoredChunkInto except the digest mismatch, and "der block %s konnte nicht zurückgewonnen werden:
  // %w".
  Result<std::span<const std::byte>> ReadForContentCheck(const Context& ctx,
                                                         const repository::ChunkReference& reference,
                                                         ChunkBuffers& buffers) const;

  // Restores stored bytes that the caller read itself and checks them against the identifier. A chunk
  // keeps the form of the backup that first stored it, so a backup may refer to chunks sealed although it
  // was made without encryption, or unsealed although it was made with it. A block that does not restore
  // in this backup's form is tried once more under the other sealing setting, whose transformer is built
  // on first need, once for all threads: without a key for an encrypted backup, with the repository's
  // existing data key for an unencrypted one (only when a secret store opens it; no key is ever created for
  // this). When both fail the first error stands. The result views `stored` or `scratch`.
  Result<std::span<const std::byte>> Restore(std::span<const std::byte> stored, std::string_view identifier,
                                             std::vector<std::byte>& scratch) const;

  // Whether the backup's chunks are sealed with the repository's data key.
  bool Sealed() const { return sealed_; }

  ChunkReader(repository::LocalRepositoryPtr repository,
              std::shared_ptr<const repository::SecretSealer> secrets, ChunkTransformerPtr primary,
              bool sealed);

 private:
  Status readStored(const Context& ctx, const repository::ChunkReference& reference,
                    std::string_view expectedDigest, ChunkBuffers& buffers) const;
  Result<std::span<const std::byte>> restoreInEitherForm(std::span<const std::byte> stored,
                                                         std::string_view identifier,
                                                         std::vector<std::byte>& scratch,
                                                         bool checkIdentifier) const;
  const ChunkTransformer* alternate() const;

  repository::LocalRepositoryPtr repository_;
  std::shared_ptr<const repository::SecretSealer> secrets_;  // may be null
  ChunkTransformerPtr primary_;
  bool sealed_ = false;
  mutable std::once_flag alternateBuilt_;
  mutable ChunkTransformerPtr alternate_;  // null until built, and when none can be built
};

using ChunkReaderPtr = std::shared_ptr<const ChunkReader>;

// A reader for the chunks of one backup, set up as the engine's restore sets up its transformer: the
// manifest's compression name must be known, and for an encrypted backup the repository's data key is
// opened with the secret store (which may be null). Errors: "das backup wurde mit dem unbekannten
// verfahren %q komprimiert"; ErrNoSecretStore wrapped as "%w: das backup ist verschlüsselt"; "der
// datenschlüssel des repositorys konnte nicht geöffnet werden (schlüsselversion %q): %w".
Result<ChunkReaderPtr> NewChunkReader(repository::LocalRepositoryPtr repository,
                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                      const repository::Manifest& manifest);

}  // namespace holdrim::backupengine
