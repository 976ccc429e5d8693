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
#include "common/io.h"
#include "providers/providers.h"
#include "providers/proxmox/provider.h"

namespace holdrim::proxmoxcli {

// The program's version text; the build may replace it.
extern const char* const kVersion;

struct CommandEnvironment {
  // Looks up an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  Writer* out = nullptr;  // standard output
  Writer* err = nullptr;  // standard error
  // The parent of each command's context; SIGINT and SIGTERM cancel a child of it while a command runs.
  Context base = Context::Background();
};

// Runs the program with the arguments after the program's name; returns the exit status (0, 1 or 2).
int Run(const std::vector<std::string>& args, const CommandEnvironment& env);

// The 23 lines of the usage text, without the final line break.
std::string usageText();

// `discover`: connects to one Proxmox VE endpoint and prints its inventory.
Status runDiscoverCommand(const std::vector<std::string>& args, const CommandEnvironment& env);

// Prints clusters, nodes and guests (and, with `disks`, every guest's disks) on `out`. The first failing
// inventory call ends it with that call's error; what was printed stays.
Status printDiscovery(const Context& ctx, const proxmox::Provider& provider, bool disks, Writer& out);

// Prints the disks of every guest; a guest whose disks cannot be read gets a "NICHT LESBAR" line.
Status printDisks(const Context& ctx, const proxmox::Provider& provider, const std::vector<providers::Guest>& guests,
                  Writer& out);

}  // namespace holdrim::proxmoxcli
