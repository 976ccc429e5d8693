// Chunks of a repository of format 2: sessions write them into packs and index files, the handle finds and
// reads them through the index, readers read the index again when a chunk moved, a repository with a data key
// names its chunks by keyed lookup keys, and the checks see packs, index files and what sessions left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fault_filesystem.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_index.h"
#include "repository/helpers.h"
#include "repository/inspect.h"
#include "repository/internal/format.h"
#include "repository/internal/internals.h"
#include "repository/maintenance.h"
#include "repository/pack.h"
#include "repository/repository.h"

namespace holdrim::repository {
namespace {

using testing::Bg;
using testing::CapturedLog;
using testing::HasImmutableFlag;
using testing::ReadFile;
using testing::ScratchDir;
namespace fs = std::filesystem;

std::string Bytes(int n, size_t size = 0) {
  std::string s = fmt::format("block {} ", n);
  if (s.size() < size) s.resize(size, static_cast<char>('a' + n % 26));
  return s;
}
std::string ID(const std::string& bytes) {
  return crypto::Sha256Hex(bytes);
}
std::span<const std::byte> B(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A sealer that keeps the key as it is (enough for tests of who may open it).
class PlainSealer final : public SecretSealer {
 public:
  Result<SealedValue> Encrypt(std::span<const std::byte> plain) const override {
    return SealedValue{std::vector<std::byte>(plain.begin(), plain.end()), "test"};
  }
  Result<std::vector<std::byte>> Decrypt(std::span<const std::byte> sealed, std::string_view) const override {
    return std::vector<std::byte>(sealed.begin(), sealed.end());
  }
};

class PackStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void Make(CreateOptions options) {
    options.FormatVersion = FormatVersionPacks;
    auto repo = Create(Bg(), Root(), log_.Logger(), options);
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
  }
  std::string Root() const { return dir_ / "repo"; }
  std::string P(const std::string& rel) const { return Root() + "/" + rel; }
  internal::packLimits& Limits(LocalRepository& r) { return internal::repositoryInternals::packs(r)->limits; }
  std::unique_ptr<Writer> Begin(const std::string& id) {
    auto w = repo_->BeginBackup(Bg(), id);
    EXPECT_TRUE(w) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }
  Status Store(Writer& w, const std::string& bytes, ChunkKind kind = ChunkKind::Data, int64_t tag = 0) {
    auto stored = w.WriteTransformedChunk(Bg(), ID(bytes), B(bytes), static_cast<int64_t>(bytes.size()),
                                          {tag, {}, kind});
    if (!stored) return Fail(stored.error());
    return {};
  }
  Status Commit(Writer& w, const std::string& name = "d") {
    Manifest m;
    if (auto st = testing::FillEntries(*repo_, w, m, {ManifestEntry{name, EntryTypeDirectory}}); !st)
      return st;
    return w.Commit(Bg(), &m);
  }
  // The files below a directory of the repository, relative to the root.
  std::vector<std::string> Files(const std::string& dir) const {
    std::vector<std::string> out;
    if (!fs::exists(P(dir))) return out;
    for (const auto& e : fs::recursive_directory_iterator(P(dir))) {
      if (e.is_regular_file()) out.push_back(e.path().string().substr(Root().size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<LocalRepositoryPtr> Reader(std::shared_ptr<const SecretSealer> sealer = nullptr) {
    return Open(Bg(), Root(), OpenOptions{true, nullptr, nullptr, std::move(sealer)});
  }

  ScratchDir dir_;
  CapturedLog log_;
  LocalRepositoryPtr repo_;
};

// A committed session leaves packs named by the SHA-256 of their bytes, data and stream chunks in packs of
// their own, and an index file (named the same way) through which another handle finds and reads every
// chunk with its exact bytes. Nothing of format 1 is there, and stored digests are empty.
TEST_F(PackStoreTest, PacksAndIndexHoldEveryChunkOfACommittedSession) {
  EXPECT_EQ(repo_->GetDescriptor().FormatVersion, 2);
  EXPECT_EQ(repo_->GetDescriptor().ChunkFanoutDepth, 1);
  auto w = Begin("b1");
  std::vector<std::string> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(Bytes(i, i == 7 ? 3 << 20 : 100 + i));
  for (const auto& b : blocks) ASSERT_TRUE(Store(*w, b));
  auto stored = w->WriteTransformedChunk(Bg(), ID(blocks[3]), B(blocks[3]), 1);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->NewlyWritten);
  EXPECT_EQ(stored->StoredDigest, "");
  ASSERT_TRUE(Commit(*w));
  EXPECT_EQ(w->Statistics().ChunksWritten, 41) << "the 40 blocks and the stream";

  for (const char* gone : {"chunks", "verification"}) EXPECT_FALSE(fs::exists(P(gone))) << gone;
  const auto packs = Files("packs");
  ASSERT_EQ(packs.size(), 2u) << "one pack of data, one of the stream";
  std::set<ChunkKind> kinds;
  for (const auto& key : packs) {
    const std::string id = key.substr(key.rfind('/') + 1);
    EXPECT_EQ(key, "packs/" + id.substr(0, 2) + "/" + id);
    EXPECT_EQ(crypto::Sha256Hex(ReadFile(P(key))), id);
    auto table =
        ReadPackTable(Bg(), *repo_->storage(), *crypto::DigestFromHex(id), std::nullopt, ChunkKeys());
    ASSERT_TRUE(table) << table.error().Text();
    for (const auto& e : *table) kinds.insert(e.Kind);
    EXPECT_TRUE(std::all_of(table->begin(), table->end(),
                            [&](const PackEntry& e) { return e.Kind == (*table)[0].Kind; }));
  }
  EXPECT_EQ(kinds.size(), 2u);
  const auto index = Files("chunkindex");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(crypto::Sha256Hex(ReadFile(P(index[0]))), index[0].substr(std::string("chunkindex/").size()));

  auto reader = Reader();
  ASSERT_TRUE(reader) << reader.error().Text();
  for (const auto& b : blocks) {
    EXPECT_TRUE(*(*reader)->HasChunk(Bg(), ID(b)));
    auto back = (*reader)->ReadStoredChunk(Bg(), ID(b), "");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(AsText(*back), b);
    EXPECT_EQ(*(*reader)->StoredDigestOfChunk(Bg(), ID(b)), "");
  }
  const std::string absent = ID("nie gespeichert");
  EXPECT_FALSE(*(*reader)->HasChunk(Bg(), absent));
  auto missing = (*reader)->ReadStoredChunk(Bg(), absent, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrChunkNotFound));
  EXPECT_EQ(missing.error().Text(), "der chunk ist im repository nicht vorhanden (kennung " + absent + ")");
  EXPECT_TRUE(Is((*reader)->StoredDigestOfChunk(Bg(), absent).error(), ErrChunkNotFound));
  ByteBuffer out;
  auto wrongLength = (*reader)->ReadStoredChunkInto(Bg(), ID(blocks[0]), "", out, 5);
  ASSERT_FALSE(wrongLength);
  EXPECT_TRUE(Is(wrongLength.error(), ErrChunkCorrupted));
  auto wrongDigest = (*reader)->ReadStoredChunkInto(Bg(), ID(blocks[0]), std::string(64, '0'), out);
  EXPECT_TRUE(Is(wrongDigest.error(), ErrChunkCorrupted));
  EXPECT_TRUE(Is((*reader)->HasChunk(Bg(), "zu kurz").error(), ErrInvalidChunkID));

  // Chunks go in only through a session.
  EXPECT_FALSE(repo_->WriteTransformedChunk(Bg(), absent, B(std::string("x"))));
}

// Packs close at their target size (or block count), a large block lies in a pack of its own, and the
// session writes an index file whenever its chunks in durable packs pass the bound, before the commit; every
// chunk counts as present throughout.
TEST_F(PackStoreTest, PacksCloseAtTheirTargetAndTheSessionIndexesAsItGoes) {
  Limits(*repo_).TargetBytes = 4096;
  Limits(*repo_).MaxBlocks = 8;
  Limits(*repo_).IndexAfterChunks = 20;
  auto w = Begin("b1");
  std::vector<std::string> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(Bytes(i, i == 50 ? 10000 : 300));
  for (const auto& b : blocks) {
    ASSERT_TRUE(Store(*w, b));
    EXPECT_TRUE(*repo_->HasChunk(Bg(), ID(b)));
  }
  for (int i = 0; i < 50 && Files("chunkindex").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the closing thread is at work
  }
  EXPECT_GE(Files("chunkindex").size(), 2u) << "index files before the commit";
  ASSERT_TRUE(Commit(*w));
  auto contents = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(contents) << contents.error().Text();
  bool alone = false;
  for (const auto& p : contents->Packs) {
    EXPECT_TRUE(p.Indexed) << p.ID;
    auto table = ReadPackTable(Bg(), *repo_->storage(), *crypto::DigestFromHex(p.ID), p.Size, ChunkKeys());
    ASSERT_TRUE(table);
    EXPECT_LE(table->size(), 8u);
    if (table->size() == 1 && (*table)[0].StoredLength == 10000) alone = true;
    if (table->size() > 1) EXPECT_LE(p.Size, 4096 + 300 + 48 + 28) << "no pack grows far past its target";
  }
  EXPECT_TRUE(alone) << "the large block lies in a pack of its own";
  uint64_t records = 0;
  for (const auto& f : contents->IndexFiles) records += f.Records;
  EXPECT_EQ(records, 101u) << "every chunk once, the stream's too";
  auto reader = Reader();
  ASSERT_TRUE(reader);
  for (const auto& b : blocks) EXPECT_EQ(AsText(*(*reader)->ReadStoredChunk(Bg(), ID(b), "")), b);
}

// Workers that store the same new chunks at once store each once: one write counts as new, the others as
// deduplicated, and the index names each chunk once.
TEST_F(PackStoreTest, WorkersStoringTheSameChunksStoreEachOnce) {
  Limits(*repo_).TargetBytes = 2048;
  auto w = Begin("b1");
  constexpr int kThreads = 8, kChunks = 200;
  std::atomic<int> newly{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChunks; ++i) {
        const std::string b = Bytes((i + t * 7) % kChunks, 200);
        auto stored = w->WriteTransformedChunk(Bg(), ID(b), B(b), 1, {.Tag = t});
        ASSERT_TRUE(stored) << stored.error().Text();
        if (stored->NewlyWritten) ++newly;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(newly.load(), kChunks);
  EXPECT_EQ(w->Statistics().ChunksWritten, kChunks);
  EXPECT_EQ(w->Statistics().ChunksDeduplicated, (kThreads - 1) * kChunks);
  ASSERT_TRUE(Commit(*w));
  auto contents = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(contents);
  uint64_t records = 0;
  for (const auto& f : contents->IndexFiles) records += f.Records;
  EXPECT_EQ(records, static_cast<uint64_t>(kChunks) + 1);
}

// A reader that opened the index before a writer committed finds the writer's chunks by reading the index
// again; so does one whose chunk a prune moved into another pack (the old pack and index gone, a new index
// superseding the old one). A chunk whose pack is gone for good is reported missing after that one look.
TEST_F(PackStoreTest, ReadersReadTheIndexAgainOnceWhenAChunkMoved) {
  auto first = Begin("b1");
  const std::string early = Bytes(1, 500);
  ASSERT_TRUE(Store(*first, early));
  ASSERT_TRUE(Commit(*first, "a"));
  auto reader = Reader();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(*(*reader)->HasChunk(Bg(), ID(early))) << "the reader's index is read now";

  auto second = Begin("b2");
  const std::string late = Bytes(2, 500);
  ASSERT_TRUE(Store(*second, late));
  ASSERT_TRUE(Commit(*second, "b"));
  auto back = (*reader)->ReadStoredChunk(Bg(), ID(late), "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(AsText(*back), late);

  // A prune's work, done by hand: the block copied into a new pack, an index of everything superseding the
  // old ones, then the old files removed.
  auto contents = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(contents);
  std::vector<IndexID> old;
  for (const auto& f : contents->IndexFiles) old.push_back(*crypto::DigestFromHex(f.ID));
  std::vector<FinishedPack> packs;
  for (const auto* block : {&early, &late}) {
    auto builder = PackBuilder::New(Bg(), repo_->storage(), ChunkKeys());
    ASSERT_TRUE(builder);
    ASSERT_TRUE((*builder)->Add(*crypto::DigestFromHex(ID(*block)), ChunkKind::Data, 500, B(*block)));
    ASSERT_TRUE(
        (*builder)->Add(*crypto::DigestFromHex(ID(*block + "x")), ChunkKind::Data, 1, B(*block + "x")));
    auto finished = (*builder)->Finish(Bg());
    ASSERT_TRUE(finished);
    packs.push_back(std::move(*finished));
  }
  ASSERT_TRUE(WriteIndex(Bg(), repo_->storage(), ChunkKeys(), old, packs));
  for (const auto& p : contents->Packs)
    ASSERT_TRUE(repo_->storage()->Delete(Bg(), PackKey(*crypto::DigestFromHex(p.ID))));
  for (const auto& id : old) ASSERT_TRUE(repo_->storage()->Delete(Bg(), IndexKey(id)));
  back = (*reader)->ReadStoredChunk(Bg(), ID(early), "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(AsText(*back), early);

  // Gone for good.
  fs::remove(P(PackKey(packs[1].ID)));
  auto fresh = Reader();
  ASSERT_TRUE(fresh);
  auto lost = (*fresh)->ReadStoredChunk(Bg(), ID(late), "");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), ErrChunkNotFound)) << lost.error().Text();
  auto inspected = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->MissingPacks, std::vector<std::string>{crypto::Hex(packs[1].ID)});
}

// With a data key, packs and index files name chunks by keyed lookup keys and mask where they lie: the
// identifiers appear nowhere in them. A handle needs the key for every chunk query: one opened without a
// sealer fails clearly, one given a sealer (or the key) finds everything.
TEST_F(PackStoreTest, RepositoryWithADataKeyNamesItsChunksByKeyedLookupKeys) {
  PlainSealer sealer;
  ASSERT_TRUE(repo_->LoadOrCreateDataKey(Bg(), sealer));
  auto w = Begin("b1");
  const std::string block = Bytes(3, 1000);
  ASSERT_TRUE(Store(*w, block));
  ASSERT_TRUE(Commit(*w));
  const std::string raw(reinterpret_cast<const char*>(crypto::DigestFromHex(ID(block))->data()), 32);
  for (const auto& key : Files("packs")) EXPECT_EQ(ReadFile(P(key)).find(raw), std::string::npos) << key;
  for (const auto& key : Files("chunkindex")) EXPECT_EQ(ReadFile(P(key)).find(raw), std::string::npos) << key;

  auto blind = Reader();
  ASSERT_TRUE(blind);
  auto has = (*blind)->HasChunk(Bg(), ID(block));
  ASSERT_FALSE(has);
  EXPECT_TRUE(Is(has.error(), ErrDataKeyUnavailable)) << has.error().Text();
  EXPECT_TRUE(Is((*blind)->ReadStoredChunk(Bg(), ID(block), "").error(), ErrDataKeyUnavailable));
  // What names what needs no key: the check lists the packs as indexed all the same.
  auto listed = InspectRepository(Bg(), **blind);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_FALSE(listed->Packs.empty());
  for (const auto& p : listed->Packs) EXPECT_TRUE(p.Indexed) << p.ID;
  for (const auto& f : listed->IndexFiles) EXPECT_TRUE(f.Problem.empty()) << f.Problem;
  ASSERT_TRUE((*blind)->LoadDataKey(Bg(), sealer));
  EXPECT_TRUE(*(*blind)->HasChunk(Bg(), ID(block))) << "the key handed over afterwards";

  auto sealed = Reader(std::make_shared<PlainSealer>());
  ASSERT_TRUE(sealed);
  auto back = (*sealed)->ReadStoredChunk(Bg(), ID(block), "");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(AsText(*back), block);

  // A writer without the key cannot add packs that no keyed lookup would find.
  ASSERT_TRUE(repo_->Close());
  auto writer = Open(Bg(), Root(), false, nullptr);
  ASSERT_TRUE(writer);
  repo_ = *writer;
  auto session = Begin("b2");
  auto refused = Store(*session, Bytes(4, 100));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDataKeyUnavailable)) << refused.error().Text();
  ASSERT_TRUE(session->Abort(Bg()));
}

// An aborted session leaves its packs durable and indexed, so that a later backup may rely on what it
// finds; a session that stops without either leaves only packs no index names, which the check lists as
// leftovers together with superseded index files and temporary files.
TEST_F(PackStoreTest, AbortIndexesItsPacksAndTheCheckListsWhatSessionsLeft) {
  auto aborted = Begin("b1");
  const std::string kept = Bytes(5, 700);
  ASSERT_TRUE(Store(*aborted, kept));
  ASSERT_TRUE(aborted->Abort(Bg()));
  EXPECT_FALSE(fs::exists(P("journals/b1.journal.json")));
  auto reader = Reader();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(*(*reader)->HasChunk(Bg(), ID(kept)));

  // A pack without index, as a session killed before its index leaves it, and a cut-short write.
  auto builder = PackBuilder::New(Bg(), repo_->storage(), ChunkKeys());
  ASSERT_TRUE(builder);
  ASSERT_TRUE(
      (*builder)->Add(*crypto::DigestFromHex(ID("lose")), ChunkKind::Data, 4, B(std::string("lose"))));
  auto loose = (*builder)->Finish(Bg());
  ASSERT_TRUE(loose);
  testing::WriteFile(P("packs/.tmp-123"), "halb");
  {
    auto killed = Begin("b2");
    ASSERT_TRUE(Store(*killed, Bytes(6, 100)));
    auto contents = InspectRepository(Bg(), *repo_);
    ASSERT_TRUE(contents);
    std::set<std::string> kinds;
    for (const auto& l : contents->Leftovers) kinds.insert(l.Kind + " " + l.Path);
    EXPECT_TRUE(kinds.contains("unindexed_pack " + PackKey(loose->ID)));
    EXPECT_TRUE(kinds.contains("temporary_file packs/.tmp-123"));
    EXPECT_TRUE(kinds.contains("journal journals/b2.journal.json"));
    EXPECT_TRUE(kinds.contains("staging staging/b2"));
    EXPECT_TRUE(contents->MissingPacks.empty());
    EXPECT_EQ(contents->Packs.size(), 2u);
    ASSERT_TRUE(killed->Abort(Bg()));
  }
  EXPECT_FALSE(*(*reader)->HasChunk(Bg(), ID("lose"))) << "no index names it";

  // An index superseded by another one that is still there.
  auto contents = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(contents);
  std::vector<IndexID> old;
  for (const auto& f : contents->IndexFiles) old.push_back(*crypto::DigestFromHex(f.ID));
  ASSERT_TRUE(WriteIndex(Bg(), repo_->storage(), ChunkKeys(), old, {*loose}));
  contents = InspectRepository(Bg(), *repo_);
  ASSERT_TRUE(contents);
  size_t superseded = 0;
  for (const auto& f : contents->IndexFiles) superseded += f.Superseded ? 1 : 0;
  EXPECT_EQ(superseded, old.size());
  // What only the superseded files name is no longer indexed.
  std::set<std::string> unindexed;
  for (const auto& l : contents->Leftovers) {
    if (l.Kind == LeftoverUnindexedPack) unindexed.insert(l.Path);
  }
  EXPECT_EQ(unindexed.size(), contents->Packs.size() - 1);
  EXPECT_FALSE(unindexed.contains(PackKey(loose->ID)));
}

// Commit of format 2 needs the entry stream and no entries, and every chunk of the stream in the repository;
// each refusal leaves the session open.
TEST_F(PackStoreTest, CommitNeedsTheEntryStreamAndItsChunks) {
  auto w = Begin("b1");
  Manifest plain;
  plain.Entries = {ManifestEntry{"d", EntryTypeDirectory}};
  auto st = w->Commit(Bg(), &plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "im format 2 stehen die einträge eines backups in seinem eintragsstrom, nicht im manifest");
  Manifest none;
  st = w->Commit(Bg(), &none);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Text(),
      "ein backup des formats 2 braucht seinen eintragsstrom; ohne ihn kann es nicht abgeschlossen werden");
  Manifest unstored;
  unstored.EntryStream = EntryStream{{{ID("fehlt"), 5}}, 5, ID("fehlt"), 0, 0, 0};
  st = w->Commit(Bg(), &unstored);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "der block " + ID("fehlt") +
                                   " des eintragsstroms liegt nicht im repository; das backup wird nicht "
                                   "abgeschlossen");
  EXPECT_EQ(nlohmann::json::parse(ReadFile(P("journals/b1.journal.json")))["state"], "open");
  ASSERT_TRUE(Commit(*w));
  auto read = repo_->ReadManifest(Bg(), "b1");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->Entries.empty());
  ASSERT_TRUE(read->EntryStream);
  EXPECT_EQ(read->EntryStream->EntryCount, 1);
  auto manifest = nlohmann::json::parse(ReadFile(P("manifests/b1.manifest.json")));
  EXPECT_EQ(manifest["manifest_version"], 2);
  EXPECT_FALSE(manifest.contains("entries"));
  auto catalog = repo_->ListBackups(Bg());
  ASSERT_TRUE(catalog);
  EXPECT_EQ((*catalog)[0].EntryCount, 1);

  // A manifest of version 1 has no place in format 2, however well sealed.
  Manifest old;
  old.ManifestVersion = ManifestVersionEntries;
  old.BackupID = "alt";
  old.Entries = {ManifestEntry{"d", EntryTypeDirectory}};
  ASSERT_TRUE(sealManifest(old));
  testing::WriteFile(P("manifests/alt.manifest.json"), encodeManifest(old));
  auto refused = repo_->ReadManifest(Bg(), "alt");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrManifestCorrupted));
  EXPECT_EQ(
      refused.error().Text(),
      "das manifest ist beschädigt: ein manifest der version 1 gehört nicht in ein repository des formats 2");
}

