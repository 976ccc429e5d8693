// Reading stored chunks back for callers that read a manifest once and then many of its objects, or every
// chunk of a repository: the transformers are built once per backup, and any number of threads read,
// check and restore chunks through one reader at the same time, each with its own buffers. The checks are
// those of the engine's restore: the stored digest of the chunk file, the opening and unpacking of the
// block, and the SHA-256 of the plain bytes against the chunk's identifier.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backupengine/transform.h"
#include "common/context.h"
#include "common/error.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// The buffers of one reading thread; they keep their capacity from chunk to chunk.
struct ChunkBuffers {
  std::vector<std::byte> stored;
  std::vector<std::byte> plain;
};

class ChunkReader {
 public:
  // The plain bytes of the referenced chunk, viewing `buffers` until their next use. Errors: those of
  // ReadStoredChunk (ErrChunkNotFound, ErrChunkCorrupted for a stored digest that does not match),
  // "der block %s konnte nicht zurückgewonnen werden: %w", and ErrChunkCorrupted when the plain bytes do
  // not hash to the identifier.
  Result<std::span<const std::byte>> Read(const Context& ctx, const repository::ChunkReference& reference,
                                          ChunkBuffers& buffers) const;

  // Restores stored bytes that the caller read itself and checks them against the identifier. A chunk
  // keeps the form of the backup that first stored it, so a block that does not restore in this backup's
  // form (sealed or not) is tried once in the other one where that is possible; when both fail the first
  // error stands. The result views `stored` or `scratch`.
  Result<std::span<const std::byte>> Restore(std::span<const std::byte> stored, std::string_view identifier,
                                             std::vector<std::byte>& scratch) const;

  // Whether the backup's chunks are sealed with the repository's data key.
  bool Sealed() const { return sealed_; }

  ChunkReader(repository::LocalRepositoryPtr repository, ChunkTransformerPtr primary,
              ChunkTransformerPtr alternate, bool sealed);

 private:
  repository::LocalRepositoryPtr repository_;
  ChunkTransformerPtr primary_;
  ChunkTransformerPtr alternate_;  // may be null
  bool sealed_ = false;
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
