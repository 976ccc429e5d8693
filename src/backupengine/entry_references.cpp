// The entries of a backup read for prune, one at a time.
#include "backupengine/entry_references.h"

#include "backupengine/entry_stream.h"
#include "backupengine/reader.h"

namespace holdrim::backupengine {
namespace {

class streamReferences final : public repository::EntryReferences {
 public:
  streamReferences(repository::LocalRepositoryPtr repository,
                   std::shared_ptr<const repository::SecretSealer> secrets)
      : repository_(std::move(repository)), secrets_(std::move(secrets)) {}

  Status ForEachDataChunk(const Context& ctx, const repository::Manifest& manifest,
                          const std::function<Status(std::string_view identifier)>& each) override {
    if (!manifest.EntryStream) {
      for (const auto& e : manifest.Entries) {
        for (const auto& c : e.Chunks) {
          if (auto st = each(c.Identifier); !st) return st;
        }
      }
      return {};
    }
    auto chunks = NewChunkReader(repository_, secrets_, manifest);
    if (!chunks) return Fail(chunks.error());
    auto buffers = std::make_shared<ChunkBuffers>();
    EntryStreamReader reader(
        *manifest.EntryStream,
        [chunks = *chunks, buffers](const Context& c, const repository::ChunkReference& ref) {
          return chunks->Read(c, ref, *buffers);
        });
    repository::ManifestEntry entry;
    for (;;) {
      auto more = reader.Next(ctx, entry);
      if (!more) return Fail(more.error());
      if (!*more) return {};
      for (const auto& c : entry.Chunks) {
        if (auto st = each(c.Identifier); !st) return st;
      }
    }
  }

 private:
  repository::LocalRepositoryPtr repository_;
  std::shared_ptr<const repository::SecretSealer> secrets_;
};

}  // namespace

std::shared_ptr<repository::EntryReferences> NewEntryReferences(
    repository::LocalRepositoryPtr repository, std::shared_ptr<const repository::SecretSealer> secrets) {
  return std::make_shared<streamReferences>(std::move(repository), std::move(secrets));
}

}  // namespace holdrim::backupengine
