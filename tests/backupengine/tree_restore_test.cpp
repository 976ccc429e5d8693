// The tree restore as a package: the result record names what was restored, kept, failed and skipped, and
// the observer hears of the same objects and bytes as they go; a selection that matches nothing fails before
// the target is even made.
#include "backupengine/tree_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>

#include "backupengine/backed_up_tree.h"
#include "backupengine/packed_backup.h"
#include "common/path.h"
#include "platform/crypto/hash.h"
#include "repository/chunk_index.h"

namespace holdrim::backupengine {
namespace {

using ::testing::ElementsAre;

// Everything the observer hears, from whichever thread.
class RecordingObserver final : public TreeRestoreObserver {
 public:
  void Started(int64_t totalBytes, int64_t totalObjects) override {
    std::lock_guard lock(mutex_);
    ++started;
    startedBytes = totalBytes;
    startedObjects = totalObjects;
  }
  void BytesWritten(int64_t plainBytes, int64_t /*storedBytes*/) override {
    std::lock_guard lock(mutex_);
    bytes += plainBytes;
  }
  void ObjectDone() override {
    std::lock_guard lock(mutex_);
    ++objectsDone;
  }
  void NotRestored(const TreeRestoreProblem& problem, bool skipped) override {
    std::lock_guard lock(mutex_);
    notRestored[problem.Path] = skipped;
  }
  void LeftoversRemoved(int64_t count) override {
    std::lock_guard lock(mutex_);
    leftovers += count;
  }
  int started = 0;
  int64_t startedBytes = 0, startedObjects = 0, bytes = 0, objectsDone = 0, leftovers = 0;
  std::map<std::string, bool> notRestored;  // path: skipped

 private:
  std::mutex mutex_;
};

std::vector<std::string> paths(const std::vector<TreeRestoreProblem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back(p.Path);
  return out;
}

class TreeRestore : public BackedUpTree {
 protected:
  Result<TreeRestoreResult> restore(RecordingObserver& observer, bool overwrite = false,
                                    std::vector<std::string> includes = {}) {
    return RestoreTree(Context::Background(), repo_, nullptr,
                       {kBackupID, dir_ + "/ziel", std::move(includes), overwrite}, &observer);
  }
};

TEST_F(TreeRestore, TheResultAndTheObserverNameEveryObject) {
  ASSERT_TRUE(std::filesystem::remove(SingleChunkFile()));
  RecordingObserver observer;
  auto r = restore(observer);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->BackupID, kBackupID);
  EXPECT_EQ(r->Files, 2);
  EXPECT_EQ(r->Bytes, static_cast<int64_t>(a_.size() + b_.size()));
  EXPECT_EQ(r->Directories, 1);
  EXPECT_EQ(r->Links, 1);
  EXPECT_EQ(r->Kept, 0);
  EXPECT_THAT(paths(r->Failed), ElementsAre("docs/einzeln.bin"));
  EXPECT_TRUE(Is(r->Failed[0].Problem, repository::ErrChunkNotFound)) << r->Failed[0].Problem.Text();
  EXPECT_THAT(paths(r->Skipped), ElementsAre("../draussen"));
  EXPECT_TRUE(Is(r->Skipped[0].Problem, repository::ErrPathEscapes)) << r->Skipped[0].Problem.Text();
  EXPECT_EQ(r->NotRestored(), 2);

  EXPECT_EQ(observer.started, 1);
  // Every entry is chosen; the file the entry check refuses counts no bytes.
  EXPECT_EQ(observer.startedObjects, 6);
  EXPECT_EQ(observer.startedBytes, static_cast<int64_t>(a_.size() + b_.size() + single_.size()));
  EXPECT_EQ(observer.bytes, r->Bytes);
  // The directory, the link and the three files the restore took on, the failed one among them.
  EXPECT_EQ(observer.objectsDone, 5);
  EXPECT_EQ(observer.notRestored,
            (std::map<std::string, bool>{{"../draussen", true}, {"docs/einzeln.bin", false}}));
  EXPECT_EQ(observer.leftovers, 0);

  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/ziel/docs/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_NE(::lstat((dir_ + "/ziel/docs/einzeln.bin").c_str(), &st), 0) << "a failed file keeps no name";
  EXPECT_NE(::lstat((dir_ + "/draussen").c_str(), &st), 0);

  // Once more: what is there is kept, and only the failed object fails again.
  RecordingObserver again;
  auto second = restore(again);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Files, 0);
  EXPECT_EQ(second->Kept, 3);
  EXPECT_THAT(paths(second->Failed), ElementsAre("docs/einzeln.bin"));
}

TEST_F(TreeRestore, ASelectionThatMatchesNothingFailsBeforeTheTargetIsMade) {
  RecordingObserver observer;
  auto r = restore(observer, false, {"docs", "gibt-es-nicht"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "der pfad \"gibt-es-nicht\" kommt im backup b1 nicht vor");
  EXPECT_EQ(observer.started, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ziel"));

  auto selected = restore(observer, false, {"docs/b.bin"});
  ASSERT_TRUE(selected) << selected.error().Text();
  EXPECT_EQ(selected->Files, 1);
  EXPECT_EQ(observer.startedObjects, 1);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/ziel/docs/b.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ziel/docs/a.bin"));
}

// A backup of format 2 whose entries lie in an entry stream of many small chunks.
class StreamedTreeRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/streamed-tree-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    repository::CreateOptions options;
    options.FormatVersion = repository::FormatVersionPacks;
    auto repo = repository::Create(Context::Background(), dir_ + "/repo", nullptr, options);
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    for (int d = 0; d < 4; ++d) {
      files_.push_back({fmt::format("d{}", d), "", repository::EntryTypeDirectory});
      for (int f = 0; f < 6; ++f) {
        files_.push_back({fmt::format("d{}/f{}", d, f), fmt::format("inhalt {} {}", d, f)});
      }
    }
  }
  void TearDown() override {
    if (repo_) (void)repo_->Close();
    std::filesystem::remove_all(dir_);
  }
  Result<TreeRestoreResult> restore(const std::string& backupID, std::vector<std::string> includes = {},
                                    int64_t filesPerGroup = 0) {
    TreeRestoreOptions options;
    options.BackupID = backupID;
    options.Target = dir_ + "/ziel";
    options.Includes = std::move(includes);
    options.FilesPerGroup = filesPerGroup;
    return RestoreTree(Context::Background(), repo_, nullptr, options, nullptr);
  }
  std::string dir_;
  repository::LocalRepositoryPtr repo_;
  std::vector<testing::HandFile> files_;
};

