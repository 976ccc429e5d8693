// The command line of holdrim-bench: flags, work directory, the scenarios in their fixed order and the
// report.

#include "cli.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "benchmark/report.h"
#include "common/commands.h"
#include "common/flags.h"
#include "common/path.h"
#include "common/print.h"
#include "scenarios.h"

namespace holdrim::bench {

namespace {

// Turns the command line into one printed report. Main offers run both as the named command and as
// the fallback, run parses the flags and creates the work directory, and runMeasurements resolves
// the scale and works through scenarioTable row by row. Progress lines reach err while the
// measuring goes on, but out receives nothing until the last scenario has ended. A scenario that
// fails ends the whole run without a report, whereas a result that merely fails Validate is kept
// and marked with a note.
Status runMeasurements(const std::string& workDirectory, const std::string& scaleWord, Writer& out,
                       Writer& err) {
  auto scale = resolveScale(scaleWord);
  if (!scale) return Fail(scale.error());

  // Log lines of the backup code are thrown away, so they cannot mix with the progress lines on
  // err.
  DiscardWriter discard;
  const logging::LoggerPtr logger = logging::New(discard, kProgramName, "", "");

  benchmark::Report report;
  report.Title = fmt::format("Holdrim Leistungsmessung (Umfang: {})", scaleWord);
  report.Machine = benchmark::CurrentMachine();
  report.Machine.MemoryLimitBytes = benchmark::ProcessMemoryLimit();
  report.GeneratedAt = Now();

  // The order of the rows matters: the second run over unchanged data needs the source and the
  // repository that the first row leaves in the work directory.
  for (const auto& row : scenarioTable()) {
    print(err, fmt::format("\u2026 {}\n", row.name));
    auto result = row.measure(workDirectory, *scale, logger);
    if (!result) {
      return Fail(Wrap(result.error(), "das szenario {} schlug fehl: %w", Quote(row.name)));
    }
    if (auto valid = result->Validate(); !valid) {
      result->AddNote("Diese Messung ist nicht belastbar: " + valid.error().Text());
    }
    report.Results.push_back(std::move(*result));
  }

  // These entries are fixed text, added to the report whatever was measured.
  report.AddSkipped(
      "Eine große virtuelle Maschine",
      "Ohne Proxmox-Verbund nicht messbar. Der Provider ist geschrieben, sein verpflichtender "
      "End-to-End-Nachweis aber nicht erbracht (Phase 7). Die große Einzelquelle oben misst denselben "
      "Datenpfad, nur ohne die Datenträgerabfrage des Hypervisors.");
  report.AddSkipped(
      "Langsames Repository",
      "Ein künstlich verlangsamtes Ziel würde die Wartezeit messen, die man ihm vorgibt — eine Zahl, "
      "die man sich selbst ausgedacht hat. Aussagekräftig wäre eine Messung gegen echten "
      "Netzwerkspeicher; der steht hier nicht zur Verfügung.");
  report.AddSkipped(
      "Datenträger-Ein-/Ausgaben je Sekunde",
      "Auf macOS ohne erweiterte Rechte nicht je Prozess auszulesen. Die Zahl der geschriebenen Blöcke "
      "steht ersatzweise in den Ergebnissen; sie ist die Größe, die diese Anlage beeinflussen kann.");
  report.AddSkipped(
      "Netzwerkdurchsatz",
      "Alle Messungen liefen gegen ein lokales Repository. Eine Netzmessung ohne entfernte Gegenstelle "
      "wäre eine Messung des Rückschleifen-Geräts.");

  // The report is built in full first, so that a failing writer never leaves half of it behind a
  // successful status.
  StringWriter text;
  report.WriteText(text);
  print(out, text.text);
  return {};
}

}  // namespace

Result<measurementScale> resolveScale(std::string_view word) {
  // The small scale is one source of 512 MiB, 4000 files of 16 KiB (65,536,000 bytes together) and
  // 4 parallel jobs.
  if (word == "klein") return measurementScale{536870912, 4000, 16384, 4};
  if (word == "voll") return measurementScale{2147483648, 20000, 16384, 8};
  return Fail(fmt::format("unbekannter umfang {} (erlaubt: klein, voll)", Quote(word)));
}

Status run(const std::vector<std::string>& args, Writer& out, Writer& err) {
  FlagSet flags("run", err);
  std::string* workdir = flags.String("workdir", "", "Arbeitsverzeichnis für Quelle und Repository");
  std::string* scale = flags.String("scale", "klein", "Umfang: klein oder voll");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;

  // The flag defaults to an empty string, so a missing --workdir and an empty one end here alike,
  // before anything is created on disk.
  if (workdir->empty()) return Fail("--workdir ist erforderlich");
  if (auto made = MakeDirectoryAll(*workdir, 0700); !made) {
    return Fail(Wrap(made.error(), "das arbeitsverzeichnis liess sich nicht anlegen: %w"));
  }
  return runMeasurements(*workdir, *scale, out, err);
}

int Main(const std::vector<std::string>& args, Writer& out, Writer& err) {
  // "run" is the one command and may be left out: every other first argument is already one of its flags.
  const CommandFunction measure =
      StatusCommand([&](const std::vector<std::string>& rest) { return run(rest, out, err); });
  CommandTable table;
  table.program = std::string(kProgramName);
  table.commands = {{"run", measure}};
  table.fallback = measure;
  return RunCommand(table, args, out, err);
}

}  // namespace holdrim::bench
