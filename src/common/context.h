// Cancellation and deadlines for operations that may block: a `Context` is a cheap handle to shared state;
// children are cancelled with their parent; `Wait` sleeps until a duration passes or the context ends.
// SIGINT and SIGTERM can be turned into the cancellation of a context with `SignalCancel`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace holdrim {

// The fixed errors a context reports once it has ended.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends when `Cancel` is called on it, or when the parent ends.
  Context WithCancel() const;
  // A child that also ends at the deadline (steady clock) with ErrDeadlineExceeded.
  Context WithDeadline(std::chrono::steady_clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context (and its children) with ErrCanceled; later calls do nothing.
  void Cancel() const;

  // nullopt while the context is live; afterwards ErrCanceled or ErrDeadlineExceeded.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  // The deadline, when this context or an ancestor has one.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Sleeps for `d`, returning early with the context's error when it ends first.
  Status Wait(std::chrono::nanoseconds d) const;
  // Blocks until the context ends.
  void WaitDone() const;

  // Registers a callback run once when the context ends (immediately if it already has). The returned
  // token removes the callback when destroyed or reset; if the callback is running on another thread at
  // that moment, removal waits until it has returned, so that what it uses may be torn down right after.
  // (Removing it from inside the callback itself does not wait.) Hold no lock the callback needs while
  // removing it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    // Removes the callback now (see above); later calls do nothing.
    void Reset();
    struct State;

   private:
    friend class Context;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Cancels the returned context on the first SIGINT or SIGTERM. While the guard lives further signals of
// those kinds are swallowed (the process is not terminated); destroying the guard restores the default
// behaviour.
class SignalCancel {
 public:
  explicit SignalCancel(const Context& parent);
  ~SignalCancel();
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace holdrim
