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
    // The lock of the run that was cut short is stale now; the next writer takes it over and adds a
    // backup whose commit was cut off before the catalog.
    holderGone(repo, cut);
    const bool locked = std::filesystem::exists(repo + "/repository.lock");
    expectNoDamage(when);

    const Outcome pruned = holdrimOn(repo, {"prune"});
    ASSERT_EQ(pruned.code, 0) << when << ": " << pruned.err;
    if (locked)
      EXPECT_THAT(pruned.err, ::testing::HasSubstr("eine verwaiste schreibsperre wurde übernommen"));
    const json clean = expectNoDamage(when + ", nach prune");
    EXPECT_TRUE(clean["leftovers"].empty()) << when << ": " << clean["leftovers"].dump();
    EXPECT_TRUE(clean["unreferenced_chunks"].empty()) << when;
    EXPECT_EQ(clean.value("unreferenced_blocks", json::object()).value("chunks", 0), 0) << when;
    expectCatalogComplete(clean, when);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, 5);
}

// The disk fills after the manifest was written and before the catalog: the backup is committed all the
// same and says so, verify calls it not yet catalogued (no damage), and the next backup adds it to the
// catalog (and takes it as its parent).
TEST(DiskFull, BackupMissingFromTheCatalogIsAddedByTheNextWriter) {
  TempDir dir;
  const std::string repo = dir.path("repo");
  ASSERT_EQ(holdrimOn(repo, {"init", "--format", "1"}).code, 0);
  writeFile(dir.path("quelle/a.bin"), randomBytes(200 << 10, 3));
  auto full = std::make_shared<FaultFileSystem>();
  full->failing = FaultFileSystem::Op::WriteNoSpace;
  full->pathPart = "/indexes/";
  Outcome o =
      runHoldrim({"backup", "--repository", repo, "--id", "b1", dir.path("quelle")}, {}, RunSettings{full});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::StartsWith("Backup b1 gesichert"));
  EXPECT_THAT(o.err,
              ::testing::HasSubstr("der katalog konnte nicht aktualisiert werden; das backup ist dennoch "
                                   "vollständig"));
  EXPECT_TRUE(parseJSON(readFile(repo + "/indexes/catalog.json"))["entries"].empty());
  EXPECT_EQ(catalogued(repo), std::set<std::string>{"b1"}) << "backups sees it already, in memory";

  o = holdrimOn(repo, {"verify", "--json"});
  EXPECT_EQ(o.code, 0) << o.out;
  const json doc = parseJSON(o.out);
  EXPECT_EQ(doc["damaged"], false);
  EXPECT_EQ(doc["notes"][0],
            "das backup b1 ist vollständig, sein katalogeintrag fehlt noch; der nächste "
            "schreibende vorgang (backup, forget, prune) trägt ihn nach");

  // The keep rules see it already; while the disk is still full a writer cannot add it to the catalog
  // file either, says so and goes on.
  o = runHoldrim({"forget", "--repository", repo, "--keep-last", "5", "--dry-run"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, ::testing::HasSubstr("Behalten (1):\n  b1 "));
  o = runHoldrim({"prune", "--repository", repo}, {}, RunSettings{full});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err,
              ::testing::HasSubstr(
                  "holdrim: die im katalog fehlenden backups konnten nicht nachgetragen werden: der katalog "
                  "konnte nicht geschrieben werden: "));

  o = holdrimOn(repo, {"backup", "--id", "b2", dir.path("quelle")});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.err, ::testing::HasSubstr(
                         "Abgeschlossene Backups, die im Katalog fehlten, wurden nachgetragen: b1\n"));
  EXPECT_THAT(o.out, ::testing::HasSubstr("(incremental, Elternbackup b1)"));
  EXPECT_EQ(parseJSON(readFile(repo + "/indexes/catalog.json"))["entries"].size(), 2u);
  o = holdrimOn(repo, {"verify", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(parseJSON(o.out)["notes"].empty()) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashTest,
                         ::testing::Combine(::testing::ValuesIn(crashCases()),
                                            ::testing::Values(Cut::PowerLoss, Cut::ProcessDeath)),
                         cutName);

}  // namespace
}  // namespace holdrim::testing
