// The JSON forms of the agent's records (discovery results, change sets, backup run results), with the
// member names and omission rules other tools read them by. Members keep their declared order.
#pragma once

#include <nlohmann/json.hpp>

#include "agent/discovery.h"
#include "agent/incremental.h"
#include "agent/runner.h"

namespace holdrim::agent {

nlohmann::ordered_json ToJSON(const DiscoveredEntry& entry);
nlohmann::ordered_json ToJSON(const DiscoveryProblem& problem);
nlohmann::ordered_json ToJSON(const DiscoveryResult& result);
// A change set is written with its field names as keys ("Decisions", "DeletedPaths", ...).
nlohmann::ordered_json ToJSON(const ChangeSet& changes);
// The counts of a backup run's change detection, likewise with their field names as keys.
nlohmann::ordered_json ToJSON(const ChangeSummary& changes);
nlohmann::ordered_json ToJSON(const BackupRunResult& result);

}  // namespace holdrim::agent
