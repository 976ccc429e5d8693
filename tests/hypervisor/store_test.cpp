// The cluster registry against a real PostgreSQL server, with credentials sealed by the real secret store.
#include "hypervisor/store.h"

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "database/postgres_server.h"
#include "hypervisor/guest_fixture.h"

namespace holdrim::hypervisor {
namespace {

using testing::ExecuteAsSuperuser;
using testing::SharedPostgresServer;

constexpr const char* kFirst = "11111111-1111-4111-8111-111111111111";
constexpr const char* kSecond = "22222222-2222-4222-8222-222222222222";
constexpr const char* kMissing = "33333333-3333-4333-8333-333333333333";

std::string hexOf(const std::vector<std::byte>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out = "\\x";
  for (auto b : bytes) {
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

std::span<const std::byte> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holdrim::testing::CreateClusterTable();
    crypto::SecretKeyRing ring;
    ring["v1"] = std::vector<std::byte>(32, std::byte{7});
    ring["v2"] = std::vector<std::byte>(32, std::byte{9});
    secrets_ = crypto::NewLocalSecretStore(ring, "v2").value();
    pool_ = std::make_shared<database::ConnectionPool>(database::PoolSettings{
        SharedPostgresServer().Config().ConnectionString(), 2, std::chrono::minutes(1)});
    store_.emplace(NewStore(pool_, secrets_).value());
  }

  std::string sealed(std::string_view plain) {
    return hexOf(secrets_->Encrypt(bytesOf(plain)).value().Sealed);
  }

  void insert(const std::string& id, const std::string& name, const std::string& extraColumns,
              const std::string& extraValues) {
    ASSERT_EQ(ExecuteAsSuperuser(
                  "INSERT INTO proxmox_clusters (id, name, api_endpoint, api_token_id, "
                  "backup_storage_id, archive_transport, api_token_ciphertext, api_token_key_version" +
                  extraColumns + ") VALUES ('" + id + "', '" + name +
                  "', 'https://pve.example:8006', 'root@pam!holdrim', 'backup', 'ssh', '" +
                  sealed("token-secret") + "', 'v2'" + extraValues + ")"),
              "");
  }

  Context bg = Context::Background();
  std::shared_ptr<const crypto::LocalSecretStore> secrets_;
  std::shared_ptr<database::ConnectionPool> pool_;
  std::optional<Store> store_;
};

TEST_F(StoreTest, ListsClustersByNameWithNullsAsEmptyValues) {
  auto empty = store_->ListClusters(bg);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());

  insert(kSecond, "zeta", "", "");
  insert(kFirst, "alpha",
         ", tls_fingerprint, archive_mount_roots, ssh_username, ssh_port, ssh_host_fingerprints, "
         "keep_archive_on_node, status, last_error, last_seen_at, created_at",
         ", 'AA:BB', 'null', 'root', 2222, '{\"pve1\": \"SHA256:abc\"}', true, 'unreachable', 'weg', "
         "'2026-03-04T05:06:07.123456Z', '2025-01-02T03:04:05Z'");
  auto clusters = store_->ListClusters(bg);
  ASSERT_TRUE(clusters) << clusters.error().Text();
  ASSERT_EQ(clusters->size(), 2u);
  const Cluster& a = (*clusters)[0];
  EXPECT_EQ(a.ID, kFirst);
  EXPECT_EQ(a.Name, "alpha");
  EXPECT_EQ(a.APIEndpoint, "https://pve.example:8006");
  EXPECT_EQ(a.APITokenID, "root@pam!holdrim");
  EXPECT_EQ(a.TLSFingerprint, "AA:BB");
  EXPECT_TRUE(a.ArchiveMountRoots.empty());  // JSON null
  EXPECT_EQ(a.SSHUsername, "root");
  EXPECT_EQ(a.SSHPort, 2222);
  EXPECT_EQ(a.SSHHostFingerprints, (std::map<std::string, std::string>{{"pve1", "SHA256:abc"}}));
  EXPECT_TRUE(a.KeepArchiveOnNode);
  EXPECT_EQ(a.Status, "unreachable");
  EXPECT_EQ(a.LastError, "weg");
  ASSERT_TRUE(a.LastSeenAt);
  EXPECT_EQ(FormatRFC3339Nano(*a.LastSeenAt), "2026-03-04T05:06:07.123456Z");
  EXPECT_FALSE(a.LastDiscoveryAt);
  EXPECT_EQ(FormatRFC3339(a.CreatedAt), "2025-01-02T03:04:05Z");

