/*
 * Runs whole backups against a real repository in a temporary directory and checks what they leave
 * behind: the result, the manifest, the stored chunks, the journal and staging files, and the log.
 * The fixture creates the repository, and its helpers build engines, options and in-memory
 * sources, so a test mostly hands sources to Backup and then reads the manifest back. Chunk
 * content is checked by restoring it through a transformer with the same level and key as the run.
 * Failing runs are checked by error text and by the absence of a manifest, journal and staging
 * directory. Engines made in one test share the repository, so later runs see the chunks and data
 * key of earlier ones.
 */
#include "backupengine/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backupengine/entry_stream.h"
#include "backupengine/internal/engine.h"
#include "backupengine/random_bytes.h"
#include "platform/crypto/hash.h"

namespace holdrim::backupengine {
namespace {

namespace fs = std::filesystem;
using repository::ChunkReference;
using repository::Manifest;

// Owns its bytes and counts how often it was read.
class BytesReader final : public Reader {
 public:
  // The default limit of SIZE_MAX is out of reach for the read position, so such a reader ends
  // with ErrEOF. A limit of 0 fails on the first read, before a single byte is delivered.
  explicit BytesReader(std::vector<std::byte> data, size_t failAfter = SIZE_MAX)
      : data_(std::move(data)), failAfter_(failAfter) {}
  // The failure check comes before the end check, so a limit equal to the data size gives the
  // error and not ErrEOF. The limit also caps the piece size: with 45000 and a large buffer,
  // exactly 45000 bytes come out before the next call fails.
  Result<size_t> Read(std::span<std::byte> buf) override {
    ++reads;
    if (pos_ >= failAfter_) return Fail("eingabe-/ausgabefehler");
    if (pos_ == data_.size()) return Fail(ErrEOF);
    size_t n = std::min({buf.size(), data_.size() - pos_, failAfter_ - pos_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  // Public so that a test can prove a source was left alone. It counts calls, including those that
  // end in an error or ErrEOF.
  int reads = 0;

 private:
  std::vector<std::byte> data_;
  size_t failAfter_;
  size_t pos_ = 0;
};

// A stand-in for the secret store: "seals" by reversing the bytes, under a fixed key version.
class ReversingSealer final : public repository::SecretSealer {
 public:
  // A length of 0 means that the opened value keeps its own length. Any other value makes Decrypt
  // cut or pad its result, which is how a test gets a data key of the wrong size.
  explicit ReversingSealer(size_t openedLength = 0) : openedLength_(openedLength) {}
  Result<repository::SealedValue> Encrypt(std::span<const std::byte> plain) const override {
    return repository::SealedValue{std::vector<std::byte>(plain.rbegin(), plain.rend()), "schluessel-7"};
  }
  // Reversing twice restores the input, so a value sealed by one instance can be opened by
  // another. The key version is ignored.
  Result<std::vector<std::byte>> Decrypt(std::span<const std::byte> sealed, std::string_view) const override {
    std::vector<std::byte> plain(sealed.rbegin(), sealed.rend());
    if (openedLength_ != 0) plain.resize(openedLength_);
    return plain;
  }

 private:
  size_t openedLength_;
};

// Small limits let files of a few dozen KiB split into several chunks. At most 16384 bytes per
// chunk means that 200 KiB (204800 bytes) gives at least 13 chunks, while the default minimum of
// 256 KiB would keep the same file in one piece.
const ChunkerOptions kSmallChunks{.MinimumSize = 2048, .MaximumSize = 16384, .BoundaryMask = 0x1FFF};

class EngineTest : public testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body but still run TearDown, which is
  // why TearDown checks repo_ before closing it. mkdtemp writes the final name into its argument,
  // so the template has to be a writable array and not a string literal.
  void SetUp() override {
    char tmpl[] = "/tmp/engine-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = repository::Create(Context::Background(), (fs::path(dir_) / "repo").string(), nullptr, {});
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    logger_ = logging::New(log_, "test", "info", "json");
  }
  // The repository is closed before its directory is removed. The result of Close is dropped on
  // purpose, since a test has made its checks by then.
  void TearDown() override {
    if (repo_) (void)repo_->Close();
    fs::remove_all(dir_);
  }

  // Each call gives a new engine over the same repository and logger. A null sealer stands for an
  // engine without a secret store, which refuses encrypted runs with ErrNoSecretStore.
  Engine MakeEngine(std::shared_ptr<const repository::SecretSealer> sealer = nullptr) {
    return NewEngine(repo_, std::move(sealer), logger_);
  }
  // The identifier names the manifest, journal and staging paths, so each run within a test uses
  // its own. The worker count of 2 and the level "balanced" reappear in the log checks.
  BackupOptions Options(const std::string& id) {
    BackupOptions o;
    o.BackupID = id;
    o.CompressionLevel = "balanced";
    o.WorkerCount = 2;
    o.Chunking = kSmallChunks;
    o.CreatedByVersion = "test";
    o.Source.SourceType = "filesystem";
    o.Source.SourceID = "/daten";
    o.Source.SourceName = "daten";
    return o;
  }
  // The size hint is what the source announces, and it may differ from the real length to imitate
  // a file that changed after it was listed; a negative hint means the real length. The size is
  // taken before the data is moved into the reader. Copies of the source share that one reader and
  // its position, so a second run over the same content needs a new source.
  static BackupSource File(const std::string& path, std::vector<std::byte> data, int64_t sizeHint = -1) {
    BackupSource s;
    s.Path = path;
    s.EntryType = "file";
    s.SizeBytes = sizeHint >= 0 ? sizeHint : static_cast<int64_t>(data.size());
    s.Mode = "0644";
    s.Reader = std::make_shared<BytesReader>(std::move(data));
    return s;
  }
  // Joins the restored chunks in the order of the manifest entry. The transformer must suit the
  // way the chunks were written, above all the key. Identifiers are the SHA-256 of the plain
  // bytes, not of the stored form, so each chunk is checked on its own before the caller compares
  // the whole.
  std::vector<std::byte> ReadBack(const repository::ManifestEntry& e, const ChunkTransformer& t) {
    std::vector<std::byte> out;
    for (const auto& ref : e.Chunks) {
      auto stored = repo_->ReadStoredChunk(Context::Background(), ref.Identifier, ref.StoredDigest);
      EXPECT_TRUE(stored);
      auto plain = t.Restore(*stored);
      EXPECT_TRUE(plain) << plain.error().Text();
      EXPECT_EQ(crypto::Sha256Hex(*plain), ref.Identifier);
      out.insert(out.end(), plain->begin(), plain->end());
    }
    return out;
  }
  // No session is left open and no manifest was written for the identifier.
  void ExpectNothingCommitted(const std::string& id) {
    EXPECT_FALSE(fs::exists(fs::path(repo_->RootPath()) / "manifests" / (id + ".manifest.json")));
    EXPECT_FALSE(fs::exists(fs::path(repo_->RootPath()) / "journals" / (id + ".journal.json")));
    EXPECT_FALSE(fs::exists(fs::path(repo_->RootPath()) / "staging" / id));
    auto backups = repo_->ListBackups(Context::Background());
    ASSERT_TRUE(backups);
    for (const auto& b : *backups) EXPECT_NE(b.BackupID, id);
  }
  // Works on a copy of the log text taken at the time of the call and keeps the order of logging,
  // so back() is the latest match. Each log line has to be a complete JSON object, otherwise parse
  // throws and the test fails.
  std::vector<nlohmann::json> LogRecords(const std::string& msg) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(log_.text);
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["msg"] == msg) out.push_back(j);
    }
    return out;
  }

