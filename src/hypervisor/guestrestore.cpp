// The guest restore: configuration out of the backup, disk archive streamed onto the node, restore by the
// cluster, staged archive removed on every way out unless it is to be kept.
#include "hypervisor/guestrestore.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/asyncwriter.h"
#include "providers/proxmox/restore.h"
#include "repository/local.h"

namespace holdrim::hypervisor {

using logging::A;

Status byteCountingWriter::Write(std::span<const std::byte> data) {
  Status st = target_.Write(data);
  // The writer interface takes all bytes or fails, so only a successful write counts.
  if (st) written_ += static_cast<int64_t>(data.size());
  return st;
}

std::vector<std::string> GuestConfigurationDocument::ExcludedDiskIdentifiers() const {
  std::vector<std::string> out;
  for (const auto& d : Disks) {
    if (d.ExcludedFromBackup) out.push_back(d.Identifier);
  }
  return out;
}

Result<GuestConfigurationDocument> ParseGuestConfigurationDocument(std::string_view text) {
  GuestConfigurationDocument doc;
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return Fail("das dokument ist kein json-objekt");
    const auto textMember = [&](const char* key, std::string& out) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    textMember("guest_id", doc.GuestID);
    textMember("cluster_name", doc.ClusterName);
    textMember("archive_volume_name", doc.ArchiveVolumeName);
    if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
      doc.Metadata = it->get<providers::GuestMetadata>();
    }
    if (auto it = j.find("disks"); it != j.end() && !it->is_null()) {
      doc.Disks = it->get<std::vector<providers::Disk>>();
    }
    std::string captured;
    textMember("captured_at", captured);
    if (!captured.empty()) {
      doc.CapturedAt = ParseRFC3339(captured);
      if (!doc.CapturedAt) return Fail("captured_at ist keine zeitangabe: " + Quote(captured));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string(e.what()));
  }
  return doc;
}

Result<GuestConfigurationDocument> readGuestConfiguration(const Context& ctx,
                                                          const backupengine::Engine& engine,
                                                          const std::string& backupID) {
  StringWriter buffer;
  auto restored = engine.Restore(ctx, backupID, kGuestConfigurationPath, nullptr, buffer);
  if (!restored)
    return Fail(Wrap(restored.error(), "die gesicherte gastkonfiguration liess sich nicht lesen: %w"));
  auto doc = ParseGuestConfigurationDocument(buffer.text);
  if (!doc) return Fail(Wrap(doc.error(), "die gesicherte gastkonfiguration ist unlesbar: %w"));
  return doc;
}

void removeStagedArchive(const Context& ctx, const ConnectedProvider& connected, const std::string& node,
                         const std::string& volume, const logging::LoggerPtr& logger) {
  if (Status st = connected.Provider->RemoveArchive(ctx, node, volume); !st && logger) {
    logger->Warn("das bereitgestellte archiv liess sich nicht entfernen",
                 {A("volumen", volume), A("grund", st.error())});
  }
}

std::string nodeFromGuestIdentifier(const Context& ctx, const ConnectedProvider& connected,
                                    const std::string& guestID) {
  if (guestID.empty()) return "";
  auto guest = connected.Provider->GetVMInfo(ctx, guestID);
  if (!guest) return "";
  return guest->HostID;
}

providers::RestoreTargetKind restoreTargetKind(const std::string& targetGuest, bool overwrite) {
  if (targetGuest.empty() || overwrite) return providers::kRestoreTargetOriginalHost;
  return providers::kRestoreTargetNewGuest;
}

namespace {

void reportRestoreProgress(const proxmox::RestoreProgressObserver& progress, const std::string& phase,
                           const std::string& detail, double percent) {
  if (progress) progress(phase, detail, percent);
}

// What may wait between the restore engine and the staging transport: two chunks of the default maximum
// size, so the engine can run ahead without the memory growing with the image.
constexpr size_t kStagingQueueBytes = 8 << 20;

// Runs on every way out of its scope.
template <class F>
struct Deferred {
  F f;
  ~Deferred() { f(); }
};
template <class F>
Deferred(F) -> Deferred<F>;

}  // namespace

