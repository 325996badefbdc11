/*
 * Compares the text of the managed policy sections with exact expected output, from single item
 * renderers up to a complete configuration. Two fixtures supply the usual input: a configuration
 * with an upstream proxy and a bundle with one device, which the tests then adjust. Validation and
 * composition are exercised separately, and renderPolicySections is called for the whole path,
 * including its early errors. The last test compares a full configuration with a golden file and
 * checks the number of rules by arithmetic, so a wrongly regenerated file can still be noticed.
 */
#include "internal/mihomo/compose/policy_sections.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

// The match domain is what produces the DOMAIN rule. That rule targets the nimbrel-egress group
// and not "U", which appears as the group's member.
config::Config UpstreamConfig() {
  auto cfg = config::Default();
  cfg.UpstreamProxy.Enabled = true;
  cfg.UpstreamProxy.Name = "U";
  cfg.UpstreamProxy.Type = "socks5";
  cfg.UpstreamProxy.Server = "S";
  cfg.UpstreamProxy.Port = 1080;
  cfg.UpstreamProxy.MatchDomain = "d.test";
  return cfg;
}

// With no proxy the proxies key is still written, as an empty list, while proxy-groups is left
// out. MATCH,DIRECT sends all traffic out directly.
TEST(RenderManagedBaseProfile, WithoutUpstreamIsFourLines) {
  auto text = RenderManagedBaseProfile(config::Default());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "proxies: []\n\nrules:\n  - MATCH,DIRECT\n");
}

TEST(RenderManagedBaseProfile, WithUpstreamSocks5) {
  auto cfg = UpstreamConfig();
  cfg.Tailscale.Enabled = true;  // the base profile never carries Tailscale
  auto text = RenderManagedBaseProfile(cfg);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // No username or password was set, so neither key appears.
  EXPECT_EQ(*text,
            "proxies:\n"
            "  - name: \"U\"\n"
            "    type: socks5\n"
            "    udp: true\n"
            "    server: \"S\"\n"
            "    port: 1080\n"
            "\n"
            "proxy-groups:\n"
            "  - name: nimbrel-egress\n"
            "    type: select\n"
            "    proxies:\n"
            "      - \"U\"\n"
            "\n"
            "rules:\n"
            "  - DOMAIN,d.test,nimbrel-egress\n"
            "  - MATCH,DIRECT\n");
}

// The quote inside the password must come out escaped as \", otherwise it would end the YAML
// string early.
TEST(RenderManagedBaseProfile, HTTPTypeAndCredentials) {
  auto cfg = UpstreamConfig();
  cfg.UpstreamProxy.Type = "http";
  cfg.UpstreamProxy.Username = "me";
  cfg.UpstreamProxy.Password = "p\"w";
  auto text = RenderManagedBaseProfile(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("    type: http\n    server: \"S\"\n    port: 1080\n"
                       "    username: \"me\"\n    password: \"p\\\"w\"\n"),
            std::string::npos)
      << *text;
  // The udp key belongs to the socks5 form and is not written for an http proxy.
  EXPECT_EQ(text->find("udp:"), std::string::npos);
}

