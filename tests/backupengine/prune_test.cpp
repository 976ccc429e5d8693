// Prune of format 2 with backups whose entries lie in real entry streams: what goes (packs that hold nothing
// a backup needs, leftovers), what is rewritten (packs whose unused share exceeds the threshold), what stays
// (everything a remaining backup needs, and on an immutable repository everything a retained backup needs),
// and that every remaining backup is whole afterwards.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "backupengine/check.h"
#include "backupengine/entry_references.h"
#include "backupengine/packed_backup.h"
#include "backupengine/random_bytes.h"
#include "common/fault_filesystem.h"
#include "repository/chunk_index.h"
#include "repository/helpers.h"
#include "repository/inspect.h"
#include "repository/internal/internals.h"
#include "repository/maintenance.h"
#include "repository/pack.h"

namespace holdrim::backupengine {
namespace {

using testing::CommitHandBackup;
using testing::HandFile;
namespace fs = std::filesystem;

std::string Random(size_t n, uint32_t seed) {
  const auto bytes = RandomBytes(n, seed);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class PrunePacks : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/prune-packs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Create({});
  }
  void TearDown() override {
    repo_.reset();
    // Immutable repositories leave flagged files, which could not be removed otherwise.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) repository::testing::ClearImmutableFlag(it->path().string());
    }
    fs::remove_all(dir_);
  }
  void Create(repository::CreateOptions options) {
    repo_.reset();
    fs::remove_all(dir_ + "/repo");
    options.FormatVersion = repository::FormatVersionPacks;
    auto repo = repository::Create(Context::Background(), dir_ + "/repo", nullptr, options);
    ASSERT_TRUE(repo) << repo.error().Text();
    ASSERT_TRUE((*repo)->Close());
    Reopen();
  }
  void Reopen() {
    repo_.reset();
    auto repo = repository::Open(Context::Background(), dir_ + "/repo",
                                 repository::OpenOptions{false, nullptr, nullptr, testing::TestSecrets()});
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    // Small packs: a few blocks each, so that a backup spreads over several.
    auto* packs = repository::internal::repositoryInternals::packs(*repo_);
    packs->limits.TargetBytes = 20 * 1024;
    packs->limits.IndexAfterChunks = 8;
  }
  Result<repository::PruneResult> Prune(repository::PruneOptions options = {}) {
    options.References = NewEntryReferences(repo_, testing::TestSecrets());
    if (options.TemporaryDirectory.empty()) options.TemporaryDirectory = dir_;
    return repository::Prune(Context::Background(), *repo_, options);
  }
  Result<CheckResult> Verify() {
    return CheckRepository(Context::Background(), repo_, testing::TestSecrets(), {"", true}, nullptr);
  }
  void Forget(std::vector<std::string> ids) {
    auto forgotten = repository::ForgetBackups(Context::Background(), *repo_, ids);
    ASSERT_TRUE(forgotten) << forgotten.error().Text();
  }
  repository::RepositoryContents Contents() {
    auto c = repository::InspectRepository(Context::Background(), *repo_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : repository::RepositoryContents{};
  }
  // Every chunk of the backup's files reads back with its bytes.
  void ExpectWhole(const std::vector<HandFile>& files) {
    for (const auto& f : files) {
      const auto bytes = AsBytes(f.content);
      const size_t size = f.chunkSize == 0 ? std::max<size_t>(bytes.size(), 1) : f.chunkSize;
      for (size_t at = 0; at < bytes.size(); at += size) {
        const auto piece = bytes.subspan(at, std::min(size, bytes.size() - at));
        const std::string id = crypto::Sha256Hex(piece);
        auto back = repo_->ReadStoredChunk(Context::Background(), id, "");
        ASSERT_TRUE(back) << f.path << " at " << at << ": " << back.error().Text();
        auto plain = restorer_->Restore(*back);
        ASSERT_TRUE(plain) << f.path << " at " << at << ": " << plain.error().Text();
        EXPECT_EQ(crypto::Sha256Hex(*plain), id) << f.path << " at " << at;
      }
    }
  }

  std::string dir_;
  repository::LocalRepositoryPtr repo_;
  ChunkTransformerPtr restorer_ = *NewRestoreTransformer(CompressionOff, {});
};

TEST_F(PrunePacks, ForgottenBackupsGiveTheirPacksBackAndTheRestStaysWhole) {
  const std::string shared = Random(60 * 1024, 1);
  std::vector<std::vector<HandFile>> trees;
  for (int i = 1; i <= 3; ++i) {
    trees.push_back({{"gemeinsam.bin", shared, repository::EntryTypeFile, 4096},
                     {"eigen.bin", Random(30 * 1024, 10 + i), repository::EntryTypeFile, 4096},
                     {"verzeichnis", "", repository::EntryTypeDirectory}});
    CommitHandBackup(repo_, "b" + std::to_string(i), trees.back());
  }
  const auto before = Contents();
  Forget({"b1", "b2"});
  auto pruned = Prune();
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_EQ(pruned->ManifestsRead, 1);
  EXPECT_GT(pruned->PacksRemoved + pruned->PacksRewritten, 0);
  EXPECT_EQ(pruned->ReferencedChunksMissing, 0);
  EXPECT_TRUE(pruned->IndexWritten);
  EXPECT_GT(pruned->ChunkBytesFreed, 0);
  ExpectWhole(trees[2]);
  const auto after = Contents();
  EXPECT_LT(after.Packs.size(), before.Packs.size());
  EXPECT_TRUE(after.Leftovers.empty());
  EXPECT_TRUE(after.MissingPacks.empty());
  ASSERT_EQ(after.IndexFiles.size(), 1u);
  auto verified = Verify();
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->DamageCount(), 0);

