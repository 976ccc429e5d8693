// The cluster inventory: its parsers as tables of cases, and its operations against the HTTPS test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/proxmox/internal/inventory_parsing.h"
#include "providers/proxmox/provider.h"
#include "providers/proxmox_fixtures.h"

namespace holdrim::proxmox {
namespace {

using holdrim::testing::Data;
using holdrim::testing::ProxmoxTestServer;
using holdrim::testing::Reply;
using providers::Disk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(DiscoveryParsers, GuestIdentifiers) {
  struct Case {
    std::string text;
    std::string segment;
    int64_t id;
    // An empty string marks a case that must parse; otherwise this is the exact message expected,
    // compared in full.
    std::string error;
  };
  // The kind is judged apart from the number: "vm/100" fails on its kind, "qemu/abc" on its
  // number, and "100" on the missing slash. Kinds are case-sensitive. Text after the first slash
  // must be one positive number that fits 64 bits, so "100/1", " 1", 0 and a twenty-digit value
  // are refused, while a leading plus is accepted and dropped.
  const std::vector<Case> cases = {
      {"qemu/100", "qemu", 100, ""},
      {"lxc/101", "lxc", 101, ""},
      {"qemu/+7", "qemu", 7, ""},
      {"qemu/0", "", 0, "die gastkennung \"qemu/0\" enthält keine gültige nummer"},
      {"qemu/-3", "", 0, "die gastkennung \"qemu/-3\" enthält keine gültige nummer"},
      {"qemu/abc", "", 0, "die gastkennung \"qemu/abc\" enthält keine gültige nummer"},
      {"qemu/100/1", "", 0, "die gastkennung \"qemu/100/1\" enthält keine gültige nummer"},
      {"qemu/ 1", "", 0, "die gastkennung \"qemu/ 1\" enthält keine gültige nummer"},
      {"qemu/99999999999999999999", "", 0,
       "die gastkennung \"qemu/99999999999999999999\" enthält keine gültige nummer"},
      {"vm/100", "", 0, "die gastart \"vm\" ist unbekannt; erwartet werden qemu oder lxc"},
      {"QEMU/100", "", 0, "die gastart \"QEMU\" ist unbekannt; erwartet werden qemu oder lxc"},
      {"100", "", 0, "die gastkennung \"100\" muss die form qemu/100 oder lxc/100 haben"},
  };
  for (const auto& c : cases) {
    auto got = ParseGuestIdentifier(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next lines dereference the result. A failure here
      // ends the whole test, so later cases do not run; the streamed text tells which case it was.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->Segment, c.segment);
      EXPECT_EQ(got->ID, c.id);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
  // Formatting is the inverse of parsing: the segment and the number are joined by a slash.
  EXPECT_EQ(FormatGuestIdentifier("lxc", 42), "lxc/42");
}

TEST(DiscoveryParsers, StatesTagsAndKeys) {
  EXPECT_EQ(translatePowerState("running"), "running");
  EXPECT_EQ(translatePowerState("stopped"), "stopped");
  EXPECT_EQ(translatePowerState("paused"), "paused");
  // "suspended" is folded into "paused". A state outside the known words, or one in different
  // case, becomes "unknown" rather than an error.
  EXPECT_EQ(translatePowerState("suspended"), "paused");
  EXPECT_EQ(translatePowerState("prelaunch"), "unknown");
  EXPECT_EQ(translatePowerState("Running"), "unknown");

  // Both semicolon and comma separate tags. Each piece is trimmed and empty pieces are dropped, so
  // "a;b,,c ; " gives three tags. A space inside a piece does not split it.
  EXPECT_THAT(splitTags("a;b,,c ; "), ElementsAre("a", "b", "c"));
  EXPECT_THAT(splitTags("a b"), ElementsAre("a b"));
  EXPECT_TRUE(splitTags("  ").empty());
  EXPECT_TRUE(splitTags(";,;").empty());

  for (const char* key :
       {"scsi0", "virtio15", "ide2", "sata1", "efidisk0", "tpmstate0", "unused3", "mp0", "rootfs"}) {
    EXPECT_TRUE(isDiskProperty(key)) << key;
  }
  // Near misses: a bus name needs a number directly after it and nothing further, so "scsi",
  // "scsihw" and "scsi0x" fail. "rootfs" is the reverse and must stand without a number.
  for (const char* key : {"net0", "scsihw", "scsi", "rootfs0", "xscsi0", "scsi0x", "mp", ""}) {
    EXPECT_FALSE(isDiskProperty(key)) << key;
  }
  EXPECT_TRUE(isRemovableMedia("none,media=cdrom"));
  EXPECT_TRUE(isRemovableMedia("local:iso/x.iso,media=cdrom"));
  EXPECT_TRUE(isRemovableMedia("cdrom,size=1"));
  EXPECT_FALSE(isRemovableMedia("local-lvm:vm-100-disk-0,size=32G"));
  // "none" counts only as the first field of the value; in a later position it does not mark the
  // drive as removable.
  EXPECT_FALSE(isRemovableMedia("x,none,"));
}

TEST(DiscoveryParsers, SizesAndIntegers) {
  // Suffixes are powers of 1024 in either case, and the number before them may be a fraction:
  // "1.5T" is 1.5 × 1099511627776 = 1649267441664. Without a suffix only a whole number of bytes
  // is read, so "1.9" gives 0 instead of 1. Unreadable, infinite or overflowing input also gives
  // 0, which a caller cannot tell apart from a real zero.
  const std::vector<std::pair<std::string, int64_t>> sizes = {
      {"32G", 34359738368},
      {"1.5T", 1649267441664},
      {"512", 512},
      {"12X", 0},
      {"g", 0},
      {"", 0},
      {" 4M ", 4194304},
      {"2k", 2048},
      {"1 G", 1073741824},
      {"-1K", -1024},
      {"1e3K", 1024000},
      {"infT", 0},
      {"99999999999T", 0},
      {"1.9", 0},
      {"+2K", 2048},
      {"0.5K", 512},
  };
  for (const auto& [text, want] : sizes) EXPECT_EQ(parseProxmoxSize(text), want) << text;

  // The limits of int64_t are read exactly, and one past the maximum gives 0 instead of being
  // clamped. Surrounding blanks and a single sign are allowed.
  const std::vector<std::pair<std::string, int64_t>> integers = {
      {"42", 42},
      {" -7 ", -7},
      {"+3", 3},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"1.5", 0},
      {"x", 0},
      {"", 0},
      {"--1", 0},
  };
  for (const auto& [text, want] : integers) EXPECT_EQ(parseOptionalInteger(text), want) << text;
}

TEST(DiscoveryParsers, DiskProperties) {
  Disk d = parseDiskProperty("scsi0", "local-lvm:vm-100-disk-0,size=32G,backup=0");
  // The aggregate is filled by position, so reordering the fields of Disk would silently change
  // what this compares. The sixth value is true here because of backup=0; the last one is
  // ReadOnly.
  EXPECT_EQ(d, (Disk{"scsi0", "local-lvm", "local-lvm:vm-100-disk-0", 34359738368, "", true, false}));

  d = parseDiskProperty("unused0", "local-lvm:vm-100-disk-1");
  // The value carries no options, so the trailing true follows from the "unused" key alone. A
  // missing size is reported as 0.
  EXPECT_EQ(d, (Disk{"unused0", "local-lvm", "local-lvm:vm-100-disk-1", 0, "", false, true}));

  // A repeated option overrides the earlier one, so size=1K wins over size=512 and yields 1024.
  // "junk" has no equals sign and is skipped. A device path names no storage, which leaves the
  // storage ID empty while the volume keeps the whole path.
  d = parseDiskProperty("virtio0", "/dev/disk/by-id/ata-X,size=512,backup=1,ro=1,format=raw,junk,size=1K");
  EXPECT_EQ(d, (Disk{"virtio0", "", "/dev/disk/by-id/ata-X", 1024, "raw", false, true}));

  // A colon in first place leaves nothing before it, so the storage ID is empty.
  d = parseDiskProperty("mp0", ":odd,ro=0");
  EXPECT_EQ(d.StorageID, "");
  EXPECT_FALSE(d.ReadOnly);
}

TEST(DiscoveryParsers, ConfigurationValues) {
  // Values become plain text: booleans turn into 1 and 0, null into an empty string, strings lose
  // their quotes, and lists and objects stay compact JSON. Numbers are written without an
  // exponent, and a whole one without a fraction. The largest unsigned 64-bit value must survive
  // digit for digit, which a detour through double would not allow.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {"true", "1"},
      {"false", "0"},
      {"4096", "4096"},
      {"-3", "-3"},
      {"2.0", "2"},
      {"0.5", "0.5"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"\"x,y\"", "x,y"},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(formatConfigurationValue(nlohmann::json::parse(in)), want) << in;
}

// GoogleTest builds a new fixture object for each test, so replies registered on the server in one
// test do not reach another.
class InventoryTest : public ::testing::Test {
 protected:
  // One retry means two attempts in total, the count that FailuresNameTheirStep expects in its
  // error text.
  std::shared_ptr<Provider> provider(int retries = 1) {
    ProviderOptions po;
    po.ClientOptions.BaseURL = server.url();
    po.ClientOptions.APITokenID = "root@pam!inv";
    po.ClientOptions.APITokenSecret = "geheim";
    po.ClientOptions.TLSFingerprintSHA256 = server.fingerprint();
    po.ClientOptions.MaximumRetries = retries;
    auto p = NewProvider(logging::Discard(), po);
    EXPECT_TRUE(p.has_value());
    (*p)->client()->setRetryWaitForTesting([](const Context&, Duration) -> Status { return {}; });
    return *p;
  }
  const Context ctx = Context::Background();
  // Tests keep the provider in a local variable, so it is released before the server is destroyed
  // with the fixture.
  ProxmoxTestServer server;
};

TEST_F(InventoryTest, ClustersHostsAndGuests) {
  testing::InstallClusterFixture(server);
  auto p = provider();

  auto clusters = p->ListClusters(ctx);
  ASSERT_TRUE(clusters) << clusters.error().Text();
  EXPECT_THAT(*clusters, ElementsAre(providers::Cluster{"lab", "lab", "", 2, true}));

  auto hosts = p->ListHosts(ctx, "lab");
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0], (providers::Host{"pve1", "pve1", "lab", true, 16, 68719476736, ""}));
  // A host that is down stays in the list, with its processor count and memory reported as 0.
  EXPECT_EQ((*hosts)[1], (providers::Host{"pve2", "pve2", "lab", false, 0, 0, ""}));

