#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace holdrim {
namespace {

TEST(UTF8, DecodingRejectsOverlongSurrogateAndOutOfRangeForms) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"ä", U'ä', 2},
      {"€", U'€', 3},
      {"\U0001F600", U'\U0001F600', 4},
      {"\xEF\xBF\xBD", kReplacementCharacter, 3},      // a real U+FFFD
      {"\xC0\xAF", kReplacementCharacter, 1},          // overlong "/"
      {"\xE0\x80\xAF", kReplacementCharacter, 1},      // overlong, three bytes
      {"\xED\xA0\x80", kReplacementCharacter, 1},      // surrogate U+D800
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1},  // above U+10FFFF
      {"\xC3", kReplacementCharacter, 1},              // cut short
      {"\x80", kReplacementCharacter, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.text);
    EXPECT_EQ(d.rune, c.rune) << c.text;
    EXPECT_EQ(d.size, c.size) << c.text;
  }
  EXPECT_EQ(SanitizeUTF8("a\xFF\xC3\xA4\xED\xA0\x80z"), "a\uFFFD\u00E4\uFFFD\uFFFD\uFFFDz");
}

TEST(UTF8, LowerCaseFollowsUnicodeNotTheLocale) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {".TXT", ".txt"},
      {".ÄÖÜ", ".äöü"},
      {"ÀÉÎÕÙÝÞ", "àéîõùýþ"},
      {"ĀĞŁŽ", "āğłž"},      // Latin Extended-A, every other code point
      {"İ", "i"},            // the simple mapping, without a combining dot
      {"ẞ", "ß"},            // capital sharp s
      {"ΣΑΒ ΆΏ", "σαβ άώ"},  // no final-sigma rule: each character on its own
      {"ДОКУМЕНТ Ё", "документ ё"},
      {"ԱԲ ႠႡ ᎠᎡ", "աբ ⴀⴁ ꭰꭱ"},  // Armenian, Georgian, Cherokee
      {"ＡＢ Ⅻ", "ａｂ ⅻ"},                // full width, Roman numerals
      {"\U00010400", "\U00010428"},        // Deseret, beyond the basic plane
      {"äöß€ 123 ǆ", "äöß€ 123 ǆ"},        // already lower or without case
      {"ǅ", "ǆ"},                          // title case
      {"a\xFF"
       "B",
       "a\uFFFD"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

TEST(UTF8, JSONStringsEscapeControlsHTMLAndLineSeparators) {
  std::string out;
  AppendJSONString(out, "a\"\\\b\f\n\r\t\x01<>&\u2028\u2029ä\xFF\x7F");
  EXPECT_EQ(out, "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029ä\uFFFD\x7F\"");
}

}  // namespace
}  // namespace holdrim