Result<GuestRestoreResult> Store::RestoreGuest(
    const Context& ctx, std::shared_ptr<const crypto::SecretStore> secrets,
    const logging::LoggerPtr& loggerIn, const std::string& clusterID, const std::string& repositoryPath,
    const std::string& backupID, const std::string& targetGuest, const std::string& targetNode,
    const std::string& targetStorage, const GuestRestoreSwitches& switches,
    const proxmox::RestoreProgressObserver& progress) const {
  const TimePoint started = Now();
  const logging::LoggerPtr logger = loggerIn ? loggerIn : logging::Discard();

  auto opened = OpenProvider(ctx, logger, clusterID);
  if (!opened) return Fail(opened.error());
  const ConnectedProvider& connected = *opened;
  Deferred closeProvider{[&] { connected.Close(); }};

  if (!connected.ArchiveWriter) {
    return Fail(Wrap(ErrNoArchiveAccess, "%w: der eingerichtete zugriffsweg kann nicht schreiben"));
  }

  auto repository = repository::Open(ctx, repositoryPath, /*readOnly=*/true, logger);
  if (!repository) return Fail(Wrap(repository.error(), "das repository war nicht erreichbar: %w"));
  Deferred closeRepository{[&] { (void)(*repository)->Close(); }};

  const backupengine::Engine engine = backupengine::NewEngine(*repository, secrets, logger);

  auto document = readGuestConfiguration(ctx, engine, backupID);
  if (!document) return Fail(document.error());

  const std::string fileName = document->ArchiveVolumeName.empty() ? "holdrim-restore-" + backupID + ".vma"
                                                                   : document->ArchiveVolumeName;

  std::string node = targetNode;
  if (node.empty()) node = nodeFromGuestIdentifier(ctx, connected, document->GuestID);
  if (node.empty()) return Fail("es liess sich kein zielknoten bestimmen; geben sie ihn ausdruecklich an");

  reportRestoreProgress(progress, "archiv wird auf den knoten geschrieben", fileName, 5);

  // The transport publishes the archive only when exactly the entry's size arrived.
  proxmox::ArchiveRequest request;
  request.Node = node;
  request.Storage = connected.Cluster.BackupStorageID;
  request.FileName = fileName;
  if (auto manifest = (*repository)->ReadManifest(ctx, backupID)) {
    for (const auto& entry : manifest->Entries) {
      if (entry.Path == kGuestDiskImagePath) request.SizeBytes = entry.SizeBytes;
    }
  }
  auto created = connected.ArchiveWriter->CreateArchive(ctx, request);
  if (!created) return Fail(Wrap(created.error(), "das archiv liess sich auf dem knoten nicht anlegen: %w"));
  const std::string volume = created->VolumeID;

  // The engine reads, opens and checks the next chunks while the transport still sends the earlier ones;
  // at most kStagingQueueBytes wait between the two.
  byteCountingWriter counter(*created->Stream);
  AsyncWriter staging(counter, kStagingQueueBytes);
  auto restored = engine.Restore(ctx, backupID, kGuestDiskImagePath, nullptr, staging);
  if (Status sent = staging.Finish(); restored && !sent) restored = Fail(sent.error());
  if (!restored) {
    (void)created->Stream->Abort();
    removeStagedArchive(ctx, connected, node, volume, logger);
    return Fail(Wrap(restored.error(), "das gesicherte archiv liess sich nicht zurueckschreiben: %w"));
  }
  if (Status st = created->Stream->Close(); !st) {
    removeStagedArchive(ctx, connected, node, volume, logger);
    return Fail(Wrap(st.error(), "das archiv wurde nicht vollstaendig geschrieben: %w"));
  }
  logger->Info("archiv auf dem knoten bereitgestellt",
               {A("knoten", node), A("volumen", volume), A("bytes", counter.written()),
                A("geprueft", restored->ContentVerified)});

  reportRestoreProgress(progress, "gast wird wiederhergestellt", volume, 50);

  const providers::GuestMetadata* saved = document->Metadata ? &*document->Metadata : nullptr;
  proxmox::RestoreOutcome outcome = connected.Provider->RestoreVM(
      ctx, restoreTargetKind(targetGuest, switches.Overwrite), document->GuestID, targetGuest, node,
      targetStorage, volume, saved, switches.Start, switches.Overwrite, progress);

  if (!switches.KeepArchive) removeStagedArchive(ctx, connected, node, volume, logger);

  if (outcome.Err) {
    // The guest exists although setting it up failed: name it, since the error alone does not say which
    // guest (a new guest's number was chosen here) was restored on which node.
    if (outcome.Result) {
      logger->Warn("der gast wurde zurueckgespielt, aber nicht vollstaendig eingerichtet",
                   {A("gast", outcome.Result->GuestID), A("knoten", outcome.Result->HostID)});
    }
    return Fail(*outcome.Err);
  }
  if (!outcome.Result) return Fail("die wiederherstellung lieferte kein ergebnis");

  GuestRestoreResult result;
  result.GuestID = outcome.Result->GuestID;
  result.NodeName = outcome.Result->HostID;
  result.Started = outcome.Result->Started;
  result.Warnings = outcome.Result->Warnings;
  result.ArchiveVolume = volume;
  result.BytesStaged = counter.written();
  result.Duration = Now() - started;
  return result;
}

}  // namespace holdrim::hypervisor
