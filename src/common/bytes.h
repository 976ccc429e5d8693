// Byte counts for people, as the reports and listings show them.
#pragma once

#include <string>

namespace holdrim {

// Below 1024 (negative counts included) the whole number and " B" ("1023 B"); otherwise one decimal and
// the largest unit of KiB, MiB, GiB, TiB, PiB that keeps the value under 1024 ("1.5 KiB", "32.0 GiB";
// "2048.0 PiB" above the last unit). Steps of 1024.
std::string FormatBytes(double bytes);

}  // namespace holdrim
