/*
 * Decides whether a relative path falls under a shell pattern by cutting the pattern at its stars
 * and matching the pieces from left to right. matchesPattern tries MatchShellPattern on the whole
 * path and on its last component, then falls back to plain text comparison. MatchShellPattern
 * takes a piece from scanChunk, lets matchChunk consume it from the name, and slides it forward
 * when a star came before it. The functions share no state; progress lives in string views that
 * the helpers shorten in place.
 */
#include "agent/shellpattern.h"

#include "agent/internal/shellpattern.h"
#include "common/utf8.h"

namespace holdrim::agent {
namespace {

const Error ErrBadPattern = Error("syntax error in pattern");

// Splits off the next chunk: leading stars, then everything up to the next star outside a class.
void scanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  // A star inside brackets or after a backslash is literal and must not end the chunk: "[*]a*b"
  // yields "[*]a" and leaves "*b".
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One character of a class, with its escape.
Result<char32_t> classChar(std::string_view& chunk) {
  // A bare '-' or ']' cannot be a class member, so both "[]" and "[-a]" are malformed unless the
  // character is escaped.
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return Fail(ErrBadPattern);
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return Fail(ErrBadPattern);
  }
  const DecodedRune d = DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  // Something must follow, at least the closing bracket; matchChunk relies on this when it looks
  // at the next character unchecked.
  if (!d.Valid() || chunk.empty()) return Fail(ErrBadPattern);
  return d.rune;
}

// Matches `chunk` against the start of `s`. On a match returns true and leaves the rest in `s`. The
// whole chunk is checked for syntax even after the match has failed.
Result<bool> matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const DecodedRune d = DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = classChar(chunk);
          if (!lo) return Fail(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = classChar(chunk);
            if (!h) return Fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++ranges;
        }
        // Fails for a plain class without a hit and for a negated class with one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return !failed;
}

}  // namespace

Result<bool> MatchShellPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    scanChunk(pattern, star, chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;

    std::string_view rest = name;
    // Matched on a copy, because matchChunk shortens its argument even when the match fails.
    auto ok = matchChunk(chunk, rest);
    // The last chunk must also reach the end of the name; earlier ones may leave a rest.
    if (ok && *ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!ok) return Fail(ok.error());
    bool advanced = false;
    if (star) {
      // The star takes i + 1 bytes, zero having been tried above, and never crosses a slash. For
      // "*.txt" and "a.txt", i = 0 leaves ".txt", which matches to the end.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t = name.substr(i + 1);
        auto m = matchChunk(chunk, t);
        if (m && *m) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (!m) return Fail(m.error());
      }
    }
    if (advanced) continue;
    // No match; the rest of the pattern must still be well-formed.
    while (!pattern.empty()) {
      scanChunk(pattern, star, chunk);
      // Against an empty name matchChunk fails at once and only checks syntax.
      std::string_view empty;
      if (auto m = matchChunk(chunk, empty); !m) return Fail(m.error());
    }
    return false;
  }
  return name.empty();
}

// A malformed pattern counts as no match here, not as an error.
bool matchesPattern(std::string_view relative, std::string_view pattern) {
  if (auto m = MatchShellPattern(pattern, relative); m && *m) return true;
  const size_t slash = relative.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  if (auto m = MatchShellPattern(pattern, last); m && *m) return true;
  // Only patterns without wildcards cover what lies below a directory: "build" takes in
  // "build/out.o", but "build*" does not.
  if (pattern.find_first_of("*?[") != std::string_view::npos) return false;
  if (relative == pattern) return true;
  // The slash check keeps "build" from covering "builder".
  return relative.size() > pattern.size() && relative.substr(0, pattern.size()) == pattern &&
         relative[pattern.size()] == '/';
}

}  // namespace holdrim::agent
