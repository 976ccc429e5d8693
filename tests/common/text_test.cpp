#include "common/text.h"

#include <gtest/gtest.h>

namespace holdrim {
namespace {

using namespace std::chrono_literals;

TEST(Text, DurationForms) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {850ms, "850ms"},
      {2200us, "2.2ms"},
      {1s, "1s"},
      {3500ms, "3.5s"},
      {62s, "1m2s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(1), "1ns"},
      {Duration(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(Text, QuoteEscapesLikeGoQuoting) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"zeile\nund\ttab\r", R"("zeile\nund\ttab\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"Grüße ✓", "\"Grüße ✓\""},
      {"\xff" "a", R"("\xffa")"},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(Text, RFC3339FormsAndParsing) {
  auto t = ParseRFC3339("2026-03-04T05:06:07.250Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2026-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2026-03-04T05:06:07.25Z");
  EXPECT_EQ(FormatRFC3339Millis(*t), "2026-03-04T05:06:07.250Z");
  auto whole = ParseRFC3339("2026-03-04T07:06:07+02:00");
  ASSERT_TRUE(whole);
  EXPECT_EQ(FormatRFC3339Nano(*whole), "2026-03-04T05:06:07Z");
  auto nine = ParseRFC3339("2026-03-04T05:06:07.123456789Z");
  ASSERT_TRUE(nine);
  EXPECT_EQ(FormatRFC3339Nano(*nine), "2026-03-04T05:06:07.123456789Z");

  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZeroTime(*zero));
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime()), "0001-01-01T00:00:00Z");

  for (const char* bad : {"", "2026-03-04", "2026-13-04T05:06:07Z", "2026-02-30T05:06:07Z", "2026-03-04T05:06:07",
                          "2026-03-04T05:06:07.Z", "2026-03-04T05:06:07Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Text, MapsWidthsAndTrimming) {
  EXPECT_EQ(FormatMap({{"b", "y"}, {"a", "x"}}), "map[a:x b:y]");
  EXPECT_EQ(FormatMap({}), "map[]");
  EXPECT_EQ(CharCount("Gäste"), 5u);
  EXPECT_EQ(PadRight("Gäste", 7), "Gäste  ");
  EXPECT_EQ(PadLeft("1.0 KiB", 8), " 1.0 KiB");
  EXPECT_EQ(TrimSpace(" \t geheim \n"), "geheim");
}

}  // namespace
}  // namespace holdrim
