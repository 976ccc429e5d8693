// Backups of format 2 made by hand, as the engine makes them: each file's content stored as data chunks of a
// fixed size through the session, the entries written as an entry stream whose chunks go through the same
// session as stream chunks, the manifest naming the stream. The suites of prune and verify build their
// repositories with it, small packs included, so that several packs and index files come about.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backupengine/entry_stream.h"
#include "backupengine/transform.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secretstore.h"
#include "repository/repository.h"

namespace holdrim::backupengine::testing {

// One entry: a file (its content cut into chunks of `chunkSize` bytes), a directory or a symbolic link.
struct HandFile {
  std::string path;
  std::string content;
  std::string type = repository::EntryTypeFile;
  size_t chunkSize = 0;  // 0: one chunk
  std::string linkTarget;
  std::string contentHash;  // empty: the content's own
};

// The stream chunks of the backup go through the session like the engine's do.
class SessionStreamSink final : public StreamChunkSink {
 public:
  SessionStreamSink(repository::LocalRepository& repo, repository::Writer& writer)
      : repo_(repo), writer_(writer) {}
  Result<bool> HasStreamChunk(const Context& ctx, std::string_view identifier) override {
    return repo_.HasChunk(ctx, identifier);
  }
  Result<bool> StoreStreamChunk(const Context& ctx, std::string_view identifier,
                                std::span<const std::byte> storedBlock, int64_t plainLength) override {
    auto stored = writer_.WriteTransformedChunk(ctx, identifier, storedBlock, plainLength,
                                                {.Kind = repository::ChunkKind::Stream});
    if (!stored) return Fail(stored.error());
    return stored->NewlyWritten;
  }

 private:
  repository::LocalRepository& repo_;
  repository::Writer& writer_;
};

// The key ring the suites seal encrypted backups with.
inline std::shared_ptr<const crypto::SecretStore> TestSecrets() {
  crypto::SecretKeyRing ring{{"v1", std::vector<std::byte>(32, std::byte{7})}};
  return *crypto::NewLocalSecretStore(ring, "v1");
}

// Commits the backup; with `encrypt` its chunks and stream are sealed with the repository's data key.
inline void CommitHandBackup(const repository::LocalRepositoryPtr& repo, const std::string& backupID,
                             std::vector<HandFile> files, bool encrypt = false,
                             const CompressionLevel& level = CompressionOff) {
  const Context ctx = Context::Background();
  std::vector<std::byte> key;
  std::string keyVersion;
  if (encrypt) {
    auto k = repo->LoadOrCreateDataKey(ctx, *TestSecrets());
    ASSERT_TRUE(k) << k.error().Text();
    key = *k;
    keyVersion = *repo->DataKeyVersion();
  }
  auto transformer = NewChunkTransformer(level, key);
  ASSERT_TRUE(transformer) << transformer.error().Text();
  auto writer = repo->BeginBackup(ctx, backupID);
  ASSERT_TRUE(writer) << writer.error().Text();
  SessionStreamSink sink(*repo, **writer);
  // Small stream chunks, so that a stream of a few entries takes several.
  EntryStreamWriter stream(**transformer, sink,
                           ChunkerOptions{.MinimumSize = 64, .MaximumSize = 512, .BoundaryMask = 0x3F});
  std::sort(files.begin(), files.end(), [](const HandFile& a, const HandFile& b) { return a.path < b.path; });
  for (const auto& f : files) {
    repository::ManifestEntry e;
    e.Path = f.path;
    e.EntryType = f.type;
    e.Mode = f.type == repository::EntryTypeSymlink ? "0777" : "0644";
    e.ModifiedAt = TimePoint::FromUnix(1'700'000'000, 5);
    e.LinkTarget = f.linkTarget;
    if (f.type == repository::EntryTypeFile) {
      const auto bytes = AsBytes(f.content);
      const size_t size = f.chunkSize == 0 ? std::max<size_t>(bytes.size(), 1) : f.chunkSize;
      for (size_t at = 0; at < bytes.size(); at += size) {
        const auto piece = bytes.subspan(at, std::min(size, bytes.size() - at));
        const std::string id = crypto::Sha256Hex(piece);
        const auto block = (*transformer)->Transform(piece);
        auto stored =
            (*writer)->WriteTransformedChunk(ctx, id, block.Block, static_cast<int64_t>(piece.size()));
        ASSERT_TRUE(stored) << stored.error().Text();
        e.Chunks.push_back({id, static_cast<int64_t>(at), static_cast<int64_t>(piece.size()), 0, ""});
      }
      e.SizeBytes = static_cast<int64_t>(bytes.size());
      e.ContentHash = f.contentHash.empty() ? crypto::Sha256Hex(bytes) : f.contentHash;
    }
    auto st = stream.Add(ctx, e);
    ASSERT_TRUE(st) << st.error().Text();
  }
  auto record = stream.Finish(ctx);
  ASSERT_TRUE(record) << record.error().Text();
  repository::Manifest m;
  m.Source.SourceType = "filesystem";
  m.Source.SourceID = "/hand";
  m.Source.SourceName = "hand";
  m.EntryStream = *record;
  m.CreatedByVersion = "holdrim-test";
  m.CompressionAlgorithm = (*transformer)->AlgorithmNames().first;
  if (encrypt) {
    m.EncryptionKeyVersion = keyVersion;
    m.Source.Attributes["holdrim.encryption_algorithm"] = (*transformer)->AlgorithmNames().second;
  }
  auto committed = (*writer)->Commit(ctx, &m);
  ASSERT_TRUE(committed) << committed.error().Text();
}

}  // namespace holdrim::backupengine::testing
