// The benchmark's German text report: a title, the machine, one block per measured scenario and the list
// of scenarios that are not measured, with their reasons.
#pragma once

#include <string>
#include <vector>

#include "benchmark/measurement.h"
#include "common/bytes.h"
#include "common/io.h"
#include "common/text.h"

namespace holdrim::benchmark {

struct Report {
  std::string Title;
  MachineProfile Machine;
  std::vector<Result> Results;
  std::vector<SkippedScenario> Skipped;
  TimePoint GeneratedAt{};

  void AddSkipped(std::string name, std::string reason) {
    Skipped.push_back(SkippedScenario{std::move(name), std::move(reason)});
  }
  // Writes the whole report; write errors are ignored.
  void WriteText(Writer& out) const;
};

// The report's byte counts use the shared form (common/bytes.h).
using holdrim::FormatBytes;

}  // namespace holdrim::benchmark
