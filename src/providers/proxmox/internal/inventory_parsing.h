// Internal to package proxmox: the small parsers of the cluster inventory: power states, tags, disk entries
// of a guest configuration, Proxmox sizes ("32G"), integers and configuration values. Malformed sizes and
// integers never fail; they read as 0.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "providers/providers.h"
#include "providers/proxmox/guest_identifier.h"

namespace holdrim::proxmox {

// running, stopped, paused (also for "suspended"), unknown for anything else; case-sensitive.
providers::PowerState translatePowerState(std::string_view status);
// Splits at ";" and ",", trims each part and drops empty ones; blanks inside a tag stay.
std::vector<std::string> splitTags(std::string_view text);
// True for configuration keys that name a disk: scsiN, virtioN, ideN, sataN, efidiskN, tpmstateN, unusedN,
// mpN and rootfs.
bool isDiskProperty(std::string_view key);
// True for a configuration value that describes removable media (a CD-ROM drive) rather than a disk.
bool isRemovableMedia(std::string_view value);
providers::Disk parseDiskProperty(std::string_view key, std::string_view value);
// "32G" -> 34359738368 (K, M, G, T in steps of 1024, fraction allowed), a plain byte count, or 0.
int64_t parseProxmoxSize(std::string_view text);
// A signed decimal 64-bit integer, or 0 for anything that does not parse.
int64_t parseOptionalInteger(std::string_view text);
// A configuration value as text: null "", booleans "1"/"0", whole numbers as integers, other numbers in
// their shortest decimal form, strings as they are, arrays and objects as compact JSON.
std::string formatConfigurationValue(const nlohmann::json& value);

}  // namespace holdrim::proxmox
