// The guest backup: repository and parent first, then the cluster, the guest and its configuration, the
// dump (on the storage through a vzdump task, or streamed from vzdump over SSH), the engine's run, and the
// dump removed again on every way out unless it is to be kept.
#include "hypervisor/guestbackup.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "backupengine/engine.h"
#include "backupengine/referenced_chunks.h"
#include "common/scope.h"
#include "hypervisor/internal/guestbackup.h"
#include "hypervisor/internal/guestrestore.h"
#include "platform/crypto/hash.h"
#include "providers/proxmox/backup.h"
#include "providers/proxmox/client.h"
#include "providers/proxmox/guest_identifier.h"
#include "providers/proxmox/task.h"
#include "repository/errors.h"
#include "repository/local.h"

namespace holdrim::hypervisor {

using logging::A;

readAhead::readAhead(Reader& source, std::function<void()> interrupt)
    : source_(source), interrupt_(std::move(interrupt)), filled_(kReadAheadPieces) {
  thread_ = std::thread([this] { run(); });
}

readAhead::~readAhead() {
  Stop();
}

Result<size_t> readAhead::Read(std::span<std::byte> buf) {
  if (stopped_) return Fail(Error("das lesen des archivs wurde beendet"));
  if (buf.empty()) return size_t{0};
  while (at_ == current_.data.size()) {
    if (current_.end) return Fail(*current_.end);
    if (!current_.data.empty()) {
      std::lock_guard lock(spareMutex_);
      spare_.push_back(std::move(current_.data));
    }
    auto next = filled_.Pop(/*stopOnCancel=*/true);
    if (!next) return Fail(Error("das lesen des archivs wurde beendet"));
    current_ = std::move(*next);
    at_ = 0;
  }
  const size_t n = std::min(buf.size(), current_.data.size() - at_);
  std::memcpy(buf.data(), current_.data.data() + at_, n);
  at_ += n;
  return n;
}

void readAhead::Stop() {
  stopped_ = true;
  if (!thread_.joinable()) return;
  filled_.Cancel();
  if (interrupt_) interrupt_();
  thread_.join();
}

void readAhead::run() {
  for (;;) {
    piece p;
    {
      std::lock_guard lock(spareMutex_);
      if (!spare_.empty()) {
        p.data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    p.data.resize(kReadAheadPiece);
    size_t filled = 0;
    while (filled < p.data.size()) {
      auto n = source_.Read(std::span(p.data).subspan(filled));
      if (!n) {
        p.end = n.error();
        break;
      }
      filled += *n;
    }
    p.data.resize(filled);
    const bool last = p.end.has_value();
    if (!filled_.Push(std::move(p)) || last) return;
  }
}

namespace {

// What a node or the registry named, for a message or a log record.
std::string shown(std::string_view text) {
  return providers::PrintableText(text);
}

// How long the node gets to stop a dump task after the run was cancelled, before the run gives up on it.
constexpr std::chrono::seconds kStopTaskTimeLimit{30};
// How long the request that starts a dump may take, even after the run was cancelled.
constexpr std::chrono::seconds kStartTimeLimit{60};

void report(const GuestBackupObserver& observer, const std::string& phase, const std::string& detail,
            double percent) {
  if (observer) observer(phase, detail, percent);
}

// A new backup identifier must be valid and free; both are known before the node does any work.
Status checkBackupIDFree(const Context& ctx, repository::LocalRepository& repo, const std::string& id) {
  auto existing = repo.ReadManifest(ctx, id);
  if (existing) return Fail(fmt::format("zu der kennung {} existiert bereits ein backup", id));
  if (Is(existing.error(), repository::ErrBackupNotFound)) return {};
  return Fail(existing.error());
}

// The latest backup of the same source, or none.
Result<std::optional<repository::CatalogEntry>> latestBackupOf(const Context& ctx,
                                                               repository::LocalRepository& repo,
                                                               const std::string& sourceID) {
  auto entries = repo.ListBackups(ctx);  // newest first
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.SourceType == kGuestSourceType && e.SourceID == sourceID) return std::optional(e);
  }
  return std::optional<repository::CatalogEntry>();
}

// A reader over bytes it owns.
class ownedBytesReader final : public Reader {
 public:
  explicit ownedBytesReader(std::string bytes) : bytes_(std::move(bytes)), reader_(AsBytes(bytes_)) {}
  Result<size_t> Read(std::span<std::byte> buf) override { return reader_.Read(buf); }

 private:
  std::string bytes_;
  MemoryReader reader_;
};

// Passes a dump through and checks its length at the end: a stored dump must arrive as long as the storage
// lists it (when it lists a length at all), and a streamed one must not be empty.
class dumpReader final : public Reader {
 public:
  dumpReader(Reader& source, std::string name, int64_t expected)
      : source_(source), name_(std::move(name)), expected_(expected) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = source_.Read(buf);
    if (n) {
      read_ += static_cast<int64_t>(*n);
      return n;
    }
    if (!n.error().SameAs(ErrEOF)) return n;
    if (expected_ > 0 && read_ != expected_) {
      return Fail(fmt::format("das archiv {} endete nach {} von {} bytes", Quote(name_), read_, expected_));
    }
    if (read_ == 0) return Fail(fmt::format("das archiv {} ist leer", Quote(name_)));
    return n;
  }
  int64_t read() const { return read_; }

 private:
  Reader& source_;
  std::string name_;
  int64_t expected_;
  int64_t read_ = 0;
};

// A dump task on the node and what is needed to tell its archive from everything else on the storage.
struct dumpTask {
  const ConnectedProvider* connected = nullptr;
  std::string Node;
  std::string Storage;
  proxmox::GuestIdentifier Guest;
  std::string DumpDirectory;            // the storage's "dump" directory as the node sees it
  std::set<std::string> VolumesBefore;  // the guest's backups on the storage before the run
  proxmox::TaskIdentifier Task;
};

// The dump a finished task left, checked as this run's own.
struct nodeDump {
  std::string FileName;
  std::string Volume;
  int64_t SizeBytes = 0;
};

// Removes a dump of this run; a failure is named in a WARN line.
void removeDump(const ConnectedProvider& connected, const std::string& node, const std::string& volume,
                const logging::LoggerPtr& logger) {
  cleanupContext cleanup;
  if (Status st = connected.Provider->RemoveArchive(cleanup.ctx, node, volume); !st) {
    logger->Warn("das archiv dieses laufs liess sich nicht entfernen und bleibt auf dem knoten liegen",
                 {A("volumen", volume), A("knoten", node), A("grund", st.error())});
  }
}

// After a task that did not leave a usable dump: the archive its log names is removed when it is new on
// the storage; every other new backup of the guest is named, since it may be this run's (a log that names
// no archive) or another job's.
void cleanUpAfterTask(const dumpTask& t, const logging::LoggerPtr& logger) {
  const proxmox::Provider& provider = *t.connected->Provider;
  cleanupContext cleanup;
  std::optional<std::string> claimed;
  if (auto log = provider.ReadTaskLog(cleanup.ctx, t.Task)) {
    if (auto path = proxmox::ArchivePathFromTaskLog(*log)) {
      if (auto name = proxmox::CheckDumpArchivePath(*path, t.DumpDirectory, t.Guest)) {
        claimed = proxmox::BackupVolumeID(t.Storage, *name);
        if (t.VolumesBefore.contains(*claimed)) claimed.reset();
      }
    }
  }
  auto after = provider.ListBackupVolumes(cleanup.ctx, t.Node, t.Storage, t.Guest.ID);
  if (!after) {
    logger->Warn(
        "die sicherungen auf dem speicher liessen sich nicht pruefen; ein archiv dieses laufs bleibt "
        "womoeglich liegen",
        {A("aufgabe", t.Task), A("knoten", t.Node), A("grund", after.error())});
    return;
  }
  for (const auto& v : *after) {
    if (t.VolumesBefore.contains(v.VolumeID)) continue;
    if (claimed && v.VolumeID == *claimed) {
      removeDump(*t.connected, t.Node, v.VolumeID, logger);
    } else {
      logger->Warn(
          "auf dem speicher liegt eine neue sicherung des gasts, die dieser lauf nicht als seine "
          "erkennt; sie bleibt liegen",
          {A("volumen", shown(v.VolumeID)), A("knoten", t.Node), A("aufgabe", t.Task)});
    }
  }
}

// After the run was cancelled while the task ran: the task is stopped, so that vzdump drops its partial
// archive, and what it left is cleaned up once it has ended.
void stopDumpTask(const dumpTask& t, const logging::LoggerPtr& logger) {
  const proxmox::Provider& provider = *t.connected->Provider;
  const Context stopping = Context::Background().WithTimeout(kStopTaskTimeLimit);
  ScopeExit release([&] { stopping.Cancel(); });
  Status stopped = provider.StopTask(stopping, t.Task);
  if (stopped) {
    proxmox::TaskWaitResult waited = provider.client()->WaitForTask(stopping, t.Task, std::chrono::seconds(1),
                                                                    proxmox::Duration::zero(), nullptr);
    if (waited.Last && waited.Last->IsFinished()) {
      cleanUpAfterTask(t, logger);
      return;
    }
    stopped = Fail(waited.Err.value_or(Error("die aufgabe endete nicht")));
  }
  logger->Warn("die sicherungsaufgabe laeuft auf dem knoten weiter; ihr archiv bleibt liegen",
               {A("aufgabe", t.Task), A("knoten", t.Node), A("grund", stopped.error())});
}

// Runs vzdump into the storage and checks what it names as its archive.
Result<nodeDump> dumpOnStorage(const Context& ctx, dumpTask& t, const std::string& mode,
                               const GuestBackupObserver& phases, const logging::LoggerPtr& logger) {
  const proxmox::Provider& provider = *t.connected->Provider;
  auto storagePath = provider.StoragePath(ctx, t.Node, t.Storage);
  if (!storagePath) return Fail(storagePath.error());
  std::string directory = *storagePath;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  t.DumpDirectory = directory + "/dump";
  auto before = provider.ListBackupVolumes(ctx, t.Node, t.Storage, t.Guest.ID);
  if (!before) return Fail(before.error());
  for (const auto& v : *before) t.VolumesBefore.insert(v.VolumeID);

  // Once the request is out, a task may run on the node whatever happens here: its identifier is learned
  // also when the run is cancelled meanwhile, so that the task can be stopped again.
  const Context starting = Context::Background().WithTimeout(kStartTimeLimit);
  ScopeExit releaseStarting([&] { starting.Cancel(); });
  auto task = provider.StartGuestDump(starting, t.Node, t.Guest, t.Storage, mode);
  if (!task) {
    if (auto ended = ctx.Err()) return Fail(Wrap(*ended, "die sicherung wurde abgebrochen: %w"));
    return Fail(task.error());
  }
  t.Task = *task;
  if (auto ended = ctx.Err()) {
    stopDumpTask(t, logger);
    return Fail(Wrap(*ended, "die sicherung wurde abgebrochen: %w"));
  }
  logger->Info("sicherung auf dem knoten angestossen",
               {A("gast", proxmox::FormatGuestIdentifier(t.Guest.Segment, t.Guest.ID)), A("knoten", t.Node),
                A("speicher", t.Storage), A("modus", mode), A("aufgabe", t.Task)});
  report(phases, "sicherung auf dem knoten", shown(t.Task), 10);

  const proxmox::TaskObserver onStatus = [&](const proxmox::TaskStatus& s) {
    report(phases, "sicherung auf dem knoten", shown(s.Status), 30);
  };
  proxmox::TaskWaitResult waited = provider.client()->WaitForTask(
      ctx, t.Task, provider.options().TaskPollInterval, proxmox::Duration::zero(), onStatus);
  if (waited.Err) {
    if (auto ended = ctx.Err()) {
      stopDumpTask(t, logger);
      return Fail(Wrap(*ended, "die sicherung wurde abgebrochen: %w"));
    }
    if (auto* failed = As<proxmox::TaskFailedError>(*waited.Err)) {
      // vzdump's reason stands at the end of its log, not among the first lines.
      proxmox::TaskFailedError withTail = *failed;
      if (auto log = provider.ReadTaskLog(ctx, t.Task)) {
        withTail.LogTail = proxmox::LastLines(*log, proxmox::kDumpLogTailLines);
      }
      cleanUpAfterTask(t, logger);
      return Fail(MakeTypedError(std::move(withTail)));
    }
    // The status could not be read: the task may go on and leave its archive.
    stopDumpTask(t, logger);
    return Fail(*waited.Err);
  }

  const auto unusable = [&](const Error& why) {
    cleanUpAfterTask(t, logger);
    return Fail(why);
  };
  auto log = provider.ReadTaskLog(ctx, t.Task);
  if (!log) return unusable(log.error());
  const auto path = proxmox::ArchivePathFromTaskLog(*log);
  if (!path) {
    return unusable(Error(fmt::format(
        "das protokoll der aufgabe {} nennt kein archiv (keine zeile \"creating vzdump archive\")",
        shown(t.Task))));
  }
  auto name = proxmox::CheckDumpArchivePath(*path, t.DumpDirectory, t.Guest);
  if (!name) return unusable(name.error());
  const std::string volume = proxmox::BackupVolumeID(t.Storage, *name);
  if (t.VolumesBefore.contains(volume)) {
    // Not this run's: it is neither backed up nor removed.
    return unusable(Error(fmt::format(
        "das archiv {} lag schon vor diesem lauf auf dem speicher; es wird weder gesichert noch entfernt",
        Quote(volume))));
  }
  auto after = provider.ListBackupVolumes(ctx, t.Node, t.Storage, t.Guest.ID);
  if (!after) return unusable(after.error());
  for (const auto& v : *after) {
    if (v.VolumeID == volume) return nodeDump{*name, volume, v.SizeBytes};
  }
  return unusable(Error(fmt::format("das archiv {} ist auf dem speicher nicht zu finden", Quote(volume))));
}

// The configuration's name of the guest: "name" of a virtual machine, "hostname" of a container.
std::string guestName(const proxmox::GuestConfiguration& configuration) {
  const auto& raw = configuration.Metadata.RawConfiguration;
  for (const char* key : {"name", "hostname"}) {
    if (auto it = raw.find(key); it != raw.end() && !it->second.empty()) return it->second;
  }
  return "";
}

Result<GuestBackupResult> backupGuest(const Context& ctx, const Store& store,
                                      std::shared_ptr<const crypto::SecretStore> secrets,
                                      const logging::LoggerPtr& loggerIn, const GuestBackupRequest& request,
                                      const GuestBackupObservers& observers) {
  const auto started = std::chrono::steady_clock::now();
  const TimePoint startedAt = Now();
  const logging::LoggerPtr logger = loggerIn ? loggerIn : logging::Discard();

  auto guest = proxmox::ParseGuestIdentifier(request.GuestID);
  if (!guest) return Fail(guest.error());
  if (Status st = proxmox::ValidateDumpMode(request.Mode); !st) return Fail(st.error());
  if (request.Via != kDumpViaStorage && request.Via != kDumpViaStream) {
    return Fail(fmt::format("der weg {} zur sicherung ist unbekannt; erwartet werden storage oder stream",
                            Quote(request.Via)));
  }
  if (!request.Node.empty()) {
    if (auto segment = proxmox::NameSegment("knotenname", request.Node); !segment)
      return Fail(segment.error());
  }
  const std::string guestID = proxmox::FormatGuestIdentifier(guest->Segment, guest->ID);

  // The repository first: one that is missing or locked ends the run before the node does any work.
  repository::OpenOptions open{.ReadOnly = false, .Logger = logger, .Sealer = secrets};
  open.ObjectStore = request.ObjectStore;
  auto repository = repository::Open(ctx, request.RepositoryPath, open);
  if (!repository) return Fail(Wrap(repository.error(), "das repository war nicht erreichbar: %w"));
  // A hardened repository in object storage keeps what the backup refers to until its date.
  (*repository)->SetReferencedChunkLister(backupengine::ReferencedChunkListerFor(secrets));
  ScopeExit closeRepository([&] {
    if (Status st = (*repository)->Close(); !st) {
      logger->Warn("die schreibsperre des repositorys liess sich nicht aufheben", {A("grund", st.error())});
    }
  });
  repository::LocalRepository& repo = **repository;
  std::string backupID = request.BackupID;
  if (backupID.empty()) {
    auto made = repository::NewBackupIdentifier();
    if (!made) return Fail(made.error());
    backupID = *made;
  }
  if (Status st = checkBackupIDFree(ctx, repo, backupID); !st) return Fail(st.error());
  const bool encrypt = repo.GetDescriptor().EncryptionRequired || repo.DataKeyVersion().has_value();
  if (encrypt && !secrets) {
    return Fail(Wrap(backupengine::ErrNoSecretStore, "%w: das repository ist verschlüsselt"));
  }
  const std::string sourceID = GuestSourceID(request.ClusterID, guestID);
  auto parent = latestBackupOf(ctx, repo, sourceID);
  if (!parent) return Fail(parent.error());

  auto opened = store.OpenProvider(ctx, logger, request.ClusterID);
  if (!opened) return Fail(opened.error());
  const ConnectedProvider& connected = *opened;
  ScopeExit closeProvider([&] { connected.Close(); });
  const proxmox::Provider& provider = *connected.Provider;

  auto location = provider.locateGuest(ctx, guestID);
  if (!location) return Fail(location.error());
  const std::string node = request.Node.empty() ? location->Node : request.Node;
  if (auto segment = proxmox::NameSegment("knotenname", node); !segment) return Fail(segment.error());
  // The configuration lives with the guest, wherever the dump is asked for.
  auto configuration = provider.CaptureGuestConfiguration(ctx, *location);
  if (!configuration) return Fail(configuration.error());
  const std::string name = guestName(*configuration);
  report(observers.Phases, "vorbereitung",
         fmt::format("Gast {}{} auf Knoten {}", guestID, name.empty() ? "" : " (" + shown(name) + ")",
                     shown(node)),
         0);

  GuestConfigurationDocument document;
  document.GuestID = guestID;
  document.ClusterName = connected.Cluster.Name;
  document.Metadata = configuration->Metadata;
  document.Disks = configuration->Disks;
  document.CapturedAt = Now();

  // The dump, as a stream to read, and what is owed to the node afterwards. The stream has a context of
  // its own, so that its reading can be ended once the engine stopped taking it.
  const Context streamCtx = ctx.WithCancel();
  ScopeExit endStream([&] { streamCtx.Cancel(); });
  std::unique_ptr<proxmox::ReadCloser> stream;
  std::optional<nodeDump> onNode;
  if (request.Via == kDumpViaStream) {
    auto streamer = proxmox::AsDumpStreamer(connected.Transport);
    if (!streamer) {
      return Fail(Wrap(ErrNoArchiveAccess,
                       "%w: --via stream braucht den ssh-zugriff auf die knoten, der verbund ist auf {} "
                       "eingerichtet",
                       Quote(connected.Cluster.ArchiveTransport)));
    }
    document.ArchiveVolumeName = proxmox::DumpArchiveName(*guest, startedAt);
    auto opened = streamer->StreamDump(streamCtx, node, *guest, request.Mode);
    if (!opened) return Fail(opened.error());
    stream = std::move(*opened);
  } else {
    if (!connected.Transport) {
      return Fail(Wrap(ErrNoArchiveAccess, "%w: das archiv auf dem knoten liesse sich nicht lesen"));
    }
    dumpTask task;
    task.connected = &connected;
    task.Node = node;
    task.Storage = connected.Cluster.BackupStorageID;
    task.Guest = *guest;
    auto dumped = dumpOnStorage(ctx, task, request.Mode, observers.Phases, logger);
    if (!dumped) return Fail(dumped.error());
    onNode = *dumped;
    document.ArchiveVolumeName = dumped->FileName;
    auto opened = connected.Transport->OpenArchive(streamCtx, node, dumped->Volume);
    if (!opened) {
      if (!request.KeepArchive) removeDump(connected, node, dumped->Volume, logger);
      return Fail(Wrap(opened.error(), "das archiv auf dem knoten liess sich nicht oeffnen: %w"));
    }
    stream = std::move(*opened);
  }
  ScopeExit closeStream([&] { (void)stream->Close(); });

  report(observers.Phases, "archiv wird gesichert", shown(document.ArchiveVolumeName), 50);
  readAhead ahead(*stream, [&] { streamCtx.Cancel(); });
  dumpReader image(ahead, document.ArchiveVolumeName, onNode ? onNode->SizeBytes : 0);
  std::vector<backupengine::BackupSource> sources(2);
  sources[0].Path = kGuestConfigurationPath;
  sources[0].EntryType = "file";
  sources[0].Mode = "0600";
  sources[0].ModifiedAt = *document.CapturedAt;
  const std::string encoded = EncodeGuestConfigurationDocument(document);
  sources[0].SizeBytes = static_cast<int64_t>(encoded.size());
  sources[0].Reader = std::make_shared<ownedBytesReader>(encoded);
  sources[1].Path = kGuestDiskImagePath;
  sources[1].EntryType = "file";
  sources[1].Mode = "0600";
  sources[1].ModifiedAt = startedAt;
  sources[1].SizeBytes = onNode ? onNode->SizeBytes : 0;
  // The engine owns its sources' readers; this one stays with the run, which checks its length.
  sources[1].Reader = std::shared_ptr<Reader>(std::shared_ptr<void>(), &image);

  backupengine::BackupOptions options;
  options.BackupID = backupID;
  if (*parent) {
    options.ParentBackupID = (*parent)->BackupID;
    options.ChainID = (*parent)->ChainID.empty() ? (*parent)->BackupID : (*parent)->ChainID;
    options.BackupType = "incremental";
  } else {
    options.BackupType = "full";
  }
  options.Source.SourceType = kGuestSourceType;
  options.Source.SourceID = sourceID;
  options.Source.SourceName = name.empty() ? guestID : name;
  options.Source.Hostname = node;
  options.Source.Attributes = {{"proxmox.cluster", connected.Cluster.Name},
                               {"proxmox.guest", guestID},
                               {"proxmox.via", request.Via},
                               {"proxmox.vzdump_mode", request.Mode}};
  options.CompressionLevel = "balanced";
  options.Encrypt = encrypt;
  options.Chunking = GuestArchiveChunking();
  options.ProgressCallback = observers.Bytes;
  options.CreatedByVersion = request.CreatedByVersion;
  const backupengine::Engine engine = backupengine::NewEngine(*repository, secrets, logger);
  auto backup = engine.Backup(ctx, sources, std::move(options));
  ahead.Stop();
  (void)stream->Close();
  if (!backup) {
    if (onNode) {
      if (request.KeepArchive) {
        logger->Warn("das archiv dieses laufs bleibt wie verlangt auf dem knoten liegen",
                     {A("volumen", onNode->Volume), A("knoten", node)});
      } else {
        removeDump(connected, node, onNode->Volume, logger);
      }
    }
    return Fail(backup.error());
  }

  GuestBackupResult result;
  result.BackupID = backupID;
  result.BackupType = *parent ? "incremental" : "full";
  result.ParentBackupID = *parent ? (*parent)->BackupID : "";
  result.SourceID = sourceID;
  result.GuestID = guestID;
  result.GuestName = name;
  result.NodeName = node;
  result.Via = request.Via;
  result.Mode = request.Mode;
  result.ArchiveName = document.ArchiveVolumeName;
  result.ArchiveBytes = image.read();
  result.Encrypted = backup->Encrypted;
  result.Progress = backup->Progress;
  if (onNode) {
    result.ArchiveVolume = onNode->Volume;
    result.ArchiveKept = request.KeepArchive;
    if (!request.KeepArchive) {
      report(observers.Phases, "archiv wird entfernt", shown(onNode->Volume), 90);
      cleanupContext cleanup;
      if (Status st = provider.RemoveArchive(cleanup.ctx, node, onNode->Volume); !st) {
        result.ArchiveKept = true;
        logger->Warn(
            "das archiv liess sich nicht entfernen und bleibt auf dem knoten liegen; das backup ist "
            "dennoch vollständig",
            {A("volumen", onNode->Volume), A("knoten", node), A("grund", st.error())});
      }
    }
  }
  result.Duration = std::chrono::steady_clock::now() - started;
  report(observers.Phases, "abgeschlossen", backupID, 100);
  logger->Info(
      "gast gesichert",
      {A("gast", guestID), A("knoten", node), A("backup_id", backupID), A("weg", request.Via),
       A("archiv", result.ArchiveName), A("bytes", result.ArchiveBytes),
       A("bytes_abgelegt", result.Progress.BytesWritten), A("dauer", FormatDuration(result.Duration))});
  return result;
}

}  // namespace

