// JSON forms of the platform-neutral records and the errors shared by every provider.
#include "providers/providers.h"

#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace holdrim::providers {

// Converts the platform-neutral records to and from JSON, defines errors that providers share, and
// escapes foreign text for display. Both JSON directions run over the same table in `fields`:
// `to_json` goes through `write`, which passes a Writer to the table, and `from_json` goes through
// `readInto`, which passes a Reader. A member's name is therefore stated once and cannot differ
// between the two. The record is reset before it is read, because absent members leave their field
// untouched. PrintableText stands apart from the JSON code and keeps no state between calls.
const Error ErrGuestNotFound("der gast wurde auf der plattform nicht gefunden");
const Error ErrNotConnected("es besteht keine verbindung zur plattform");
const Error ErrGuestRunning("der gast läuft; der vorgang verlangt einen angehaltenen gast");

namespace {

using nlohmann::json;

// Reads member `key` into `out` when present and not null; a member of another type throws.
template <class T>
void read(const json& j, const char* key, T& out) {
  // A null document counts as a record without members; an array, number or text in place of the
  // object throws.
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw json::type_error::create(302, std::string("ein objekt wurde erwartet, gefunden: ") + j.type_name(),
                                   &j);
  }
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, int64_t>) {
    // Only whole numbers fit an integer field; 1.5 or "1" are refused rather than silently converted.
    if (!it->is_number_integer()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist keine ganze zahl", &*it);
    }
    // The JSON library stores integers above the int64_t range as unsigned. Without this check
    // 9223372036854775808 would turn into a negative number in the conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist zu gross", &*it);
    }
    out = it->get<int64_t>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist kein wahrheitswert",
                                     &*it);
    }
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      throw json::type_error::create(302, std::string("das feld \"") + key + "\" ist kein text", &*it);
    }
    out = it->get<std::string>();
  } else {
    // Lists and maps land here and rely on the library's own conversion, which calls this
    // namespace's `from_json` for each NetworkInterface in a list.
    out = it->get<T>();
  }
}

// How a member is written: always, or only when it holds a value (non-empty, non-zero, true). A raw
// configuration is always written, as null when empty.
enum class Put { Always, WhenSet, NullWhenEmpty };

template <class T>
bool isSet(const T& v) {
  if constexpr (std::is_same_v<T, int64_t>) {
    return v != 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v;
  } else {
    return !v.empty();
  }
}

// The two visitors of the field tables below.
struct Writer {
  json& j;
  template <class T>
  void operator()(const char* key, const T& v, Put put = Put::Always) {
    // Leaving the member out loses nothing: on reading, an absent member yields the same zero
    // value.
    if (put == Put::WhenSet && !isSet(v)) return;
    if (put == Put::NullWhenEmpty && !isSet(v)) {
      j[key] = nullptr;
    } else {
      j[key] = v;
    }
  }
  // Durations are whole nanoseconds.
  void operator()(const char* key, const std::chrono::nanoseconds& v, Put = Put::Always) {
    // This overload wins over the template for durations and ignores the Put argument, so a zero
    // duration is written as 0. 1.5 s becomes 1500000000.
    j[key] = static_cast<int64_t>(v.count());
  }
};

// Takes the same arguments as Writer, so that one table serves both; how a member is written has
// no meaning when reading.
struct Reader {
  const json& j;
  template <class T>
  void operator()(const char* key, T& v, Put = Put::Always) {
    read(j, key, v);
  }
  void operator()(const char* key, std::chrono::nanoseconds& v, Put = Put::Always) {
    int64_t ns = 0;
    read(j, key, ns);
    v = std::chrono::nanoseconds(ns);
  }
};

