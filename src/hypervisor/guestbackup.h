// The backup of one Proxmox guest into a local repository, the counterpart of the guest restore: Proxmox
// VE's vzdump makes an uncompressed dump of the guest, either into the cluster's backup storage (then read
// back through the cluster's archive transport and removed) or straight onto its standard output over SSH,
// and the backup engine stores the dump byte for byte as "guest/disk-image.vma" beside the guest's
// configuration document "guest/configuration.json": the two objects the restore reads.
//
// The backup's parent is the latest backup of the same guest of the same cluster in the catalog. Successive
// dumps share their chunks: guest archives are cut finer than files (GuestArchiveChunking), because vzdump
// writes a header of its own archive every 59 clusters and every chunk holding one is new.
//
// A run that fails, is cancelled or loses its node commits no backup. A dump the run created on the
// storage is removed again, or, when that fails (or it cannot be told apart from another new dump of the
// guest), named in a WARN line. Nothing that was on the storage before the run is ever removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backupengine/chunker.h"
#include "backupengine/progress.h"
#include "hypervisor/guestrestore.h"
#include "hypervisor/store.h"
#include "platform/crypto/secretstore.h"

namespace holdrim::hypervisor {

// The catalog's source type of guest backups.
inline constexpr const char* kGuestSourceType = "proxmox-guest";

// The two ways to the dump.
inline constexpr const char* kDumpViaStorage = "storage";
inline constexpr const char* kDumpViaStream = "stream";

// The chunker's settings for guest archives: at least 128 KiB, a boundary on average every 128 KiB after
// that, at most 1 MiB. On a VMA-shaped archive of an unchanged guest (a 512-byte header of the archive's
// own every 3.7 MiB) the second backup stores about 9 % of the first anew; with the settings for files
// (256 KiB, 1 MiB, 4 MiB) it is over half.
backupengine::ChunkerOptions GuestArchiveChunking();

// The source identity of a guest's backups in the catalog: "<cluster id>/<guest id>".
std::string GuestSourceID(const std::string& clusterID, const std::string& guestID);

// The document as the restore reads it: guest_id, cluster_name, archive_volume_name, metadata, disks,
// captured_at, in that order, indented by two spaces, with a final line break.
std::string EncodeGuestConfigurationDocument(const GuestConfigurationDocument& document);

struct GuestBackupRequest {
  std::string ClusterID;                         // the registered cluster (UUID)
  std::string GuestID;                           // "qemu/105" or "lxc/200"
  std::string RepositoryPath;                    // opened for writing
  std::string Node;                              // empty: the node the inventory names
  std::string Mode = proxmox::kDefaultDumpMode;  // snapshot, suspend or stop
  std::string BackupID;                          // empty: the time (UTC) and four random hex digits
  std::string Via = kDumpViaStorage;             // storage or stream
  bool KeepArchive = false;                      // leave the dump on the storage
  std::string CreatedByVersion;                  // the manifest's "created_by_version"
  repository::ObjectStoreSettings ObjectStore;   // how a repository in object storage is reached
};

struct GuestBackupResult {
  std::string BackupID;
  std::string BackupType;      // "full" or "incremental"
  std::string ParentBackupID;  // empty for a full backup
  std::string SourceID;
  std::string GuestID;
  std::string GuestName;  // the configuration's "name" (qemu) or "hostname" (lxc); may be empty
  std::string NodeName;
  std::string Via;
  std::string Mode;
  std::string ArchiveName;    // the dump's vzdump name, as the configuration document records it
  std::string ArchiveVolume;  // via storage: the dump's volume on the node; empty via stream
  bool ArchiveKept = false;   // the dump stays on the storage (asked for, or its removal failed)
  int64_t ArchiveBytes = 0;   // the dump's length
  bool Encrypted = false;
  backupengine::Progress Progress;  // the engine's counters of the run
  std::chrono::nanoseconds Duration{0};
};

// Reports the steps of a run as (phase, detail, percent), on the calling thread:
//
//   "vorbereitung"              "Gast <id> (<name>) auf Knoten <node>"  0
//   "sicherung auf dem knoten"  <task identifier>                       10   via storage
//   "sicherung auf dem knoten"  <status of every poll>                  30   via storage
//   "archiv wird gesichert"     <archive name>                          50
//   "archiv wird entfernt"      <volume>                                90   via storage, unless kept
//   "abgeschlossen"             <backup identifier>                     100
using GuestBackupObserver = proxmox::RestoreProgressObserver;

struct GuestBackupObservers {
  GuestBackupObserver Phases;            // may be empty
  backupengine::ProgressCallback Bytes;  // the engine's counters while the dump is read; may be empty
};

// Backs the guest up. Errors, before the node is asked to do anything: the guest identifier's, the mode's,
// "der weg %q zur sicherung ist unbekannt; erwartet werden storage oder stream", a node name that would
// lead to another endpoint, "das repository war nicht erreichbar: %w", the backup identifier's (also "zu
// der kennung %s existiert bereits ein backup"), those of OpenProvider and of finding the guest and its
// configuration; via stream on a cluster without SSH access "%w: ..." with ErrNoArchiveAccess. Then the
// dump's (a failed task with its log's last lines, a log that names no archive or one outside the dump
// directory, an archive that was there before), the transport's, the engine's, and the context's end.
Result<GuestBackupResult> BackupGuest(const Context& ctx, const Store& store,
                                      std::shared_ptr<const crypto::SecretStore> secrets,
                                      const logging::LoggerPtr& logger, const GuestBackupRequest& request,
                                      const GuestBackupObservers& observers = {});

}  // namespace holdrim::hypervisor
