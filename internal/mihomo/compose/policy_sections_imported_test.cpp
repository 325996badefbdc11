/*
 * Checks how the gateway's entries are merged into an imported profile, from name validation
 * through rule ordering to the rendered sections. Most tests parse a small YAML profile, run one
 * composition step on it and then inspect the changed node tree, since the steps work in place.
 * The later tests cover the Tailscale steps, including lists shared through YAML anchors and the
 * limit on expanding them. Those that need a key file keep it in a temporary directory that is
 * removed when the test ends.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/mihomo/compose/policy_sections_imported.h"
#include "internal/mihomo/compose/tailscale_outbounds.h"

namespace nimbrel::mihomo {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void. After a parse failure the test
// goes on with an empty profile, and a later lookup of a section with at() throws.
importedProfile Parse(std::string_view yaml) {
  auto p = parseImportedProfile(yaml);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? std::move(p).value() : importedProfile{};
}

// Resolves aliases first, because a rule entry may be an alias node whose own value is not the
// rule text.
std::vector<std::string> RuleTexts(const importedProfile& p) {
  std::vector<std::string> out;
  for (const auto& n : p.sections.at("rules")->content) out.push_back(yaml::resolveAlias(n)->value);
  return out;
}

std::string Msg(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

// Runs with an empty policySections, which shows that the reserved names are refused without any
// device policy.
TEST(ValidateImportedPolicySections, ReservedNames) {
  auto cfg = config::Default();
  struct Case {
    const char* profile;
    const char* message;
  };
  // The last profile is a near miss: nimbrel/tailscale-2 begins with a reserved name but is not
  // equal to it, so the expected message is empty.
  const Case cases[] = {
      {"proxies:\n  - {name: nimbrel/tailscale, type: direct}\nrules: []\n",
       "imported mihomo profile target \"nimbrel/tailscale\" occupies reserved Nimbrel Tailscale target"},
      {"proxy-groups:\n  - {name: nimbrel/tailscale-exit, type: select, proxies: [DIRECT]}\nrules: []\n",
       "imported mihomo profile target \"nimbrel/tailscale-exit\" occupies reserved Nimbrel Tailscale target"},
      {"proxy-groups:\n  - {name: device/tv, type: select, proxies: [DIRECT]}\nrules: []\n",
       "imported mihomo profile target \"device/tv\" occupies reserved device/ namespace"},
      {"proxies:\n  - {name: nimbrel/tailscale-2, type: direct}\nrules: []\n", ""},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.profile);
    EXPECT_EQ(Msg(validateImportedPolicySections(cfg, p.inventory, policySections{})), c.message) << c.profile;
  }
}

std::shared_ptr<device::PolicyBundle> BundleWith(std::vector<std::string> selectorTargets,
                                                 std::vector<std::string> actionTargets = {}) {
  auto b = std::make_shared<device::PolicyBundle>();
  b->Compiled.SelectorTargets = std::move(selectorTargets);
  b->Compiled.ActionTargets = std::move(actionTargets);
  return b;
}

// Works through the checks in the order the validator makes them, changing one input at a time so
// that each expected message has a single cause.
TEST(ValidateImportedPolicySections, DevicePolicyTargetsAndProviders) {
  auto cfg = config::Default();
  importedProfileInventory inv;
  inv.targets = {{"HK", "proxies"}, {"Auto", "proxy-groups"}};
  inv.ruleProviders = {"nimbrel-ruleset-x"};
  policySections none;
  // The inventory holds a provider with the reserved prefix, yet validation passes because no
  // bundle is set.
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, none)), "");

  policySections s;
  // The targets are all valid here, so the provider name is what fails. Once it is cleared the
  // same bundle passes, which also shows that "direct" and "Reject" count as built-ins in any
  // letter case.
  s.bundle = BundleWith({"HK", "Auto", "direct"}, {"Reject"});
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, s)),
            "imported mihomo profile rule provider \"nimbrel-ruleset-x\" occupies reserved nimbrel-ruleset- "
            "namespace");
  inv.ruleProviders.clear();
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, s)), "");

  // HK is in the inventory and JP is not. JP is placed among the action targets to prove that this
  // second list is checked too.
  s.bundle = BundleWith({"HK"}, {"JP"});
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, s)),
            "device policy references unknown imported proxy or group \"JP\"");

  // The same bundle fails first and passes once Tailscale is enabled with an exit node, so the
  // outcome depends on the configuration and not on the inventory.
  s.bundle = BundleWith({"nimbrel/tailscale-exit"});
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, s)), tailscaleExitNodeStillSelectedError().Message());
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.ExitNode = "exit";
  EXPECT_EQ(Msg(validateImportedPolicySections(cfg, inv, s)), "");
}

TEST(ComposeImportedRules, TerminalMatchStaysLast) {
  auto p = Parse("rules:\n  - a\n  - b\n  - MATCH,Proxy\n");
  ASSERT_TRUE(composeImportedRules(p.sections.at("rules"), {"x"}, {"y"}).ok());
  EXPECT_EQ(RuleTexts(p), (std::vector<std::string>{"x", "a", "b", "y", "MATCH,Proxy"}));

  p = Parse("rules:\n  - a\n  - b\n");
  ASSERT_TRUE(composeImportedRules(p.sections.at("rules"), {"x"}, {"y"}).ok());
  EXPECT_EQ(RuleTexts(p), (std::vector<std::string>{"x", "a", "b", "y"}));

  // The anchored MATCH is the whole list and is also used by x-keep. It has to end up behind x as
  // the same node, for the alias to keep its target.
  p = Parse("rules:\n  - &m MATCH,Proxy\nx-keep: [*m]\n");
  ASSERT_TRUE(composeImportedRules(p.sections.at("rules"), {"x"}, {}).ok());
  EXPECT_EQ(RuleTexts(p), (std::vector<std::string>{"x", "MATCH,Proxy"}));
}

// The first call adds nothing, so the list stays in flow style even though its MATCH is taken off
// and put back. The second call adds one rule, and that clears the flow bit.
TEST(ComposeImportedRules, FlowListBecomesBlockOnlyWhenChanged) {
  auto p = Parse("rules: [a, 'MATCH,DIRECT']\n");
  ASSERT_TRUE(composeImportedRules(p.sections.at("rules"), {}, {}).ok());
  EXPECT_TRUE(p.sections.at("rules")->style & yaml::yamlstyle::kFlow);
  ASSERT_TRUE(composeImportedRules(p.sections.at("rules"), {"x"}, {}).ok());
  EXPECT_FALSE(p.sections.at("rules")->style & yaml::yamlstyle::kFlow);
}

// Fills the policy sections by hand instead of loading them from the bundle, so the expected rules
// and groups can be compared directly with what was put in.
TEST(ComposeImportedPolicySections, AddsGroupsProvidersAndRules) {
  auto cfg = config::Default();
  cfg.Mihomo.ProfileMode = "imported";
  auto p = Parse("proxies:\n  - {name: HK, type: ss, server: h.test, port: 1}\nrules:\n  - DOMAIN,a.test,HK\n  - MATCH,HK\n");
  policySections s;
  auto b = std::make_shared<device::PolicyBundle>();
  device::CompiledDevice d;
  d.ID = "tv";
  d.IPv4 = "192.168.50.20";
  d.EgressMode = "legacy_fallback";
  d.GatewayTarget = "nimbrel";
  b->Compiled.Devices = {d};
  s.bundle = b;
  s.groups = {{"device/tv/default", {"HK", "DIRECT"}}};
  device::RuleProvider rp;
  rp.Name = "nimbrel-ruleset-streams";
  rp.Type = "http";
  rp.Behavior = "domain";
  rp.URL = "https://r.test/s.yaml";
  rp.Format = "yaml";
  s.providers = {rp};
  s.preRules = {"AND,((SRC-IP-CIDR,192.168.50.20/32),(RULE-SET,nimbrel-ruleset-streams)),device/tv/default"};
  s.defaults = {"SRC-IP-CIDR,192.168.50.20/32,device/tv/default", "SRC-IP-CIDR,192.168.50.20/32,REJECT"};
  // Built from the profile as parsed, before the composition below adds the gateway's groups to
  // it.
  auto local = buildLocalRoutingPolicy(cfg, &p);
  auto text = composeImportedPolicySections(cfg, p, s, local);
  ASSERT_TRUE(text.ok()) << text.error().Message();

  auto rules = RuleTexts(p);
  // 18 local routing rules, 1 device pre-rule, the profile's DOMAIN rule, 2 device defaults and
  // MATCH make 23. Tailscale is off and the device is not a router bypass, so neither adds a rule;
  // index 18 is therefore the pre-rule.
  ASSERT_EQ(rules.size(), 18u + 1u + 1u + 2u + 1u);
  EXPECT_EQ(rules[18], s.preRules[0]);
  EXPECT_EQ(rules[19], "DOMAIN,a.test,HK");
  EXPECT_EQ(rules[20], s.defaults[0]);
  EXPECT_EQ(rules.back(), "MATCH,HK");

  // proxy-groups was created before rules and holds the hidden local groups, then the device group.
  EXPECT_LT(text->find("proxy-groups:"), text->find("rules:"));
  EXPECT_LT(text->find("rule-providers:"), text->find("rules:"));
  auto groups = p.sections.at("proxy-groups");
  // Three hidden local groups and one device group. No exit group appears, because Tailscale is
  // not enabled.
  ASSERT_EQ(groups->content.size(), 4u);
  EXPECT_EQ(yaml::mappingScalar(groups->content[0], "name").first, "nimbrel/mac-global");
  EXPECT_EQ(yaml::mappingScalar(groups->content[3], "name").first, "device/tv/default");
  EXPECT_EQ(yaml::encodeYAMLNode(groups->content[1]).value_or(""),
            "name: nimbrel/mac-mode-tcp\ntype: select\nproxies:\n  - \"PASS\"\n  - \"DIRECT\"\n"
            "  - \"nimbrel/mac-global\"\nhidden: true\n");
  // No interval was set on the provider, so the key is missing from the text.
  EXPECT_EQ(yaml::encodeYAMLNode(p.sections.at("rule-providers")).value_or(""),
            "nimbrel-ruleset-streams:\n  type: http\n  behavior: domain\n  url: \"https://r.test/s.yaml\"\n"
            "  format: yaml\n");
}

// The local routing groups are added in any case, so proxy-groups appears although the profile has
// none, while rule-providers stays out.
TEST(ComposeImportedPolicySections, NoProvidersSectionWithoutProviders) {
  auto cfg = config::Default();
  auto p = Parse("rules: []\n");
  auto text = composeImportedPolicySections(cfg, p, policySections{}, buildLocalRoutingPolicy(cfg, &p));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->find("rule-providers"), std::string::npos);
  EXPECT_NE(text->find("proxy-groups:"), std::string::npos);
}

// Owns a fresh directory for one test and deletes it with its contents on destruction.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given, so the template has to be a
  // writable string and not a literal.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-ts-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Groups A, B and U share one anchored list. Adding the exit group to A in place would also change
// U, which is not a select group, so the shared list has to be split first.
TEST(ImportedTailscale, ExitCandidatesExpandSharedListsAndSkipReservedGroups) {
  TempDir dir;
  // The file ends with a line break, and the auth-key expected below does not include it.
  std::ofstream(dir.Path("key")) << "tskey-1\n";
  auto cfg = config::Default();
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.AuthKeyFile = dir.Path("key");
  cfg.Tailscale.StateDir = dir.Path("state");
  auto p = Parse(
      "proxies:\n  - {name: HK, type: ss, server: h.test, port: 1}\n"
      "proxy-groups:\n"
      "  - {name: A, type: select, proxies: &shared [HK, DIRECT]}\n"
      "  - {name: B, type: select, proxies: *shared}\n"
      "  - {name: U, type: url-test, proxies: *shared}\n"
      "rules:\n  - MATCH,A\n");
  // Without an exit node nothing changes.
  ASSERT_TRUE(appendImportedTailscaleExitCandidates(p, cfg).ok());
  EXPECT_EQ(yaml::encodeYAMLNode(p.sections.at("proxy-groups")).value_or(""),
            "- {name: A, type: select, proxies: &shared [HK, DIRECT]}\n"
            "- {name: B, type: select, proxies: *shared}\n"
            "- {name: U, type: url-test, proxies: *shared}\n");

  cfg.Tailscale.ExitNode = "exit";
  ASSERT_TRUE(appendImportedTailscaleExitCandidates(p, cfg).ok());
  auto groups = p.sections.at("proxy-groups");
  std::string text = yaml::encodeYAMLNode(groups).value_or("");
  // A and B now hold separate quoted lists with the exit group at the end. U gets the plain
  // expanded members without a candidate, since the anchor its alias pointed to is gone.
  EXPECT_EQ(text,
            "- {name: A, type: select, proxies: [\"HK\", \"DIRECT\", \"nimbrel/tailscale-exit\"]}\n"
            "- {name: B, type: select, proxies: [\"HK\", \"DIRECT\", \"nimbrel/tailscale-exit\"]}\n"
            "- {name: U, type: url-test, proxies: [HK, DIRECT]}\n");

  ASSERT_TRUE(appendImportedTailscaleProxy(p, cfg).ok());
  auto proxies = p.sections.at("proxies");
  ASSERT_EQ(proxies->content.size(), 2u);
  EXPECT_FALSE(proxies->style & yaml::yamlstyle::kFlow);
  EXPECT_EQ(yaml::encodeYAMLNode(proxies->content[1]).value_or(""),
            "name: \"nimbrel/tailscale\"\ntype: tailscale\nhostname: \"nimbrel-mac\"\nauth-key: \"tskey-1\"\n"
            "control-url: \"https://controlplane.tailscale.com\"\nstate-dir: \"" + dir.Path("state") +
                "\"\nephemeral: false\nudp: true\naccept-routes: false\nexit-node: \"exit\"\n"
                "exit-node-allow-lan-access: false\n");
}

// Expanding aliases multiplies nodes, so a small profile could grow without limit. The test builds
// one that the parser accepts and the candidate step must refuse.
TEST(ImportedTailscale, ExitCandidateExpansionIsBounded) {
  TempDir dir;
  auto cfg = config::Default();
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.ExitNode = "exit";
  std::string yaml = "proxy-groups:\n  - {name: G0, type: select, proxies: &l [";
  for (int i = 0; i < 1000; ++i) yaml += (i ? ", p" : "p") + std::to_string(i);
  yaml += "]}\n";
  // A hundred aliases to a list of 1000 names add about 100 x 1000 = 100000 nodes when they are
  // expanded.
  for (int i = 1; i <= 100; ++i) yaml += "  - {name: G" + std::to_string(i) + ", type: select, proxies: *l}\n";
  // The reader lets aliases add as many nodes as the profile writes itself; this copy counts only
  // what aliases add.
  yaml += "  - {name: notes, type: select, proxies: [DIRECT], x-notes: [";
  // These 100100 filler entries are written out in full, which raises what the parser allows the
  // aliases to add, so that Parse succeeds and the limit of the step itself is reached.
  for (int i = 0; i < 100100; ++i) yaml += i ? ", n" : "n";
  yaml += "]}\n";
  yaml += "rules: []\n";
  auto p = Parse(yaml);
  auto st = appendImportedTailscaleExitCandidates(p, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "prepare Tailscale Exit Node candidates in proxy-groups: expanded YAML exceeds the Tailscale "
            "candidate node limit");

  // A mapping where the list of proxies belongs is a read error with its own prefix, distinct from
  // the limit error above.
  auto bad = Parse("proxy-groups:\n  - {name: G, type: select, proxies: {a: b}}\nrules: []\n");
  st = appendImportedTailscaleExitCandidates(bad, cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("read proxy group for Tailscale Exit Node candidates: "))
      << st.error().Message();
}

}  // namespace
}  // namespace nimbrel::mihomo
