// What prune learns from the backup engine: the data chunks the entries of a backup refer to, read through
// its entry stream one entry at a time (format 2), or from the manifest's own list (format 1).
#pragma once

#include <memory>

#include "repository/maintenance.h"
#include "repository/repository.h"

namespace holdrim::backupengine {

// Reads the entry streams of the repository's backups; `secrets` opens the data key of encrypted backups
// (may be null: such a backup then cannot be read, and prune refuses with the reason).
std::shared_ptr<repository::EntryReferences> NewEntryReferences(
    repository::LocalRepositoryPtr repository, std::shared_ptr<const repository::SecretSealer> secrets);

}  // namespace holdrim::backupengine
