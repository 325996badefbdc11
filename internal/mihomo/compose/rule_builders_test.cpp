/*
 * Pins down the exact text and order of the device rules and of the YAML lines that carry them.
 * The helpers Dev and WithDevices build a compiled bundle in memory, so the rule builders can be
 * tried without a policy file, while the loader tests go through loadPolicySections with a LAN
 * scope. Expected lists are compared whole, so a rule that is added, lost or moved fails as surely
 * as one whose text changed. The YAML tests check the quoting choice on single rules first and
 * then parse written lines back to prove that nothing was altered.
 */
#include "internal/mihomo/compose/rule_builders.h"

#include <gtest/gtest.h>

#include "internal/mihomo/compose/local_routing.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

// The defaults describe a device that goes through the gateway without dedicated egress, so a test
// names the last two arguments only when it is about upstream-router or dedicated devices. An
// empty mac gives a device that gets no IPv6 identity rule.
device::CompiledDevice Dev(std::string id, std::string mac, std::string ipv4,
                           std::string gateway = "nimbrel", std::string egress = "legacy_fallback") {
  device::CompiledDevice d;
  d.ID = std::move(id);
  d.MAC = std::move(mac);
  d.IPv4 = std::move(ipv4);
  d.GatewayTarget = std::move(gateway);
  d.EgressMode = std::move(egress);
  return d;
}

// Sets only the bundle and the IPv6 flag and bypasses loadPolicySections, so the rule lists stay
// empty and no twins are added. A test that needs override or dedicated rules fills the lists
// itself.
policySections WithDevices(std::vector<device::CompiledDevice> devices, bool ipv6) {
  auto bundle = std::make_shared<device::PolicyBundle>();
  bundle->SchemaVersion = 1;
  bundle->Compiled.Devices = std::move(devices);
  policySections s;
  s.bundle = bundle;
  s.ipv6 = ipv6;
  return s;
}

TEST(LoadPolicySections, NoBundleAndBlankFileIsEmptyInput) {
  auto scope = lan::NewScope("192.168.50.1", 24);
  ASSERT_TRUE(scope.ok());
  // The path is two blanks, so a blank path must count as none, not just an empty one. IPv6 is
  // asked for, yet the result keeps ipv6 false, because without a policy the default value is
  // returned.
  auto s = loadPolicySections(nullptr, "  ", *scope, false, true);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->bundle, nullptr);
  EXPECT_FALSE(s->ipv6);
  EXPECT_TRUE(routerBypassIPv6RejectRules(*s).empty());
  EXPECT_TRUE(orderedDevicePreRules(*s).empty());
}

TEST(LoadPolicySections, AttachedBundleGetsIPv6TwinsOnlyWithIPv6) {
  auto scope = lan::NewScope("192.168.50.1", 24);
  auto bundle = std::make_shared<device::PolicyBundle>();
  bundle->Compiled.Devices = {Dev("tv", "aa:bb:cc:dd:ee:01", "192.168.50.20")};
  bundle->Compiled.OverrideRules = {"SRC-IP-CIDR,192.168.50.20/32,device/tv/default"};
  bundle->Compiled.DefaultRules = {"SRC-IP-CIDR,192.168.50.20/32,REJECT"};

  auto on = loadPolicySections(bundle, "", *scope, false, true);
  ASSERT_TRUE(on.ok());
  // The twin stands right after its rule and keeps the target; only the source-address match is
  // swapped for the inbound user.
  EXPECT_EQ(on->preRules, (std::vector<std::string>{"SRC-IP-CIDR,192.168.50.20/32,device/tv/default",
                                                    "IN-USER,device:tv,device/tv/default"}));
  EXPECT_EQ(on->defaults, (std::vector<std::string>{"SRC-IP-CIDR,192.168.50.20/32,REJECT",
                                                    "IN-USER,device:tv,REJECT"}));
  auto off = loadPolicySections(bundle, "", *scope, false, false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->preRules, bundle->Compiled.OverrideRules);
  // The bundle's own lists are never changed.
  EXPECT_EQ(bundle->Compiled.OverrideRules.size(), 1u);
}

TEST(LoadPolicySections, MissingFileFailsWithTheLoaderError) {
  auto scope = lan::NewScope("192.168.50.1", 24);
  auto s = loadPolicySections(nullptr, "/nonexistent/policy.json", *scope, false, false);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("/nonexistent/policy.json"), std::string::npos);
}

