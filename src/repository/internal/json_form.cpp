/*
 * Parses JSON text straight into a caller's record, without building a document tree. ReadJSONInto
 * hands the text to the library's event parser, which calls eventReader in text order. The reader
 * keeps a stack of frames for the open objects and arrays; a key event picks the slot for the
 * value that follows, and the slot's function pointers store a scalar or supply the frame for a
 * nested value. A failing handler records its error in status and returns false, which ends the
 * parse.
 */
#include "repository/internal/json_form.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace holdrim::repository::internal {
namespace {

// Receives the parser's events and stores each value where the record's field tables say; the first
// failure stops the parse.
class eventReader {
 public:
  explicit eventReader(JsonSlot top) : top_(top) {}

  Status status;

  using K = JsonScalar::Kind;
  bool null() { return scalar(JsonScalar{}); }
  bool boolean(bool b) { return scalar(JsonScalar{.kind = K::Bool, .boolean = b}); }
  bool number_integer(int64_t i) { return scalar(JsonScalar{.kind = K::Integer, .integer = i}); }
  bool number_unsigned(uint64_t u) { return scalar(JsonScalar{.kind = K::Unsigned, .unsignedInteger = u}); }
  // The value itself is dropped because no field type takes a float: 1.0 for an integer field is a
  // mismatch, not 1.
  bool number_float(double, const std::string&) { return scalar(JsonScalar{.kind = K::Float}); }
  bool string(std::string& s) { return scalar(JsonScalar{.kind = K::String, .text = &s}); }
  bool binary(nlohmann::json::binary_t&) { return fail(Error("invalid JSON: binary value")); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    JsonFrame& f = frames_.back();
    if (f.kind == JsonFrame::Kind::Record) {
      // An unknown key yields a slot without a place, which makes scalar and open skip the value
      // that follows.
      f.pending = f.member(f.place, k);
    } else if (f.kind == JsonFrame::Kind::Map) {
      f.mapKey = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(syntaxError(e.what()));
  }

  static Error syntaxError(std::string what) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return Error("invalid JSON: " + what);
  }

 private:
  bool fail(Error err) {
    status = Fail(std::move(err));
    return false;
  }

  // The slot of the next value in a record, a list or at the top.
  JsonSlot next() {
    if (frames_.empty()) return top_;
    JsonFrame& f = frames_.back();
    if (f.kind == JsonFrame::Kind::List) return f.append(f.place, f.field);
    // Taking the slot also clears it, so one key serves exactly one value.
    return std::exchange(f.pending, JsonSlot{});
  }

  bool scalar(JsonScalar v) {
    if (!frames_.empty()) {
      JsonFrame& f = frames_.back();
      if (f.kind == JsonFrame::Kind::Skip) return true;
      if (f.kind == JsonFrame::Kind::Map) {
        // The cast holds because openValue creates Map frames for this one map type only.
        auto& map = *static_cast<std::map<std::string, std::string>*>(f.place);
        if (v.kind == JsonScalar::Kind::Null) {
          // A null entry keeps its key with an empty string, matching the zero value that null
          // gives elsewhere.
          map[f.mapKey] = "";
        } else if (v.kind == JsonScalar::Kind::String) {
          map[f.mapKey] = std::move(*v.text);
        } else {
          return fail(TypeMismatch(v.KindName(), f.field, "string"));
        }
        return true;
      }
    }
    const JsonSlot slot = next();
    if (slot.place == nullptr) return true;  // a member nobody reads
    if (auto st = slot.type->scalar(slot.place, v, slot.field); !st) return fail(st.error());
    return true;
  }

  bool open(bool object) {
    if (!frames_.empty()) {
      JsonFrame& f = frames_.back();
      if (f.kind == JsonFrame::Kind::Skip) {
        // Counts nesting inside an unread value instead of pushing frames: for an unknown member
        // holding [[1],2] the depth goes 1, 2, 1, 0, and close pops the frame at 0.
        ++f.depth;
        return true;
      }
      if (f.kind == JsonFrame::Kind::Map)
        return fail(TypeMismatch(object ? "object" : "array", f.field, "string"));
    }
    const JsonSlot slot = next();
    if (slot.place == nullptr) {
      JsonFrame skip;
      skip.depth = 1;
      frames_.push_back(std::move(skip));
      return true;
    }
    // Opening also resets the target, so a repeated member does not mix with its earlier content.
    auto frame = slot.type->open(slot.place, object, slot.field);
    if (!frame) return fail(frame.error());
    frames_.push_back(std::move(*frame));
    return true;
  }

  bool close() {
    JsonFrame& f = frames_.back();
    if (f.kind == JsonFrame::Kind::Skip && --f.depth > 0) return true;
    frames_.pop_back();
    return true;
  }

  JsonSlot top_;
  std::vector<JsonFrame> frames_;
};

}  // namespace

std::string_view JsonScalar::KindName() const {
  switch (kind) {
    case Kind::String:
      return "string";
    case Kind::Bool:
      return "bool";
    case Kind::Integer:
    case Kind::Unsigned:
    case Kind::Float:
      return "number";
    default:
      return "null";
  }
}

std::string FormatTimestamp(TimePoint t) {
  return FormatRFC3339Nano(t);
}

Status ReadJSONInto(std::string_view text, JsonSlot top) {
  // Blank input gets its own message here, before the parser sees it.
  if (TrimSpace(text).empty()) return Fail("unexpected end of JSON input");
  // Invalid UTF-8 is replaced before parsing; valid text (the usual case) is parsed where it lies.
  std::optional<std::string> repaired;
  // From here text may point into repaired, which therefore has to outlive the parse.
  if (!IsValidUTF8(text)) text = repaired.emplace(SanitizeUTF8(text));
  eventReader reader(top);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& e) {
    // A failure already recorded by a handler takes precedence over the exception.
    if (reader.status) return Fail(eventReader::syntaxError(e.what()));
  }
  return reader.status;
}

Error TypeMismatch(std::string_view kind, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, field, type));
}

}  // namespace holdrim::repository::internal