// On an immutable repository packs, index files, the manifest and the data key are protected.
TEST_F(PackStoreTest, ImmutableRepositoryProtectsPacksIndexManifestAndDataKey) {
  ASSERT_TRUE(repo_->Close());
  repo_.reset();
  fs::remove_all(Root());
  Make({.Kind = "hardened_linux"});
  PlainSealer sealer;
  ASSERT_TRUE(repo_->LoadOrCreateDataKey(Bg(), sealer));
  auto w = Begin("b1");
  ASSERT_TRUE(Store(*w, Bytes(8, 100)));
  ASSERT_TRUE(Commit(*w));
  for (const auto& dir : {"packs", "chunkindex", "manifests", "metadata", "format"}) {
    const auto files = Files(dir);
    ASSERT_FALSE(files.empty()) << dir;
    for (const auto& f : files) EXPECT_TRUE(HasImmutableFlag(P(f))) << f;
  }
  EXPECT_FALSE(HasImmutableFlag(P("indexes/catalog.json")));
  EXPECT_TRUE(log_.WithMessage("ein datenblock konnte nicht gegen löschung geschützt werden").empty());
}

// A pack that cannot be made durable fails the session: the writes after it and the commit report it with
// the lowest tag of the pack's chunks, no manifest is written, and none of its chunks counts as present
// once the session ended; the session's other packs stay durable and indexed.
TEST_F(PackStoreTest, FailedPackFailsTheSessionWithTheLowestTagOfItsChunks) {
  auto faulty = std::make_shared<holdrim::testing::FaultFileSystem>();
  ASSERT_TRUE(repo_->Close());
  auto opened = Open(Bg(), Root(), OpenOptions{false, nullptr, faulty, nullptr});
  ASSERT_TRUE(opened);
  repo_ = *opened;
  Limits(*repo_).TargetBytes = 1024;
  faulty->failing = holdrim::testing::FaultFileSystem::Op::Rename;
  faulty->pathPart = "/packs/";
  auto w = Begin("b1");
  std::vector<std::string> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(Bytes(20 + i, 400));
  ASSERT_TRUE(Store(*w, blocks[0], ChunkKind::Data, 9));
  ASSERT_TRUE(Store(*w, blocks[1], ChunkKind::Data, 4));
  ASSERT_TRUE(Store(*w, blocks[2], ChunkKind::Data, 6));  // full: closed on the session's thread
  Status later;
  for (int i = 0; i < 100 && later; ++i) {
    later = Store(*w, Bytes(30 + i, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(later) << "the failure reaches the writers";
  faulty->ResetFailure();
  Manifest m;
  m.EntryStream = EntryStream{};
  auto st = w->Commit(Bg(), &m);
  ASSERT_FALSE(st);
  const auto* failure = As<ChunkFlushFailure>(st.error());
  ASSERT_NE(failure, nullptr) << st.error().Text();
  EXPECT_EQ(failure->Tag, 4);
  EXPECT_TRUE(st.error().Text().starts_with("die pack-datei konnte nicht abgelegt werden: "))
      << st.error().Text();
  EXPECT_FALSE(fs::exists(P("manifests/b1.manifest.json")));
  ASSERT_TRUE(w->Abort(Bg()));
  EXPECT_FALSE(*repo_->HasChunk(Bg(), ID(blocks[0])));
  EXPECT_FALSE(*repo_->HasChunk(Bg(), ID(blocks[1])));
  EXPECT_TRUE(*repo_->HasChunk(Bg(), ID(blocks[2]))) << "its pack became durable and stays indexed";
}

// Forget works on format 2 through the storage; prune without a reader of the entry streams (which only
// the backup engine has) refuses and changes nothing.
TEST_F(PackStoreTest, ForgetRemovesManifestsAndPruneWithoutEntryReaderRefuses) {
  for (const char* id : {"b1", "b2"}) {
    auto w = Begin(id);
    ASSERT_TRUE(Store(*w, Bytes(id[1], 100)));
    ASSERT_TRUE(Commit(*w, id));
  }
  auto forgotten = ForgetBackups(Bg(), *repo_, {"b1"});
  ASSERT_TRUE(forgotten) << forgotten.error().Text();
  EXPECT_EQ(forgotten->Removed, std::vector<std::string>{"b1"});
  EXPECT_FALSE(fs::exists(P("manifests/b1.manifest.json")));
  EXPECT_FALSE(fs::exists(P("journals/forget.json")));
  auto listed = repo_->ListBackups(Bg());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].BackupID, "b2");

  const auto before = Files("packs");
  auto pruned = Prune(Bg(), *repo_, {});
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().Text(),
            "prune braucht für ein repository des formats 2 den leser der eintragsströme");
  EXPECT_EQ(Files("packs"), before);
}

