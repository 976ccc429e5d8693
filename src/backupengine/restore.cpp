// The restore side of the engine: one object of one backup, streamed chunk by chunk into any writer and
// checked on the way (stored digest, identifier of every chunk, content hash of the whole object).
#include <fmt/format.h>

#include <optional>

#include "backupengine/engine.h"
#include "backupengine/reader.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

const Error ErrObjectNotInBackup("das objekt ist in diesem backup nicht enthalten");
const Error ErrRestoreMismatch(
    "die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein");

namespace {

using logging::A;

// The first entry, in manifest order, with exactly this path.
const repository::ManifestEntry* findManifestEntry(const repository::Manifest& manifest,
                                                   std::string_view path) {
  for (const auto& entry : manifest.Entries) {
    if (entry.Path == path) return &entry;
  }
  return nullptr;
}

}  // namespace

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

  auto reader = NewChunkReader(repository_, secrets_, *manifest);
  if (!reader) return Fail(reader.error());
  // The chunk being restored: its stored bytes and, where it had to be opened or unpacked, its plain bytes.
  // Both keep their capacity for the next chunk, so memory stays at about two chunks.
  ChunkBuffers buffers;

  auto reporter = NewProgressReporter(std::move(callback), std::chrono::nanoseconds(0));
  // Each chunk is checked in one pass over its bytes, before they go to the target: the stored block against
  // its stored digest, the plain bytes against the identifier and, together, into the hash of the whole
  // object, which then covers exactly what the target was given.
  crypto::Sha256Pieces content;
  int64_t bytesWritten = 0;
  int64_t chunksRestored = 0;
  for (const repository::ChunkReference& reference : entry->Chunks) {
    if (auto err = ctx.Err()) return Fail(*err);
    const crypto::Sha256Pieces before = content;
    auto plain = (*reader)->ReadForContentCheck(ctx, reference, buffers);
    bool sound = false;
    if (plain && reference.StoredDigest.empty()) {
      sound = crypto::Hex(content.Add(*plain)) == reference.Identifier;
    } else if (plain) {
      const auto [identifier, stored] = content.Add(*plain, buffers.stored);
      sound =
          crypto::Hex(identifier) == reference.Identifier && crypto::Hex(stored) == reference.StoredDigest;
    }
    if (!sound) {
      // Read once more with every check in its turn (stored digest, opening, identifier): a damaged chunk is
      // logged and named as any read names it, and a block that opened under the wrong sealing form finds
      // its own. The whole goes back to where it stood before this chunk.
      content = before;
      plain = (*reader)->Read(ctx, reference, buffers);
      if (!plain) return Fail(plain.error());
      content.Update(*plain);
    }
    if (auto st = target.Write(*plain); !st) {
      return Fail(Wrap(st.error(), "die wiederhergestellten daten konnten nicht geschrieben werden: %w"));
    }
    const auto length = static_cast<int64_t>(plain->size());
    reporter->recordWrittenChunk(length, reference.StoredLength);
    bytesWritten += length;
    ++chunksRestored;
  }

  const bool checked = !entry->ContentHash.empty();
  if (checked) {
    const std::string actual = content.FinalHex();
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
