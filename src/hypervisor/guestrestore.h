// The restore of one Proxmox guest from a local repository: the guest's saved configuration is read from
// the backup, its disk archive is streamed from the repository straight onto the node's backup storage
// through the cluster's archive transport, the cluster restores the guest from that staged archive, and
// the staged archive is removed again unless the caller wants it kept.
//
// A guest backup holds two objects: "guest/disk-image.vma" (the disk archive, restored byte for byte) and
// "guest/configuration.json" (a GuestConfigurationDocument).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/store.h"
#include "providers/providers.h"
#include "repository/storage_s3.h"

namespace holdrim::hypervisor {

inline constexpr const char* kGuestDiskImagePath = "guest/disk-image.vma";
inline constexpr const char* kGuestConfigurationPath = "guest/configuration.json";

// The document "guest/configuration.json" inside a guest backup.
struct GuestConfigurationDocument {
  std::string GuestID;                               // "guest_id", as the inventory writes it ("qemu/100")
  std::string ClusterName;                           // "cluster_name"
  std::string ArchiveVolumeName;                     // "archive_volume_name"; may be empty
  std::optional<providers::GuestMetadata> Metadata;  // "metadata"
  std::vector<providers::Disk> Disks;                // "disks"
  std::optional<TimePoint> CapturedAt;               // "captured_at"

  // The identifiers of the disks that were excluded from the backup.
  std::vector<std::string> ExcludedDiskIdentifiers() const;
};

// Decodes the document; unknown members are ignored, missing ones leave their fields empty.
Result<GuestConfigurationDocument> ParseGuestConfigurationDocument(std::string_view json);

struct GuestRestoreResult {
  std::string GuestID;                   // "guest_id"
  std::string NodeName;                  // "node_name"
  std::string ArchiveVolume;             // "archive_volume"
  int64_t BytesStaged = 0;               // "bytes_staged"
  bool Started = false;                  // "started"
  std::vector<std::string> Warnings;     // "warnings", left out when empty
  std::chrono::nanoseconds Duration{0};  // "duration"
};

struct GuestRestoreSwitches {
  bool Overwrite = false;
  bool Start = false;
  bool KeepArchive = false;
  // How a repository in object storage is reached (unused for a directory).
  repository::ObjectStoreSettings ObjectStore;
};

}  // namespace holdrim::hypervisor
