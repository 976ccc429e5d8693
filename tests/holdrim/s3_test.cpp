// holdrim with its repository in object storage, against the real radosgw of the process's Ceph cluster:
// the location and its flags in every command, in-process and as the real program, the requests --json
// reports, a wrong secret, pinning, the writer lock between two programs, a hardened repository, and kill -9
// in the middle of a backup and of a prune.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "holdrim/fixture.h"
#include "objectstore/s3_fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// A copy of a tree with its modes, times and links, to compare a later restore with.
void copyTree(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::system(("cp -a '" + from + "' '" + to + "'").c_str()), 0);
}

// The paths and sizes of the regular files a backup lists (ls --json).
std::map<std::string, int64_t> listedFiles(const json& doc) {
  std::map<std::string, int64_t> out;
  for (const auto& e : doc["entries"]) {
    if (e.value("type", "") == "file") out[e["path"].get<std::string>()] = e.value("size_bytes", int64_t{-1});
  }
  return out;
}

class S3CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ceph_ = SharedCephCluster(&why);
    if (ceph_ == nullptr) {
      if (!why.empty()) GTEST_SKIP() << why;
      FAIL() << "the Ceph cluster did not start";
    }
    location_ = ceph_->Location(UniqueBucket("cli") + "/repo");
  }

  // The environment of a command: the credentials, and the key ring for an encrypted repository.
  std::map<std::string, std::string> Env(const std::string& secret = {}) const {
    auto env = CephEnvironment(*ceph_, secret);
    env["HOLDRIM_ENCRYPTION_KEYS"] = kKeyRingV1;
    return env;
  }

  // The command on the repository, its certificate trusted through the CA file.
  std::vector<std::string> On(std::vector<std::string> args) const {
    args.insert(args.end(), {"--repository", location_, "--s3-ca-file", ceph_->CAFile});
    return args;
  }

  const CephCluster* ceph_ = nullptr;
  std::string location_;
};

TEST_F(S3CommandTest, InitAndTheCatalogCommandsWithTheirFlags) {
  Outcome o = runHoldrim(On({"init", "--encryption", "--json"}), Env());
  ASSERT_EQ(o.code, 0) << o.err;
  json doc = parseJSON(o.out);
  EXPECT_EQ(doc["path"], location_);
  EXPECT_EQ(doc["format_version"], 2);
  EXPECT_EQ(doc["encrypted"], true);
  // The requests of the run, per operation.
  const json& requests = doc["requests"];
  EXPECT_GE(requests["put"].get<int>(), 3);  // the probe, the descriptor, the lock, the catalog, the key
  EXPECT_EQ(requests["total"].get<int>(), requests["put"].get<int>() + requests["get"].get<int>() +
                                              requests["head"].get<int>() + requests["delete"].get<int>() +
                                              requests["list"].get<int>() + requests["other"].get<int>());
  EXPECT_EQ(requests["refused"], 0);

  o = runHoldrim(On({"backups", "--json"}), Env());
  ASSERT_EQ(o.code, 0) << o.err;
  doc = parseJSON(o.out);
  EXPECT_TRUE(doc["backups"].empty());
  EXPECT_EQ(doc["requests"]["put"], 0);  // a reader writes nothing
  EXPECT_GT(doc["requests"]["get"].get<int>(), 0);
  o = runHoldrim(On({"unlock", "--json"}), Env());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(parseJSON(o.out)["removed"], false);

  // HOLDRIM_REPOSITORY names it as well; the certificate may be pinned instead of trusted.
  auto env = Env();
  env["HOLDRIM_REPOSITORY"] = location_;
  o = runHoldrim({"backups", "--s3-fingerprint", ceph_->Fingerprint}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  o = runHoldrim({"backups", "--s3-fingerprint", std::string(64, 'a')}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("fingerabdruck"));

  o = runHoldrim(On({"init"}), Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("existiert bereits ein repository"));
  o = runHoldrim({"init", "--repository", ceph_->Location(UniqueBucket("f1")), "--format", "1"}, Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("nur im format 2"));
  o = runHoldrim(On({"backups", "--limit-requests", "schnell"}), Env());
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err,
            "holdrim: --limit-requests: \"schnell\" ist keine anzahl von anfragen je sekunde (zum beispiel "
            "100/s)\n");
  o = runHoldrim(On({"backups", "--limit-requests", "50/s"}), Env());
  EXPECT_EQ(o.code, 0) << o.err;
  o = runHoldrim(On({"backups"}), {});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("AWS_ACCESS_KEY_ID und AWS_SECRET_ACCESS_KEY"));
  o = runHoldrim({"backups", "--repository", "s3+http://example.org/bucket"}, Env());
  EXPECT_EQ(o.code, 1);
}

