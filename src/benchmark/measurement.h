// The records of one benchmark measurement: the machine it ran on, the data it backed up, what the run
// cost, and the checks that decide whether its figures can be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace holdrim::benchmark {

struct MachineProfile {
  std::string OperatingSystem;   // the system the program was built for ("linux")
  std::string Architecture;      // the processor architecture it was built for ("amd64")
  int LogicalCPUs = 0;           // logical processors usable by the process
  int ProcessorLimit = 0;        // processors the process may run on right now
  std::string RuntimeVersion;    // compiler and C++ runtime the program was built with
  int64_t MemoryLimitBytes = 0;  // the process's memory limit where one is in force, else 0
};

struct DataShape {
  std::string Description;
  int64_t TotalBytes = 0;
  int FileCount = 0;
  bool Compressible = false;
};

struct ResourceUsage {
  double WallClockSeconds = 0;
  double UserCPUSeconds = 0;
  double SystemCPUSeconds = 0;
  int64_t PeakMemoryBytes = 0;     // highest heap in use seen during the run
  int64_t AllocatedBytes = 0;      // bytes allocated during the run, freed ones included
  int64_t GarbageCollections = 0;  // reclamation cycles; always 0 without a collector

  // Processors busy on average: (user + system) / wall clock, 0 without elapsed time.
  double CPUEfficiency() const;
};

struct Result {
  std::string ScenarioName;
  std::string Description;
  MachineProfile Machine;
  DataShape Data;
  ResourceUsage Usage;
  int64_t BytesProcessed = 0;
  int64_t BytesStored = 0;
  int FilesProcessed = 0;
  std::vector<std::string> Notes;
  TimePoint MeasuredAt{};

  // Why the figures are not trustworthy, or nothing: compressible data with a throughput, or a run
  // shorter than half a second.
  Status Validate() const;
  void AddNote(std::string note) { Notes.push_back(std::move(note)); }
  double ThroughputBytesPerSecond() const;
  double FilesPerSecond() const;
};

struct SkippedScenario {
  std::string Name;
  std::string Reason;
};

// The running process's machine profile; MemoryLimitBytes stays 0 (callers set it where they know one).
MachineProfile CurrentMachine();

// Logical processors the process may use (its processor affinity), at least 1.
int UsableProcessorCount();

// "g++ 12.2.0, libstdc++ 20220819"-style text naming the compiler and C++ runtime of this build.
std::string RuntimeVersion();

// The process's memory limit in force (the address-space limit), or 0 when there is none; limits of
// 2^62 bytes and more count as none.
int64_t ProcessMemoryLimit();

}  // namespace holdrim::benchmark
