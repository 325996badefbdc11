/*
 * Checks route lookup, prefix building and the TUN device check, then validation, setting and
 * verification of manual IPv4, the router ping and the JSON form of a manual configuration. Each
 * test that runs commands scripts a FakeMac with exact command lines and their output, calls the
 * function under test, and compares the result or the recorded calls. An expected call count
 * therefore also proves that a refused input ran nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/macosnetwork/fake_test_util.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/macosnetwork/routes.h"

namespace nimbrel::macosnetwork {
namespace {

using ::testing::ElementsAre;
using testing::FakeMac;

// Builds route tool output around the given fields. An empty argument drops its line, as for a
// route without gateway or mask, while the "route to", flags and column lines are there to show
// that the parser skips what it does not know.
std::string RouteOut(const std::string& iface, const std::string& gw, const std::string& dst, const std::string& mask) {
  std::string out = "   route to: x\n";
  if (!dst.empty()) out += "destination: " + dst + "\n";
  if (!mask.empty()) out += "       mask: " + mask + "\n";
  if (!gw.empty()) out += "    gateway: " + gw + "\n";
  out += "  interface: " + iface + "\n      flags: <UP,DONE>\n recvpipe  sendpipe\n       0         0\n";
  return out;
}

TEST(Routes, LookupRoute) {
  FakeMac mac;
  // "default" is no address, so the expected command has no -inet6; it does not parse as a mask
  // either, which is why the JSON below has no prefix.
  mac.On("/sbin/route -n get default", RouteOut("en0", "192.168.1.1", "default", "default"));
  mac.On("/sbin/route -n get -inet6 fdfe:dcba:9876::2", RouteOut("utun4", "fdfe:dcba:9877::1", "fdfe:dcba:9876::", "ffff:ffff:ffff:ffff::"));
  // The zone must reach the tool intact, and its colons still select -inet6.
  mac.On("/sbin/route -n get -inet6 fe80::1%en0", RouteOut("en0", "", "", ""));
  mac.On("/sbin/route -n get 198.18.0.2", RouteOut("utun4", "198.18.0.1", "198.18.0.0", "255.254.0.0"));
  // Output without an interface line must become an error, even though the command itself
  // succeeded.
  mac.On("/sbin/route -n get 10.0.0.1", "   route to: 10.0.0.1\n");
  auto ctx = base::Background();
  EXPECT_EQ(base::Marshal(ToJson(*LookupRoute(ctx, "default"))), R"({"interface":"en0","gateway":"192.168.1.1"})");
  EXPECT_EQ(base::Marshal(ToJson(*LookupRoute(ctx, "fdfe:dcba:9876::2"))),
            R"({"interface":"utun4","gateway":"fdfe:dcba:9877::1","prefix":"fdfe:dcba:9876::/64"})");
  EXPECT_EQ(base::Marshal(ToJson(*LookupRoute(ctx, "fe80::1%en0"))), R"({"interface":"en0"})");
  EXPECT_EQ(LookupRoute(ctx, "198.18.0.2")->Prefix, "198.18.0.0/15");
  EXPECT_EQ(LookupRoute(ctx, "10.0.0.1").error().Message(), "route lookup for 10.0.0.1 did not report an interface");
  // A gateway can be a link name instead of an address, so decoding must keep it as plain text;
  // the empty prefix is absent from the JSON and must still decode.
  auto back = RouteSelectionFromJson(ToJson(RouteSelection{"en0", "link#4", ""}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Gateway, "link#4");
}

TEST(Routes, RoutePrefix) {
  struct Case {
    const char *dst, *mask, *want;
  } cases[] = {
      {"198.18.0.0", "255.254.0.0", "198.18.0.0/15"},
      {"198.18.3.7", "255.255.0.0", "198.18.0.0/16"},
      {"198.18.0.0", "255.0.255.0", ""},
      {"default", "default", ""},
      {"10.0.0.0", "ffff::", ""},
      {"fe80::1%en0", "ffff:ffff:ffff:ffff::", "fe80::/64"},
      {" 10.1.2.3 ", " 255.255.255.255 ", "10.1.2.3/32"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) EXPECT_EQ(routePrefix(c.dst, c.mask), c.want) << c.dst << " " << c.mask;
}

TEST(Routes, VerifyMacTUNRoutes) {
  auto ctx = base::Background();
  // No FakeMac is set up yet: the missing device has to be reported before any lookup.
  EXPECT_EQ(VerifyMacTUNRoutes(ctx, "", false).error().Message(), "Mac TUN device is missing");
  {
    FakeMac mac;
    mac.On("/sbin/route -n get 114.114.114.114", RouteOut("utun4", "", "", ""));
    mac.On("/sbin/route -n get 198.18.0.2", RouteOut("utun4", "", "", ""));
    EXPECT_TRUE(VerifyMacTUNRoutes(ctx, "utun4", false));
    EXPECT_EQ(mac.calls.size(), 2u) << "only the IPv4 probes without IPv6";
  }
  {
    FakeMac mac;
    mac.On("/sbin/route -n get 114.114.114.114", RouteOut("utun4", "", "", ""));
    mac.On("/sbin/route -n get 198.18.0.2", RouteOut("utun4", "", "", ""));
    mac.On("/sbin/route -n get -inet6 fdfe:dcba:9876::2", RouteOut("utun4", "", "", ""));
    // The fourth probe leaves through en0. The fifth is not scripted on purpose, since the check
    // must stop here with four calls made.
    mac.On("/sbin/route -n get -inet6 fdfe:dcba:9876:0:ffff:ffff:ffff:ffff", RouteOut("en0", "", "", ""));
    EXPECT_EQ(VerifyMacTUNRoutes(ctx, "utun4", true).error().Message(),
              "Mac TUN route for fdfe:dcba:9876:0:ffff:ffff:ffff:ffff selects en0, expected utun4");
    EXPECT_EQ(mac.calls.size(), 4u) << "later probes are not looked up";
  }
}

ManualConfig Manual(std::string ip, std::string mask, std::string router, std::vector<std::string> dns = {}) {
  // The aggregate is filled by position, so this order must follow the fields of ManualConfig.
  return {"Wi-Fi", "en0", std::move(ip), std::move(mask), std::move(router), std::move(dns), false};
}

TEST(ManualIPv4, Validate) {
  struct Case {
    ManualConfig cfg;
    std::string want;
  } cases[] = {
      {Manual("192.168.1.10", "255.255.255.0", "192.168.1.1"), ""},
      {Manual("192.168.1.10", "255.255.255.254", "192.168.1.11"), ""},
      {Manual("::ffff:192.168.1.10", "255.255.255.0", "192.168.1.1", {"fe80::1", "1.1.1.1"}), ""},
      {Manual("192.168.1.10", "255.255.255.255", "192.168.1.1"), "manual network configuration requires a contiguous unicast subnet mask"},
      {Manual("192.168.1.10", "0.0.0.0", "192.168.1.1"), "manual network configuration requires a contiguous unicast subnet mask"},
      {Manual("192.168.1.10", "255.0.255.0", "192.168.1.1"), "manual network configuration requires a contiguous unicast subnet mask"},
      {Manual("192.168.1.10", "255.255.255.0", "192.168.2.1"), "manual IPv4 and router must share a subnet"},
      {Manual("192.168.1.10", "255.255.0.0", "192.168.2.1"), ""},
      {Manual("192.168.1.1", "255.255.255.0", "192.168.1.1"), "manual IPv4 must differ from router"},
      {Manual("fe80::1", "255.255.255.0", "192.168.1.1"), "manual network configuration requires valid IPv4, subnet mask, and router"},
      {Manual("192.168.1.10", "255.255.255.0", "192.168.1.1", {"dns.google"}), "invalid DNS server \"dns.google\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateManual(c.cfg).error().Message(), c.want) << c.cfg.IPv4 << " " << c.cfg.SubnetMask;
  }
  ManualConfig blank = Manual("192.168.1.10", "255.255.255.0", "192.168.1.1");
  // A service name of blanks only counts as missing.
  blank.NetworkService = " ";
  EXPECT_EQ(ValidateManual(blank).error().Message(), "network service and interface are required");
  // With both the name and the address wrong, the address error is the one reported, which fixes
  // the order of the checks.
  blank.IPv4 = "x";
  EXPECT_EQ(ValidateManual(blank).error().Message(),
            "manual network configuration requires valid IPv4, subnet mask, and router");
}

TEST(ManualIPv4, SetVerifyAndBackToDHCP) {
  const std::string ns = "/usr/sbin/networksetup";
  FakeMac mac;
  mac.On(ns + " -setmanual Wi-Fi 192.168.1.10 255.255.255.0 192.168.1.1", "");
  // Without DNS servers the literal word Empty is passed, which makes networksetup clear the list.
  mac.On(ns + " -setdnsservers Wi-Fi Empty", "");
  mac.On(ns + " -setdnsservers Wi-Fi 1.1.1.1 fe80::1", "");
  mac.On(ns + " -setdhcp Wi-Fi", "");
  auto ctx = base::Background();
  EXPECT_TRUE(SetManual(ctx, Manual("192.168.1.10", "255.255.255.0", "192.168.1.1")));
  EXPECT_TRUE(SetManual(ctx, Manual("192.168.1.10", "255.255.255.0", "192.168.1.1", {"1.1.1.1", "fe80::1"})));
  // The router is outside the subnet, so this call must fail before any command; the call list
  // below has no trace of it.
  EXPECT_FALSE(SetManual(ctx, Manual("192.168.1.10", "255.255.255.0", "192.168.2.1")));
  // Going back to DHCP must also clear the DNS servers, hence the trailing Empty call in the list.
  EXPECT_TRUE(SetDHCP(ctx, "Wi-Fi"));
  EXPECT_THAT(mac.calls, ElementsAre(ns + " -setmanual Wi-Fi 192.168.1.10 255.255.255.0 192.168.1.1",
                                     ns + " -setdnsservers Wi-Fi Empty",
                                     ns + " -setmanual Wi-Fi 192.168.1.10 255.255.255.0 192.168.1.1",
                                     ns + " -setdnsservers Wi-Fi 1.1.1.1 fe80::1", ns + " -setdhcp Wi-Fi",
                                     ns + " -setdnsservers Wi-Fi Empty"));
  EXPECT_EQ(SetDHCP(ctx, "").error().Message(), "network service is required");

  ManualConfig want = Manual("192.168.1.10", "255.255.255.0", "192.168.1.1");
  // A snapshot that matches the wanted configuration; each case below spoils one field of a copy,
  // so the message can only come from that field.
  Snapshot s{"Wi-Fi", "en0", "manual", "", "192.168.1.10", "255.255.255.0", "192.168.1.1", {}, false, false};
  EXPECT_TRUE(VerifyManual(s, want));
  struct Case {
    std::string field, value, want;
  } cases[] = {
      {"mode", "dhcp", "network service \"Wi-Fi\" still reports DHCP configuration"},
      {"mode", "", "network service \"Wi-Fi\" did not report manual IPv4 configuration"},
      {"ip", "192.168.1.11", "network service \"Wi-Fi\" reports IPv4 192.168.1.11 instead of 192.168.1.10"},
      {"router", "192.168.1.2", "network service \"Wi-Fi\" reports an unexpected subnet mask or router"},
      {"iface", "en1", "network service or interface changed during fixed IPv4 setup"},
  };
  // A mode of "dhcp" and an empty mode are both refused, but with different messages.
  for (const auto& c : cases) {
    Snapshot t = s;
    if (c.field == "mode") t.IPv4Mode = c.value;
    if (c.field == "ip") t.IPv4 = c.value;
    if (c.field == "router") t.Router = c.value;
    if (c.field == "iface") t.Interface = c.value;
    EXPECT_EQ(VerifyManual(t, want).error().Message(), c.want) << c.field;
  }
}

TEST(ManualIPv4, PingAndJson) {
  FakeMac mac;
  mac.On("/sbin/ping -c 1 -W 1000 192.168.1.1", "1 packets transmitted, 1 packets received");
  EXPECT_TRUE(PingRouter(base::Background(), "192.168.1.1"));
  // An IPv6 router is refused before ping starts, so the count below stays at one.
  EXPECT_EQ(PingRouter(base::Background(), "fe80::1").error().Message(), "router must be IPv4");
  EXPECT_EQ(mac.calls.size(), 1u);

  // A configuration built without DNS servers is written as null, not as an empty array.
  ManualConfig m = Manual("192.168.1.10", "255.255.255.0", "192.168.1.1");
  EXPECT_EQ(base::Marshal(ToJson(m)), R"({"network_service":"Wi-Fi","interface":"en0","ipv4":"192.168.1.10",)"
                                      R"("subnet_mask":"255.255.255.0","router":"192.168.1.1","dns":null})");
  // An explicit empty array must stay distinct from null after decoding and encoding again.
  auto back = ManualConfigFromJson(base::Json::parse(R"({"network_service":"Wi-Fi","dns":[]})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(base::Marshal(ToJson(*back)).find(R"("dns":[])") != std::string::npos, true);
}

}  // namespace
}  // namespace nimbrel::macosnetwork
