#include "common/time.h"

#include <fmt/format.h>

#include <ctime>
#include <limits>
#include <ostream>

namespace holdrim {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The calendar date and time of day of an instant (proleptic Gregorian, UTC).
struct CivilTime {
  int year;
  unsigned month, day;
  int64_t hour, minute, second;
  int32_t nanos;
};

CivilTime ToCivil(TimePoint t) {
  using namespace std::chrono;
  const int64_t s = t.UnixSeconds();
  // Rounded down, so that instants before 1970 fall on the right day.
  const int64_t dayNumber = s / 86400 - (s % 86400 < 0 ? 1 : 0);
  const int64_t secondOfDay = s - dayNumber * 86400;
  const year_month_day ymd{sys_days{days{dayNumber}}};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          secondOfDay / 3600,
          secondOfDay / 60 % 60,
          secondOfDay % 60,
          t.Nanoseconds()};
}

// Writes `value` as exactly `width` decimal digits at `out`, with leading zeros.
void putDigits(char* out, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// "YYYY-MM-DDTHH:MM:SS", written digit by digit: every manifest entry carries a timestamp. Instants lie
// between the years 1 and 9999, so the year always has four digits.
std::string FormatBase(const CivilTime& c) {
  char text[19];
  putDigits(text, c.year, 4);
  text[4] = '-';
  putDigits(text + 5, c.month, 2);
  text[7] = '-';
  putDigits(text + 8, c.day, 2);
  text[10] = 'T';
  putDigits(text + 11, c.hour, 2);
  text[13] = ':';
  putDigits(text + 14, c.minute, 2);
  text[16] = ':';
  putDigits(text + 17, c.second, 2);
  return std::string(text, sizeof text);
}

}  // namespace

TimePoint TimePoint::FromUnix(int64_t seconds, int64_t nanos) {
  // 128 bits hold any pair of 64-bit inputs exactly, so rounding and the range check see the true instant.
  const __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  __int128 s = total / kNanosPerSecond;
  __int128 n = total % kNanosPerSecond;
  if (n < 0) {
    n += kNanosPerSecond;
    --s;
  }
  if (s < kMinUnixSeconds) return Min();
  if (s > kMaxUnixSeconds) return Max();
  return TimePoint(static_cast<int64_t>(s), static_cast<int32_t>(n));
}

TimePoint TimePoint::add(int64_t seconds, int64_t nanos) const {
  int64_t s = 0;
  if (__builtin_add_overflow(seconds_, seconds, &s)) return seconds > 0 ? Max() : Min();
  return FromUnix(s, nanos_ + nanos);
}

TimePoint TimePoint::subtract(int64_t seconds, int64_t nanos) const {
  int64_t s = 0;
  if (__builtin_sub_overflow(seconds_, seconds, &s)) return seconds > 0 ? Min() : Max();
  return FromUnix(s, nanos_ - nanos);
}

Duration operator-(TimePoint a, TimePoint b) {
  // The difference of two instants in range needs at most 39 bits of seconds, so 128-bit arithmetic is exact.
  const __int128 nanos =
      static_cast<__int128>(a.seconds_ - b.seconds_) * kNanosPerSecond + (a.nanos_ - b.nanos_);
  if (nanos > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (nanos < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration{static_cast<int64_t>(nanos)};
}

TimePoint Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return TimePoint::FromUnix(ts.tv_sec, ts.tv_nsec);
}

void PrintTo(const TimePoint& t, std::ostream* os) {
  *os << FormatRFC3339Nano(t);
}

std::string FormatRFC3339(TimePoint t) {
  return FormatBase(ToCivil(t)) + "Z";
}

std::string FormatRFC3339Nano(TimePoint t) {
  const CivilTime c = ToCivil(t);
  std::string out = FormatBase(c);
  if (c.nanos != 0) {
    char fraction[10] = {'.'};
    putDigits(fraction + 1, c.nanos, 9);
    size_t end = sizeof fraction;
    while (fraction[end - 1] == '0') --end;
    out.append(fraction, end);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Millis(TimePoint t) {
  const CivilTime c = ToCivil(t);
  return FormatBase(c) + fmt::format(".{:03d}Z", c.nanos / 1'000'000);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return std::nullopt;
  const int64_t unix = int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + m * 60 + sec -
                       int64_t{offset_minutes} * 60;
  // An offset can carry the instant out of the years 0001 to 9999, which the type cannot hold.
  if (unix < TimePoint::kMinUnixSeconds || unix > TimePoint::kMaxUnixSeconds) return std::nullopt;
  return TimePoint::FromUnix(unix, nanos);
}

}  // namespace holdrim
