// The restore side of the engine: one object of one backup, streamed chunk by chunk into any writer and
// checked on the way (stored digest, identifier of every chunk, content hash of the whole object).
#include <fmt/format.h>

#include <optional>

#include "backupengine/engine.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/sealer.h"

namespace holdrim::backupengine {

const Error ErrObjectNotInBackup("das objekt ist in diesem backup nicht enthalten");
const Error ErrRestoreMismatch(
    "die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein");

namespace {

using logging::A;

constexpr const char* kEncryptionAttribute = "holdrim.encryption_algorithm";

// The first entry, in manifest order, with exactly this path.
const repository::ManifestEntry* findManifestEntry(const repository::Manifest& manifest,
                                                   std::string_view path) {
  for (const auto& entry : manifest.Entries) {
    if (entry.Path == path) return &entry;
  }
  return nullptr;
}

// Every byte goes first to the target, then into the hash of the whole object, so the check needs no
// second pass and covers exactly what the target accepted.
class hashingWriter {
 public:
  explicit hashingWriter(Writer& target) : target_(target) {}
  Status Write(std::span<const std::byte> data) {
    if (auto st = target_.Write(data); !st) return st;
    hash_.Update(data);
    return {};
  }
  std::string FinalHex() { return hash_.FinalHex(); }

