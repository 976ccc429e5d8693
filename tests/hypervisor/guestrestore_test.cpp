// The guest restore end to end inside the process: the registry on a real PostgreSQL server, the Proxmox VE
// API played by the HTTPS test server, a repository written by the engine, and the archive staged through
// the local transport (or the real sshd).
#include "hypervisor/guestrestore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "database/postgres_server.h"
#include "hypervisor/guest_fixture.h"
#include "providers/sshd_fixture.h"

namespace holdrim::hypervisor {
namespace {

namespace fs = std::filesystem;
using holdrim::testing::ClusterColumn;
using holdrim::testing::ClusterRow;
using holdrim::testing::GuestConfigurationJSON;
using holdrim::testing::ProxmoxTestServer;
using holdrim::testing::SharedPostgresServer;
using holdrim::testing::TemporaryDirectory;
using ::testing::HasSubstr;

constexpr const char* kClusterID = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTokenSecret = "token-geheimnis-4711";
constexpr size_t kImageSize = 300 * 1024;

std::vector<std::byte> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

struct Progress {
  std::string phase, detail;
  double percent;
};

class GuestRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holdrim::testing::CreateClusterTable();
    storage_ = dir_ / "storage";
    fs::create_directories(storage_);
    holdrim::testing::InstallRestoreAPI(server_, storage_, kTokenSecret);
    pool_ = std::make_shared<database::ConnectionPool>(database::PoolSettings{
        SharedPostgresServer().Config().ConnectionString(), 2, std::chrono::minutes(1)});
    store_.emplace(NewStore(pool_, holdrim::testing::TestSecretStore()).value());
    logger_ = logging::New(log_, "test", "debug", "text");
  }
  void TearDown() override { pool_->Close(); }

  ClusterRow localCluster() {
    ClusterRow r;
    r.ID = kClusterID;
    r.APIEndpoint = server_.url();
    r.APITokenSecret = kTokenSecret;
    r.TLSFingerprint = server_.fingerprint();
    r.ArchiveTransport = "local";
    r.ArchiveMountRootsJSON = R"({"backup": ")" + storage_ + R"("})";
    return r;
  }

  holdrim::testing::GuestBackup backup(const std::string& archiveName = "web.vma", bool encrypt = false,
                                       const std::string& guest = "qemu/100") {
    return holdrim::testing::MakeGuestBackup(dir_.path(), "sicherung-1",
                                             GuestConfigurationJSON(guest, archiveName), kImageSize, encrypt);
  }

  Result<GuestRestoreResult> restore(const holdrim::testing::GuestBackup& b, GuestRestoreSwitches switches,
                                     const std::string& targetGuest = "", const std::string& node = "") {
    progress_.clear();
    return store_->RestoreGuest(ctx_, holdrim::testing::TestSecretStore(), logger_, kClusterID,
                                b.RepositoryPath, b.BackupID, targetGuest, node, "", switches,
                                [this](const std::string& phase, const std::string& detail, double percent) {
                                  progress_.push_back({phase, detail, percent});
                                });
  }

  fs::path dump() const { return fs::path(storage_) / "dump"; }

  TemporaryDirectory dir_{"holdrim-guestrestore"};
  std::string storage_;
  ProxmoxTestServer server_;
  std::shared_ptr<database::ConnectionPool> pool_;
  std::optional<Store> store_;
  StringWriter log_;
  logging::LoggerPtr logger_;
  std::vector<Progress> progress_;
  const Context ctx_ = Context::Background();
};

