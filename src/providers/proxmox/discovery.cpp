// The cluster inventory of the Proxmox provider: cluster status, nodes, guests and a guest's disks, read
// from the API and turned into the platform-neutral records, and the parsers these need.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/text.h"
#include "providers/proxmox/internal/inventory_parsing.h"
#include "providers/proxmox/provider.h"

namespace holdrim::proxmox {

using nlohmann::json;

namespace {

// Patterns compiled once; read-only afterwards and safe to share between threads.
const std::regex& diskKeyPattern() {
  // Anchored at both ends, so "scsi0" matches while "scsihw" and "scsi" do not. Only "rootfs"
  // counts as a disk without a number.
  static const std::regex re("^(scsi|virtio|ide|sata|efidisk|tpmstate|unused|mp)(\\d+)$|^rootfs$");
  return re;
}
const std::regex& removableMediaPattern() {
  // "media=cdrom" may stand anywhere in the value, but "none," and "cdrom," count only at its
  // start and need the comma.
  static const std::regex re("media=cdrom|^none,|^cdrom,");
  return re;
}

// ---- strict readers of API answers: absent members and null keep the zero value, another type fails.

std::string typeMismatch(const char* key, const json& v, const char* expected) {
  return fmt::format("json: das feld \"{}\" ist vom typ {}, erwartet {}", key, v.type_name(), expected);
}

// Leaves `out` untouched when the member is absent or null, so the caller's initial value stands.
// The other two readers keep the same rule.
Status readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(typeMismatch(key, *it, "string"));
  out = it->get<std::string>();
  return {};
}

Status readInteger(const json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // True for signed and unsigned integers alike, but not for floats or booleans: 1.0 and true both
  // fail here.
  if (!it->is_number_integer()) return Fail(typeMismatch(key, *it, "integer"));
  // The JSON parser stores non-negative numbers as unsigned. Without this check
  // 9223372036854775808 would turn negative in the conversion below.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail(fmt::format("json: das feld \"{}\" liegt ausserhalb des bereichs einer 64-bit-zahl", key));
  }
  out = it->get<int64_t>();
  return {};
}

Status readNumber(const json& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Accepts integers as well as floats, so 4 and 0.5 both pass.
  if (!it->is_number()) return Fail(typeMismatch(key, *it, "number"));
  out = it->get<double>();
  return {};
}

// A list answer: an array whose entries are objects (a null entry reads as an empty one).
template <class Entry, class Fn>
Status readList(const json& data, std::vector<Entry>& out, Fn readEntry) {
  out.clear();  // a retried attempt starts afresh
  if (!data.is_array())
    return Fail(std::string("json: eine liste wurde erwartet, gefunden: ") + data.type_name());
  static const json empty = json::object();
  for (const auto& item : data) {
    if (!item.is_object() && !item.is_null()) {
      return Fail(std::string("json: ein objekt wurde erwartet, gefunden: ") + item.type_name());
    }
    // A fresh record for each item, so that a member missing here cannot inherit the value of the
    // item before.
    Entry e;
    // The first unreadable entry fails the whole list. `out` then holds the entries before it, and
    // the callers return the error instead of using them.
    if (Status st = readEntry(item.is_null() ? empty : item, e); !st) return st;
    out.push_back(std::move(e));
  }
  return {};
}

