// `backup-guest`: backs one guest of a registered cluster up with vzdump into a repository. The steps as
// progress lines on standard output, the bytes read on standard error while the dump is read (on a
// terminal), and a result block at the end; with --json only one document on standard output.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "common/print.h"
#include "common/scope.h"
#include "common/text.h"
#include "common/uuid.h"
#include "providers/proxmox/backup.h"
#include "providers/proxmox/guest_identifier.h"

namespace holdrim::proxmoxcli {

namespace {

std::string shown(std::string_view text) {
  return providers::PrintableText(text);
}

std::string rate(double bytesPerSecond) {
  return FormatBytes(bytesPerSecond) + "/s";
}

// The output of a running backup: step lines on standard output, and on a terminal one line of bytes on
// standard error that a step line first clears. The engine's workers report from their own threads.
class backupOutput {
 public:
  backupOutput(const CommandEnvironment& env, bool steps) : env_(env), steps_(steps) {}
  ~backupOutput() { clear(); }

  void step(const std::string& phase, const std::string& detail, double percent) {
    std::lock_guard lock(mutex_);
    clearLocked();
    if (steps_) print(*env_.out, formatProgressLine(phase, detail, percent));
  }
  void bytes(const backupengine::Progress& p) {
    if (!env_.errIsTerminal) return;
    std::lock_guard lock(mutex_);
    const std::string line =
        fmt::format("{} gelesen, {} neu abgelegt, {}", FormatBytes(static_cast<double>(p.BytesProcessed)),
                    FormatBytes(static_cast<double>(p.BytesWritten)), rate(p.ThroughputBytesPerSecond));
    print(*env_.err, "\r  " + PadRight(line, 78) + "\r");
    shown_ = true;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    clearLocked();
  }

 private:
  void clearLocked() {
    if (shown_) print(*env_.err, "\r" + std::string(80, ' ') + "\r");
    shown_ = false;
  }
  const CommandEnvironment& env_;
  const bool steps_;
  std::mutex mutex_;
  bool shown_ = false;
};

std::string jsonResult(const hypervisor::GuestBackupResult& r) {
  nlohmann::ordered_json doc;
  doc["backup_id"] = r.BackupID;
  doc["backup_type"] = r.BackupType;
  doc["parent_backup_id"] = r.ParentBackupID;
  doc["source_id"] = r.SourceID;
  doc["guest_id"] = r.GuestID;
  doc["guest_name"] = r.GuestName;
  doc["node"] = r.NodeName;
  doc["via"] = r.Via;
  doc["mode"] = r.Mode;
  doc["archive_name"] = r.ArchiveName;
  doc["archive_volume"] = r.ArchiveVolume;
  doc["archive_kept"] = r.ArchiveKept;
  doc["archive_bytes"] = r.ArchiveBytes;
  doc["encrypted"] = r.Encrypted;
  doc["progress"] = r.Progress;
  doc["duration_seconds"] = std::chrono::duration<double>(r.Duration).count();
  // What the node named may hold bytes that are no UTF-8; they become U+FFFD instead of failing the output.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string formatBackupResult(const hypervisor::GuestBackupResult& r) {
  std::string out;
  out += fmt::format("\nGesichert:         {}{} von Knoten {}\n", shown(r.GuestID),
                     r.GuestName.empty() ? "" : " (" + shown(r.GuestName) + ")", shown(r.NodeName));
  out += fmt::format("Backup:            {} ({})\n", r.BackupID,
                     r.ParentBackupID.empty() ? std::string("vollständig")
                                              : "inkrementell, Elternbackup " + r.ParentBackupID);
  out += fmt::format("Archiv:            {} ({})\n", shown(r.ArchiveName),
                     FormatBytes(static_cast<double>(r.ArchiveBytes)));
  const double share = r.ArchiveBytes > 0 ? 100.0 * static_cast<double>(r.Progress.BytesWritten) /
                                                static_cast<double>(r.ArchiveBytes)
                                          : 0.0;
  out += fmt::format("Neu abgelegt:      {} ({:.1f} %)\n",
                     FormatBytes(static_cast<double>(r.Progress.BytesWritten)), share);
  const double seconds = std::chrono::duration<double>(r.Duration).count();
  out += fmt::format("Dauer:             {} ({})\n",
                     FormatDuration(std::chrono::round<std::chrono::milliseconds>(r.Duration)),
                     rate(seconds > 0 ? static_cast<double>(r.ArchiveBytes) / seconds : 0));
  if (r.ArchiveVolume.empty()) {
    out += "Auf dem Knoten:    nichts abgelegt (gestreamt)\n";
  } else if (r.ArchiveKept) {
    out += fmt::format("Auf dem Knoten:    liegen gelassen ({})\n", shown(r.ArchiveVolume));
  } else {
    out += fmt::format("Auf dem Knoten:    entfernt ({})\n", shown(r.ArchiveVolume));
  }
  return out;
}

Status runBackupGuestCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("backup-guest", *env.err);
  std::string* cluster = flags.String("cluster", "", "Kennung des Verbunds");
  std::string* guest = flags.String("guest", "", "Kennung des Gasts, etwa qemu/105 oder lxc/200");
  std::string* repositoryPath =
      flags.String("repository", "", "Pfad des Repositorys oder s3://host[:port]/bucket[/präfix]");
  const objectStoreFlags objectStore = defineObjectStoreFlags(flags);
  std::string* node =
      flags.String("node", "", "Knoten, auf dem vzdump läuft; ohne Angabe der Knoten des Gasts");
  std::string* mode = flags.String("mode", proxmox::kDefaultDumpMode,
                                   "Sicherungsmodus von vzdump: snapshot, suspend oder stop");
  std::string* id = flags.String("id", "", "Kennung des neuen Backups (sonst aus Datum und Uhrzeit)");
  std::string* via = flags.String(
      "via", hypervisor::kDumpViaStorage,
      "storage: vzdump schreibt auf den Sicherungsspeicher; stream: vzdump liefert über SSH, ohne Platz auf "
      "dem Knoten");
  bool* keepArchive =
      flags.Bool("keep-archive", false, "Die Sicherung von vzdump auf dem Speicher liegen lassen");
  bool* asJSON = flags.Bool("json", false, "Das Ergebnis als JSON-Dokument ausgeben");
  if (Status st = flags.Parse(args); !st) return st;

