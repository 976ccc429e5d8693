// What a backup holds at its peak, counted by this program's allocator (tests/common/counting_allocator):
// a backup of 4N small files peaks within 1.25 times one of N, for the engine over a stream of sources and
// for the file agent over a tree on disk, first backup and unchanged rerun alike. In a repository of format
// 2, whose entries go into an entry stream; format 1 keeps every entry in its manifest. Each repository first
// holds the same backup once, so that the backups measured find every chunk stored and write no pack: a
// session's open packs (a write buffer each, one per worker that writes at the moment) are the repository's
// own bound, and how many are open at the peak depends on the timing of the workers, not on the tree. Not a
// timed test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/runner.h"
#include "agent/test_support.h"
#include "common/counting_allocator.h"
#include "common/made_up_sources.h"

namespace holdrim::agent {
namespace {

using holdrim::testing::TempTree;

using holdrim::testing::MadeUpSources;

class BackupMemory : public ::testing::Test {
 protected:
  repository::LocalRepositoryPtr create(const std::string& name) {
    repository::CreateOptions options;
    options.Name = name;
    options.FormatVersion = repository::FormatVersionPacks;
    auto repo = repository::Create(Context::Background(), tree_.path(name), nullptr, options);
    EXPECT_TRUE(repo) << repo.error().Text();
    return repo ? *repo : nullptr;
  }
  // The most the call held at once beyond what was held before it.
  template <class F>
  int64_t peakOf(F&& call) {
    const int64_t before = holdrim::testing::BytesInUse();
    holdrim::testing::ResetPeakBytesInUse();
    call();
    return holdrim::testing::PeakBytesInUse() - before;
  }
  TempTree tree_;
};

constexpr int kFiles = 4000;

TEST_F(BackupMemory, EngineOverAStreamOfSourcesHoldsNoEntryList) {
  int64_t peaks[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int files = i == 0 ? kFiles : 4 * kFiles;
    auto repo = create(fmt::format("maschine-{}", files));
    ASSERT_TRUE(repo);
    const backupengine::Engine engine = backupengine::NewEngine(repo, nullptr, nullptr);
    backupengine::BackupOptions options;
    options.BackupID = "vorab";
    options.CompressionLevel = backupengine::CompressionFast;
    MadeUpSources before(files);
    ASSERT_TRUE(engine.Backup(Context::Background(), before, options));
    options.BackupID = "b";
    MadeUpSources sources(files);
    peaks[i] = peakOf([&] {
      auto result = engine.Backup(Context::Background(), sources, options);
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->EntryCount, files + files / 100);
    });
    ASSERT_TRUE(repo->Close());
  }
  // The session's chunks not yet named by an index file (about 100 bytes each) grow with the files until the
  // index is flushed at 131,072 of them: a bound of their own, allowed for here. A list of entries would cost
  // several hundred bytes per entry beyond it.
  EXPECT_LE(peaks[1], peaks[0] * 5 / 4 + 100 * 3 * kFiles)
      << "peak of " << kFiles << " files: " << peaks[0] << " bytes, of " << 4 * kFiles << ": " << peaks[1];
}

TEST_F(BackupMemory, AgentOverATreeHoldsNoListOfItsEntries) {
  // "first": a full backup that reads every file; "rerun": an incremental one that takes every file over.
  int64_t first[2] = {};
  int64_t rerun[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int files = i == 0 ? kFiles : 4 * kFiles;
    const std::string source = fmt::format("baum-{}", files);
    // Each file older than any backup, so that the rerun takes every file over.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    for (int f = 0; f < files; ++f) {
      const std::string path = fmt::format("{}/d{:03}/f{:06}", source, f / 100, f);
      tree_.file(path, fmt::format("{:0>{}}", f, 64 + f % 201));
      ASSERT_EQ(utimensat(AT_FDCWD, tree_.path(path).c_str(), times, 0), 0);
    }
    auto repo = create(fmt::format("agent-{}", files));
    ASSERT_TRUE(repo);
    const BackupRunner runner = NewBackupRunner(backupengine::NewEngine(repo, nullptr, nullptr), nullptr);
    BackupRunOptions options;
    options.SourcePath = tree_.path(source);
    options.SourceName = source;
    options.CompressionLevel = backupengine::CompressionFast;
    options.BackupID = "vorab";
    ASSERT_TRUE(runner.RunBackup(Context::Background(), options));
    first[i] = peakOf([&] {
      options.BackupID = "erste";
      auto r = runner.RunBackup(Context::Background(), options);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->FilesBackedUp, files);
      EXPECT_EQ(r->Progress.BytesProcessed, r->Progress.BytesDeduplicated);
    });
    rerun[i] = peakOf([&] {
      options.BackupID = "zweite";
      options.Incremental = true;
      auto r = runner.RunBackup(Context::Background(), options);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Progress.BytesProcessed, 0);
      ASSERT_TRUE(r->Changes);
      EXPECT_EQ(r->Changes->ReusedFiles, files);
    });
    ASSERT_TRUE(repo->Close());
  }
  EXPECT_LE(first[1], first[0] * 5 / 4)
      << "first backup, " << first[0] << " against " << first[1] << " bytes";
  EXPECT_LE(rerun[1], rerun[0] * 5 / 4) << "rerun, " << rerun[0] << " against " << rerun[1] << " bytes";
}

}  // namespace
}  // namespace holdrim::agent
