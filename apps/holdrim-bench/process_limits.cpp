// The process limits of the constrained scenarios: processor affinity of every thread and the
// address-space limit, each put back exactly as it was.

#include "process_limits.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace holdrim::bench {

// The processor affinity of every thread of the process, as it was before the limit, and the affinity of
// the imposing thread, which threads started under the limit get when it ends.
struct ProcessorLimit::Saved {
  std::vector<std::pair<pid_t, cpu_set_t>> threads;
  cpu_set_t imposer;
};

namespace {

std::vector<pid_t> processThreads() {
  std::vector<pid_t> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (struct dirent* ent = ::readdir(dir)) {
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      tids.push_back(static_cast<pid_t>(std::stol(std::string(name))));
    }
    ::closedir(dir);
  }
  if (tids.empty()) tids.push_back(0);
  return tids;
}

}  // namespace

Result<ProcessorLimit> ProcessorLimit::Impose(int processors) {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof current, &current) != 0) {
    return Fail(
        Wrap(ErrnoError("sched_getaffinity", errno), "die prozessorgrenze liess sich nicht setzen: %w"));
  }
  // The first `processors` of the processors the program may use now.
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  ProcessorLimit limit;
  limit.saved_ = new Saved();
  limit.saved_->imposer = current;
  // Affinity belongs to each thread: every running thread is limited, and threads started later inherit
  // the limit from the thread that starts them.
  for (pid_t tid : processThreads()) {
    cpu_set_t before;
    CPU_ZERO(&before);
    if (sched_getaffinity(tid, sizeof before, &before) != 0) continue;  // the thread has ended
    if (sched_setaffinity(tid, sizeof limited, &limited) != 0) {
      const int e = errno;
      if (e == ESRCH) continue;
      return Fail(
          Wrap(ErrnoError("sched_setaffinity", e), "die prozessorgrenze liess sich nicht setzen: %w"));
    }
    limit.saved_->threads.emplace_back(tid, before);
  }
  return limit;
}

ProcessorLimit::ProcessorLimit(ProcessorLimit&& other) noexcept : saved_(other.saved_) {
  other.saved_ = nullptr;
}

ProcessorLimit::~ProcessorLimit() {
  if (saved_ == nullptr) return;
  // Threads that outlive the limit get their former affinity back; those started under it (and still
  // running, such as a worker pool) get the affinity the process had, so no thread stays limited.
  for (pid_t tid : processThreads()) {
    const cpu_set_t* set = &saved_->imposer;
    for (const auto& [savedTid, savedSet] : saved_->threads) {
      if (savedTid == tid) {
        set = &savedSet;
        break;
      }
    }
    (void)sched_setaffinity(tid, sizeof *set, set);
  }
  delete saved_;
}

Result<MemoryLimit> MemoryLimit::Impose(int64_t bytes) {
  struct rlimit previous;
  if (getrlimit(RLIMIT_AS, &previous) != 0) {
    return Fail(Wrap(ErrnoError("getrlimit", errno), "die speichergrenze liess sich nicht setzen: %w"));
  }
  struct rlimit limited = previous;
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  if (previous.rlim_max != RLIM_INFINITY && previous.rlim_max < limited.rlim_cur) {
    limited.rlim_cur = previous.rlim_max;  // a stricter hard limit already in force stays in force
  }
  if (setrlimit(RLIMIT_AS, &limited) != 0) {
    return Fail(Wrap(ErrnoError("setrlimit", errno), "die speichergrenze liess sich nicht setzen: %w"));
  }
  MemoryLimit limit;
  limit.active_ = true;
  limit.previousSoft_ = previous.rlim_cur;
  limit.previousHard_ = previous.rlim_max;
  return limit;
}

MemoryLimit::MemoryLimit(MemoryLimit&& other) noexcept
    : active_(other.active_), previousSoft_(other.previousSoft_), previousHard_(other.previousHard_) {
  other.active_ = false;
}

MemoryLimit::~MemoryLimit() {
  if (!active_) return;
  struct rlimit previous {
    static_cast<rlim_t>(previousSoft_), static_cast<rlim_t>(previousHard_)
  };
  (void)setrlimit(RLIMIT_AS, &previous);
}

}  // namespace holdrim::bench