  // Nothing more to do: a second run changes nothing.
  auto again = Prune();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->IndexWritten);
  EXPECT_EQ(again->PacksRemoved + again->PacksRewritten, 0);
  EXPECT_EQ(Contents().IndexFiles[0].ID, after.IndexFiles[0].ID);
}

// Two backups whose files share packs: b1's "alt.bin" fills packs of its own and shares one with
// "bleibt.bin", which b2 has too. Forgetting b1 leaves that pack partly used and those of "alt.bin" unused.
class MixedPacks : public PrunePacks {
 protected:
  void SetUp() override {
    PrunePacks::SetUp();
    repository::internal::repositoryInternals::packs(*repo_)->limits.TargetBytes = 48 * 1024;
    CommitHandBackup(repo_, "b1", b1_);
    CommitHandBackup(repo_, "b2", b2_);
    Forget({"b1"});
  }
  std::vector<HandFile> b1_ = {{"alt.bin", Random(100 * 1024, 3), repository::EntryTypeFile, 4096},
                               {"bleibt.bin", Random(40 * 1024, 4), repository::EntryTypeFile, 4096}};
  std::vector<HandFile> b2_ = {{"bleibt.bin", b1_[1].content, repository::EntryTypeFile, 4096}};
};

// --max-unused decides which partly used packs are rewritten; a pack that holds nothing used goes whatever
// it says, and what is rewritten or kept reads back the same. After a run with 0 every pack is used whole,
// so that a second run has nothing left to rewrite.
TEST_F(MixedPacks, MaxUnusedDecidesWhatIsRewritten) {
  std::map<double, int64_t> rewritten;
  for (const double percent : {100.0, 90.0, 5.0, 0.0}) {
    SCOPED_TRACE(percent);
    TearDown();
    SetUp();
    auto pruned = Prune({.MaxUnusedPercent = percent});
    ASSERT_TRUE(pruned) << pruned.error().Text();
    rewritten[percent] = pruned->PacksRewritten;
    EXPECT_GE(pruned->PacksRemoved, 2) << "alt.bin's own packs";
    EXPECT_EQ(pruned->BytesCopied > 0, pruned->PacksRewritten > 0);
    EXPECT_GE(pruned->ChunksRemoved, 25) << "alt.bin's chunks";
    EXPECT_GT(pruned->ChunkBytesFreed, 0);
    ExpectWhole(b2_);
    auto verified = Verify();
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_EQ(verified->DamageCount(), 0);
    EXPECT_EQ(verified->UnreferencedBlocks, 0) << "the new index names only what a backup needs";
    if (percent == 0) {
      auto again = Prune({.MaxUnusedPercent = 0});
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_EQ(again->PacksRewritten + again->PacksRemoved, 0);
      EXPECT_FALSE(again->IndexWritten);
    }
  }
  EXPECT_EQ(rewritten[100], 0);
  EXPECT_LE(rewritten[90], rewritten[5]);
  EXPECT_GE(rewritten[0], 1) << "the pack alt.bin shares with bleibt.bin";
}

