// The document form of every JSON file the repository writes, and the matching reader.
//
// Each record has one field table (a `Schema<Record>::Visit` specialisation) that lists its members in
// declared order with their omission rule; the same table drives writing (indented for files, compact for
// the manifest checksum) and reading. Writing: members in table order, omitted members left out when
// empty, timestamps as RFC 3339 with the fraction trimmed, bytes as standard Base64, maps sorted by key,
// HTML-safe string escapes, invalid UTF-8 replaced by U+FFFD. Reading: unknown members ignored, missing
// members left at zero, JSON null leaves a field at zero, any other member of the wrong JSON type is a
// decoding failure.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "repository/manifest.h"

namespace holdrim::repository::internal {

enum class Omit { Never, WhenEmpty };

// The field table of a record; specialised per record in format.h.
template <class R>
struct Schema;

template <class T>
concept HasSchema = requires {
  Schema<std::remove_const_t<T>>::kName;
};

// std::vector and lists derived from it.
template <class T>
concept VectorLike = requires {
  typename T::value_type;
}
&&std::is_base_of_v<std::vector<typename T::value_type>, T>;

// ---- Text helpers ---------------------------------------------------------------------------------

// The repository's string escaping and UTF-8 repair are the shared ones (common/utf8.h).
using holdrim::AppendJSONString;
using holdrim::SanitizeUTF8;
// Byte strings are the shared standard Base64.
using holdrim::Base64Decode;
using holdrim::Base64Encode;
std::string FormatTimestamp(TimePoint t);

// ---- Writer ---------------------------------------------------------------------------------------

class JsonWriter {
 public:
  explicit JsonWriter(bool indent) : indent_(indent) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // A member name; the value follows with one of the value calls.
  void Key(std::string_view key) {
    Separate();
    AppendJSONString(out_, key);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
  }
  void String(std::string_view s) {
    BeforeValue();
    AppendJSONString(out_, s);
  }
  void Raw(std::string_view token) {
    BeforeValue();
    out_ += token;
  }

  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) Separate();
  }
  void Separate() {
    if (!first_.empty()) {
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      if (indent_) {
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
      }
    }
  }
  void Open(char c) {
    BeforeValue();
    out_ += c;
    first_.push_back(true);
  }
  void Close(char c) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty && indent_) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += c;
  }

  bool indent_;
  bool afterKey_ = false;
  std::vector<bool> first_;
  std::string out_;
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_integral_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return false;  // a timestamp is never omitted; zero is written as 0001-01-01T00:00:00Z
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // nested records are always written
  }
}

template <class T>
void WriteValue(JsonWriter& w, const T& v);

struct WriteVisitor {
  JsonWriter& w;
  template <class T>
  void operator()(const char* key, const T& value, Omit omit = Omit::Never) {
    if (omit == Omit::WhenEmpty && IsEmptyValue(value)) return;
    w.Key(key);
    WriteValue(w, value);
  }
};

template <class T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    w.Raw(std::to_string(v));
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    w.String(FormatTimestamp(v));
  } else if constexpr (std::is_same_v<T, std::optional<TimePoint>>) {
    if (v) {
      w.String(FormatTimestamp(*v));
    } else {
      w.Raw("null");
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    w.String(Base64Encode(v));  // an empty byte list is written as "" (never null here)
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    w.BeginObject();  // std::map iterates in ascending byte order of the keys
    for (const auto& [k, val] : v) {
      w.Key(k);
      w.String(val);
    }
    w.EndObject();
  } else if constexpr (VectorLike<T>) {
    if constexpr (requires { v.IsNull(); }) {
      if (v.IsNull()) {
        w.Raw("null");
        return;
      }
    }
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  } else {
    static_assert(HasSchema<T>, "record without field table");
    w.BeginObject();
    WriteVisitor visitor{w};
    Schema<T>::Visit(visitor, v);
    w.EndObject();
  }
}

// The record in indented document form with the trailing line feed.
template <HasSchema R>
std::string MarshalIndent(const R& record) {
  JsonWriter w(true);
  WriteValue(w, record);
  std::string out = w.Take();
  out += '\n';
  return out;
}

