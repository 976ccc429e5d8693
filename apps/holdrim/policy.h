// The keep rules of `forget`: which backups of a repository a policy of "the last N", "the newest of each
// of the last N days", weeks and months keeps. Each source (source type and identifier) is judged on its
// own, so that a policy never lets the backups of one source push out those of another. Days, weeks
// (Monday to Sunday, as ISO 8601 counts them) and months are those of UTC, like every time the program shows.
#pragma once

#include <string>
#include <vector>

#include "repository/catalog.h"

namespace holdrim::cli {

struct KeepPolicy {
  int Last = 0;
  int Daily = 0;
  int Weekly = 0;
  int Monthly = 0;
  // No rule keeps anything.
  bool KeepsNothing() const { return Last <= 0 && Daily <= 0 && Weekly <= 0 && Monthly <= 0; }
};

// The reasons a backup is kept, as the output names them.
inline constexpr const char* kReasonLast = "letzte";
inline constexpr const char* kReasonDaily = "täglich";
inline constexpr const char* kReasonWeekly = "wöchentlich";
inline constexpr const char* kReasonMonthly = "monatlich";

struct PolicyDecision {
  const repository::CatalogEntry* Entry = nullptr;
  bool Keep = false;
  std::vector<std::string> Reasons;  // the rules that keep it, in the order last, daily, weekly, monthly
};

// One decision per entry, in the order of the entries. Within a source the newest backup counts first
// (completion time; equal times in ascending order of the identifier, as the catalog sorts them): "last"
// keeps the first N; "daily" keeps the first backup of each of the first N days that have any, and so on.
std::vector<PolicyDecision> ApplyKeepPolicy(const std::vector<repository::CatalogEntry>& entries,
                                            const KeepPolicy& policy);

}  // namespace holdrim::cli