// A dry run says what the run will do and changes nothing.
TEST_F(MixedPacks, DryRunChangesNothingAndTellsWhatTheRunDoes) {
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(repo_->RootPath()))
      names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  auto dry = Prune({.DryRun = true, .MaxUnusedPercent = 0});
  ASSERT_TRUE(dry) << dry.error().Text();
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(dry->IndexWritten) << "would be";
  auto real = Prune({.MaxUnusedPercent = 0});
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(dry->PacksRemoved, real->PacksRemoved);
  EXPECT_EQ(dry->PacksRewritten, real->PacksRewritten);
  EXPECT_EQ(dry->BytesCopied, real->BytesCopied);
  EXPECT_EQ(dry->PackBytesRemoved, real->PackBytesRemoved);
  EXPECT_EQ(dry->ChunksRemoved, real->ChunksRemoved);
  EXPECT_EQ(dry->ChunksKept, real->ChunksKept);
  EXPECT_EQ(dry->IndexFilesRemoved, real->IndexFilesRemoved);
}

// The chunks the backups refer to, kept in sorted runs on disk past a tiny memory bound, give the same
// prune; the temporary file is gone afterwards.
TEST_F(MixedPacks, MarksPastTheMemoryBoundGoToSortedRunsOnDisk) {
  const std::string spill = dir_ + "/laeufe";
  fs::create_directories(spill);
  auto plain = Prune({.DryRun = true, .MaxUnusedPercent = 0});
  ASSERT_TRUE(plain) << plain.error().Text();
  auto small = Prune({.MaxUnusedPercent = 0, .MemoryBytes = 1, .TemporaryDirectory = spill});
  ASSERT_TRUE(small) << small.error().Text();
  EXPECT_TRUE(fs::is_empty(spill));
  EXPECT_EQ(small->ChunksKept, plain->ChunksKept);
  EXPECT_EQ(small->ChunksRemoved, plain->ChunksRemoved);
  EXPECT_EQ(small->PacksRewritten, plain->PacksRewritten);
  ExpectWhole(b2_);
  auto verified = Verify();
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->DamageCount(), 0);
}

// What interrupted work left goes: a pack no index names, temporary files, journals, working directories
// and index files another one supersedes; a file that is no part of the repository stays.
TEST_F(PrunePacks, LeftoversGoAndUnknownFilesStay) {
  const std::vector<HandFile> tree = {{"a.bin", Random(30 * 1024, 7), repository::EntryTypeFile, 4096}};
  CommitHandBackup(repo_, "b1", tree);
  // A pack whose session ended before it wrote its index.
  auto builder = repository::PackBuilder::New(Context::Background(), repo_->storage(), {});
  ASSERT_TRUE(builder);
  const std::string lost = "verloren";
  ASSERT_TRUE((*builder)->Add(crypto::Sha256(lost), repository::ChunkKind::Data, 8, AsBytes(lost)));
  auto orphan = (*builder)->Finish(Context::Background());
  ASSERT_TRUE(orphan);
  const std::string root = repo_->RootPath();
  auto write = [](const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  };
  write(root + "/packs/.tmp-123", "halb");
  write(root + "/journals/b9.journal.json", "{}");
  fs::create_directories(root + "/staging/b9");
  write(root + "/chunkindex/LIESMICH", "fremd");
  // An index file that the index a prune writes supersedes, put back as a crash before its removal leaves it.
  const auto before = Contents();
  ASSERT_FALSE(before.IndexFiles.empty());
  const std::string oldIndex = root + "/chunkindex/" + before.IndexFiles[0].ID;
  fs::copy_file(oldIndex, dir_ + "/alter-index");
  auto pruned = Prune();
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_TRUE(pruned->IndexWritten);
  std::set<std::string> kinds;
  for (const auto& l : pruned->LeftoversRemoved) kinds.insert(l.Kind);
  EXPECT_EQ(kinds,
            (std::set<std::string>{repository::LeftoverUnindexedPack, repository::LeftoverTemporaryFile,
                                   repository::LeftoverJournal, repository::LeftoverStaging}));
  EXPECT_FALSE(fs::exists(root + "/" + repository::PackKey(orphan->ID)));
  fs::copy_file(dir_ + "/alter-index", oldIndex);
  pruned = Prune();
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_FALSE(pruned->IndexWritten);
  ASSERT_EQ(pruned->LeftoversRemoved.size(), 1u);
  EXPECT_EQ(pruned->LeftoversRemoved[0].Kind, repository::LeftoverSupersededIndex);
  const auto after = Contents();
  ASSERT_EQ(after.Leftovers.size(), 1u);
  EXPECT_EQ(after.Leftovers[0].Path, "chunkindex/LIESMICH");
  ExpectWhole(tree);
}

