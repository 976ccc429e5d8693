// The entry of holdrim-proxmox: the command table, usage and version texts, the exit statuses, and the
// `discover` command with its printing of the inventory. Everything takes its arguments, environment and
// output streams from a `CommandEnvironment`, so that the program can be run in-process.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/flags.h"
#include "common/io.h"
#include "common/version.h"
#include "hypervisor/guestbackup.h"
#include "hypervisor/guestrestore.h"
#include "hypervisor/store.h"
#include "platform/crypto/secretstore.h"
#include "platform/database/database.h"
#include "platform/logging/logging.h"
#include "providers/providers.h"
#include "providers/proxmox/provider.h"

namespace holdrim::proxmoxcli {

struct CommandEnvironment {
  // Looks up an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  Writer* out = nullptr;  // standard output
  Writer* err = nullptr;  // standard error
  // Standard error is a terminal: a running backup shows its progress there.
  bool errIsTerminal = false;
  // The parent of each command's context; SIGINT and SIGTERM cancel a child of it while a command runs.
  Context base = Context::Background();
};

// Runs the program with the arguments after the program's name; returns the exit status (0, 1 or 2).
int Run(const std::vector<std::string>& args, const CommandEnvironment& env);

// The 27 lines of the usage text, without the final line break.
std::string usageText();

// `discover`: connects to one Proxmox VE endpoint and prints its inventory.
Status runDiscoverCommand(const std::vector<std::string>& args, const CommandEnvironment& env);

// Prints clusters, nodes and guests (and, with `disks`, every guest's disks) on `out`. The first failing
// inventory call ends it with that call's error; what was printed stays.
Status printDiscovery(const Context& ctx, const proxmox::Provider& provider, bool disks, Writer& out);

// Prints the disks of every guest; a guest whose disks cannot be read gets a "NICHT LESBAR" line.
Status printDisks(const Context& ctx, const proxmox::Provider& provider,
                  const std::vector<providers::Guest>& guests, Writer& out);

// What `clusters` and `restore-guest` work with, built once per run. `close` closes the database pool; the
// caller closes the environment on every way out once it holds it.
struct guestCommandEnvironment {
  logging::LoggerPtr logger;
  std::shared_ptr<database::Pool> databasePool;
  std::shared_ptr<hypervisor::Store> clusterStore;
  std::shared_ptr<const crypto::SecretStore> secretStore;
  void close();
};

// Configuration (service "holdrim-proxmox"), logger on standard error, secret store, database pool and
// registry, in this order; the first failure ends it. Errors: the configuration's (every problem listed),
// "die verschluesselung konnte nicht eingerichtet werden: %w", the database's, the registry's.
Result<guestCommandEnvironment> buildGuestEnvironment(const Context& ctx, const CommandEnvironment& env);

// The flags of a command that opens a repository, for one in object storage (s3://host[:port]/bucket
// [/prefix]), as holdrim has them; credentials and region come from the AWS variables.
struct objectStoreFlags {
  std::string* caFile = nullptr;
  std::string* fingerprint = nullptr;
  std::string* limitRequests = nullptr;
  bool* noConditionalWrites = nullptr;
};
objectStoreFlags defineObjectStoreFlags(FlagSet& flags);
Result<repository::ObjectStoreSettings> objectStoreSettings(const CommandEnvironment& env,
                                                            const objectStoreFlags& flags);

// `clusters`: the registered clusters as an aligned table, or two hint lines when there are none.
Status runListClustersCommand(const std::vector<std::string>& args, const CommandEnvironment& env);

// `restore-guest`: restores one guest from a backup and prints the progress and the result block.
Status runRestoreGuestCommand(const std::vector<std::string>& args, const CommandEnvironment& env);

// `backup-guest`: backs one guest up with vzdump into a repository and prints the progress and the result
// block (with --json one document).
Status runBackupGuestCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// The result block printed after a successful guest backup.
std::string formatBackupResult(const hypervisor::GuestBackupResult& result);

// "  [  5 %] phase — detail\n"
std::string formatProgressLine(const std::string& phase, const std::string& detail, double percent);
// The result block printed after a successful restore.
std::string formatRestoreResult(const hypervisor::GuestRestoreResult& result);

}  // namespace holdrim::proxmoxcli