  auto guests = p->ListVMs(ctx, "");
  ASSERT_TRUE(guests);
  std::vector<std::string> ids;
  for (const auto& g : *guests) ids.push_back(g.Identifier);
  // Identifiers are sorted as text, not by number, so "qemu/1000" comes before "qemu/200". The
  // indexes used below depend on this order.
  EXPECT_THAT(ids, ElementsAre("lxc/101", "qemu/1000", "qemu/200", "qemu/300"));
  const auto& db = (*guests)[1];
  EXPECT_EQ(db.Name, "db");
  EXPECT_EQ(db.GuestType, "virtual_machine");
  EXPECT_EQ(db.HostID, "pve2");
  EXPECT_EQ(db.PowerState, "stopped");
  EXPECT_EQ(db.CPUCount, 1);
  EXPECT_EQ(db.MemoryBytes, 2147483648);
  EXPECT_THAT(db.Tags, ElementsAre("a", "b", "c"));
  EXPECT_EQ((*guests)[0].GuestType, "container");
  EXPECT_EQ((*guests)[3].PowerState, "paused");

  // An empty host lists guests of the whole cluster, while a name narrows the list: "db" runs on
  // pve2, which leaves three of the four.
  auto onPve1 = p->ListVMs(ctx, "pve1");
  ASSERT_TRUE(onPve1);
  EXPECT_EQ(onPve1->size(), 3u);