  std::string dir_;
  repository::LocalRepositoryPtr repo_;
  // Declared before the logger that writes into it: members are destroyed in reverse order, so the
  // text buffer outlives the logger.
  StringWriter log_;
  logging::LoggerPtr logger_;
};

// One run over the entry types and their edge cases. The directory and the symlink carry no data,
// the empty file has no chunks but does have a hash, and the link target set on a regular file is
// dropped.
TEST_F(EngineTest, BacksUpFilesDirectoriesAndLinks) {
  const auto content = RandomBytes(200 * 1024, 1);
  const auto grown = RandomBytes(150, 2);
  std::vector<BackupSource> sources;
  BackupSource dir;
  dir.Path = "ordner";
  dir.EntryType = "directory";
  dir.Mode = "0755";
  sources.push_back(dir);
  sources.push_back(File("ordner/daten.bin", content));
  auto withLink = File("ordner/leer.txt", {});
  withLink.LinkTarget = "wird-ignoriert";
  sources.push_back(withLink);
  // Announces 100 bytes but holds 150. The reader decides, so the entry and the byte count both
  // have to show 150.
  sources.push_back(File("ordner/gewachsen.txt", grown, 100));
  BackupSource link;
  link.Path = "ordner/verweis";
  link.EntryType = "symlink";
  link.LinkTarget = "daten.bin";
  sources.push_back(link);

  auto result = MakeEngine().Backup(Context::Background(), sources, Options("erstes"));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->BackupID, "erstes");
  EXPECT_EQ(result->EntryCount, 5);
  EXPECT_FALSE(result->Encrypted);
  EXPECT_EQ(result->CompressionAlgorithm, "zstd");
  // Only bytes that were read count: 204800 from the large file plus 150 from the grown one give
  // 204950. The announced 100 would give a different sum.
  EXPECT_EQ(result->Progress.BytesProcessed, static_cast<int64_t>(content.size() + grown.size()));
  EXPECT_EQ(result->Progress.ChunksReused, 0);

