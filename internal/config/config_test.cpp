/*
 * Pins down the in-memory rules of Config: absent against empty lists, derived flags, the LAN
 * scope with its error texts, path joining, equality and JSON forms. Most cases start from
 * Default() and change a few fields, so a failure points either at a default or at the rule
 * applied to the changed field.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace nimbrel::config {
namespace {

TEST(Config, DefaultsOfListsAndInMemoryValues) {
  Config c = Default();
  EXPECT_TRUE(c.DHCP.BypassDNS.present());
  EXPECT_TRUE(c.Tailscale.MagicDNSSuffixes.present());
  EXPECT_TRUE(c.Tailscale.PeerCIDRs.present());
  EXPECT_TRUE(c.Tailscale.SubnetRoutes.present());
  EXPECT_TRUE(c.Tailscale.AllowedDevices.present());
  EXPECT_FALSE(c.DevicePolicy.ProtectedIPv4.present());
  EXPECT_FALSE(c.LocalSystemDNS.Resolvers.present());
  EXPECT_FALSE(c.LocalSystemDNS.Domains.present());
  // A present list without items dumps as [] and an absent one as null, so the two states stay
  // apart in JSON.
  EXPECT_EQ(c.DHCP.BypassDNS.ToJson().dump(), "[]");
  EXPECT_EQ(c.DevicePolicy.ProtectedIPv4.ToJson().dump(), "null");
  EXPECT_EQ(c.DevicePolicy.Bundle, nullptr);
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "");
}

TEST(Config, DerivedFlags) {
  Config c = Default();
  EXPECT_FALSE(c.ManageSystemDNS());
  c.Transparent.Mode = "tun";
  EXPECT_TRUE(c.ManageSystemDNS());
  EXPECT_TRUE(c.Transparent.MacTUNIPv6Enabled());
  // TUN mode alone is not enough: with auto route off the flag drops to false although Mode still
  // reads "tun".
  c.Transparent.TUNAutoRoute = false;
  EXPECT_FALSE(c.ManageSystemDNS());
  c.Transparent.Mode = "TUN";  // comparisons are exact
  EXPECT_FALSE(c.Transparent.TUNEnabled());
  EXPECT_FALSE(c.Transparent.MacTUNIPv6Enabled());

  EXPECT_FALSE(c.Transparent.IPv6Requested());
  c.Transparent.TUNIPv6 = "";
  EXPECT_TRUE(c.Transparent.IPv6Requested());

  for (auto [mode, same] : std::vector<std::pair<std::string, bool>>{
           {"same_lan", true}, {"same_wifi_dhcp", true}, {"isolated_lan", false}, {"SAME_LAN", false}}) {
    // "SAME_LAN" does not match because SameLAN does not fold case; the file reader lowers
    // gateway.mode before storing it.
    c.Gateway.Mode = mode;
    EXPECT_EQ(c.Gateway.SameLAN(), same) << mode;
  }
}

TEST(Config, LANScope) {
  Config c = Default();
  // A prefix length of 0 is accepted and yields a /24 here.
  c.Gateway.LANPrefixLen = 0;
  ASSERT_TRUE(c.LANScope().ok());
  EXPECT_EQ(*c.LANPrefix(), "192.168.50.0/24");

  c.Gateway.LANPrefixLen = 31;
  EXPECT_EQ(c.LANScope().error().Message(),
            "gateway.lan_ip / gateway.lan_prefix_len: gateway LAN prefix length must be between 8 and 30");
  EXPECT_EQ(c.LANPrefix().error().Message(), c.LANScope().error().Message());

  // A prefix beyond int's range must not wrap into a valid one.
  c.Gateway.LANPrefixLen = (int64_t{1} << 32) + 24;
  // The value is 4294967320; cut to 32 bits it would read as 24 and pass.
  EXPECT_FALSE(c.LANScope().ok());

  c.Gateway.LANPrefixLen = 24;
  c.Gateway.LANIP = "192.168.50";
  EXPECT_FALSE(c.LANIP().has_value());
  EXPECT_EQ(c.LANScope().error().Message(),
            "gateway.lan_ip / gateway.lan_prefix_len: gateway LAN address \"192.168.50\" must be a valid IPv4 address");
  // An IPv4-mapped IPv6 spelling of LANIP counts as IPv4.
  c.Gateway.LANIP = "::ffff:192.168.50.1";
  ASSERT_TRUE(c.LANIP().has_value());
  EXPECT_TRUE(c.LANIP()->IsV4());
}

TEST(Config, RuntimePath) {
  Config c = Default();
  EXPECT_EQ(c.RuntimePath("state.json"), "runtime/state.json");
  // The trailing slash of the folder must not be doubled in the joined path.
  c.Runtime.Dir = "/var/run/gw/";
  EXPECT_EQ(c.RuntimePath("logs"), "/var/run/gw/logs");
}

TEST(Config, CopiesShareTheBundleAndCompareFieldByField) {
  Config a = Default();
  Config b = a;
  EXPECT_EQ(a, b);
  b.UpstreamProxy.Password = "x";
  EXPECT_NE(a, b);
}

TEST(Config, UpstreamProxyJson) {
  UpstreamProxyConfig u = Default().UpstreamProxy;
  u.Password = "p\"w";
  base::Json j = u.ToJson();
  EXPECT_EQ(base::Marshal(j),
            R"({"Enabled":false,"Name":"real-device-egress","Type":"http","Server":"127.0.0.1","Port":0,)"
            R"("Username":"","Password":"p\"w","MatchDomain":"example.com"})");
  auto back = UpstreamProxyConfig::FromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, u);
  // A quoted number is refused for Port, not converted.
  EXPECT_FALSE(UpstreamProxyConfig::FromJson(base::Json::parse(R"({"Port":"1"})")).ok());
}

TEST(Config, TextListJson) {
  // JSON null gives an absent list and an empty array a present one, the reverse of the dumps
  // checked in the first test.
  EXPECT_FALSE(TextList::FromJson(nullptr)->present());
  auto l = TextList::FromJson(base::Json::parse(R"(["a","b"])"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(*l, (TextList{"a", "b"}));
  EXPECT_TRUE(TextList::FromJson(base::Json::array())->present());
  EXPECT_FALSE(TextList::FromJson(base::Json::parse("[1]")).ok());
}

}  // namespace
}  // namespace nimbrel::config
