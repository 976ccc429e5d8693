// Internal to package agent: the decision for one entry of change detection.
#pragma once

#include <memory>
#include <vector>

#include "agent/discovery.h"
#include "agent/incremental.h"
#include "common/time.h"
#include "repository/manifest.h"

namespace holdrim::agent {

// One entry against the parent's entry of the same path; `parentStartedAt` is the parent's start.
ChangeDecision compareAgainstParent(const repository::ManifestEntry& parent, TimePoint parentStartedAt,
                                    const DiscoveredEntry& current);

// Whether the list is in strictly ascending byte order of its paths, as the merge needs it.
bool inPathOrder(const std::vector<repository::ManifestEntry>& entries);
// The entries of a list in any order, given in ascending byte order of their paths, the later of two with
// the same path only. The list must outlive the reader.
std::unique_ptr<backupengine::ManifestEntryReader> pathOrderedEntries(
    const std::vector<repository::ManifestEntry>& entries);

}  // namespace holdrim::agent
