// The guest backup end to end inside the process: the registry on a real PostgreSQL server, the Proxmox VE
// API and its vzdump tasks played by the HTTPS test server (which writes VMA-shaped archives into the
// storage directory), the archive read through the local transport or the real sshd, vzdump's standard
// output from a stand-in on that sshd, and the guest restore of what was backed up.
#include "hypervisor/guestbackup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "database/postgres_server.h"
#include "hypervisor/guest_fixture.h"
#include "providers/proxmox/client.h"
#include "providers/sshd_fixture.h"
#include "providers/vma_archive.h"
#include "repository/local.h"

namespace holdrim::hypervisor {
namespace {

namespace fs = std::filesystem;
using holdrim::testing::ClusterRow;
using holdrim::testing::DumpTask;
using holdrim::testing::ProxmoxTestServer;
using holdrim::testing::SharedPostgresServer;
using holdrim::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using Behaviour = holdrim::testing::VzdumpStandIn::Behaviour;

constexpr const char* kClusterID = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTokenSecret = "token-geheimnis-4711";

std::vector<std::byte> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

class GuestBackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sshd_ = holdrim::testing::SSHDFixture::Start().release();
    if (sshd_ != nullptr) vzdump_ = new holdrim::testing::VzdumpStandIn(*sshd_);
  }
  static void TearDownTestSuite() {
    delete vzdump_;
    delete sshd_;
  }

  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    holdrim::testing::CreateClusterTable();
    storage_ = dir_ / "storage";
    fs::create_directories(storage_);
    pool_ = std::make_shared<database::ConnectionPool>(database::PoolSettings{
        SharedPostgresServer().Config().ConnectionString(), 2, std::chrono::minutes(1)});
    store_.emplace(NewStore(pool_, holdrim::testing::TestSecretStore()).value());
    logger_ = logging::New(log_, "test", "debug", "text");
    auto repo = repository::Create(ctx_, dir_ / "repo", nullptr, {});
    ASSERT_TRUE(repo.has_value()) << repo.error().Text();
    ASSERT_TRUE((*repo)->Close().has_value());
    useNode("pve1", false);
  }
  void TearDown() override { pool_->Close(); }

  // The cluster, its API and its vzdump on `node`, reached through the local transport or over SSH (where
  // the node is called after sshd's address).
  void useNode(const std::string& node, bool ssh) {
    node_ = node;
    server_ = std::make_unique<ProxmoxTestServer>();
    holdrim::testing::InstallRestoreAPI(*server_, storage_, kTokenSecret, false, node);
    vzdumpNode_ = std::make_unique<holdrim::testing::VzdumpNode>(*server_, storage_, node);
    holdrim::testing::CreateClusterTable();
    ClusterRow row;
    row.ID = kClusterID;
    row.APIEndpoint = server_->url();
    row.APITokenSecret = kTokenSecret;
    row.TLSFingerprint = server_->fingerprint();
    row.ArchiveMountRootsJSON = R"({"backup": ")" + storage_ + R"("})";
    if (ssh) holdrim::testing::UseSSHTransport(row, *sshd_);
    holdrim::testing::InsertCluster(row);
  }

  Result<GuestBackupResult> backup(const std::string& via = kDumpViaStorage, bool keep = false,
                                   const std::string& node = "") {
    GuestBackupRequest request;
    request.ClusterID = kClusterID;
    request.GuestID = "qemu/100";
    request.RepositoryPath = dir_ / "repo";
    request.Via = via;
    request.KeepArchive = keep;
    request.Node = node;
    request.CreatedByVersion = "test";
    phases_.clear();
    GuestBackupObservers observers;
    observers.Phases = [this](const std::string& phase, const std::string& detail, double) {
      phases_.push_back(phase + " — " + detail);
      if (onPhase_) onPhase_(phase);
    };
    return BackupGuest(ctx_, *store_, holdrim::testing::TestSecretStore(), logger_, request, observers);
  }

  std::vector<repository::CatalogEntry> catalog() {
    auto repo = repository::Open(ctx_, dir_ / "repo", true, nullptr);
    EXPECT_TRUE(repo.has_value());
    auto entries = (*repo)->ListBackups(ctx_);
    EXPECT_TRUE(entries.has_value());
    return *entries;
  }

  // The guest's archives in the dump directory (not the partial ".dat" of a running task).
  std::vector<std::string> dumps() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(storage_) / "dump", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static holdrim::testing::SSHDFixture* sshd_;
  static holdrim::testing::VzdumpStandIn* vzdump_;
  TemporaryDirectory dir_{"holdrim-guestbackup"};
  std::string storage_;
  std::string node_;
  std::unique_ptr<ProxmoxTestServer> server_;
  std::unique_ptr<holdrim::testing::VzdumpNode> vzdumpNode_;
  std::shared_ptr<database::ConnectionPool> pool_;
  std::optional<Store> store_;
  StringWriter log_;
  logging::LoggerPtr logger_;
  std::vector<std::string> phases_;
  std::function<void(const std::string&)> onPhase_;
  Context ctx_ = Context::Background();
};
holdrim::testing::SSHDFixture* GuestBackupTest::sshd_ = nullptr;
holdrim::testing::VzdumpStandIn* GuestBackupTest::vzdump_ = nullptr;

