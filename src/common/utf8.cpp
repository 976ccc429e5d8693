/*
 * Converts between UTF-8 bytes and code points, and builds the repair, validity check,
 * lower-casing and JSON quoting of whole texts on that pair. The whole-text functions share one
 * loop: look at the front of the view, append the result, cut off the bytes used, until the view
 * is empty. DecodeRune takes at least one byte from a non-empty view, even an invalid one, and
 * that is what makes these loops end. The tables are constants fixed at compile time, so calls
 * share no changing state.
 */
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace holdrim {
namespace {

// A step of 2 covers stretches where upper and lower case alternate: in {0x0100, 0x012E, 2, 1}
// U+0100 maps to U+0101, while U+0101 itself lies between the steps and has no mapping. The offset
// is signed because some lower-case forms lie below their capital.
struct LowerRun {
  char32_t first;
  char32_t last;
  uint8_t step;
  int32_t offset;
};

// Generated from the Unicode character database (version 14.0.0): the simple lower-case mapping of every
// code point that has one, as runs of code points [first, last] with a step of 1 or 2 that share one offset.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 1, 32},     {0x00C0, 0x00D6, 1, 32},     {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},      {0x0130, 0x0130, 1, -199},   {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1},      {0x014A, 0x0176, 2, 1},      {0x0178, 0x0178, 1, -121},
    {0x0179, 0x017D, 2, 1},      {0x0181, 0x0181, 1, 210},    {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 206},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 1, 205},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 1, 79},     {0x018F, 0x018F, 1, 202},
    {0x0190, 0x0190, 1, 203},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207},    {0x0196, 0x0196, 1, 211},    {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 1, 211},    {0x019D, 0x019D, 1, 213},
    {0x019F, 0x019F, 1, 214},    {0x01A0, 0x01A4, 2, 1},      {0x01A6, 0x01A6, 1, 218},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 1, 218},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 1, 218},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 1, 217},
    {0x01B3, 0x01B5, 2, 1},      {0x01B7, 0x01B7, 1, 219},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 1, 2},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 1, 2},
    {0x01CB, 0x01DB, 2, 1},      {0x01DE, 0x01EE, 2, 1},      {0x01F1, 0x01F1, 1, 2},
    {0x01F2, 0x01F4, 2, 1},      {0x01F6, 0x01F6, 1, -97},    {0x01F7, 0x01F7, 1, -56},
    {0x01F8, 0x021E, 2, 1},      {0x0220, 0x0220, 1, -130},   {0x0222, 0x0232, 2, 1},
    {0x023A, 0x023A, 1, 10795},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, 1, -163},
    {0x023E, 0x023E, 1, 10792},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, 1, -195},
    {0x0244, 0x0244, 1, 69},     {0x0245, 0x0245, 1, 71},     {0x0246, 0x024E, 2, 1},
    {0x0370, 0x0372, 2, 1},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},     {0x0388, 0x038A, 1, 37},     {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},     {0x0391, 0x03A1, 1, 32},     {0x03A3, 0x03AB, 1, 32},
    {0x03CF, 0x03CF, 1, 8},      {0x03D8, 0x03EE, 2, 1},      {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, 1, -7},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, 1, -130},   {0x0400, 0x040F, 1, 80},     {0x0410, 0x042F, 1, 32},
    {0x0460, 0x0480, 2, 1},      {0x048A, 0x04BE, 2, 1},      {0x04C0, 0x04C0, 1, 15},
    {0x04C1, 0x04CD, 2, 1},      {0x04D0, 0x052E, 2, 1},      {0x0531, 0x0556, 1, 48},
    {0x10A0, 0x10C5, 1, 7264},   {0x10C7, 0x10C7, 1, 7264},   {0x10CD, 0x10CD, 1, 7264},
    {0x13A0, 0x13EF, 1, 38864},  {0x13F0, 0x13F5, 1, 8},      {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},  {0x1E00, 0x1E94, 2, 1},      {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1},      {0x1F08, 0x1F0F, 1, -8},     {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},     {0x1F38, 0x1F3F, 1, -8},     {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F5F, 2, -8},     {0x1F68, 0x1F6F, 1, -8},     {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},     {0x1FA8, 0x1FAF, 1, -8},     {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},    {0x1FBC, 0x1FBC, 1, -9},     {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},     {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},     {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},   {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517},  {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28},     {0x2160, 0x216F, 1, 16},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26},     {0x2C00, 0x2C2F, 1, 48},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727},
    {0x2C67, 0x2C6B, 2, 1},      {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA69A, 2, 1},      {0xA722, 0xA72E, 2, 1},      {0xA732, 0xA76E, 2, 1},
    {0xA779, 0xA77B, 2, 1},      {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},
    {0xA796, 0xA7A8, 2, 1},      {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928},    {0xA7B4, 0xA7C2, 2, 1},      {0xA7C4, 0xA7C4, 1, -48},
    {0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 2, 1},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 1, 32},     {0x10400, 0x10427, 1, 40},   {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},   {0x1057C, 0x1058A, 1, 39},   {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},   {0x10C80, 0x10CB2, 1, 64},   {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},   {0x1E900, 0x1E921, 1, 34},
};