// Until it has read every backup's entries prune removes nothing: a backup whose entry stream cannot be
// read refuses the whole run.
TEST_F(PrunePacks, UnreadableEntryStreamRemovesNothing) {
  const std::vector<HandFile> tree = {{"a.bin", Random(30 * 1024, 8), repository::EntryTypeFile, 4096}};
  CommitHandBackup(repo_, "b1", tree);
  CommitHandBackup(repo_, "b2", {{"b.bin", Random(30 * 1024, 9), repository::EntryTypeFile, 4096}});
  Forget({"b1"});
  auto manifest = repo_->ReadManifest(Context::Background(), "b2");
  ASSERT_TRUE(manifest);
  auto set = repository::IndexSet::Open(Context::Background(), repo_->storage(), {});
  ASSERT_TRUE(set);
  auto where = (*set)->Lookup(Context::Background(),
                              *crypto::DigestFromHex(manifest->EntryStream->Chunks.front().Identifier));
  ASSERT_TRUE(where && *where);
  fs::remove(repo_->RootPath() + "/" + repository::PackKey((*where)->Pack));
  Reopen();
  const auto before = Contents();
  auto pruned = Prune();
  ASSERT_FALSE(pruned);
  EXPECT_THAT(pruned.error().Text(),
              ::testing::StartsWith(
                  "die einträge des backups b2 konnten nicht gelesen werden; es wird nichts entfernt: "));
  const auto after = Contents();
  EXPECT_EQ(after.Packs.size(), before.Packs.size());
  EXPECT_EQ(after.IndexFiles.size(), before.IndexFiles.size());
}

// A repository that got its data key after its first backups: the index files of before name chunks by
// their identifiers, those of after by keyed lookup keys. Prune writes one index in the keyed form, and
// the repository then needs the key for everything.
TEST_F(PrunePacks, IndexFilesOfBothFormsBecomeOneKeyedIndex) {
  const std::vector<HandFile> plain = {{"klar.bin", Random(30 * 1024, 11), repository::EntryTypeFile, 4096}};
  const std::vector<HandFile> sealed = {
      {"geheim.bin", Random(30 * 1024, 12), repository::EntryTypeFile, 4096},
      {"klar.bin", plain[0].content, repository::EntryTypeFile, 4096}};
  CommitHandBackup(repo_, "b1", plain);
  CommitHandBackup(repo_, "b2", sealed, true);
  CommitHandBackup(repo_, "b3", {{"weg.bin", Random(20 * 1024, 13), repository::EntryTypeFile, 4096}});
  Forget({"b3"});
  auto pruned = Prune({.MaxUnusedPercent = 0});
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_GE(pruned->PacksRemoved, 1);
  const auto contents = Contents();
  ASSERT_EQ(contents.IndexFiles.size(), 1u);
  auto file = repository::IndexFile::OpenHead(Context::Background(), repo_->storage(),
                                              "chunkindex/" + contents.IndexFiles[0].ID, std::nullopt);
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->Keyed());
  ExpectWhole(plain);
  auto verified = Verify();
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->DamageCount(), 0);
  auto blind = repository::Open(Context::Background(), repo_->RootPath(), true, nullptr);
  ASSERT_TRUE(blind);
  auto without = CheckRepository(Context::Background(), *blind, nullptr, {"", false}, nullptr);
  ASSERT_FALSE(without);
  EXPECT_TRUE(Is(without.error(), repository::ErrDataKeyUnavailable)) << without.error().Text();
}

