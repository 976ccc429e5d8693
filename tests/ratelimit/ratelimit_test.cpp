#include "platform/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace holdrim::ratelimit {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int64_t MiB = 1 << 20;

// A clock that only moves when the limiter sleeps, so the arithmetic of the bucket shows exactly.
struct FakeClock {
  SteadyTime now{};
  std::vector<std::chrono::nanoseconds> sleeps;

  void Install(Limiter& limiter) {
    limiter.SetClockForTesting([this] { return now; },
                               [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
                                 if (auto err = ctx.Err()) return Fail(*err);
                                 sleeps.push_back(d);
                                 now += d;
                                 return {};
                               });
  }
  std::chrono::nanoseconds Slept() const {
    std::chrono::nanoseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }
};

TEST(NewLimiterTest, ChecksTheRate) {
  auto negative = NewLimiter(-1);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(Is(negative.error(), ErrInvalidBandwidthLimit));
  EXPECT_EQ(negative.error().Text(), "die bandbreitengrenze ist unbrauchbar: -1 byte je sekunde");

  auto tooSmall = NewLimiter(32767);
  ASSERT_FALSE(tooSmall);
  EXPECT_TRUE(Is(tooSmall.error(), ErrInvalidBandwidthLimit));
  EXPECT_EQ(tooSmall.error().Text(),
            "die bandbreitengrenze ist unbrauchbar: weniger als 32768 byte je sekunde sind nicht sinnvoll "
            "begrenzbar");

  auto smallest = NewLimiter(32768);
  ASSERT_TRUE(smallest);
  EXPECT_FALSE((*smallest)->IsUnlimited());
  EXPECT_EQ((*smallest)->BurstBytes(), 32768);

  auto unlimited = NewLimiter(0);
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE(IsUnlimited(*unlimited));
  EXPECT_EQ((*unlimited)->BurstBytes(), 32768);

  EXPECT_TRUE(IsUnlimited(LimiterPtr()));
  EXPECT_EQ(BytesPerSecond(LimiterPtr()), 0);
  EXPECT_EQ(BytesPerSecond(*smallest), 32768);
}

TEST(LimiterTest, UnlimitedWaitReturnsAtOnceButReportsCancellation) {
  auto limiter = *NewLimiter(0);
  FakeClock clock;
  clock.Install(*limiter);
  EXPECT_TRUE(limiter->Wait(Context::Background(), 1LL << 40));
  EXPECT_TRUE(clock.sleeps.empty());

  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto st = limiter->Wait(ctx, 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  // A limited limiter also reports it for a wait of nothing.
  auto limited = *NewLimiter(MiB);
  EXPECT_FALSE(limited->Wait(ctx, 0));
}

TEST(LimiterTest, EightMebibytesAtOneMebibytePerSecondTakeSevenSeconds) {
  auto limiter = *NewLimiter(MiB);
  FakeClock clock;
  clock.Install(*limiter);
  // Read as fast as possible in 64 KiB pieces: the first MiB passes from the full bucket.
  for (int i = 0; i < 8 * 16; ++i) ASSERT_TRUE(limiter->Wait(Context::Background(), 64 * 1024));
  EXPECT_NEAR(std::chrono::duration<double>(clock.Slept()).count(), 7.0, 1e-6);
}

TEST(LimiterTest, LargeWaitIsReservedInBurstSizedPieces) {
  auto limiter = *NewLimiter(MiB);
  FakeClock clock;
  clock.Install(*limiter);
  ASSERT_TRUE(limiter->Wait(Context::Background(), 3 * MiB));
  // The first piece empties the full bucket; the next two each run one second into debt.
  ASSERT_EQ(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0], 1s);
  EXPECT_EQ(clock.sleeps[1], 1s);
}

