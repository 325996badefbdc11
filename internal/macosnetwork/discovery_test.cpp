/*
 * Tests the parsers on captured-style tool output, then the operations that run commands, with a
 * fake Mac giving prepared replies for whole command lines. The parser tests pass text in directly
 * and cover odd spellings, duplicates and damaged lines. The operation tests register replies and
 * interfaces first, then compare results, serialised JSON or exact error messages. Several tests
 * share the service list, service info and route table below, so a change to one of these texts
 * reaches many expectations.
 */
#include "internal/macosnetwork/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/macosnetwork/fake_test_util.h"
#include "internal/macosnetwork/routes.h"

namespace nimbrel::macosnetwork {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeMac;

// Besides two plain services, the list has a disabled one, whose name holds quotes, blanks and a
// non-ASCII letter, and one with an empty device.
constexpr const char* kServiceOrder = R"(An asterisk (*) denotes that a network service is disabled.
(1) Wi-Fi
(Hardware Port: Wi-Fi, Device: en0)

(2) Thunderbolt Bridge
(Hardware Port: Thunderbolt Bridge, Device: bridge0)

(*) USB "LAN" Dock ü
(Hardware Port: USB 10/100/1000 LAN, Device: en7)

(3) VPN
(Hardware Port: com.vpn, Device: )
)";

// The IPv6 lines have keys that end like the IPv4 ones and must not overwrite them. The last line
// has colons in its value.
constexpr const char* kInfo = R"(DHCP Configuration
IP address: 192.168.1.23
Subnet mask: 255.255.255.0
Router: 192.168.1.1
Client ID: 
IPv6: Automatic
IPv6 IP address: none
IPv6 Router: none
Wi-Fi ID: a0:b1:c2:d3:e4:f5
)";

// The gateway carries a zone, which has to be cut before it can equal a local address. The
// loopback row is no default route and must be ignored.
constexpr const char* kNetstat6 = R"(Routing tables

Internet6:
Destination                             Gateway                                 Flags         Netif Expire
default                                 fe80::1%en0                             UGcg            en0
::1                                     ::1                                     UHL             lo0
)";

const std::string kNS = "/usr/sbin/networksetup";

TEST(Discovery, ParseServiceOrder) {
  auto services = parseServiceOrder(kServiceOrder);
  EXPECT_EQ(services, (std::map<std::string, std::string>{
                          {"Wi-Fi", "en0"}, {"Thunderbolt Bridge", "bridge0"}, {"USB \"LAN\" Dock ü", "en7"}}))
      << "a disabled service is read like the others; one without device is left out";

  // A header followed by a line without "Device: " ends the parse.
  auto cut = parseServiceOrder("(1) A\n(Device: en1)\n(2) B\nsomething else\n(3) C\n(Device: en3)\n");
  EXPECT_EQ(cut, (std::map<std::string, std::string>{{"A", "en1"}}));
  // A header on the last line records nothing; a later header of the same name replaces the device.
  EXPECT_EQ(parseServiceOrder("(1) A\n(Device: en1)\n(2) A\n(Device: en2)\n(3) B"),
            (std::map<std::string, std::string>{{"A", "en2"}}));
  EXPECT_EQ(parseServiceInterface(kServiceOrder, "Wi-Fi"), "en0");
  EXPECT_EQ(parseServiceInterface(kServiceOrder, " Wi-Fi"), "") << "names are looked up exactly";

  EXPECT_EQ(parseServiceList(kServiceOrder),
            (std::map<std::string, ListedService>{{"Wi-Fi", {"en0", true}},
                                                  {"Thunderbolt Bridge", {"bridge0", true}},
                                                  {"USB \"LAN\" Dock ü", {"en7", false}}}));
  EXPECT_EQ(parseServiceList("(*) A\n(Device: en1)\n(1) A\n(Device: en2)\n"),
            (std::map<std::string, ListedService>{{"A", {"en2", true}}}))
      << "a later header of the same name replaces the state too";
}