// On an immutable repository a backup within its retention keeps every pack it needs as it is, and the index
// files that name them; once its date has passed they are rewritten like any other. The flag is lifted only
// on files that go, and everything that stays carries it.
TEST_F(PrunePacks, RetainedBackupsKeepTheirPacksAndIndexFiles) {
  Create({.Immutable = true, .Retention = std::chrono::hours(1)});
  repository::internal::repositoryInternals::packs(*repo_)->limits.TargetBytes = 48 * 1024;
  TimePoint clock = Now();
  auto setClock = [&](std::chrono::hours later) {
    const TimePoint at = clock + later;
    repository::internal::repositoryInternals::setTimeSource(*repo_, [at] { return at; });
  };
  setClock(std::chrono::hours(0));
  const std::string kept = Random(40 * 1024, 4);
  CommitHandBackup(repo_, "b1",
                   {{"alt.bin", Random(100 * 1024, 3), repository::EntryTypeFile, 4096},
                    {"bleibt.bin", kept, repository::EntryTypeFile, 4096}});
  setClock(std::chrono::hours(2));
  const std::vector<HandFile> b2 = {{"bleibt.bin", kept, repository::EntryTypeFile, 4096}};
  CommitHandBackup(repo_, "b2", b2);
  Forget({"b1"});  // its date has passed
  auto flagged = [&] {
    for (const char* dir : {"packs", "chunkindex"}) {
      for (const auto& e : fs::recursive_directory_iterator(repo_->RootPath() + "/" + dir)) {
        if (e.is_regular_file())
          EXPECT_TRUE(repository::testing::HasImmutableFlag(e.path().string())) << e.path();
      }
    }
  };
  flagged();

  auto pruned = Prune({.MaxUnusedPercent = 0});
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_GE(pruned->PacksRemoved, 2) << "alt.bin's own packs, which b2 does not need";
  EXPECT_EQ(pruned->PacksRewritten, 0);
  EXPECT_GE(pruned->PacksRetained, 1) << "the pack alt.bin shares with bleibt.bin";
  EXPECT_TRUE(pruned->IndexWritten);
  EXPECT_GE(pruned->IndexFilesRetained, 1);
  flagged();
  ExpectWhole(b2);
  // The index files kept for b2 are superseded now: leftovers, no damage.
  auto verified = Verify();
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->DamageCount(), 0);
  for (const auto& l : verified->Leftovers) EXPECT_EQ(l.Leftover.Kind, repository::LeftoverSupersededIndex);

  setClock(std::chrono::hours(4));
  pruned = Prune({.MaxUnusedPercent = 0});
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_GE(pruned->PacksRewritten, 1);
  EXPECT_EQ(pruned->PacksRetained, 0);
  EXPECT_EQ(pruned->IndexFilesRetained, 0);
  flagged();
  ExpectWhole(b2);
  const auto contents = Contents();
  EXPECT_TRUE(contents.Leftovers.empty());
  EXPECT_EQ(contents.IndexFiles.size(), 1u);
}

