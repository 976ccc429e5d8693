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
#include <vector>

#include "backupengine/engine.h"
#include "common/io.h"
#include "hypervisor/store.h"
#include "providers/providers.h"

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
};

// Passes every write to the target and counts what the target took (also when it fails).
class byteCountingWriter final : public Writer {
 public:
  explicit byteCountingWriter(Writer& target) : target_(target) {}
  Status Write(std::span<const std::byte> data) override;
  int64_t written() const { return written_; }

 private:
  Writer& target_;
  int64_t written_ = 0;
};

// Reads "guest/configuration.json" of the backup. Errors: "die gesicherte gastkonfiguration liess sich
// nicht lesen: %w", "die gesicherte gastkonfiguration ist unlesbar: %w".
Result<GuestConfigurationDocument> readGuestConfiguration(const Context& ctx,
                                                          const backupengine::Engine& engine,
                                                          const std::string& backupID);

// Clean-up steps run under a context of their own with this deadline: after Ctrl-C or SIGTERM the run's
// context has ended, and what the run left on the node must still be removed.
inline constexpr std::chrono::seconds kCleanupTimeLimit{15};

// The context of one clean-up step: its own deadline, independent of the run's context (which may have
// ended by Ctrl-C), released when the step is done.
struct cleanupContext {
  Context ctx = Context::Background().WithTimeout(kCleanupTimeLimit);
  ~cleanupContext() { ctx.Cancel(); }
};

// Removes a staged archive under a context of its own (kCleanupTimeLimit); a failure is only logged at
// WARN ("das bereitgestellte archiv liess sich nicht entfernen" with "volumen" and "grund").
void removeStagedArchive(const ConnectedProvider& connected, const std::string& node,
                         const std::string& volume, const logging::LoggerPtr& logger);

// The file name to stage the archive under: the document's `ArchiveVolumeName`, or, without one, a name
// that Proxmox VE restores from, "vzdump-<kind>-<number>-holdrim-restore-<backup>.vma" (kind and number
// from the guest identifier; "holdrim-restore-<backup>.vma" when that does not parse).
std::string stagedArchiveName(const GuestConfigurationDocument& document, const std::string& backupID);

// The name to stage under when `fileName` is taken on the storage: a name Proxmox VE still accepts for a
// restore of the same guest kind, "vzdump-<kind>-<number>-holdrim-<backup>-<8 hex digits>" with the
// extension of `fileName` (".vma" when it has none Proxmox knows). Kind and number come from `fileName`
// when it is a vzdump name, otherwise from the guest identifier; empty when neither gives them.
Result<std::string> alternateArchiveName(const std::string& fileName, const std::string& guestID,
                                         const std::string& backupID);

// The node the guest lives on now, or empty when it cannot be found.
std::string nodeFromGuestIdentifier(const Context& ctx, const ConnectedProvider& connected,
                                    const std::string& guestID);

// "original_host" without a target guest or with overwrite, otherwise "new_guest".
providers::RestoreTargetKind restoreTargetKind(const std::string& targetGuest, bool overwrite);

}  // namespace holdrim::hypervisor