// A fraction cut off toward zero; values beyond the integer range saturate.
int64_t truncateToInteger(double v) {
  // NaN compares false with both bounds and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // As a double this literal rounds up to 2^63, so >= catches each value the cast could not hold.
  // The next smaller double, 2^63 - 1024, still fits.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// One record for the mixed rows of /cluster/status; ListClusters tells "cluster" rows from "node"
// rows by Type.
struct ClusterStatusEntry {
  std::string Type, ID, Name;
  int64_t Nodes = 0, Quorate = 0, Version = 0, Online = 0;
};

// Each step assigns its result to `st`, and && goes on only after a success. The chain therefore
// stops at the first bad member and `st` carries that error; when all succeed it holds the last
// success. The other entry readers work the same way.
Status readClusterStatusEntry(const json& o, ClusterStatusEntry& e) {
  Status st;
  (st = readString(o, "type", e.Type)) && (st = readString(o, "id", e.ID)) &&
      (st = readString(o, "name", e.Name)) && (st = readInteger(o, "nodes", e.Nodes)) &&
      (st = readInteger(o, "quorate", e.Quorate)) && (st = readInteger(o, "version", e.Version)) &&
      (st = readInteger(o, "online", e.Online));
  return st;
}

struct NodeEntry {
  std::string Node, Status;
  int64_t MaxCPU = 0, MaxMem = 0, Uptime = 0;
  double CPU = 0;
};

Status readNodeEntry(const json& o, NodeEntry& e) {
  Status st;
  (st = readString(o, "node", e.Node)) && (st = readString(o, "status", e.Status)) &&
      (st = readInteger(o, "maxcpu", e.MaxCPU)) && (st = readInteger(o, "maxmem", e.MaxMem)) &&
      (st = readInteger(o, "uptime", e.Uptime)) && (st = readNumber(o, "cpu", e.CPU));
  return st;
}

// A row of the guest list. MaxCPU is a double because readInteger would refuse a fractional count
// such as 1.5; ListVMs cuts the fraction off.
struct ResourceEntry {
  std::string Type, ID, Node, Name, Status, Tags;
  int64_t VMID = 0, MaxMem = 0, Template = 0, Uptime = 0;
  double MaxCPU = 0;
};

Status readResourceEntry(const json& o, ResourceEntry& e) {
  Status st;
  (st = readString(o, "type", e.Type)) && (st = readString(o, "id", e.ID)) &&
      (st = readString(o, "node", e.Node)) && (st = readInteger(o, "vmid", e.VMID)) &&
      (st = readString(o, "name", e.Name)) && (st = readString(o, "status", e.Status)) &&
      (st = readNumber(o, "maxcpu", e.MaxCPU)) && (st = readInteger(o, "maxmem", e.MaxMem)) &&
      (st = readString(o, "tags", e.Tags)) && (st = readInteger(o, "template", e.Template)) &&
      (st = readInteger(o, "uptime", e.Uptime));
  return st;
}

// Reads the guests of the whole cluster in one call, for ListVMs and locateGuest. The error goes
// back without added text because each caller wraps it in its own. When the answer has no data the
// decoder is not run, and the result is an empty list, not an error.
Result<std::vector<ResourceEntry>> fetchResources(const Client& client, const Context& ctx) {
  std::vector<ResourceEntry> entries;
  const DataDecoder decode = [&](const json& data) { return readList(data, entries, readResourceEntry); };
  if (Status st = client.get(ctx, "/cluster/resources?type=vm", &decode); !st) return Fail(st.error());
  return entries;
}

// Accepts an optional single sign followed by decimal digits and nothing else. On failure `out`
// keeps its old value.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // Refuses a lone sign and a doubled one such as "+-5".
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  }
  // Parse the magnitude as unsigned so that the most negative value fits as well.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
  // The pointer must have reached the end: "12a" parses as 12 but stops early and is refused.
  // Leading blanks fail too, so callers trim first where blanks are allowed.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return false;
    // 2^63 has no positive int64_t counterpart to negate, so the minimum is written out as its own
    // case.
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

}  // namespace

// ---- package functions

Result<GuestIdentifier> ParseGuestIdentifier(std::string_view text) {
  // Only the first slash splits. In "qemu/100/5" the rest, "100/5", then fails as a number.
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Fail(fmt::format("die gastkennung {} muss die form qemu/100 oder lxc/100 haben", Quote(text)));
  }
  const std::string_view kind = text.substr(0, slash);
  if (kind != "qemu" && kind != "lxc") {
    return Fail(fmt::format("die gastart {} ist unbekannt; erwartet werden qemu oder lxc", Quote(kind)));
  }
  int64_t id = 0;
  // Demanding a number above 0 also keeps locateGuest from matching a row without a "vmid", which
  // reads as 0.
  if (!parseDecimal(text.substr(slash + 1), id) || id <= 0) {
    return Fail(fmt::format("die gastkennung {} enthält keine gültige nummer", Quote(text)));
  }
  return GuestIdentifier{std::string(kind), id};
}

// The counterpart of ParseGuestIdentifier. ListVMs builds its identifiers here, and GetVMInfo
// compares against that exact text.
std::string FormatGuestIdentifier(std::string_view segment, int64_t id) {
  return fmt::format("{}/{}", segment, id);
}

