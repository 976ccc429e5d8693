// Chunks of a backup read back on many threads through transformers built once per backup.
#include "backupengine/reader.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "backupengine/engine.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {
namespace {

constexpr const char* kEncryptionAttribute = "holdrim.encryption_algorithm";

// Overwrites the plain data key once the transformers have taken what they need from it.
struct wipeKey {
  std::vector<std::byte>& key;
  ~wipeKey() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

Result<std::span<const std::byte>> restoreAndCheck(const ChunkTransformer& transformer,
                                                   std::span<const std::byte> stored,
                                                   std::string_view identifier,
                                                   std::vector<std::byte>& scratch) {
  auto plain = transformer.RestoreView(stored, scratch);
  if (!plain) {
    return Fail(Wrap(plain.error(), "der block {} konnte nicht zurückgewonnen werden: %w", identifier));
  }
  const std::string actual = crypto::Sha256Hex(*plain);
  if (actual != identifier) {
    return Fail(Wrap(repository::ErrChunkCorrupted,
                     "%w: der block {} ergab nach der rückgewinnung die kennung {}", identifier, actual));
  }
  return plain;
}

}  // namespace

ChunkReader::ChunkReader(repository::LocalRepositoryPtr repository, ChunkTransformerPtr primary,
                         ChunkTransformerPtr alternate, bool sealed)
    : repository_(std::move(repository)),
      primary_(std::move(primary)),
      alternate_(std::move(alternate)),
      sealed_(sealed) {}

Result<std::span<const std::byte>> ChunkReader::Restore(std::span<const std::byte> stored,
                                                        std::string_view identifier,
                                                        std::vector<std::byte>& scratch) const {
  auto plain = restoreAndCheck(*primary_, stored, identifier, scratch);
  if (plain || alternate_ == nullptr) return plain;
  if (auto second = restoreAndCheck(*alternate_, stored, identifier, scratch)) return second;
  return plain;
}

Result<std::span<const std::byte>> ChunkReader::Read(const Context& ctx,
                                                     const repository::ChunkReference& reference,
                                                     ChunkBuffers& buffers) const {
  if (auto st =
          repository_->ReadStoredChunkInto(ctx, reference.Identifier, reference.StoredDigest, buffers.stored);
      !st) {
    return Fail(st.error());
  }
  return Restore(buffers.stored, reference.Identifier, buffers.plain);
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
  const bool sealed = manifest.Source.Attributes.contains(kEncryptionAttribute);
  std::vector<std::byte> dataKey;
  const wipeKey wipe{dataKey};
  if (sealed) {
    if (!secrets) return Fail(Wrap(ErrNoSecretStore, "%w: das backup ist verschlüsselt"));
    // A read-only handle never creates a key; without one this fails with the repository's own text.
    auto key = repository->LoadOrCreateDataKey(Context::Background(), *secrets);
    if (!key) {
      return Fail(Wrap(key.error(),
                       "der datenschlüssel des repositorys konnte nicht geöffnet werden "
                       "(schlüsselversion {}): %w",
                       Quote(manifest.EncryptionKeyVersion)));
    }
    dataKey = std::move(*key);
  } else if (secrets) {
    // Only an existing key serves the other form; none is created for it.
    if (auto key = repository->LoadDataKey(Context::Background(), *secrets)) dataKey = std::move(*key);
  }

  const std::span<const std::byte> none;
  auto primary = NewRestoreTransformer(level, sealed ? std::span<const std::byte>(dataKey) : none);
  if (!primary) return Fail(primary.error());
  ChunkTransformerPtr alternate;
  if (sealed || !dataKey.empty()) {
    auto other = NewRestoreTransformer(level, sealed ? none : std::span<const std::byte>(dataKey));
    if (other) alternate = std::move(*other);
  }
  return std::make_shared<const ChunkReader>(std::move(repository), std::move(*primary), std::move(alternate),
                                             sealed);
}

}  // namespace holdrim::backupengine
