// Internal to package agent: the file-name extension counts of a backup run's source information.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/discovery.h"

namespace holdrim::agent {

// Number of discovered files per lower-cased file-name extension ("(ohne)" without one); more than 20
// extensions are folded by keepMostFrequentExtensions.
std::map<std::string, int64_t> countFileExtensions(const std::vector<DiscoveredEntry>& entries);
// The 20 most frequent extensions (ties by name), the rest summed up under "(weitere)".
std::map<std::string, int64_t> keepMostFrequentExtensions(const std::map<std::string, int64_t>& counts);

// Counts files per extension as a walk gives them, holding one count per distinct extension; past 10,000
// of them the rarer half is folded into one count, which the result shows under "(weitere)".
class extensionCounter {
 public:
  void add(std::string_view relativePath);
  // As countFileExtensions gives them.
  std::map<std::string, int64_t> result() const;

 private:
  std::unordered_map<std::string, int64_t> counts_;
  int64_t folded_ = 0;
};

}  // namespace holdrim::agent
