// restore-guest from a repository in object storage, as the real program: an encrypted guest backup of
// format 2 copied file by file into a bucket of the real radosgw (a copy of a local repository is a
// repository in object storage), staged on the node of the HTTPS test server byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/spawn.h"
#include "database/postgres_server.h"
#include "holdrim_proxmox/program_path.h"
#include "hypervisor/guest_fixture.h"
#include "objectstore/s3_fixture.h"
#include "repository/storage_s3.h"

namespace holdrim::proxmoxcli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kClusterID = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTokenSecret = "token-geheimnis-4711";

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Every file of the local repository under the same key in the location's bucket, made for it; the local
// writer lock stays behind (object storage keeps a lock object of its own).
void copyIntoBucket(const std::string& repositoryPath, const std::string& location,
                    const testing::CephCluster& ceph) {
  const Context ctx = Context::Background();
  auto storage = repository::OpenObjectStorage(location, testing::CephSettings(ceph), nullptr);
  ASSERT_TRUE(storage) << storage.error().Text();
  ASSERT_TRUE(repository::ObjectStoreClientOf(**storage)->CreateBucket(ctx, false));
  int copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(repositoryPath)) {
    if (!e.is_regular_file()) continue;
    const std::string key = e.path().lexically_relative(repositoryPath).string();
    if (key == "repository.lock" || !repository::ValidateKey(key)) continue;
    const std::string bytes = readAll(e.path());
    auto st = (*storage)->Put(ctx, key, bytes, {});
    ASSERT_TRUE(st) << key << ": " << st.error().Text();
    ++copied;
  }
  EXPECT_GT(copied, 3);
}

TEST(RestoreGuestFromObjectStorage, StagesTheArchiveByteForByte) {
  HOLDRIM_REQUIRE_CEPH(ceph);
  testing::TemporaryDirectory dir("holdrim-s3guest");
  const std::string storagePath = dir / "storage";
  fs::create_directories(storagePath);
  testing::ProxmoxTestServer server;
  testing::InstallRestoreAPI(server, storagePath, kTokenSecret);
  testing::CreateClusterTable();
  testing::ClusterRow row;
  row.ID = kClusterID;
  row.APIEndpoint = server.url();
  row.APITokenSecret = kTokenSecret;
  row.TLSFingerprint = server.fingerprint();
  row.ArchiveMountRootsJSON = R"({"backup": ")" + storagePath + R"("})";
  testing::InsertCluster(row);

  // An image of several packs' worth of chunks, so that the restore reads across packs.
  const auto backup = testing::MakeGuestBackup(dir.path(), "sicherung-s3",
                                               testing::GuestConfigurationJSON("qemu/100", "web.vma"),
                                               6 << 20, true, std::nullopt, repository::FormatVersionPacks);
  const std::string location = ceph->Location(testing::UniqueBucket("guest") + "/repo");
  copyIntoBucket(backup.RepositoryPath, location, *ceph);
  if (HasFatalFailure()) return;

  const auto& pg = testing::SharedPostgresServer();
  std::map<std::string, std::string> env = testing::CephEnvironment(*ceph);
  env.insert({{"HOLDRIM_DB_HOST", pg.Host},
              {"HOLDRIM_DB_PORT", std::to_string(pg.Port)},
              {"HOLDRIM_DB_NAME", pg.Database},
              {"HOLDRIM_DB_USER", pg.User},
              {"HOLDRIM_DB_PASSWORD", pg.Password},
              {"HOLDRIM_DB_SSLMODE", "disable"},
              {"HOLDRIM_ENCRYPTION_KEYS", testing::TestEncryptionKeysVariable()},
              {"ASAN_OPTIONS", "detect_leaks=0"}});
  testing::SpawnOptions options;
  options.environment = env;
  testing::Process program(
      testing::ProxmoxProgram(),
      {"restore-guest", "--cluster", kClusterID, "--repository", location, "--s3-ca-file", ceph->CAFile,
       "--backup", backup.BackupID, "--overwrite", "--keep-archive"},
      options);
  ASSERT_TRUE(program.started());
  const int code = program.Wait().code();
  ASSERT_EQ(code, 0) << program.Err();
  EXPECT_THAT(program.Out(), HasSubstr("Wiederhergestellt: qemu/100 auf Knoten pve1\n"));
  const std::string staged = readAll(fs::path(storagePath) / "dump" / "web.vma");
  ASSERT_EQ(staged.size(), backup.DiskImage.size());
  EXPECT_TRUE(
      std::equal(staged.begin(), staged.end(), reinterpret_cast<const char*>(backup.DiskImage.data())))
      << "the staged archive differs from the image";
  EXPECT_EQ(server.requests("POST", "/nodes/pve1/qemu").back().form.find("archive")->second,
            "backup:backup/web.vma");
  for (const std::string& secret : {ceph->SecretAccessKey, std::string(kTokenSecret)}) {
    EXPECT_THAT(program.Err(), ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(program.Out(), ::testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace holdrim::proxmoxcli
