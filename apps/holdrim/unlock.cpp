// `unlock`: removes a writer lock that was left behind: one of this machine whose process is gone, or with
// --force any lock, once the operator has made sure that nothing writes to the repository. The next writer
// takes a stale lock of this machine over by itself; unlock is for the locks it cannot judge (another host,
// an unreadable lock file) and for clearing a lock before anything else runs.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "repository/lock.h"
#include "support.h"

namespace holdrim::cli {

namespace {

using json = nlohmann::ordered_json;
using State = repository::LockHolder::State;

std::string stateWord(State s) {
  switch (s) {
    case State::Live:
      return "live";
    case State::Stale:
      return "stale";
    case State::OtherHost:
      return "other_host";
    case State::Unreadable:
      break;
  }
  return "unreadable";
}

// What was known of the holder, in a few words.
std::string stateText(const repository::LockHolder& h) {
  switch (h.Condition) {
    case State::Live:
      return "der prozess lief noch";
    case State::Stale:
      return h.Reason;
    case State::OtherHost:
      return "gehalten auf einem anderen rechner";
    case State::Unreadable:
      break;
  }
  return {};
}

}  // namespace

Status runUnlockCommand(const std::vector<std::string>& args, const CommandEnvironment& env) {
  FlagSet flags("unlock", *env.err);
  const CommonFlags common = defineCommonFlags(flags);
  bool* force = flags.Bool(
      "force", false, "Jede Sperre entfernen, auch die eines laufenden oder nicht zu beurteilenden Vorgangs");
  if (Status st = flags.Parse(args); !st) return st;
  if (!flags.Args().empty())
    return Fail(fmt::format("unerwartetes argument {}", Quote(flags.Args().front())));
  SignalCancel signals(env.base);
  const Context& ctx = signals.context();

  auto opened = openRepository(ctx, env, common, false);
  if (!opened) return Fail(opened.error());
  auto removed = repository::RemoveLock(ctx, *opened->repository, *force);
  if (!removed) return Fail(removed.error());
  (void)opened->repository->Close();

  if (*common.json) {
    json doc;
    doc["removed"] = removed->has_value();
    doc["forced"] = *force;
    if (*removed) {
      const repository::LockHolder& h = **removed;
      json lock;
      lock["state"] = stateWord(h.Condition);
      lock["process_id"] = h.ProcessID;
      lock["hostname"] = h.Hostname;
      lock["acquired_at"] = IsZeroTime(h.AcquiredAt) ? json(nullptr) : json(jsonTime(h.AcquiredAt));
      lock["reason"] = h.Reason;
      doc["lock"] = std::move(lock);
    } else {
      doc["lock"] = nullptr;
    }
    print(*env.out, commandJSON(env, doc));
  } else if (!*removed) {
    print(*env.out, "Keine Schreibsperre vorhanden; nichts zu entfernen\n");
  } else {
    const repository::LockHolder& h = **removed;
    std::string line =
        h.Condition == State::Stale ? "Verwaiste Schreibsperre entfernt: " : "Schreibsperre entfernt: ";
    line += h.Description();
    if (const std::string state = stateText(h); !state.empty()) line += " (" + state + ")";
    print(*env.out, line + "\n");
  }

  // With the lock gone, the catalog is completed as every writing command does it, under the lock for that
  // moment; a writer that took the lock meanwhile does it itself.
  if (*removed) {
    if (auto writable = openWritableRepository(ctx, env, common, false)) {
      (void)writable->repository->Close();
    } else if (!Is(writable.error(), repository::ErrRepositoryLocked)) {
      print(*env.err,
            fmt::format("holdrim: der katalog konnte nicht geprüft werden: {}\n", writable.error().Text()));
    }
  }
  return {};
}

}  // namespace holdrim::cli
