// The command dispatch every program shares: the first argument names the command, "version" (also
// "--version", "-version") prints "<program> <version>", "help" (also "-h", "--help") prints the usage, and
// the exit status is the command's own, 1 after "<program>: <error>" on standard error, or 2 with the usage
// on standard error for a missing or unknown command.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace holdrim {

// Runs one command with the arguments after its word; the exit status, or the error to report.
using CommandFunction = std::function<Result<int>(const std::vector<std::string>& args)>;

struct Command {
  std::string name;
  CommandFunction run;
};

// A command that returns only success or failure: 0, or its error.
CommandFunction StatusCommand(std::function<Status(const std::vector<std::string>& args)> run);

struct CommandTable {
  std::string program;  // the program's name, in the version line and in front of errors
  std::vector<Command> commands;
  // The usage text without its final line break. A program without one has no "help" word.
  std::function<std::string()> usage;
  // Run with every argument when the first one names no command (and with none when there is none); without
  // it a missing or unknown command ends with the usage and 2.
  CommandFunction fallback;
  // The error's text as shown after "<program>: "; by default the text as it stands.
  std::function<std::string(const Error&)> errorText;
};

// True for "version", "--version" and "-version".
bool IsVersionWord(std::string_view word);

// Dispatches `args` (the arguments after the program's name) through the table; returns the exit status.
int RunCommand(const CommandTable& table, const std::vector<std::string>& args, Writer& out, Writer& err);

}  // namespace holdrim
