// Wall-clock time stamps and their RFC 3339 text forms. The repository writes time stamps of the years
// 0001 to 9999, so the time type holds exactly that range: whole seconds plus nanoseconds, always UTC.
// Durations stay nanosecond counts (std::chrono); waits, deadlines and monotonic measurements use
// std::chrono clocks directly and never this type.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace holdrim {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

// An instant between 0001-01-01T00:00:00Z (the zero time, also the default value) and
// 9999-12-31T23:59:59.999999999Z. Arithmetic that would leave this range stops at its ends, so every
// value can be written and read back exactly.
class TimePoint {
 public:
  // Seconds since 1970-01-01T00:00:00Z of the first and last second of the range.
  static constexpr int64_t kMinUnixSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kMaxUnixSeconds = 253'402'300'799;  // 9999-12-31T23:59:59Z

  // The zero time.
  constexpr TimePoint() = default;

  // The instant `seconds` + `nanos` after 1970-01-01T00:00:00Z (either may be negative or, for nanos,
  // larger than a second); values outside the range become its nearest end. Suits struct timespec.
  static TimePoint FromUnix(int64_t seconds, int64_t nanos = 0);
  static constexpr TimePoint Min() { return TimePoint(); }
  static constexpr TimePoint Max() { return TimePoint(kMaxUnixSeconds, 999'999'999); }

  // Whole seconds since 1970-01-01T00:00:00Z (rounded down) and the nanoseconds of that second
  // (0..999999999).
  constexpr int64_t UnixSeconds() const { return seconds_; }
  constexpr int32_t Nanoseconds() const { return nanos_; }

  friend constexpr bool operator==(const TimePoint&, const TimePoint&) = default;
  friend constexpr auto operator<=>(const TimePoint&, const TimePoint&) = default;

  // Adds a duration of any whole-number unit (nanoseconds up to hours or days) without overflow.
  template <std::integral Rep, class Period>
  TimePoint& operator+=(std::chrono::duration<Rep, Period> d) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    *this = add(whole.count(), rest.count());
    return *this;
  }
  template <std::integral Rep, class Period>
  TimePoint& operator-=(std::chrono::duration<Rep, Period> d) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
    *this = subtract(whole.count(), rest.count());
    return *this;
  }
  template <std::integral Rep, class Period>
  friend TimePoint operator+(TimePoint t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <std::integral Rep, class Period>
  friend TimePoint operator-(TimePoint t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }
  // The distance a - b; beyond about 292 years it stops at the largest (or smallest) duration.
  friend Duration operator-(TimePoint a, TimePoint b);

 private:
  constexpr TimePoint(int64_t seconds, int32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  // This instant moved forward or back by `seconds` and `nanos` (0 <= nanos < one second), stopping at
  // the range's ends.
  TimePoint add(int64_t seconds, int64_t nanos) const;
  TimePoint subtract(int64_t seconds, int64_t nanos) const;

  int64_t seconds_ = kMinUnixSeconds;
  int32_t nanos_ = 0;
};

// Test output shows a time stamp in its RFC 3339 form.
void PrintTo(const TimePoint& t, std::ostream* os);

// The zero time: 0001-01-01T00:00:00Z.
constexpr TimePoint ZeroTime() {
  return TimePoint();
}
constexpr bool IsZeroTime(TimePoint t) {
  return t == TimePoint();
}
// The current wall-clock time.
TimePoint Now();

// RFC 3339 in UTC with whole seconds: 2026-01-02T03:04:05Z.
std::string FormatRFC3339(TimePoint t);
// RFC 3339 in UTC with the fraction of the second, trailing zeros trimmed (no fraction when it is zero):
// 2026-01-02T03:04:05.5Z.
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 in UTC with exactly three fraction digits (the logger's text form): 2026-01-02T03:04:05.500Z.
std::string FormatRFC3339Millis(TimePoint t);
// Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or a numeric offset. Instants
// outside the years 0001 to 9999 (after applying the offset) are refused.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace holdrim
