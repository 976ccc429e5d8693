// Guest identifiers as the inventory writes them: the kind ("qemu" or "lxc"), a slash and the number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace holdrim::proxmox {

struct GuestIdentifier {
  std::string Segment;  // "qemu" or "lxc"
  int64_t ID = 0;
};

// "qemu/100" -> {"qemu", 100}; the kind must be qemu or lxc, the number a decimal above 0 (sign allowed).
Result<GuestIdentifier> ParseGuestIdentifier(std::string_view text);
// "%s/%d".
std::string FormatGuestIdentifier(std::string_view segment, int64_t id);

}  // namespace holdrim::proxmox