 private:
  Writer& target_;
  crypto::Sha256Stream hash_;
};

// The stored block restored by one transformer and checked against its identifier.
Result<std::span<const std::byte>> restoreAndCheck(const ChunkTransformer& transformer,
                                                   std::span<const std::byte> stored,
                                                   const std::string& identifier,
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

// The transformers of one restore. A deduplicated chunk keeps the form of the backup that first stored
// it, so a backup may refer to chunks sealed although it was made without encryption, or unsealed although
// it was made with it. The transformer built from the manifest comes first; a chunk that does not restore
// under it is tried once more under the other sealing setting, built on first need: without a key for an
// encrypted backup, with the repository's existing data key for an unencrypted one (only when the engine
// has a secret store that opens it; no key is ever created for this). Either way the chunk must hash to its
// identifier, and when the second try fails too the first try's error stands.
struct Engine::ChunkRestorer {
  ChunkTransformerPtr primary;
  CompressionLevel level;
  bool manifestEncrypted = false;
  bool alternateTried = false;
  ChunkTransformerPtr alternate;
  // The chunk being restored: its stored bytes and, where it had to be opened or unpacked, its plain
  // bytes. Both keep their capacity for the next chunk, so memory stays at about two chunks.
  std::vector<std::byte> stored;
  std::vector<std::byte> scratch;

  const ChunkTransformer* alternateFor(const Engine& engine) {
    if (alternateTried) return alternate.get();
    alternateTried = true;
    crypto::SecretBytes dataKey;
    if (!manifestEncrypted) {
      if (!engine.secrets_) return nullptr;
      auto key = engine.repository_->LoadDataKey(Context::Background(), *engine.secrets_);
      if (!key) return nullptr;
      dataKey = crypto::SecretBytes(std::move(*key));
    }
    auto transformer = NewRestoreTransformer(level, dataKey.Bytes());
    if (transformer) alternate = std::move(*transformer);
    return alternate.get();
  }
};

Result<ChunkTransformerPtr> Engine::buildRestoreTransformer(const repository::Manifest& manifest) const {
  CompressionLevel level;
  if (manifest.CompressionAlgorithm == "zstd") {
    level = CompressionBalanced;
  } else if (!manifest.CompressionAlgorithm.empty()) {
    return Fail(fmt::format("das backup wurde mit dem unbekannten verfahren {} komprimiert",
                            Quote(manifest.CompressionAlgorithm)));
  }
  // Whatever the level, compressed blocks are unpacked: their marker says so, not the manifest.
  if (!manifest.Source.Attributes.contains(kEncryptionAttribute)) return NewRestoreTransformer(level, {});
  if (!secrets_) return Fail(Wrap(ErrNoSecretStore, "%w: das backup ist verschlüsselt"));
  // Opening the key is not cut short by the caller's cancellation; the restore checks it between chunks.
  auto key = repository_->LoadOrCreateDataKey(Context::Background(), *secrets_);
  if (!key) {
    return Fail(Wrap(key.error(),
                     "der datenschlüssel des repositorys konnte nicht geöffnet werden "
                     "(schlüsselversion {}): %w",
                     Quote(manifest.EncryptionKeyVersion)));
  }
  const crypto::SecretBytes dataKey(std::move(*key));
  return NewRestoreTransformer(level, dataKey.Bytes());
}

Result<std::span<const std::byte>> Engine::restoreSingleChunk(
    const Context& ctx, ChunkRestorer& restorer, const repository::ChunkReference& reference) const {
  // The read never grows past the reference's stored length: a chunk file swapped for a huge one (or a link
  // to an endless device) is refused instead of filling the memory.
  if (auto st = repository_->ReadStoredChunkInto(ctx, reference.Identifier, reference.StoredDigest,
                                                 restorer.stored, reference.StoredLength);
      !st) {
    return Fail(st.error());
  }
  auto plain = restoreAndCheck(*restorer.primary, restorer.stored, reference.Identifier, restorer.scratch);
  if (plain) return plain;
  if (const ChunkTransformer* alternate = restorer.alternateFor(*this)) {
    if (auto second = restoreAndCheck(*alternate, restorer.stored, reference.Identifier, restorer.scratch)) {
      return second;
    }
  }
  return plain;
}

Result<ObjectRestoreResult> Engine::Restore(const Context& ctx, std::string_view backupID,
                                            std::string_view path, ProgressCallback callback,
                                            Writer& target) const {
  // The package boundary: whatever a damaged or hostile repository makes the restore throw (an allocation
  // that failed above all) becomes an error value, so the caller can still discard what it staged.
  try {
    return runRestore(ctx, backupID, path, std::move(callback), target);
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
}

Result<ObjectRestoreResult> Engine::runRestore(const Context& ctx, std::string_view backupID,
                                               std::string_view path, ProgressCallback callback,
                                               Writer& target) const {
  const auto started = std::chrono::steady_clock::now();
  if (!repository_) return Fail("es ist kein repository geöffnet");

  auto manifest = repository_->ReadManifest(ctx, backupID);
  if (!manifest) return Fail(manifest.error());
  const repository::ManifestEntry* entry = findManifestEntry(*manifest, path);
  if (entry == nullptr) return Fail(Wrap(ErrObjectNotInBackup, "%w: {}", Quote(path)));

  auto transformer = buildRestoreTransformer(*manifest);
  if (!transformer) return Fail(transformer.error());
  // The transformers are closed on every way out by their destructors.
  ChunkRestorer restorer;
  restorer.primary = std::move(*transformer);
  restorer.level = restorer.primary->Level();
  restorer.manifestEncrypted = restorer.primary->IsEncrypting();

  auto reporter = NewProgressReporter(std::move(callback), std::chrono::nanoseconds(0));
  hashingWriter output(target);
  int64_t bytesWritten = 0;
  int64_t chunksRestored = 0;
  for (const repository::ChunkReference& reference : entry->Chunks) {
    if (auto err = ctx.Err()) return Fail(*err);
    auto plain = restoreSingleChunk(ctx, restorer, reference);
    if (!plain) return Fail(plain.error());
    if (auto st = output.Write(*plain); !st) {
      return Fail(Wrap(st.error(), "die wiederhergestellten daten konnten nicht geschrieben werden: %w"));
    }
    const auto length = static_cast<int64_t>(plain->size());
    reporter->recordWrittenChunk(length, reference.StoredLength);
    bytesWritten += length;
    ++chunksRestored;
  }

  const bool checked = !entry->ContentHash.empty();
  if (checked) {
    const std::string actual = output.FinalHex();
    if (actual != entry->ContentHash) {
      logger_->Error("wiederherstellung fehlgeschlagen: inhaltsprüfsumme weicht ab",
                     {A("backup_id", backupID), A("path", path), A("expected", entry->ContentHash),
                      A("actual", actual)});
      return Fail(Wrap(ErrRestoreMismatch, "%w (objekt {})", Quote(path)));
    }
  }

  reporter->ReportFinal();
  logger_->Info("wiederherstellung abgeschlossen",
                {A("backup_id", backupID), A("path", path), A("bytes", bytesWritten),
                 A("chunks", chunksRestored), A("geprueft", checked)});

  ObjectRestoreResult result;
  result.BackupID = std::string(backupID);
  result.Path = std::string(path);
  result.BytesWritten = bytesWritten;
  result.ChunksRestored = chunksRestored;
  result.ContentVerified = checked;
  result.Duration = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace holdrim::backupengine