// One table per record: member name, field and how it is written.
template <class V, class R>
void fields(V& v, R& r) {
  using T = std::remove_const_t<R>;
  // When writing, R is deduced as a const record, hence the remove_const above; without it no
  // branch would match.
  constexpr Put set = Put::WhenSet;
  if constexpr (std::is_same_v<T, Cluster>) {
    v("identifier", r.Identifier);
    v("name", r.Name);
    v("version", r.Version, set);
    v("host_count", r.HostCount);
    v("quorate", r.Quorate);
  } else if constexpr (std::is_same_v<T, Host>) {
    v("identifier", r.Identifier);
    v("name", r.Name);
    v("cluster_id", r.ClusterID, set);
    v("online", r.Online);
    v("cpu_count", r.CPUCount, set);
    v("memory_bytes", r.MemoryBytes, set);
    v("version", r.Version, set);
  } else if constexpr (std::is_same_v<T, Guest>) {
    v("identifier", r.Identifier);
    v("name", r.Name);
    v("guest_type", r.GuestType);
    v("host_id", r.HostID);
    v("power_state", r.PowerState);
    v("cpu_count", r.CPUCount, set);
    v("memory_bytes", r.MemoryBytes, set);
    v("operating_system", r.OperatingSystem, set);
    v("tags", r.Tags, set);
    v("protected", r.Protected, set);
  } else if constexpr (std::is_same_v<T, Disk>) {
    v("identifier", r.Identifier);
    v("storage_id", r.StorageID);
    v("volume", r.Volume);
    v("size_bytes", r.SizeBytes);
    v("format", r.Format, set);
    v("excluded_from_backup", r.ExcludedFromBackup);
    v("read_only", r.ReadOnly, set);
  } else if constexpr (std::is_same_v<T, NetworkInterface>) {
    v("identifier", r.Identifier);
    v("mac_address", r.MACAddress, set);
    v("bridge", r.Bridge, set);
    v("model", r.Model, set);
    v("vlan_tag", r.VLANTag, set);
  } else if constexpr (std::is_same_v<T, GuestMetadata>) {
    v("guest_id", r.GuestID);
    v("raw_configuration", r.RawConfiguration, Put::NullWhenEmpty);
    v("firmware_type", r.FirmwareType, set);
    v("network_interfaces", r.NetworkInterfaces, set);
    v("boot_order", r.BootOrder, set);
    v("guest_agent_enabled", r.GuestAgentEnabled);
  } else {
    // A record type without a branch of its own stops the build here.
    static_assert(std::is_same_v<T, RestoreResult>);
    v("guest_id", r.GuestID);
    v("host_id", r.HostID);
    v("started", r.Started);
    v("duration", r.Duration);
    v("warnings", r.Warnings, set);
  }
}

template <class R>
void write(json& j, const R& record) {
  // Drops whatever `j` held before, so no old members survive.
  j = json::object();
  Writer w{j};
  fields(w, record);
}

template <class R>
void readInto(const json& j, R& record) {
  // Clears values from an earlier use. If a member then throws, the fields read before it stay
  // set, so a caller should discard the record.
  record = {};
  Reader r{j};
  fields(r, record);
}

}  // namespace

void to_json(json& j, const Cluster& v) {
  write(j, v);
}
void from_json(const json& j, Cluster& v) {
  readInto(j, v);
}
void to_json(json& j, const Host& v) {
  write(j, v);
}
void from_json(const json& j, Host& v) {
  readInto(j, v);
}
void to_json(json& j, const Guest& v) {
  write(j, v);
}
void from_json(const json& j, Guest& v) {
  readInto(j, v);
}
void to_json(json& j, const Disk& v) {
  write(j, v);
}
void from_json(const json& j, Disk& v) {
  readInto(j, v);
}
void to_json(json& j, const NetworkInterface& v) {
  write(j, v);
}
// Also runs for each element of a guest's "network_interfaces"; a null element gives an interface
// with default values.
void from_json(const json& j, NetworkInterface& v) {
  readInto(j, v);
}
void to_json(json& j, const GuestMetadata& v) {
  write(j, v);
}
void from_json(const json& j, GuestMetadata& v) {
  readInto(j, v);
}
void to_json(json& j, const RestoreResult& v) {
  write(j, v);
}
void from_json(const json& j, RestoreResult& v) {
  readInto(j, v);
}

std::string PrintableText(std::string_view text, bool keepLineBreaks) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Progress depends on a decoded size of at least 1, also for invalid input.
    const DecodedRune r = DecodeRune(text);
    const std::string_view piece = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (!r.Valid()) {
      // A plain char may be signed; without the cast, bytes from 0x80 up could give a negative
      // index into `hex`.
      const auto b = static_cast<unsigned char>(piece[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (r.rune == '\n' && keepLineBreaks) {
      out += '\n';
    } else if (r.rune == '\n') {
      // Line feed, carriage return and tab must be tested before the general control range, which
      // would write a line feed as \x0a.
      out += "\\n";
    } else if (r.rune == '\r') {
      out += "\\r";
    } else if (r.rune == '\t') {
      out += "\\t";
    } else if (r.rune < 0x20 || r.rune == 0x7F) {
      out += "\\x";
      // ESC is 0x1B: the high half gives 1 and the low half 11, so it appears as \x1b.
      out += hex[r.rune >> 4];
      out += hex[r.rune & 15];
    } else if (r.rune >= 0x80 && r.rune <= 0x9F) {
      // Written as a code point, U+0085 stays distinct from a stray invalid byte 0x85, which
      // appears as \x85.
      out += "\\u00";
      out += hex[r.rune >> 4];
      out += hex[r.rune & 15];
    } else {
      // Copies the original bytes, backslashes included. A literal backslash followed by n
      // therefore looks like an escaped line feed, and the result cannot be turned back into the
      // input.
      out += piece;
    }
  }
  return out;
}

}  // namespace holdrim::providers
