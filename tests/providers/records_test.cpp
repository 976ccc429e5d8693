// The JSON forms of the platform-neutral records: member names, omitted-if-empty members, strict types.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/providers.h"

namespace holdrim::providers {
namespace {

using nlohmann::json;

// The first check compares text, so it also fixes the alphabetical member order of nlohmann::json.
// The later ones compare parsed values, where order does not count.
TEST(Records, JsonFormsOmitEmptyMembers) {
  Guest g;
  g.Identifier = "qemu/100";
  g.Name = "web";
  g.GuestType = kGuestTypeVirtualMachine;
  g.HostID = "pve1";
  g.PowerState = kPowerStateRunning;
  EXPECT_EQ(
      json(g).dump(),
      R"({"guest_type":"virtual_machine","host_id":"pve1","identifier":"qemu/100","name":"web","power_state":"running"})");
  g.CPUCount = 2;
  g.Tags = {"a", "b"};
  EXPECT_EQ(json(g).get<Guest>(), g);

  // Not every empty member is dropped: a disk writes its storage, volume, size and backup flag
  // even at their defaults, while a false read_only is left out.
  Disk d;
  d.Identifier = "scsi0";
  EXPECT_EQ(
      json(d),
      json::parse(
          R"({"identifier":"scsi0","storage_id":"","volume":"","size_bytes":0,"excluded_from_backup":false})"));

  GuestMetadata m;
  m.GuestID = "lxc/101";
  // An empty configuration map is written as null, not as an empty object or an omitted member.
  EXPECT_EQ(json(m),
            json::parse(R"({"guest_id":"lxc/101","raw_configuration":null,"guest_agent_enabled":false})"));
  m.RawConfiguration = {{"memory", "2048"}};
  m.NetworkInterfaces = {NetworkInterface{"net0", "AA:BB", "vmbr0", "virtio", 10}};
  m.BootOrder = {"scsi0"};
  EXPECT_EQ(json(m).get<GuestMetadata>(), m);
  EXPECT_EQ(
      json(m)["network_interfaces"][0],
      json::parse(
          R"({"identifier":"net0","mac_address":"AA:BB","bridge":"vmbr0","model":"virtio","vlan_tag":10})"));

  RestoreResult r;
  r.GuestID = "qemu/100";
  // Durations are written in nanoseconds: 1500 ms become 1500000000.
  r.Duration = std::chrono::milliseconds(1500);
  EXPECT_EQ(json(r),
            json::parse(R"({"guest_id":"qemu/100","host_id":"","started":false,"duration":1500000000})"));
  EXPECT_EQ(json(r).get<RestoreResult>(), r);

  Cluster c{"c1", "c1", "", 3, true};
  EXPECT_EQ(json(c), json::parse(R"({"identifier":"c1","name":"c1","host_count":3,"quorate":true})"));
  Host h;
  h.Identifier = h.Name = "pve1";
  h.Online = true;
  EXPECT_EQ(json(h), json::parse(R"({"identifier":"pve1","name":"pve1","online":true})"));
}

TEST(Records, DecodingIgnoresUnknownAndNullButRefusesWrongTypes) {
  // A null size counts as absent and leaves the default 0.
  const auto d =
      json::parse(R"({"identifier":"scsi0","size_bytes":null,"extra":[1],"read_only":true})").get<Disk>();
  EXPECT_EQ(d.Identifier, "scsi0");
  EXPECT_EQ(d.SizeBytes, 0);
  EXPECT_TRUE(d.ReadOnly);
  // Numbers are neither read from text nor rounded: "12" and 1.5 both throw.
  EXPECT_THROW(json::parse(R"({"size_bytes":"12"})").get<Disk>(), json::type_error);
  EXPECT_THROW(json::parse(R"({"size_bytes":1.5})").get<Disk>(), json::type_error);
  EXPECT_THROW(json::parse(R"({"raw_configuration":{"a":1}})").get<GuestMetadata>(), json::type_error);
  EXPECT_THROW(json::parse(R"([1])").get<Host>(), json::type_error);
}

TEST(PrintableText, ControlCharactersAndBrokenBytesShowAsEscapes) {
  struct Case {
    std::string in, out, outKeepingLineBreaks;
  };
  const std::vector<Case> cases = {
      {"pve1 ä € 😀 \\ \"", "pve1 ä € 😀 \\ \"", "pve1 ä € 😀 \\ \""},
      {"\x1b[31mrot\x1b[0m", "\\x1b[31mrot\\x1b[0m", "\\x1b[31mrot\\x1b[0m"},
      {"a\rb\tc\nd", "a\\rb\\tc\\nd", "a\\rb\\tc\nd"},
      {std::string("nul\0\x7f", 5), "nul\\x00\\x7f", "nul\\x00\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J", "\\u009b2J"},  // the one-character CSI of C1
      {"\x9b\xff kaputt", "\\x9b\\xff kaputt", "\\x9b\\xff kaputt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableText(c.in), c.out);
    EXPECT_EQ(PrintableText(c.in, true), c.outKeepingLineBreaks);
  }
}

}  // namespace
}  // namespace holdrim::providers
