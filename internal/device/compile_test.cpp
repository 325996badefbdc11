/*
 * The tests here load one policy fixture from disk, change a private copy, compile it and compare
 * the result with literal rule texts, lists or encoded JSON. WorkedExample reads the file again on
 * each call, so no test sees another's edits. The expected values lean on the fixture's layout:
 * device "tv" at index 0, its profile at index 0, and rules "media" then "local" within it.
 * Reordering the fixture therefore breaks the index-based edits as well as the golden output.
 */
#include "internal/device/compile.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/policy.h"

namespace nimbrel::device {
namespace {

std::string Testdata(const std::string& name) {
  // Without NIMBREL_SOURCE_DIR the path is relative to the working directory, so the tests must
  // then run from the source root to find their fixtures.
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/internal/device/testdata/" + name;
}

PolicySet WorkedExample() {
  auto text = base::ReadFile(Testdata("worked_example.json"));
  EXPECT_TRUE(text) << text.error().Message();
  auto set = DecodePolicySet(*text);
  EXPECT_TRUE(set) << set.error().Message();
  return *set;
}

// Compares encoded text rather than parsed values, so a change in key order, list order or
// whitespace fails here even when the data is equivalent.
TEST(Compile, WorkedExampleIsByteExact) {
  auto compiled = CompilePolicySetForIPOnlyMode(WorkedExample(), false);
  ASSERT_TRUE(compiled) << compiled.error().Message();
  std::string want = *base::ReadFile(Testdata("worked_example_compiled.json"));
  EXPECT_EQ(base::EncodeFile(ToJson(*compiled)), want);
}

TEST(Compile, WorkedExampleEgressModes) {
  PolicySet set = WorkedExample();
  // An empty mode is reported as "legacy_fallback". The device keeps its default group, but the
  // pair of default rules lands in DefaultRules instead of DedicatedRules.
  set.Devices[0].EgressMode = "";
  auto legacy = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->DedicatedRules.IsNull());
  EXPECT_EQ(legacy->DefaultRules, (List<std::string>{"SRC-IP-CIDR,192.168.50.10/32,device/tv/default",
                                                     "SRC-IP-CIDR,192.168.50.10/32,REJECT"}));
  EXPECT_EQ(legacy->Devices[0].EgressMode, "legacy_fallback");

  // Inheriting the global egress removes the whole default slot: no rules in either list, no group
  // and no entry in Groups. Only the media selector is left.
  set.Devices[0].EgressMode = "inherit_global";
  auto inherit = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(inherit);
  EXPECT_TRUE(inherit->DedicatedRules.IsNull());
  EXPECT_TRUE(inherit->DefaultRules.IsNull());
  ASSERT_EQ(inherit->SelectorGroups.size(), 1u);
  EXPECT_EQ(inherit->SelectorGroups[0].Name, "device/tv/media");
  EXPECT_FALSE(inherit->Devices[0].Groups.contains("default"));
}

// The second device differs from "tv" only in ID, address and its missing MAC. It shares the
// profile, so the tests can see what is compiled per device and what is shared.
PolicySet TwoDevices() {
  PolicySet set = WorkedExample();
  ManagedDevice pc = set.Devices[0];
  pc.ID = "pc";
  pc.MAC = "";
  pc.IPv4 = "192.168.50.11";
  set.Devices.push_back(pc);
  return set;
}

// The flag decides whether a device without a MAC takes part at all: with false, "pc" is absent
// from the device records and the override rules; CompilePolicySet lets it in, though still
// without a reservation.
TEST(Compile, IPOnlyDevices) {
  auto without = CompilePolicySetForIPOnlyMode(TwoDevices(), false);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->Devices.size(), 1u);
  for (const std::string& r : without->OverrideRules) EXPECT_EQ(r.find("192.168.50.11"), std::string::npos) << r;

