// The restore side of the engine: one object of one backup, streamed chunk by chunk into any writer and
// checked on the way (stored digest, identifier of every chunk, content hash of the whole object).
#include <fmt/format.h>

#include <optional>

#include "backupengine/engine.h"
#include "backupengine/entry_reader.h"
#include "backupengine/reader.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {

const Error ErrObjectNotInBackup("das objekt ist in diesem backup nicht enthalten");
const Error ErrRestoreMismatch(
    "die wiederhergestellten daten stimmen nicht mit dem gesicherten stand überein");

namespace {

using logging::A;

// The first entry, in manifest order, with exactly this path. An entry stream is in ascending byte order
// of the paths, so its search ends at the first path after the one sought.
Result<repository::ManifestEntry> findManifestEntry(const Context& ctx, ManifestEntryReader& entries,
                                                    bool ordered, std::string_view path) {
  repository::ManifestEntry entry;
  for (;;) {
    auto next = entries.Next(ctx, entry);
    if (!next) return Fail(next.error());
    if (!*next || (ordered && std::string_view(entry.Path) > path)) break;
    if (entry.Path == path) return entry;
  }
  return Fail(Wrap(ErrObjectNotInBackup, "%w: {}", Quote(path)));
}

}  // namespace

Result<repository::ManifestEntry> Engine::FindEntry(const Context& ctx, std::string_view backupID,
                                                    std::string_view path) const {
  try {
    if (!repository_) return Fail("es ist kein repository geöffnet");
    auto manifest = repository_->ReadManifest(ctx, backupID);
    if (!manifest) return Fail(manifest.error());
    const bool ordered = manifest->EntryStream.has_value();
    auto entries = Entries(std::make_shared<const repository::Manifest>(std::move(*manifest)));
    if (!entries) return Fail(entries.error());
    return findManifestEntry(ctx, **entries, ordered, path);
  } catch (...) {
    return Fail(errorOfCurrentException());
  }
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

  auto read = repository_->ReadManifest(ctx, backupID);
  if (!read) return Fail(read.error());
  auto manifest = std::make_shared<const repository::Manifest>(std::move(*read));
  auto reader = NewChunkReader(repository_, secrets_, *manifest);
  if (!reader) return Fail(reader.error());
  // The entry, found one entry at a time; the entries before it are not kept.
  auto found = [&]() -> Result<repository::ManifestEntry> {
    auto entries = NewManifestEntryReader(manifest, *reader);
    return findManifestEntry(ctx, *entries, manifest->EntryStream.has_value(), path);
  }();
  if (!found) return Fail(found.error());
  const repository::ManifestEntry* entry = &*found;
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
