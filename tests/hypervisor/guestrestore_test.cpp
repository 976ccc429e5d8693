// The guest restore end to end inside the process: the registry on a real PostgreSQL server, the Proxmox VE
// API played by the HTTPS test server, a repository written by the engine, and the archive staged through
// the local transport (or the real sshd).
#include "hypervisor/guestrestore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/text.h"
#include "database/postgres_server.h"
#include "hypervisor/guest_fixture.h"
#include "hypervisor/internal/guestrestore.h"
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
// The test server and the cluster row both get this value, so the API accepts the requests. Tests
// also search the log for it, so it must stay distinctive enough not to turn up there by chance.
constexpr const char* kTokenSecret = "token-geheimnis-4711";
// The archive is 307,200 bytes long. Successful restores must report exactly this number in
// BytesStaged.
constexpr size_t kImageSize = 300 * 1024;
// How the transport names a volume in the backup storage's "dump" directory.
const std::string kVolumePrefix = "backup:backup/";

// Reads in binary mode, so no byte is translated. A file that cannot be opened gives an empty
// vector instead of an exception, so a comparison with the expected image then fails as an
// ordinary test failure.
std::vector<std::byte> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// Passing the error code keeps a missing directory from throwing: the iterator is then already at
// its end and the list is empty. Tests rely on this after removing the dump directory, since SetUp
// does not create it. The order of the names is unspecified, so compare sizes or a single element.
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

