// The seven measured backup scenarios of holdrim-bench and what they share: the scales, the run of one
// backup into a local repository, and the table that fixes their order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runner.h"
#include "benchmark/measurement.h"
#include "common/context.h"
#include "common/error.h"
#include "platform/logging/logging.h"
#include "platform/ratelimit/ratelimit.h"
#include "repository/repository.h"

namespace holdrim::bench {

// The sizes of one scale.
struct measurementScale {
  // All four sizes start at zero, so a default-constructed scale describes no work at all. The
  // scenarios receive the scale by const reference and cannot adjust it for the ones that follow.
  int64_t largeSourceBytes = 0;
  int smallFileCount = 0;
  // The 64-bit type matters when this is multiplied with smallFileCount: an int times an int64_t
  // is computed in 64 bits, so the total cannot overflow an int.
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
  // Scenarios that give the same key name the same repository directory, so a key may be shared
  // only where one scenario is meant to find the data of another.
  std::string repositoryKey;  // the repository directory is "repo-" + key
  std::string sourcePath;
  std::string backupSuffix;
  // Off by default. A scenario that builds on an earlier run has to set this and give the earlier
  // run's repositoryKey as well.
  bool reuseRepository = false;
  // Stays empty unless a scenario sets it; an empty pointer is also how the backup command
  // expresses that no rate limit was asked for.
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

// The seven functions below share the exact signature of ScenarioFunction. A changed parameter
// list in one of them no longer fits the pointer in the table and stops the build.
Result<benchmark::Result> measureLargeSource(const std::string& workDirectory, const measurementScale& scale,
                                             const logging::LoggerPtr& logger);
Result<benchmark::Result> measureManySmallFiles(const std::string& workDirectory,
                                                const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureDeduplicationRun(const std::string& workDirectory,
                                                  const measurementScale& scale,
                                                  const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConcurrentJobs(const std::string& workDirectory,
                                                const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureThrottledSource(const std::string& workDirectory,
                                                 const measurementScale& scale,
                                                 const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConstrainedCPU(const std::string& workDirectory,
                                                const measurementScale& scale,
                                                const logging::LoggerPtr& logger);
Result<benchmark::Result> measureConstrainedMemory(const std::string& workDirectory,
                                                   const measurementScale& scale,
                                                   const logging::LoggerPtr& logger);

struct measurement {
  std::string name;
  // A plain function pointer, so an entry can be a free function or a lambda without captures.
  // Whatever a scenario needs has to arrive through its three parameters.
  ScenarioFunction measure;
};
// The scenarios in the order they run; the second run over the large source relies on the first.
const std::vector<measurement>& scenarioTable();

// Takes the whole description as one struct, so a new setting with a default value leaves the
// existing scenarios compiling unchanged.
Result<benchmark::Result> runBackupScenario(const backupScenario& scenario);
// There is no Context parameter, so a caller cannot hand in a cancellation of its own, unlike with
// openOrCreateRepository. The result is the agent's run result, not yet a benchmark::Result.
Result<agent::BackupRunResult> performBackup(const std::string& repositoryPath, const std::string& sourcePath,
                                             const std::string& backupIdentifier,
                                             const ratelimit::LimiterPtr& limiter,
                                             const logging::LoggerPtr& logger);
Result<repository::LocalRepositoryPtr> openOrCreateRepository(const Context& ctx, const std::string& path,
                                                              const logging::LoggerPtr& logger);

}  // namespace holdrim::bench
