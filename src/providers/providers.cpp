// JSON forms of the platform-neutral records and the errors shared by every provider.
#include "providers/providers.h"

#include <nlohmann/json.hpp>

namespace holdrim::providers {

const Error ErrGuestNotFound("der gast wurde auf der plattform nicht gefunden");
const Error ErrNotConnected("es besteht keine verbindung zur plattform");
const Error ErrGuestRunning("der gast läuft; der vorgang verlangt einen angehaltenen gast");

namespace {

using nlohmann::json;

// Reads member `key` into `out` when present and not null; a member of another type throws.
template <class T>
void read(const json& j, const char* key, T& out) {
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, std::string("ein objekt wurde erwartet, gefunden: ") + j.type_name(), &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    // Only whole numbers fit an integer field; 1.5 or "1" are refused rather than silently converted.
    if (!it->is_number_integer()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist keine ganze zahl", &*it);
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist zu gross", &*it);
    }
    out = it->get<int64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist kein wahrheitswert", &*it);
    }
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist kein text", &*it);
    }
    out = it->get<std::string>();
  } else {
    out = it->get<T>();
  }
}

void putIf(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putIf(json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putIf(json& j, const char* key, bool v) {
  if (v) j[key] = v;
}
template <class T>
void putIf(json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(json& j, const Cluster& v) {
  j = json::object();
  j["identifier"] = v.Identifier;
  j["name"] = v.Name;
  putIf(j, "version", v.Version);
  j["host_count"] = v.HostCount;
  j["quorate"] = v.Quorate;
}
void from_json(const json& j, Cluster& v) {
  v = {};
  read(j, "identifier", v.Identifier);
  read(j, "name", v.Name);
  read(j, "version", v.Version);
  read(j, "host_count", v.HostCount);
  read(j, "quorate", v.Quorate);
}

void to_json(json& j, const Host& v) {
  j = json::object();
  j["identifier"] = v.Identifier;
  j["name"] = v.Name;
  putIf(j, "cluster_id", v.ClusterID);
  j["online"] = v.Online;
  putIf(j, "cpu_count", v.CPUCount);
  putIf(j, "memory_bytes", v.MemoryBytes);
  putIf(j, "version", v.Version);
}
void from_json(const json& j, Host& v) {
  v = {};
  read(j, "identifier", v.Identifier);
  read(j, "name", v.Name);
  read(j, "cluster_id", v.ClusterID);
  read(j, "online", v.Online);
  read(j, "cpu_count", v.CPUCount);
  read(j, "memory_bytes", v.MemoryBytes);
  read(j, "version", v.Version);
}

void to_json(json& j, const Guest& v) {
  j = json::object();
  j["identifier"] = v.Identifier;
  j["name"] = v.Name;
  j["guest_type"] = v.GuestType;
  j["host_id"] = v.HostID;
  j["power_state"] = v.PowerState;
  putIf(j, "cpu_count", v.CPUCount);
  putIf(j, "memory_bytes", v.MemoryBytes);
  putIf(j, "operating_system", v.OperatingSystem);
  putIf(j, "tags", v.Tags);
  putIf(j, "protected", v.Protected);
}
void from_json(const json& j, Guest& v) {
  v = {};
  read(j, "identifier", v.Identifier);
  read(j, "name", v.Name);
  read(j, "guest_type", v.GuestType);
  read(j, "host_id", v.HostID);
  read(j, "power_state", v.PowerState);
  read(j, "cpu_count", v.CPUCount);
  read(j, "memory_bytes", v.MemoryBytes);
  read(j, "operating_system", v.OperatingSystem);
  read(j, "tags", v.Tags);
  read(j, "protected", v.Protected);
}

void to_json(json& j, const Disk& v) {
  j = json::object();
  j["identifier"] = v.Identifier;
  j["storage_id"] = v.StorageID;
  j["volume"] = v.Volume;
  j["size_bytes"] = v.SizeBytes;
  putIf(j, "format", v.Format);
  j["excluded_from_backup"] = v.ExcludedFromBackup;
  putIf(j, "read_only", v.ReadOnly);
}
void from_json(const json& j, Disk& v) {
  v = {};
  read(j, "identifier", v.Identifier);
  read(j, "storage_id", v.StorageID);
  read(j, "volume", v.Volume);
  read(j, "size_bytes", v.SizeBytes);
  read(j, "format", v.Format);
  read(j, "excluded_from_backup", v.ExcludedFromBackup);
  read(j, "read_only", v.ReadOnly);
}

void to_json(json& j, const NetworkInterface& v) {
  j = json::object();
  j["identifier"] = v.Identifier;
  putIf(j, "mac_address", v.MACAddress);
  putIf(j, "bridge", v.Bridge);
  putIf(j, "model", v.Model);
  putIf(j, "vlan_tag", v.VLANTag);
}
void from_json(const json& j, NetworkInterface& v) {
  v = {};
  read(j, "identifier", v.Identifier);
  read(j, "mac_address", v.MACAddress);
  read(j, "bridge", v.Bridge);
  read(j, "model", v.Model);
  read(j, "vlan_tag", v.VLANTag);
}

void to_json(json& j, const GuestMetadata& v) {
  j = json::object();
  j["guest_id"] = v.GuestID;
  if (v.RawConfiguration.empty()) {
    j["raw_configuration"] = nullptr;
  } else {
    j["raw_configuration"] = v.RawConfiguration;
  }
  putIf(j, "firmware_type", v.FirmwareType);
  putIf(j, "network_interfaces", v.NetworkInterfaces);
  putIf(j, "boot_order", v.BootOrder);
  j["guest_agent_enabled"] = v.GuestAgentEnabled;
}
void from_json(const json& j, GuestMetadata& v) {
  v = {};
  read(j, "guest_id", v.GuestID);
  read(j, "raw_configuration", v.RawConfiguration);
  read(j, "firmware_type", v.FirmwareType);
  read(j, "network_interfaces", v.NetworkInterfaces);
  read(j, "boot_order", v.BootOrder);
  read(j, "guest_agent_enabled", v.GuestAgentEnabled);
}

void to_json(json& j, const RestoreResult& v) {
  j = json::object();
  j["guest_id"] = v.GuestID;
  j["host_id"] = v.HostID;
  j["started"] = v.Started;
  j["duration"] = static_cast<int64_t>(v.Duration.count());
  putIf(j, "warnings", v.Warnings);
}
void from_json(const json& j, RestoreResult& v) {
  v = {};
  read(j, "guest_id", v.GuestID);
  read(j, "host_id", v.HostID);
  read(j, "started", v.Started);
  int64_t ns = 0;
  read(j, "duration", ns);
  v.Duration = std::chrono::nanoseconds(ns);
  read(j, "warnings", v.Warnings);
}

}  // namespace holdrim::providers