TEST_F(GuestRestoreTest, RestoresAndStagesTheWholeImage) {
  struct Case {
    std::string name;
    std::string archiveName;  // in the document
    bool encrypt;
    bool keep;
    std::string targetGuest;
    bool overwrite;
    std::string expectedVolume;
    std::string expectedVMID;
    bool expectForce;
  };
  const std::vector<Case> cases = {
      {"overwrite the original guest", "web.vma", false, false, "", true, "backup:backup/web.vma", "100",
       true},
      {"keep the archive, encrypted backup", "web.vma", true, true, "", true, "backup:backup/web.vma", "100",
       true},
      {"new guest under its own number, default archive name", "", false, false, "qemu/900", false,
       "backup:backup/holdrim-restore-sicherung-1.vma", "900", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdrim::testing::CreateClusterTable();
    holdrim::testing::InsertCluster(localCluster());
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dump());
    const auto b = backup(c.archiveName, c.encrypt);
    const size_t postsBefore = server_.count("POST", "/nodes/pve1/qemu");

    auto result = restore(b, {c.overwrite, false, c.keep}, c.targetGuest);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->NodeName, "pve1");
    EXPECT_EQ(result->GuestID, "qemu/" + c.expectedVMID);
    EXPECT_EQ(result->ArchiveVolume, c.expectedVolume);
    EXPECT_EQ(result->BytesStaged, static_cast<int64_t>(kImageSize));
    EXPECT_FALSE(result->Started);
    EXPECT_GT(result->Duration.count(), 0);

    ASSERT_GE(progress_.size(), 3u);
    const std::string fileName = c.expectedVolume.substr(std::string("backup:backup/").size());
    EXPECT_EQ(progress_[0].phase, "archiv wird auf den knoten geschrieben");
    EXPECT_EQ(progress_[0].detail, fileName);
    EXPECT_EQ(progress_[0].percent, 5);
    EXPECT_EQ(progress_[1].phase, "gast wird wiederhergestellt");
    EXPECT_EQ(progress_[1].detail, c.expectedVolume);
    EXPECT_EQ(progress_[1].percent, 50);
    EXPECT_EQ(progress_.back().phase, "abgeschlossen");

    ASSERT_EQ(server_.count("POST", "/nodes/pve1/qemu"), postsBefore + 1);
    const auto post = server_.requests("POST", "/nodes/pve1/qemu").back();
    EXPECT_EQ(post.form.find("archive")->second, c.expectedVolume);
    EXPECT_EQ(post.form.find("vmid")->second, c.expectedVMID);
    EXPECT_EQ(post.form.count("force"), c.expectForce ? 1u : 0u);
    EXPECT_GE(server_.count("PUT", "/nodes/pve1/qemu/" + c.expectedVMID + "/config"), 1u);

    if (c.keep) {
      EXPECT_EQ(readFile(dump() / fileName), b.DiskImage);
    } else {
      EXPECT_FALSE(fs::exists(dump() / fileName));
    }
    EXPECT_TRUE(filesIn(dump()).size() == (c.keep ? 1u : 0u));
    EXPECT_EQ(ClusterColumn(kClusterID, "status"), "reachable");
  }
  // No secret reaches the log: not the token, not the data key.
  EXPECT_THAT(log_.text, HasSubstr("archiv auf dem knoten bereitgestellt"));
  EXPECT_THAT(log_.text, HasSubstr("geprueft=true"));
  EXPECT_EQ(log_.text.find(kTokenSecret), std::string::npos) << log_.text;
  EXPECT_EQ(log_.text.find(holdrim::testing::TestEncryptionKeysVariable().substr(3)), std::string::npos);
}