TEST(Discovery, OnlyNetworkInterfacesAreLANDevices) {
  // These names need only the right shape; none of them has to exist as an interface.
  for (const char* yes : {"en0", "en10", "bridge0", "utun3", "awdl0"}) EXPECT_TRUE(isNetworkDevice(yes)) << yes;
  // Each name breaks the pattern somewhere: no digits, no letters, a capital, a dash, or something
  // after the digits. `en0 ` fails because the function itself doesn't trim.
  for (const char* no : {"Bluetooth-Modem", "usbserial", "usbserial-1410", "en", "0", "En0", "en0 ", "", "en0a"}) {
    EXPECT_FALSE(isNetworkDevice(no)) << no;
  }
}

TEST(Discovery, ParseNetworkInfoDNSAndRoutes) {
  Snapshot s = parseNetworkInfo(kInfo);
  EXPECT_EQ(s.IPv4Mode, "dhcp");
  EXPECT_EQ(s.IPv4, "192.168.1.23");
  EXPECT_EQ(s.SubnetMask, "255.255.255.0");
  EXPECT_EQ(s.Router, "192.168.1.1");
  EXPECT_EQ(parseNetworkInfo("Manual Configuration\nIP address: 10.0.0.2\n").IPv4Mode, "manual");
  // With neither configuration line present the mode stays empty; it is not guessed from the
  // address.
  EXPECT_EQ(parseNetworkInfo("IP address: 10.0.0.2\n").IPv4Mode, "");
  Snapshot self_assigned = parseNetworkInfo("DHCP Configuration\nIP address: 169.254.3.3\nSubnet mask: 255.255.0.0\n"
                                            "Router: (null)\nClient ID: \n");
  EXPECT_EQ(self_assigned.Router, "") << "networksetup's (null) is no router";
  EXPECT_EQ(self_assigned.IPv4, "169.254.3.3");

  EXPECT_THAT(parseDNS("There aren't any DNS Servers set on Wi-Fi.\n"), IsEmpty());
  // The padded address is accepted after trimming, while the one with a zone is not a plain
  // address and is dropped.
  EXPECT_THAT(parseDNS("1.1.1.1\nfe80::1%en0\n 2606:4700::1111 \nnonsense\n"), ElementsAre("1.1.1.1", "2606:4700::1111"));

  // Local addresses come with prefix lengths, as the interface table lists them. The IPv4 one is
  // ignored when gateways are compared.
  std::vector<std::string> own = {"192.168.1.23/24", "fe80::1/64"};
  EXPECT_EQ(ipv6DefaultRouteState(kNetstat6, "en0", own), std::make_pair(true, true));
  // With no known local address, the same gateway counts as foreign.
  EXPECT_EQ(ipv6DefaultRouteState(kNetstat6, "en0", {}), std::make_pair(true, false));
  // The second value is false here because there is no route at all, not because of a foreign
  // gateway.
  EXPECT_EQ(ipv6DefaultRouteState(kNetstat6, "en1", own), std::make_pair(false, false));
  EXPECT_EQ(ipv6DefaultRouteState("default link#12 UCS en0\n", "en0", own), std::make_pair(true, false))
      << "an interface route is never the gateway's own";
  EXPECT_EQ(ipv6DefaultRouteState("::/0 fe80::1%en0 UGc en0 3600\n", "en0", own), std::make_pair(true, true))
      << "the interface may be followed by an expiry column";
  // Case, leading zeros, zone and prefix length all disappear, so both sides of a comparison end
  // up in one spelling.
  EXPECT_EQ(normalizeIPv6Address("FE80::0001%en0/64"), "fe80::1");
  EXPECT_EQ(normalizeIPv6Address("::ffff:1.2.3.4"), "");
  // fe80::abcd is expected although fe80::1 is lower, because list order decides.
  EXPECT_EQ(firstLinkLocalIPv6({"192.168.1.2/24", "2001:db8::1/64", "fe80::abcd/64", "fe80::1/64"}), "fe80::abcd");
  EXPECT_EQ(firstLinkLocalIPv6({"192.168.1.2/24"}), "");
}