TEST(AddIPv6IdentityRules, TwinsFollowTheirRuleForTheFirstMatchingDeviceWithMAC) {
  std::vector<device::CompiledDevice> devices = {
      Dev("nomac", "", "192.168.50.30"),
      Dev("tv", "aa:bb:cc:dd:ee:01", "192.168.50.2"),
      Dev("tv2", "aa:bb:cc:dd:ee:02", "192.168.50.20"),
  };
  std::vector<std::string> rules = {
      "AND,((SRC-IP-CIDR,192.168.50.20/32),(DOMAIN-SUFFIX,a.test)),device/tv2/r1",
      "SRC-IP-CIDR,192.168.50.30/32,DIRECT",
      "SRC-IP-CIDR,192.168.50.2/32,REJECT",
  };
  // Three rules become five: the twin of the first keeps its domain condition, the second matches
  // only the device without a MAC and gets none, and the third gets the twin of tv.
  EXPECT_EQ(addIPv6IdentityRules(rules, devices),
            (std::vector<std::string>{
                rules[0], "AND,((IN-USER,device:tv2),(DOMAIN-SUFFIX,a.test)),device/tv2/r1",
                rules[1], rules[2], "IN-USER,device:tv,REJECT"}));
  EXPECT_EQ(addIPv6IdentityRules(rules, {}), rules);
  EXPECT_TRUE(addIPv6IdentityRules({}, devices).empty());
}

TEST(RouterBypassIPv6RejectRules, OnlyUpstreamRouterDevicesWithMACAndIPv6) {
  // One device passes and two fail on one condition each: nomac has no MAC and tv uses the gateway
  // instead of the upstream router.
  auto devices = std::vector<device::CompiledDevice>{
      Dev("printer", "aa:bb:cc:dd:ee:03", "192.168.50.40", "upstream_router"),
      Dev("nomac", "", "192.168.50.41", "upstream_router"),
      Dev("tv", "aa:bb:cc:dd:ee:01", "192.168.50.20"),
  };
  EXPECT_EQ(routerBypassIPv6RejectRules(WithDevices(devices, true)),
            (std::vector<std::string>{"AND,((IN-TYPE,TUN),(IN-USER,device:printer)),REJECT"}));
  EXPECT_TRUE(routerBypassIPv6RejectRules(WithDevices(devices, false)).empty());
}

TEST(OrderedDevicePreRules, DedicatedDeviceLocalRulesComeFirst) {
  auto s = WithDevices({Dev("tv", "aa:bb:cc:dd:ee:01", "192.168.50.20", "nimbrel", "dedicated"),
                        Dev("pc", "", "192.168.50.21", "nimbrel", "dedicated"),
                        Dev("phone", "aa:bb:cc:dd:ee:02", "192.168.50.22")},
                       true);
  s.preRules = {"P1"};
  s.dedicated = {"D1"};
  auto rules = orderedDevicePreRules(s);
  // tv gives seven IPv4 and three IPv6 local rules (indexes 0 to 9), pc has no MAC and gives only
  // the seven IPv4 ones (10 to 16), phone is not dedicated and gives none. P1 and D1 follow at 17
  // and 18, which makes 19.
  ASSERT_EQ(rules.size(), 7u + 3u + 7u + 2u);
  EXPECT_EQ(rules[0], "AND,((SRC-IP-CIDR,192.168.50.20/32),(IP-CIDR,127.0.0.0/8)),DIRECT");
  EXPECT_EQ(rules[6], "AND,((SRC-IP-CIDR,192.168.50.20/32),(IP-CIDR,224.0.0.0/4)),DIRECT");
  EXPECT_EQ(rules[7], "AND,((IN-USER,device:tv),(IP-CIDR6,fdfe:dcba:9878::/64)),DIRECT");
  EXPECT_EQ(rules[9], "AND,((IN-USER,device:tv),(IP-CIDR6,ff00::/8)),DIRECT");
  EXPECT_EQ(rules[10], "AND,((SRC-IP-CIDR,192.168.50.21/32),(IP-CIDR,127.0.0.0/8)),DIRECT");
  EXPECT_EQ(rules[17], "P1");
  EXPECT_EQ(rules[18], "D1");

  // Without IPv6 the three rules of tv that match by inbound user go away, leaving 16.
  s.ipv6 = false;
  EXPECT_EQ(orderedDevicePreRules(s).size(), 7u + 7u + 2u);
}

TEST(BuiltinPolicyTarget, Table) {
  for (const char* t : {"direct", "Reject", "REJECT-TINYGIF", "reject-drop", "DIRECT"}) {
    EXPECT_TRUE(builtinPolicyTarget(t)) << t;
  }
  // The match ignores letter case but not blanks, so "DIRECT " with a trailing blank is not a
  // built-in target.
  for (const char* t : {"Proxy", "PASS", "", "DIRECT ", "nimbrel-egress"}) {
    EXPECT_FALSE(builtinPolicyTarget(t)) << t;
  }
}