  auto manifest = repo_->ReadManifest(Context::Background(), "erstes");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->CompressionAlgorithm, "zstd");
  EXPECT_TRUE(manifest->EncryptionKeyVersion.empty());
  EXPECT_TRUE(manifest->Source.Attributes.empty());
  EXPECT_EQ(manifest->CreatedByVersion, "test");
  ASSERT_EQ(manifest->Entries.size(), 5u);
  const auto& e = manifest->Entries;
  EXPECT_EQ(e[0].Path, "ordner");
  EXPECT_EQ(e[0].SizeBytes, 0);
  EXPECT_TRUE(e[0].Chunks.empty());
  EXPECT_TRUE(e[0].ContentHash.empty());
  EXPECT_EQ(e[0].Mode, "0755");

  auto t = *NewChunkTransformer("balanced", {});
  EXPECT_EQ(e[1].SizeBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(e[1].ContentHash, crypto::Sha256Hex(content));
  EXPECT_GT(e[1].Chunks.size(), 3u);
  EXPECT_EQ(ReadBack(e[1], *t), content);

  EXPECT_EQ(e[2].SizeBytes, 0);
  EXPECT_TRUE(e[2].Chunks.empty());
  // An empty file that was read gets the hash of zero bytes, while the directory above has no hash
  // at all. This keeps "read and empty" apart from "has no content".
  EXPECT_EQ(e[2].ContentHash, crypto::Sha256Hex(std::string_view()));
  EXPECT_TRUE(e[2].LinkTarget.empty());

  EXPECT_EQ(e[3].SizeBytes, 150);  // what was read, not what was announced
  EXPECT_EQ(ReadBack(e[3], *t), grown);

  EXPECT_EQ(e[4].EntryType, "symlink");
  EXPECT_EQ(e[4].LinkTarget, "daten.bin");
  EXPECT_EQ(e[4].SizeBytes, 0);

  auto started = LogRecords("backup gestartet");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["component"], "backup-engine");
  EXPECT_EQ(started[0]["backup_id"], "erstes");
  EXPECT_EQ(started[0]["quellen"], 5);
  EXPECT_EQ(started[0]["arbeiter"], 2);
  EXPECT_EQ(started[0]["kompression"], "balanced");
  EXPECT_EQ(started[0]["verschluesselt"], false);
  EXPECT_EQ(started[0]["bandbreite"], "unbegrenzt");
  auto finished = LogRecords("backup abgeschlossen");
  ASSERT_FALSE(finished.empty());
  const auto& fin = finished.back();
  EXPECT_EQ(fin["bytes_verarbeitet"], result->Progress.BytesProcessed);
  EXPECT_EQ(fin["chunks_neu"], result->Progress.ChunksWritten);
  // The duration differs from run to run, so only its presence is checked.
  EXPECT_TRUE(fin.contains("dauer"));
}