TEST(Discovery, ParseNeighbors) {
  // The Mac prints bytes below 0x10 without their leading zero.
  const char* arp = R"(? (192.168.1.1) at a0:B1:c2:d3:e4:f5 on en0 ifscope [ethernet]
? (192.168.1.9) at (incomplete) on en0 ifscope [ethernet]
? (10.0.0.11) at e4:24:6c:7e:8:94 on en0 ifscope [ethernet]
router (192.168.1.254) at 0:18:1:8f:23:ed on en0 ifscope [ethernet]
? (192.168.1.8) at 00-11-22-33-44-56 on en0 ifscope [ethernet]
? (192.168.1.1) at 00:00:00:00:00:01 on en0 ifscope [ethernet]
? (192.168.2.1) at 0:0:0:0:0:2 on en1 ifscope [ethernet]
? (192.168.1.10) at 0011.2233.4457 on en0
? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]
? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]
? (239.255.255.250) at 1:0:5e:7f:ff:fa on en0 ifscope permanent [ethernet]
? (255.255.255.255) at 2:0:0:0:0:9 on en0 ifscope [ethernet]
? (192.168.1.11) at 0:11:22:33:44 on en0 ifscope [ethernet]
? (192.168.1.12) at 0:11:22:33:44:55:66 on en0 ifscope [ethernet]
? (192.168.1.13) at 0:11:222:33:44:55 on en0 ifscope [ethernet]
? (192.168.1.14) at 0:11::33:44:55 on en0 ifscope [ethernet]
? (192.168.1.15) at 0-11-22-33-44-55 on en0 ifscope [ethernet]
)";
  EXPECT_THAT(parseNeighbors(arp, "en0"),
              ElementsAre(Neighbor{"192.168.1.1", "a0:b1:c2:d3:e4:f5", "en0"},
                          Neighbor{"10.0.0.11", "e4:24:6c:7e:08:94", "en0"},
                          Neighbor{"192.168.1.254", "00:18:01:8f:23:ed", "en0"},
                          Neighbor{"192.168.1.8", "00:11:22:33:44:56", "en0"},
                          Neighbor{"192.168.1.10", "00:11:22:33:44:57", "en0"}));
  // The same text gives other results for another interface, since the name after "on" must match.
  EXPECT_THAT(parseNeighbors(arp, "en1"), ElementsAre(Neighbor{"192.168.2.1", "00:00:00:00:00:02", "en1"}));
  EXPECT_THAT(parseNeighbors("", "en0"), IsEmpty());
}

TEST(Discovery, DiscoverFullSnapshot) {
  FakeMac mac;
  mac.On(kNS + " -listnetworkserviceorder", kServiceOrder);
  mac.On(kNS + " -getinfo Wi-Fi", kInfo);
  mac.On(kNS + " -getdnsservers Wi-Fi", "192.168.1.1\n8.8.8.8\n");
  mac.On("/usr/sbin/netstat -rn -f inet6", kNetstat6);
  mac.ifaces["en0"] = {4, "en0", {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}};
  // fe80::1 is also the gateway in the route table, so the default route counts as the Mac's own
  // and the self-only flag is set.
  mac.addrs["en0"] = {"fe80::1/64", "192.168.1.23/24"};

  // The empty service name makes this run the lookup from interface to service as well.
  auto s = Discover(base::Background(), "", "en0");
  ASSERT_TRUE(s) << s.error().Message();
  // Comparing the serialised text pins the order of the keys, not just their values.
  EXPECT_EQ(base::Marshal(ToJson(*s)),
            R"({"network_service":"Wi-Fi","interface":"en0","hardware_address":"a0:b1:c2:d3:e4:f5",)"
            R"("ipv4":"192.168.1.23","subnet_mask":"255.255.255.0","router":"192.168.1.1",)"
            R"("dns":["192.168.1.1","8.8.8.8"],"ipv6_default":true,"ipv6_default_self_only":true})");
  EXPECT_FALSE(s->CompetingIPv6Default());
  auto back = SnapshotFromJson(ToJson(*s));
  ASSERT_TRUE(back);
  // The mode has no JSON key, so it must be cleared before the decoded snapshot can equal the
  // original.
  s->IPv4Mode.clear();
  EXPECT_EQ(*back, *s);

  // A failing DNS read and netstat still give a snapshot, with "dns" an empty list.
  FakeMac bare;
  // No interface is registered on this fake, so the expected JSON has no hardware address either.
  bare.On(kNS + " -listnetworkserviceorder", kServiceOrder);
  bare.On(kNS + " -getinfo Wi-Fi", kInfo);
  bare.Fail(kNS + " -getdnsservers Wi-Fi");
  bare.Fail("/usr/sbin/netstat -rn -f inet6");
  auto b = Discover(base::Background(), "Wi-Fi", "en0");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(base::Marshal(ToJson(*b)),
            R"({"network_service":"Wi-Fi","interface":"en0","ipv4":"192.168.1.23","subnet_mask":"255.255.255.0",)"
            R"("router":"192.168.1.1","dns":[],"ipv6_default":false})");
}