// A reader with a handle of its own (another process, as far as the repository can tell) reads the chunks of
// a file while prune rewrites the packs they lie in, round after round: it never gets other bytes than
// those stored, and a chunk moved meanwhile is found again through the index as it is now.
TEST_F(PrunePacks, ReaderBesidePruneGetsOnlyTheStoredBytes) {
  const std::string shared = Random(60 * 1024, 21);
  auto tree = [&](int round) {
    return std::vector<HandFile>{
        {"gemeinsam.bin", shared, repository::EntryTypeFile, 4096},
        {"eigen.bin", Random(20 * 1024, 30 + round), repository::EntryTypeFile, 4096}};
  };
  CommitHandBackup(repo_, "b1", tree(1));
  auto reader = repository::Open(Context::Background(), repo_->RootPath(), true, nullptr);
  ASSERT_TRUE(reader) << reader.error().Text();
  std::vector<std::string> ids;
  for (size_t at = 0; at < shared.size(); at += 4096)
    ids.push_back(crypto::Sha256Hex(shared.substr(at, 4096)));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, notFound{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::thread reading([&] {
    auto restorer = *NewRestoreTransformer(CompressionOff, {});
    while (!stop.load()) {
      for (const auto& id : ids) {
        auto stored = (*reader)->ReadStoredChunk(Context::Background(), id, "");
        if (!stored) {
          if (Is(stored.error(), repository::ErrChunkNotFound)) {
            ++notFound;
            continue;
          }
          std::lock_guard guard(failuresMutex);
          failures.push_back(stored.error().Text());
          continue;
        }
        auto plain = restorer->Restore(*stored);
        if (!plain || crypto::Sha256Hex(*plain) != id) {
          std::lock_guard guard(failuresMutex);
          failures.push_back("other bytes for " + id);
        }
        ++reads;
      }
    }
  });
  for (int round = 2; round <= 6; ++round) {
    CommitHandBackup(repo_, "b" + std::to_string(round), tree(round));
    Forget({"b" + std::to_string(round - 1)});
    auto pruned = Prune({.MaxUnusedPercent = 0});
    EXPECT_TRUE(pruned) << pruned.error().Text();
  }
  stop = true;
  reading.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(notFound.load(), 0) << "a chunk prune moved is found again through the index as it is now";
}

// A power loss at every step of a prune that removes and rewrites packs: what is left has every remaining
// backup whole (verify with the content read finds no damage), whatever else is there is a leftover, and a
// prune afterwards leaves a clean repository.
TEST_F(PrunePacks, PowerLossAtEveryStepLeavesEveryBackupWhole) {
  repository::internal::repositoryInternals::packs(*repo_)->limits.TargetBytes = 48 * 1024;
  CommitHandBackup(repo_, "b1",
                   {{"alt.bin", Random(100 * 1024, 3), repository::EntryTypeFile, 4096},
                    {"bleibt.bin", Random(40 * 1024, 4), repository::EntryTypeFile, 4096}});
  const std::vector<HandFile> b2 = {{"bleibt.bin", Random(40 * 1024, 4), repository::EntryTypeFile, 4096}};
  CommitHandBackup(repo_, "b2", b2);
  Forget({"b1"});
  repo_.reset();
  const std::string root = dir_ + "/repo";
  const std::string original = dir_ + "/vorlage";
  fs::rename(root, original);
  auto fresh = [&] {
    fs::remove_all(root);
    fs::copy(original, root, fs::copy_options::recursive);
  };
  auto run = [&](const FileSystemPtr& fs) -> bool {
    auto repo =
        repository::Open(Context::Background(), root, repository::OpenOptions{false, nullptr, fs, nullptr});
    if (!repo) return false;
    auto* packs = repository::internal::repositoryInternals::packs(**repo);
    packs->limits.TargetBytes = 48 * 1024;
    repository::PruneOptions options{.MaxUnusedPercent = 0, .TemporaryDirectory = dir_};
    options.References = NewEntryReferences(*repo, nullptr);
    return repository::Prune(Context::Background(), **repo, options).has_value();
  };
  int64_t steps = 0;
  {
    fresh();
    auto faulty = std::make_shared<holdrim::testing::FaultFileSystem>(root);
    ASSERT_TRUE(run(faulty));
    steps = faulty->Steps();
  }
  ASSERT_GT(steps, 20);
  const std::set<std::string> leftovers = {repository::LeftoverUnindexedPack,
                                           repository::LeftoverTemporaryFile,
                                           repository::LeftoverSupersededIndex};
  for (int64_t cut = 0; cut <= steps; ++cut) {
    SCOPED_TRACE(fmt::format("strom weg bei schritt {}", cut));
    fresh();
    auto faulty = std::make_shared<holdrim::testing::FaultFileSystem>(root);
    faulty->CutPowerAt(cut);
    (void)run(faulty);
    SCOPED_TRACE("nach " + (faulty->StepNames().empty() ? std::string("-") : faulty->StepNames().back()));
    faulty->DropUnsyncedChanges();
    fs::remove(root + "/repository.lock");  // its holder is gone; the next writer takes it over
    auto reader = repository::Open(Context::Background(), root, true, nullptr);
    ASSERT_TRUE(reader) << reader.error().Text();
    auto verified = CheckRepository(Context::Background(), *reader, nullptr, {"", true}, nullptr);
    ASSERT_TRUE(verified) << verified.error().Text();
    EXPECT_EQ(verified->DamageCount(), 0);
    ASSERT_EQ(verified->Backups.size(), 1u);
    for (const auto& l : verified->Leftovers) {
      EXPECT_TRUE(leftovers.contains(l.Leftover.Kind)) << l.Leftover.Kind << " " << l.Leftover.Path;
    }
    ASSERT_TRUE(run(RealFileSystem()));
    auto clean = CheckRepository(Context::Background(), *reader, nullptr, {"", false}, nullptr);
    ASSERT_TRUE(clean) << clean.error().Text();
    EXPECT_EQ(clean->DamageCount(), 0);
    EXPECT_TRUE(clean->Leftovers.empty());
    EXPECT_EQ(clean->UnreferencedBlocks, 0);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace holdrim::backupengine