TEST(YAMLQuote, EscapesLikePercentQ) {
  EXPECT_EQ(yamlQuote("a\"b"), "\"a\\\"b\"");
  // Printable characters outside ASCII stay as they are; only quotes, backslashes, control
  // characters and bytes that are not valid UTF-8 are escaped.
  EXPECT_EQ(yamlQuote("香港 node"), "\"香港 node\"");
  EXPECT_EQ(yamlQuote("a\\b\n\t\x01"), "\"a\\\\b\\n\\t\\x01\"");
  EXPECT_EQ(yamlQuote(std::string("\xff", 1)), "\"\\xff\"");
  EXPECT_EQ(DeviceInboundUser("tv"), "device:tv");
}

TEST(YAMLRuleScalar, PlainWhenSafeQuotedOtherwise) {
  struct Case {
    std::string rule;
    bool plain;
  };
  // "true" and "123" are quoted because YAML would read them as a boolean and a number. The rule
  // with non-ASCII text is quoted too, although its characters are kept unchanged inside the
  // quotes.
  const Case cases[] = {
      {"MATCH,DIRECT", true},
      {"AND,((IN-USER,device:tv),(IP-CIDR6,fe80::/10)),DIRECT", true},
      {"AND,((SRC-IP-CIDR,127.0.0.0/8),(NETWORK,TCP)),nimbrel/mac-mode-tcp", true},
      {"DOMAIN-SUFFIX,a.test,Proxy #1", false},    // " #" would start a comment
      {"DOMAIN-SUFFIX,a.test,Proxy: HK", false},   // ": " would make a mapping
      {"DOMAIN-SUFFIX,a.test,HK:", false},         // a trailing colon likewise
      {"\"MATCH,DIRECT", false},                   // a leading quote
      {"MATCH,'x'", false},
      {"MATCH,DIRECT ", false},                    // trailing blank would be dropped
      {"true", false},
      {"123", false},
      {"- MATCH,DIRECT", false},
      {"MATCH,香港", false},
      {"MATCH,a\nb", false},
  };
  for (const auto& c : cases) {
    std::string got = yamlRuleScalar(c.rule);
    if (c.plain) {
      EXPECT_EQ(got, c.rule);
    } else {
      // The quoted form must be exactly that of yamlQuote, so both functions share one way of
      // escaping.
      EXPECT_EQ(got, yamlQuote(c.rule)) << c.rule;
    }
  }
  std::string out;
  writeRuleLines(out, {"MATCH,DIRECT", "DOMAIN,a.test,x #y"});
  EXPECT_EQ(out, "  - MATCH,DIRECT\n  - \"DOMAIN,a.test,x #y\"\n");
}

TEST(WriteRuleLines, EveryRuleReadsBackUnchanged) {
  std::vector<std::string> rules = {
      "MATCH,DIRECT",
      "DOMAIN-SUFFIX,a.test,Proxy #1",
      "DOMAIN-SUFFIX,a.test,HK: fast",
      "DOMAIN,a.test,\"quoted\"",
      "'single",
      "AND,((IN-USER,device:tv),(IP-CIDR6,fe80::/10)),DIRECT",
      "MATCH,香港 #2",
      "null",
      "MATCH,a\tb",
  };
  // The written lines are sequence items, and the decoder expects a mapping at the top, so they
  // are placed under a key.
  std::string text = "rules:\n";
  writeRuleLines(text, rules);
  auto root = yaml::decodeSingleYAMLMapping(text);
  ASSERT_TRUE(root.ok()) << root.error().Message() << "\n" << text;
  auto list = yaml::resolveAlias(yaml::mappingValue(*root, "rules"));
  ASSERT_TRUE(list && list->IsSequence());
  ASSERT_EQ(list->content.size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    // The type is checked as well as the text: an unquoted null would still carry the text "null"
    // but would no longer be a string.
    EXPECT_TRUE(yaml::isStringScalar(list->content[i])) << rules[i];
    EXPECT_EQ(list->content[i]->value, rules[i]);
  }
}

TEST(TailscaleExitNodeError, Text) {
  EXPECT_EQ(tailscaleExitNodeStillSelectedError().Message(),
            "a device route still selects the Tailscale Exit Node; choose another route for that "
            "device before disabling Tailscale or removing its Exit Node");
}

}  // namespace
}  // namespace nimbrel::mihomo