TEST(Discovery, DiscoverFailures) {
  FakeMac mac;
  // The shared list ends in a newline, so the added header starts on its own line. The new service
  // gives a manual configuration without a router.
  mac.On(kNS + " -listnetworkserviceorder", std::string(kServiceOrder) + "(4) Manual\n(Device: en1)\n");
  // The address and mask are present, so the missing router alone causes the expected error.
  mac.On(kNS + " -getinfo Wi-Fi", "DHCP Configuration\nIP address: 169.254.3.3\nSubnet mask: 255.255.0.0\nRouter: (null)\n");
  mac.On(kNS + " -getinfo Manual", "Manual Configuration\nIP address: 10.0.0.2\nSubnet mask: 255.0.0.0\nRouter: (null)\n");
  auto ctx = base::Background();
  struct Case {
    std::string service, iface, want;
  } cases[] = {
      {"", "en9", "no network service uses interface \"en9\""},
      {"", " ", "interface is required"},
      {"Wi-Fi", "", "interface is required"},
      {"Ethernet", "en0", "network service \"Ethernet\" was not found"},
      {"Thunderbolt Bridge", "en0", "network service \"Thunderbolt Bridge\" uses bridge0, not en0"},
      {"Wi-Fi", "en0", "network service \"Wi-Fi\" does not expose a complete IPv4 configuration"},
      {"", "en7", "no network service uses interface \"en7\""},  // only a disabled service uses it
      {"Manual", "en1", "network service \"Manual\" does not expose a complete IPv4 configuration"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Discover(ctx, c.service, c.iface).error().Message(), c.want) << c.service << "/" << c.iface;
  }
  // Blanks count as no name, and this is reported before any command is needed.
  EXPECT_EQ(ServiceInterface(ctx, "  ").error().Message(), "network service is required");

  // The functions take no fake as an argument; the one constructed last answers from here on, and
  // its error text must come through unchanged.
  FakeMac broken;
  broken.Fail(kNS + " -listnetworkserviceorder", "permission denied");
  EXPECT_EQ(ListInterfaces(ctx).error().Message(), kNS + " -listnetworkserviceorder: exit status 1: permission denied");
}

TEST(Discovery, ListInterfacesAndNeighbors) {
  FakeMac mac;
  // Adds a second service on en0 and two modem services. `usbserial` is all lower-case letters, so
  // only its missing digits tell it from an interface name.
  mac.On(kNS + " -listnetworkserviceorder", std::string(kServiceOrder) +
                                                "(4) Wi-Fi 2\n(Device: en0)\n\n"
                                                "(5) Bluetooth DUN\n(Hardware Port: Bluetooth DUN, Device: Bluetooth-Modem)\n\n"
                                                "(6) USB Modem\n(Hardware Port: USB Serial, Device: usbserial)\n");
  // bridge0 is left out of the interface table on purpose of the expectation below: it is still
  // listed, with an empty link-local address.
  mac.ifaces["en0"] = {4, "en0", {}};
  mac.addrs["en0"] = {"192.168.1.23/24", "fe80::aa/64"};
  auto list = ListInterfaces(base::Background());
  ASSERT_TRUE(list);
  // Both services on en0 appear with the same address, ordered by service name.
  EXPECT_THAT(*list, ElementsAre(InterfaceOption{"bridge0", "Thunderbolt Bridge", ""},
                                 InterfaceOption{"en0", "Wi-Fi", "fe80::aa"}, InterfaceOption{"en0", "Wi-Fi 2", "fe80::aa"}))
      << "neither the disabled service on en7 nor the modems are offered";
  EXPECT_EQ(base::Marshal(ToJson((*list)[1])), R"({"interface":"en0","network_service":"Wi-Fi","ipv6_link_local":"fe80::aa"})");

  mac.On("/usr/sbin/arp -an -i en0", "? (192.168.1.1) at a0:b1:c2:d3:e4:f5 on en0 ifscope [ethernet]\n");
  // The reply is registered for `-i en0` without blanks, so this passes only if the name is
  // trimmed before the command is built.
  auto n = DiscoverNeighbors(base::Background(), " en0 ");
  ASSERT_TRUE(n);
  EXPECT_EQ(base::Marshal(ToJson((*n)[0])), R"({"ip":"192.168.1.1","mac":"a0:b1:c2:d3:e4:f5","interface":"en0"})");
  EXPECT_EQ(DiscoverNeighbors(base::Background(), "").error().Message(), "interface is required");
}

