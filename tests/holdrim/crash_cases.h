// The commands the crash suites cut short, each with the repository it starts from and the backups that
// must survive whatever the moment of the cut, and the fixture that copies that repository afresh for each
// cut and checks what is left.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>

#include "backupengine/packed_backup.h"
#include "holdrim/fixture.h"

namespace holdrim::testing {

using json = nlohmann::json;

struct CrashCase {
  const char* name;
  // Builds the repository at `repo` from sources below `work`.
  std::function<void(const std::string& repo, const std::string& work)> prepare;
  // The command, without --repository; "{quelle}" stands for the source directory.
  std::vector<std::string> command;
  // Backups that must be there whatever the step.
  std::vector<std::string> survivors;
};

inline void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.name;
}

inline Outcome holdrimOn(const std::string& repo, std::vector<std::string> args,
                         const RunSettings& settings = {}) {
  args.insert(args.begin() + 1, {"--repository", repo});
  return runHoldrim(args, {}, settings);
}

inline void threeBackups(const std::string& repo, const std::string& work) {
  ASSERT_EQ(holdrimOn(repo, {"init", "--format", "1"}).code, 0);
  writeFile(work + "/quelle/gemeinsam.bin", randomBytes(600 << 10, 1));
  for (int i = 1; i <= 3; ++i) {
    const std::string own = work + "/quelle/eigen" + std::to_string(i) + ".bin";
    writeFile(own, randomBytes(100 << 10, 10 + i));
    ASSERT_EQ(holdrimOn(repo, {"backup", "--id", "b" + std::to_string(i), work + "/quelle"}).code, 0);
    std::filesystem::remove(own);
  }
}

// Three backups of format 2 that share one file, each with one of its own, made as the engine makes them
// (the data in packs, the entries in entry streams); then b1 and b2 forgotten. Each session has packs of
// its own: b1's pack holds the shared file beside its own, which prune rewrites; b2's holds only its own,
// which prune removes.
inline void threePackedBackupsTwoForgotten(const std::string& repo, const std::string& work) {
  (void)work;
  ASSERT_EQ(holdrimOn(repo, {"init", "--format", "2"}).code, 0);
  {
    auto opened = repository::Open(Context::Background(), repo, false, nullptr);
    ASSERT_TRUE(opened) << opened.error().Text();
    const std::string shared = randomBytes(600 << 10, 1);
    for (int i = 1; i <= 3; ++i) {
      backupengine::testing::CommitHandBackup(
          *opened, "b" + std::to_string(i),
          {{"gemeinsam.bin", shared, repository::EntryTypeFile, 64 << 10},
           {"eigen" + std::to_string(i) + ".bin", randomBytes(100 << 10, 10 + i), repository::EntryTypeFile,
            64 << 10}});
    }
    ASSERT_TRUE((*opened)->Close());
  }
  ASSERT_EQ(holdrimOn(repo, {"forget", "--backup", "b1", "--backup", "b2"}).code, 0);
}

inline const std::vector<CrashCase>& crashCases() {
  static const std::vector<CrashCase> cases = {
      {"Backup",
       [](const std::string& repo, const std::string& work) {
         ASSERT_EQ(holdrimOn(repo, {"init", "--format", "1"}).code, 0);
         writeFile(work + "/quelle/bleibt.bin", randomBytes(300 << 10, 1));
         writeFile(work + "/quelle/wechselt.txt", "vorher");
         ASSERT_EQ(holdrimOn(repo, {"backup", "--id", "b1", work + "/quelle"}).code, 0);
         writeFile(work + "/quelle/wechselt.txt", "nachher, länger");
         writeFile(work + "/quelle/neu.bin", randomBytes(200 << 10, 2));
       },
       {"backup", "--id", "b2", "{quelle}"},
       {"b1"}},
      {"Forget", threeBackups, {"forget", "--keep-last", "1"}, {"b3"}},
      {"Prune",
       [](const std::string& repo, const std::string& work) {
         threeBackups(repo, work);
         ASSERT_EQ(holdrimOn(repo, {"forget", "--backup", "b1", "--backup", "b2"}).code, 0);
       },
       {"prune"},
       {"b3"}},
      {"PruneFormat2", threePackedBackupsTwoForgotten, {"prune", "--max-unused", "0"}, {"b3"}},
  };
  return cases;
}

