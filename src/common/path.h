// Small file-system helpers shared by the programs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/error.h"

namespace holdrim {

// Flushes a directory's entries to stable storage (open read-only, fsync, close). Errors read
// "open <path>: ..." or "sync <path>: ...".
Status SyncDirectory(const std::string& path);

// Creates the directory and its missing parents with the mode; an existing directory is fine, an existing
// non-directory fails with "mkdir <path>: not a directory". After each directory it really creates, the
// directory's parent is flushed with `syncParent` (SyncDirectory unless given), so that a crash cannot
// lose the new entry while files written into it survive; nothing is flushed when everything existed.
Status MakeDirectoryAll(const std::string& path, mode_t mode,
                        const std::function<Status(const std::string& parent)>& syncParent = nullptr);

}  // namespace holdrim
