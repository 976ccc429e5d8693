// What the guest restore needs around it in tests: the registry table on the real PostgreSQL server with a
// cluster row whose credentials are sealed by the real secret store, a repository holding a guest backup
// written by the engine, and the Proxmox VE answers of a one-node cluster that restores guests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backupengine/chunker.h"
#include "platform/crypto/secretstore.h"
#include "providers/proxmox_test_server.h"
#include "providers/sshd_fixture.h"
#include "providers/vma_archive.h"
#include "repository/descriptor.h"

namespace holdrim::testing {

// 32 key bytes of 7 under version "v1"; as "v1:<base64>" for HOLDRIM_ENCRYPTION_KEYS.
crypto::LocalSecretStorePtr TestSecretStore();
std::string TestEncryptionKeysVariable();

// Drops and creates the table "proxmox_clusters".
void CreateClusterTable();

struct ClusterRow {
  std::string ID;
  std::string Name = "labor";
  std::string APIEndpoint;
  std::string APITokenID = "root@pam!holdrim";
  std::string APITokenSecret;
  std::string TLSFingerprint;
  std::string BackupStorageID = "backup";
  std::string ArchiveTransport = "local";
  std::string ArchiveMountRootsJSON = "{}";
  std::string SSHUsername;
  int SSHPort = 0;
  std::string SSHHostFingerprintsJSON = "{}";
  std::string SSHPrivateKey;  // empty: NULL
  bool KeepArchiveOnNode = false;
  std::string Status = "unknown";
};
void InsertCluster(const ClusterRow& row);

// Points the row's archive transport at the test sshd, whose node the tests call 127.0.0.1.
inline void UseSSHTransport(ClusterRow& row, const SSHDFixture& sshd) {
  row.ArchiveTransport = "ssh";
  row.ArchiveMountRootsJSON = "{}";
  row.SSHUsername = sshd.user();
  row.SSHPort = sshd.port();
  row.SSHHostFingerprintsJSON = R"({"127.0.0.1": ")" + sshd.hostKeyFingerprint() + R"("})";
  row.SSHPrivateKey = sshd.clientKey();
}

// One column of a cluster row as text (nullopt for NULL), read over its own connection.
std::optional<std::string> ClusterColumn(const std::string& id, const std::string& column);

// A repository in `directory` + "/repo" with one backup `backupID` holding "guest/disk-image.vma" (the
// image, cut into several chunks) and "guest/configuration.json" (the document), sealed when `encrypt`.
// Without `chunking` the image is cut into small chunks of 4 to 32 KiB, so that small images still have
// several. `formatVersion` is the repository's (format 2: the entries lie in an entry stream).
struct GuestBackup {
  std::string RepositoryPath;
  std::string BackupID;
  std::vector<std::byte> DiskImage;
};
GuestBackup MakeGuestBackup(const std::string& directory, const std::string& backupID,
                            const std::string& configurationJSON, size_t imageSize, bool encrypt,
                            std::optional<backupengine::ChunkerOptions> chunking = std::nullopt,
                            int formatVersion = repository::FormatVersionFiles);

// A configuration document for guest qemu/100 with one saved setting; `archiveName` may be empty.
std::string GuestConfigurationJSON(const std::string& guestID, const std::string& archiveName);

// Re-seals the backup's manifest with the chunk list of "guest/disk-image.vma" repeated `times` times and
// its size left as it was: a manifest that is intact as a document but describes far more data.
void RepeatDiskImageChunks(const std::string& repositoryPath, const std::string& backupID, int times);

// Damages one chunk file of the repository (flips a byte in the middle of the largest chunk).
void DamageOneChunk(const std::string& repositoryPath);

// A one-node cluster (node "pve1" unless named otherwise; over SSH the tests name it 127.0.0.1) with the
// stopped guest qemu/100 (running when `guestRunning`), a storage "backup" whose directory is `storagePath`,
// restore tasks that end well, configuration updates and archive removals (of any name) that succeed. GET
// /version answers 401 unless the token secret is `tokenSecret`.
void InstallRestoreAPI(ProxmoxTestServer& server, const std::string& storagePath,
                       const std::string& tokenSecret, bool guestRunning = false,
                       const std::string& node = "pve1");

// What the next vzdump task of a VzdumpNode does.
enum class DumpTask {
  Succeeds,          // writes the archive under vzdump's name and names it in its log
  Fails,             // writes nothing and ends with an error after a long log
  NamesNoArchive,    // writes the archive, but its log has no "creating vzdump archive" line
  NamesOutsidePath,  // writes the archive, but its log names a path outside the dump directory
  NamesExisting,     // writes nothing; its log names the archive that lies first in the dump directory
  RunsUntilStopped,  // writes a partial ".dat" file and runs until it is stopped, then drops the file
};

// Adds to the answers of InstallRestoreAPI (same node, storage "backup" at `storagePath`) what a backup
// needs: the configuration of qemu/100 ("web"), POST vzdump (which the node "pve2" answers with "OK"),
// the vzdump tasks with their status and log, stopping a task, and the storage's backup content (the
// guest's archives in `storagePath`/dump, listed as Proxmox VE lists them). Every archive a task writes is
// the VMA-shaped test archive of `Archive` with a new ArchiveSeed, under a vzdump name one second later
// than the one before.
class VzdumpNode {
 public:
  VzdumpNode(ProxmoxTestServer& server, const std::string& storagePath, const std::string& node = "pve1");
  void SetNext(DumpTask task);
  void SetArchive(const VMAArchiveOptions& archive);
  // Each task that writes an archive links this file into the dump directory instead of writing a VMA
  // archive of its own (empty: it writes one again).
  void SetArchiveFile(const std::string& path);
  // The answer to POST vzdump comes this much later (the task has started already).
  void SetStartDelay(std::chrono::milliseconds delay);
  // The path of the archive the last task wrote, empty when it wrote none.
  std::string LastArchive() const;
  // The bytes of the archive the last task wrote (made again, so also after it was removed).
  std::vector<std::byte> LastArchiveBytes() const;
  // The identifier of the last task.
  std::string LastTask() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The configuration of qemu/100 as VzdumpNode answers it.
const char* const kVzdumpGuestConfigurationJSON =
    R"({"name":"web","memory":2048,"cores":2,"ostype":"l26","boot":"order=scsi0;net0",)"
    R"("scsi0":"local-lvm:vm-100-disk-0,size=32G","ide2":"none,media=cdrom",)"
    R"("net0":"virtio=BC:24:11:AA:BB:CC,bridge=vmbr0,tag=20","digest":"4f2a"})";

// The path below the API root of removing the staged archive with this volume identifier from the node.
std::string RemoveArchiveTarget(const std::string& volumeID, const std::string& node = "pve1");

}  // namespace holdrim::testing
