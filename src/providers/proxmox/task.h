// Following a Proxmox VE task to its end. Long operations (restoring an archive, starting a guest) answer
// at once with a task identifier (UPID) while the work runs on a node; `WaitForTask` of `Client` polls the
// task's status at a fixed interval until it has stopped, shows every status to an optional observer,
// honours a time limit and the caller's cancellation, and never stops or otherwise touches the task.
// A task that stops without success becomes a `TaskFailedError` with the first lines of its log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "providers/proxmox/client.h"

namespace holdrim::proxmox {

// A task identifier exactly as the API returned it:
// "UPID:<node>:<pid>:<pstart>:<starttime>:<type>:<object>:<user>:".
using TaskIdentifier = std::string;

inline constexpr std::chrono::seconds kDefaultTaskPollInterval{2};
inline constexpr int kTaskLogTailLimit = 25;

extern const Error
    ErrMalformedTaskIdentifier;  // "die aufgabenkennung von proxmox hat eine unerwartete gestalt"

// The status answer of a task.
struct TaskStatus {
  std::string Status;      // "running" while the task runs, "stopped" once it has ended
  std::string ExitStatus;  // result text of an ended task
  std::string TaskType;
  std::string NodeName;
  int64_t StartTime = 0;  // seconds since the epoch

  // Status is exactly "stopped".
  bool IsFinished() const;
  // Finished, and the exit status begins with "OK" or is a warnings count ("WARNINGS: 3"): Proxmox VE ends
  // a task that completed its work but logged warnings with the count instead of "OK".
  bool IsSuccessful() const;
  // Successful, and the exit status is not exactly "OK"; the restore turns it into a note.
  bool HasWarnings() const;
};

// A task that stopped without success; found in a chain with As<TaskFailedError>.
struct TaskFailedError {
  ::holdrim::proxmox::TaskIdentifier TaskIdentifier;
  std::string TaskType;  // from the identifier
  std::string ExitStatus;
  std::vector<std::string> LogTail;  // the task log's non-blank lines, possibly none

  // "die proxmox-aufgabe %s (%s) scheiterte: %s", then the log lines, each on its own row, indented.
  std::string Text() const;
};

// Called with every status read, in order, before the status is judged.
using TaskObserver = std::function<void(const TaskStatus&)>;

// How a wait ended: the last status read (none when no status could be read) and, unless the task
// succeeded, the error: ErrMalformedTaskIdentifier, a failed status request, a TaskFailedError, or the end
// of the context or time limit (the task then keeps running on the node).
struct TaskWaitResult {
  std::optional<TaskStatus> Last;
  std::optional<Error> Err;
};

}  // namespace holdrim::proxmox