TEST_F(GuestRestoreTest, FailuresLeaveNoStagedArchive) {
  struct Case {
    std::string name;
    std::string guestInDocument;
    std::string node;
    bool damage;
    std::string mountRoots;  // empty: the storage directory
    std::string message;
    bool reachesTheNode;          // an archive was created (and so must have been removed)
    bool blockFinalName = false;  // a directory in the archive's place: the name is taken
  };
  const std::vector<Case> cases = {
      {"no target node for a guest that is gone", "qemu/555", "", false, "",
       "es liess sich kein zielknoten bestimmen; geben sie ihn ausdruecklich an", false},
      {"damaged chunk", "qemu/100", "", true, "",
       "das gesicherte archiv liess sich nicht zurueckschreiben: ", true},
      {"transport cannot write onto the storage", "qemu/100", "pve1", false, R"({"anderer": "/tmp"})",
       "das archiv liess sich auf dem knoten nicht anlegen: ", false},
      {"archive name taken on the storage", "qemu/100", "", false, "",
       "das archiv liess sich auf dem knoten nicht anlegen: das archiv ", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdrim::testing::CreateClusterTable();
    ClusterRow row = localCluster();
    if (!c.mountRoots.empty()) row.ArchiveMountRootsJSON = c.mountRoots;
    holdrim::testing::InsertCluster(row);
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dump());
    const auto b = backup("web.vma", false, c.guestInDocument);
    if (c.damage) holdrim::testing::DamageOneChunk(b.RepositoryPath);
    if (c.blockFinalName) fs::create_directories(dump() / "web.vma" / "belegt");
    const size_t deletes =
        server_.count("DELETE", holdrim::testing::RemoveArchiveTarget("backup:backup/web.vma"));
    const size_t posts = server_.count("POST", "/nodes/pve1/qemu");

    auto result = restore(b, {true, false, true}, "", c.node);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Text(), HasSubstr(c.message));
    if (c.blockFinalName) fs::remove_all(dump() / "web.vma");
    EXPECT_TRUE(filesIn(dump()).empty());  // no temporary upload left either
    EXPECT_EQ(server_.count("POST", "/nodes/pve1/qemu"), posts);
    EXPECT_EQ(server_.count("DELETE", holdrim::testing::RemoveArchiveTarget("backup:backup/web.vma")),
              deletes + (c.reachesTheNode ? 1 : 0));
  }
}

TEST_F(GuestRestoreTest, ARunningGuestIsNotOverwrittenAndTheArchiveStaysOnlyWhenAskedFor) {
  ProxmoxTestServer running;
  holdrim::testing::InstallRestoreAPI(running, storage_, kTokenSecret, /*guestRunning=*/true);
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    holdrim::testing::CreateClusterTable();
    ClusterRow row = localCluster();
    row.APIEndpoint = running.url();
    row.TLSFingerprint = running.fingerprint();
    holdrim::testing::InsertCluster(row);
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dump());
    const auto b = backup();
    auto result = restore(b, {true, false, keep});
    ASSERT_FALSE(result);
    EXPECT_TRUE(Is(result.error(), providers::ErrGuestRunning)) << result.error().Text();
    EXPECT_EQ(fs::exists(dump() / "web.vma"), keep);
  }
}

TEST_F(GuestRestoreTest, AGuestRestoredButNotConfiguredIsNamedInTheLog) {
  server_.on("PUT", "/nodes/pve1/qemu/100/config",
             {holdrim::testing::Reply{400, R"({"message":"ungueltig"})"}});
  holdrim::testing::InsertCluster(localCluster());
  const auto b = backup();
  auto result = restore(b, {true, false, false});
  ASSERT_FALSE(result);
  EXPECT_THAT(log_.text, HasSubstr("der gast wurde zurueckgespielt, aber nicht vollstaendig eingerichtet"));
  EXPECT_THAT(log_.text, HasSubstr("gast=qemu/100"));
  EXPECT_THAT(log_.text, HasSubstr("knoten=pve1"));
  EXPECT_FALSE(fs::exists(dump() / "web.vma"));
}

