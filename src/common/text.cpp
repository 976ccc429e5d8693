/*
 * Renders strings, durations and maps as message text, and trims, lower-cases and pads strings.
 * Quote and CharCount both walk the text with DecodeRune, one character at a time; the padding
 * functions build on CharCount, so their widths are in characters, not bytes. FormatDuration
 * assembles its result from right to left, with PrependFrac supplying the fraction. The functions
 * share no state.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <cstdio>

#include "common/utf8.h"

namespace holdrim {

namespace {

// Printable as in the usual Unicode sense: not a control, format, separator (other than the blank),
// private-use or unassigned-in-practice character. The non-ASCII ranges below are the common ones.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // 0x80 to 0x9F are the second block of control characters.
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // typographic spaces and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, embedding controls
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask looks at the low 16 bits only, so the last two code points of each plane match, for
  // example U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters U+xxFFFE / U+xxFFFF
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text.substr(i));
    const auto r = static_cast<int32_t>(d.rune);
    const size_t len = d.size;
    if (!d.Valid()) {
      // Just the one offending byte is escaped and skipped, so decoding starts afresh at the next
      // byte and valid characters after it are kept.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(text.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {
// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is zero) in front
// of `tail`; returns the integer part.
uint64_t PrependFrac(std::string& tail, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  // Digits come off from the lowest up, and print stays false until the first nonzero one, which
  // drops trailing zeros. With v = 1500 and prec = 3, two zeros are skipped, "5" is kept, ".5"
  // goes in front of tail and 1 is returned.
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) tail.insert(0, "." + digits);
  return v;
}
}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negated in unsigned arithmetic, because the smallest int64_t has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Zero is handled apart, as it would otherwise come out as "0ns".
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    out = unit;
    u = PrependFrac(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // From here u counts whole seconds. For 3723.5 s the fraction leaves 3723: 3723 % 60 gives
    // "3.5s", 62 minutes give "2m", and the remaining 1 gives "1h".
    u = PrependFrac(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      // Hours are the largest unit and are not reduced further, so two days read "48h0m0s".
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The result is a view into the caller's text, so it is valid only as long as that text is.
  return s;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = CharCount(s);
  // Text already at or above the width is returned whole, never cut; the test also keeps the
  // unsigned subtraction from wrapping around.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  const size_t n = CharCount(s);
  std::string out;
  // The blanks go in before the text, which right-aligns it: "7" at width 3 gives two blanks and
  // "7".
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

}  // namespace holdrim