TEST_F(EngineTest, EncryptsWithTheRepositoryDataKey) {
  auto sealer = std::make_shared<ReversingSealer>();
  auto content = RandomBytes(64 * 1024, 3);
  // The run of equal bytes would compress very well. With the level "off" it still has to be
  // stored uncompressed, which is why all written chunks are expected to count as incompressible
  // further down.
  std::fill(content.begin(), content.begin() + 30000, std::byte{'q'});
  auto options = Options("geheim");
  options.Encrypt = true;
  options.CompressionLevel = "off";
  // The second attribute collides with the one the engine sets for encrypted runs. The manifest
  // must show the engine's "aes-256-gcm" and not the caller's "keins", while the unrelated
  // attribute passes through.
  options.Source.Attributes = {{"abteilung", "buchhaltung"}, {"holdrim.encryption_algorithm", "keins"}};
  // The limit is in bytes per second, and the log shows it in units of 1024 * 1024 bytes: 67108864
  // / 1048576 is printed as "64.0 MB/s". It is high enough not to slow the test noticeably.
  auto limiter = ratelimit::NewLimiter(64 * 1024 * 1024);
  ASSERT_TRUE(limiter);
  options.Limiter = *limiter;
  std::vector<Progress> seen;
  options.ProgressCallback = [&](Progress p) { seen.push_back(p); };

  auto result = MakeEngine(sealer).Backup(Context::Background(), {File("a.bin", content)}, options);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->Encrypted);
  EXPECT_TRUE(result->CompressionAlgorithm.empty());
  ASSERT_FALSE(seen.empty());  // at least the final report
  EXPECT_EQ(seen.back(), result->Progress);
  EXPECT_EQ(result->Progress.ChunksIncompressible, result->Progress.ChunksWritten);

  auto manifest = repo_->ReadManifest(Context::Background(), "geheim");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->EncryptionKeyVersion, "schluessel-7");
  EXPECT_TRUE(manifest->CompressionAlgorithm.empty());
  EXPECT_EQ(manifest->Source.Attributes,
            (std::map<std::string, std::string>{{"abteilung", "buchhaltung"},
                                                {"holdrim.encryption_algorithm", "aes-256-gcm"}}));
  EXPECT_EQ(LogRecords("backup gestartet")[0]["bandbreite"], "64.0 MB/s");

  // The run has already created the data key, so this call opens the stored one. It needs a sealer
  // that reverses what the first one did; here it is the same object.
  auto key = repo_->LoadOrCreateDataKey(Context::Background(), *sealer);
  ASSERT_TRUE(key);
  auto withKey = *NewChunkTransformer("off", *key);
  EXPECT_EQ(ReadBack(manifest->Entries[0], *withKey), content);
  auto withoutKey = *NewChunkTransformer("off", {});
  const auto& ref = manifest->Entries[0].Chunks[0];
  auto stored = repo_->ReadStoredChunk(Context::Background(), ref.Identifier, ref.StoredDigest);
  ASSERT_TRUE(stored);
  auto opened = withoutKey->Restore(*stored);
  // Restoring without the key may either fail or return other bytes, and both are accepted. What
  // must not come back is the plain content, so the comparison takes the first LogicalLength bytes
  // of the file, the range covered by its first chunk.
  EXPECT_TRUE(!opened ||
              *opened != std::vector<std::byte>(content.begin(), content.begin() + ref.LogicalLength));

  // Without Encrypt no key is used even though the engine has a secret store.
  auto plain = MakeEngine(sealer).Backup(Context::Background(), {File("b.bin", RandomBytes(5000, 4))},
                                         Options("offen"));
  ASSERT_TRUE(plain);
  auto plainManifest = repo_->ReadManifest(Context::Background(), "offen");
  ASSERT_TRUE(plainManifest);
  EXPECT_TRUE(plainManifest->EncryptionKeyVersion.empty());
  EXPECT_FALSE(plainManifest->Source.Attributes.contains("holdrim.encryption_algorithm"));
}