// None of the expected texts ends with a line break, as the caller adds it. The first comparison
// covers the empty cases: no interval line for the http provider and a bare payload key for the
// inline one.
TEST(RenderItems, ProvidersAndGroups) {
  device::RuleProvider http;
  http.Name = "nimbrel-ruleset-a";
  http.Type = "http";
  http.Behavior = "domain";
  http.URL = "https://r.test/a.yaml";
  http.Format = "yaml";
  device::RuleProvider inl;
  inl.Name = "nimbrel-ruleset-b";
  inl.Type = "inline";
  inl.Behavior = "classical";
  EXPECT_EQ(renderRuleProviders({http, inl}),
            "rule-providers:\n"
            "  nimbrel-ruleset-a:\n"
            "    type: http\n"
            "    behavior: domain\n"
            "    url: \"https://r.test/a.yaml\"\n"
            "    format: yaml\n"
            "  nimbrel-ruleset-b:\n"
            "    type: inline\n"
            "    behavior: classical\n"
            "    payload:");
  // The same two providers with both optional parts filled in, this time through the variant
  // without the rule-providers heading.
  http.Interval = 3600;
  inl.Payload = {"DOMAIN,x.test"};
  EXPECT_EQ(renderRuleProviderItems({http, inl}),
            "  nimbrel-ruleset-a:\n    type: http\n    behavior: domain\n    url: \"https://r.test/a.yaml\"\n"
            "    format: yaml\n    interval: 3600\n  nimbrel-ruleset-b:\n    type: inline\n"
            "    behavior: classical\n    payload:\n      - \"DOMAIN,x.test\"");

  // Selector group names are written plain and local routing group names in quotes. An empty
  // policy list leaves a bare proxies key here, whereas the local routing renderer below drops the
  // key.
  EXPECT_EQ(renderSelectorGroupItems({{"device/tv/default", {}}}),
            "  - name: device/tv/default\n    type: select\n    proxies:");
  EXPECT_EQ(renderLocalRoutingGroupItems({{"nimbrel/mac-global", {}, {"sub"}},
                                          {"nimbrel/mac-mode-tcp", {"PASS"}, {}}}),
            "  - name: \"nimbrel/mac-global\"\n    type: select\n    use:\n      - \"sub\"\n"
            "    hidden: true\n"
            "  - name: \"nimbrel/mac-mode-tcp\"\n    type: select\n    proxies:\n      - \"PASS\"\n"
            "    hidden: true");
}

// Returns a new bundle on each call, so a test can change its copy without affecting another.
// SelectorTargets repeats the members of SelectorGroups because validation reads the target lists
// and not the groups.
std::shared_ptr<device::PolicyBundle> Bundle() {
  auto b = std::make_shared<device::PolicyBundle>();
  b->SchemaVersion = 1;
  device::CompiledDevice d;
  d.ID = "tv";
  d.MAC = "aa:bb:cc:dd:ee:01";
  d.IPv4 = "192.168.50.20";
  d.GatewayTarget = "nimbrel";
  d.EgressMode = "legacy_fallback";
  b->Compiled.Devices = {d};
  b->Compiled.SelectorGroups = {{"device/tv/default", {"nimbrel-egress", "direct"}}};
  b->Compiled.SelectorTargets = {"nimbrel-egress", "direct"};
  b->Compiled.DefaultRules = {"SRC-IP-CIDR,192.168.50.20/32,device/tv/default",
                              "SRC-IP-CIDR,192.168.50.20/32,REJECT"};
  b->Compiled.OverrideRules = {"AND,((SRC-IP-CIDR,192.168.50.20/32),(DOMAIN-SUFFIX,a.test)),DIRECT"};
  b->Compiled.ActionTargets = {"DIRECT"};
  return b;
}

// Covers target checking as the configuration changes around the policy. An empty policySections
// passes because it has no targets.
TEST(ValidateManagedPolicySections, Targets) {
  auto cfg = UpstreamConfig();
  policySections s;
  s.bundle = Bundle();
  EXPECT_TRUE(validateManagedPolicySections(cfg, s).ok());
  EXPECT_TRUE(validateManagedPolicySections(cfg, policySections{}).ok());

  // The bundle is unchanged, but nimbrel-egress is a valid target just while the upstream proxy is
  // enabled.
  cfg.UpstreamProxy.Enabled = false;
  auto st = validateManagedPolicySections(cfg, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "device policy references unknown managed proxy or group \"nimbrel-egress\"");

  // Enabling Tailscale is not enough to make its proxy a valid target; the check passes once an
  // exit node is named as well.
  auto b = Bundle();
  b->Compiled.SelectorTargets = {"direct", "nimbrel/tailscale"};
  s.bundle = b;
  cfg.Tailscale.Enabled = true;
  st = validateManagedPolicySections(cfg, s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), tailscaleExitNodeStillSelectedError().Message());
  cfg.Tailscale.ExitNode = "exit";
  EXPECT_TRUE(validateManagedPolicySections(cfg, s).ok());
}