  auto with = CompilePolicySet(TwoDevices());
  ASSERT_TRUE(with);
  ASSERT_EQ(with->Devices.size(), 2u);
  EXPECT_EQ(with->Reservations.size(), 1u) << "no reservation without a MAC";
  EXPECT_EQ(with->Devices[1].MAC, "");
  EXPECT_EQ(with->Devices[1].Groups.at("default"), "device/pc/default");
  // Targets are not deduplicated: each device adds its default members, then its media members, so
  // 2 devices times 4 names gives 8 entries.
  EXPECT_EQ(with->SelectorTargets, (List<std::string>{"Proxy-A", "Proxy-B", "HK", "JP", "Proxy-A", "Proxy-B", "HK", "JP"}))
      << "two devices on one profile: separate groups, members repeated";
  EXPECT_EQ(with->RuleProviders.size(), 1u) << "one provider per rule set, however many rules use it";
}

// A device sent to the upstream router keeps its reservation and its device record but gets no
// groups, rules or matches. As no other device uses the rule set, the provider disappears too.
TEST(Compile, UpstreamRouterDevice) {
  PolicySet set = WorkedExample();
  set.Devices[0].GatewayTarget = "upstream_router";
  auto c = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Reservations[0].GatewayTarget, "upstream_router");
  ASSERT_EQ(c->Devices.size(), 1u);
  EXPECT_TRUE(c->Devices[0].Groups.empty());
  EXPECT_TRUE(c->Devices[0].RuleMatches.empty());
  EXPECT_TRUE(c->SelectorGroups.IsNull());
  EXPECT_TRUE(c->OverrideRules.IsNull());
  EXPECT_TRUE(c->RuleProviders.IsNull());
  // The egress mode stays "dedicated" and the empty groups map is still written as {}, while empty
  // rule matches and adjustments are left out of the JSON.
  EXPECT_EQ(base::Marshal(ToJson(c->Devices[0])),
            R"({"id":"tv","mac":"aa:bb:cc:dd:ee:01","ipv4":"192.168.50.10","profile":"kids",)"
            R"("gateway_target":"upstream_router","egress_mode":"dedicated","groups":{}})");
}

TEST(Compile, VariantsAndCompanions) {
  PolicySet set = WorkedExample();
  // The reference points into set, so the edits below reach the compiler. They also accumulate:
  // the second compile starts from the policy the first one used.
  Profile& p = set.Profiles[0];
  // Two domains, one protocol and two ports give 2 x 1 x 2 = 4 variants. Each is followed by its
  // REJECT companion, making 8 rules, and the media rule adds 1 without a companion. Domains and
  // protocols come out in lower case, and the network condition precedes the port although the
  // ports are set first.
  p.Rules[1].Match.Domains = {"A.test", "b.test"};
  p.Rules[1].Match.Ports = {"1", "2"};
  p.Rules[1].Match.Protocols = {"TCP"};
  p.Rules[1].Action = "proxy-x";
  p.Rules[0].OnUnsupported = "fallthrough";
  auto c = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(c);
  const std::string src = "AND,((SRC-IP-CIDR,192.168.50.10/32),";
  EXPECT_EQ(c->OverrideRules,
            (List<std::string>{
                src + "(RULE-SET,nimbrel-ruleset-streams)),device/tv/media",
                src + "(DOMAIN-SUFFIX,a.test),(NETWORK,tcp),(DST-PORT,1)),proxy-x",
                src + "(DOMAIN-SUFFIX,a.test),(NETWORK,tcp),(DST-PORT,1)),REJECT",
                src + "(DOMAIN-SUFFIX,a.test),(NETWORK,tcp),(DST-PORT,2)),proxy-x",
                src + "(DOMAIN-SUFFIX,a.test),(NETWORK,tcp),(DST-PORT,2)),REJECT",
                src + "(DOMAIN-SUFFIX,b.test),(NETWORK,tcp),(DST-PORT,1)),proxy-x",
                src + "(DOMAIN-SUFFIX,b.test),(NETWORK,tcp),(DST-PORT,1)),REJECT",
                src + "(DOMAIN-SUFFIX,b.test),(NETWORK,tcp),(DST-PORT,2)),proxy-x",
                src + "(DOMAIN-SUFFIX,b.test),(NETWORK,tcp),(DST-PORT,2)),REJECT",
            }))
      << "first dimension varies slowest; fallthrough drops only that rule's companions";

  // The profile now falls through, but rule 0 says "reject" itself and so keeps its companion: a
  // rule's own setting wins over the profile's.
  p.OnUnsupported = "fallthrough";
  p.Rules[1].OnUnsupported = "";
  p.Rules[1].Action = "direct";
  // Resetting the match clears the domains, ports and protocols set above; left in place, they
  // would multiply the CIDR rule into variants again.
  p.Rules[1].Match = RuleMatch{};
  p.Rules[1].Match.IPCIDRs = {"10.0.0.1/8"};
  p.Rules[0].OnUnsupported = "reject";
  auto f = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->OverrideRules, (List<std::string>{
                                  src + "(RULE-SET,nimbrel-ruleset-streams)),device/tv/media",
                                  src + "(RULE-SET,nimbrel-ruleset-streams)),REJECT",
                                  src + "(IP-CIDR,10.0.0.1/8)),direct",
                              }))
      << "a lower-case direct is a built-in: no companion, written as given";
  EXPECT_EQ(f->DedicatedRules, (List<std::string>{"SRC-IP-CIDR,192.168.50.10/32,device/tv/default"}))
      << "fallthrough on the profile drops the default REJECT";
}

