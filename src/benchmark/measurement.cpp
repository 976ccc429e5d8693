/*
 * Turns raw measurements into rates, decides whether a run's figures are usable, and describes the
 * machine and build. The rates share one guarded division. The processor count is taken once at
 * program start and again whenever a profile is built, so a profile shows both.
 */
#include "benchmark/measurement.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>

#include "common/system.h"

namespace holdrim::benchmark {

namespace {
double perSecond(double value, double seconds) {
  // Zero or negative time gives 0 instead of infinity or NaN, so reports can print the rate
  // unchecked.
  return seconds > 0 ? value / seconds : 0;
}

// The processors usable when the program started; later limits change only the current count.
const int startupProcessorCount = UsableProcessorCount();
}  // namespace

double ResourceUsage::CPUEfficiency() const {
  // With 3 s user and 1 s system time over 2 s of wall clock this gives 2.0 busy processors.
  return perSecond(UserCPUSeconds + SystemCPUSeconds, WallClockSeconds);
}

double Result::ThroughputBytesPerSecond() const {
  return perSecond(static_cast<double>(BytesProcessed), Usage.WallClockSeconds);
}

double Result::FilesPerSecond() const {
  return perSecond(static_cast<double>(FilesProcessed), Usage.WallClockSeconds);
}

Status Result::Validate() const {
  // Checked first, so a run that is also too short gets only this message. With no bytes processed
  // there is no throughput to mislead, and the check passes.
  if (Data.Compressible && BytesProcessed > 0) {
    return Fail(
        fmt::format("der lauf {} misst komprimierbare daten; ein durchsatz daraus beschreibt die "
                    "kompression, nicht die leistung",
                    Quote(ScenarioName)));
  }
  if (Usage.WallClockSeconds < 0.5) {
    return Fail(
        fmt::format("der lauf {} dauerte nur {:.3f} s; darunter bestimmt die messungenauigkeit das ergebnis",
                    Quote(ScenarioName), Usage.WallClockSeconds));
  }
  return {};
}

int UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 asks for the calling thread. The call can fail when the kernel's mask is larger than
  // cpu_set_t; 1 keeps the result usable as a count.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested before GCC.
  std::string compiler =
      fmt::format("clang++ {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "c++";
#endif
#if defined(__GLIBCXX__)
  return fmt::format("{}, libstdc++ {}", compiler, __GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  return fmt::format("{}, libc++ {}", compiler, _LIBCPP_VERSION);
#else
  return compiler;
#endif
}

MachineProfile CurrentMachine() {
  MachineProfile m;
  m.OperatingSystem = std::string(OperatingSystemName());
  m.Architecture = std::string(ArchitectureName());
  m.LogicalCPUs = startupProcessorCount;
  m.ProcessorLimit = UsableProcessorCount();
  m.RuntimeVersion = RuntimeVersion();
  return m;
}

int64_t ProcessMemoryLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0) return 0;
  // The limits are unsigned; cutting off at 2^62 also keeps the cast below from overflowing
  // int64_t.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t{1} << 62)) return 0;
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace holdrim::benchmark