// An absent status arrives as an empty string and ends up as unknown, like any other unlisted
// word.
providers::PowerState translatePowerState(std::string_view status) {
  if (status == "running") return providers::kPowerStateRunning;
  if (status == "stopped") return providers::kPowerStateStopped;
  if (status == "paused" || status == "suspended") return providers::kPowerStatePaused;
  return providers::kPowerStateUnknown;
}

// Splits at ";" and ",", trims each part and drops empty ones: "a; b,,c" gives a, b, c. Order and
// duplicates are kept.
std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  text = TrimSpace(text);
  size_t start = 0;
  // <= allows one last pass at the very end of the text, where substr still yields an empty part.
  // The pass that finds no separator sets start to size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = TrimSpace(text.substr(start, end - start));
    if (!part.empty()) tags.emplace_back(part);
    start = end + 1;
  }
  return tags;
}

bool isDiskProperty(std::string_view key) {
  return std::regex_search(key.begin(), key.end(), diskKeyPattern());
}

bool isRemovableMedia(std::string_view value) {
  return std::regex_search(value.begin(), value.end(), removableMediaPattern());
}

// Splits a value into the volume and its name=value options. "local:disk-0,size=32G" gives volume
// "local:disk-0", storage "local" and 34359738368 bytes. Unknown options are ignored, and of a
// repeated option the last one wins.
providers::Disk parseDiskProperty(std::string_view key, std::string_view value) {
  providers::Disk disk;
  disk.Identifier = std::string(key);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      parts.push_back(value.substr(start));
      break;
    }
    parts.push_back(value.substr(start, comma - start));
    start = comma + 1;
  }
  // The split yields at least one part even for an empty value, so front() always exists.
  disk.Volume = std::string(parts.front());
  // Only the text before the first colon names the storage. A volume without a colon, or one
  // starting with it, leaves StorageID at its default.
  if (const size_t colon = disk.Volume.find(':'); colon != std::string::npos && colon > 0) {
    disk.StorageID = disk.Volume.substr(0, colon);
  }
  // Set before the options are read, so an explicit "ro" option has the last word.
  if (key.starts_with("unused")) disk.ReadOnly = true;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t eq = parts[i].find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = parts[i].substr(0, eq);
    const std::string_view v = parts[i].substr(eq + 1);
    if (name == "size") {
      disk.SizeBytes = parseProxmoxSize(v);
    } else if (name == "backup") {
      // The option says whether to back up, the field says the reverse: only "backup=0" excludes
      // the disk.
      disk.ExcludedFromBackup = v == "0";
    } else if (name == "format") {
      disk.Format = std::string(v);
    } else if (name == "ro") {
      disk.ReadOnly = v == "1";
    }
  }
  return disk;
}

// Turns a size with a binary suffix into bytes: "1.5G" is 1.5 * 1073741824 = 1610612736. Malformed
// text gives 0, which callers cannot tell from a real size of 0.
int64_t parseProxmoxSize(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return 0;
  double multiplier = 0;
  switch (text.back()) {
    case 'K':
    case 'k':
      multiplier = 1024.0;
      break;
    case 'M':
    case 'm':
      multiplier = 1048576.0;
      break;
    case 'G':
    case 'g':
      multiplier = 1073741824.0;
      break;
    case 'T':
    case 't':
      multiplier = 1099511627776.0;
      break;
    default:
      // Without a known suffix the text must be a whole number of bytes. "32GB" ends in "B", lands
      // here and gives 0.
      return parseOptionalInteger(text);
  }
  std::string_view number = TrimSpace(text.substr(0, text.size() - 1));
  // std::from_chars takes no leading plus, so one is removed by hand; a second one makes the size
  // malformed.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.front() == '+') return 0;
  double value = 0;
  // This overload also reads "inf" and "nan", which the finiteness check below turns into 0.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
  const double bytes = value * multiplier;
  // An infinite or out-of-range size is as malformed as an unreadable one.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775807.0 || bytes <= -9223372036854775808.0) return 0;
  return static_cast<int64_t>(bytes);
}

int64_t parseOptionalInteger(std::string_view text) {
  int64_t out = 0;
  return parseDecimal(TrimSpace(text), out) ? out : 0;
}