TEST(Compile, TemplateRulesFirstAndProviders) {
  PolicySet set = WorkedExample();
  // This rule set is declared but no rule refers to it, so it must not show up among the
  // providers.
  RuleSet unused;
  unused.ID = "aaa-unused";
  unused.Behavior = "domain";
  unused.Payload = {"x.test"};
  set.RuleSets.push_back(unused);
  RuleSet remote;
  remote.ID = "remote";
  // The stray spaces and capitals are deliberate: type, behavior and format must come out trimmed
  // or lower-cased, as "http", "ipcidr" and "mrs".
  remote.Type = " HTTP";
  remote.Behavior = "IPCIDR ";
  remote.URL = "https://lists.test/r.mrs";
  remote.Format = "Mrs";
  remote.Interval = 3600;
  set.RuleSets.push_back(remote);
  Template tpl;
  tpl.ID = "base";
  tpl.DefaultPolicies = List<std::string>({"T"});
  tpl.RuleSets = {"remote", "streams"};
  Rule tr;
  tr.ID = "blocked";
  // Matching on a template stands for the rule sets that template lists. With "remote" and
  // "streams" the single rule becomes two variants, in that order, and as its action is REJECT
  // neither needs a companion.
  tr.Match.Template = "base";
  tr.Action = "REJECT";
  tpl.Rules = {tr};
  set.Templates.push_back(tpl);
  set.Profiles[0].Template = "base";
  auto c = CompilePolicySetForIPOnlyMode(set, false);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_GE(c->OverrideRules.size(), 2u);
  EXPECT_EQ(c->OverrideRules[0], "AND,((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-remote)),REJECT");
  EXPECT_EQ(c->OverrideRules[1], "AND,((SRC-IP-CIDR,192.168.50.10/32),(RULE-SET,nimbrel-ruleset-streams)),REJECT");
  ASSERT_EQ(c->RuleProviders.size(), 2u) << "unused rule sets give no provider";
  EXPECT_EQ(base::Marshal(ToJson(c->RuleProviders[0])),
            R"({"name":"nimbrel-ruleset-remote","type":"http","behavior":"ipcidr","format":"mrs",)"
            R"("url":"https://lists.test/r.mrs","interval":3600})");
  EXPECT_EQ(c->RuleProviders[1].Name, "nimbrel-ruleset-streams");
  // Targets follow rule order: REJECT from the template's rule comes before DIRECT from the
  // profile's own rule.
  EXPECT_EQ(c->ActionTargets, (List<std::string>{"REJECT", "DIRECT"}));
}

TEST(Compile, InvalidSetAndGroupLookup) {
  PolicySet set = WorkedExample();
  set.Devices[0].IPv4 = "nope";
  EXPECT_EQ(CompilePolicySet(set).error().Message(), "device \"tv\" ipv4 must be a valid IPv4 address");

  auto c = CompilePolicySet(WorkedExample());
  ASSERT_TRUE(c);
  EXPECT_EQ(*DeviceGroupFromCompiled(*c, "tv", "media"), "device/tv/media");
  // The "local" rule exists but sends traffic straight to DIRECT, so it has no group to select
  // from. That error is distinct from the one for an unknown device.
  EXPECT_EQ(DeviceGroupFromCompiled(*c, "tv", "local").error().Message(),
            "device \"tv\" has no selectable policy slot \"local\"");
  EXPECT_EQ(DeviceGroupFromCompiled(*c, "nope", "default").error().Message(), "unknown device \"nope\"");
}

// A single condition is written plainly; from two on, each is bracketed inside AND. The target
// check ignores case, which is why the mixed-case reject name is still recognised.
TEST(Compile, ComposeRule) {
  EXPECT_EQ(composeRule({"SRC-IP-CIDR,192.168.50.10/32"}, "g"), "SRC-IP-CIDR,192.168.50.10/32,g");
  EXPECT_EQ(composeRule({"SRC-IP-CIDR,192.168.50.10/32", "DOMAIN-SUFFIX,media.test"}, "DIRECT"),
            "AND,((SRC-IP-CIDR,192.168.50.10/32),(DOMAIN-SUFFIX,media.test)),DIRECT");
  EXPECT_FALSE(actionCanFallThrough("Reject-TinyGif"));
  EXPECT_TRUE(actionCanFallThrough("device/tv/media"));
}

// With a resolution the compiler narrows or drops what the core lacks, and says so per device.
TEST(Compile, WithResolution) {
  PolicyResolution r;
  // The default slot loses its whole group even though Proxy-B is available, because the selected
  // Proxy-A is not. The media slot has its selection, JP, and is merely narrowed by removing HK.
  r.AvailableTargets = List<std::string>({"Proxy-B", "JP"});
  r.Selections["device/tv/media"] = "JP";
  auto c = compilePolicySet(WorkedExample(), false, &r);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->SelectorGroups.size(), 1u) << "default slot: selected Proxy-A is missing, so it is dropped";
  EXPECT_EQ(c->SelectorGroups[0].Name, "device/tv/media");
  EXPECT_EQ(c->SelectorGroups[0].Policies, (List<std::string>{"JP"}));
  const CompiledDevice& d = c->Devices[0];
  // EgressMode shows what is in effect after the drop, while ConfiguredEgressMode keeps what the
  // policy asked for.
  EXPECT_EQ(d.EgressMode, "inherit_global");
  EXPECT_EQ(d.ConfiguredEgressMode, "dedicated");
  EXPECT_TRUE(c->DedicatedRules.IsNull());
  ASSERT_EQ(d.PolicyAdjustments.size(), 2u);
  EXPECT_EQ(base::Marshal(ToJson(d.PolicyAdjustments[0])),
            R"({"slot":"default","effect":"inherit_global","missing_targets":["Proxy-A"],"selected":"Proxy-A"})");
  EXPECT_EQ(base::Marshal(ToJson(d.PolicyAdjustments[1])),
            R"({"slot":"media","effect":"filter_candidates","missing_targets":["HK"],"selected":"JP"})");

  PolicySet set = WorkedExample();
  // A fixed action has no other candidate to fall back on, so a missing target skips the rule. Its
  // adjustment comes after those for default and media, and has no "selected" key.
  set.Profiles[0].Rules[1].Action = "Home-Proxy";
  auto skipped = compilePolicySet(set, false, &r);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(base::Marshal(ToJson(skipped->Devices[0].PolicyAdjustments.back())),
            R"({"slot":"local","effect":"skip_rule","missing_targets":["Home-Proxy"]})");
  EXPECT_TRUE(skipped->ActionTargets.IsNull());
  EXPECT_TRUE(skipped->Devices[0].RuleMatches.contains("local")) << "skipped rules keep their match";
  for (const std::string& rule : skipped->OverrideRules) EXPECT_EQ(rule.find("Home-Proxy"), std::string::npos);

  PolicyResolution none;
  // With no targets available both selector slots go, yet the DIRECT rule survives: built-in
  // targets need not be listed as available.
  none.AvailableTargets = List<std::string>::Empty();
  auto bare = compilePolicySet(WorkedExample(), false, &none);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->RuleProviders.IsNull()) << "a rule set used only by a skipped rule gives no provider";
  EXPECT_TRUE(bare->SelectorGroups.IsNull());
  EXPECT_EQ(bare->OverrideRules.size(), 2u) << "only the DIRECT rule's two variants remain";
}

}  // namespace
}  // namespace nimbrel::device