TEST_F(EngineTest, ReusesChunksOfTheParentWithoutReading) {
  const auto content = RandomBytes(100 * 1024, 5);
  ASSERT_TRUE(MakeEngine().Backup(Context::Background(), {File("f", content)}, Options("eltern")));
  auto parent = repo_->ReadManifest(Context::Background(), "eltern");
  ASSERT_TRUE(parent);
  const auto& parentEntry = parent->Entries[0];

  // The reader holds 10 unrelated bytes as a trap: if the engine read it, the read counter, the
  // processed bytes and the content would all give it away. The pointer to the concrete reader is
  // kept to look at that counter after the run.
  auto reused = File("f", RandomBytes(10, 6));
  auto reader = std::static_pointer_cast<BytesReader>(reused.Reader);
  reused.ReusedChunks = parentEntry.Chunks;
  reused.ContentHash = parentEntry.ContentHash;
  BackupSource emptyUnchanged;  // an unchanged empty file: neither chunks nor reader
  emptyUnchanged.Path = "leer";
  emptyUnchanged.EntryType = "file";
  emptyUnchanged.ContentHash = crypto::Sha256Hex(std::string_view());
  auto options = Options("kind");
  options.ParentBackupID = "eltern";
  options.BackupType = "incremental";
  auto result = MakeEngine().Backup(Context::Background(), {reused, emptyUnchanged}, options);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(reader->reads, 0);
  // Reused chunks have their own counters. They add nothing to BytesProcessed, and in the manifest
  // statistics they count neither as written nor as deduplicated.
  EXPECT_EQ(result->Progress.ChunksReused, static_cast<int64_t>(parentEntry.Chunks.size()));
  EXPECT_EQ(result->Progress.BytesReused, static_cast<int64_t>(content.size()));
  EXPECT_EQ(result->Progress.BytesProcessed, 0);

  auto child = repo_->ReadManifest(Context::Background(), "kind");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->ParentBackupID, "eltern");
  EXPECT_EQ(child->BackupType, "incremental");
  const auto& e = child->Entries[0];
  // The size comes from the reused chunks, 102400 bytes, and not from the 10 bytes the source
  // announced.
  EXPECT_EQ(e.SizeBytes, static_cast<int64_t>(content.size()));
  EXPECT_EQ(e.ContentHash, parentEntry.ContentHash);
  ASSERT_EQ(e.Chunks.size(), parentEntry.Chunks.size());
  for (size_t i = 0; i < e.Chunks.size(); ++i) {
    EXPECT_EQ(e.Chunks[i].Identifier, parentEntry.Chunks[i].Identifier);
    EXPECT_EQ(e.Chunks[i].StoredDigest, parentEntry.Chunks[i].StoredDigest);
    EXPECT_EQ(e.Chunks[i].StoredLength, parentEntry.Chunks[i].StoredLength);
  }
  EXPECT_EQ(child->Entries[1].SizeBytes, 0);
  // The hash supplied with the empty source is not carried over: without chunks and without a
  // reader, the entry ends up with no content hash.
  EXPECT_TRUE(child->Entries[1].ContentHash.empty());
  EXPECT_TRUE(child->Entries[1].Chunks.empty());
  EXPECT_EQ(child->Statistics.ChunksWritten, 0);
  EXPECT_EQ(child->Statistics.ChunksDeduplicated, 0);
}

TEST_F(EngineTest, MissingReusedChunkAbortsTheRun) {
  const auto content = RandomBytes(60 * 1024, 7);
  ASSERT_TRUE(MakeEngine().Backup(Context::Background(), {File("f", content)}, Options("eltern")));
  auto parent = repo_->ReadManifest(Context::Background(), "eltern");
  ASSERT_TRUE(parent);
  auto chunks = parent->Entries[0].Chunks;
  // 60 KiB (61440 bytes) at no more than 16384 bytes per chunk gives at least 4 chunks, so the
  // removed one has neighbours on both sides.
  ASSERT_GT(chunks.size(), 2u);
  const auto& gone = chunks[1];
  // Chunk files lie two directory levels deep, named after the first four characters of the
  // identifier: one that starts with "abcd" is at chunks/ab/cd/. remove returns false when there
  // is no such file, so the assertion also proves that the path was right.
  ASSERT_TRUE(fs::remove(fs::path(repo_->RootPath()) / "chunks" / gone.Identifier.substr(0, 2) /
                         gone.Identifier.substr(2, 2) / gone.Identifier));

  BackupSource reused;
  reused.Path = "f%w";  // a placeholder-like path stays as it is
  reused.EntryType = "file";
  reused.ReusedChunks = chunks;
  // A new file comes first, so the run has ordinary work to do before it meets the missing chunk.
  // The error must name both the object and the block.
  auto result = MakeEngine().Backup(Context::Background(), {File("neu", RandomBytes(9000, 8)), reused},
                                    Options("kind"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrReusedChunkMissing));
  EXPECT_EQ(result.error().Text(),
            "ein aus dem elternbackup übernommener block fehlt im repository (objekt \"f%w\", block " +
                gone.Identifier + ")");
  ExpectNothingCommitted("kind");
  // The other chunks are untouched.
  for (const auto& ref : chunks) {
    if (ref.Identifier == gone.Identifier) continue;
    EXPECT_TRUE(repo_->ReadStoredChunk(Context::Background(), ref.Identifier, ref.StoredDigest));
  }
}