// A local directory that asks, as object storage does, for few open packs and several commits at once, and
// counts what its writers do: how many are open (made and not yet committed or dropped) and how many commit
// at the same moment (each commit takes a few milliseconds, as a PUT does).
class boundedStorage final : public Storage {
 public:
  explicit boundedStorage(std::string root) : inner_(NewLocalStorage(std::move(root), nullptr)) {}
  std::string Location() const override { return inner_->Location(); }
  bool IsLocal() const override { return true; }
  WriteConcurrency PreferredWriteConcurrency() const override { return {4, 2}; }
  Result<std::string> Get(const Context& c, std::string_view k, size_t l) override {
    return inner_->Get(c, k, l);
  }
  Result<std::unique_ptr<ObjectReader>> Open(const Context& c, std::string_view k) override {
    return inner_->Open(c, k);
  }
  Status GetRange(const Context& c, std::string_view k, int64_t o, size_t l, ByteBuffer& out) override {
    return inner_->GetRange(c, k, o, l, out);
  }
  Result<ObjectInfo> Stat(const Context& c, std::string_view k) override { return inner_->Stat(c, k); }
  Status Put(const Context& c, std::string_view k, std::span<const std::byte> d,
             const PutOptions& o) override {
    return inner_->Put(c, k, d, o);
  }
  Status Delete(const Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  Status Unprotect(const Context& c, std::string_view k) override { return inner_->Unprotect(c, k); }
  Status List(const Context& c, std::string_view p,
              const std::function<Status(const ObjectInfo&)>& e) override {
    return inner_->List(c, p, e);
  }
  Status ListTemporary(const Context& c, std::string_view p,
                       const std::function<Status(const ObjectInfo&)>& e) override {
    return inner_->ListTemporary(c, p, e);
  }
  Result<std::unique_ptr<ObjectWriter>> Create(const Context& c, std::string_view p,
                                               const PutOptions& o) override {
    auto w = inner_->Create(c, p, o);
    if (!w) return w;
    if (p.starts_with("packs/")) peak(open_, ++open_, peakOpen_);
    return std::unique_ptr<ObjectWriter>(
        std::make_unique<writer>(*this, std::move(*w), p.starts_with("packs/")));
  }

  int peakOpen() const { return peakOpen_; }
  int peakCommits() const { return peakCommits_; }

 private:
  static void peak(std::atomic<int>&, int now, std::atomic<int>& top) {
    for (int p = top.load(); now > p && !top.compare_exchange_weak(p, now);) {
    }
  }
  class writer final : public ObjectWriter {
   public:
    writer(boundedStorage& s, std::unique_ptr<ObjectWriter> w, bool pack)
        : s_(s), w_(std::move(w)), pack_(pack) {}
    ~writer() override { done(); }
    Status Write(std::span<const std::byte> d) override { return w_->Write(d); }
    int64_t Size() const override { return w_->Size(); }
    Status Commit(const Context& c, std::string_view k) override {
      if (pack_) peak(s_.commits_, ++s_.commits_, s_.peakCommits_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto st = w_->Commit(c, k);
      if (pack_) --s_.commits_;
      done();
      return st;
    }
    void Abort() override {
      w_->Abort();
      done();
    }

   private:
    void done() {
      if (pack_ && !done_) --s_.open_;
      done_ = true;
    }
    boundedStorage& s_;
    std::unique_ptr<ObjectWriter> w_;
    const bool pack_;
    bool done_ = false;
  };

  StoragePtr inner_;
  std::atomic<int> open_{0}, peakOpen_{0}, commits_{0}, peakCommits_{0};
};

// Where a pack waits in memory for its commit, a session keeps at most the storage's number of packs open
// (writers wait for one given back), one waiting and as many committing as it asks for, side by side; every
// chunk is still stored once and found.
TEST(PackSessionBounds, FewPacksOpenAndSeveralCommitsAtOnceWhereTheStorageAsksForIt) {
  ScratchDir dir;
  auto storage = std::make_shared<boundedStorage>(dir.path());
  internal::packStore store(storage, logging::Discard(), nullptr, {});
  store.limits.TargetBytes = 64 << 10;
  internal::packSession session(store);
  constexpr int kWorkers = 8;
  constexpr int kChunks = 1200;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kChunks; i += kWorkers) {
        const std::string bytes = Bytes(i, 6000);
        auto id = internal::chunkIDOf(ID(bytes));
        if (!id || !session.Write(Bg(), *id, ChunkKind::Data, 6000, B(bytes), i, nullptr)) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_TRUE(session.Flush(Bg()));
  // Open (a full one too, until it waits in the queue): 2, waiting: 1, committing: 4.
  EXPECT_LE(storage->peakOpen(), 2 + 1 + 4);
  EXPECT_GE(storage->peakCommits(), 2);
  EXPECT_LE(storage->peakCommits(), 4);
  for (int i = 0; i < kChunks; ++i) {
    auto has = store.Has(Bg(), *internal::chunkIDOf(ID(Bytes(i, 6000))));
    ASSERT_TRUE(has && *has) << i;
  }
}

}  // namespace
}  // namespace holdrim::repository
