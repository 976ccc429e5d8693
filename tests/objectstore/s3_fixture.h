// Shared pieces of the suites of repositories in object storage: buckets of their own on the process's
// Ceph cluster (or on the store in the test process), the settings that reach them, and backups committed
// through a session with a real entry stream, as a backup run would write them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "backupengine/entry_stream.h"
#include "backupengine/referenced_chunks.h"
#include "backupengine/transform.h"
#include "objectstore/ceph_cluster.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secretstore.h"
#include "repository/repository.h"

namespace holdrim::testing {

// A bucket name no other test of any process uses.
inline std::string UniqueBucket(const std::string& what) {
  static std::atomic<int> next{0};
  return "r-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// The environment of a command that reaches the cluster with the right (or a wrong) secret.
inline std::map<std::string, std::string> CephEnvironment(const CephCluster& ceph,
                                                          const std::string& secret = {}) {
  return {{"AWS_ACCESS_KEY_ID", ceph.AccessKeyID},
          {"AWS_SECRET_ACCESS_KEY", secret.empty() ? ceph.SecretAccessKey : secret}};
}

// Settings of a repository on the cluster's HTTPS listener, its certificate trusted through the CA file.
inline repository::ObjectStoreSettings CephSettings(const CephCluster& ceph, const std::string& secret = {}) {
  repository::ObjectStoreSettings s;
  s.CAFile = ceph.CAFile;
  const auto env = CephEnvironment(ceph, secret);
  s.Environment = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// A key ring of one version, the 32 bytes 0x01 as "v1".
inline std::shared_ptr<const crypto::SecretStore> TestSecrets() {
  crypto::SecretKeyRing ring{{"v1", std::vector<std::byte>(32, std::byte{1})}};
  return *crypto::NewLocalSecretStore(ring, "v1");
}

// Hands the entry stream's chunks to the session as stream chunks.
class SessionStreamSink final : public backupengine::StreamChunkSink {
 public:
  SessionStreamSink(repository::LocalRepository& repo, repository::Writer& writer)
      : repo_(repo), writer_(writer) {}
  Result<bool> HasStreamChunk(const Context& ctx, std::string_view id) override {
    return repo_.HasChunk(ctx, id);
  }
  Result<bool> StoreStreamChunk(const Context& ctx, std::string_view id, std::span<const std::byte> block,
                                int64_t plainLength) override {
    auto stored =
        writer_.WriteTransformedChunk(ctx, id, block, plainLength, {.Kind = repository::ChunkKind::Stream});
    if (!stored) return Fail(stored.error());
    return stored->NewlyWritten;
  }

 private:
  repository::LocalRepository& repo_;
  repository::Writer& writer_;
};

// Commits a backup of the files (path to content; each content one chunk, compressed, sealed with the data
// key when `encrypt`) through a session and a real entry stream. The commit's error, if any.
inline Status CommitFiles(repository::LocalRepository& repo, const std::string& backupID,
                          const std::map<std::string, std::string>& files, bool encrypt = false) {
  const Context ctx = Context::Background();
  std::vector<std::byte> key;
  if (encrypt) {
    auto k = repo.LoadOrCreateDataKey(ctx, *TestSecrets());
    if (!k) return Fail(k.error());
    key = *k;
  }
  auto transformer = backupengine::NewChunkTransformer(backupengine::CompressionBalanced, key);
  if (!transformer) return Fail(transformer.error());
  auto writer = repo.BeginBackup(ctx, backupID);
  if (!writer) return Fail(writer.error());
  SessionStreamSink sink(repo, **writer);
  backupengine::EntryStreamWriter stream(**transformer, sink);
  for (const auto& [path, content] : files) {
    repository::ManifestEntry e;
    e.Path = path;
    e.EntryType = repository::EntryTypeFile;
    e.Mode = "0644";
    e.ModifiedAt = TimePoint::FromUnix(1'700'000'000);
    const auto plain = std::as_bytes(std::span(content.data(), content.size()));
    e.SizeBytes = static_cast<int64_t>(plain.size());
    e.ContentHash = crypto::Sha256Hex(plain);
    if (!plain.empty()) {
      const auto block = (*transformer)->Transform(plain);
      auto stored = (*writer)->WriteTransformedChunk(ctx, e.ContentHash, block.Block, e.SizeBytes, {});
      if (!stored) return Fail(stored.error());
      e.Chunks.push_back({e.ContentHash, 0, e.SizeBytes, static_cast<int64_t>(block.Block.size()), ""});
    }
    if (auto st = stream.Add(ctx, e); !st) return st;
  }
  auto finished = stream.Finish(ctx);
  if (!finished) return Fail(finished.error());
  repository::Manifest m;
  m.Source.SourceType = "filesystem";
  m.Source.SourceID = "/test";
  m.Source.SourceName = "test";
  m.CompressionAlgorithm = "zstd";
  if (encrypt) m.EncryptionKeyVersion = "v1";
  m.CreatedByVersion = "holdrim-test";
  m.EntryStream = std::move(*finished);
  if (auto st = (*writer)->Commit(ctx, &m); !st) {
    (void)(*writer)->Abort(ctx);
    return st;
  }
  return {};
}

}  // namespace holdrim::testing
