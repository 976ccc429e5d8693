/*
 * Turns a byte count into text by dividing by 1024 until the value falls below 1024 or PiB is
 * reached; 1536 gives "1.5 KiB".
 */
#include "format_bytes.h"

#include <fmt/format.h>

namespace holdrim::proxmoxcli {

std::string formatBytes(int64_t n) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  if (n < 1024) return fmt::format("{} B", n);
  double value = static_cast<double>(n);
  size_t unit = 0;
  // The bound 5 is the index of "PiB", which keeps units[unit] inside the array.
  while (value >= 1024 && unit < 5) {
    value *= 1.0 / 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

}  // namespace holdrim::proxmoxcli