enum class Cut { PowerLoss, ProcessDeath };

// The run that was cut short ran in this test's own process, which lives on: its lock, if one was left,
// is made to tell what the next writer would find after a real cut, a lock of another boot (the machine
// lost power) or of a process that is gone (no process has the number pid_max).
inline void holderGone(const std::string& repo, Cut cut) {
  const std::string path = repo + "/repository.lock";
  if (!std::filesystem::exists(path)) return;
  json lock = json::parse(readFile(path), nullptr, false);
  if (!lock.is_object()) return;  // an unreadable lock stays unreadable (none is written that way)
  if (cut == Cut::PowerLoss) {
    lock["boot_id"] = "00000000-0000-4000-8000-000000000000";
  } else {
    lock["process_id"] = std::stoll(readFile("/proc/sys/kernel/pid_max"));
  }
  writeFile(path, lock.dump(2) + "\n", 0600);
}

// The identifiers of `backups --json`: what the catalog lists.
inline std::set<std::string> catalogued(const std::string& repo) {
  const json doc = parseJSON(holdrimOn(repo, {"backups", "--json"}).out);
  std::set<std::string> ids;
  for (const auto& b : doc["backups"]) ids.insert(b["backup_id"]);
  return ids;
}

class CrashTest : public ::testing::TestWithParam<std::tuple<CrashCase, Cut>> {
 protected:
  void SetUp() override { std::get<0>(GetParam()).prepare(templateRepo, dir.root()); }
  std::vector<std::string> command(const std::string& repo) {
    std::vector<std::string> args;
    for (const auto& a : std::get<0>(GetParam()).command) {
      args.push_back(a == "{quelle}" ? dir.path("quelle") : a);
    }
    args.insert(args.begin() + 1, {"--repository", repo});
    return args;
  }
  void freshCopy() {
    std::filesystem::remove_all(repo);
    ASSERT_EQ(std::system(("cp -a '" + templateRepo + "' '" + repo + "'").c_str()), 0);
  }
  // After a writing command: the catalog lists exactly the backups there are (a commit cut off between
  // manifest and catalog was added to it), and verify has no note about the catalog or the lock left.
  void expectCatalogComplete(const json& verified, const std::string& when) {
    std::set<std::string> present;
    for (const auto& b : verified["backups"]) present.insert(b["backup_id"]);
    EXPECT_EQ(catalogued(repo), present) << when;
    EXPECT_TRUE(verified["notes"].empty()) << when << ": " << verified["notes"].dump();
  }
  // No damage; every survivor is there; returns the verify report.
  json expectNoDamage(const std::string& when) {
    const Outcome o = holdrimOn(repo, {"verify", "--read-data", "--json"});
    EXPECT_EQ(o.code, 0) << when << "\n" << o.out << o.err;
    const json doc = parseJSON(o.out);
    std::set<std::string> present;
    for (const auto& b : doc["backups"]) present.insert(b["backup_id"]);
    for (const auto& id : std::get<0>(GetParam()).survivors)
      EXPECT_TRUE(present.contains(id)) << when << ": " << id;
    return doc;
  }

  TempDir dir;
  std::string templateRepo = dir.path("vorlage");
  std::string repo = dir.path("repo");
};

inline std::string cutName(const ::testing::TestParamInfo<std::tuple<CrashCase, Cut>>& info) {
  return std::string(std::get<0>(info.param).name) +
         (std::get<1>(info.param) == Cut::PowerLoss ? "Stromausfall" : "Prozessende");
}

}  // namespace holdrim::testing