// Loads the sections from the bundle, so the rules include twins: a rule that matches the device's
// address is followed by one that matches IN-USER,device:tv.
TEST(ComposeManagedPolicySections, FullOrderWithDevicePolicy) {
  auto cfg = UpstreamConfig();
  cfg.Transparent.TUNIPv6 = "auto";
  auto scope = cfg.LANScope();
  auto s = loadPolicySections(Bundle(), "", *scope, false, true);
  ASSERT_TRUE(s.ok());
  auto local = buildLocalRoutingPolicy(cfg, nullptr);
  auto text = composeManagedPolicySections(cfg, *s, local);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Sections in order, the device groups after the hidden local routing groups.
  auto at = [&](std::string_view s) { return text->find(s); };
  EXPECT_LT(at("proxies:\n"), at("proxy-groups:\n"));
  EXPECT_LT(at("  - name: nimbrel-egress\n"), at("  - name: \"nimbrel/mac-global\"\n"));
  // The hidden line directly before the device group's name proves that the device groups follow
  // the local ones with nothing in between.
  EXPECT_LT(at("    hidden: true\n  - name: device/tv/default\n"), at("rules:\n"));
  EXPECT_EQ(at("rule-providers:"), std::string::npos);
  // 18 local routing rules, 1 override rule + twin, the upstream rule, 2 default rules + twins, MATCH.
  auto rules = text->substr(at("rules:\n") + 7);
  size_t lines = std::count(rules.begin(), rules.end(), '\n');
  EXPECT_EQ(lines, 18u + 2u + 1u + 4u + 1u);
  EXPECT_TRUE(rules.starts_with("  - AND,((IN-TYPE,SOCKS/HTTP)"));
  // The device override twin comes before the upstream domain rule and the defaults come after it.
  // An override can therefore beat the upstream rule, while a default applies to what is left.
  EXPECT_NE(rules.find("  - AND,((IN-USER,device:tv),(DOMAIN-SUFFIX,a.test)),DIRECT\n"
                       "  - DOMAIN,d.test,nimbrel-egress\n"
                       "  - SRC-IP-CIDR,192.168.50.20/32,device/tv/default\n"
                       "  - IN-USER,device:tv,device/tv/default\n"),
            std::string::npos)
      << rules;
  // The REJECT twin closes the device defaults, so traffic of the device that no earlier rule took
  // does not fall through to MATCH,DIRECT.
  EXPECT_TRUE(rules.ends_with("  - IN-USER,device:tv,REJECT\n  - MATCH,DIRECT\n"));
}

// Both cases pass a null profile, and the error shows which check comes first.
TEST(RenderPolicySections, ImportedModeWithoutProfileAndBadScope) {
  auto cfg = config::Default();
  cfg.Mihomo.ProfileMode = "imported";
  auto r = renderPolicySections(cfg, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "imported mihomo profile was not loaded");

  // The profile is still missing, yet the LAN prefix error is returned, so the LAN scope is worked
  // out before the profile is looked at.
  cfg.Gateway.LANPrefixLen = 31;
  r = renderPolicySections(cfg, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("gateway.lan_ip / gateway.lan_prefix_len: "));
}

