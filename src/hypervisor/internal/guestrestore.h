// Internal to package hypervisor: the steps of a guest restore that its tests check on their own, the
// clean-up context the restore and the provider connection share, and the archive transport of a cluster.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "backupengine/engine.h"
#include "common/context.h"
#include "common/io.h"
#include "hypervisor/guestrestore.h"
#include "hypervisor/store.h"
#include "providers/providers.h"

namespace holdrim::hypervisor {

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

// The archive transport the cluster is set up for: "ssh" (the provider resolves the storage paths, held
// without ownership since the provider keeps the transport), "local" (mount roots keyed by storage
// identifier); any other kind fails with "der zugriffsweg %q ist unbekannt".
Result<std::shared_ptr<proxmox::ArchiveTransport>> buildTransport(
    const Cluster& cluster, const ClusterCredentials& credentials,
    const std::shared_ptr<proxmox::Provider>& provider);

}  // namespace holdrim::hypervisor
