// The check as a package: damage comes back per backup with its kind, chunk and objects, from the
// structure alone or, with the content read, from the bytes; the observer hears of the bytes and objects the
// result counts; a backup asked for that nobody knows fails the check.
#include "backupengine/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "backupengine/backed_up_tree.h"
#include "backupengine/packed_backup.h"
#include "backupengine/random_bytes.h"
#include "repository/chunk_index.h"
#include "repository/internal/internals.h"

namespace holdrim::backupengine {
namespace {

using ::testing::ElementsAre;

class CountingObserver final : public CheckObserver {
 public:
  void ContentCheckStarted(int64_t totalBytes, int64_t totalObjects) override {
    startedBytes = totalBytes;
    startedObjects = totalObjects;
  }
  void ContentRead(int64_t plainBytes) override { bytes += plainBytes; }
  void ObjectHashed() override { ++objects; }
  int64_t startedBytes = -1, startedObjects = -1, bytes = 0, objects = 0;
};

class Check : public BackedUpTree {
 protected:
  Result<CheckResult> check(bool readData, CountingObserver* observer = nullptr, std::string backup = "") {
    return CheckRepository(Context::Background(), repo_, nullptr, {std::move(backup), readData}, observer);
  }
  // The damage of the one backup, by kind.
  static std::map<std::string, CheckFinding> byKind(const CheckResult& r) {
    std::map<std::string, CheckFinding> out;
    EXPECT_EQ(r.Backups.size(), 1u);
    for (const auto& f : r.Backups.at(0).Damage) out.emplace(f.Kind, f);
    return out;
  }
};

TEST_F(Check, DamageFromTheStructureAndFromTheContentNamesItsChunkAndObjects) {
  // The entry check refuses the path that leaves the target, without reading anything.
  auto sound = check(true);
  ASSERT_TRUE(sound) << sound.error().Text();
  auto found = byKind(*sound);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_THAT(found.at(repository::RefusalPath).Objects, ElementsAre("../draussen"));
  EXPECT_EQ(sound->DamageCount(), 1);
  EXPECT_EQ(sound->DamagedBackups(), 1);
  EXPECT_TRUE(sound->Unreferenced.empty());
  EXPECT_TRUE(sound->Leftovers.empty());

  Damage(SingleChunkFile());
  CountingObserver observer;
  auto damaged = check(true, &observer);
  ASSERT_TRUE(damaged) << damaged.error().Text();
  found = byKind(*damaged);
  ASSERT_TRUE(found.contains("chunk_digest")) << damaged->Backups[0].Damage.size();
  EXPECT_EQ(found.at("chunk_digest").ChunkID, SingleChunkID());
  EXPECT_THAT(found.at("chunk_digest").Objects, ElementsAre("docs/einzeln.bin"));
  EXPECT_EQ(observer.startedObjects, 3);
  EXPECT_EQ(observer.startedBytes, static_cast<int64_t>(a_.size() + b_.size() + single_.size()));
  EXPECT_EQ(observer.objects, damaged->ObjectsHashed);
  EXPECT_EQ(observer.bytes, damaged->BytesRead);
  EXPECT_EQ(damaged->ObjectsHashed, 3);

  // Without reading the content the same damage stays unseen; a chunk that is gone is seen at once.
  auto structure = check(false, &observer);
  ASSERT_TRUE(structure) << structure.error().Text();
  EXPECT_FALSE(byKind(*structure).contains("chunk_digest"));
  EXPECT_EQ(structure->BytesRead, 0);
  ASSERT_TRUE(std::filesystem::remove(SingleChunkFile()));
  auto missing = check(false);
  ASSERT_TRUE(missing) << missing.error().Text();
  found = byKind(*missing);
  ASSERT_TRUE(found.contains("chunk_missing"));
  EXPECT_EQ(found.at("chunk_missing").ChunkID, SingleChunkID());
  EXPECT_THAT(found.at("chunk_missing").Objects, ElementsAre("docs/einzeln.bin"));
  EXPECT_GT(missing->ChunksChecked, 2);
}

TEST_F(Check, ABackupNobodyKnowsFailsTheCheck) {
  auto r = check(false, nullptr, "unbekannt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), repository::ErrBackupNotFound)) << r.error().Text();
  auto bad = check(false, nullptr, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), repository::ErrInvalidBackupID)) << bad.error().Text();
}

// ---- format 2 ---------------------------------------------------------------------------------------

using testing::CommitHandBackup;
using testing::HandFile;

std::string Random(size_t n, uint32_t seed) {
  const auto bytes = RandomBytes(n, seed);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Two backups of format 2 in small packs: a file of several chunks they share, a file of one chunk each,
// a directory, a link, and (in b1) an entry whose path would leave any target.
class PackedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/packed-check-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto repo = repository::Create(Context::Background(), dir_ + "/repo", nullptr,
                                   {.FormatVersion = repository::FormatVersionPacks});
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    auto* packs = repository::internal::repositoryInternals::packs(*repo_);
    packs->limits.TargetBytes = 16 * 1024;
    packs->limits.IndexAfterChunks = 6;
    CommitHandBackup(repo_, "b1",
                     {{"gross.bin", shared_, repository::EntryTypeFile, 4096},
                      {"einzeln.bin", single_},
                      {"ordner", "", repository::EntryTypeDirectory},
                      {"verweis", "", repository::EntryTypeSymlink, 0, "einzeln.bin"},
                      {"../draussen", "x"}});
    CommitHandBackup(
        repo_, "b2",
        {{"gross.bin", shared_, repository::EntryTypeFile, 4096},
         {"neu.bin", Random(3000, 5)},
         {"falsch.bin", Random(9000, 6), repository::EntryTypeFile, 4096, "", std::string(64, 'a')}});
  }
  void TearDown() override {
    repo_.reset();
    std::filesystem::remove_all(dir_);
  }
  Result<CheckResult> check(bool readData, std::string backup = "") {
    return CheckRepository(Context::Background(), repo_, nullptr, {std::move(backup), readData}, nullptr);
  }
  static std::map<std::string, CheckFinding> byKind(const CheckResult& r, const std::string& backup) {
    std::map<std::string, CheckFinding> out;
    for (const auto& b : r.Backups) {
      if (b.BackupID != backup) continue;
      for (const auto& f : b.Damage) out.emplace(f.Kind, f);
    }
    return out;
  }
  // The pack file that holds the chunk, and where in it.
  repository::ChunkLocation where(std::string_view content) {
    auto set = repository::IndexSet::Open(Context::Background(), repo_->storage(), {});
    EXPECT_TRUE(set) << set.error().Text();
    auto found = (*set)->Lookup(Context::Background(), crypto::Sha256(AsBytes(content)));
    EXPECT_TRUE(found && *found);
    return **found;
  }
  std::string packFile(const repository::PackID& id) const {
    return repo_->RootPath() + "/" + repository::PackKey(id);
  }
  static void flip(const std::string& file, int64_t at) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    f.seekp(at);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }

  std::string dir_;
  repository::LocalRepositoryPtr repo_;
  std::string shared_ = Random(20000, 1);
  std::string single_ = Random(1500, 2);
};