  const Cluster& z = (*clusters)[1];
  EXPECT_EQ(z.Name, "zeta");
  EXPECT_EQ(z.TLSFingerprint, "");
  EXPECT_EQ(z.SSHUsername, "");
  EXPECT_EQ(z.SSHPort, 0);
  EXPECT_EQ(z.LastError, "");
  EXPECT_FALSE(z.LastSeenAt);
}

TEST_F(StoreTest, ARowWithMapsThatAreNotObjectsFailsTheWholeList) {
  struct Case {
    const char* column;
    const char* value;
    const char* prefix;
  } cases[] = {
      {"archive_mount_roots", "'[1]'", "die speicherzuordnung liess sich nicht lesen: "},
      {"ssh_host_fingerprints", "'\"x\"'", "die wirtsschluessel liessen sich nicht lesen: "},
      {"ssh_host_fingerprints", "'{\"pve1\": 5}'", "die wirtsschluessel liessen sich nicht lesen: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(ExecuteAsSuperuser("DELETE FROM proxmox_clusters"), "");
    insert(kFirst, "good", "", "");
    insert(kSecond, "bad", std::string(", ") + c.column, std::string(", ") + c.value);
    auto clusters = store_->ListClusters(bg);
    ASSERT_FALSE(clusters);
    EXPECT_EQ(clusters.error().Text().rfind(c.prefix, 0), 0u) << clusters.error().Text();
    auto one = store_->GetCluster(bg, kSecond);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Text().rfind(std::string("der verbund liess sich nicht lesen: ") + c.prefix, 0), 0u)
        << one.error().Text();
  }
}

TEST_F(StoreTest, UnknownClusterIsTheFixedErrorAndQueryFailuresAreWrapped) {
  insert(kFirst, "alpha", "", "");
  auto found = store_->GetCluster(bg, kFirst);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Name, "alpha");

  auto missing = store_->GetCluster(bg, kMissing);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().SameAs(ErrClusterNotFound));
  auto noCredentials = store_->LoadCredentials(bg, kMissing);
  ASSERT_FALSE(noCredentials);
  EXPECT_TRUE(noCredentials.error().SameAs(ErrClusterNotFound));

  ASSERT_EQ(ExecuteAsSuperuser("DROP TABLE proxmox_clusters"), "");
  auto list = store_->ListClusters(bg);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text().rfind("die verbuende liessen sich nicht lesen: ", 0), 0u)
      << list.error().Text();
  auto one = store_->GetCluster(bg, kFirst);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text().rfind("der verbund liess sich nicht lesen: ", 0), 0u) << one.error().Text();
  auto record = store_->RecordConnectionResult(bg, kFirst, StatusReachable, std::nullopt);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().Text().rfind("das pruefergebnis liess sich nicht vermerken: ", 0), 0u);
}

