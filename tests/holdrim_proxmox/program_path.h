// The holdrim-proxmox program that the tests run as a separate process: the one named by the environment
// variable HOLDRIM_PROXMOX_PROGRAM (scripts/test.sh points it at the static release build), else the one
// built beside the tests.
#pragma once

#include <cstdlib>

namespace holdrim::testing {

inline const char* ProxmoxProgram() {
  const char* given = std::getenv("HOLDRIM_PROXMOX_PROGRAM");
  return given != nullptr && *given != '\0' ? given : HOLDRIM_PROXMOX_BINARY;
}

}  // namespace holdrim::testing
