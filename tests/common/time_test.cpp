#include "common/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace holdrim {
namespace {

using namespace std::chrono_literals;

TimePoint At(const char* text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(ZeroTime());
}

// Every year the repository can write, including those beyond a 64-bit nanosecond count (before
// 1677-09-21T00:12:43.145224192Z and after 2262-04-11T23:47:16.854775807Z), reads and writes exactly.
TEST(Time, RFC3339RoundTripsAcrossTheWholeRange) {
  const struct {
    const char* nano;
    int64_t unixSeconds;
    int32_t nanos;
    const char* millis;
  } cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800, 0, "0001-01-01T00:00:00.000Z"},
      {"0001-01-01T00:00:00.000000001Z", -62135596800, 1, "0001-01-01T00:00:00.000Z"},
      {"1601-01-01T00:00:00.5Z", -11644473600, 500000000, "1601-01-01T00:00:00.500Z"},
      {"1677-09-21T00:12:43.145224191Z", -9223372037, 145224191, "1677-09-21T00:12:43.145Z"},
      {"1678-01-01T00:00:00Z", -9214560000, 0, "1678-01-01T00:00:00.000Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, "1969-12-31T23:59:59.999Z"},
      {"2026-03-04T05:06:07.25Z", 1772600767, 250000000, "2026-03-04T05:06:07.250Z"},
      {"2262-04-11T23:47:16.854775808Z", 9223372036, 854775808, "2262-04-11T23:47:16.854Z"},
      {"2300-01-01T00:00:00Z", 10413792000, 0, "2300-01-01T00:00:00.000Z"},
      {"2400-02-29T12:00:00.12Z", 13574606400, 120000000, "2400-02-29T12:00:00.120Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    const TimePoint t = At(c.nano);
    EXPECT_EQ(t.UnixSeconds(), c.unixSeconds);
    EXPECT_EQ(t.Nanoseconds(), c.nanos);
    EXPECT_EQ(t, TimePoint::FromUnix(c.unixSeconds, c.nanos));
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339(t), std::string(c.nano, 19) + "Z");
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
  }
  EXPECT_TRUE(IsZeroTime(At("0001-01-01T00:00:00Z")));
  EXPECT_TRUE(IsZeroTime(TimePoint{})) << "the default value is the zero time";
  EXPECT_EQ(At("9999-12-31T23:59:59.999999999Z"), TimePoint::Max());
}

TEST(Time, ParsingOffsetsFractionsAndRefusals) {
  EXPECT_EQ(FormatRFC3339Nano(At("2026-03-04T07:06:07+02:00")), "2026-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Nano(At("2026-03-04T05:06:07.1234567891Z")), "2026-03-04T05:06:07.123456789Z")
      << "digits beyond the ninth are dropped";
  EXPECT_TRUE(IsZeroTime(At("0001-01-01T01:00:00+01:00")));
  EXPECT_EQ(At("9999-12-31T22:59:59-01:00"), At("9999-12-31T23:59:59Z"));

  for (const char* bad :
       {"", "2026-03-04", "2026-13-04T05:06:07Z", "2026-02-30T05:06:07Z", "2026-03-04T05:06:07",
        "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07Zx", "2026-03-04T24:00:00Z", "2026-03-04T05:06:60Z",
        "0000-12-31T23:59:59Z", "10000-01-01T00:00:00Z", "0001-01-01T00:59:59+01:00",
        "9999-12-31T23:00:00-01:00"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticCarriesAndStopsAtTheRangeEnds) {
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const struct {
    TimePoint got;
    const char* want;
  } cases[] = {
      {TimePoint::FromUnix(0) - 1ns, "1969-12-31T23:59:59.999999999Z"},
      {TimePoint::FromUnix(-1, 999999999) + 1ns, "1970-01-01T00:00:00Z"},
      {At("2299-12-31T23:59:59.75Z") + 500ms, "2300-01-01T00:00:00.25Z"},
      {At("2300-01-01T00:00:00Z") - std::chrono::hours(24 * 366), "2298-12-31T00:00:00Z"},
      {ZeroTime() + 1s, "0001-01-01T00:00:01Z"},
      {ZeroTime() - 1ns, "0001-01-01T00:00:00Z"},
      {TimePoint::Max() + 1ns, "9999-12-31T23:59:59.999999999Z"},
      {At("2026-01-01T00:00:00Z") + std::chrono::seconds(kMax64), "9999-12-31T23:59:59.999999999Z"},
      {At("2026-01-01T00:00:00Z") - std::chrono::seconds(kMin64), "9999-12-31T23:59:59.999999999Z"},
      {At("2026-01-01T00:00:00Z") + std::chrono::seconds(kMin64), "0001-01-01T00:00:00Z"},
      {TimePoint::FromUnix(kMax64, kMax64), "9999-12-31T23:59:59.999999999Z"},
      {TimePoint::FromUnix(kMin64, kMin64), "0001-01-01T00:00:00Z"},
      {TimePoint::FromUnix(10413792000, -1), "2299-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.got), c.want);

  EXPECT_EQ(At("2300-01-01T00:00:00Z") - At("2299-12-31T23:59:59.5Z"), 500ms);
  EXPECT_EQ(At("1601-01-01T00:00:00Z") - At("1601-01-01T00:00:01Z"), -1s);
  EXPECT_EQ(TimePoint::Max() - ZeroTime(), Duration::max())
      << "a distance beyond a duration stops at its end";
  EXPECT_EQ(ZeroTime() - TimePoint::Max(), Duration::min());
  EXPECT_LT(At("1601-01-01T00:00:00Z"), At("1601-01-01T00:00:00.000000001Z"));
  EXPECT_LT(TimePoint::FromUnix(-1, 999999999), TimePoint::FromUnix(0));
  EXPECT_GT(Now(), At("2026-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace holdrim