TEST_F(StreamedTreeRestore, EveryEntryComesBackInGroupsOfFiles) {
  testing::CommitHandBackup(repo_, "b1", files_);
  // Groups of two files: each is flushed and named before the next is written.
  auto r = restore("b1", {}, 2);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Files, 24);
  EXPECT_EQ(r->Directories, 4);
  EXPECT_EQ(r->NotRestored(), 0);
  for (const auto& f : files_) {
    if (f.type != repository::EntryTypeFile) continue;
    std::ifstream in(dir_ + "/ziel/" + f.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f.content) << f.path;
  }
  // The directories got their own mode, after their files were named.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/ziel/d3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  std::filesystem::remove_all(dir_ + "/ziel");
  r = restore("b1", {"d2/f5", "d1"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Files, 7);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/ziel/d2/f5"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/ziel/d2/f4"));
  // "d2" was made on the way and has its entry's mode, like "d1", which was chosen.
  ASSERT_EQ(::stat((dir_ + "/ziel/d2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The small files of a group are read many to a task, one block after the other: a damaged block among
// them fails its own file alone (no name, no temporary left), and the files before and after it in the same
// read come back. A file split into several chunks, one of them damaged, fails as a whole.
TEST_F(StreamedTreeRestore, ADamagedBlockAmongFilesReadTogetherFailsItsFileAlone) {
  files_.push_back(
      {"d3/geteilt", std::string(3000, 'g') + std::string(3000, 'h'), repository::EntryTypeFile, 3000});
  testing::CommitHandBackup(repo_, "b1", files_);
  auto set = repository::IndexSet::Open(Context::Background(), repo_->storage(), {});
  ASSERT_TRUE(set) << set.error().Text();
  for (const std::string content : {std::string("inhalt 1 3"), std::string(3000, 'h')}) {
    auto found = (*set)->Lookup(Context::Background(), crypto::Sha256(AsBytes(content)));
    ASSERT_TRUE(found && *found);
    const std::string pack = dir_ + "/repo/" + repository::PackKey((*found)->Pack);
    std::fstream f(pack, std::ios::binary | std::ios::in | std::ios::out);
    const int64_t at = (*found)->Offset + (*found)->StoredLength / 2;
    f.seekg(at);
    char c = 0;
    f.read(&c, 1);
    f.seekp(at);
    c = static_cast<char>(c ^ 0x5a);
    f.write(&c, 1);
  }

  auto r = restore("b1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Files, 23);
  EXPECT_THAT(paths(r->Failed), ::testing::UnorderedElementsAre("d1/f3", "d3/geteilt"));
  for (const auto& p : r->Failed)
    EXPECT_TRUE(Is(p.Problem, repository::ErrChunkCorrupted)) << p.Problem.Text();
  for (const auto& f : files_) {
    if (f.type != repository::EntryTypeFile || f.path == "d1/f3" || f.path == "d3/geteilt") continue;
    std::ifstream in(dir_ + "/ziel/" + f.path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), f.content) << f.path;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/ziel/d1"),
                          std::filesystem::directory_iterator()),
            5);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ + "/ziel/d3"),
                          std::filesystem::directory_iterator()),
            6);
}

// A stream that ends early, or whose chunk list no longer adds up to its record, fails every reader of
// entries cleanly: the tree restore before it makes the target, the search for one object once it reaches
// the missing part.
TEST_F(StreamedTreeRestore, ACutShortStreamFailsBeforeAnythingIsWritten) {
  const std::vector<std::pair<const char*, std::function<void(repository::Manifest&)>>> cuts = {
      {"last chunk gone",
       [](repository::Manifest& m) {
         m.EntryStream->Length -= m.EntryStream->Chunks.back().Length;
         m.EntryStream->Chunks.pop_back();
       }},
      {"fewer entries than recorded", [](repository::Manifest& m) { m.EntryStream->EntryCount += 1; }},
  };
  int n = 0;
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    const std::string id = fmt::format("kurz{}", n++);
    testing::CommitHandBackup(repo_, id, files_, false, CompressionOff, cut);
    auto r = restore(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), repository::ErrManifestCorrupted)) << r.error().Text();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ziel"));
    r = restore(id, {"d0"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), repository::ErrManifestCorrupted)) << r.error().Text();

    const Engine engine = NewEngine(repo_, nullptr, nullptr);
    auto last = engine.FindEntry(Context::Background(), id, "zzz");
    ASSERT_FALSE(last);
    EXPECT_TRUE(Is(last.error(), repository::ErrManifestCorrupted)) << last.error().Text();
    EXPECT_FALSE(Is(last.error(), ErrObjectNotInBackup));
  }
}

}  // namespace
}  // namespace holdrim::backupengine