// Gives each test its own storage directory, API server, pool and store. SetUp inserts no cluster
// row, because the tests vary it: a test has to insert one before it restores or opens a provider.
// The usual order is cluster row, then backup(), then restore(), then checks on the result, the
// dump directory, the recorded requests and the log.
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
  // Closes the pool while the store still exists. The members are destroyed afterwards in reverse
  // order of declaration, so the store goes before the pool it was built on.
  void TearDown() override { pool_->Close(); }

  // Returns a row by value, so a test can change single fields before inserting it. The
  // fingerprint belongs to the server behind the URL: a test that points the row at another server
  // has to replace both.
  ClusterRow localCluster() {
    ClusterRow r;
    r.ID = kClusterID;
    r.APIEndpoint = server_.url();
    r.APITokenSecret = kTokenSecret;
    r.TLSFingerprint = server_.fingerprint();
    r.ArchiveTransport = "local";
    // Maps the storage name to its directory on this machine. The key "backup" is the storage part
    // of the volume names, the text before the colon in "backup:backup/web.vma".
    r.ArchiveMountRootsJSON = R"({"backup": ")" + storage_ + R"("})";
    return r;
  }

  // The archive name and guest go into the configuration document of the backup, not into the
  // restore request. An empty archive name therefore leaves the choice of a name to the restore.
  // The backup ID is fixed to "sicherung-1" and reappears in generated archive names, and loops
  // remove the "repo" directory before they call this again.
  holdrim::testing::GuestBackup backup(const std::string& archiveName = "web.vma", bool encrypt = false,
                                       const std::string& guest = "qemu/100",
                                       int formatVersion = repository::FormatVersionFiles) {
    return holdrim::testing::MakeGuestBackup(dir_.path(), "sicherung-1",
                                             GuestConfigurationJSON(guest, archiveName), kImageSize, encrypt,
                                             std::nullopt, formatVersion);
  }

  // Clears the recorded progress first, so that index 0 is the first step of this run. The
  // switches are mostly written as a braced list at the call: Overwrite comes first and
  // KeepArchive third, so a new member in front of either would silently change what the tests ask
  // for.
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
  // Records requests for the whole test, not per restore. Tests that loop over cases therefore
  // take a count beforehand and check the difference.
  ProxmoxTestServer server_;
  std::shared_ptr<database::ConnectionPool> pool_;
  std::optional<Store> store_;
  // Collects the log of the whole test unless a test clears it. It is declared before the logger
  // that writes into it, so it is destroyed after the logger.
  StringWriter log_;
  logging::LoggerPtr logger_;
  std::vector<Progress> progress_;
  // Stays uncancelled. Tests that need a cancelled run derive a context with WithCancel and cancel
  // that one, which leaves this one usable for the other calls.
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
    // Whether the request must carry the "force" field. In the cases below it goes with
    // overwriting the original guest and is missing for a new guest number.
    bool expectForce;
    int formatVersion = repository::FormatVersionFiles;
  };
  const std::vector<Case> cases = {
      {"overwrite the original guest", "web.vma", false, false, "", true, kVolumePrefix + "web.vma", "100",
       true},
      {"keep the archive, encrypted backup", "web.vma", true, true, "", true, kVolumePrefix + "web.vma",
       "100", true},
      // Without a name in the document the archive gets one Proxmox VE restores from (vzdump-<kind>-<id>-).
      {"new guest under its own number, default archive name", "", false, false, "qemu/900", false,
       kVolumePrefix + "vzdump-qemu-100-holdrim-restore-sicherung-1.vma", "900", false},
      // Format 2: both objects are found in the backup's entry stream, sealed with the data key when
      // encrypted.
      {"format 2", "web.vma", false, false, "", true, kVolumePrefix + "web.vma", "100", true,
       repository::FormatVersionPacks},
      {"format 2, encrypted, keep the archive", "web.vma", true, true, "", true, kVolumePrefix + "web.vma",
       "100", true, repository::FormatVersionPacks},
  };
  // Each case starts with a new table, repository and dump directory, because the checks on the
  // number of staged files count whatever lies in the dump directory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdrim::testing::CreateClusterTable();
    holdrim::testing::InsertCluster(localCluster());
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dump());
    const auto b = backup(c.archiveName, c.encrypt, "qemu/100", c.formatVersion);
    // The server still holds the requests of the earlier cases. The first case starts at 0 and
    // expects 1, the second starts at 1 and expects 2.
    const size_t postsBefore = server_.count("POST", "/nodes/pve1/qemu");

    auto result = restore(b, {c.overwrite, false, c.keep}, c.targetGuest);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->NodeName, "pve1");
    EXPECT_EQ(result->GuestID, "qemu/" + c.expectedVMID);
    EXPECT_EQ(result->ArchiveVolume, c.expectedVolume);
    EXPECT_EQ(result->BytesStaged, static_cast<int64_t>(kImageSize));
    EXPECT_FALSE(result->Started);
    EXPECT_GT(result->Duration.count(), 0);

    // An assertion that ends the test, since the lines below index into the list. Only the first
    // two steps and the last one are fixed; the number of steps between them is left open.
    ASSERT_GE(progress_.size(), 3u);
    // Cuts the storage part off: "backup:backup/web.vma" loses its first 14 characters and becomes
    // "web.vma", the name of the file in the dump directory.
    const std::string fileName = c.expectedVolume.substr(kVolumePrefix.size());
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
    // For a new guest the field has to be absent altogether; sending it with a value of 0 would
    // fail here.
    EXPECT_EQ(post.form.count("force"), c.expectForce ? 1u : 0u);
    // Counts over the cases so far, and several of them configure guest 100, hence at least one
    // and not exactly one.
    EXPECT_GE(server_.count("PUT", "/nodes/pve1/qemu/" + c.expectedVMID + "/config"), 1u);

    if (c.keep) {
      EXPECT_EQ(readFile(dump() / fileName), b.DiskImage);
    } else {
      EXPECT_FALSE(fs::exists(dump() / fileName));
    }
    // Checks the number of files as well as the name, so a temporary upload left beside the
    // archive would also fail the case.
    EXPECT_TRUE(filesIn(dump()).size() == (c.keep ? 1u : 0u));
    EXPECT_EQ(ClusterColumn(kClusterID, "status"), "reachable");
  }
  // No secret reaches the log: not the token, not the data key.
  EXPECT_THAT(log_.text, HasSubstr("archiv auf dem knoten bereitgestellt"));
  EXPECT_THAT(log_.text, HasSubstr("geprueft=true"));
  // The log is not cleared between the cases, so this search also covers the encrypted backups and
  // both repository formats.
  EXPECT_EQ(log_.text.find(kTokenSecret), std::string::npos) << log_.text;
  EXPECT_EQ(log_.text.find(holdrim::testing::TestEncryptionKeysVariable().substr(3)), std::string::npos);
}