  if (cluster->empty() || guest->empty() || repositoryPath->empty()) {
    return Fail("--cluster, --guest und --repository sind erforderlich");
  }
  auto store = objectStoreSettings(env, objectStore);
  if (!store) return Fail(store.error());
  auto clusterID = ParseUUID(*cluster);
  if (!clusterID) return Fail(fmt::format("die verbundkennung {} ist keine gueltige uuid", Quote(*cluster)));
  // What can be checked without the cluster is checked before the environment is built.
  if (auto parsed = proxmox::ParseGuestIdentifier(*guest); !parsed) return Fail(parsed.error());
  if (Status st = proxmox::ValidateDumpMode(*mode); !st) return st;
  if (*via != hypervisor::kDumpViaStorage && *via != hypervisor::kDumpViaStream) {
    return Fail(fmt::format("--via erwartet storage oder stream, angegeben war {}", Quote(*via)));
  }
  if (*via == hypervisor::kDumpViaStream && *keepArchive) {
    return Fail("--keep-archive gilt nur mit --via storage: gestreamt legt vzdump nichts auf dem knoten ab");
  }

  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto built = buildGuestEnvironment(ctx, env);
  if (!built) return Fail(built.error());
  guestCommandEnvironment& environment = *built;
  ScopeExit closing([&] { environment.close(); });

  backupOutput output(env, !*asJSON);
  hypervisor::GuestBackupRequest request;
  request.ClusterID = *clusterID;
  request.GuestID = *guest;
  request.RepositoryPath = *repositoryPath;
  request.ObjectStore = std::move(*store);
  request.Node = *node;
  request.Mode = *mode;
  request.BackupID = *id;
  request.Via = *via;
  request.KeepArchive = *keepArchive;
  request.CreatedByVersion = std::string("holdrim-proxmox ") + kVersion;
  hypervisor::GuestBackupObservers observers;
  observers.Phases = [&output](const std::string& phase, const std::string& detail, double percent) {
    output.step(phase, detail, percent);
  };
  observers.Bytes = [&output](backupengine::Progress p) { output.bytes(p); };
  auto result = hypervisor::BackupGuest(ctx, *environment.clusterStore, environment.secretStore,
                                        environment.logger, request, observers);
  output.clear();
  if (!result) return Fail(result.error());
  print(*env.out, *asJSON ? jsonResult(*result) : formatBackupResult(*result));
  return {};
}

}  // namespace holdrim::proxmoxcli