// Brings each JSON type into the one text form that the disk parsers work on.
std::string formatConfigurationValue(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "";
    case json::value_t::boolean:
      // Booleans become the same "1" and "0" that parseDiskProperty compares its flags with.
      return value.get<bool>() ? "1" : "0";
    case json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // The range is tested before the cast, which is undefined for larger values and NaN. Whole
      // floats then print without a fraction: 2048.0 becomes "2048".
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 &&
          static_cast<double>(static_cast<int64_t>(d)) == d) {
        return std::to_string(static_cast<int64_t>(d));
      }
      char buf[400];
      // Fixed notation keeps exponents out of the text: 0.00001 stays "0.00001" instead of
      // "1e-05".
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      if (ec != std::errc()) return value.dump();
      return std::string(buf, ptr);
    }
    case json::value_t::string:
      return value.get<std::string>();
    default:
      // Arrays and objects are kept as compact JSON text.
      return value.dump();
  }
}

// ---- inventory operations of Provider

Result<std::vector<providers::Cluster>> Provider::ListClusters(const Context& ctx) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  std::vector<ClusterStatusEntry> entries;
  // The decoder fills a local by reference. That works because `get` reports its result only after
  // the attempts are over, and readList empties the vector on each of them.
  const DataDecoder decode = [&](const json& data) {
    return readList(data, entries, readClusterStatusEntry);
  };
  if (Status st = client_->get(ctx, "/cluster/status", &decode); !st) {
    return Fail(Wrap(st.error(), "der verbundstatus war nicht abrufbar: %w"));
  }
  std::vector<providers::Cluster> clusters;
  // Counted for the standalone case below; a real cluster row brings its own number.
  int64_t nodes = 0;
  for (const auto& e : entries) {
    if (e.Type == "node") ++nodes;
    if (e.Type == "cluster") {
      providers::Cluster c;
      c.Identifier = e.Name;
      c.Name = e.Name;
      c.HostCount = e.Nodes;
      c.Quorate = e.Quorate == 1;
      clusters.push_back(std::move(c));
    }
  }
  // Without a "cluster" row the nodes are presented as one made-up cluster, so a successful call
  // never returns an empty list. A single "node" row gives a HostCount of 1. Quorate is true
  // because no row reports otherwise.
  if (clusters.empty()) {
    providers::Cluster c;
    c.Identifier = "standalone";
    c.Name = "Einzelknoten";
    c.HostCount = nodes;
    c.Quorate = true;
    clusters.push_back(std::move(c));
  }
  return clusters;
}

// `clusterID` does not filter anything; it is copied into each host as given.
Result<std::vector<providers::Host>> Provider::ListHosts(const Context& ctx,
                                                         const std::string& clusterID) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  std::vector<NodeEntry> entries;
  const DataDecoder decode = [&](const json& data) { return readList(data, entries, readNodeEntry); };
  if (Status st = client_->get(ctx, "/nodes", &decode); !st) {
    return Fail(Wrap(st.error(), "die knotenliste war nicht abrufbar: %w"));
  }
  std::vector<providers::Host> hosts;
  hosts.reserve(entries.size());
  for (const auto& e : entries) {
    providers::Host h;
    h.Identifier = e.Node;
    h.Name = e.Node;
    h.ClusterID = clusterID;
    h.Online = e.Status == "online";
    h.CPUCount = e.MaxCPU;
    h.MemoryBytes = e.MaxMem;
    hosts.push_back(std::move(h));
  }
  // Names compare as text, so "pve10" comes before "pve2".
  std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return hosts;
}

// An empty `node` means all nodes, which GetVMInfo relies on.
Result<std::vector<providers::Guest>> Provider::ListVMs(const Context& ctx, const std::string& node) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  auto entries = fetchResources(*client_, ctx);
  if (!entries) return Fail(Wrap(entries.error(), "die gastliste war nicht abrufbar: %w"));
  std::vector<providers::Guest> guests;
  for (const auto& e : *entries) {
    if (!node.empty() && e.Node != node) continue;
    // Templates are left out here, so GetVMInfo reports them as not found, while locateGuest still
    // finds them.
    if (e.Template == 1) continue;
    providers::Guest g;
    g.Identifier = FormatGuestIdentifier(e.Type, e.VMID);
    g.Name = e.Name;
    g.GuestType = e.Type == "lxc" ? providers::kGuestTypeContainer : providers::kGuestTypeVirtualMachine;
    g.HostID = e.Node;
    g.PowerState = translatePowerState(e.Status);
    g.CPUCount = truncateToInteger(e.MaxCPU);
    g.MemoryBytes = e.MaxMem;
    g.Tags = splitTags(e.Tags);
    guests.push_back(std::move(g));
  }
  // Text order again: "lxc/200" precedes "qemu/100", and "qemu/1000" precedes "qemu/101".
  std::stable_sort(guests.begin(), guests.end(),
                   [](const auto& a, const auto& b) { return a.Identifier < b.Identifier; });
  return guests;
}

