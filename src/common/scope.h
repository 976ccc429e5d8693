// A scope guard: runs its function when the scope is left, on every way out (return, exception), unless
// it was dismissed first. Every clean-up that must happen whatever the outcome is written with one, next to
// what it undoes, with a comment on why and in which order.
#pragma once

#include <utility>

namespace holdrim {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The function will not run.
  void Dismiss() { active_ = false; }
  // Runs the function now instead of at the end of the scope (once).
  void RunNow() {
    if (active_) f_();
    active_ = false;
  }

 private:
  F f_;
  bool active_ = true;
};

}  // namespace holdrim
