// The writer that hands its bytes to another thread: order and completeness, the bound on queued bytes, and
// a failing target.
#include "common/asyncwriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

namespace holdrim {
namespace {

// A target that takes bytes only while its gate is open, fails on the write numbered `failAt` (from 1),
// and remembers the most bytes the producer had handed over but the target had not yet taken.
class GatedTarget final : public Writer {
 public:
  Status Write(std::span<const std::byte> data) override {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [&] { return gateOpen_; });
    ++writes;
    if (writes == failAt) return Fail("platte voll");
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    open_.notify_all();
  }

  int failAt = 0;
  int writes = 0;
  std::vector<std::byte> bytes;

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool gateOpen_ = false;
};

std::vector<std::byte> pattern(size_t n, int seed) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + seed) & 0xFF);
  return v;
}

TEST(AsyncWriterTest, EveryByteArrivesInOrderWhateverTheSizes) {
  GatedTarget target;
  target.openGate();
  std::vector<std::byte> expected;
  {
    AsyncWriter writer(target, 1000);
    // Sizes below, at and above the bound; an empty write is taken and changes nothing.
    for (size_t size : {1, 999, 1000, 1001, 0, 5000, 7, 300, 300, 300, 300}) {
      const auto piece = pattern(size, static_cast<int>(size));
      ASSERT_TRUE(writer.Write(piece));
      expected.insert(expected.end(), piece.begin(), piece.end());
    }
    ASSERT_TRUE(writer.Finish());
    EXPECT_FALSE(writer.Write(pattern(1, 1)));  // finished
  }
  EXPECT_EQ(target.bytes, expected);
}

TEST(AsyncWriterTest, TheProducerWaitsWhileTheQueueIsFull) {
  GatedTarget target;
  AsyncWriter writer(target, 1000);
  std::atomic<int> handedOver{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(writer.Write(pattern(400, i)));
      handedOver.fetch_add(1);
    }
  });
  // The target takes nothing yet: two writes of 400 fit below the bound of 1000, the third does not.
  while (handedOver.load() < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(handedOver.load(), 2);
  target.openGate();
  producer.join();
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(target.bytes.size(), 2000u);
}

TEST(AsyncWriterTest, TheTargetsFailureEndsTheWritesAndIsReportedByFinish) {
  GatedTarget target;
  target.failAt = 2;
  target.openGate();
  AsyncWriter writer(target, 100);
  Status last;
  int accepted = 0;
  for (int i = 0; i < 50 && (last = writer.Write(pattern(60, i))); ++i) ++accepted;
  const Status finished = writer.Finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Text(), "platte voll");
  // The write that failed and every later one stay unwritten; only the first reached the target.
  EXPECT_EQ(target.bytes, pattern(60, 0));
  EXPECT_EQ(target.writes, 2);
  if (!last) {
    EXPECT_EQ(last.error().Text(), "platte voll");
  }
  EXPECT_LT(accepted, 50);
}

}  // namespace
}  // namespace holdrim
