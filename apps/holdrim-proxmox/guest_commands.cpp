// `clusters` and `restore-guest`: both build the same environment (configuration, logger, secret store,
// database pool, cluster registry), run one operation of the registry and print its result.
#include <fmt/format.h>

#include <chrono>

#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "common/print.h"
#include "common/text.h"
#include "common/uuid.h"
#include "hypervisor/guestrestore.h"
#include "hypervisor/store.h"
#include "platform/config/config.h"
#include "platform/crypto/secretstore.h"
#include "platform/database/database.h"
#include "platform/logging/logging.h"

namespace holdrim::proxmoxcli {

namespace {

// What the registry or a cluster supplied, escaped for the terminal and the table's columns.
std::string shown(std::string_view text) {
  return providers::PrintableText(text);
}

}  // namespace

void guestCommandEnvironment::close() {
  if (databasePool) {
    databasePool->Close();
    databasePool.reset();
  }
}

namespace {
// Closes a command's environment on every way out of the command.
struct closeOnExit {
  guestCommandEnvironment& environment;
  ~closeOnExit() { environment.close(); }
};
}  // namespace

Result<guestCommandEnvironment> buildGuestEnvironment(const Context& ctx, const CommandEnvironment& env) {
  auto cfg = config::Load("holdrim-proxmox", [&](const std::string& name) -> std::optional<std::string> {
    if (!env.getenv) return std::nullopt;
    return env.getenv(name);
  });
  if (!cfg) return Fail(cfg.error());

  guestCommandEnvironment out;
  out.logger = logging::New(*env.err, cfg->ServiceName, cfg->Logging.Level, cfg->Logging.Format);

  auto secrets = crypto::NewLocalSecretStore(cfg->Encryption.Keys, cfg->Encryption.CurrentKeyVersion);
  if (!secrets)
    return Fail(Wrap(secrets.error(), "die verschluesselung konnte nicht eingerichtet werden: %w"));
  out.secretStore = *secrets;

  auto pool = database::Connect(ctx, out.logger, cfg->Database);
  if (!pool) return Fail(pool.error());
  out.databasePool = std::make_shared<database::Pool>(std::move(*pool));

  auto store = hypervisor::NewStore(out.databasePool->connectionPool, out.secretStore);
  if (!store) {
    out.close();
    return Fail(store.error());
  }
  out.clusterStore = std::make_shared<hypervisor::Store>(std::move(*store));
  return out;
}

Status runListClustersCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("clusters", *env.err);
  if (Status st = flags.Parse(args); !st) return st;
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto built = buildGuestEnvironment(ctx, env);
  if (!built) return Fail(built.error());
  guestCommandEnvironment& environment = *built;
  const closeOnExit closing{environment};

  auto clusters = environment.clusterStore->ListClusters(ctx);
  if (!clusters) return Fail(clusters.error());
  if (clusters->empty()) {
    print(*env.out,
          "Es ist kein Virtualisierungsverbund eingerichtet.\n"
          "Richten Sie einen über POST /api/v1/proxmox/clusters ein.\n");
    return {};
  }
  TableWriter table;
  table.Line("KENNUNG\tNAME\tADRESSE\tZUGRIFFSWEG\tZUSTAND");
  for (const auto& c : *clusters) {
    table.Line(fmt::format("{}\t{}\t{}\t{}\t{}\n", shown(c.ID), shown(c.Name), shown(c.APIEndpoint),
                           shown(c.ArchiveTransport), shown(c.Status)));
  }
  return env.out->Write(AsBytes(table.Render()));
}

std::string formatProgressLine(const std::string& phase, const std::string& detail, double percent) {
  return fmt::format("  [{:3.0f} %] {} — {}\n", percent, shown(phase), shown(detail));
}

std::string formatRestoreResult(const hypervisor::GuestRestoreResult& result) {
  std::string out;
  out +=
      fmt::format("\nWiederhergestellt: {} auf Knoten {}\n", shown(result.GuestID), shown(result.NodeName));
  out += fmt::format("Bereitgestellt:    {} ({})\n", FormatBytes(static_cast<double>(result.BytesStaged)),
                     shown(result.ArchiveVolume));
  out += fmt::format("Dauer:             {}\n",
                     FormatDuration(std::chrono::round<std::chrono::milliseconds>(result.Duration)));
  out += result.Started ? "Zustand:           gestartet\n"
                        : "Zustand:           angehalten — starten Sie ihn, wenn das Netz dafür bereit ist\n";
  for (const auto& note : result.Warnings) out += fmt::format("Hinweis:           {}\n", shown(note));
  return out;
}