// Checks that the first code points rise strictly, which is what the search in ToLowerRune relies
// on. The ends of the runs are not compared, so a new run must also begin after the previous one's
// last code point.
constexpr bool RunsAreOrdered() {
  for (size_t i = 1; i < std::size(kLowerRuns); ++i) {
    if (kLowerRuns[i].first <= kLowerRuns[i - 1].last) return false;
  }
  return true;
}
static_assert(RunsAreOrdered(), "the lower-case runs are searched by binary search");

}  // namespace

// The lead byte fixes the length, then each following byte must be in range. A sequence that fails
// anywhere falls through to the last return and costs only its first byte, so the bytes after it
// are examined afresh: E2 82 41 gives U+FFFD, U+FFFD and "A".
DecodedRune DecodeRune(std::string_view s) {
  // This result passes Valid(), so a caller has to test for the end of the text itself.
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the end
  // of the text fails the range checks without a length test of its own.
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  // C0 and C1 are left out because they could only encode values below 0x80 in two bytes, an
  // overlong form. C3 84 gives (3 << 6) | 4 = U+00C4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(at(1))) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(1) & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 needs a second byte of A0 or more (no overlong forms), ED one of 9F or less (no surrogates).
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 >= lo && b1 <= hi && cont(at(2))) {
      // For example E2 82 AC: 0x2000 | 0x80 | 0x2C = U+20AC.
      return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (at(2) & 0x3F)), 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 needs 90 or more (no overlong forms), F4 8F or less (nothing above U+10FFFF).
    const unsigned b1 = at(1);
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    // F4 90 80 80 would already be 0x110000, one above the last code point.
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 >= lo && b1 <= hi && cont(at(2)) && cont(at(3))) {
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                    (at(3) & 0x3F)),
              4};
    }
  }
  return {kReplacementCharacter, 1};
}

// Picks the shortest form by value: up to 7 bits take one byte, 11 bits two, 16 bits three, the
// rest four. Replacement comes before that choice, so a surrogate is written as the three bytes of
// U+FFFD and the lead byte never exceeds F4.
void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementCharacter;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00C4 becomes C0 | 3 = C3, then 80 | 4 = 84.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string SanitizeUTF8(std::string_view text) {
  std::string out;
  // Only a starting size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(text.size());
  while (!text.empty()) {
    // A run of ASCII is taken as it is, in one piece.
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(text.substr(0, ascii));
      text.remove_prefix(ascii);
      continue;
    }
    const DecodedRune d = DecodeRune(text);
    if (d.Valid()) {
      // A genuine U+FFFD in the text has size 3, counts as valid and is copied here like any other
      // character.
      out.append(text.substr(0, d.size));
    } else {
      AppendRune(out, kReplacementCharacter);
    }
    text.remove_prefix(d.size);
  }
  return out;
}

// Stops at the first invalid byte; an empty text is valid.
bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    text.remove_prefix(ascii);
    if (text.empty()) break;
    const DecodedRune d = DecodeRune(text);
    if (!d.Valid()) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

// ASCII is answered without the table. For the rest, upper_bound finds the first run that starts
// after r, so the run before it is the only one that can contain r. U+00C9 lands on the run
// starting at 0x00D8, steps back to the one at 0x00C0 and gets offset 32: U+00E9.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const auto* end = std::end(kLowerRuns);
  const auto* run = std::upper_bound(std::begin(kLowerRuns), end, r,
                                     [](char32_t v, const LowerRun& x) { return v < x.first; });
  // There is no run to step back to from the beginning of the table.
  if (run == std::begin(kLowerRuns)) return r;
  --run;
  // Refuses gaps between runs (U+00D7 lies after 0x00D6) and code points between the steps (U+0101
  // is 1 away from 0x0100, with step 2).
  if (r > run->last || (r - run->first) % run->step != 0) return r;
  // The sum is done in signed numbers for the negative offsets: 0x0130 is 304, and 304 - 199 =
  // 105, the letter "i".
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->offset);
}

// The byte length can change either way: U+0130 shrinks from two bytes to one, U+023A grows from
// two to three (U+2C65). Byte positions in the input therefore do not carry over to the result.
std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    // An invalid byte needs no test here: it decodes to U+FFFD, which has no lower-case form and
    // is written out in full.
    AppendRune(out, ToLowerRune(d.rune));
    text.remove_prefix(d.size);
  }
  return out;
}

namespace {

// The bytes that end a run of characters written as they are: control characters, the quote, the
// backslash, the HTML-sensitive <, > and &, and every byte of a multi-byte sequence (checked one by one).
constexpr std::array<bool, 256> kEndsPlainRun = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // Keep this in step with the switch in AppendJSONString: an ASCII character that is not marked
    // here is copied raw and never reaches its escape. DEL (0x7F) is not marked and stays as it
    // is.
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

}  // namespace

// Appends to what `out` already holds, and writes both quotes even for an empty text. Plain runs
// are copied whole, marked ASCII bytes go through the switch one by one, and multi-byte sequences
// are decoded so that invalid bytes can be replaced.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    // A run of characters that need no escape is appended in one piece.
    size_t plain = 0;
    while (plain < s.size() && !kEndsPlainRun[static_cast<unsigned char>(s[plain])]) ++plain;
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (!d.Valid()) {
      AppendRune(out, kReplacementCharacter);  // the character itself, so that re-reading reproduces it
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // JSON allows both characters unescaped, but older JavaScript treats them as line ends
      // inside a string literal.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

}  // namespace holdrim
