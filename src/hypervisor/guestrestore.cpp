// The guest restore: configuration out of the backup, disk archive streamed onto the node, restore by the
// cluster, staged archive removed on every way out unless it is to be kept.
#include "hypervisor/guestrestore.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/asyncwriter.h"
#include "hypervisor/internal/guestrestore.h"
#include "platform/crypto/hash.h"
#include "providers/proxmox/client.h"
#include "providers/proxmox/guest_identifier.h"
#include "providers/proxmox/restore.h"
#include "repository/errors.h"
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

namespace {

// The configuration document is small; a damaged or hostile backup must not make it fill the memory.
constexpr size_t kMaximumConfigurationBytes = 16 << 20;

// Collects bytes up to a limit and fails beyond it.
class limitedBuffer final : public Writer {
 public:
  explicit limitedBuffer(size_t limit) : limit_(limit) {}
  Status Write(std::span<const std::byte> data) override {
    if (data.size() > limit_ - text.size()) {
      return Fail(fmt::format("das objekt ist groesser als {} byte", limit_));
    }
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string text;

 private:
  const size_t limit_;
};

// The extensions under which Proxmox VE restores a backup archive: ".tgz", or ".tar"/".vma" with an
// optional compression suffix.
const std::regex& archiveExtension() {
  static const std::regex re(R"(\.(tgz|(tar|vma)(\.(gz|lzo|zst|bz2))?)$)");
  return re;
}

// "vzdump-<kind>-<number>-" at the start of a Proxmox VE backup name.
const std::regex& vzdumpPrefix() {
  static const std::regex re(R"(^vzdump-(qemu|lxc|openvz)-([0-9]+)-)");
  return re;
}

}  // namespace

Result<GuestConfigurationDocument> readGuestConfiguration(const Context& ctx,
                                                          const backupengine::Engine& engine,
                                                          const std::string& backupID) {
  limitedBuffer buffer(kMaximumConfigurationBytes);
  auto restored = engine.Restore(ctx, backupID, kGuestConfigurationPath, nullptr, buffer);
  if (!restored)
    return Fail(Wrap(restored.error(), "die gesicherte gastkonfiguration liess sich nicht lesen: %w"));
  auto doc = ParseGuestConfigurationDocument(buffer.text);
  if (!doc) return Fail(Wrap(doc.error(), "die gesicherte gastkonfiguration ist unlesbar: %w"));
  return doc;
}

void removeStagedArchive(const ConnectedProvider& connected, const std::string& node,
                         const std::string& volume, const logging::LoggerPtr& logger) {
  cleanupContext cleanup;
  if (Status st = connected.Provider->RemoveArchive(cleanup.ctx, node, volume); !st && logger) {
    logger->Warn("das bereitgestellte archiv liess sich nicht entfernen",
                 {A("volumen", volume), A("grund", st.error())});
  }
}

std::string stagedArchiveName(const GuestConfigurationDocument& document, const std::string& backupID) {
  if (!document.ArchiveVolumeName.empty()) return document.ArchiveVolumeName;
  // Proxmox VE restores only from archives named in its own fashion, vzdump-<kind>-<number>-...
  if (auto guest = proxmox::ParseGuestIdentifier(document.GuestID)) {
    return fmt::format("vzdump-{}-{}-holdrim-restore-{}.vma", guest->Segment, guest->ID, backupID);
  }
  return "holdrim-restore-" + backupID + ".vma";
}

Result<std::string> alternateArchiveName(const std::string& fileName, const std::string& guestID,
                                         const std::string& backupID) {
  std::string kind;
  std::string number;
  std::smatch m;
  if (std::regex_search(fileName, m, vzdumpPrefix())) {
    kind = m[1];
    number = m[2];
  } else if (auto guest = proxmox::ParseGuestIdentifier(guestID)) {
    kind = guest->Segment;
    number = std::to_string(guest->ID);
  } else {
    return std::string();
  }
  const std::string extension =
      std::regex_search(fileName, m, archiveExtension()) ? std::string(m[0]) : std::string(".vma");
  std::array<std::byte, 4> random{};
  if (Status st = crypto::RandomBytes(random); !st) return Fail(st.error());
  return fmt::format("vzdump-{}-{}-holdrim-{}-{}{}", kind, number, backupID,
                     crypto::Hex(std::span<const std::byte>(random)), extension);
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

// The plain size of the disk image, checked against its chunk list before anything is staged: the
// lengths must add up to the entry's size, so a manifest that repeats its chunks cannot write more onto
// the node than the image holds (the transport takes exactly this many bytes). The entry is found one entry
// at a time, in a manifest of either format.
Result<int64_t> diskImageSize(const Context& ctx, const backupengine::Engine& engine,
                              const std::string& backupID) {
  auto found = engine.FindEntry(ctx, backupID, kGuestDiskImagePath);
  if (!found) return Fail(found.error());
  const repository::ManifestEntry* entry = &*found;
  int64_t total = 0;
  for (const auto& chunk : entry->Chunks) {
    if (chunk.LogicalLength < 0 || __builtin_add_overflow(total, chunk.LogicalLength, &total)) {
      total = -1;
      break;
    }
  }
  if (total != entry->SizeBytes || entry->SizeBytes < 0) {
    return Fail(Wrap(repository::ErrManifestCorrupted,
                     "%w: die blocklaengen von {} ergeben nicht die verzeichnete groesse von {} byte",
                     Quote(kGuestDiskImagePath), entry->SizeBytes));
  }
  return total;
}

// The backup's disk image as an archive on the node.
struct stagedArchive {
  std::string Volume;
  int64_t Bytes = 0;
};

// Creates the archive on the node and streams the backup's disk image into it. An upload that does not
// finish is dropped again and publishes nothing.
Result<stagedArchive> stageDiskArchive(const Context& ctx, const ConnectedProvider& connected,
                                       const backupengine::Engine& engine,
                                       const GuestConfigurationDocument& document,
                                       const std::string& fileName, const std::string& backupID,
                                       const std::string& node,
                                       const proxmox::RestoreProgressObserver& progress,
                                       const logging::LoggerPtr& logger) {
  auto imageSize = diskImageSize(ctx, engine, backupID);
  if (!imageSize) {
    return Fail(Wrap(imageSize.error(), "das gesicherte archiv liess sich nicht zurueckschreiben: %w"));
  }
  auto alternate = alternateArchiveName(fileName, document.GuestID, backupID);
  if (!alternate)
    return Fail(Wrap(alternate.error(), "das archiv liess sich auf dem knoten nicht anlegen: %w"));

  reportRestoreProgress(progress, "archiv wird auf den knoten geschrieben", fileName, 5);

  proxmox::ArchiveRequest request;
  request.Node = node;
  request.Storage = connected.Cluster.BackupStorageID;
  request.FileName = fileName;
  request.AlternateFileName = *alternate;
  request.SizeBytes = *imageSize;
  auto created = connected.ArchiveWriter->CreateArchive(ctx, request);
  if (!created) return Fail(Wrap(created.error(), "das archiv liess sich auf dem knoten nicht anlegen: %w"));
  const std::string volume = created->VolumeID;
  if (created->FileName != fileName) {
    // The name is taken, usually by the node's own backup of that name: it is left alone, and the archive
    // goes next to it under a name of this run's own.
    logger->Info(
        "der archivname ist auf dem knoten vergeben; das archiv wird unter einem eigenen namen "
        "bereitgestellt",
        {A("archiv", fileName), A("bereitgestellt_als", created->FileName), A("knoten", node)});
  }

  // The engine reads, opens and checks the next chunks while the transport still sends the earlier ones;
  // at most kStagingQueueBytes wait between the two.
  byteCountingWriter counter(*created->Stream);
  Result<backupengine::ObjectRestoreResult> restored;
  {
    AsyncWriter staging(counter, kStagingQueueBytes);
    restored = engine.Restore(ctx, backupID, kGuestDiskImagePath, nullptr, staging);
    if (Status sent = staging.Finish(); restored && !sent) restored = Fail(sent.error());
  }
  if (!restored) {
    // Nothing was published: aborting drops the partial upload, and nothing is removed through the API.
    if (Status aborted = created->Stream->Abort(); !aborted) {
      logger->Warn("die unvollstaendige uebertragung liess sich nicht verwerfen",
                   {A("volumen", volume), A("grund", aborted.error())});
    }
    return Fail(Wrap(restored.error(), "das gesicherte archiv liess sich nicht zurueckschreiben: %w"));
  }
  if (Status st = created->Stream->Close(); !st) {
    // A failed close publishes nothing and removes its temporary file itself.
    return Fail(Wrap(st.error(), "das archiv wurde nicht vollstaendig geschrieben: %w"));
  }
  logger->Info("archiv auf dem knoten bereitgestellt",
               {A("knoten", node), A("volumen", volume), A("bytes", counter.written()),
                A("geprueft", restored->ContentVerified)});
  return stagedArchive{volume, counter.written()};
}

// The run's result from what the cluster reported. A guest that exists although setting it up failed is
// named in the log: the error alone does not say which guest (a new guest's number was chosen here) was
// restored on which node.
Result<GuestRestoreResult> guestRestoreResult(const proxmox::RestoreOutcome& outcome,
                                              const stagedArchive& staged, TimePoint started,
                                              const logging::LoggerPtr& logger) {
  if (outcome.Err) {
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
  result.ArchiveVolume = staged.Volume;
  result.BytesStaged = staged.Bytes;
  result.Duration = Now() - started;
  return result;
}

}  // namespace

Result<GuestRestoreResult> Store::RestoreGuest(
    const Context& ctx, std::shared_ptr<const crypto::SecretStore> secrets,
    const logging::LoggerPtr& loggerIn, const std::string& clusterID, const std::string& repositoryPath,
    const std::string& backupID, const std::string& targetGuest, const std::string& targetNode,
    const std::string& targetStorage, const GuestRestoreSwitches& switches,
    const proxmox::RestoreProgressObserver& progress) const {
  // The package boundary: an exception (an allocation that failed above all) becomes an error value. An
  // upload still open at that point is aborted by its destructor on the way out.
  try {
    return restoreGuest(ctx, std::move(secrets), loggerIn, clusterID, repositoryPath, backupID, targetGuest,
                        targetNode, targetStorage, switches, progress);
  } catch (const std::bad_alloc&) {
    return Fail(backupengine::ErrOutOfMemory);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("unerwarteter interner fehler: {}", e.what())));
  } catch (...) {
    return Fail("unerwarteter interner fehler");
  }
}

