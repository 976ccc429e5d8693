// Chunks of a backup read back on many threads through transformers built once per backup.
#include "backupengine/reader.h"

#include <fmt/format.h>

#include "backupengine/chunker.h"
#include "backupengine/engine.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"

namespace holdrim::backupengine {
namespace {

constexpr const char* kEncryptionAttribute = "holdrim.encryption_algorithm";
// The largest stored chunk whose buffer is made ready before the read: the chunker's largest cut with room
// for framing, sealing and a zstd frame that grew.
constexpr int64_t kLargestReservedChunk = kDefaultMaximumChunkSize + 64 * 1024;

// Restores one block; with `checkIdentifier` also hashes the plain bytes against the identifier.
Result<std::span<const std::byte>> restoreAndCheck(const ChunkTransformer& transformer,
                                                   std::span<const std::byte> stored,
                                                   std::string_view identifier,
                                                   std::vector<std::byte>& scratch, bool checkIdentifier) {
  auto plain = transformer.RestoreView(stored, scratch);
  if (!plain) {
    return Fail(Wrap(plain.error(), "der block {} konnte nicht zurückgewonnen werden: %w", identifier));
  }
  if (!checkIdentifier) return plain;
  const std::string actual = crypto::Sha256Hex(*plain);
  if (actual != identifier) {
    return Fail(Wrap(repository::ErrChunkCorrupted,
                     "%w: der block {} ergab nach der rückgewinnung die kennung {}", identifier, actual));
  }
  return plain;
}

}  // namespace

ChunkReader::ChunkReader(repository::LocalRepositoryPtr repository,
                         std::shared_ptr<const repository::SecretSealer> secrets, ChunkTransformerPtr primary,
                         bool sealed)
    : repository_(std::move(repository)),
      secrets_(std::move(secrets)),
      primary_(std::move(primary)),
      sealed_(sealed) {}

const ChunkTransformer* ChunkReader::alternate() const {
  std::call_once(alternateBuilt_, [this] {
    crypto::SecretBytes dataKey;
    if (!sealed_) {
      if (!secrets_) return;
      auto key = repository_->LoadDataKey(Context::Background(), *secrets_);
      if (!key) return;
      dataKey = crypto::SecretBytes(std::move(*key));
    }
    if (auto transformer = NewRestoreTransformer(primary_->Level(), dataKey.Bytes())) {
      alternate_ = std::move(*transformer);
    }
  });
  return alternate_.get();
}

Result<std::span<const std::byte>> ChunkReader::Restore(std::span<const std::byte> stored,
                                                        std::string_view identifier,
                                                        std::vector<std::byte>& scratch) const {
  return restoreInEitherForm(stored, identifier, scratch, true);
}

Result<std::span<const std::byte>> ChunkReader::restoreInEitherForm(std::span<const std::byte> stored,
                                                                    std::string_view identifier,
                                                                    std::vector<std::byte>& scratch,
                                                                    bool checkIdentifier) const {
  auto plain = restoreAndCheck(*primary_, stored, identifier, scratch, checkIdentifier);
  if (plain) return plain;
  if (const ChunkTransformer* other = alternate()) {
    if (auto second = restoreAndCheck(*other, stored, identifier, scratch, checkIdentifier)) return second;
  }
  return plain;
}

Status ChunkReader::readStored(const Context& ctx, const repository::ChunkReference& reference,
                               std::string_view expectedDigest, ChunkBuffers& buffers) const {
  // The read fills the buffer to the stored length and probes one byte beyond it for the end. A buffer
  // too small for that is made large enough for any chunk the backups cut, once: growing it in the middle
  // of a read would copy the chunk, and growing it from chunk to chunk would allocate it again each time.
  // Only the pages a read touches take memory. A longer stored length is left to the read's own growth.
  if (reference.StoredLength > 0 && reference.StoredLength <= kLargestReservedChunk &&
      buffers.stored.capacity() <= static_cast<size_t>(reference.StoredLength)) {
    ByteBuffer().swap(buffers.stored);
    buffers.stored.reserve(static_cast<size_t>(kLargestReservedChunk) + 1);
  }
  return repository_->ReadStoredChunkInto(ctx, reference.Identifier, expectedDigest, buffers.stored,
                                          reference.StoredLength);
}

Result<std::span<const std::byte>> ChunkReader::Read(const Context& ctx,
                                                     const repository::ChunkReference& reference,
                                                     ChunkBuffers& buffers) const {
  if (auto st = readStored(ctx, reference, reference.StoredDigest, buffers); !st) return Fail(st.error());
  return Restore(buffers.stored, reference.Identifier, buffers.plain);
}

Result<std::span<const std::byte>> ChunkReader::ReadForContentCheck(
    const Context& ctx, const repository::ChunkReference& reference, ChunkBuffers& buffers) const {
  if (auto st = readStored(ctx, reference, "", buffers); !st) return Fail(st.error());
  return restoreInEitherForm(buffers.stored, reference.Identifier, buffers.plain, false);
}

Result<ChunkReaderPtr> NewChunkReader(repository::LocalRepositoryPtr repository,
                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                      const repository::Manifest& manifest) {
  CompressionLevel level;
  if (manifest.CompressionAlgorithm == "zstd") {
    level = CompressionBalanced;
  } else if (!manifest.CompressionAlgorithm.empty()) {
    return Fail(fmt::format("das backup wurde mit dem unbekannten verfahren {} komprimiert",
                            Quote(manifest.CompressionAlgorithm)));
  }
  // Whatever the level, compressed blocks are unpacked: their marker says so, not the manifest.
  const bool sealed = manifest.Source.Attributes.contains(kEncryptionAttribute);
  crypto::SecretBytes dataKey;
  if (sealed) {
    if (!secrets) return Fail(Wrap(ErrNoSecretStore, "%w: das backup ist verschlüsselt"));
    // Opening the key is not cut short by the caller's cancellation, which the reading checks between
    // chunks. A read-only handle never creates a key; without one this fails with the repository's own text.
    auto key = repository->LoadOrCreateDataKey(Context::Background(), *secrets);
    if (!key) {
      return Fail(Wrap(key.error(),
                       "der datenschlüssel des repositorys konnte nicht geöffnet werden "
                       "(schlüsselversion {}): %w",
                       Quote(manifest.EncryptionKeyVersion)));
    }
    dataKey = crypto::SecretBytes(std::move(*key));
  }
  auto primary = NewRestoreTransformer(level, dataKey.Bytes());
  if (!primary) return Fail(primary.error());
  return std::make_shared<const ChunkReader>(std::move(repository), std::move(secrets), std::move(*primary),
                                             sealed);
}

}  // namespace holdrim::backupengine
