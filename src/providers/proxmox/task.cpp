// Task tracking: parsing task identifiers, polling a task's status until it stops, and the error of a
// failed task with its log excerpt.
#include "providers/proxmox/task.h"

#include <fmt/format.h>

#include <regex>

#include "common/text.h"
#include "providers/providers.h"
#include "providers/proxmox/internal/answer_fields.h"
#include "providers/proxmox/internal/task_identifier.h"

namespace holdrim::proxmox {

using nlohmann::json;

const Error ErrMalformedTaskIdentifier("die aufgabenkennung von proxmox hat eine unerwartete gestalt");

namespace {

// Proxmox VE's exit status of a task that did its work but logged warnings: "WARNINGS: <count>".
bool isWarningsCount(std::string_view exitStatus) {
  static const std::regex re("^WARNINGS: [0-9]+$");
  return std::regex_match(exitStatus.begin(), exitStatus.end(), re);
}

Status readTaskStatus(const json& data, TaskStatus& out) {
  out = TaskStatus{};  // a retried attempt starts afresh
  Status st = answer::requireObject(data);
  (st) && (st = answer::readString(data, "status", out.Status)) &&
      (st = answer::readString(data, "exitstatus", out.ExitStatus)) &&
      (st = answer::readString(data, "type", out.TaskType)) &&
      (st = answer::readString(data, "node", out.NodeName)) &&
      (st = answer::readInteger(data, "starttime", out.StartTime));
  return st;
}

// Consecutive status answers without a usable status after which the wait gives up.
constexpr int kMaximumUnusableTaskAnswers = 3;

// At most the first 64 bytes of a text quoted in a message.
std::string shortened(const std::string& text) {
  return text.size() <= 64 ? text : text.substr(0, 64) + "...";
}

// Ends a derived context when the scope is left, so that its registration with the parent goes away.
struct CancelOnExit {
  std::optional<Context> ctx;
  ~CancelOnExit() {
    if (ctx) ctx->Cancel();
  }
};

// The wait ended early (time limit or cancellation): the task itself goes on on the node.
Error waitEnded(const std::string& shownTask, const Error& cause) {
  return Wrap(cause,
              "das warten auf die aufgabe {} wurde beendet, die aufgabe läuft auf dem knoten weiter: %w",
              shownTask);
}

Error statusUnreadable(const std::string& shownTask, const Error& cause) {
  return Wrap(cause, "der stand der aufgabe {} war nicht abrufbar: %w", shownTask);
}

// `count` answers in a row named no usable status; `last` is the last one's.
Error noUsableStatus(int count, const std::string& last) {
  return Error(fmt::format("proxmox nannte {} mal in folge keinen gueltigen zustand der aufgabe (zuletzt {})",
                           count, last.empty() ? std::string("keinen") : Quote(shortened(last))));
}

}  // namespace

bool TaskStatus::IsFinished() const {
  return Status == "stopped";
}

bool TaskStatus::IsSuccessful() const {
  return IsFinished() && (ExitStatus.starts_with("OK") || isWarningsCount(ExitStatus));
}

bool TaskStatus::HasWarnings() const {
  return IsSuccessful() && ExitStatus != "OK";
}

std::string TaskFailedError::Text() const {
  // Everything here comes from the node; a control character in it must neither steer the operator's
  // terminal nor start a line of its own.
  using providers::PrintableText;
  std::string text = fmt::format("die proxmox-aufgabe {} ({}) scheiterte: {}", PrintableText(TaskIdentifier),
                                 PrintableText(TaskType), PrintableText(ExitStatus));
  if (!LogTail.empty()) {
    text += "\nLetzte Protokollzeilen:\n  ";
    for (size_t i = 0; i < LogTail.size(); ++i) {
      if (i > 0) text += "\n  ";
      text += PrintableText(LogTail[i]);
    }
  }
  return text;
}

Result<TaskIdentifierParts> parseTaskIdentifier(const TaskIdentifier& task) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = task.find(':', start);
    parts.push_back(task.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The node part goes into the status path: a name that would lead to another endpoint is no node.
  if (parts.size() < 8 || parts[0] != "UPID" || !NameSegment("knotenname", parts[1])) {
    return Fail(Wrap(ErrMalformedTaskIdentifier, "%w: {}", Quote(task)));
  }
  return TaskIdentifierParts{parts[1], parts[5], parts[6]};
}

std::vector<std::string> Client::fetchTaskLogTail(const Context& ctx, const std::string& node,
                                                  const std::string& task) const {
  const std::string path = fmt::format("/nodes/{}/tasks/{}/log?limit={}&start=0", EscapePathSegment(node),
                                       EscapePathSegment(task), kTaskLogTailLimit);
  std::vector<std::string> lines;
  const DataDecoder decode = [&](const json& data) -> Status {
    lines.clear();
    if (!data.is_array())
      return Fail(std::string("json: eine liste wurde erwartet, gefunden: ") + data.type_name());
    for (const auto& entry : data) {
      if (entry.is_null()) continue;
      Status st = answer::requireObject(entry);
      int64_t n = 0;
      std::string t;
      (st) && (st = answer::readInteger(entry, "n", n)) && (st = answer::readString(entry, "t", t));
      if (!st) return st;
      const std::string_view line = TrimSpace(t);
      if (!line.empty()) lines.emplace_back(line);
      // A server that ignores the limit does not get more lines into the error than were asked for.
      if (lines.size() == static_cast<size_t>(kTaskLogTailLimit)) break;
    }
    return {};
  };
  if (Status st = get(ctx, path, &decode); !st) {
    logger_->Debug("das aufgabenprotokoll war nicht abrufbar",
                   {logging::A("aufgabe", task), logging::A("grund", st.error())});
    return {};
  }
  return lines;
}

TaskWaitResult Client::WaitForTask(const Context& ctx, const std::string& task, Duration pollInterval,
                                   Duration timeLimit, const TaskObserver& observer) const {
  TaskWaitResult out;
  auto parts = parseTaskIdentifier(task);
  if (!parts) {
    out.Err = parts.error();
    return out;
  }
  if (pollInterval <= Duration::zero()) pollInterval = kDefaultTaskPollInterval;

  CancelOnExit release;
  Context waitCtx = ctx;
  if (timeLimit > Duration::zero()) {
    release.ctx = ctx.WithTimeout(timeLimit);
    waitCtx = *release.ctx;
  }
  const std::string statusPath =
      fmt::format("/nodes/{}/tasks/{}/status", EscapePathSegment(parts->Node), EscapePathSegment(task));
  const std::string shownTask = providers::PrintableText(task);
  // Answers in a row whose status is neither "running" nor "stopped" (none at all, null, another word).
  int unusable = 0;

  logger_->Debug(
      "warte auf proxmox-aufgabe",
      {logging::A("aufgabe", task), logging::A("art", parts->TaskType), logging::A("knoten", parts->Node)});
  for (;;) {
    TaskStatus status;
    const DataDecoder decode = [&](const json& data) { return readTaskStatus(data, status); };
    if (Status st = get(waitCtx, statusPath, &decode); !st) {
      // A request cut short by the time limit or the caller's cancellation ends the wait like a cut-short
      // sleep does: the task is still running and the operator is told so.
      if (auto done = waitCtx.Err(); done && Is(st.error(), *done)) {
        out.Err = waitEnded(shownTask, st.error());
      } else {
        out.Err = statusUnreadable(shownTask, st.error());
      }
      return out;
    }
    if (status.Status != "running" && !status.IsFinished()) {
      // Only "running" is a reason to go on waiting: an answer that names no usable status would keep
      // the wait alive for ever. A few in a row end it.
      if (++unusable >= kMaximumUnusableTaskAnswers) {
        out.Err = statusUnreadable(shownTask, noUsableStatus(unusable, status.Status));
        return out;
      }
    } else {
      unusable = 0;
      out.Last = status;
      if (observer) observer(status);
    }
    if (unusable == 0 && status.IsFinished()) {
      if (status.IsSuccessful()) {
        logger_->Debug("proxmox-aufgabe beendet",
                       {logging::A("aufgabe", task), logging::A("ergebnis", status.ExitStatus)});
        return out;
      }
      TaskFailedError failed;
      failed.TaskIdentifier = task;
      failed.TaskType = parts->TaskType;
      failed.ExitStatus = status.ExitStatus;
      // The excerpt is read under the caller's own context: a spent time limit must not cost it.
      failed.LogTail = fetchTaskLogTail(ctx, parts->Node, task);
      out.Err = MakeTypedError(std::move(failed));
      return out;
    }
    Status waited = taskPollWait_ ? taskPollWait_(waitCtx, pollInterval) : waitCtx.Wait(pollInterval);
    if (!waited) {
      out.Err = waitEnded(shownTask, waited.error());
      return out;
    }
  }
}

}  // namespace holdrim::proxmox