TEST(Discovery, ADisabledServiceIsNeverTheServiceOfItsDevice) {
  FakeMac mac;
  // "A Old Wi-Fi" sorts before "Wi-Fi", so without the check for disabled services it would be
  // returned first.
  mac.On(kNS + " -listnetworkserviceorder", "(*) A Old Wi-Fi\n(Device: en0)\n\n(1) Wi-Fi\n(Device: en0)\n");
  auto found = NetworkServiceForInterface(base::Background(), "en0");
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, "Wi-Fi");
}

TEST(Discovery, ServiceNamesStaySingleArguments) {
  FakeMac mac;
  mac.On(kNS + " -listnetworkserviceorder", kServiceOrder);
  // The fake's key is one joined string and can't show where an argument ends; the recorded
  // argument list checked at the end can.
  mac.On(kNS + " -getinfo USB \"LAN\" Dock ü", kInfo);
  mac.On(kNS + " -getdnsservers USB \"LAN\" Dock ü", "");
  mac.On("/usr/sbin/netstat -rn -f inet6", "");
  // The service is disabled in the list, yet discovery works because it is named explicitly.
  ASSERT_TRUE(Discover(base::Background(), "USB \"LAN\" Dock ü", "en7"));
  // Index 1 is the second command: a named service needs one service list first, and then the info
  // is read.
  EXPECT_THAT(mac.argvs[1], ElementsAre("-getinfo", "USB \"LAN\" Dock ü"));
}

TEST(Discovery, DiscoverDefaultFollowsTheDefaultRoute) {
  FakeMac mac;
  mac.On("/sbin/route -n get default", "   route to: default\ndestination: default\n       mask: default\n"
                                       "    gateway: 192.168.1.1\n  interface: en0\n");
  mac.On(kNS + " -listnetworkserviceorder", kServiceOrder);
  // No DNS or netstat reply is set up, as the snapshot doesn't depend on them.
  mac.On(kNS + " -getinfo Wi-Fi", kInfo);
  auto s = DiscoverDefault(base::Background());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->NetworkService, "Wi-Fi");

  FakeMac none;
  // The route error must survive, with the step that failed put in front.
  none.On("/sbin/route -n get default", "route: writing to routing socket: not in table\n",
          base::New("/sbin/route -n get default: exit status 1: not in table"));
  EXPECT_EQ(DiscoverDefault(base::Background()).error().Message(),
            "discover default IPv4 route: /sbin/route -n get default: exit status 1: not in table");
}

TEST(Discovery, JsonDecodingRefusesWrongKinds) {
  // A single string is not accepted in place of the list of servers.
  EXPECT_FALSE(SnapshotFromJson(base::Json::parse(R"({"dns":"1.1.1.1"})")));
  EXPECT_FALSE(SnapshotFromJson(base::Json::parse(R"([])")));
  // A null list and missing keys fall back to empty values, and the unknown key is skipped.
  // Encoding the result then shows an empty array, not null.
  auto s = SnapshotFromJson(base::Json::parse(R"({"network_service":"x","dns":null,"extra":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(base::Marshal(ToJson(*s)), R"({"network_service":"x","interface":"","dns":[],"ipv6_default":false})");
}

}  // namespace
}  // namespace nimbrel::macosnetwork
