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
      {"\xff"
       "a",
       R"("\xffa")"},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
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
