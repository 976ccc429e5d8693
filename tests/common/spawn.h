// Runs the programs under test as real processes, the one way every suite does it: exactly the given
// arguments and environment (nothing is inherited), an optional standard input, standard output and error
// captured in files or thrown away, an optional root directory, and waits that end the process after a time
// limit or once a condition holds. A process still running when its handle goes away is killed and reaped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace holdrim::testing {

struct SpawnOptions {
  // The whole environment of the process.
  std::map<std::string, std::string> environment;
  // Becomes standard input (through a file); without it the process shares the test's standard input.
  std::optional<std::string> input;
  bool captureOutput = true;     // false: standard output goes to /dev/null
  bool captureError = true;      // false: standard error goes to /dev/null
  bool errorIntoOutput = false;  // standard error goes into the file of standard output, in order
  // Not empty: the process runs with this directory as its root (the program's path is taken inside it).
  std::string root;
};

// How a process ended.
struct ProcessEnd {
  int status = 0;  // as waitpid reports it
  bool exited() const { return WIFEXITED(status); }
  // The exit status, or -1 when a signal ended the process.
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // The signal that ended the process, or 0.
  int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

class Process {
 public:
  // Starts `program` with `args` after its name; started() tells whether that worked.
  Process(const std::string& program, const std::vector<std::string>& args,
          const SpawnOptions& options = {}) {
    char scratch[] = "/tmp/holdrim-process-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return;
    scratch_ = scratch;
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : options.environment) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The descriptors the process gets: opened here, so that the child only moves them into place.
    int in = -1;
    if (options.input) {
      std::ofstream(scratch_ + "/in", std::ios::binary) << *options.input;
      in = ::open((scratch_ + "/in").c_str(), O_RDONLY | O_CLOEXEC);
    }
    const auto target = [&](bool capture, const char* name) {
      return capture ? ::open((scratch_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                     : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    };
    const int out = target(options.captureOutput, "out");
    const int err = options.errorIntoOutput ? -1 : target(options.captureError, "err");
    if (options.root.empty()) {
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
      posix_spawn_file_actions_adddup2(&actions, out, 1);
      posix_spawn_file_actions_adddup2(&actions, err >= 0 ? err : out, 2);
      pid_t pid = 0;
      const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&actions);
      if (spawned == 0) pid_ = pid;
    } else {
      const std::string root = options.root;
      const pid_t pid = ::fork();
      if (pid == 0) {  // only async-signal-safe calls from here on
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err >= 0 ? err : out, 2);
        if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      if (pid > 0) pid_ = pid;
    }
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), scratch_(std::exchange(other.scratch_, {})) {}
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (pid_ > 0) (void)Kill();
    if (!scratch_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_, ec);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Signal(int number) const {
    if (pid_ > 0) ::kill(pid_, number);
  }

  // Waits for the end.
  ProcessEnd Wait() {
    ProcessEnd end;
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), &end.status, 0);
    return end;
  }

  // Waits until the process ends, `limit` has passed or `stop` returns true, looking every `poll`. Nullopt
  // when the process is still running: it goes on until Kill or the end of the handle.
  std::optional<ProcessEnd> WaitFor(std::chrono::nanoseconds limit, std::chrono::nanoseconds poll,
                                    const std::function<bool()>& stop = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ProcessEnd end;
      if (pid_ <= 0) return end;
      if (::waitpid(pid_, &end.status, WNOHANG) == pid_) {
        pid_ = -1;
        return end;
      }
      if (std::chrono::steady_clock::now() >= until || (stop && stop())) return std::nullopt;
      std::this_thread::sleep_for(poll);
    }
  }

  // Kills the process with SIGKILL and waits for its end (which may have come first).
  ProcessEnd Kill() {
    Signal(SIGKILL);
    return Wait();
  }

  // What the process wrote so far on standard output and error (when captured).
  std::string Out() const { return readScratch("out"); }
  std::string Err() const { return readScratch("err"); }

 private:
  std::string readScratch(const char* name) const {
    std::ifstream in(scratch_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  pid_t pid_ = -1;
  std::string scratch_;
};

// A finished run: the exit status (-1 when it could not be started or a signal ended it) and what it wrote.
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Starts the program, waits for its end and collects what it wrote.
inline ProgramRun RunProcess(const std::string& program, const std::vector<std::string>& args,
                             const SpawnOptions& options = {}) {
  Process process(program, args, options);
  ProgramRun run;
  if (!process.started()) return run;
  run.code = process.Wait().code();
  run.out = process.Out();
  run.err = process.Err();
  return run;
}

}  // namespace holdrim::testing
