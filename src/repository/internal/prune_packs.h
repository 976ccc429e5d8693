// Prune of a repository of format 2 (prune_packs.cpp), and what it shares with the prune of format 1
// (maintenance.cpp). Internal to the package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/text.h"
#include "repository/local.h"
#include "repository/maintenance.h"

namespace holdrim::repository::internal {

// The backups prune reads: the identifiers of the manifests, in ascending order, and the retention dates
// the catalog records for them.
struct backupsToPrune {
  std::vector<std::string> ids;
  std::map<std::string, TimePoint> catalogRetention;
};

// Loads the catalog (rebuilt or completed as a writing command does; a dry run reads the file as it is and
// changes nothing) and lists the manifests. Refuses while the catalog lists a backup whose manifest is
// missing: as long as nobody knows which chunks it needs, nothing goes.
Result<backupsToPrune> listBackupsToPrune(const Context& ctx, LocalRepository& repository, bool dryRun);

// Everything of prune after an interrupted forget was finished (format 2). `result` comes in with what that
// finishing removed.
Result<PruneResult> prunePacked(const Context& ctx, LocalRepository& repository, const PruneOptions& options,
                                PruneResult result);

}  // namespace holdrim::repository::internal
