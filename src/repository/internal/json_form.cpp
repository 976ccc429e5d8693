#include "repository/internal/json_form.h"

#include <fmt/format.h>

namespace holdrim::repository::internal {
namespace {

std::string_view KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

std::string FormatTimestamp(TimePoint t) {
  return FormatRFC3339Nano(t);
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
  try {
    return nlohmann::json::parse(SanitizeUTF8(text));
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return Fail("invalid JSON: " + what);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Error TypeMismatch(const nlohmann::json& value, std::string_view field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(value), field, type));
}

}  // namespace holdrim::repository::internal