// Backed up through each way, twice (an unchanged guest), and restored: the restore stages an archive
// byte-identical to the one vzdump wrote and re-applies the captured settings.
TEST_F(GuestBackupTest, BacksUpIncrementallyAndTheRestoreGetsTheSameArchive) {
  struct Case {
    std::string name;
    bool ssh;
    std::string via;
    int format = repository::FormatVersionFiles;
  };
  const std::vector<Case> cases = {
      {"storage, local transport", false, kDumpViaStorage},
      {"storage, over ssh", true, kDumpViaStorage},
      {"stream over ssh", true, kDumpViaStream},
      {"storage, local transport, packs and entry streams", false, kDumpViaStorage,
       repository::FormatVersionPacks},
      {"stream over ssh, packs and entry streams", true, kDumpViaStream, repository::FormatVersionPacks},
  };
  holdrim::testing::VMAArchiveOptions guest;
  guest.DiskBytes = 24 << 20;
  guest.GuestSeed = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "repo");
    repository::CreateOptions created;
    created.FormatVersion = c.format;
    ASSERT_TRUE(repository::Create(ctx_, dir_ / "repo", nullptr, created).value()->Close().has_value());
    useNode(c.ssh ? "127.0.0.1" : "pve1", c.ssh);
    vzdumpNode_->SetArchive(guest);
    vzdump_->Behave(Behaviour::Whole);

    std::vector<GuestBackupResult> results;
    std::vector<std::byte> dumped;
    for (uint64_t run = 1; run <= 2; ++run) {
      if (c.via == kDumpViaStream) {
        holdrim::testing::VMAArchiveOptions o = guest;
        o.ArchiveSeed = 100 + run;
        holdrim::testing::WriteVMAArchiveFile(vzdump_->archivePath(), o);
        dumped = holdrim::testing::MakeVMAArchive(o);
      }
      auto result = backup(c.via);
      ASSERT_TRUE(result.has_value()) << result.error().Text() << "\n" << log_.text;
      if (c.via == kDumpViaStorage) dumped = vzdumpNode_->LastArchiveBytes();
      results.push_back(*result);
      EXPECT_EQ(result->ArchiveBytes, static_cast<int64_t>(dumped.size()));
    }
    const GuestBackupResult& first = results[0];
    const GuestBackupResult& second = results[1];
    EXPECT_EQ(first.BackupType, "full");
    EXPECT_EQ(second.BackupType, "incremental");
    EXPECT_EQ(second.ParentBackupID, first.BackupID);
    EXPECT_EQ(second.SourceID, std::string(kClusterID) + "/qemu/100");
    EXPECT_EQ(second.GuestName, "web");
    // The unchanged guest's second dump differs only in vzdump's headers.
    const double share =
        static_cast<double>(second.Progress.BytesWritten) / static_cast<double>(first.Progress.BytesWritten);
    EXPECT_LE(share, 0.15) << second.Progress.BytesWritten << " of " << first.Progress.BytesWritten;
    EXPECT_THAT(second.ArchiveName, ::testing::MatchesRegex("vzdump-qemu-100-[0-9_]+-[0-9_]+\\.vma"));
    if (c.via == kDumpViaStorage) {
      EXPECT_EQ(second.ArchiveVolume, "backup:backup/" + second.ArchiveName);
      EXPECT_FALSE(second.ArchiveKept);
      EXPECT_THAT(dumps(), ::testing::IsEmpty()) << "the dumps were removed again";
      const auto posted = server_->requests("POST", "/nodes/" + node_ + "/vzdump");
      ASSERT_FALSE(posted.empty());
      EXPECT_EQ(posted.back().form, (std::multimap<std::string, std::string>{{"compress", "0"},
                                                                             {"mode", "snapshot"},
                                                                             {"remove", "0"},
                                                                             {"storage", "backup"},
                                                                             {"vmid", "100"}}));
    } else {
      EXPECT_EQ(second.ArchiveVolume, "");
      EXPECT_EQ(vzdump_->Calls().back(), "100 --stdout --mode snapshot --compress 0");
      EXPECT_EQ(server_->count("POST", "/nodes/" + node_ + "/vzdump"), 0u);
    }
    const auto entries = catalog();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].SourceType, "proxmox-guest");

    // The restore of the second backup stages the very archive vzdump wrote.
    GuestRestoreSwitches switches;
    switches.Overwrite = true;
    switches.KeepArchive = true;
    auto restored = store_->RestoreGuest(ctx_, holdrim::testing::TestSecretStore(), logger_, kClusterID,
                                         dir_ / "repo", second.BackupID, "", "", "", switches, nullptr);
    ASSERT_TRUE(restored.has_value()) << restored.error().Text();
    EXPECT_EQ(readFile(fs::path(storage_) / "dump" / second.ArchiveName), dumped);
    const auto puts = server_->requests("PUT", "/nodes/" + node_ + "/qemu/100/config");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].form, (std::multimap<std::string, std::string>{
                                {"boot", "order=scsi0;net0"},
                                {"cores", "2"},
                                {"memory", "2048"},
                                {"name", "web"},
                                {"net0", "virtio=BC:24:11:AA:BB:CC,bridge=vmbr0,tag=20"},
                                {"ostype", "l26"}}));
    fs::remove_all(fs::path(storage_) / "dump");
  }
}

