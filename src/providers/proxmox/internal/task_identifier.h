// Internal to package proxmox: the parts of a task identifier that the restore and the task wait use.
#pragma once

#include <string>

#include "common/error.h"
#include "providers/proxmox/task.h"

namespace holdrim::proxmox {

// The parts of a task identifier that are used.
struct TaskIdentifierParts {
  std::string Node;
  std::string TaskType;    // e.g. qmrestore, qmstart
  std::string TaskObject;  // usually the guest's numeric id
};

// Fails with ErrMalformedTaskIdentifier unless the text has at least 8 colon-separated parts and the first
// is exactly "UPID".
Result<TaskIdentifierParts> parseTaskIdentifier(const TaskIdentifier& task);

}  // namespace holdrim::proxmox
