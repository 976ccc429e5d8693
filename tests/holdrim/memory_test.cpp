// What `ls` and `restore` hold at their peak, counted by this program's allocator
// (tests/common/counting_allocator): for a backup of format 2 of 4N small files they peak within 1.25 times
// the same command for N, since both read the entry stream one entry at a time and the restore names its
// files in groups. `ls` runs in-process with its output counted, not kept; the restore is the package's.
// Not a timed test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backupengine/tree_restore.h"
#include "common/counting_allocator.h"
#include "common/made_up_sources.h"
#include "holdrim/fixture.h"

namespace holdrim::testing {
namespace {

// Counts what a command writes and keeps nothing of it.
class countingWriter final : public Writer {
 public:
  Status Write(std::span<const std::byte> data) override {
    bytes += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t bytes = 0;
};

// The exit status of holdrim run in-process, its output counted.
int runCounted(const std::vector<std::string>& args, int64_t& written) {
  countingWriter out;
  StringWriter err;
  cli::CommandEnvironment env;
  env.out = &out;
  env.err = &err;
  env.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const int code = cli::Run(args, env);
  EXPECT_EQ(code, 0) << err.text;
  written = out.bytes;
  return code;
}

// The most the call held at once beyond what was held before it.
template <class F>
int64_t peakOf(F&& call) {
  const int64_t before = BytesInUse();
  ResetPeakBytesInUse();
  call();
  return PeakBytesInUse() - before;
}

constexpr int kFiles = 3000;

TEST(CommandMemory, LsAndRestoreOfFourTimesTheEntriesPeakWithinAQuarterMore) {
  TempDir dir;
  int64_t ls[2] = {};
  int64_t restore[2] = {};
  int64_t listed[2] = {};
  for (int i = 0; i < 2; ++i) {
    const int files = i == 0 ? kFiles : 4 * kFiles;
    const std::string repo = dir.path(fmt::format("repo-{}", files));
    createRepository(repo, repository::FormatVersionPacks);
    {
      auto opened = repository::Open(Context::Background(), repo, false, nullptr);
      ASSERT_TRUE(opened) << opened.error().Text();
      backupengine::BackupOptions options;
      options.BackupID = "b1";
      options.CompressionLevel = backupengine::CompressionFast;
      MadeUpSources sources(files);
      auto result =
          backupengine::NewEngine(*opened, nullptr, nullptr).Backup(Context::Background(), sources, options);
      ASSERT_TRUE(result) << result.error().Text();
      ASSERT_TRUE((*opened)->Close());
    }
    ls[i] = peakOf([&] { runCounted({"ls", "--repository", repo, "--backup", "b1"}, listed[i]); });
    // The restore of the package itself, in groups of 1,000 files (its own figure, 16,384 files or about
    // 7 MiB of what it keeps of them, lies above both trees here).
    restore[i] = peakOf([&] {
      auto opened = repository::Open(Context::Background(), repo, true, nullptr);
      ASSERT_TRUE(opened) << opened.error().Text();
      backupengine::TreeRestoreOptions options;
      options.BackupID = "b1";
      options.Target = dir.path(fmt::format("ziel-{}", files));
      options.FilesPerGroup = 1000;
      auto r = backupengine::RestoreTree(Context::Background(), *opened, nullptr, options, nullptr);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Files, files);
      ASSERT_TRUE((*opened)->Close());
    });
    EXPECT_TRUE(std::filesystem::exists(dir.path(fmt::format("ziel-{}/d00000/f0000099", files))));
  }
  EXPECT_GT(listed[1], 3 * listed[0]) << "ls listed every entry";
  EXPECT_LE(ls[1], ls[0] * 5 / 4) << "ls: " << ls[0] << " bytes for " << kFiles << " files, " << ls[1]
                                  << " for " << 4 * kFiles;
  EXPECT_LE(restore[1], restore[0] * 5 / 4) << "restore: " << restore[0] << " bytes for " << kFiles
                                            << " files, " << restore[1] << " for " << 4 * kFiles;
}

}  // namespace
}  // namespace holdrim::testing