  auto info = p->GetVMInfo(ctx, "qemu/200");
  ASSERT_TRUE(info);
  EXPECT_THAT(info->Tags, ElementsAre("prod", "web"));
  // The template is not among the guests, but it can be located.
  auto missing = p->GetVMInfo(ctx, "qemu/9000");
  ASSERT_FALSE(missing);
  // The error matches the sentinel through Is and still carries the identifier in its text, so
  // callers can branch on the kind without comparing messages.
  EXPECT_TRUE(Is(missing.error(), providers::ErrGuestNotFound));
  EXPECT_EQ(missing.error().Text(), "der gast wurde auf der plattform nicht gefunden: qemu/9000");
  auto where = p->locateGuest(ctx, "qemu/9000");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->Node, "pve2");
  EXPECT_EQ(where->GuestType, "virtual_machine");
  auto lxc = p->locateGuest(ctx, "lxc/101");
  ASSERT_TRUE(lxc);
  EXPECT_EQ(lxc->Segment, "lxc");
  EXPECT_EQ(lxc->GuestType, "container");
  // Kind and number must both match: 200 exists, but as a qemu guest.
  EXPECT_TRUE(Is(p->locateGuest(ctx, "lxc/200").error(), providers::ErrGuestNotFound));
  EXPECT_EQ(p->locateGuest(ctx, "vm/1").error().Text(),
            "die gastart \"vm\" ist unbekannt; erwartet werden qemu oder lxc");
}