TEST_F(S3CommandTest, AWrongSecretIsAClearErrorAndWritesNothingAndNoSecretIsShown) {
  const std::string wrong = "falsch-" + ceph_->SecretAccessKey.substr(0, 8);
  for (const bool program : {false, true}) {
    const auto args = On({"init", "--json"});
    Outcome o = program ? runProgram(args, Env(wrong)) : runHoldrim(args, Env(wrong));
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("SignatureDoesNotMatch"));
    EXPECT_THAT(o.err, HasSubstr("AWS_SECRET_ACCESS_KEY"));
    for (const std::string& secret : {wrong, ceph_->SecretAccessKey}) {
      EXPECT_THAT(o.err, Not(HasSubstr(secret)));
      EXPECT_THAT(o.out, Not(HasSubstr(secret)));
    }
  }
  // Not even the bucket was made.
  Outcome o = runHoldrim(On({"backups"}), Env());
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("NoSuchBucket"));
}

TEST_F(S3CommandTest, TheWriterLockKeepsASecondProgramOut) {
  ASSERT_EQ(runHoldrim(On({"init"}), Env()).code, 0);
  // A lock held by another program that runs: the real program holds it while it waits.
  Outcome locked = runHoldrim(On({"unlock", "--force"}), Env());  // nothing to remove yet
  ASSERT_EQ(locked.code, 0) << locked.err;
  EXPECT_THAT(locked.out, HasSubstr("Keine Schreibsperre vorhanden"));
  auto repo =
      repository::Open(Context::Background(), location_,
                       repository::OpenOptions{.ReadOnly = false, .ObjectStore = CephSettings(*ceph_)});
  ASSERT_TRUE(repo) << repo.error().Text();
  Outcome second = runProgram(On({"forget", "--keep-last", "1"}), Env());
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("das repository wird bereits von einem anderen vorgang beschrieben"));
  EXPECT_THAT(second.err, HasSubstr(fmt::format("Prozess {} auf", ::getpid())));
  Outcome readers = runProgram(On({"backups"}), Env());
  EXPECT_EQ(readers.code, 0) << readers.err;
  Outcome kept = runProgram(On({"unlock"}), Env());
  EXPECT_EQ(kept.code, 1);
  EXPECT_THAT(kept.err, HasSubstr("holdrim unlock --force"));
  ASSERT_TRUE((*repo)->Close());
  Outcome after = runProgram(On({"forget", "--keep-last", "1", "--json"}), Env());
  EXPECT_EQ(after.code, 0) << after.err;
}