// The document the restore reads back, member for member.
TEST(GuestConfigurationDocumentForm, ReadsBackAsWritten) {
  GuestConfigurationDocument doc;
  doc.GuestID = "lxc/200";
  doc.ClusterName = "labor \"eins\"";
  doc.ArchiveVolumeName = "vzdump-lxc-200-2026_01_02-03_04_05.tar";
  doc.Metadata.emplace();
  doc.Metadata->GuestID = "lxc/200";
  doc.Metadata->RawConfiguration = {{"hostname", "dns"}, {"description", "zeile 1\nzeile 2 ü"}};
  doc.Metadata->NetworkInterfaces = {{"net0", "BC:24:11:22:33:44", "vmbr0", "veth", 5}};
  doc.Disks = {{"rootfs", "local-lvm", "local-lvm:vm-200-disk-0", 8 << 30, "", false, false}};
  doc.CapturedAt = *ParseRFC3339("2026-01-02T03:04:05.25Z");
  const std::string text = EncodeGuestConfigurationDocument(doc);
  EXPECT_TRUE(
      text.starts_with("{\n  \"guest_id\": \"lxc/200\",\n  \"cluster_name\": \"labor \\\"eins\\\"\",\n"
                       "  \"archive_volume_name\": \"vzdump-lxc-200-2026_01_02-03_04_05.tar\",\n"
                       "  \"metadata\": {"))
      << text;
  EXPECT_TRUE(text.ends_with("  \"captured_at\": \"2026-01-02T03:04:05.25Z\"\n}\n")) << text;
  auto back = ParseGuestConfigurationDocument(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->GuestID, doc.GuestID);
  EXPECT_EQ(back->ClusterName, doc.ClusterName);
  EXPECT_EQ(back->ArchiveVolumeName, doc.ArchiveVolumeName);
  EXPECT_EQ(back->Metadata, doc.Metadata);
  EXPECT_EQ(back->Disks, doc.Disks);
  EXPECT_EQ(back->CapturedAt, doc.CapturedAt);
}

