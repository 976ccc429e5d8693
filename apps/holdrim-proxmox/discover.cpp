// `discover`: connects to one Proxmox VE endpoint with an API token and prints the cluster, its nodes, its
// guests and, on request, every guest's disks.
#include <fmt/format.h>

#include "cli.h"
#include "common/bytes.h"
#include "common/flags.h"
#include "common/print.h"
#include "common/text.h"
#include "platform/logging/logging.h"

namespace holdrim::proxmoxcli {

namespace {

// Used both for the lookup and in the error message, so the two cannot name different variables.
constexpr const char* kSecretVariable = "HOLDRIM_PROXMOX_TOKEN_SECRET";

// Names, states and messages of the cluster, escaped for the terminal and the table's columns.
std::string shown(std::string_view text) {
  return providers::PrintableText(text);
}

// Escapes each part but inserts the separator as it is: the tags "a" and "b" with ", " give "a,
// b", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += shown(parts[i]);
  }
  return out;
}

// Disconnects the provider on every way out of the command.
struct DisconnectOnExit {
  // Held by reference, so the provider has to be declared before this guard and outlive it.
  const proxmox::Provider& provider;
  // A destructor has no way to return a failure, so the result of the disconnect is dropped and
  // the command keeps the status it already has.
  ~DisconnectOnExit() { (void)provider.Disconnect(); }
};

}  // namespace

// Checks flags and secret first, then builds the provider, connects and hands over to
// printDiscovery. Input errors therefore end the command before any connection is attempted.
Status runDiscoverCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("discover", *env.err);
  std::string* url = flags.String("url", "", "Adresse des Proxmox-Endpunkts");
  std::string* token = flags.String("token", "", "Kennung des API-Tokens, etwa holdrim@pve!backup");
  std::string* fingerprint = flags.String("fingerprint", "", "SHA-256-Fingerabdruck des Serverzertifikats");
  bool* insecure = flags.Bool("insecure", false, "Zertifikatsprüfung abschalten (nur für Labore)");
  bool* disks = flags.Bool("disks", false, "Auch die Platten jedes Gasts auflisten");
  if (Status st = flags.Parse(args); !st) return st;

  if (url->empty() || token->empty()) return Fail("--url und --token sind erforderlich");

  // The secret comes from the environment only: command-line arguments are visible in the process list.
  std::string secret;
  // The lookup function may be empty; the secret then stays empty and ends in the same error as a
  // variable that is not set.
  if (env.getenv) {
    // Surrounding white space is cut off, so a value that ends in a line break, as when it was
    // read from a file, still works.
    if (auto value = env.getenv(kSecretVariable)) secret = std::string(TrimSpace(*value));
  }
  // Reached for a missing lookup, an unset variable and a value of white space alone.
  if (secret.empty()) {
    return Fail(
        fmt::format("das tokengeheimnis muss in {} stehen.\nEs wird bewusst nicht als Aufrufparameter "
                    "angenommen: Parameter "
                    "stehen in der Prozessliste",
                    kSecretVariable));
  }

  // Only a hint, and the command goes on: a certificate issued by an authority the system knows
  // passes without a fingerprint. It is left out when --insecure was given, since it would not
  // apply.
  if (fingerprint->empty() && !*insecure) {
    print(*env.err,
          "Hinweis: Ohne --fingerprint wird gegen die Zertifikatsspeicher des Systems geprüft.\n"
          "         Das schlägt bei einem selbstsignierten Proxmox-Zertifikat fehl.\n");
  }

  // Log lines go to standard error and start at warnings, so standard output carries the inventory
  // alone and can be redirected.
  logging::LoggerPtr logger = logging::New(*env.err, "holdrim-proxmox", "warn", "text");

  proxmox::ProviderOptions options;
  options.ClientOptions.BaseURL = *url;
  options.ClientOptions.APITokenID = *token;
  options.ClientOptions.APITokenSecret = secret;
  options.ClientOptions.TLSFingerprintSHA256 = *fingerprint;
  options.ClientOptions.InsecureSkipTLSVerify = *insecure;
  auto provider = proxmox::NewProvider(logger, options);
  if (!provider) return Fail(provider.error());

  // Declared before the disconnect guard. Locals are destroyed in reverse order, so the context
  // still exists while the provider disconnects.
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();
  // Set up before Connect, so the disconnect also runs when connecting fails or is interrupted
  // halfway.
  DisconnectOnExit disconnect{**provider};

  if (Status st = (*provider)->Connect(ctx); !st) return st;
  print(*env.out, fmt::format("Verbunden mit {}\n\n", *url));
  // The guard runs after this call has produced its status, so the connection stays open for the
  // whole listing.
  return printDiscovery(ctx, **provider, *disks, *env.out);
}

