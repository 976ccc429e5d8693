/*
 * Pins what a benchmark run puts out: the formatted sizes and rates, the validity rules for a
 * result, the text report and its JSON form. One fixed report feeds the text and JSON tests, so
 * the expected strings can be compared byte for byte. The last two tests measure the running
 * process instead and therefore check only bounds and a few fixed facts about the platform.
 */
#include "benchmark/report.h"

#include <gtest/gtest.h>
#include <time.h>

#include "benchmark/json.h"
#include "benchmark/recorder.h"

namespace holdrim::benchmark {
namespace {

// Whole bytes are shown below 1024, one decimal above. The unit is chosen before rounding, so
// 1048575 stays in KiB and prints as 1024.0 rather than moving up to 1.0 MiB. PiB is the largest
// unit, and bigger values just get a larger number.
TEST(FormatBytes, Units) {
  struct Case {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},  // just below a MiB, rounded up in the text only
      {268435456, "256.0 MiB"},
      {536870912, "512.0 MiB"},
      {3.5 * 1024 * 1024 * 1024, "3.5 GiB"},
      {1099511627776.0, "1.0 TiB"},
      {1125899906842624.0, "1.0 PiB"},
      {1125899906842624.0 * 2048, "2048.0 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(Validate, CompressibleDataThenDuration) {
  Result r;
  r.ScenarioName = "X";
  r.Usage.WallClockSeconds = 0.499;
  auto shortRun = r.Validate();
  ASSERT_FALSE(shortRun);
  EXPECT_EQ(shortRun.error().Text(),
            "der lauf \"X\" dauerte nur 0.499 s; darunter bestimmt die messungenauigkeit das ergebnis");

  // The limit itself is valid: 0.5 s passes, while 0.499 s above does not.
  r.Usage.WallClockSeconds = 0.5;
  EXPECT_TRUE(r.Validate());

  r.Data.Compressible = true;  // without bytes processed only the duration counts
  EXPECT_TRUE(r.Validate());
  r.BytesProcessed = 1;
  // Long enough that the duration cannot be the reason for the refusal, which leaves the
  // compressible data as the only cause.
  r.Usage.WallClockSeconds = 100;
  auto compressible = r.Validate();
  ASSERT_FALSE(compressible);
  EXPECT_EQ(
      compressible.error().Text(),
      "der lauf \"X\" misst komprimierbare daten; ein durchsatz daraus beschreibt die kompression, nicht die "
      "leistung");
}

// A duration of zero gives rates of 0 instead of a division by zero, which would yield infinity or
// NaN. With 2 s the same values give 100 / 2 = 50 bytes, 3 / 2 = 1.5 files and 1 / 2 = 0.5 cores.
TEST(Rates, ZeroWithoutElapsedTime) {
  Result r;
  r.BytesProcessed = 100;
  r.FilesProcessed = 3;
  r.Usage.UserCPUSeconds = 1;
  EXPECT_EQ(r.ThroughputBytesPerSecond(), 0);
  EXPECT_EQ(r.FilesPerSecond(), 0);
  EXPECT_EQ(r.Usage.CPUEfficiency(), 0);
  r.Usage.WallClockSeconds = 2;
  EXPECT_EQ(r.ThroughputBytesPerSecond(), 50);
  EXPECT_EQ(r.FilesPerSecond(), 1.5);
  EXPECT_EQ(r.Usage.CPUEfficiency(), 0.5);
}

// The two results are chosen to take different branches of the text output: one has all figures,
// the other has zeros and compressible data. The braces fill fields by position, so reordering the
// fields of these structs would shift values without an error wherever the types still fit.
Report fixedReport() {
  Report report;
  report.Title = "Holdrim Leistungsmessung (Umfang: klein)";
  report.Machine = {"linux", "amd64", 8, 2, "g++ 12.2.0, libstdc++ 20220819", 0};
  // The fraction of .891 s shows that the text report cuts to whole seconds: it prints 05:06:07
  // and does not round up to 08.
  report.GeneratedAt = *ParseRFC3339("2026-03-04T05:06:07.891Z");

  Result large;
  large.ScenarioName = "Eine große Quelle";
  large.Description = "Eine einzelne große Datei.";
  large.Data = {"inkompressible Zufallsdaten", 536870912, 1, false};
  // Wall clock, user and system time, then peak and allocated bytes, then collections. From these
  // the report derives 536870912 / 2.0 = 256.0 MiB/s and (3.25 + 0.5) / 2.0 = 1.875, printed as
  // 1.9 cores.
  large.Usage = {2.0, 3.25, 0.5, 52428800, 1073741824, 0};
  large.BytesProcessed = 536870912;
  large.BytesStored = 537000000;
  // One file in 2 s is a rate of 0.5, which appears as 0 in the report because the rate is printed
  // without decimals.
  large.FilesProcessed = 1;
  report.Results.push_back(large);

  Result concurrent;
  concurrent.ScenarioName = "Mehrere gleichzeitige Aufträge";
  concurrent.Description = "4 Sicherungen gleichzeitig, jede in ein eigenes Repository.";
  // Marked as compressible, so the report gives a reason in place of a throughput. Stored bytes
  // and file count stay at zero, and their two lines are left out altogether.
  concurrent.Data = {"Daten", 2048, 0, true};
  concurrent.Usage = {0.25, 0, 0, 512, 0, 0};
  concurrent.BytesProcessed = 2048;
  concurrent.AddNote("Erster Hinweis.");
  concurrent.AddNote("Zweiter Hinweis.");
  report.Results.push_back(concurrent);

  report.AddSkipped("Netzwerkdurchsatz", "Kein Netz.");
  report.AddSkipped("Langsames Repository", "Kein langsames Ziel.");
  return report;
}

TEST(WriteText, ReportByteForByte) {
  StringWriter out;
  fixedReport().WriteText(out);
  // Alignment, blank lines and umlauts all count here. A blank line follows each result, and one
  // more precedes the list of skipped scenarios.
  EXPECT_EQ(out.text,
            "Holdrim Leistungsmessung (Umfang: klein)\n"
            "========================================\n"  // one "=" per byte of the title: 40
            "\n"
            "Maschine:  linux/amd64, 8 Kerne (genutzt: 2), g++ 12.2.0, libstdc++ 20220819\n"
            "Gemessen:  2026-03-04T05:06:07Z\n"
            "\n"
            "Eine große Quelle\n"
            "  Eine einzelne große Datei.\n"
            "  Daten:      inkompressible Zufallsdaten (512.0 MiB, 1 Dateien)\n"
            "  Dauer:      2.00 s\n"
            "  Durchsatz:  256.0 MiB/s\n"
            "  Objekte:    1 (0 je Sekunde)\n"
            "  Abgelegt:   512.1 MiB\n"
            "  CPU:        3.25 s Programm + 0.50 s System (1.9 Kerne ausgelastet)\n"
            "  Speicher:   50.0 MiB Höchststand, 1.0 GiB angefordert, 0 Bereinigungen\n"
            "\n"
            "Mehrere gleichzeitige Aufträge\n"
            "  4 Sicherungen gleichzeitig, jede in ein eigenes Repository.\n"
            "  Daten:      Daten (2.0 KiB, 0 Dateien)\n"
            "  Dauer:      0.25 s\n"
            "  Durchsatz:  nicht ausgewiesen (komprimierbare Daten — die Zahl beschriebe die Kompression)\n"
            "  CPU:        0.00 s Programm + 0.00 s System (0.0 Kerne ausgelastet)\n"
            "  Speicher:   512 B Höchststand, 0 B angefordert, 0 Bereinigungen\n"
            "  Hinweis:    Erster Hinweis.\n"
            "  Hinweis:    Zweiter Hinweis.\n"
            "\n"
            "\n"
            "Nicht gemessen\n"
            "--------------\n"
            "  Netzwerkdurchsatz\n"
            "    Kein Netz.\n"
            "  Langsames Repository\n"
            "    Kein langsames Ziel.\n");
}

TEST(WriteText, MemoryLimitLineAndNoSkippedList) {
  Report report = fixedReport();
  report.Results.clear();
  report.Skipped.clear();
  // With a limit of 0, as in the test above, the line is left out; a value above 0 puts it between
  // machine and time. The empty list of skipped scenarios likewise drops its heading.
  report.Machine.MemoryLimitBytes = 268435456;
  StringWriter out;
  report.WriteText(out);
  EXPECT_EQ(out.text,
            "Holdrim Leistungsmessung (Umfang: klein)\n"
            "========================================\n\n"
            "Maschine:  linux/amd64, 8 Kerne (genutzt: 2), g++ 12.2.0, libstdc++ 20220819\n"
            "Speichergrenze: 256.0 MiB\n"
            "Gemessen:  2026-03-04T05:06:07Z\n\n");
}

TEST(ResultJSON, NamesAndOmissions) {
  // Copies the result out of the temporary report, which is gone at the end of this statement. A
  // reference to the element would dangle.
  Result r = fixedReport().Results[1];
  r.MeasuredAt = *ParseRFC3339("2026-03-04T05:06:08Z");
  r.Machine = fixedReport().Machine;
  // Comparing the dumped string fixes the order of the keys as well as their names. Zero figures
  // such as bytes_stored are still written, whereas a memory limit of 0 is omitted. The processor
  // limit and the compiler text appear under go_max_procs and go_version.
  EXPECT_EQ(
      ToJSON(r).dump(),
      R"({"scenario":"Mehrere gleichzeitige Aufträge",)"
      R"("description":"4 Sicherungen gleichzeitig, jede in ein eigenes Repository.",)"
      R"("machine":{"operating_system":"linux","architecture":"amd64","logical_cpus":8,"go_max_procs":2,)"
      R"("go_version":"g++ 12.2.0, libstdc++ 20220819"},)"
      R"("data":{"description":"Daten","total_bytes":2048,"file_count":0,"compressible":true},)"
      R"("usage":{"wall_clock_seconds":0.25,"user_cpu_seconds":0.0,"system_cpu_seconds":0.0,)"
      R"("peak_memory_bytes":512,"allocated_bytes":0,"garbage_collections":0},)"
      R"("bytes_processed":2048,"bytes_stored":0,"files_processed":0,)"
      R"("notes":["Erster Hinweis.","Zweiter Hinweis."],"measured_at":"2026-03-04T05:06:08Z"})");
  // Swaps both optional parts around: the notes, now empty, lose their key, and the memory limit,
  // now set, gains one.
  r.Notes.clear();
  r.Machine.MemoryLimitBytes = 268435456;
  const auto j = ToJSON(r);
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_EQ(j["machine"]["memory_limit_bytes"], 268435456);
  EXPECT_EQ(ToJSON(SkippedScenario{"N", "R"}).dump(), R"({"name":"N","reason":"R"})");
}

TEST(Recorder, MeasuresProcessorTimeAndHeap) {
  auto recorder = StartRecording();
  std::vector<char*> blocks;
  // Being volatile, it forces each addition to be carried out; otherwise the compiler could drop
  // the loop body as having no effect.
  volatile uint64_t sink = 0;
  // Busy until the process has used 100 ms of processor time, however busy the machine is.
  auto cpuNow = [] {
    timespec ts;
    // Counts the processor time of the whole process, so time spent waiting while other programs
    // run does not bring the loop closer to its end.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  const double until = cpuNow() + 0.1;
  while (cpuNow() < until) {
    for (int i = 0; i < 1000; ++i) sink = sink + static_cast<uint64_t>(i) * 7;
  }
  // 64 blocks of 65536 bytes make 4 MiB. They must be allocated after the start and freed only
  // after Stop, or the peak check below would lose its basis.
  for (int i = 0; i < 64; ++i) blocks.push_back(new char[1 << 16]);
  const ResourceUsage usage = recorder->Stop();
  for (char* b : blocks) delete[] b;
  // Slightly below the 0.1 s spent above, to leave room for differences between the clocks. The
  // loop runs on a single thread, so it needs at least as much wall-clock time as processor time.
  EXPECT_GE(usage.WallClockSeconds, 0.09);
  EXPECT_GE(usage.UserCPUSeconds + usage.SystemCPUSeconds, 0.09);
  EXPECT_GE(usage.PeakMemoryBytes, 64 << 16);  // the blocks are still held at the final reading
  EXPECT_EQ(usage.GarbageCollections, 0);
}

TEST(CurrentMachine, DescribesThisProcess) {
  const MachineProfile m = CurrentMachine();
  // The two names are fixed expectations, so this test passes only on 64-bit x86 Linux.
  EXPECT_EQ(m.OperatingSystem, "linux");
  EXPECT_EQ(m.Architecture, "amd64");
  EXPECT_GE(m.LogicalCPUs, 1);
  EXPECT_GE(m.ProcessorLimit, 1);
  // The limit may be lower than the number of logical processors, but never higher and never zero.
  EXPECT_LE(m.ProcessorLimit, m.LogicalCPUs);
  EXPECT_FALSE(m.RuntimeVersion.empty());
  EXPECT_EQ(m.MemoryLimitBytes, 0);
}

}  // namespace
}  // namespace holdrim::benchmark