// Many files of one run, read through one pipeline while earlier files are still being stored: the
// manifest keeps the order of the sources, and each entry has its own chunks and content hash.
TEST_F(EngineTest, ManyFilesKeepTheirOrderAndTheirOwnContent) {
  std::vector<BackupSource> sources;
  std::vector<std::vector<std::byte>> contents;
  for (int i = 0; i < 60; ++i) {
    const size_t sizes[] = {0, 700, 2048, 5000, 60000};
    // Adding i makes the sizes differ within each group: i = 5 gives 5 bytes and i = 4 gives
    // 60004, and only i = 0 is really empty. The seed differs per file, so chunks mixed up between
    // files would show in the hash.
    contents.push_back(RandomBytes(sizes[i % 5] + static_cast<size_t>(i), 300 + i));
    sources.push_back(File(fmt::format("datei-{:02}", i), contents.back()));
    // Directories follow the files with i = 0, 7, ... 56, nine in all, which makes 69 sources.
    // They have no content to read and could overtake files in the pipeline, so they put the order
    // to the test.
    if (i % 7 == 0) {
      BackupSource d;
      d.Path = fmt::format("verzeichnis-{:02}", i);
      d.EntryType = "directory";
      sources.push_back(d);
    }
  }
  auto result = MakeEngine().Backup(Context::Background(), sources, Options("viele"));
  ASSERT_TRUE(result) << result.error().Text();
  auto manifest = repo_->ReadManifest(Context::Background(), "viele");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  ASSERT_EQ(manifest->Entries.size(), sources.size());
  auto t = *NewChunkTransformer("balanced", {});
  // Counts files only. The directories in between shift the source index, so it cannot be used to
  // look up the contents.
  size_t file = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& e = manifest->Entries[i];
    EXPECT_EQ(e.Path, sources[i].Path);
    if (sources[i].EntryType != "file") continue;
    EXPECT_EQ(e.ContentHash, crypto::Sha256Hex(contents[file])) << e.Path;
    EXPECT_EQ(e.SizeBytes, static_cast<int64_t>(contents[file].size())) << e.Path;
    EXPECT_EQ(ReadBack(e, *t), contents[file]) << e.Path;
    ++file;
  }
}

