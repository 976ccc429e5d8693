// Text forms used across the system's messages and documents: double-quoted strings with backslash
// escapes (%q), durations such as 1h2m3.5s / 850ms / 0s (%v of a duration) and key/value maps printed as
// map[a:x b:y]. The time type and its RFC 3339 forms live in common/time.h, included here for callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"

namespace holdrim {

// "%q": the text in double quotes; backslash, quote and control characters escaped (\a \b \f \n \r \t \v,
// \xHH, \uHHHH, \UHHHHHHHH), invalid UTF-8 bytes as \xHH, printable characters kept.
std::string Quote(std::string_view text);

// A duration in the form 1h2m3.5s, 3.5s, 850ms, 1.5µs, 100ns, 0s (negative durations get a leading "-").
std::string FormatDuration(Duration d);

// map[a:x b:y] with keys in sorted order.
std::string FormatMap(const std::map<std::string, std::string>& m);

// Lower-cases ASCII letters only.
std::string ToLowerASCII(std::string_view s);
// Removes leading and trailing white space (blank, tab, line feed, carriage return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);
// The number of Unicode characters (code points) in UTF-8 text; invalid bytes count one each.
size_t CharCount(std::string_view s);
// Pads on the right (left-align) or left (right-align) with blanks to `width` characters.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

}  // namespace holdrim
