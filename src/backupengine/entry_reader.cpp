#include "backupengine/entry_reader.h"

#include "backupengine/entry_stream.h"

namespace holdrim::backupengine {
namespace {

// The list of a manifest of format 1, which the whole manifest already holds in memory.
class listEntryReader final : public ManifestEntryReader {
 public:
  explicit listEntryReader(std::shared_ptr<const repository::Manifest> manifest)
      : manifest_(std::move(manifest)) {}
  Result<bool> Next(const Context& ctx, repository::ManifestEntry& entry) override {
    if (next_ == manifest_->Entries.size()) return false;
    if (auto err = ctx.Err()) return Fail(*err);
    entry = manifest_->Entries[next_++];  // copy-assigned: the strings and the list keep their capacity
    return true;
  }
  int64_t EntriesRead() const override { return static_cast<int64_t>(next_); }

 private:
  std::shared_ptr<const repository::Manifest> manifest_;
  size_t next_ = 0;
};

// The entry stream of a manifest of format 2, its chunks read one at a time through the chunk reader.
class streamEntryReader final : public ManifestEntryReader {
 public:
  streamEntryReader(const repository::EntryStream& stream, ChunkReaderPtr chunks)
      : chunks_(std::move(chunks)),
        buffers_(std::make_shared<ChunkBuffers>()),
        reader_(stream, [chunks = chunks_, buffers = buffers_](const Context& ctx,
                                                               const repository::ChunkReference& reference) {
          return chunks->Read(ctx, reference, *buffers);
        }) {}
  Result<bool> Next(const Context& ctx, repository::ManifestEntry& entry) override {
    return reader_.Next(ctx, entry);
  }
  int64_t EntriesRead() const override { return reader_.EntriesRead(); }

 private:
  ChunkReaderPtr chunks_;
  std::shared_ptr<ChunkBuffers> buffers_;
  EntryStreamReader reader_;
};

}  // namespace

ManifestEntryReaderPtr NewManifestEntryReader(std::shared_ptr<const repository::Manifest> manifest,
                                              ChunkReaderPtr chunks) {
  if (manifest->EntryStream)
    return std::make_unique<streamEntryReader>(*manifest->EntryStream, std::move(chunks));
  return std::make_unique<listEntryReader>(std::move(manifest));
}

Result<ManifestEntryReaderPtr> NewManifestEntryReader(repository::LocalRepositoryPtr repository,
                                                      std::shared_ptr<const repository::SecretSealer> secrets,
                                                      std::shared_ptr<const repository::Manifest> manifest) {
  if (!manifest->EntryStream) return NewManifestEntryReader(std::move(manifest), nullptr);
  auto chunks = NewChunkReader(std::move(repository), std::move(secrets), *manifest);
  if (!chunks) return Fail(chunks.error());
  return NewManifestEntryReader(std::move(manifest), std::move(*chunks));
}

}  // namespace holdrim::backupengine
