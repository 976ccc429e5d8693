#include "common/commands.h"

#include <fmt/format.h>

#include "common/print.h"
#include "common/version.h"

namespace holdrim {

namespace {

int finish(const CommandTable& table, const Result<int>& result, Writer& err) {
  if (result) return *result;
  const std::string text = table.errorText ? table.errorText(result.error()) : result.error().Text();
  print(err, fmt::format("{}: {}\n", table.program, text));
  return 1;
}

}  // namespace

CommandFunction StatusCommand(std::function<Status(const std::vector<std::string>& args)> run) {
  return [run = std::move(run)](const std::vector<std::string>& args) -> Result<int> {
    if (Status st = run(args); !st) return Fail(st.error());
    return 0;
  };
}

bool IsVersionWord(std::string_view word) {
  return word == "version" || word == "--version" || word == "-version";
}

int RunCommand(const CommandTable& table, const std::vector<std::string>& args, Writer& out, Writer& err) {
  const std::string usage = table.usage ? table.usage() : std::string();
  if (args.empty()) {
    if (table.fallback) return finish(table, table.fallback(args), err);
    print(err, usage + "\n");
    return 2;
  }
  const std::string& word = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const Command& command : table.commands) {
    if (command.name == word) return finish(table, command.run(rest), err);
  }
  if (IsVersionWord(word)) {
    print(out, fmt::format("{} {}\n", table.program, kVersion));
    return 0;
  }
  if (table.usage && (word == "help" || word == "-h" || word == "--help")) {
    print(out, usage + "\n");
    return 0;
  }
  if (table.fallback) return finish(table, table.fallback(args), err);
  print(err, fmt::format("Unbekanntes Kommando: {}\n\n{}\n", word, usage));
  return 2;
}

}  // namespace holdrim