// Every way a dump on the storage can go wrong: no backup is committed, and no archive of this run is
// left unnamed; what was there before stays untouched.
TEST_F(GuestBackupTest, AFailedDumpCommitsNothingAndLeavesNoArchiveUnnamed) {
  struct Case {
    std::string name;
    DumpTask task;
    std::string node;  // where vzdump is asked to run; empty: where the guest lives
    std::string message;
    bool named;  // the archive stays, named in a WARN line
  };
  const std::vector<Case> cases = {
      {"the task fails", DumpTask::Fails, "", "scheiterte: job errors\nLetzte Protokollzeilen:\n", false},
      {"the log names no archive", DumpTask::NamesNoArchive, "",
       "nennt kein archiv (keine zeile \"creating vzdump archive\")", true},
      {"the log names a path outside the dump directory", DumpTask::NamesOutsidePath, "",
       "das archiv \"/etc/pve/vzdump-qemu-100-", true},
      {"the log names an archive that was there before", DumpTask::NamesExisting, "",
       "lag schon vor diesem lauf auf dem speicher; es wird weder gesichert noch entfernt", false},
      {"the node does not hold the guest", DumpTask::Succeeds, "pve2",
       "proxmox startete auf knoten \"pve2\" keine sicherung von qemu/100 (antwort \"OK\")", false},
  };
  const fs::path before = fs::path(storage_) / "dump" / "vzdump-qemu-100-2020_01_01-00_00_00.vma";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(storage_) / "dump");
    fs::create_directories(before.parent_path());
    std::ofstream(before) << "die sicherung des betreibers";
    vzdumpNode_->SetNext(c.task);
    log_.text.clear();
    auto result = backup(kDumpViaStorage, false, c.node);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Text(), HasSubstr(c.message));
    EXPECT_THAT(catalog(), ::testing::IsEmpty());
    EXPECT_EQ(readFile(before).size(), 28u) << "the operator's own backup stays";
    std::vector<std::string> left = dumps();
    std::erase(left, before.filename().string());
    if (c.named) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_THAT(log_.text, HasSubstr("die dieser lauf nicht als seine erkennt; sie bleibt liegen"));
      EXPECT_THAT(log_.text, HasSubstr("backup:backup/" + left[0]));
    } else {
      EXPECT_THAT(left, ::testing::IsEmpty());
    }
  }
  // The reason of a failed task is at the end of its long log: that is what the error shows.
  vzdumpNode_->SetNext(DumpTask::Fails);
  auto failed = backup();
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(),
              HasSubstr("  ERROR: Backup of VM 100 failed - vma_queue_write: write error - Broken pipe\n"
                        "  INFO: Failed at 2026-01-02 03:00:21\n  INFO: Backup job finished with errors\n"
                        "  TASK ERROR: job errors"));

  // Streaming needs SSH access to the node; the local transport has none, and nothing is started.
  auto stream = backup(kDumpViaStream);
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(Is(stream.error(), ErrNoArchiveAccess));
  EXPECT_THAT(stream.error().Text(), HasSubstr("--via stream braucht den ssh-zugriff"));
}

// --keep-archive leaves the dump on the storage, also when the repository side fails; a removal that fails
// after the commit is named and changes nothing of the backup.
TEST_F(GuestBackupTest, AKeptOrUnremovableDumpStaysAndIsNamed) {
  auto kept = backup(kDumpViaStorage, /*keep=*/true);
  ASSERT_TRUE(kept.has_value()) << kept.error().Text();
  EXPECT_TRUE(kept->ArchiveKept);
  EXPECT_THAT(dumps(), ::testing::ElementsAre(kept->ArchiveName));
  EXPECT_EQ(server_->count("DELETE", holdrim::testing::RemoveArchiveTarget(kept->ArchiveVolume)), 0u);

  // The run ends after the dump was made: kept as asked, and named.
  const Context parent = ctx_;
  ctx_ = parent.WithCancel();
  onPhase_ = [this](const std::string& phase) {
    if (phase == "archiv wird gesichert") ctx_.Cancel();
  };
  auto cancelled = backup(kDumpViaStorage, /*keep=*/true);
  onPhase_ = nullptr;
  ctx_ = parent;
  ASSERT_FALSE(cancelled.has_value());
  const std::string name = fs::path(vzdumpNode_->LastArchive()).filename();
  EXPECT_THAT(dumps(), ::testing::ElementsAre(kept->ArchiveName, name));
  EXPECT_THAT(log_.text, HasSubstr("das archiv dieses laufs bleibt wie verlangt auf dem knoten liegen"));
  EXPECT_THAT(log_.text, HasSubstr("backup:backup/" + name));

  // The node refuses to remove the dump: the backup is complete all the same, and the dump is named.
  server_->onPrefix(
      "DELETE", "/nodes/pve1/storage/backup/content/", [](const holdrim::testing::RecordedRequest&) {
        return holdrim::testing::Reply{500, R"({"data":null,"message":"storage is read-only"})"};
      });
  auto unremoved = backup();
  ASSERT_TRUE(unremoved.has_value()) << unremoved.error().Text();
  EXPECT_TRUE(unremoved->ArchiveKept);
  EXPECT_THAT(log_.text, HasSubstr("das archiv liess sich nicht entfernen und bleibt auf dem knoten liegen"));
  EXPECT_THAT(log_.text, HasSubstr(unremoved->ArchiveVolume));
  EXPECT_EQ(catalog().size(), 2u);
}

