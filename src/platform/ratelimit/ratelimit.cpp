/*
 * Throttles a byte stream with a token bucket in which one token is one byte. LimitedReader reads
 * first and then charges the bytes to Limiter::Wait, which splits them into pieces no larger than
 * the burst, books each through reserve and sleeps for the delay it returns. The balance may go
 * negative, so callers sharing a Limiter queue behind each other's debt and together keep to its
 * rate.
 */
#include "platform/ratelimit/ratelimit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace holdrim::ratelimit {

const Error ErrInvalidBandwidthLimit("die bandbreitengrenze ist unbrauchbar");

namespace {

// Sleeps for d or until the context ends, whichever comes first.
Status sleepWithContext(const Context& ctx, std::chrono::nanoseconds d) {
  return ctx.Wait(d);
}

Status contextStatus(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

}  // namespace

// The bucket starts full, so the first burst passes without delay. The rate is not checked here;
// NewLimiter does that.
Limiter::Limiter(int64_t bytes_per_second)
    : bytesPerSecond_(bytes_per_second),
      burstBytes_(std::max(bytes_per_second, kMinimumBurstBytes)),
      availableTokens_(static_cast<double>(burstBytes_)),
      lastRefillTime_(std::chrono::steady_clock::now()),
      nowFunction_([] { return std::chrono::steady_clock::now(); }),
      sleepFunction_(sleepWithContext) {}

Result<LimiterPtr> NewLimiter(int64_t bytes_per_second) {
  if (bytes_per_second < 0) {
    return Fail(Wrap(ErrInvalidBandwidthLimit, "%w: {} byte je sekunde", bytes_per_second));
  }
  // Zero passes both checks and means unlimited; only rates from 1 up to just below the minimum
  // burst are refused here.
  if (bytes_per_second > 0 && bytes_per_second < kMinimumBurstBytes) {
    return Fail(Wrap(ErrInvalidBandwidthLimit,
                     "%w: weniger als {} byte je sekunde sind nicht sinnvoll begrenzbar",
                     kMinimumBurstBytes));
  }
  return std::make_shared<Limiter>(bytes_per_second);
}

void Limiter::SetClockForTesting(TimeFunction now, SleepFunction sleep) {
  std::lock_guard lock(mutex_);
  nowFunction_ = std::move(now);
  sleepFunction_ = std::move(sleep);
  // Read again from the new clock, since its origin may differ from the old one's. The token
  // balance is kept.
  lastRefillTime_ = nowFunction_();
}

// Books n bytes at once and returns how long the caller must wait for them. At 1,000,000 bytes per
// second with 200,000 tokens left, taking 700,000 leaves -500,000 and gives 0.5 s; another 500,000
// right after gives 1 s.
std::chrono::nanoseconds Limiter::reserve(int64_t n) {
  std::lock_guard lock(mutex_);
  const auto now = nowFunction_();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastRefillTime_);
  // Whole seconds and the remainder are converted separately, which keeps nanosecond detail that
  // one large count would lose in a double.
  const double elapsedSeconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                                static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  if (elapsedSeconds > 0) {
    // The cap keeps a long idle time from saving up more than one burst.
    availableTokens_ = std::min(static_cast<double>(burstBytes_),
                                availableTokens_ + elapsedSeconds * static_cast<double>(bytesPerSecond_));
  }
  // Also taken over when the clock went backwards, so the next refill measures from here.
  lastRefillTime_ = now;
  availableTokens_ -= static_cast<double>(n);
  if (availableTokens_ >= 0) return std::chrono::nanoseconds(0);
  const double seconds = -availableTokens_ / static_cast<double>(bytesPerSecond_);
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

Status Limiter::Wait(const Context& ctx, int64_t n) {
  // A rate of 0 must not reach reserve, which divides by it. An ended context is still reported.
  if (bytesPerSecond_ == 0 || n <= 0) return contextStatus(ctx);
  SleepFunction sleep;
  {
    // The function is copied out so that sleeping happens without the mutex and other callers can
    // book meanwhile.
    std::lock_guard lock(mutex_);
    sleep = sleepFunction_;
  }
  while (n > 0) {
    if (auto err = ctx.Err()) return Fail(*err);
    // A request of 2.5 bursts is booked as 1, 1 and 0.5, with the context checked before each
    // piece.
    const int64_t take = std::min(burstBytes_, n);
    const auto delay = reserve(take);
    if (delay > std::chrono::nanoseconds(0)) {
      // When the sleep is cut short, the tokens booked for this piece stay spent.
      if (auto st = sleep(ctx, delay); !st) return st;
    }
    n -= take;
  }
  return {};
}

bool IsUnlimited(const Limiter* limiter) {
  return limiter == nullptr || limiter->IsUnlimited();
}

int64_t BytesPerSecond(const Limiter* limiter) {
  return limiter == nullptr ? 0 : limiter->BytesPerSecond();
}

Result<size_t> LimitedReader::Read(std::span<std::byte> buf) {
  // The charge follows the read because only then is the byte count known; the delay holds back
  // the return, not the read itself.
  auto got = innerReader_.Read(buf);
  if (!got) return got;  // the end of the stream or a read error; nothing passed, nothing to wait for
  if (*got > 0) {
    if (auto st = limiter_->Wait(readContext_, static_cast<int64_t>(*got)); !st) {
      // The bytes already read are lost to the caller with this error: the read is cut short because the
      // run ends, not because of the source.
      return Fail(st.error());
    }
  }
  return got;
}

std::shared_ptr<Reader> NewLimitedReader(const Context& ctx, Reader& inner, const LimiterPtr& limiter) {
  // An aliasing pointer without an owner: it deletes nothing, so the caller must keep inner alive
  // while it is used.
  if (IsUnlimited(limiter)) return std::shared_ptr<Reader>(std::shared_ptr<Reader>(), &inner);
  return std::make_shared<LimitedReader>(ctx, inner, limiter);
}

std::string FormatBandwidthLimit(int64_t bytes_per_second) {
  if (bytes_per_second <= 0) return "unbegrenzt";
  struct Unit {
    const char* name;
    int64_t size;
  };
  // Ordered from large to small, because the first unit that fits wins: 1,572,864 gives "1.5
  // MB/s", 1023 fits none and gives "1023 B/s".
  static constexpr Unit kUnits[] = {{"GB/s", int64_t{1} << 30}, {"MB/s", int64_t{1} << 20}, {"KB/s", 1024}};
  for (const Unit& unit : kUnits) {
    if (unit.size <= bytes_per_second) {
      // printf rounds the exact binary value, so exact halves go to the even digit.
      char text[64];
      std::snprintf(text, sizeof text, "%.1f %s",
                    static_cast<double>(bytes_per_second) / static_cast<double>(unit.size), unit.name);
      return text;
    }
  }
  return fmt::format("{} B/s", bytes_per_second);
}

}  // namespace holdrim::ratelimit
