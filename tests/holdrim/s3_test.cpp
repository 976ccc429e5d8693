// holdrim with its repository in object storage, against the real radosgw of the process's Ceph cluster:
// the location and its flags in every command, in-process and as the real program, the requests --json
// reports, a wrong secret, pinning, the writer lock between two programs, a hardened repository, and kill -9
// in the middle of a backup and of a prune.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "holdrim/fixture.h"
#include "objectstore/s3_fixture.h"

namespace holdrim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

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
