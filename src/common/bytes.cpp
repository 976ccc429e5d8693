#include "common/bytes.h"

#include <fmt/format.h>

#include <array>

namespace holdrim {

std::string FormatBytes(double bytes) {
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  static constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double x = bytes / 1024;
  for (const char* unit : kUnits) {
    if (x < 1024) return fmt::format("{:.1f} {}", x, unit);
    x /= 1024;
  }
  return fmt::format("{:.1f} PiB", x);
}

}  // namespace holdrim
