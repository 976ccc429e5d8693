// Byte counts for people: "1023 B", "1.5 KiB", "32.0 GiB" (steps of 1024 up to PiB). Shared by the
// commands of holdrim-proxmox.
#pragma once

#include <cstdint>
#include <string>

namespace holdrim::proxmoxcli {

// Below 1024 (negative counts included) "%d B"; otherwise one decimal and the largest unit of B, KiB, MiB,
// GiB, TiB, PiB that keeps the value under 1024 ("2048.0 PiB" above the last unit).
std::string formatBytes(int64_t n);

}  // namespace holdrim::proxmoxcli