// A restore that fails before the archive is complete publishes nothing: the partial upload is dropped by
// the transport, nothing lies under the archive's name, and nothing needs removing through the API (here
// the API refuses every removal, as a node that went offline would).
TEST_F(GuestRestoreTest, FailuresLeaveNoStagedArchive) {
  struct Case {
    std::string name;
    std::string guestInDocument;
    std::string node;
    // Run on the finished backup before the restore. It is null where the failure comes from the
    // target node or the transport instead of the repository.
    std::function<void(const holdrim::testing::GuestBackup&)> damage;
    std::string mountRoots;  // empty: the storage directory
    std::string message;
  };
  // Swaps the largest chunk file for a link to a device that never reaches an end of file.
  // Following the link would read without end, so the restore has to recognise the link itself.
  const auto linkToZero = [](const holdrim::testing::GuestBackup& b) {
    fs::path largest;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(b.RepositoryPath) / "chunks")) {
      // The test for an empty path has to come first: on the first file there is nothing to
      // compare with yet, and asking for the size of an empty path would throw.
      if (e.is_regular_file() && (largest.empty() || e.file_size() > fs::file_size(largest)))
        largest = e.path();
    }
    // The file has to go first, because a symbolic link cannot be created under a name that
    // exists.
    fs::remove(largest);
    fs::create_symlink("/dev/zero", largest);
  };
  const std::vector<Case> cases = {
      {"no target node for a guest that is gone", "qemu/555", "", nullptr, "",
       "es liess sich kein zielknoten bestimmen; geben sie ihn ausdruecklich an"},
      {"damaged chunk", "qemu/100", "",
       [](const holdrim::testing::GuestBackup& b) { holdrim::testing::DamageOneChunk(b.RepositoryPath); }, "",
       "das gesicherte archiv liess sich nicht zurueckschreiben: der chunk ist beschädigt"},
      {"chunk replaced by a link to /dev/zero", "qemu/100", "", linkToZero, "",
       "an der stelle der chunk-datei liegt ein symbolischer verweis"},
      // A manifest, re-sealed, that repeats its chunk list would write a hundred images onto the node
      // before the final check: its lengths do not add up to the image's size, so nothing is staged.
      {"chunk list repeated", "qemu/100", "",
       [](const holdrim::testing::GuestBackup& b) {
         holdrim::testing::RepeatDiskImageChunks(b.RepositoryPath, b.BackupID, 100);
       },
       "", "das gesicherte archiv liess sich nicht zurueckschreiben: das manifest"},
      {"transport cannot write onto the storage", "qemu/100", "pve1", nullptr, R"({"anderer": "/tmp"})",
       "das archiv liess sich auf dem knoten nicht anlegen: "},
  };
  server_.onPrefix("DELETE", "/nodes/pve1/storage/backup/content/",
                   [](const holdrim::testing::RecordedRequest&) {
                     return holdrim::testing::Reply{500, R"({"message":"node offline"})"};
                   });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdrim::testing::CreateClusterTable();
    ClusterRow row = localCluster();
    if (!c.mountRoots.empty()) row.ArchiveMountRootsJSON = c.mountRoots;
    holdrim::testing::InsertCluster(row);
    fs::remove_all(dir_ / "repo");
    fs::remove_all(dump());
    const auto b = backup("web.vma", false, c.guestInDocument);
    if (c.damage) c.damage(b);
    // Marks where the requests of this case begin. The loop at the end looks only from this index
    // on.
    const size_t requests = server_.requests().size();
    const size_t posts = server_.count("POST", "/nodes/pve1/qemu");

    auto result = restore(b, {true, false, false}, "", c.node);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Text(), HasSubstr(c.message));
    EXPECT_TRUE(filesIn(dump()).empty());  // no archive, no temporary upload
    EXPECT_EQ(server_.count("POST", "/nodes/pve1/qemu"), posts);
    for (size_t i = requests; i < server_.requests().size(); ++i) {
      EXPECT_NE(server_.requests()[i].method, "DELETE");
    }
  }
  // With removals answered by status 500, an attempted clean-up could not succeed. Neither the
  // request nor the wording of a failed removal may show up.
  EXPECT_EQ(log_.text.find("liess sich nicht entfernen"), std::string::npos) << log_.text;
}