Result<GuestRestoreResult> Store::restoreGuest(
    const Context& ctx, std::shared_ptr<const crypto::SecretStore> secrets,
    const logging::LoggerPtr& loggerIn, const std::string& clusterID, const std::string& repositoryPath,
    const std::string& backupID, const std::string& targetGuest, const std::string& targetNode,
    const std::string& targetStorage, const GuestRestoreSwitches& switches,
    const proxmox::RestoreProgressObserver& progress) const {
  const TimePoint started = Now();
  const logging::LoggerPtr logger = loggerIn ? loggerIn : logging::Discard();

  // The node's name goes into API paths: one that would lead to another endpoint ends the run before any
  // request.
  if (!targetNode.empty()) {
    if (auto segment = proxmox::NameSegment("knotenname", targetNode); !segment) return Fail(segment.error());
  }

  auto opened = OpenProvider(ctx, logger, clusterID);
  if (!opened) return Fail(opened.error());
  const ConnectedProvider& connected = *opened;
  Deferred closeProvider{[&] { connected.Close(); }};

  if (!connected.ArchiveWriter) {
    return Fail(Wrap(ErrNoArchiveAccess, "%w: der eingerichtete zugriffsweg kann nicht schreiben"));
  }

  repository::OpenOptions open{.ReadOnly = true, .Logger = logger};
  open.ObjectStore = switches.ObjectStore;
  auto repository = repository::Open(ctx, repositoryPath, open);
  if (!repository) return Fail(Wrap(repository.error(), "das repository war nicht erreichbar: %w"));
  Deferred closeRepository{[&] { (void)(*repository)->Close(); }};

  const backupengine::Engine engine = backupengine::NewEngine(*repository, secrets, logger);

  auto document = readGuestConfiguration(ctx, engine, backupID);
  if (!document) return Fail(document.error());

  const std::string fileName = stagedArchiveName(*document, backupID);

  std::string node = targetNode;
  if (node.empty()) node = nodeFromGuestIdentifier(ctx, connected, document->GuestID);
  if (node.empty()) return Fail("es liess sich kein zielknoten bestimmen; geben sie ihn ausdruecklich an");
  if (auto segment = proxmox::NameSegment("knotenname", node); !segment) return Fail(segment.error());

  auto staged =
      stageDiskArchive(ctx, connected, engine, *document, fileName, backupID, node, progress, logger);
  if (!staged) return Fail(staged.error());
  const std::string& volume = staged->Volume;

  reportRestoreProgress(progress, "gast wird wiederhergestellt", volume, 50);

  const providers::GuestMetadata* saved = document->Metadata ? &*document->Metadata : nullptr;
  proxmox::RestoreOutcome outcome = connected.Provider->RestoreVM(
      ctx, restoreTargetKind(targetGuest, switches.Overwrite), document->GuestID, targetGuest, node,
      targetStorage, volume, saved, switches.Start, switches.Overwrite, progress);

  // The archive lies under a name this run created (publishing never replaces), so removing it touches
  // nothing else; it runs under its own context, also after Ctrl-C.
  if (!switches.KeepArchive) removeStagedArchive(connected, node, volume, logger);

  return guestRestoreResult(outcome, *staged, started, logger);
}

}  // namespace holdrim::hypervisor
