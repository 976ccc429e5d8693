/*
 * Renders a report as German plain text, written to the output piece by piece: title, machine,
 * time of measurement, one block per result, then the scenarios that were skipped. Lines whose
 * figure is absent are left out, and rates come from the result's own methods, so they agree with
 * the checks in the measurement code.
 */
#include "benchmark/report.h"

#include <fmt/format.h>

#include <array>

namespace holdrim::benchmark {

namespace {
// The write's status is discarded, so later pieces are still attempted after a failed one.
void put(Writer& out, const std::string& text) {
  (void)out.Write(AsBytes(text));
}

// One scenario's block of the report.
void writeResultText(Writer& out, const Result& r) {
  put(out, fmt::format("{}\n", r.ScenarioName));
  put(out, fmt::format("  {}\n", r.Description));
  put(out, fmt::format("  Daten:      {} ({}, {} Dateien)\n", r.Data.Description,
                       FormatBytes(static_cast<double>(r.Data.TotalBytes)), r.Data.FileCount));
  put(out, fmt::format("  Dauer:      {:.2f} s\n", r.Usage.WallClockSeconds));
  // Compressible data alone suppresses the figure here, even with no bytes processed, where
  // Validate would let the run pass. Run length is not considered.
  if (r.Data.Compressible) {
    put(out,
        "  Durchsatz:  nicht ausgewiesen (komprimierbare Daten — die Zahl beschriebe die Kompression)\n");
  } else {
    put(out, fmt::format("  Durchsatz:  {}/s\n", FormatBytes(r.ThroughputBytesPerSecond())));
  }
  // Without this test, a scenario that counts no files would show a meaningless rate of 0.
  if (r.FilesProcessed > 0) {
    put(out, fmt::format("  Objekte:    {} ({:.0f} je Sekunde)\n", r.FilesProcessed, r.FilesPerSecond()));
  }
  if (r.BytesStored > 0) {
    put(out, fmt::format("  Abgelegt:   {}\n", FormatBytes(static_cast<double>(r.BytesStored))));
  }
  put(out, fmt::format("  CPU:        {:.2f} s Programm + {:.2f} s System ({:.1f} Kerne ausgelastet)\n",
                       r.Usage.UserCPUSeconds, r.Usage.SystemCPUSeconds, r.Usage.CPUEfficiency()));
  // The requested amount stays 0 unless the program counts its operator new calls into
  // AllocatedBytesCounter.
  put(out, fmt::format("  Speicher:   {} Höchststand, {} angefordert, {} Bereinigungen\n",
                       FormatBytes(static_cast<double>(r.Usage.PeakMemoryBytes)),
                       FormatBytes(static_cast<double>(r.Usage.AllocatedBytes)), r.Usage.GarbageCollections));
  for (const auto& note : r.Notes) put(out, fmt::format("  Hinweis:    {}\n", note));
  put(out, "\n");
}

}  // namespace

void Report::WriteText(Writer& out) const {
  // The underline gets one equals sign per byte of the title.
  put(out, fmt::format("{}\n{}\n\n", Title, std::string(Title.size(), '=')));
  put(out,
      fmt::format("Maschine:  {}/{}, {} Kerne (genutzt: {}), {}\n", Machine.OperatingSystem,
                  Machine.Architecture, Machine.LogicalCPUs, Machine.ProcessorLimit, Machine.RuntimeVersion));
  if (Machine.MemoryLimitBytes > 0) {
    put(out, fmt::format("Speichergrenze: {}\n", FormatBytes(static_cast<double>(Machine.MemoryLimitBytes))));
  }
  put(out, fmt::format("Gemessen:  {}\n\n", FormatRFC3339(GeneratedAt)));
  for (const auto& result : Results) writeResultText(out, result);
  // The heading appears only if something was skipped. Its leading newline adds to the blank line
  // that ends each result block.
  if (!Skipped.empty()) {
    put(out, "\nNicht gemessen\n--------------\n");
    for (const auto& s : Skipped) put(out, fmt::format("  {}\n    {}\n", s.Name, s.Reason));
  }
}

}  // namespace holdrim::benchmark
