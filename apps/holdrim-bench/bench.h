// The parts of holdrim-bench: the scales, the seven measured backup scenarios with their data
// preparation, and the command line that runs them in a fixed order and prints the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "benchmark/measurement.h"
#include "common/context.h"
#include "common/error.h"
#include "common/io.h"
#include "platform/logging/logging.h"
#include "platform/ratelimit/ratelimit.h"
#include "repository/repository.h"

namespace holdrim::bench {

// The program's version text; set when the program is built.
extern const char* const kVersion;
inline constexpr std::string_view kProgramName = "holdrim-bench";

// The sizes of one scale.
struct measurementScale {
  int64_t largeSourceBytes = 0;
  int smallFileCount = 0;
  int64_t smallFileBytes = 0;
  int concurrentJobs = 0;
};

// "klein" or "voll", compared exactly.
Result<measurementScale> resolveScale(std::string_view word);

// Everything runBackupScenario needs for one single-backup scenario.
struct backupScenario {
  std::string name;
  std::string description;
  std::string workDirectory;
  std::string repositoryKey;  // the repository directory is "repo-" + key
  std::string sourcePath;
  std::string backupSuffix;
  bool reuseRepository = false;
  ratelimit::LimiterPtr limiter;
  std::string dataDescription;
  int64_t totalBytes = 0;
  int fileCount = 0;
  bool compressible = false;
  logging::LoggerPtr logger;
};

using ScenarioFunction = Result<benchmark::Result> (*)(const std::string& workDirectory,
                                                       const measurementScale& scale,
                                                       const logging::LoggerPtr& logger);

Result<benchmark::Result> measureLargeSource(const std::string& workDirectory, const measurementScale& scale,
                                             const logging::LoggerPtr& logger);
Result<benchmark::Result> measureManySmallFiles(const std::string& workDirectory, const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureDeduplicationRun(const std::string& workDirectory, const measurementScale& scale,
                                                  const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConcurrentJobs(const std::string& workDirectory, const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureThrottledSource(const std::string& workDirectory, const measurementScale& scale,
                                                 const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConstrainedCPU(const std::string& workDirectory, const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConstrainedMemory(const std::string& workDirectory, const measurementScale& scale,
                                                   const logging::LoggerPtr& logger);

struct measurement {
  std::string name;
  ScenarioFunction measure;
};
// The scenarios in the order they run; the second run over the large source relies on the first.
const std::vector<measurement>& scenarioTable();

Result<benchmark::Result> runBackupScenario(const backupScenario& scenario);
Result<agent::BackupRunResult> performBackup(const std::string& repositoryPath, const std::string& sourcePath,
                                             const std::string& backupIdentifier,
                                             const ratelimit::LimiterPtr& limiter, const logging::LoggerPtr& logger);
Result<repository::LocalRepositoryPtr> openOrCreateRepository(const Context& ctx, const std::string& path,
                                                              const logging::LoggerPtr& logger);
Status prepareIncompressibleFile(const std::string& path, int64_t size);
Status prepareManyFiles(const std::string& directory, int count, int64_t size);

// The process-wide limits the constrained scenarios impose and give back. Each returns an error when the
// limit cannot be set; the restore functions put back exactly what was there before.
class ProcessorLimit {
 public:
  static Result<ProcessorLimit> Impose(int processors);
  ProcessorLimit(ProcessorLimit&&) noexcept;
  ProcessorLimit& operator=(ProcessorLimit&&) = delete;
  ~ProcessorLimit();

 private:
  ProcessorLimit() = default;
  struct Saved;
  Saved* saved_ = nullptr;
};

class MemoryLimit {
 public:
  static Result<MemoryLimit> Impose(int64_t bytes);
  MemoryLimit(MemoryLimit&&) noexcept;
  MemoryLimit& operator=(MemoryLimit&&) = delete;
  ~MemoryLimit();

 private:
  MemoryLimit() = default;
  bool active_ = false;
  uint64_t previousSoft_ = 0;
  uint64_t previousHard_ = 0;
};

// The whole program after its name: version, flags, measurements and the report. Progress lines and
// flag messages go to `err`, the report to `out`. Returns the error to print, if any.
Status run(const std::vector<std::string>& args, Writer& out, Writer& err);
bool isVersionArgument(std::string_view arg);

// run() plus the error line "holdrim-bench: <error>"; the process's exit status.
int Main(const std::vector<std::string>& args, Writer& out, Writer& err);

}  // namespace holdrim::bench
