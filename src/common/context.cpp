#include "common/context.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "common/retry.h"

namespace holdrim {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

using SteadyTime = std::chrono::steady_clock::time_point;

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by End right now (0: none) and the thread running it, so that removing a
  // registration can wait until its callback has returned.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps the parent alive as long as a child may still be cancelled through it.
  std::shared_ptr<State> parent;
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

namespace {

// Ends `s` and, after it, every live child with the same error. Callbacks run outside the lock, one at a
// time; each stays marked as running until it returns, so that a registration removed meanwhile waits for it
// instead of letting its owner tear down what the callback still uses.
void End(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    children.swap(s->children);
  }
  s->cv.notify_all();
  for (;;) {
    std::function<void()> cb;
    {
      std::lock_guard lock(s->mu);
      if (s->callbacks.empty()) break;
      auto first = s->callbacks.begin();
      s->running_id = first->first;
      s->running_thread = std::this_thread::get_id();
      cb = std::move(first->second);
      s->callbacks.erase(first);
    }
    cb();
    cb = nullptr;  // what the callback holds is released before its registration may go
    {
      std::lock_guard lock(s->mu);
      s->running_id = 0;
      s->running_thread = std::thread::id();
    }
    s->cv.notify_all();
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) End(child, err);
  }
}

// One thread for all deadlines: it ends each context whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until the process ends
    return *timer;
  }
  void Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push({when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const SteadyTime when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = weak.lock()) End(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  return Context(std::make_shared<State>());
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::optional<Error> parent_err;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
    if (state_->err) {
      parent_err = state_->err;
    } else {
      // Drop registrations of children that are gone, so long-lived parents do not grow without bound.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (parent_err) End(child, *parent_err);
  return Context(child);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context child = WithCancel();
  {
    std::lock_guard lock(child.state_->mu);
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    End(child.state_, ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, child.state_);
  }
  return child;
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

void Context::Cancel() const {
  End(state_, ErrCanceled);
}

std::optional<Error> Context::Err() const {
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
    deadline = state_->deadline;
  }
  // The timer thread may not have run yet; a passed deadline counts at once.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    End(state_, ErrDeadlineExceeded);
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Status Context::Wait(std::chrono::nanoseconds d) const {
  const SteadyTime until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err) return Fail(*state_->err);
    SteadyTime limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (std::chrono::steady_clock::now() >= limit) break;
    state_->cv.wait_until(lock, limit);
  }
  const bool deadline_passed = state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
  lock.unlock();
  if (deadline_passed) {
    End(state_, ErrDeadlineExceeded);
    return Fail(*Err());
  }
  return {};
}

void Context::WaitDone() const {
  std::unique_lock lock(state_->mu);
  while (!state_->err) {
    if (state_->deadline) {
      if (state_->cv.wait_until(lock, *state_->deadline) == std::cv_status::timeout && !state_->err) {
        lock.unlock();
        End(state_, ErrDeadlineExceeded);
        return;
      }
    } else {
      state_->cv.wait(lock);
    }
  }
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = std::make_shared<Registration::State>();
      reg.state_->ctx = state_;
      reg.state_->id = state_->next_id++;
      state_->callbacks.emplace(reg.state_->id, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

Context::Registration::~Registration() {
  Reset();
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Context::Registration::Reset() {
  if (!state_) return;
  const std::shared_ptr<State> state = std::move(state_);
  if (auto ctx = state->ctx.lock()) {
    std::unique_lock lock(ctx->mu);
    ctx->callbacks.erase(state->id);
    // A callback that has already started finishes before its registration is gone; the thread running it
    // may drop the registration from inside the callback without waiting for itself.
    ctx->cv.wait(lock, [&] {
      return ctx->running_id != state->id || ctx->running_thread == std::this_thread::get_id();
    });
  }
}

// Signal handling: a handler for SIGINT and SIGTERM writes the signal into a pipe, and a watcher thread
// cancels the context when it reads one. The handler keeps any further signal from terminating the process
// while the guard lives; when it ends, the previous dispositions apply again.
namespace {
std::atomic<int> g_signal_pipe_write{-1};

void OnSignal(int sig) {
  const int fd = g_signal_pipe_write.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}
}  // namespace

struct SignalCancel::Impl {
  int pipe_fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
};

SignalCancel::SignalCancel(const Context& parent)
    : ctx_(parent.WithCancel()), impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->pipe_fds, O_CLOEXEC) != 0) return;  // without a pipe the defaults stay in force
  g_signal_pipe_write.store(impl_->pipe_fds[1]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->old_int);
  sigaction(SIGTERM, &sa, &impl_->old_term);
  const int read_fd = impl_->pipe_fds[0];
  Context ctx = ctx_;
  impl_->watcher = std::thread([read_fd, ctx] {
    unsigned char b;
    for (;;) {
      const ssize_t n = RetryOnInterrupt([&] { return ::read(read_fd, &b, 1); });
      if (n == 1 && b != 0) {
        ctx.Cancel();
        continue;
      }
      return;  // a zero byte or end of pipe: the guard is going away
    }
  });
}

SignalCancel::~SignalCancel() {
  if (impl_->pipe_fds[0] < 0) return;
  sigaction(SIGINT, &impl_->old_int, nullptr);
  sigaction(SIGTERM, &impl_->old_term, nullptr);
  g_signal_pipe_write.store(-1);
  const unsigned char stop = 0;
  [[maybe_unused]] auto n = ::write(impl_->pipe_fds[1], &stop, 1);
  impl_->watcher.join();
  ::close(impl_->pipe_fds[0]);
  ::close(impl_->pipe_fds[1]);
}

}  // namespace holdrim