// Asks for clusters, hosts and guests one after the other and prints each section before the next
// request. A late failure therefore costs only the sections that were still to come.
Status printDiscovery(const Context& ctx, const proxmox::Provider& provider, bool disks, Writer& out) {
  auto clusters = provider.ListClusters(ctx);
  if (!clusters) return Fail(clusters.error());
  for (const auto& c : *clusters) {
    print(out, fmt::format("Verbund: {} ({} Knoten, {})\n", shown(c.Name), c.HostCount,
                           c.Quorate ? "beschlussfähig"
                                     : "NICHT beschlussfähig — ändernde Aufrufe werden abgelehnt"));
  }

  auto hosts = provider.ListHosts(ctx, "");
  if (!hosts) return Fail(hosts.error());
  print(out, "\nKnoten:\n");
  // Rows are collected first and rendered in one go, because the width of a column depends on its
  // longest cell.
  TableWriter hostTable;
  hostTable.Line("  NAME\tZUSTAND\tCPUS\tSPEICHER");
  for (const auto& h : *hosts) {
    hostTable.Line(fmt::format("  {}\t{}\t{}\t{}\n", shown(h.Name),
                               h.Online ? "erreichbar" : "NICHT ERREICHBAR", h.CPUCount,
                               FormatBytes(static_cast<double>(h.MemoryBytes))));
  }
  print(out, hostTable.Render());

  auto guests = provider.ListVMs(ctx, "");
  if (!guests) return Fail(guests.error());
  // The number in the heading is the length of the list just fetched, so it matches the rows below
  // it even if the cluster changes meanwhile.
  print(out, fmt::format("\nGäste ({}):\n", guests->size()));
  TableWriter guestTable;
  guestTable.Line("  KENNUNG\tNAME\tART\tKNOTEN\tZUSTAND\tETIKETTEN");
  for (const auto& g : *guests) {
    // Every type other than the container constant is shown as "VM". The tags are escaped inside
    // join, the other text cells by shown.
    guestTable.Line(fmt::format("  {}\t{}\t{}\t{}\t{}\t{}\n", shown(g.Identifier), shown(g.Name),
                                g.GuestType == providers::kGuestTypeContainer ? "Container" : "VM",
                                shown(g.HostID), shown(g.PowerState), join(g.Tags, ", ")));
  }
  print(out, guestTable.Render());

  // Passes on the guests already fetched, so the disks are listed for the same guests as in the
  // table above.
  if (disks) return printDisks(ctx, provider, *guests, out);
  return {};
}

// One request per guest. A failed request is printed in that guest's place and the loop goes on,
// so a single unreadable guest does not hide the disks of the others.
Status printDisks(const Context& ctx, const proxmox::Provider& provider,
                  const std::vector<providers::Guest>& guests, Writer& out) {
  print(out, "\nPlatten:\n");
  // Counts over all guests for the warning at the end. Disks of unreadable guests are not in it,
  // since nothing is known about them.
  int excluded = 0;
  for (const auto& g : guests) {
    auto disks = provider.GetVMDisks(ctx, g.Identifier);
    if (!disks) {
      // An interrupted run is not an unreadable guest: the cancellation ends the command as a failure
      // instead of being listed and then reported as success.
      if (auto err = ctx.Err()) return Fail(*err);
      print(out, fmt::format("  {} ({}): NICHT LESBAR — {}\n", shown(g.Identifier), shown(g.Name),
                             shown(disks.error().Text())));
      continue;
    }
    print(out, fmt::format("  {} ({}):\n", shown(g.Identifier), shown(g.Name)));
    for (const auto& d : *disks) {
      // Identifier, storage and size are padded to fixed widths because these lines are printed
      // one at a time, without a TableWriter that could measure them first.
      print(out, fmt::format("    {} {} {}  {}{}\n", PadRight(shown(d.Identifier), 10),
                             PadRight(shown(d.StorageID), 14),
                             PadLeft(FormatBytes(static_cast<double>(d.SizeBytes)), 8), shown(d.Format),
                             d.ExcludedFromBackup ? "  ← backup=0: NICHT im Backup enthalten" : ""));
      if (d.ExcludedFromBackup) ++excluded;
    }
  }
  if (excluded > 0) {
    print(out,
          fmt::format("\nAchtung: {} Platte(n) sind in Proxmox mit backup=0 von der Sicherung ausgenommen.\n"
                      "Eine Wiederherstellung ergibt dann eine unvollständige Maschine.\n",
                      excluded));
  }
  // Unreadable guests and excluded disks are reported in the text only; the status is still a
  // success.
  return {};
}

}  // namespace holdrim::proxmoxcli