objectStoreFlags defineObjectStoreFlags(FlagSet& flags) {
  objectStoreFlags f;
  f.caFile = flags.String("s3-ca-file", "",
                          "CA-Datei (PEM), gegen die das Zertifikat des Objektspeichers geprüft wird");
  f.fingerprint =
      flags.String("s3-fingerprint", "", "SHA-256-Fingerabdruck des Serverzertifikats des Objektspeichers");
  f.limitRequests = flags.String("limit-requests", "",
                                 "Höchstens so viele Anfragen je Sekunde an den Objektspeicher, z. B. 100/s");
  f.noConditionalWrites = flags.Bool(
      "s3-no-conditional-writes", false,
      "Schreibsperre ohne bedingte Schreibvorgänge, für Objektspeicher, die If-None-Match nicht beachten");
  return f;
}

Result<repository::ObjectStoreSettings> objectStoreSettings(const CommandEnvironment& env,
                                                            const objectStoreFlags& flags) {
  repository::ObjectStoreSettings s;
  s.CAFile = *flags.caFile;
  s.FingerprintSHA256 = *flags.fingerprint;
  s.NoConditionalWrites = *flags.noConditionalWrites;
  if (!flags.limitRequests->empty()) {
    auto rate = repository::ParseRequestRate(*flags.limitRequests);
    if (!rate) return Fail(Wrap(rate.error(), "--limit-requests: %w"));
    s.RequestsPerSecond = *rate;
  }
  s.Environment = [getenv = env.getenv](const std::string& name) -> std::optional<std::string> {
    if (!getenv) return std::nullopt;
    return getenv(name);
  };
  return s;
}

Status runRestoreGuestCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("restore-guest", *env.err);
  std::string* cluster = flags.String("cluster", "", "Kennung des Zielverbunds");
  std::string* repositoryPath =
      flags.String("repository", "", "Pfad des Repositorys oder s3://host[:port]/bucket[/präfix]");
  const objectStoreFlags objectStore = defineObjectStoreFlags(flags);
  std::string* backup = flags.String("backup", "", "Kennung des Backups im Repository");
  std::string* targetGuest = flags.String(
      "target-guest", "", "Zielkennung, etwa qemu/900 — ohne Angabe wird der Ursprungsgast überschrieben");
  std::string* node = flags.String("node", "", "Zielknoten; ohne Angabe der Ursprungsknoten");
  std::string* storage = flags.String("storage", "", "Zielspeicher für die Platten");
  bool* overwrite = flags.Bool("overwrite", false,
                               "Einen vorhandenen Gast überschreiben — vernichtet dessen aktuellen Stand");
  bool* start = flags.Bool("start", false, "Den Gast nach der Wiederherstellung starten");
  bool* keepArchive =
      flags.Bool("keep-archive", false, "Das bereitgestellte Archiv auf dem Knoten liegen lassen");
  if (Status st = flags.Parse(args); !st) return st;

  if (cluster->empty() || repositoryPath->empty() || backup->empty()) {
    return Fail("--cluster, --repository und --backup sind erforderlich");
  }
  auto store = objectStoreSettings(env, objectStore);
  if (!store) return Fail(store.error());
  auto clusterID = ParseUUID(*cluster);
  if (!clusterID) return Fail(fmt::format("die verbundkennung {} ist keine gueltige uuid", Quote(*cluster)));

  if (*overwrite && targetGuest->empty()) {
    print(*env.err,
          "WARNUNG: Ohne --target-guest wird der Ursprungsgast überschrieben.\n"
          "         Sein aktueller Stand geht dabei verloren.\n");
  }

  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto built = buildGuestEnvironment(ctx, env);
  if (!built) return Fail(built.error());
  guestCommandEnvironment& environment = *built;
  const closeOnExit closing{environment};

  Writer& out = *env.out;
  const proxmox::RestoreProgressObserver printer = [&out](const std::string& phase, const std::string& detail,
                                                          double percent) {
    print(out, formatProgressLine(phase, detail, percent));
  };
  hypervisor::GuestRestoreSwitches switches{*overwrite, *start, *keepArchive};
  switches.ObjectStore = std::move(*store);
  auto result = environment.clusterStore->RestoreGuest(ctx, environment.secretStore, environment.logger,
                                                       *clusterID, *repositoryPath, *backup, *targetGuest,
                                                       *node, *storage, switches, printer);
  if (!result) return Fail(result.error());
  print(out, formatRestoreResult(*result));
  return {};
}

}  // namespace holdrim::proxmoxcli
