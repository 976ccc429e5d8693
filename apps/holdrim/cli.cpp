// Command dispatch of holdrim and the usage text.
#include "cli.h"

#include <fmt/format.h>

#include "common/commands.h"
#include "common/flags.h"
#include "common/print.h"
#include "common/text.h"
#include "support.h"

namespace holdrim::cli {

namespace {

// The lines of the usage text that show one command (the command and its text, which may stand on a line
// of its own), under "Verwendung:".
std::string commandUsage(std::string_view word) {
  const std::string usage = usageText();
  const std::string head = "  holdrim " + std::string(word);
  std::string out;
  bool inside = false;
  size_t start = 0;
  while (start < usage.size()) {
    size_t end = usage.find('\n', start);
    if (end == std::string::npos) end = usage.size();
    const std::string_view line(usage.data() + start, end - start);
    if (line.starts_with(head) && (line.size() == head.size() || line[head.size()] == ' ')) {
      inside = true;
      out += std::string(line) + "\n";
    } else if (inside && line.starts_with(std::string(55, ' '))) {
      out += std::string(line) + "\n";
    } else {
      inside = false;
    }
    start = end + 1;
  }
  return out.empty() ? std::string() : "Verwendung:\n" + out + "\n";
}

// How the end of a command reaches the user beyond "holdrim: " and the error: a request for help prints
// the command's usage and options on standard output (0); a cancellation by SIGINT or SIGTERM is told as
// "abgebrochen", whatever step it cut short (1); an error about the command line itself ends with the
// usage status 2.
Result<int> finishCommand(std::string_view word, Result<int> result, const CommandEnvironment& env) {
  if (result) return result;
  const Error& err = result.error();
  if (Is(err, ErrHelp)) {
    print(*env.out, commandUsage(word) + err.Text());
    return 0;
  }
  if (Is(err, ErrCanceled)) {
    print(*env.err, "holdrim: abgebrochen\n");
    return 1;
  }
  if (Is(err, ErrUsage)) {
    print(*env.err, "holdrim: " + escapeControls(err.Text(), true) + "\n");
    return 2;
  }
  return result;
}

}  // namespace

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
  u += column(
      "  holdrim init [--kind standard|hardened_linux] [--immutable] [--encryption] [--retention <dauer>]",
      "Legt ein Repository an");
  u += column(
      "  holdrim backup [--id <id>] [--full] [--exclude <muster>]... [--compression <stufe>] "
      "[--limit-rate <rate>] [--json] <quelle>...",
      "Sichert Verzeichnisse und Dateien");
  u += column(
      "  holdrim forget --backup <id>... | --keep-last <n> --keep-daily <n> --keep-weekly <n> "
      "--keep-monthly <n> [--dry-run]",
      "Entfernt Backups aus dem Repository");
  u += column("  holdrim prune [--dry-run] [--max-unused <prozent>]",
              "Gibt den Platz nicht mehr gebrauchter Chunks frei");
  u += column("  holdrim unlock [--force] [--json]", "Entfernt eine zurückgebliebene Schreibsperre");
  u += column("  holdrim version", "Zeigt die Version");
  u += "\n";
  u += "Jedes Kommando nimmt das Repository aus --repository <pfad> oder aus HOLDRIM_REPOSITORY.\n";
  u += "Ein Repository im Objektspeicher (S3) heißt s3://host[:port]/bucket[/präfix]; die Zugangsdaten\n";
  u += "kommen aus AWS_ACCESS_KEY_ID und AWS_SECRET_ACCESS_KEY, die Region aus AWS_DEFAULT_REGION\n";
  u += "(--s3-ca-file, --s3-fingerprint, --limit-requests, --s3-no-conditional-writes; siehe README).\n";
  u += "backups, ls, verify und restore lesen nur: ohne Schreibsperre und ohne eine Änderung.\n";
  u += "init, backup, forget und prune halten die Schreibsperre, solange sie laufen. Die Sperre\n";
  u += "eines beendeten Vorgangs auf diesem Rechner übernimmt der nächste schreibende Vorgang;\n";
  u += "unlock entfernt sie, mit --force jede Sperre (erst sicherstellen, dass nichts mehr schreibt).\n";
  u += "Optionen dürfen auch nach den Argumenten stehen; -- beendet sie. Die Optionen eines\n";
  u += "Kommandos zeigt holdrim <kommando> --help.\n";
  u += "\n";
  u += "Ein verschlüsseltes Repository braucht den Schlüsselbund des Dienstes in\n";
  u += "HOLDRIM_ENCRYPTION_KEYS (und HOLDRIM_ENCRYPTION_CURRENT_KEY, sobald mehrere\n";
  u += "Schlüssel hinterlegt sind).\n";
  u += "\n";
  u += "verify --read-data liest jeden Block einmal und prüft seine Prüfsummen und den Inhalt\n";
  u += "jedes Objekts. restore überschreibt vorhandene Dateien nur mit --overwrite.\n";
  u += "\n";
  u += "backup sichert inkrementell gegen das letzte Backup derselben Quellen (außer mit --full)\n";
  u += "und endet mit 3, wenn das Backup abgeschlossen ist, aber Objekte fehlen. forget entfernt\n";
  u += "kein Backup vor Ablauf seiner Aufbewahrungsfrist; erst prune gibt den Platz frei.";
  return u;
}

int Run(const std::vector<std::string>& args, const CommandEnvironment& given) {
  CommandEnvironment env = given;
  env.record = std::make_shared<commandRecord>();
  // The command word, for the usage lines of its help.
  const std::string word = args.empty() ? std::string() : args.front();
  const auto with = [&env, &word](Status (*run)(const std::vector<std::string>&, const CommandEnvironment&)) {
    return CommandFunction([run, &env, &word](const std::vector<std::string>& rest) -> Result<int> {
      Status st = run(rest, env);
      return finishCommand(word, st ? Result<int>(0) : Result<int>(Fail(st.error())), env);
    });
  };
  CommandTable table;
  table.program = "holdrim";
  table.usage = usageText;
  table.commands = {
      {"backups", with(runBackupsCommand)},
      {"ls", with(runListCommand)},
      {"verify", with(runVerifyCommand)},
      {"restore", with(runRestoreCommand)},
      {"init", with(runInitCommand)},
      {"backup",
       [&env, &word](const std::vector<std::string>& rest) {
         return finishCommand(word, runBackupCommand(rest, env), env);
       }},
      {"forget", with(runForgetCommand)},
      {"prune", with(runPruneCommand)},
      {"unlock", with(runUnlockCommand)},
  };
  // Names and texts from the repository or the tree may be part of an error; none of their control
  // characters reaches the terminal.
  table.errorText = [](const Error& err) { return escapeControls(err.Text(), true); };
  return RunCommand(table, args, *env.out, *env.err);
}

}  // namespace holdrim::cli
