// Names of the platform this program was built for, in the short forms the reports and system
// information use ("linux", "amd64"); "unbekannt" where the build target has no known name.
#pragma once

#include <sys/resource.h>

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

// Raises the soft limit of open files to the hard limit, so that a backup can hold as many source files
// open as the system grants the process. Called once at program start; a failure leaves the limit as it
// was (files beyond it are then opened as they are read).
inline void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace holdrim