TEST_F(InventoryTest, StandaloneNodeAndQuorumLoss) {
  testing::InstallStandaloneFixture(server);
  auto p = provider();
  auto clusters = p->ListClusters(ctx);
  ASSERT_TRUE(clusters);
  // A node outside any cluster is still reported as one entry with a fixed identifier, one node
  // and quorum.
  EXPECT_THAT(*clusters, ElementsAre(providers::Cluster{"standalone", "Einzelknoten", "", 1, true}));

  // Registering the same route again replaces its reply, and the same provider must then show the
  // new state rather than a remembered one. The null element in the list is skipped, and quorate 0
  // becomes false.
  server.on("GET", "/cluster/status",
            {Data(R"([{"type":"cluster","name":"c","nodes":3,"quorate":0},null])")});
  clusters = p->ListClusters(ctx);
  ASSERT_TRUE(clusters);
  EXPECT_THAT(*clusters, ElementsAre(providers::Cluster{"c", "c", "", 3, false}));
}

TEST_F(InventoryTest, DisksFromTheConfiguration) {
  testing::InstallClusterFixture(server);
  auto p = provider();
  auto disks = p->GetVMDisks(ctx, "qemu/200");
  ASSERT_TRUE(disks) << disks.error().Text();
  // ElementsAre checks the order too: disks come sorted by their configuration key.
  EXPECT_THAT(
      *disks,
      ElementsAre(Disk{"efidisk0", "local-lvm", "local-lvm:vm-200-disk-3", 4194304, "", false, false},
                  Disk{"scsi0", "local-lvm", "local-lvm:vm-200-disk-0", 34359738368, "", false, false},
                  Disk{"scsi1", "local-lvm", "local-lvm:vm-200-disk-1", 1649267441664, "raw", true, false},
                  Disk{"unused0", "local-lvm", "local-lvm:vm-200-disk-2", 0, "", false, true}));

  auto raw = p->fetchRawConfiguration(ctx, "pve1", "qemu", 200);
  ASSERT_TRUE(raw);
  // The raw configuration holds every value as text, numbers included, in the form checked by
  // ConfigurationValues.
  EXPECT_EQ(raw->at("cores"), "2");
  EXPECT_EQ(raw->at("balloon"), "0.5");

  // A node name is escaped as one path segment; one that would lead to another endpoint is refused.
  server.on("GET", "/nodes/a%3Bb%20c/qemu/5/config", {Data(R"({"scsi0":"x:y"})")});
  EXPECT_FALSE(p->fetchRawConfiguration(ctx, "a/b c", "qemu", 5));
  // The semicolon becomes %3B and the space %20, which is exactly the route registered above; any
  // other escaping would miss it.
  raw = p->fetchRawConfiguration(ctx, "a;b c", "qemu", 5);
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(raw->at("scsi0"), "x:y");

  auto refused = p->GetVMDisks(ctx, "qemu/300");
  ASSERT_FALSE(refused);
  // A 403 is reported without the wording about repeated attempts that a malformed payload gets.
  EXPECT_EQ(refused.error().Text(),
            "die konfiguration von 300 war nicht abrufbar: proxmox meldete 403 für "
            "/nodes/pve1/qemu/300/config: 403 "
            "Forbidden");
}