// In a plain YAML value a space followed by # starts a comment, which would cut the rule to
// "...,Proxy". The rule is therefore quoted, while MATCH,DIRECT stays plain.
TEST(ComposeManagedPolicySections, ActionTargetWithHashStaysOneRule) {
  auto cfg = config::Default();
  policySections s;
  s.defaults = {"SRC-IP-CIDR,192.168.50.20/32,Proxy #1"};
  auto text = composeManagedPolicySections(cfg, s, localRoutingGeneratedPolicy{});
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("  - \"SRC-IP-CIDR,192.168.50.20/32,Proxy #1\"\n  - MATCH,DIRECT\n"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace nimbrel::mihomo

namespace nimbrel::mihomo {
namespace {

// The whole managed text of a gateway with an upstream proxy, Tailscale with an exit node, TUN with
// the Mac IPv6 path, IPv6 device identity and a small device policy, against a reviewed golden file.
// NIMBREL_UPDATE_GOLDEN=1 rewrites the file.
TEST(ComposeManagedPolicySections, Golden) {
  // Falls back to the working directory when the variable is not set, so the test must then be
  // started from the source root.
  std::string dir = std::string(getenv("NIMBREL_SOURCE_DIR") ? getenv("NIMBREL_SOURCE_DIR") : ".") +
                    "/internal/mihomo/compose/testdata";
  // The key has to be a real file, because composing the Tailscale proxy reads it.
  std::string keyFile = ::testing::TempDir() + "/composer-golden-key";
  ASSERT_TRUE(base::WriteFileAtomic(keyFile, "tskey-golden\n", 0600).ok());

  auto cfg = UpstreamConfig();
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.MacTUNIPv6 = true;
  cfg.Transparent.TUNIPv6 = "auto";
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.AuthKeyFile = keyFile;
  cfg.Tailscale.StateDir = "/var/lib/nimbrel/tailscale";
  cfg.Tailscale.ExitNode = "exit-1";
  cfg.Tailscale.MagicDNSSuffixes = config::TextList{"tail1234.ts.net"};
  cfg.Tailscale.PeerCIDRs = config::TextList{"100.64.0.0/10", "fd7a:115c:a1e0::/48"};
  cfg.Tailscale.AllowedDevices = config::TextList{"tv"};

  auto b = std::make_shared<device::PolicyBundle>();
  device::CompiledDevice tv;
  tv.ID = "tv";
  tv.MAC = "aa:bb:cc:dd:ee:01";
  tv.IPv4 = "192.168.50.20";
  tv.GatewayTarget = "nimbrel";
  tv.EgressMode = "dedicated";
  // Starts as a copy of the first device and replaces the fields that differ. Its upstream_router
  // target makes it the router-bypass device that yields the single IPv6 refusal counted below.
  device::CompiledDevice printer = tv;
  printer.ID = "printer";
  printer.MAC = "aa:bb:cc:dd:ee:02";
  printer.IPv4 = "192.168.50.30";
  printer.GatewayTarget = "upstream_router";
  printer.EgressMode = "legacy_fallback";
  b->Compiled.Devices = {tv, printer};
  b->Compiled.SelectorGroups = {{"device/tv/default", {"nimbrel-egress", "nimbrel/tailscale-exit"}},
                                {"device/tv/media", {"nimbrel-egress", "DIRECT"}}};
  // nimbrel-egress appears twice, once for each group that offers it, so validation has to accept
  // repeated targets.
  b->Compiled.SelectorTargets = {"nimbrel-egress", "nimbrel/tailscale-exit", "nimbrel-egress", "DIRECT"};
  device::RuleProvider rp;
  rp.Name = "nimbrel-ruleset-streams";
  rp.Type = "inline";
  rp.Behavior = "domain";
  rp.Payload = {"video.test"};
  b->Compiled.RuleProviders = {rp};
  b->Compiled.OverrideRules = {
      "AND,((SRC-IP-CIDR,192.168.50.20/32),(RULE-SET,nimbrel-ruleset-streams)),device/tv/media",
      "AND,((SRC-IP-CIDR,192.168.50.20/32),(RULE-SET,nimbrel-ruleset-streams)),REJECT"};
  b->Compiled.DedicatedRules = {"SRC-IP-CIDR,192.168.50.20/32,device/tv/default",
                                "SRC-IP-CIDR,192.168.50.20/32,REJECT"};
  // The policy goes in through the configuration, because renderPolicySections loads the sections
  // from there itself.
  cfg.DevicePolicy.Bundle = b;

  auto text = renderPolicySections(cfg, nullptr);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  std::string path = dir + "/managed_policy_sections.golden";
  // The presence of the variable is what counts, so even the value 0 rewrites the file. The
  // comparison after a rewrite reads back the text just written, which leaves the structural
  // checks below as the real test of that run.
  if (getenv("NIMBREL_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(path, *text, 0644).ok());
  }
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden.ok()) << golden.error().Message();
  EXPECT_EQ(*text, *golden);

  // The text is one YAML mapping of the four sections, and the terminal MATCH stays last.
  auto root = yaml::decodeSingleYAMLMapping(*text);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // A mapping node keeps keys and values in one list, so four sections give 4 x 2 = 8 entries.
  EXPECT_EQ((*root)->content.size(), 8u);
  EXPECT_TRUE(text->ends_with("  - MATCH,DIRECT\n"));
  auto rules = text->substr(text->find("rules:\n") + 7);
  // 2 TUN inbounds + 2 others: 41 local rules; Tailscale: 4 Mac inbounds + tv address + tv user,
  // 6 sources x 3 destinations + 3 REJECT; 1 router-bypass refusal; tv: 7 + 3 local, 2 + 2 override,
  // 2 + 2 dedicated; the upstream rule; MATCH.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 41 + 18 + 3 + 1 + 10 + 4 + 4 + 1 + 1);
}

}  // namespace
}  // namespace nimbrel::mihomo
