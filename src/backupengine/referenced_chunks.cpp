// The data chunks of a backup's entries, from its entry stream.
#include "backupengine/referenced_chunks.h"

#include "backupengine/entry_stream.h"
#include "backupengine/reader.h"

namespace holdrim::backupengine {

// Walks a backup's entries and passes their chunk identifiers to a callback, stopping at the first
// error; entries held in the manifest are walked directly, while an entry stream is read back
// through a chunk reader.
Status ListReferencedChunks(const Context& ctx, repository::LocalRepository& repository,
                            std::shared_ptr<const repository::SecretSealer> secrets,
                            const repository::Manifest& manifest,
                            const std::function<Status(std::string_view chunkID)>& each) {
  // Entries held in the manifest need no chunk reader, so the data key is not opened here.
  if (!manifest.EntryStream) {
    for (const auto& entry : manifest.Entries) {
      for (const auto& chunk : entry.Chunks) {
        if (auto st = each(chunk.Identifier); !st) return st;
      }
    }
    return {};
  }
  // The repository must already be owned by a shared_ptr, or shared_from_this throws instead of
  // returning a Status.
  auto reader = NewChunkReader(repository.shared_from_this(), std::move(secrets), manifest);
  if (!reader) return Fail(reader.error());
  // Each read overwrites the bytes the previous one returned; the source captures these buffers by
  // reference, so they must outlive the entry reader.
  ChunkBuffers buffers;
  StreamChunkSource source = [&](const Context& c, const repository::ChunkReference& reference) {
    return (*reader)->Read(c, reference, buffers);
  };
  EntryStreamReader entries(*manifest.EntryStream, std::move(source));
  repository::ManifestEntry entry;
  for (;;) {
    auto next = entries.Next(ctx, entry);
    if (!next) return Fail(next.error());
    if (!*next) return {};
    for (const auto& chunk : entry.Chunks) {
      if (auto st = each(chunk.Identifier); !st) return st;
    }
  }
}

repository::ReferencedChunkLister ReferencedChunkListerFor(
    std::shared_ptr<const repository::SecretSealer> secrets) {
  // Capturing the pointer by value keeps the secret store alive as long as the lister, across
  // repeated calls.
  return
      [secrets](const Context& ctx, repository::LocalRepository& repository,
                const repository::Manifest& manifest, const std::function<Status(std::string_view)>& each) {
        return ListReferencedChunks(ctx, repository, secrets, manifest, each);
      };
}

}  // namespace holdrim::backupengine
