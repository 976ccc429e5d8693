// The flusher beside a writer: the error of a flush reaches Settle (the kernel reports it to that flush
// only), Settle waits for a flush in progress and drops a queued one, and a queued descriptor is not queued
// twice.
#include "common/background_flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace holdrim {
namespace {

// A flush that records its descriptors, fails for descriptor 7, and holds descriptor 5 until released.
class HeldFlush {
 public:
  int operator()(int fd) {
    std::unique_lock lock(mutex_);
    flushed.push_back(fd);
    changed_.notify_all();
    if (fd == 5) changed_.wait(lock, [&] { return released_; });
    return fd == 7 ? EIO : 0;
  }
  void WaitForFlushOf(int fd) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(flushed.begin(), flushed.end(), fd) != flushed.end(); });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<int> Flushed() {
    std::lock_guard lock(mutex_);
    return flushed;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> flushed;
  bool released_ = false;
};

TEST(BackgroundFlusher, SettleReportsTheFlushErrorOnce) {
  HeldFlush held;
  BackgroundFlusher flusher([&](int fd) { return held(fd); });
  flusher.Request(7);
  held.WaitForFlushOf(7);
  EXPECT_EQ(flusher.Settle(7), EIO);
  EXPECT_EQ(flusher.Settle(7), 0);
  EXPECT_EQ(flusher.Settle(-1), 0);
}

TEST(BackgroundFlusher, SettleWaitsForTheRunningFlushAndDropsQueuedOnes) {
  HeldFlush held;
  BackgroundFlusher flusher([&](int fd) { return held(fd); });
  flusher.Request(5);
  held.WaitForFlushOf(5);
  flusher.Request(6);
  flusher.Request(6);  // queued already
  flusher.Request(8);
  EXPECT_EQ(flusher.Settle(6), 0);  // dropped from the queue without waiting for the flush of 5

  auto settled = std::async(std::launch::async, [&] { return flusher.Settle(5); });
  EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  held.Release();
  EXPECT_EQ(settled.get(), 0);
  held.WaitForFlushOf(8);
  EXPECT_EQ(held.Flushed(), (std::vector<int>{5, 8}));
}

}  // namespace
}  // namespace holdrim
