// Internal to package agent: the file-name extension counts of a backup run's source information.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/discovery.h"

namespace holdrim::agent {

// Number of discovered files per lower-cased file-name extension ("(ohne)" without one); more than 20
// extensions are folded by keepMostFrequentExtensions.
std::map<std::string, int64_t> countFileExtensions(const std::vector<DiscoveredEntry>& entries);
// The 20 most frequent extensions (ties by name), the rest summed up under "(weitere)".
std::map<std::string, int64_t> keepMostFrequentExtensions(const std::map<std::string, int64_t>& counts);

}  // namespace holdrim::agent
