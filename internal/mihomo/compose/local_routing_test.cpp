/*
 * Checks the groups and rules generated for the Mac's own traffic from a configuration and,
 * optionally, an imported profile. Each inbound yields a block of rules: certain destinations go
 * DIRECT, then the block ends with one TCP and one UDP rule that hand the rest to the mode groups.
 * The global group appears only when there is something to select in it, and the mode groups then
 * offer it as an option. The tests compare exact strings, positions and totals, because the order
 * of the rules decides which one applies.
 */
#include "internal/mihomo/compose/local_routing.h"

#include <gtest/gtest.h>

#include "internal/mihomo/compose/imported_profile.h"

namespace nimbrel::mihomo {
namespace {

// Keeps the generated order, so comparing names also pins the order of the groups.
std::vector<std::string> Names(const localRoutingGeneratedPolicy& p) {
  std::vector<std::string> out;
  for (const auto& g : p.Groups) out.push_back(g.Name);
  return out;
}

// With no upstream, exit node or profile there is nothing a global exit could use, so the global
// group is absent and the mode groups do not offer it.
TEST(BuildLocalRoutingPolicy, ManagedWithoutUpstreamHasOnlyModeGroups) {
  auto cfg = config::Default();
  auto p = buildLocalRoutingPolicy(cfg, nullptr);
  ASSERT_EQ(Names(p), (std::vector<std::string>{"nimbrel/mac-mode-tcp", "nimbrel/mac-mode-udp"}));
  EXPECT_EQ(p.Groups[0].Policies, (std::vector<std::string>{"PASS", "DIRECT"}));
  // REJECT is offered for UDP alone, so that UDP can be refused while TCP still goes through a
  // global exit.
  EXPECT_EQ(p.Groups[1].Policies, (std::vector<std::string>{"PASS", "DIRECT", "REJECT"}));
  // Without TUN: the loopback and LAN-address inbounds, nine rules each.
  ASSERT_EQ(p.Rules.size(), 18u);
  // mihomo takes the first rule that matches, so the loopback destination has to come before the
  // mode rules; placed later, it would be steered by the selected mode.
  EXPECT_EQ(p.Rules[0], "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,127.0.0.0/8),(IP-CIDR,127.0.0.0/8)),DIRECT");
  // Indexes 7 and 8 close the first block of nine. The second block covers 9 to 17, so its UDP
  // rule is at 9 + 8 = 17.
  EXPECT_EQ(p.Rules[7], "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,127.0.0.0/8),(NETWORK,TCP)),nimbrel/mac-mode-tcp");
  EXPECT_EQ(p.Rules[8], "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,127.0.0.0/8),(NETWORK,UDP)),nimbrel/mac-mode-udp");
  EXPECT_EQ(p.Rules[17],
            "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,192.168.50.1/32),(NETWORK,UDP)),nimbrel/mac-mode-udp");
  // The same Mac address written IPv4-mapped still names one host.
  cfg.Gateway.LANIP = "::ffff:192.168.50.1";
  EXPECT_EQ(buildLocalRoutingPolicy(cfg, nullptr).Rules, p.Rules);
}

// An exit node alone is not enough: with AllowMac false its group stays out of the Mac's global
// group. Setting that one flag adds it after the upstream's group.
TEST(BuildLocalRoutingPolicy, UpstreamAndExitNodeMembers) {
  auto cfg = config::Default();
  cfg.UpstreamProxy.Enabled = true;
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.ExitNode = "exit";
  cfg.Tailscale.AllowMac = false;
  auto p = buildLocalRoutingPolicy(cfg, nullptr);
  ASSERT_EQ(Names(p), (std::vector<std::string>{"nimbrel/mac-global", "nimbrel/mac-mode-tcp",
                                                "nimbrel/mac-mode-udp"}));
  EXPECT_EQ(p.Groups[0].Policies, (std::vector<std::string>{"nimbrel-egress"}));
  EXPECT_EQ(p.Groups[1].Policies, (std::vector<std::string>{"PASS", "DIRECT", "nimbrel/mac-global"}));
  EXPECT_EQ(p.Groups[2].Policies,
            (std::vector<std::string>{"PASS", "DIRECT", "REJECT", "nimbrel/mac-global"}));

  cfg.Tailscale.AllowMac = true;
  p = buildLocalRoutingPolicy(cfg, nullptr);
  EXPECT_EQ(p.Groups[0].Policies, (std::vector<std::string>{"nimbrel-egress", "nimbrel/tailscale-exit"}));
}

// Members keep the profile's own order, B before A, with proxy groups after the proxies. Providers
// go in a separate list, not among the policies.
TEST(BuildLocalRoutingPolicy, ImportedProfileMembersAndProviders) {
  auto cfg = config::Default();
  importedProfile prof;
  prof.inventory.proxies = {"B", "A"};
  prof.inventory.proxyGroups = {"Auto"};
  prof.inventory.proxyProviderNames = {"sub"};
  auto p = buildLocalRoutingPolicy(cfg, &prof);
  ASSERT_EQ(p.Groups.size(), 3u);
  EXPECT_EQ(p.Groups[0].Policies, (std::vector<std::string>{"B", "A", "Auto"}));
  EXPECT_EQ(p.Groups[0].Providers, (std::vector<std::string>{"sub"}));

  // A provider is enough to create the global group even though its policy list is then empty.
  importedProfile onlyProviders;
  onlyProviders.inventory.proxyProviderNames = {"sub"};
  p = buildLocalRoutingPolicy(cfg, &onlyProviders);
  ASSERT_EQ(p.Groups.size(), 3u);
  EXPECT_TRUE(p.Groups[0].Policies.empty());
  EXPECT_EQ(p.Groups[1].Policies.back(), "nimbrel/mac-global");
}

// Without IPv6 there are three blocks of nine, for TUN, loopback and the LAN address: 27 rules.
// The IPv6 TUN source adds a block of 14, starting at index 9, which makes 41.
TEST(BuildLocalRoutingPolicy, TUNInboundsAndRuleCounts) {
  auto cfg = config::Default();
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.MacTUNIPv6 = true;
  cfg.Gateway.LANIP = "192.168.050.1";  // used exactly as configured
  auto p = buildLocalRoutingPolicy(cfg, nullptr);
  ASSERT_EQ(p.Rules.size(), 41u);
  EXPECT_EQ(p.Rules[0], "AND,((IN-TYPE,TUN),(SRC-IP-CIDR,198.18.0.1/32),(IP-CIDR,127.0.0.0/8)),DIRECT");
  EXPECT_EQ(p.Rules[9],
            "AND,((IN-TYPE,TUN),(IN-NAME,DEFAULT-TUN),(SRC-IP-CIDR,fdfe:dcba:9877::1/128),(IP-CIDR,127.0.0.0/8)),DIRECT");
  EXPECT_EQ(p.Rules[16],
            "AND,((IN-TYPE,TUN),(IN-NAME,DEFAULT-TUN),(SRC-IP-CIDR,fdfe:dcba:9877::1/128),(IP-CIDR6,::1/128)),DIRECT");
  EXPECT_EQ(p.Rules[17],
            "AND,((IN-TYPE,TUN),(IN-NAME,DEFAULT-TUN),(SRC-IP-CIDR,fdfe:dcba:9877::1/128),(IP-CIDR6,fdfe:dcba:9877::/126)),DIRECT");
  EXPECT_EQ(p.Rules[40],
            "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,192.168.050.1/32),(NETWORK,UDP)),nimbrel/mac-mode-udp");

  cfg.Transparent.MacTUNIPv6 = false;
  p = buildLocalRoutingPolicy(cfg, nullptr);
  ASSERT_EQ(p.Rules.size(), 27u);
  // Switching IPv6 off must also remove the IPv6 destination rules, not just the block's source
  // address.
  for (const auto& r : p.Rules) EXPECT_EQ(r.find("IP-CIDR6"), std::string::npos) << r;
}

// The bare prefix already counts as a match, the closing hyphen is required, and letter case
// matters.
TEST(LocalRouting, NamesAndPrefixes) {
  EXPECT_TRUE(IsLocalRoutingGroup("nimbrel/mac-"));
  EXPECT_TRUE(IsLocalRoutingGroup("nimbrel/mac-anything"));
  EXPECT_FALSE(IsLocalRoutingGroup("nimbrel/mac"));
  EXPECT_FALSE(IsLocalRoutingGroup("Nimbrel/mac-global"));
  EXPECT_EQ(localRoutingHostTUNIPv6Source(), "fdfe:dcba:9877::1/128");
  EXPECT_EQ(localRoutingHostPrefix(*base::ParseIP("10.1.2.3")), "10.1.2.3/32");
  // The inbound's conditions come first and the extra one last, each in its own parentheses inside
  // one AND, followed by the target.
  EXPECT_EQ(localRoutingRule({{"IN-TYPE,SOCKS/HTTP", "SRC-IP-CIDR,127.0.0.0/8"}, false}, "NETWORK,TCP",
                             "nimbrel/mac-mode-tcp"),
            "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,127.0.0.0/8),(NETWORK,TCP)),nimbrel/mac-mode-tcp");
}

}  // namespace
}  // namespace nimbrel::mihomo
