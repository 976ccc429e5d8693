// Text forms used across the system's messages and documents: double-quoted strings with backslash
// escapes (%q), durations such as 1h2m3.5s / 850ms / 0s (%v of a duration), RFC 3339 timestamps, and
// key/value maps printed as map[a:x b:y].
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace holdrim {

// Wall-clock time with nanosecond resolution, always UTC in this system. The zero value (epoch of
// year 1) is `ZeroTime()`, written "0001-01-01T00:00:00Z".
using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The zero time: 0001-01-01T00:00:00Z.
TimePoint ZeroTime();
bool IsZeroTime(TimePoint t);
TimePoint Now();

// "%q": the text in double quotes; backslash, quote and control characters escaped (\a \b \f \n \r \t \v,
// \xHH, \uHHHH, \UHHHHHHHH), invalid UTF-8 bytes as \xHH, printable characters kept.
std::string Quote(std::string_view text);

// A duration in the form 1h2m3.5s, 3.5s, 850ms, 1.5µs, 100ns, 0s (negative durations get a leading "-").
std::string FormatDuration(Duration d);

// RFC 3339 in UTC with whole seconds: 2026-01-02T03:04:05Z.
std::string FormatRFC3339(TimePoint t);
// RFC 3339 in UTC with the fraction of the second, trailing zeros trimmed (no fraction when it is zero):
// 2026-01-02T03:04:05.5Z.
std::string FormatRFC3339Nano(TimePoint t);
// RFC 3339 in UTC with exactly three fraction digits (the logger's text form): 2026-01-02T03:04:05.500Z.
std::string FormatRFC3339Millis(TimePoint t);
// Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or a numeric offset.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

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
