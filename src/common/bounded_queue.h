// A queue of fixed capacity that hands items from one thread to another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace holdrim {

// A queue of fixed capacity between tasks. `Close` ends it for the takers once it is empty; `Cancel`
// releases every waiting giver (their item is dropped) and, for takers that ask for it, every waiting taker.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Waits for room; false when the queue was cancelled first (the item is not queued).
  bool Push(T&& item) {
    std::unique_lock lock(mutex_);
    notFull_.wait(lock, [&] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // The next item; nothing once the queue is closed and empty, or (with stopOnCancel) once cancelled.
  std::optional<T> Pop(bool stopOnCancel) {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || (stopOnCancel && cancelled_); });
    if (items_.empty() || (stopOnCancel && cancelled_)) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  void Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
  bool cancelled_ = false;
};

}  // namespace holdrim