// The node may still hold a backup of the archive's name (the operator's own, from Proxmox VE): it is
// neither replaced nor removed. The archive is staged next to it under a name of this run, which the
// restore uses, the result names, and the clean-up removes; through either transport.
TEST_F(GuestRestoreTest, AnArchiveOfTheSameNameStaysUntouched) {
  auto sshd = holdrim::testing::SSHDFixture::Start();
  ASSERT_TRUE(sshd);
  std::string own = "die eigene sicherung des betreibers";
  // The explicit length of 4 keeps the leading zero byte, at which a plain C string would end.
  // With these bytes in the file, a text conversion or a cut at the zero byte would be noticed by
  // the comparison after the restore.
  own += std::string("\0\xff\x1f\n", 4);
  for (const bool ssh : {false, true}) {
    for (const bool keep : {false, true}) {
      SCOPED_TRACE(std::string(ssh ? "ssh" : "local") + (keep ? ", archive kept" : ""));
      holdrim::testing::CreateClusterTable();
      const std::string node = ssh ? "127.0.0.1" : "pve1";
      // Installed again on each pass, because the node name is part of the request paths and
      // differs between the two transports.
      holdrim::testing::InstallRestoreAPI(server_, storage_, kTokenSecret, false, node);
      ClusterRow row = localCluster();
      if (ssh) {
        holdrim::testing::UseSSHTransport(row, *sshd);
      }
      holdrim::testing::InsertCluster(row);
      fs::remove_all(dir_ / "repo");
      fs::remove_all(dump());
      fs::create_directories(dump());
      const std::string name = "vzdump-qemu-100-2026_12_01-02_00_00.vma.zst";
      // The stream is a temporary that is destroyed at the end of this statement, so the file is
      // written and closed before the restore looks at the directory.
      std::ofstream(dump() / name, std::ios::binary) << own;
      const auto b = backup(name);

      log_.text.clear();
      const size_t requestsBefore = server_.requests().size();
      auto result = restore(b, {true, false, keep});
      ASSERT_TRUE(result) << result.error().Text();
      std::ifstream in(dump() / name, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), own);

      const std::string used = result->ArchiveVolume.substr(kVolumePrefix.size());
      // The replacement keeps the kind and number, adds the backup ID and eight hexadecimal
      // digits, and keeps the double extension ".vma.zst" whole.
      EXPECT_THAT(used,
                  ::testing::MatchesRegex("vzdump-qemu-100-holdrim-sicherung-1-[0-9a-f]{8}\\.vma\\.zst"));
      // Confirms that the characters cut off above really were the expected prefix.
      EXPECT_EQ(result->ArchiveVolume, kVolumePrefix + used);
      EXPECT_EQ(server_.requests("POST", "/nodes/" + node + "/qemu").back().form.find("archive")->second,
                result->ArchiveVolume);
      EXPECT_THAT(log_.text,
                  HasSubstr("level=INFO msg=\"der archivname ist auf dem knoten vergeben; das archiv wird "
                            "unter einem eigenen namen bereitgestellt\""));
      EXPECT_THAT(log_.text, HasSubstr("archiv=" + name + " bereitgestellt_als=" + used));
      if (keep) {
        EXPECT_EQ(readFile(dump() / used), b.DiskImage);
        EXPECT_EQ(filesIn(dump()).size(), 2u);
      } else {
        EXPECT_EQ(filesIn(dump()), std::vector<std::string>{name});
      }
      const auto seen = server_.requests();
      size_t deletes = 0;
      for (size_t i = requestsBefore; i < seen.size(); ++i) {
        if (seen[i].method != "DELETE") continue;
        ++deletes;
        // The operator's file name consists of letters, digits, "-", "_" and ".", which
        // percent-encoding leaves as they are, so a plain search in the request target finds it.
        // The name used by this run does not contain it.
        EXPECT_EQ(seen[i].target.find(name), std::string::npos) << seen[i].target;
      }
      EXPECT_EQ(deletes, keep ? 0u : 1u);
    }
  }
}

// After Ctrl-C the run's context has ended; the staged archive is still removed, under a context of its
// own.
TEST_F(GuestRestoreTest, ACancelledRestoreStillRemovesItsArchive) {
  holdrim::testing::InsertCluster(localCluster());
  const auto b = backup();
  const Context cancellable = ctx_.WithCancel();
  // Calls the store directly, because restore() passes the fixture's context and only records
  // progress, while this test has to cancel from inside the callback.
  auto result = store_->RestoreGuest(cancellable, holdrim::testing::TestSecretStore(), logger_, kClusterID,
                                     b.RepositoryPath, b.BackupID, "", "", "", {true, false, false},
                                     [&](const std::string& phase, const std::string&, double) {
                                       // This step is reported after the archive is staged and
                                       // before the guest is created, as the checks below show: no
                                       // POST went out, but one DELETE did. Cancelling earlier
                                       // would not test the removal.
                                       if (phase == "vorbereitung") cancellable.Cancel();
                                     });
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().Text();
  EXPECT_EQ(server_.count("POST", "/nodes/pve1/qemu"), 0u);
  EXPECT_EQ(server_.count("DELETE", holdrim::testing::RemoveArchiveTarget(kVolumePrefix + "web.vma")), 1u);
  EXPECT_TRUE(filesIn(dump()).empty());
  EXPECT_EQ(log_.text.find("liess sich nicht entfernen"), std::string::npos) << log_.text;
}