TEST_F(PackedCheck, SoundRepositoryHasOnlyTheDamageItsEntriesCarry) {
  for (bool readData : {false, true}) {
    SCOPED_TRACE(readData);
    auto r = check(readData);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->StoreDamage.empty()) << r->StoreDamage.front().Text;
    auto b1 = byKind(*r, "b1");
    ASSERT_EQ(b1.size(), 1u);
    EXPECT_THAT(b1.at(repository::RefusalPath).Objects, ElementsAre("../draussen"));
    auto b2 = byKind(*r, "b2");
    EXPECT_EQ(b2.size(), readData ? 1u : 0u);
    if (readData) {
      EXPECT_THAT(b2.at("content_hash").Objects, ElementsAre("falsch.bin"));
    }
    EXPECT_GT(r->ChunksChecked, 8);
    EXPECT_EQ(r->UnreferencedBlocks, 0);
    EXPECT_TRUE(r->Leftovers.empty());
    if (readData) {
      EXPECT_GT(r->PacksRead, 2);
      // gross.bin in both backups is hashed once, and falsch.bin; the others are of one chunk.
      EXPECT_EQ(r->ObjectsHashed, 2);
    }
  }
  // One backup alone: only its packs are read.
  auto one = check(true, "b2");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->Backups.size(), 1u);
  EXPECT_EQ(byKind(*one, "b2").size(), 1u);
}

