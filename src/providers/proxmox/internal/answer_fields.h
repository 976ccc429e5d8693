// Internal to package proxmox: strict readers for the members of an API answer. An absent member and null
// keep the zero value; a member of another JSON type fails, so the call reports the data's unexpected shape.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace holdrim::proxmox::answer {

inline Status requireObject(const nlohmann::json& data) {
  if (data.is_object()) return {};
  return Fail(std::string("json: ein objekt wurde erwartet, gefunden: ") + data.type_name());
}

inline Status readString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail(fmt::format("json: das feld \"{}\" ist vom typ {}, erwartet string", key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

inline Status readInteger(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) {
    return Fail(fmt::format("json: das feld \"{}\" ist vom typ {}, erwartet integer", key, it->type_name()));
  }
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(fmt::format("json: das feld \"{}\" liegt ausserhalb des bereichs einer 64-bit-zahl", key));
  }
  out = it->get<int64_t>();
  return {};
}

// The answer of a call that starts a task: "data" is the task identifier.
inline Status readTaskIdentifier(const nlohmann::json& data, std::string& out) {
  if (!data.is_string()) {
    return Fail(std::string("json: eine aufgabenkennung wurde erwartet, gefunden: ") + data.type_name());
  }
  out = data.get<std::string>();
  return {};
}

}  // namespace holdrim::proxmox::answer