TEST_F(StoreTest, CredentialsOpenUnderTheirKeyVersions) {
  // Token sealed under the current key, SSH key under an older one.
  crypto::SecretKeyRing oldRing;
  oldRing["v1"] = std::vector<std::byte>(32, std::byte{7});
  auto oldStore = crypto::NewLocalSecretStore(oldRing, "v1").value();
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n";
  insert(kFirst, "ssh", ", ssh_private_key_ciphertext, ssh_private_key_version",
         ", '" + hexOf(oldStore->Encrypt(bytesOf(pem)).value().Sealed) + "', 'v1'");
  insert(kSecond, "local", "", "");

  auto creds = store_->LoadCredentials(bg, kFirst);
  ASSERT_TRUE(creds) << creds.error().Text();
  EXPECT_EQ(creds->APITokenSecret, "token-secret");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(creds->SSHPrivateKeyPEM.data()),
                        creds->SSHPrivateKeyPEM.size()),
            pem);
  auto local = store_->LoadCredentials(bg, kSecond);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_TRUE(local->SSHPrivateKeyPEM.empty());

  struct Case {
    const char* update;
    const char* prefix;
    const Error* cause;
  } cases[] = {
      {"api_token_key_version = 'v9'",
       "das api-token liess sich nicht entschluesseln: ", &crypto::ErrKeyUnavailable},
      {"api_token_ciphertext = '\\x00'",
       "das api-token liess sich nicht entschluesseln: ", &crypto::ErrCiphertextDamaged},
      {"ssh_private_key_version = 'v2'",
       "der ssh-schluessel liess sich nicht entschluesseln: ", &crypto::ErrCiphertextDamaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    ASSERT_EQ(ExecuteAsSuperuser("DELETE FROM proxmox_clusters"), "");
    insert(kFirst, "ssh", ", ssh_private_key_ciphertext, ssh_private_key_version",
           ", '" + hexOf(oldStore->Encrypt(bytesOf(pem)).value().Sealed) + "', 'v1'");
    ASSERT_EQ(ExecuteAsSuperuser(std::string("UPDATE proxmox_clusters SET ") + c.update), "");
    auto failed = store_->LoadCredentials(bg, kFirst);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind(c.prefix, 0), 0u) << failed.error().Text();
    EXPECT_TRUE(Is(failed.error(), *c.cause)) << failed.error().Text();
    EXPECT_EQ(failed.error().Text().find("token-secret"), std::string::npos);
  }
}

TEST_F(StoreTest, OnlyASuccessMovesTheTimeOfTheLastContact) {
  insert(kFirst, "alpha", ", last_seen_at", ", '2020-01-01T00:00:00Z'");
  ASSERT_TRUE(store_->RecordConnectionResult(bg, kFirst, StatusUnauthorized, Error("401 abgelehnt")));
  auto after = store_->GetCluster(bg, kFirst).value();
  EXPECT_EQ(after.Status, "unauthorized");
  EXPECT_EQ(after.LastError, "401 abgelehnt");
  ASSERT_TRUE(after.LastSeenAt);
  EXPECT_EQ(FormatRFC3339(*after.LastSeenAt), "2020-01-01T00:00:00Z");

  ASSERT_TRUE(store_->RecordConnectionResult(bg, kFirst, StatusReachable, std::nullopt));
  auto ok = store_->GetCluster(bg, kFirst).value();
  EXPECT_EQ(ok.Status, "reachable");
  EXPECT_EQ(ok.LastError, "");
  ASSERT_TRUE(ok.LastSeenAt);
  EXPECT_GT(*ok.LastSeenAt, *after.LastSeenAt);
  EXPECT_GE(ok.UpdatedAt, after.UpdatedAt);

  // An unknown identifier changes nothing and is no error.
  EXPECT_TRUE(store_->RecordConnectionResult(bg, kMissing, StatusReachable, std::nullopt));
}

TEST(NewStore, RefusesAMissingPool) {
  auto store = NewStore(nullptr, nullptr);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().Text(), "der speicher braucht einen datenbankpool");
}

TEST(ParseUUID, AcceptsTheUsualFormsAndRefusesTheRest) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view ok : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
                              "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                              "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "6ba7b8109dad11d180b400c04fd430c8"}) {
    EXPECT_EQ(ParseUUID(ok), canonical) << ok;
  }
  for (std::string_view bad :
       {"", "kein-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109dad-11d1-80b4-00c04fd430c8x",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
        "urn:uuiX:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(ParseUUID(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace holdrim::hypervisor