// A table of damaged repositories: what each damage is reported as, with the structure alone and with the
// content read.
TEST_F(PackedCheck, DamagedRepositories) {
  struct damageCase {
    const char* name;
    std::function<void()> damage;
    std::string storeKind;   // the damage of a pack or index file expected first; empty: none
    std::string backupKind;  // of b2's "neu.bin" or the whole backup
    bool seenWithoutReading;
  };
  const std::string neu = Random(3000, 5);
  const std::vector<damageCase> cases = {
      {"pack gone", [&] { std::filesystem::remove(packFile(where(neu).Pack)); },
       repository::FindingPackMissing, "chunk_missing", true},
      {"block changed",
       [&] {
         const auto at = where(neu);
         flip(packFile(at.Pack), at.Offset + at.StoredLength / 2);
       },
       repository::FindingBlockDamaged, "chunk_damaged", false},
      {"table changed",
       [&] {
         // A byte of the block's key in its pack's table.
         const auto at = where(neu);
         const std::string file = packFile(at.Pack);
         auto table =
             repository::ReadPackTable(Context::Background(), *repo_->storage(), at.Pack, std::nullopt, {});
         ASSERT_TRUE(table) << table.error().Text();
         const auto n = static_cast<int64_t>(table->size());
         int64_t i = 0;
         while ((*table)[static_cast<size_t>(i)].Offset != at.Offset) ++i;
         flip(file, static_cast<int64_t>(std::filesystem::file_size(file)) - 28 - 48 * n + 48 * i + 5);
       },
       repository::FindingIndexRecord, "chunk_damaged", true},
      {"index gone",
       [&] {
         for (const auto& e : std::filesystem::directory_iterator(repo_->RootPath() + "/chunkindex"))
           std::filesystem::remove(e.path());
       },
       "", "entry_stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage();
    // A fresh reader, as verify is: it knows nothing of the index as it was.
    auto reopened = repository::Open(Context::Background(), repo_->RootPath(), true, nullptr);
    ASSERT_TRUE(reopened) << reopened.error().Text();
    repo_ = *reopened;
    for (bool readData : {false, true}) {
      SCOPED_TRACE(readData);
      auto r = check(readData);
      ASSERT_TRUE(r) << r.error().Text();
      if (!readData && !c.seenWithoutReading) {
        EXPECT_TRUE(r->StoreDamage.empty());
        EXPECT_FALSE(byKind(*r, "b2").contains(c.backupKind));
        continue;
      }
      if (!c.storeKind.empty()) {
        ASSERT_FALSE(r->StoreDamage.empty());
        bool found = false;
        for (const auto& f : r->StoreDamage) found = found || f.Kind == c.storeKind;
        EXPECT_TRUE(found) << r->StoreDamage.front().Kind << ": " << r->StoreDamage.front().Text;
      }
      // The finding of that kind that names the damaged chunk affects exactly its object.
      const CheckFinding* named = nullptr;
      for (const auto& b : r->Backups) {
        for (const auto& f : b.Damage) {
          if (b.BackupID == "b2" && f.Kind == c.backupKind &&
              (c.backupKind == "entry_stream" || f.ChunkID == crypto::Sha256Hex(neu)))
            named = &f;
        }
      }
      ASSERT_NE(named, nullptr);
      if (c.backupKind == "entry_stream") {
        EXPECT_EQ(named->EveryObject, 3);
      } else {
        EXPECT_THAT(named->Objects, ElementsAre("neu.bin"));
      }
      EXPECT_GT(r->DamageCount(), 0);
    }
  }
}

}  // namespace
}  // namespace holdrim::backupengine
