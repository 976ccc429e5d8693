// Command dispatch of holdrim and the usage text.
#include "cli.h"

#include <fmt/format.h>

#include "common/text.h"
#include "support.h"

namespace holdrim::cli {

std::string usageText() {
  // The text of a command begins in column 56; a command too long for that gets it on the next line.
  const std::string indent(55, ' ');
  const auto column = [&indent](std::string_view left, std::string_view right) {
    if (CharCount(left) > 53) return std::string(left) + "\n" + indent + std::string(right) + "\n";
    return PadRight(left, 55) + std::string(right) + "\n";
  };
  std::string u;
  u += "Verwendung:\n";
  u += column("  holdrim backups [--json]", "Zeigt die Backups des Repositorys");
  u += column("  holdrim ls --backup <id> [--json] [pfad]", "Zeigt die Objekte eines Backups");
  u += column("  holdrim verify [--backup <id>] [--read-data] [--json]", "Prüft das Repository");
  u += column("  holdrim restore --backup <id> --target <verzeichnis> [--include <pfad>]... [--overwrite]",
              "Stellt Dateien eines Backups wieder her");
  u += column("  holdrim version", "Zeigt die Version");
  u += "\n";
  u += "Jedes Kommando nimmt das Repository aus --repository <pfad> oder aus HOLDRIM_REPOSITORY.\n";
  u += "Es wird nur gelesen: ohne Schreibsperre und ohne eine Änderung darin.\n";
  u += "\n";
  u += "Ein verschlüsseltes Repository braucht den Schlüsselbund des Dienstes in\n";
  u += "HOLDRIM_ENCRYPTION_KEYS (und HOLDRIM_ENCRYPTION_CURRENT_KEY, sobald mehrere\n";
  u += "Schlüssel hinterlegt sind).\n";
  u += "\n";
  u += "verify --read-data liest jeden Block einmal und prüft seine Prüfsummen und den Inhalt\n";
  u += "jedes Objekts. restore überschreibt vorhandene Dateien nur mit --overwrite.";
  return u;
}

int Run(const std::vector<std::string>& args, const CommandEnvironment& env) {
  if (args.empty()) {
    print(*env.err, usageText() + "\n");
    return 2;
  }
  const std::string& word = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status result;
  if (word == "backups") {
    result = runBackupsCommand(rest, env);
  } else if (word == "ls") {
    result = runListCommand(rest, env);
  } else if (word == "verify") {
    result = runVerifyCommand(rest, env);
  } else if (word == "restore") {
    result = runRestoreCommand(rest, env);
  } else if (word == "version" || word == "--version" || word == "-version") {
    print(*env.out, fmt::format("holdrim {}\n", kVersion));
    return 0;
  } else if (word == "help" || word == "-h" || word == "--help") {
    print(*env.out, usageText() + "\n");
    return 0;
  } else {
    print(*env.err, fmt::format("Unbekanntes Kommando: {}\n\n{}\n", word, usageText()));
    return 2;
  }
  if (!result) {
    print(*env.err, fmt::format("holdrim: {}\n", result.error().Text()));
    return 1;
  }
  return 0;
}

}  // namespace holdrim::cli