// A run cancelled while vzdump runs, or while the request that starts it is under way, stops the task, so
// that vzdump drops its partial archive.
TEST_F(GuestBackupTest, ACancelledRunStopsTheDumpTask) {
  vzdumpNode_->SetNext(DumpTask::RunsUntilStopped);
  const Context parent = ctx_;
  for (const bool duringStart : {false, true}) {
    SCOPED_TRACE(duringStart ? "while the start request is under way" : "while the task runs");
    ctx_ = parent.WithCancel();
    const size_t posts = server_->count("POST", "/nodes/pve1/vzdump");
    std::thread canceller;
    if (duringStart) {
      vzdumpNode_->SetStartDelay(std::chrono::milliseconds(500));
      canceller = std::thread([&, cancel = ctx_] {
        for (int i = 0; i < 3000 && server_->count("POST", "/nodes/pve1/vzdump") == posts; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancel.Cancel();
      });
    } else {
      onPhase_ = [this](const std::string& phase) {
        if (phase == "sicherung auf dem knoten") ctx_.Cancel();
      };
    }
    auto result = backup();
    if (canceller.joinable()) canceller.join();
    onPhase_ = nullptr;
    vzdumpNode_->SetStartDelay(std::chrono::milliseconds(0));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), ErrCanceled)) << result.error().Text();
    EXPECT_THAT(result.error().Text(), HasSubstr("die sicherung wurde abgebrochen"));
    const std::string stop = "/nodes/pve1/tasks/" + proxmox::EscapePathSegment(vzdumpNode_->LastTask());
    EXPECT_EQ(server_->count("DELETE", stop), 1u);
    EXPECT_THAT(dumps(), ::testing::IsEmpty());
  }
  ctx_ = parent;
  EXPECT_THAT(catalog(), ::testing::IsEmpty());
}

// The stream breaks: a node whose sessions are killed while the archive is read (via storage), and a
// vzdump that fails or is killed after partial output (via stream). Nothing is committed, and the dump
// on the storage is removed.
TEST_F(GuestBackupTest, ABrokenStreamCommitsNothing) {
  useNode("127.0.0.1", true);
  holdrim::testing::VMAArchiveOptions big;
  big.DiskBytes = 64 << 20;
  vzdumpNode_->SetArchive(big);
  onPhase_ = [](const std::string& phase) {
    if (phase == "archiv wird gesichert") sshd_->killSessions();
  };
  auto killed = backup(kDumpViaStorage);
  ASSERT_FALSE(killed.has_value());
  EXPECT_THAT(killed.error().Text(), HasSubstr("liess sich nicht lesen"));
  EXPECT_THAT(dumps(), ::testing::IsEmpty());
  EXPECT_EQ(server_->count("DELETE",
                           holdrim::testing::RemoveArchiveTarget(
                               "backup:backup/" + fs::path(vzdumpNode_->LastArchive()).filename().string(),
                               "127.0.0.1")),
            1u);
  onPhase_ = nullptr;

  holdrim::testing::WriteVMAArchiveFile(vzdump_->archivePath(), big);
  vzdump_->Behave(Behaviour::FailsPartway);
  auto failed = backup(kDumpViaStream);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr("process exited with status 5\nLetzte Ausgabe von vzdump:"));

  vzdump_->Behave(Behaviour::HangsPartway);
  std::thread killer([] {
    for (int i = 0; i < 3000 && !vzdump_->Stuck(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sshd_->killSessions();
  });
  auto cut = backup(kDumpViaStream);
  killer.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Text(), HasSubstr("lieferte keine vollstaendige sicherung"));
  EXPECT_THAT(catalog(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace holdrim::hypervisor