// A later source that fails does not hide an earlier one that fails too: the first failing source in the
// order of the sources is reported.
TEST_F(EngineTest, FirstFailingSourceInOrderIsReported) {
  std::vector<BackupSource> sources{File("a", RandomBytes(30000, 40))};
  BackupSource early = File("b", {});
  early.Reader = std::make_shared<BytesReader>(RandomBytes(50000, 41), 45000);
  sources.push_back(early);
  BackupSource later = File("c", {});
  // This source fails on its first read, whereas "b" delivers 45000 bytes first. The later source
  // may therefore fail earlier in time, and the error must still name "b".
  later.Reader = std::make_shared<BytesReader>(RandomBytes(500, 42), 0);
  sources.push_back(later);
  auto result = MakeEngine().Backup(Context::Background(), sources, Options("zuerst"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "die quelle \"b\" konnte nicht gesichert werden: die quelle konnte nicht gelesen werden: "
            "eingabe-/ausgabefehler");
  ExpectNothingCommitted("zuerst");
}

TEST_F(EngineTest, SourceFailingMidReadAbortsAndKeepsStoredChunks) {
  const auto content = RandomBytes(120 * 1024, 9);
  std::vector<BackupSource> sources{File("gut", RandomBytes(40 * 1024, 10))};
  BackupSource bad = File("schlecht", {});
  // Fails after 71680 of 122880 bytes, so some chunks of this source can be cut before the error
  // appears.
  bad.Reader = std::make_shared<BytesReader>(content, 70 * 1024);
  sources.push_back(bad);
  auto result = MakeEngine().Backup(Context::Background(), sources, Options("kaputt"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "die quelle \"schlecht\" konnte nicht gesichert werden: die quelle konnte nicht gelesen werden: "
            "eingabe-/ausgabefehler");
  ExpectNothingCommitted("kaputt");
  // A later run over the same content finds the chunks stored before the failure intact.
  auto again = MakeEngine().Backup(Context::Background(), {File("gut", RandomBytes(40 * 1024, 10))},
                                   Options("wieder"));
  ASSERT_TRUE(again) << again.error().Text();
  // The same seed gives the same bytes and so the same chunk identifiers. Zero written chunks
  // shows that the aborted run left all chunks of "gut" in the repository; reading them back shows
  // that they are usable.
  EXPECT_EQ(again->Progress.ChunksWritten, 0);
  auto manifest = repo_->ReadManifest(Context::Background(), "wieder");
  ASSERT_TRUE(manifest);
  auto t = *NewChunkTransformer("balanced", {});
  EXPECT_EQ(ReadBack(manifest->Entries[0], *t), RandomBytes(40 * 1024, 10));
}

TEST_F(EngineTest, RefusesBadRequestsBeforeAnySession) {
  auto engine = MakeEngine();
  auto none = engine.Backup(Context::Background(), {}, Options("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "es wurde keine quelle zum sichern angegeben");

  auto options = Options("verschluesselt");
  options.Encrypt = true;
  auto noStore = engine.Backup(Context::Background(), {File("f", RandomBytes(100, 1))}, options);
  ASSERT_FALSE(noStore);
  EXPECT_TRUE(noStore.error().SameAs(ErrNoSecretStore));
  // The refusal has to come before a data key is created, otherwise a refused request would leave
  // a key file behind.
  EXPECT_FALSE(fs::exists(fs::path(repo_->RootPath()) / "metadata" / "data-key.json"));

  auto negative = Options("negativ");
  negative.WorkerCount = -1;
  auto badWorkers = engine.Backup(Context::Background(), {File("f", RandomBytes(100, 1))}, negative);
  ASSERT_FALSE(badWorkers);
  EXPECT_EQ(badWorkers.error().Text(), "die zahl der arbeiter muss positiv sein, war -1");

  // A data key that opens to the wrong length.
  auto first = MakeEngine(std::make_shared<ReversingSealer>());
  options.BackupID = "mit-schluessel";
  // This run has to succeed first, because it creates the data key that the next engine opens. The
  // options still have Encrypt set from the case above.
  ASSERT_TRUE(first.Backup(Context::Background(), {File("f", RandomBytes(100, 1))}, options));
  options.BackupID = "kurzer-schluessel";
  // The sealer returns the stored key with 16 bytes, while AES-256 needs 32. The run must stop
  // with the key error and not encrypt with a shortened key.
  auto shortKey = MakeEngine(std::make_shared<ReversingSealer>(16))
                      .Backup(Context::Background(), {File("f", RandomBytes(100, 2))}, options);
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(Is(shortKey.error(), repository::ErrDataKeyUnavailable)) << shortKey.error().Text();

  for (const char* id : {"x", "verschluesselt", "negativ", "kurzer-schluessel"}) ExpectNothingCommitted(id);
  // This also covers the successful run in between: a committed session leaves no journal either.
  EXPECT_TRUE(fs::is_empty(fs::path(repo_->RootPath()) / "journals"));
}

TEST_F(EngineTest, CancelledContextAbortsTheSession) {
  const auto ctx = Context::Background().WithCancel();
  // Cancelling before the call keeps the test independent of timing.
  ctx.Cancel();
  auto result = MakeEngine().Backup(ctx, {File("f", RandomBytes(1000, 1))}, Options("abgebrochen"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
  ExpectNothingCommitted("abgebrochen");
}

// A failed commit is not followed by an abort: the journal stays in the state "committing" beside the
// working directory, as the trace of the attempt.
TEST_F(EngineTest, FailedCommitKeepsItsJournal) {
  const fs::path root = repo_->RootPath();
  // The manifest cannot be placed: where its directory belongs there is a file.
  fs::remove_all(root / "manifests");
  // The temporary stream is closed at the end of the statement, so the blocking file is in place
  // before the backup starts.
  std::ofstream(root / "manifests") << "kein verzeichnis";
  auto result =
      MakeEngine().Backup(Context::Background(), {File("f", RandomBytes(5000, 3))}, Options("halb"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Text().starts_with("das manifest konnte nicht abgelegt werden: "))
      << result.error().Text();
  std::ifstream journal(root / "journals" / "halb.journal.json");
  ASSERT_TRUE(journal) << "the journal must stay after a failed commit";
  EXPECT_EQ(nlohmann::json::parse(journal)["state"], "committing");
  EXPECT_TRUE(fs::is_directory(root / "staging" / "halb"));
  // An abort would have written this log message, so its absence confirms that none was tried
  // after the failed commit.
  EXPECT_TRUE(LogRecords("schreibsession abgebrochen").empty());
}

// In format 2 the entries go into the entry stream, which holds them in ascending byte order of their
// paths: a list of sources is taken in that order, a stream of sources that is not in it fails before
// anything is committed.
TEST_F(EngineTest, EntryStreamOfFormat2HoldsThePathsInByteOrder) {
  repository::CreateOptions create;
  create.FormatVersion = repository::FormatVersionPacks;
  // A second repository beside the one of the fixture, in the same temporary directory. TearDown
  // removes its files but closes only repo_, so the test closes this one itself at the end.
  auto made = repository::Create(Context::Background(), (fs::path(dir_) / "repo2").string(), nullptr, create);
  ASSERT_TRUE(made) << made.error().Text();
  const repository::LocalRepositoryPtr repo = *made;
  const Engine engine = NewEngine(repo, nullptr, logger_);
  BackupSource dir;
  dir.Path = "a";
  dir.EntryType = "directory";
  dir.Mode = "0755";
  const std::vector<BackupSource> sources{File("b", RandomBytes(3000, 1)), File("a/x", RandomBytes(40000, 2)),
                                          dir, File("a-c", RandomBytes(10, 3))};
  auto result = engine.Backup(Context::Background(), sources, Options("geordnet"));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->EntryCount, 4);
  auto manifest = repo->ReadManifest(Context::Background(), "geordnet");
  ASSERT_TRUE(manifest) << manifest.error().Text();
  ASSERT_TRUE(manifest->EntryStream);
  EXPECT_TRUE(manifest->Entries.empty());
  // The entries are no longer in the manifest itself, so they are read through the engine, which
  // returns a reader over the stream.
  auto entries = engine.Entries(std::make_shared<const repository::Manifest>(*manifest));
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> paths;
  repository::ManifestEntry e;
  for (;;) {
    // The outer result reports errors, the inner bool tells whether an entry was delivered. The
    // same entry object is filled again on each call, so the path is copied out before the next
    // one.
    auto more = (*entries)->Next(Context::Background(), e);
    ASSERT_TRUE(more) << more.error().Text();
    if (!*more) break;
    paths.push_back(e.Path);
    if (e.Path == "a/x") EXPECT_EQ(e.ContentHash, crypto::Sha256Hex(RandomBytes(40000, 2)));
  }
  // "-" is 0x2D and "/" is 0x2F, so "a-c" comes before "a/x" even though the latter lies inside
  // directory "a". A walk of the tree that finishes "a" first would give a different order.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a-c", "a/x", "b"}));

  class outOfOrder final : public BackupSourceStream {
   public:
    Result<bool> Next(const Context&, BackupSource& source) override {
      if (next_ == 2) return false;
      // Delivers "b" and then "a", after which the counter stands at 2 and the stream ends. File
      // is static, so this local class can call it without a fixture object.
      source = File(next_++ == 0 ? "b" : "a", RandomBytes(100, 4));
      return true;
    }

   private:
    int next_ = 0;
  } unordered;
  auto refused = engine.Backup(Context::Background(), unordered, Options("ungeordnet"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrInvalidEntry)) << refused.error().Text();
  EXPECT_EQ(
      refused.error().Text(),
      "der eintrag kann nicht in den eintragsstrom aufgenommen werden (pfad \"a\"): der pfad folgt nicht in "
      "aufsteigender reihenfolge auf \"b\"");
  EXPECT_FALSE(repo->ReadManifest(Context::Background(), "ungeordnet"));
  EXPECT_FALSE(fs::exists(fs::path(repo->RootPath()) / "journals" / "ungeordnet.journal.json"));
  ASSERT_TRUE(repo->Close());
}

// On a shared key the second map replaces the value, and keys found in only one map are kept: "a"
// turns from "0" to "1" while "b" stays "2".
TEST(MergeAttributesTest, SecondWins) {
  EXPECT_EQ(mergeAttributes({}, {{"a", "1"}}), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(mergeAttributes({{"a", "0"}, {"b", "2"}}, {{"a", "1"}}),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace holdrim::backupengine
