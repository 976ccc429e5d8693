// Bandwidth limiting for reading source data: a token bucket counted in bytes that runs into debt instead
// of refusing, so every reservation succeeds and the caller sleeps the debt off. The bucket holds one
// second's worth of bytes (at least 32 KiB); waits end early when the caller's context ends. A limiter
// may be shared by any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/io.h"

namespace holdrim::ratelimit {

// "die bandbreitengrenze ist unbrauchbar"
extern const Error ErrInvalidBandwidthLimit;

// The smallest rate that can be limited sensibly, and the smallest bucket.
inline constexpr int64_t kMinimumBurstBytes = 32768;

class Limiter {
 public:
  using TimeFunction = std::function<std::chrono::steady_clock::time_point()>;
  using SleepFunction = std::function<Status(const Context&, std::chrono::nanoseconds)>;

  // Use NewLimiter; the constructor is public only for std::make_shared.
  explicit Limiter(int64_t bytes_per_second);

  // Lets `n` bytes pass: sleeps as long as the bucket is in debt after taking them, in pieces of at most
  // one burst. Returns the context's error when it ends first (also when it had ended before the call).
  Status Wait(const Context& ctx, int64_t n);

  bool IsUnlimited() const { return bytesPerSecond_ == 0; }
  int64_t BytesPerSecond() const { return bytesPerSecond_; }
  int64_t BurstBytes() const { return burstBytes_; }

  // Replaces the clock and the sleep (tests); the bucket's refill time is reset to the new clock's now.
  void SetClockForTesting(TimeFunction now, SleepFunction sleep);

 private:
  // Takes n tokens (running into debt) and returns how long the caller must sleep.
  std::chrono::nanoseconds reserve(int64_t n);

  std::mutex mutex_;
  const int64_t bytesPerSecond_;
  const int64_t burstBytes_;
  double availableTokens_;
  std::chrono::steady_clock::time_point lastRefillTime_;
  TimeFunction nowFunction_;
  SleepFunction sleepFunction_;
};

using LimiterPtr = std::shared_ptr<Limiter>;

// A limiter for the rate in bytes per second; 0 means unlimited. Negative rates and rates below 32768
// fail with ErrInvalidBandwidthLimit.
Result<LimiterPtr> NewLimiter(int64_t bytes_per_second);

// Both accept an absent limiter (nullptr): it is unlimited and has the rate 0.
bool IsUnlimited(const Limiter* limiter);
int64_t BytesPerSecond(const Limiter* limiter);
inline bool IsUnlimited(const LimiterPtr& limiter) {
  return IsUnlimited(limiter.get());
}
inline int64_t BytesPerSecond(const LimiterPtr& limiter) {
  return BytesPerSecond(limiter.get());
}

// A reader whose every read waits on the limiter for the bytes it returned.
class LimitedReader final : public Reader {
 public:
  LimitedReader(Context ctx, Reader& inner, LimiterPtr limiter)
      : innerReader_(inner), limiter_(std::move(limiter)), readContext_(std::move(ctx)) {}
  Result<size_t> Read(std::span<std::byte> buf) override;

 private:
  Reader& innerReader_;
  LimiterPtr limiter_;
  Context readContext_;
};

// The reader to read through: for an absent or unlimited limiter the inner reader itself (returned as a
// non-owning view), otherwise a LimitedReader over it. The inner reader must outlive the result.
std::shared_ptr<Reader> NewLimitedReader(const Context& ctx, Reader& inner, const LimiterPtr& limiter);

// The rate as the logs show it: "unbegrenzt", "1023 B/s", "1.5 KB/s", "2.0 MB/s", "1.0 GB/s" (binary units).
std::string FormatBandwidthLimit(int64_t bytes_per_second);

}  // namespace holdrim::ratelimit
