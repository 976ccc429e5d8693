// How a writer lock's holder is judged from this machine, shared by the lock of a local repository and
// the lease of one in object storage. Internal to the package.
#pragma once

#include <string>

#include "common/error.h"
#include "common/filesystem.h"
#include "repository/internal/format.h"
#include "repository/lock.h"

namespace holdrim::repository {

// The error for a lock that is held, naming its holder and how the lock is cleared. `held`: a lock that
// counts as stale, but someone keeps it (flock on a local lock file).
Error describeExistingLock(const LockHolder& holder, bool held = false);

namespace internal {

// This machine's host name and boot identifier (empty when unknown).
std::string lockHostName();
std::string lockBootID(FileSystem& fs);
// What a lock of this process records: its number, host, boot identifier, start time, and now.
lockInformation ownLockInformation(FileSystem& fs);
// The holder recorded in `info`, which ran on this machine: Stale (with the reason) when its process is
// gone or the machine was started again since, Live otherwise; Unreadable for an impossible process number.
LockHolder judgeProcess(FileSystem& fs, const lockInformation& info);

}  // namespace internal
}  // namespace holdrim::repository