TEST_F(InventoryTest, FailuresNameTheirStep) {
  server.on("GET", "/cluster/status", {Data(R"({"not":"a list"})")});
  server.on("GET", "/nodes", {Data(R"([{"node":"pve1","maxcpu":"16"}])")});
  server.on("GET", "/cluster/resources?type=vm", {Data(R"([{"type":"qemu","vmid":100,"maxcpu":"2"}])")});
  auto p = provider();
  auto clusters = p->ListClusters(ctx);
  ASSERT_FALSE(clusters);
  // A payload of the wrong shape counts as a failed attempt and is retried. The text nests from
  // the outside in: the step, the call with its attempts, then the JSON cause.
  EXPECT_EQ(clusters.error().Text(),
            "der verbundstatus war nicht abrufbar: der aufruf /cluster/status scheiterte auch nach 2 "
            "versuchen: die "
            "nutzlast von /cluster/status hatte eine unerwartete gestalt: json: eine liste wurde erwartet, "
            "gefunden: "
            "object");
  auto hosts = p->ListHosts(ctx, "");
  ASSERT_FALSE(hosts);
  EXPECT_THAT(hosts.error().Text(), HasSubstr("die knotenliste war nicht abrufbar: "));
  EXPECT_THAT(hosts.error().Text(),
              HasSubstr("json: das feld \"maxcpu\" ist vom typ string, erwartet integer"));
  auto guests = p->ListVMs(ctx, "");
  ASSERT_FALSE(guests);
  EXPECT_THAT(guests.error().Text(), HasSubstr("die gastliste war nicht abrufbar: "));
  // Guest 100 is in the reply, but its maxcpu is a string, so the lookup fails as a whole instead
  // of reporting the guest as not found.
  auto located = p->locateGuest(ctx, "qemu/100");
  ASSERT_FALSE(located);
  EXPECT_THAT(located.error().Text(), HasSubstr("der gast qemu/100 war nicht auffindbar: "));
  // The "%w" must come back literally, which shows that the identifier is not interpreted as a
  // format string.
  auto disks = p->GetVMDisks(ctx, "qemu/%w");
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().Text(), "die gastkennung \"qemu/%w\" enthält keine gültige nummer");

  // A provider without a client reports that it is not connected.
  Provider bare;
  EXPECT_TRUE(Is(bare.ListClusters(ctx).error(), providers::ErrNotConnected));
  EXPECT_TRUE(Is(bare.ListHosts(ctx, "").error(), providers::ErrNotConnected));
  EXPECT_TRUE(Is(bare.ListVMs(ctx, "").error(), providers::ErrNotConnected));
  // The identifier is well formed, so the error can only come from the missing client and not from
  // parsing.
  EXPECT_TRUE(Is(bare.GetVMDisks(ctx, "qemu/1").error(), providers::ErrNotConnected));
  EXPECT_TRUE(Is(bare.Connect(ctx).error(), providers::ErrNotConnected));
}

}  // namespace
}  // namespace holdrim::proxmox
