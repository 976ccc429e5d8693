// The platform-neutral description of a virtualisation platform: clusters, hosts, guests, disks, network
// interfaces, the saved configuration of a guest and the result of a restore, with their value sets and
// the errors every provider reports in the same way. The JSON forms (to_json / from_json, found by
// nlohmann-json through argument-dependent lookup) are the records' serialised form wherever they are
// written or read; members marked "omitted if empty" are left out for "", 0, false and empty lists/maps.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace holdrim::providers {

// Value set of a guest's kind: "virtual_machine" or "container".
using GuestType = std::string;
inline constexpr const char* kGuestTypeVirtualMachine = "virtual_machine";
inline constexpr const char* kGuestTypeContainer = "container";

// Value set of a guest's power state.
using PowerState = std::string;
inline constexpr const char* kPowerStateRunning = "running";
inline constexpr const char* kPowerStateStopped = "stopped";
inline constexpr const char* kPowerStatePaused = "paused";
inline constexpr const char* kPowerStateUnknown = "unknown";

// Value set of where a restored guest goes.
using RestoreTargetKind = std::string;
inline constexpr const char* kRestoreTargetOriginalHost = "original_host";
inline constexpr const char* kRestoreTargetAlternateHost = "alternate_host";
inline constexpr const char* kRestoreTargetNewGuest = "new_guest";

struct Cluster {
  std::string Identifier;
  std::string Name;
  std::string Version;
  int64_t HostCount = 0;
  bool Quorate = false;
  bool operator==(const Cluster&) const = default;
};

struct Host {
  std::string Identifier;
  std::string Name;
  std::string ClusterID;
  bool Online = false;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::string Version;
  bool operator==(const Host&) const = default;
};

struct Guest {
  std::string Identifier;  // "qemu/100" or "lxc/101"
  std::string Name;
  ::holdrim::providers::GuestType GuestType;
  std::string HostID;
  ::holdrim::providers::PowerState PowerState;
  int64_t CPUCount = 0;
  int64_t MemoryBytes = 0;
  std::string OperatingSystem;
  std::vector<std::string> Tags;
  bool Protected = false;
  bool operator==(const Guest&) const = default;
};

struct Disk {
  std::string Identifier;  // configuration key: scsi0, virtio1, rootfs, mp0, unused0, ...
  std::string StorageID;
  std::string Volume;
  int64_t SizeBytes = 0;
  std::string Format;
  bool ExcludedFromBackup = false;
  bool ReadOnly = false;
  bool operator==(const Disk&) const = default;
};

struct NetworkInterface {
  std::string Identifier;
  std::string MACAddress;
  std::string Bridge;
  std::string Model;
  int64_t VLANTag = 0;
  bool operator==(const NetworkInterface&) const = default;
};

// The saved configuration of a guest as it arrives inside a backup's guest configuration document.
struct GuestMetadata {
  std::string GuestID;
  // Written as null when empty (an absent configuration and an empty one are not told apart).
  std::map<std::string, std::string> RawConfiguration;
  std::string FirmwareType;
  std::vector<NetworkInterface> NetworkInterfaces;
  std::vector<std::string> BootOrder;
  bool GuestAgentEnabled = false;
  bool operator==(const GuestMetadata&) const = default;
};

struct RestoreResult {
  std::string GuestID;
  std::string HostID;
  bool Started = false;
  std::chrono::nanoseconds Duration{0};  // JSON: whole nanoseconds
  std::vector<std::string> Warnings;
  bool operator==(const RestoreResult&) const = default;
};

// Errors every provider reports for the same conditions; callers test them with Is through wrapping.
extern const Error ErrGuestNotFound;  // "der gast wurde auf der plattform nicht gefunden"
extern const Error ErrNotConnected;   // "es besteht keine verbindung zur plattform"
extern const Error ErrGuestRunning;   // "der gast läuft; der vorgang verlangt einen angehaltenen gast"

// JSON forms. Decoding follows the usual rules for records: unknown members are ignored, absent members
// and null keep the zero value, a member of another JSON type throws nlohmann::json::type_error.
void to_json(nlohmann::json& j, const Cluster& v);
void from_json(const nlohmann::json& j, Cluster& v);
void to_json(nlohmann::json& j, const Host& v);
void from_json(const nlohmann::json& j, Host& v);
void to_json(nlohmann::json& j, const Guest& v);
void from_json(const nlohmann::json& j, Guest& v);
void to_json(nlohmann::json& j, const Disk& v);
void from_json(const nlohmann::json& j, Disk& v);
void to_json(nlohmann::json& j, const NetworkInterface& v);
void from_json(const nlohmann::json& j, NetworkInterface& v);
void to_json(nlohmann::json& j, const GuestMetadata& v);
void from_json(const nlohmann::json& j, GuestMetadata& v);
void to_json(nlohmann::json& j, const RestoreResult& v);
void from_json(const nlohmann::json& j, RestoreResult& v);

// Text that a platform or its operators supplied (names, messages, task logs), made harmless for a
// terminal and a table: control characters (C0, DEL, C1; tabs and, unless `keepLineBreaks`, line feeds
// too) are written as escapes (\n, \r, \t, \xHH, \u0085) and invalid UTF-8 bytes as \xHH; everything
// else stays as it is. An ESC sequence in a task log then shows as text instead of steering the screen.
std::string PrintableText(std::string_view text, bool keepLineBreaks = false);

}  // namespace holdrim::providers
