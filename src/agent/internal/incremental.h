// Internal to package agent: the decision for one entry of change detection.
#pragma once

#include "agent/discovery.h"
#include "agent/incremental.h"
#include "common/time.h"
#include "repository/manifest.h"

namespace holdrim::agent {

// One entry against the parent's entry of the same path; `parentStartedAt` is the parent's start.
ChangeDecision compareAgainstParent(const repository::ManifestEntry& parent, TimePoint parentStartedAt,
                                    const DiscoveredEntry& current);

}  // namespace holdrim::agent
