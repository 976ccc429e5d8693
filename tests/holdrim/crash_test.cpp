// backup, forget and prune cut short at every step of their work on the repository, by a power loss (what
// was not flushed is gone) or by the process dying (everything written stays): what is left always
// verifies with --read-data without damage (leftovers and unreferenced chunks are no damage), the backups
// that were to stay are all there, and a prune afterwards leaves a clean repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fault_filesystem.h"
#include "holdrim/crash_cases.h"

namespace holdrim::testing {
namespace {

TEST_P(CrashTest, EveryStepLeavesARepositoryWithoutDamage) {
  const Cut cut = std::get<1>(GetParam());
  int64_t step = 0;
  for (;; ++step) {
    freshCopy();
    auto fs = std::make_shared<FaultFileSystem>(repo);
    fs->CutPowerAt(step);
    const Outcome o = runHoldrim(command(repo), {}, RunSettings{fs});
    if (!fs->PowerLost()) {
      // The command ran to its end before the cut: it must have succeeded.
      EXPECT_EQ(o.code, 0) << o.err;
      break;
    }
    const auto names = fs->StepNames();
    const std::string when =
        fmt::format("schnitt bei schritt {}, nach {}", step, names.empty() ? "-" : names.back());
    if (cut == Cut::PowerLoss) {
      fs->DropUnsyncedChanges();
    } else {
      fs->KeepEverything();
    }
    // The lock of the process that died stays behind until it is removed by hand.
    std::filesystem::remove(repo + "/repository.lock");
    expectNoDamage(when);

    const Outcome pruned = holdrimOn(repo, {"prune"});
    ASSERT_EQ(pruned.code, 0) << when << ": " << pruned.err;
    const json clean = expectNoDamage(when + ", nach prune");
    EXPECT_TRUE(clean["leftovers"].empty()) << when << ": " << clean["leftovers"].dump();
    EXPECT_TRUE(clean["unreferenced_chunks"].empty()) << when;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, 5);
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashTest,
                         ::testing::Combine(::testing::ValuesIn(crashCases()),
                                            ::testing::Values(Cut::PowerLoss, Cut::ProcessDeath)),
                         cutName);

}  // namespace
}  // namespace holdrim::testing