// A node name that would lead the API calls to another endpoint is refused before any request.
TEST_F(GuestRestoreTest, ANodeNameThatLeadsElsewhereIsRefused) {
  holdrim::testing::InsertCluster(localCluster());
  const auto b = backup();
  // The last name begins with a real node, yet resolved as a path it would become "x". The names
  // are refused although the cluster row and the backup are in order, so the name alone is the
  // reason.
  for (const std::string node : {"..", ".", "pve1/../x"}) {
    auto result = restore(b, {true, false, false}, "", node);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "der knotenname " + Quote(node) +
                                         " ist unzulässig: ein name darf weder leer, \".\" oder \"..\" sein "
                                         "noch \"/\" enthalten");
  }
  // Holds for the whole test: not even a request that only reads was sent for one of the three
  // names.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(filesIn(dump()).empty());
}

// The overwrite switch does not extend to a running guest. The refusal comes after staging, so the
// archive is already on the storage and the keep switch decides whether it is still there
// afterwards.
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
  // The creation of the guest still succeeds and only the configuration step is refused. The guest
  // then exists although the restore returns an error, which is why the log has to name it and its
  // node.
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

// Goes through a refused, a successful, a cancelled and an unsupported connection in this order.
// The cancelled one relies on the state the successful one left in the row.
TEST_F(GuestRestoreTest, ConnectionResultsAreRecorded) {
  ClusterRow row = localCluster();
  row.APITokenSecret = "falsch";
  holdrim::testing::InsertCluster(row);
  // Puts a known time and status into the row, so that the checks can tell a column that was
  // overwritten from one that was left alone. An empty text from the helper means the statement
  // succeeded.
  ASSERT_EQ(holdrim::testing::ExecuteAsSuperuser(
                "UPDATE proxmox_clusters SET last_seen_at = '2026-01-02T03:04:05Z', status = 'reachable'"),
            "");
  auto refused = store_->OpenProvider(ctx_, logger_, kClusterID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ClusterColumn(kClusterID, "status"), "unauthorized");
  EXPECT_EQ(ClusterColumn(kClusterID, "last_error"), refused.error().Text());
  // The helper accepts an SQL expression in place of a column name. A refused login changes the
  // status and the error but keeps the time of the last contact.
  EXPECT_EQ(ClusterColumn(kClusterID, "last_seen_at = '2026-01-02T03:04:05Z'"), "true");

  holdrim::testing::CreateClusterTable();
  holdrim::testing::InsertCluster(localCluster());
  auto opened = store_->OpenProvider(ctx_, logger_, kClusterID);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->ArchiveWriter);
  opened->Close();
  EXPECT_EQ(ClusterColumn(kClusterID, "status"), "reachable");
  EXPECT_EQ(ClusterColumn(kClusterID, "last_error"), std::nullopt);
  // Compares with the database's own clock, so the test does not depend on the clock of the
  // machine it runs on.
  EXPECT_EQ(ClusterColumn(kClusterID, "now() - last_seen_at < interval '1 minute'"), "true");

  // An attempt the operator cut short says nothing about the cluster and is not recorded.
  server_.on("GET", "/version", {holdrim::testing::Reply{200, "{}", 3000}});
  const Context cancellable = ctx_.WithCancel();
  // OpenProvider blocks this thread, so the cancellation has to come from another one, 200
  // milliseconds into the attempt.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellable.Cancel();
  });
  auto cut = store_->OpenProvider(cancellable, logger_, kClusterID);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrCanceled));
  EXPECT_EQ(ClusterColumn(kClusterID, "status"), "reachable");
  EXPECT_EQ(ClusterColumn(kClusterID, "last_error"), std::nullopt);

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
  holdrim::testing::UseSSHTransport(row, *sshd);
  holdrim::testing::InsertCluster(row);
  const auto b = backup();
  auto result = restore(b, {true, false, true});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->NodeName, "127.0.0.1");
  EXPECT_EQ(result->BytesStaged, static_cast<int64_t>(kImageSize));
  EXPECT_EQ(readFile(dump() / "web.vma"), b.DiskImage);
  // The private key never reaches the log.
  EXPECT_EQ(log_.text.find("PRIVATE KEY"), std::string::npos);
  // Looks for 40 characters from inside the key, in case its body were logged without the header
  // line searched for above.
  EXPECT_EQ(log_.text.find(sshd->clientKey().substr(40, 40)), std::string::npos);

  // A host key that does not match ends the upload before anything is written.
  holdrim::testing::CreateClusterTable();
  row.SSHHostFingerprintsJSON = R"({"127.0.0.1": ")" + sshd->otherFingerprint() + R"("})";
  holdrim::testing::InsertCluster(row);
  // The first restore kept its archive. Without this removal the check for an empty directory at
  // the end would find that file.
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
  // A document that is not an object and a member of the wrong type are errors, whereas unknown
  // members are ignored.
  EXPECT_FALSE(ParseGuestConfigurationDocument("[1]"));
  EXPECT_FALSE(ParseGuestConfigurationDocument("{\"guest_id\": 5}"));
  // Only a named target guest together with false counts as a new guest. An empty target, or true
  // as the second argument, gives the original host, even when another guest number is named.
  EXPECT_EQ(restoreTargetKind("", false), "original_host");
  EXPECT_EQ(restoreTargetKind("", true), "original_host");
  EXPECT_EQ(restoreTargetKind("qemu/900", true), "original_host");
  EXPECT_EQ(restoreTargetKind("qemu/900", false), "new_guest");
}