// Fetches the full guest list and searches it. The identifier is not parsed, so a malformed one
// ends as ErrGuestNotFound rather than as a format error.
Result<providers::Guest> Provider::GetVMInfo(const Context& ctx, const std::string& guestID) const {
  auto guests = ListVMs(ctx, "");
  if (!guests) return Fail(guests.error());
  for (auto& g : *guests) {
    if (g.Identifier == guestID) return std::move(g);
  }
  return Fail(Wrap(providers::ErrGuestNotFound, "%w: {}", guestID));
}

Result<GuestLocation> Provider::locateGuest(const Context& ctx, const std::string& guestID) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  // Parsed before the request, so a malformed identifier fails without any network call.
  auto id = ParseGuestIdentifier(guestID);
  if (!id) return Fail(id.error());
  auto entries = fetchResources(*client_, ctx);
  if (!entries) {
    return Fail(Wrap(entries.error(), "der gast {} war nicht auffindbar: %w", guestID));
  }
  for (const auto& e : *entries) {
    // Number and type must both match: "lxc/100" does not find a virtual machine numbered 100.
    if (e.VMID == id->ID && e.Type == id->Segment) {
      GuestLocation loc;
      loc.Node = e.Node;
      loc.ID = id->ID;
      loc.GuestType =
          id->Segment == "lxc" ? providers::kGuestTypeContainer : providers::kGuestTypeVirtualMachine;
      loc.Segment = id->Segment;
      return loc;
    }
  }
  return Fail(Wrap(providers::ErrGuestNotFound, "%w: {}", guestID));
}

// Reads a guest's configuration as plain text pairs. Only `node` is checked and escaped here;
// `segment` goes into the path as it is, and GetVMDisks passes the one locateGuest has parsed,
// "qemu" or "lxc".
Result<std::map<std::string, std::string>> Provider::fetchRawConfiguration(const Context& ctx,
                                                                           const std::string& node,
                                                                           const std::string& segment,
                                                                           int64_t id) const {
  if (!client_) return Fail(providers::ErrNotConnected);
  auto nodeSegment = NameSegment("knotenname", node);
  if (!nodeSegment) return Fail(nodeSegment.error());
  const std::string path = fmt::format("/nodes/{}/{}/{}/config", *nodeSegment, segment, id);
  std::map<std::string, std::string> configuration;
  const DataDecoder decode = [&](const json& data) -> Status {
    // A retry runs the decoder again, and keys from an earlier attempt must not survive.
    configuration.clear();
    if (!data.is_object())
      return Fail(std::string("json: ein objekt wurde erwartet, gefunden: ") + data.type_name());
    for (const auto& [key, value] : data.items()) configuration[key] = formatConfigurationValue(value);
    return {};
  };
  if (Status st = client_->get(ctx, path, &decode); !st) {
    return Fail(Wrap(st.error(), "die konfiguration von {} war nicht abrufbar: %w", id));
  }
  return configuration;
}

Result<std::vector<providers::Disk>> Provider::GetVMDisks(const Context& ctx,
                                                          const std::string& guestID) const {
  // Comes first because the configuration path needs the node the guest is on, which the
  // identifier does not tell.
  auto where = locateGuest(ctx, guestID);
  if (!where) return Fail(where.error());
  auto configuration = fetchRawConfiguration(ctx, where->Node, where->Segment, where->ID);
  if (!configuration) return Fail(configuration.error());
  std::vector<providers::Disk> disks;
  for (const auto& [key, value] : *configuration) {
    // The key picks the disk slots, then the value drops optical drives: "ide2" with
    // "none,media=cdrom" passes the first test and is skipped by the second.
    if (!isDiskProperty(key) || isRemovableMedia(value)) continue;
    disks.push_back(parseDiskProperty(key, value));
  }
  std::stable_sort(disks.begin(), disks.end(),
                   [](const auto& a, const auto& b) { return a.Identifier < b.Identifier; });
  return disks;
}

}  // namespace holdrim::proxmox