// The record in compact document form (no white space, no line feed).
template <HasSchema R>
std::string MarshalCompact(const R& record) {
  JsonWriter w(false);
  WriteValue(w, record);
  return w.Take();
}

// ---- Reader ---------------------------------------------------------------------------------------

// Parses JSON text (invalid UTF-8 replaced first); the error text names the syntax problem.
Result<nlohmann::json> ParseJSON(std::string_view text);
// "json: cannot unmarshal <kind> into field <field> of type <type>".
Error TypeMismatch(const nlohmann::json& value, std::string_view field, std::string_view type);

template <class T>
Status ReadValue(const nlohmann::json& j, T& v, std::string_view field);
template <class T>
Status ReadValue(const nlohmann::json& j, NullableList<T>& v, std::string_view field);

struct ReadVisitor {
  const nlohmann::json& object;
  Status status;
  template <class T>
  void operator()(const char* key, T& value, Omit = Omit::Never) {
    if (!status) return;
    auto it = object.find(key);
    if (it == object.end()) return;
    status = ReadValue(*it, value, key);
  }
};

template <class T>
Status ReadValue(const nlohmann::json& j, T& v, std::string_view field) {
  if (j.is_null()) return {};  // null leaves the zero value (and marks a nullable list as null)
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(TypeMismatch(j, field, "string"));
    v = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(TypeMismatch(j, field, "bool"));
    v = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeMismatch(j, field, "int64"));
      v = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      const auto i = j.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return Fail(TypeMismatch(j, field, "int64"));
      v = static_cast<T>(i);
    } else {
      return Fail(TypeMismatch(j, field, "int64"));
    }
  } else if constexpr (std::is_same_v<T, TimePoint> || std::is_same_v<T, std::optional<TimePoint>>) {
    if (!j.is_string()) return Fail(TypeMismatch(j, field, "time.Time"));
    auto t = ParseRFC3339(j.get_ref<const std::string&>());
    if (!t) return Fail(fmt::format("parsing time {} as RFC 3339: cannot parse", j.dump()));
    v = *t;
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    if (!j.is_string()) return Fail(TypeMismatch(j, field, "[]uint8"));
    auto bytes = Base64Decode(j.get_ref<const std::string&>());
    if (!bytes) return Fail(fmt::format("illegal base64 data in field {}", field));
    v = std::move(*bytes);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!j.is_object()) return Fail(TypeMismatch(j, field, "map[string]string"));
    v.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_null()) {
        v[it.key()] = "";
        continue;
      }
      if (!it->is_string()) return Fail(TypeMismatch(*it, field, "string"));
      v[it.key()] = it->template get<std::string>();
    }
  } else if constexpr (VectorLike<T>) {
    if (!j.is_array()) return Fail(TypeMismatch(j, field, "array"));
    v.clear();
    v.reserve(j.size());
    for (const auto& item : j) {
      typename T::value_type element{};
      if (auto st = ReadValue(item, element, field); !st) return st;
      v.push_back(std::move(element));
    }
  } else {
    static_assert(HasSchema<T>, "record without field table");
    if (!j.is_object()) return Fail(TypeMismatch(j, field, Schema<T>::kName));
    ReadVisitor visitor{j, {}};
    Schema<T>::Visit(visitor, v);
    return visitor.status;
  }
  return {};
}

// A nullable list read as null keeps that mark.
template <class T>
Status ReadValue(const nlohmann::json& j, NullableList<T>& v, std::string_view field) {
  if (j.is_null()) {
    v.clear();
    v.SetNull(true);
    return {};
  }
  v.SetNull(false);
  return ReadValue<std::vector<T>>(j, static_cast<std::vector<T>&>(v), field);
}

// Parses the text into a fresh record: unknown members ignored, missing ones at zero, null at top level
// gives the zero record.
template <HasSchema R>
Result<R> Unmarshal(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  R record{};
  if (auto st = ReadValue(*parsed, record, Schema<R>::kName); !st) return Fail(st.error());
  return record;
}

}  // namespace holdrim::repository::internal