// Names Proxmox VE restores from have the form vzdump-<kind>-<number>-...<extension>.
TEST(GuestConfigurationDocumentTest, ArchiveNamesProxmoxAccepts) {
  GuestConfigurationDocument doc;
  doc.GuestID = "lxc/120";
  // The slash of the guest ID becomes a hyphen, so "lxc/120" turns into "lxc-120". A name given in
  // the document is used unchanged, as the next check shows.
  EXPECT_EQ(stagedArchiveName(doc, "b-1"), "vzdump-lxc-120-holdrim-restore-b-1.vma");
  doc.ArchiveVolumeName = "eigener-name.vma";
  EXPECT_EQ(stagedArchiveName(doc, "b-1"), "eigener-name.vma");

  struct Case {
    std::string fileName, guestID, pattern;
  };
  // A file name that already has the vzdump form keeps its own kind and number:
  // "vzdump-lxc-120-..." stays lxc-120 although the guest is "qemu/100". Other names take both
  // from the guest ID. Known extensions survive, while ".raw" is replaced by ".vma".
  const std::vector<Case> cases = {
      {"vzdump-lxc-120-2026_12_01-02_00_00.tar.zst", "qemu/100",
       "vzdump-lxc-120-holdrim-b-1-[0-9a-f]{8}\\.tar\\.zst"},
      {"vzdump-qemu-105-2026_12_01-02_00_00.tgz", "qemu/100",
       "vzdump-qemu-105-holdrim-b-1-[0-9a-f]{8}\\.tgz"},
      {"web.vma.gz", "qemu/105", "vzdump-qemu-105-holdrim-b-1-[0-9a-f]{8}\\.vma\\.gz"},
      {"abbild.raw", "lxc/7", "vzdump-lxc-7-holdrim-b-1-[0-9a-f]{8}\\.vma"},
      {"web.vma", "kaputt", ""},
  };
  for (const auto& c : cases) {
    auto name = alternateArchiveName(c.fileName, c.guestID, "b-1");
    ASSERT_TRUE(name) << name.error().Text();
    // A guest ID without kind and number, combined with a file name that has neither, gives an
    // empty name as a successful result and not an error. Callers have to check for it.
    if (c.pattern.empty()) {
      EXPECT_EQ(*name, "") << c.fileName;
    } else {
      EXPECT_THAT(*name, ::testing::MatchesRegex(c.pattern)) << c.fileName;
    }
  }
  // Two calls with the same arguments must differ, so the digits cannot be derived from the
  // arguments alone.
  EXPECT_NE(*alternateArchiveName("web.vma", "qemu/105", "b-1"),
            *alternateArchiveName("web.vma", "qemu/105", "b-1"));
}

}  // namespace
}  // namespace holdrim::hypervisor