backupengine::ChunkerOptions GuestArchiveChunking() {
  return backupengine::ChunkerOptions{
      .MinimumSize = 128 * 1024, .MaximumSize = 1024 * 1024, .BoundaryMask = 0x1FFFF, .ExpectedSize = 0};
}

std::string GuestSourceID(const std::string& clusterID, const std::string& guestID) {
  return clusterID + "/" + guestID;
}

std::string EncodeGuestConfigurationDocument(const GuestConfigurationDocument& document) {
  nlohmann::ordered_json doc;
  doc["guest_id"] = document.GuestID;
  doc["cluster_name"] = document.ClusterName;
  doc["archive_volume_name"] = document.ArchiveVolumeName;
  if (document.Metadata) {
    doc["metadata"] = nlohmann::ordered_json(nlohmann::json(*document.Metadata));
  } else {
    doc["metadata"] = nullptr;
  }
  nlohmann::ordered_json disks = nlohmann::ordered_json::array();
  for (const auto& d : document.Disks) disks.push_back(nlohmann::ordered_json(nlohmann::json(d)));
  doc["disks"] = std::move(disks);
  if (document.CapturedAt) {
    doc["captured_at"] = FormatRFC3339Nano(*document.CapturedAt);
  } else {
    doc["captured_at"] = nullptr;
  }
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<GuestBackupResult> BackupGuest(const Context& ctx, const Store& store,
                                      std::shared_ptr<const crypto::SecretStore> secrets,
                                      const logging::LoggerPtr& logger, const GuestBackupRequest& request,
                                      const GuestBackupObservers& observers) {
  // The package boundary: an exception (an allocation that failed above all) becomes an error value.
  try {
    return backupGuest(ctx, store, std::move(secrets), logger, request, observers);
  } catch (const std::bad_alloc&) {
    return Fail(backupengine::ErrOutOfMemory);
  } catch (const std::exception& e) {
    return Fail(Error(fmt::format("unerwarteter interner fehler: {}", e.what())));
  } catch (...) {
    return Fail("unerwarteter interner fehler");
  }
}

}  // namespace holdrim::hypervisor
