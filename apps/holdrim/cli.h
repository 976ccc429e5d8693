// The entry of holdrim: the command table, usage and version texts and the exit statuses. Every command
// takes its arguments, environment and output streams from a `CommandEnvironment`, so that the program can
// be run in-process. Each command lives in a file of its own (listing.cpp: backups and ls; verify.cpp;
// restore.cpp; init.cpp; backup.cpp; forget.cpp: forget and prune; unlock.cpp); what they share is in
// support.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/filesystem.h"
#include "common/io.h"
#include "common/version.h"

namespace holdrim::cli {

struct CommandEnvironment {
  // Looks up an environment variable; nullopt when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  Writer* out = nullptr;  // standard output
  Writer* err = nullptr;  // standard error
  // Progress lines are shown only on a terminal.
  bool errIsTerminal = false;
  // The parent of each command's context; SIGINT and SIGTERM cancel a child of it while a command runs.
  Context base = Context::Background();
  // The file system repositories are opened on and sources are read from; null: the real one.
  FileSystemPtr fileSystem;
  // What the running command notes for its output (support.h); Run makes a fresh one for each command.
  std::shared_ptr<struct commandRecord> record;
};

// Runs the program with the arguments after the program's name; returns the exit status: 0, 1 after
// "holdrim: " and the error on standard error, 2 for a missing or unknown command.
int Run(const std::vector<std::string>& args, const CommandEnvironment& env);

// The usage text, without the final line break.
std::string usageText();

// `backups`: the catalog as an aligned table, newest last, or one JSON document.
Status runBackupsCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `ls`: the entries of one backup, or those below a path.
Status runListCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `verify`: the structure of the repository, with --read-data also every chunk and object content.
Status runVerifyCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `restore`: files, directories and links of one backup below a target directory.
Status runRestoreCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `init`: a new repository.
Status runInitCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `backup`: one backup of the sources through the file agent. The exit status: 0 when everything was
// saved, 3 when the backup was committed but objects were left out as problems.
Result<int> runBackupCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `forget`: takes backups out of the catalog and removes their manifests.
Status runForgetCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `prune`: removes chunks no backup refers to and the leftovers of interrupted sessions.
Status runPruneCommand(const std::vector<std::string>& args, const CommandEnvironment& env);
// `unlock`: removes a writer lock left behind (a stale one of this machine, with --force any).
Status runUnlockCommand(const std::vector<std::string>& args, const CommandEnvironment& env);

}  // namespace holdrim::cli