// Every command on both kinds, in-process: ls lists what went in, restore brings it back byte for byte
// (names, contents, modes, times, links), verify reads every block, forget and prune give space back, and
// what stays still restores.
TEST_F(S3CommandTest, EveryCommandRoundTripsOnBothKinds) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    location_ = ceph_->Location(UniqueBucket(encrypted ? "sealed" : "plain") + "/repo");
    TempDir dir;
    const std::string source = dir.path("quelle");
    writeFile(source + "/gross.bin", randomBytes(3 << 20, 1));
    writeFile(source + "/sub/klein.txt", "erste fassung");
    writeFile(source + "/leer", "");
    writeFile(source + "/sub/skript.sh", "#!/bin/sh\n", 0750);
    std::filesystem::create_directories(source + "/leeres-verzeichnis");
    ::chmod((source + "/leeres-verzeichnis").c_str(), 0700);
    std::filesystem::create_symlink("sub/klein.txt", source + "/verweis");
    std::vector<std::string> init = {"init", "--json"};
    if (encrypted) init.push_back("--encryption");
    Outcome o = runHoldrim(On(init), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(parseJSON(o.out)["encrypted"], encrypted);

    o = runHoldrim(On({"backup", "--id", "b1", "--json", source}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    json doc = parseJSON(o.out);
    EXPECT_GT(doc["requests"]["put"].get<int>(), 0);
    // The writer lock, the data key and the backup's name are looked up; a pack or an index file in a bucket
    // without versions goes up without a look first.
    // Retries under load (counted apart) are no requests of the command's own.
    const auto own = [](const json& requests, const char* op) {
      return requests[op].get<int>() - requests["retries"].get<int>();
    };
    EXPECT_LE(own(doc["requests"], "head"), 3) << doc["requests"];
    // The catalog is read and the manifests listed once, however often the backup needs the catalog; a
    // restore reads the few documents it needs and each pack in one GET.
    EXPECT_LE(own(doc["requests"], "list"), 3) << doc["requests"];
    copyTree(source, dir.path("stand1"));
    if (HasFatalFailure()) return;
    writeFile(source + "/sub/klein.txt", "zweite fassung");
    writeFile(source + "/neu.bin", randomBytes(1 << 20, 2));
    o = runHoldrim(On({"backup", "--id", "b2", "--json", source}), Env());
    ASSERT_EQ(o.code, 0) << o.err;

    o = runHoldrim(On({"backups", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(parseJSON(o.out)["backups"].size(), 2u) << o.out;
    o = runHoldrim(On({"ls", "--backup", "b1", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(listedFiles(parseJSON(o.out)),
              (std::map<std::string, int64_t>{
                  {"gross.bin", 3 << 20}, {"leer", 0}, {"sub/klein.txt", 13}, {"sub/skript.sh", 10}}));
    o = runHoldrim(On({"verify", "--read-data", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    doc = parseJSON(o.out);
    EXPECT_EQ(doc["damaged"], false);
    EXPECT_GT(doc["requests"]["get"].get<int>(), 0);
    EXPECT_EQ(doc["requests"]["put"], 0);  // verify writes nothing

    for (const auto& [id, expected] : {std::pair{"b1", dir.path("stand1")}, std::pair{"b2", source}}) {
      const std::string target = dir.path(std::string("zurueck-") + id);
      o = runHoldrim(On({"restore", "--backup", id, "--target", target, "--json"}), Env());
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_LE(own(parseJSON(o.out)["requests"], "get"), 12) << o.out;
      EXPECT_THAT(treeDifferences(expected, target), ::testing::IsEmpty()) << id;
    }

    o = runHoldrim(On({"forget", "--keep-last", "1", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    o = runHoldrim(On({"prune", "--max-unused", "0", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    doc = parseJSON(o.out);
    EXPECT_GT(doc["packs_removed"].get<int>() + doc["packs_rewritten"].get<int>(), 0) << o.out;
    EXPECT_EQ(doc["index_written"], true);
    EXPECT_GT(doc["requests"]["delete"].get<int>(), 0);
    o = runHoldrim(On({"verify", "--read-data", "--json"}), Env());
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    doc = parseJSON(o.out);
    EXPECT_EQ(doc["damaged"], false);
    EXPECT_TRUE(doc["unreferenced_chunks"].empty()) << o.out;
    const std::string again = dir.path("nach-prune");
    o = runHoldrim(On({"restore", "--backup", "b2", "--target", again}), Env());
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(treeDifferences(source, again), ::testing::IsEmpty());
    o = runHoldrim(On({"unlock", "--json"}), Env());
    EXPECT_EQ(o.code, 0) << o.err;
  }
}

// The real program killed with SIGKILL at moments spread over a backup and over a prune: every committed
// backup stays whole (verify --read-data finds no damage, the last one restores as it was), the next writer
// takes the dead one's lock over, and a prune at the end leaves the repository clean.
TEST_F(S3CommandTest, KillNineMidBackupAndMidPruneLeavesEveryCommittedBackupWhole) {
  TempDir dir;
  const std::string source = dir.path("quelle");
  for (int i = 0; i < 6; ++i)
    writeFile(fmt::format("{}/teil{}.bin", source, i), randomBytes(4 << 20, 10 + i));
  ASSERT_EQ(runHoldrim(On({"init"}), Env()).code, 0);
  // The first backup by the real program shows how long one takes with this program (the test build or the
  // static one) on this machine: the kills are spread over that time.
  const auto started = std::chrono::steady_clock::now();
  Outcome o = runProgram(On({"backup", "--id", "b0", source}), Env());
  ASSERT_EQ(o.code, 0) << o.err;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  copyTree(source, dir.path("stand"));
  std::string lastCommitted = "b0";

  const auto expectWhole = [&](const std::string& when) {
    Outcome v = runHoldrim(On({"verify", "--read-data", "--json"}), Env());
    ASSERT_NE(v.out, "") << when << ": " << v.err;
    const json doc = parseJSON(v.out);
    EXPECT_EQ(doc["damaged"], false) << when << ": " << v.out;
    Outcome l = runHoldrim(On({"ls", "--backup", lastCommitted, "--json"}), Env());
    ASSERT_EQ(l.code, 0) << when << ": " << l.err;
    EXPECT_EQ(listedFiles(parseJSON(l.out)).size(), 6u) << when;
    const std::string target = dir.path("zurueck");
    std::filesystem::remove_all(target);
    Outcome r = runHoldrim(On({"restore", "--backup", lastCommitted, "--target", target}), Env());
    ASSERT_EQ(r.code, 0) << when << ": " << r.err;
    EXPECT_THAT(treeDifferences(dir.path("stand"), target), ::testing::IsEmpty()) << when;
  };

  int killed = 0;
  std::vector<int> delays;
  for (const double share : {0.05, 0.2, 0.4, 0.6, 0.85})
    delays.push_back(std::max(5, static_cast<int>(share * static_cast<double>(took))));
  for (size_t i = 0; i < delays.size(); ++i) {
    const std::string id = fmt::format("k{}", i);
    const std::string when = fmt::format("backup {} killed after {} ms", id, delays[i]);
    writeFile(fmt::format("{}/teil{}.bin", source, i % 6), randomBytes(4 << 20, 100 + i));
    const int code = runProgramKilledAfter(On({"backup", "--id", id, source}),
                                           std::chrono::milliseconds(delays[i]), Env());
    killed += code == -9;
    if (code == 0 || runHoldrim(On({"ls", "--backup", id}), Env()).code == 0) {
      lastCommitted = id;
      std::filesystem::remove_all(dir.path("stand"));
      copyTree(source, dir.path("stand"));
    }
    expectWhole(when);
    if (HasFailure()) return;
  }
  for (size_t i = 0; i < delays.size(); ++i) {
    const std::string when = fmt::format("prune killed after {} ms", delays[i]);
    // New garbage each round: a backup of changed data, and all but the newest forgotten.
    writeFile(fmt::format("{}/teil{}.bin", source, i % 6), randomBytes(4 << 20, 200 + i));
    const std::string id = fmt::format("p{}", i);
    o = runHoldrim(On({"backup", "--id", id, source}), Env());
    ASSERT_EQ(o.code, 0) << when << ": " << o.err;
    lastCommitted = id;
    std::filesystem::remove_all(dir.path("stand"));
    copyTree(source, dir.path("stand"));
    ASSERT_EQ(runHoldrim(On({"forget", "--keep-last", "1"}), Env()).code, 0) << when;
    const int code = runProgramKilledAfter(On({"prune", "--max-unused", "0"}),
                                           std::chrono::milliseconds(delays[i]), Env());
    killed += code == -9;
    expectWhole(when);
    if (HasFailure()) return;
  }
  EXPECT_GT(killed, 3) << "the runs should mostly have been cut short";
  o = runHoldrim(On({"prune", "--max-unused", "0"}), Env());
  ASSERT_EQ(o.code, 0) << o.err;
  o = runHoldrim(On({"verify", "--read-data", "--json"}), Env());
  const json clean = parseJSON(o.out);
  EXPECT_EQ(clean["damaged"], false) << o.out;
  EXPECT_TRUE(clean["leftovers"].empty()) << o.out;
  EXPECT_TRUE(clean["unreferenced_chunks"].empty()) << o.out;
  expectWhole("at the end");
}

TEST_F(S3CommandTest, AHardenedRepositoryNeedsObjectLock) {
  Outcome o = runHoldrim(On({"init", "--kind", "hardened_linux", "--retention", "1h"}), Env());
  // This radosgw passes conditional writes over in a bucket with object lock: init says so.
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("--s3-no-conditional-writes"));
  EXPECT_THAT(o.err, HasSubstr("object lock"));
  o = runHoldrim(
      On({"init", "--kind", "hardened_linux", "--retention", "1h", "--s3-no-conditional-writes", "--json"}),
      Env());
  ASSERT_EQ(o.code, 0) << o.err;
  const json doc = parseJSON(o.out);
  EXPECT_EQ(doc["immutable"], true);
  EXPECT_EQ(doc["retention_seconds"], 3600);
  EXPECT_GT(doc["requests"]["other"].get<int>(), 0);  // the bucket and its object lock
  o = runHoldrim(On({"unlock", "--s3-no-conditional-writes"}), Env());
  EXPECT_EQ(o.code, 0) << o.err;
}

}  // namespace
}  // namespace holdrim::testing
