// The JSON forms of the benchmark records, with the member names other tools read them by.
#pragma once

#include <nlohmann/json.hpp>

#include "benchmark/measurement.h"

namespace holdrim::benchmark {

nlohmann::ordered_json ToJSON(const MachineProfile& machine);
nlohmann::ordered_json ToJSON(const Result& result);
nlohmann::ordered_json ToJSON(const SkippedScenario& skipped);

}  // namespace holdrim::benchmark
