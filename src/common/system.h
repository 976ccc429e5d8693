// Names of the platform this program was built for, in the short forms the reports and system
// information use ("linux", "amd64"); "unbekannt" where the build target has no known name.
#pragma once

#include <string_view>

namespace holdrim {

constexpr std::string_view OperatingSystemName() {
#if defined(__linux__)
  return "linux";
#else
  return "unbekannt";
#endif
}

constexpr std::string_view ArchitectureName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unbekannt";
#endif
}

}  // namespace holdrim