TEST_F(GuestRestoreTest, ConnectionResultsAreRecorded) {
  ClusterRow row = localCluster();
  row.APITokenSecret = "falsch";
  holdrim::testing::InsertCluster(row);
  ASSERT_EQ(holdrim::testing::ExecuteAsSuperuser(
                "UPDATE proxmox_clusters SET last_seen_at = '2026-01-02T03:04:05Z', status = 'reachable'"),
            "");
  auto refused = store_->OpenProvider(ctx_, logger_, kClusterID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ClusterColumn(kClusterID, "status"), "unauthorized");
  EXPECT_EQ(ClusterColumn(kClusterID, "last_error"), refused.error().Text());
  EXPECT_EQ(ClusterColumn(kClusterID, "last_seen_at = '2026-01-02T03:04:05Z'"), "true");

  holdrim::testing::CreateClusterTable();
  holdrim::testing::InsertCluster(localCluster());
  auto opened = store_->OpenProvider(ctx_, logger_, kClusterID);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->ArchiveWriter);
  opened->Close();
  EXPECT_EQ(ClusterColumn(kClusterID, "status"), "reachable");
  EXPECT_EQ(ClusterColumn(kClusterID, "last_error"), std::nullopt);
  EXPECT_EQ(ClusterColumn(kClusterID, "now() - last_seen_at < interval '1 minute'"), "true");

  // A kind in capitals is not a kind.
  ASSERT_EQ(holdrim::testing::ExecuteAsSuperuser("UPDATE proxmox_clusters SET archive_transport = 'SSH'"),
            "");
  auto unknown = store_->OpenProvider(ctx_, logger_, kClusterID);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "der zugriffsweg \"SSH\" ist unbekannt");
  EXPECT_EQ(log_.text.find("falsch"), std::string::npos);
}

TEST_F(GuestRestoreTest, StagesThroughTheRealSSHD) {
  auto sshd = holdrim::testing::SSHDFixture::Start();
  ASSERT_TRUE(sshd);
  // The transport reaches a node under its name; here the node is called after the address sshd listens on.
  holdrim::testing::InstallRestoreAPI(server_, storage_, kTokenSecret, false, "127.0.0.1");
  ClusterRow row = localCluster();
  row.ArchiveTransport = "ssh";
  row.ArchiveMountRootsJSON = "{}";
  row.SSHUsername = sshd->user();
  row.SSHPort = sshd->port();
  row.SSHHostFingerprintsJSON = R"({"127.0.0.1": ")" + sshd->hostKeyFingerprint() + R"("})";
  row.SSHPrivateKey = sshd->clientKey();
  holdrim::testing::InsertCluster(row);
  const auto b = backup();
  auto result = restore(b, {true, false, true});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->NodeName, "127.0.0.1");
  EXPECT_EQ(result->BytesStaged, static_cast<int64_t>(kImageSize));
  EXPECT_EQ(readFile(dump() / "web.vma"), b.DiskImage);
  // The private key never reaches the log.
  EXPECT_EQ(log_.text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(log_.text.find(sshd->clientKey().substr(40, 40)), std::string::npos);

  // A host key that does not match ends the upload before anything is written.
  holdrim::testing::CreateClusterTable();
  row.SSHHostFingerprintsJSON = R"({"127.0.0.1": ")" + sshd->otherFingerprint() + R"("})";
  holdrim::testing::InsertCluster(row);
  fs::remove_all(dump());
  auto mismatch = restore(b, {true, false, true});
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("das archiv liess sich auf dem knoten nicht anlegen: "));
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("wirtsschluessel"));
  EXPECT_TRUE(filesIn(dump()).empty());
}

TEST(GuestConfigurationDocumentTest, DecodesKnownMembersAndIgnoresOthers) {
  auto doc = ParseGuestConfigurationDocument(GuestConfigurationJSON("qemu/100", ""));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->GuestID, "qemu/100");
  EXPECT_EQ(doc->ClusterName, "labor");
  EXPECT_EQ(doc->ArchiveVolumeName, "");
  ASSERT_TRUE(doc->Metadata);
  EXPECT_EQ(doc->Metadata->RawConfiguration.at("memory"), "2048");
  ASSERT_TRUE(doc->CapturedAt);
  EXPECT_FALSE(ParseGuestConfigurationDocument("[1]"));
  EXPECT_FALSE(ParseGuestConfigurationDocument("{\"guest_id\": 5}"));
  EXPECT_EQ(restoreTargetKind("", false), "original_host");
  EXPECT_EQ(restoreTargetKind("", true), "original_host");
  EXPECT_EQ(restoreTargetKind("qemu/900", true), "original_host");
  EXPECT_EQ(restoreTargetKind("qemu/900", false), "new_guest");
}

}  // namespace
}  // namespace holdrim::hypervisor