TEST(LimiterTest, DebtIsSleptOffAndRefillIsCappedAtTheBurst) {
  auto limiter = *NewLimiter(MiB);
  FakeClock clock;
  clock.Install(*limiter);
  ASSERT_TRUE(limiter->Wait(Context::Background(), MiB + MiB / 2));  // 1 MiB free, then half a MiB of debt
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 500ms);
  clock.sleeps.clear();

  clock.now += 1h;  // a long idle time refills no more than one burst
  ASSERT_TRUE(limiter->Wait(Context::Background(), MiB));
  EXPECT_TRUE(clock.sleeps.empty());
  ASSERT_TRUE(limiter->Wait(Context::Background(), MiB / 4));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 250ms);

  clock.sleeps.clear();
  // A clock that goes backwards refills nothing: the quarter of debt slept off above is not credited, so
  // the next quarter adds to it.
  clock.now -= 10s;
  ASSERT_TRUE(limiter->Wait(Context::Background(), MiB / 4));
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0], 500ms);
  // From the new time on the clock counts again.
  clock.sleeps.clear();
  clock.now += 750ms;
  ASSERT_TRUE(limiter->Wait(Context::Background(), MiB / 4));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(LimiterTest, CancellationDuringSleepEndsWaitAndLimitedRead) {
  auto limiter = *NewLimiter(32768);
  auto ctx = Context::Background().WithCancel();
  // The real sleep: the first read empties the bucket, the second would sleep a second.
  std::string data(64 * 1024, 'x');
  MemoryReader inner(AsBytes(data));
  auto reader = NewLimitedReader(ctx, inner, limiter);
  std::vector<std::byte> buf(32768);
  ASSERT_EQ(*reader->Read(buf), 32768u);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = reader->Read(buf);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(LimitedReaderTest, PassesThroughWhenUnlimitedAndNeverWaitsOnEmptyReads) {
  std::string data = "abc";
  MemoryReader inner(AsBytes(data));
  auto same = NewLimitedReader(Context::Background(), inner, nullptr);
  EXPECT_EQ(same.get(), &inner);

  auto limiter = *NewLimiter(MiB);
  FakeClock clock;
  clock.Install(*limiter);
  MemoryReader inner2(AsBytes(data));
  auto limited = NewLimitedReader(Context::Background(), inner2, limiter);
  EXPECT_NE(limited.get(), &inner2);
  std::vector<std::byte> buf(16);
  EXPECT_EQ(*limited->Read(std::span<std::byte>()), 0u);
  EXPECT_EQ(*limited->Read(buf), 3u);
  auto end = limited->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrEOF));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(LimiterTest, SharedByThreadsSharesTheRate) {
  auto limiter = *NewLimiter(MiB);
  std::mutex mu;
  SteadyTime now{};
  std::chrono::nanoseconds slept{0};
  limiter->SetClockForTesting(
      [&] {
        std::lock_guard lock(mu);
        return now;
      },
      [&](const Context&, std::chrono::nanoseconds d) -> Status {
        std::lock_guard lock(mu);
        slept += d;
        return {};
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 16; ++i) ASSERT_TRUE(limiter->Wait(Context::Background(), 64 * 1024));
    });
  }
  for (auto& t : threads) t.join();
  // 4 MiB in total from a frozen clock: the full bucket covers one MiB, the debt of three is spread over
  // the threads' sleeps, each of which waits for the whole debt at its moment.
  EXPECT_GT(slept, 3s);
}

TEST(FormatBandwidthLimitTest, Table) {
  struct Case {
    int64_t rate;
    const char* text;
  } cases[] = {
      {-5, "unbegrenzt"},
      {0, "unbegrenzt"},
      {1, "1 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KB/s"},
      {1536, "1.5 KB/s"},
      {1280, "1.2 KB/s"},
      {1792, "1.8 KB/s"},
      {1048575, "1024.0 KB/s"},
      {1048576, "1.0 MB/s"},
      {10 * MiB + MiB / 4, "10.2 MB/s"},
      {1073741824, "1.0 GB/s"},
      {5LL << 30, "5.0 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBandwidthLimit(c.rate), c.text) << c.rate;
}

}  // namespace
}  // namespace holdrim::ratelimit
