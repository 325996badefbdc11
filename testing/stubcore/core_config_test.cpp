/*
 * Feeds YAML to ParseCoreConfig and checks either the resulting fields or a fragment of the error
 * message. Most cases are tables of inline documents run through one loop, with the document or
 * the case name printed on failure. The last two tests read sample profiles from disk, found
 * through NIMBREL_SOURCE_DIR or, without it, from the working directory.
 */
#include "testing/stubcore/core_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"

namespace nimbrel::stubcore {
namespace {

using ::testing::HasSubstr;

// Each reference in here has to resolve or the whole document is refused: Auto uses the provider
// sub, RULE-SET names ads, and MATCH names the group Auto. When adding a rule or group, add what
// it refers to as well.
constexpr const char* kValid = R"(mixed-port: 7890
external-controller: 127.0.0.1:9090
secret: s3cret
profile:
  store-selected: true
dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver-policy:
    "nimbrel-ready-0123.invalid": rcode://success
    "+.example.com": 1.1.1.1
tun:
  enable: true
  device: utun7
  inet6-address: [fdfe:dcba:9877::1/126]
listeners:
  - name: nimbrel-ipv6
    type: nimbrel-packet
    socket: "/run/x/ipv6-packet.sock"
    mtu: 1500
    device-users:
      "aa:bb:cc:dd:ee:ff": "device:tv"
proxies:
  - &p {name: A, type: ss, udp: true}
  - {name: B, type: vmess}
proxy-providers:
  sub: {type: http, url: "https://example.com/sub", health-check: {url: "https://t.example/204"}}
rule-providers:
  ads: {type: file, behavior: domain, path: ./ads.yaml}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [A, B, DIRECT]}
  - {name: Auto, type: url-test, use: [sub]}
x-nimbrel-dns-probe: nimbrel-ready-0123.invalid
rules:
  - AND,((IN-TYPE,SOCKS/HTTP),(NETWORK,TCP)),device/tv/default
  - RULE-SET,ads,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Auto
)";

TEST(CoreConfig, ReadsWhatTheCoreActsOn) {
  auto c = ParseCoreConfig(kValid);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->controller, "127.0.0.1:9090");
  EXPECT_EQ(c->secret, "s3cret");
  EXPECT_TRUE(c->store_selected);
  EXPECT_TRUE(c->dns_enable);
  EXPECT_EQ(c->dns_listen, "0.0.0.0:1053");
  EXPECT_EQ(c->dns_success_names, std::set<std::string>{"nimbrel-ready-0123.invalid"});
  EXPECT_TRUE(c->tun_enable);
  EXPECT_EQ(c->tun_device, "utun7");
  EXPECT_EQ(c->tun_inet6, std::vector<std::string>{"fdfe:dcba:9877::1/126"});
  // A size check that guards an index has to be an ASSERT, which stops the test before the element
  // is read.
  ASSERT_EQ(c->listeners.size(), 1u);
  EXPECT_EQ(c->listeners[0].socket, "/run/x/ipv6-packet.sock");
  EXPECT_EQ(c->listeners[0].mtu, 1500);
  ASSERT_EQ(c->proxies.size(), 2u);
  EXPECT_TRUE(c->proxies[0].udp);
  ASSERT_EQ(c->groups.size(), 2u);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(c->groups[0].proxies, (std::vector<std::string>{"A", "B", "DIRECT"}));
  EXPECT_EQ(c->proxy_providers[0].test_url, "https://t.example/204");
  EXPECT_EQ(c->rule_providers[0].behavior, "domain");
  // Passing with four rules also shows that the AND rule was split outside its parentheses;
  // otherwise its target would not have been found.
  EXPECT_EQ(c->rules.size(), 4u);
}

// Each document has one flaw, so that the check under test is the first to fail. Keep it so when
// adding cases: the parser stops at the first failed check, and a second flaw could hide the
// intended message.
TEST(CoreConfig, RefusesWhatARealCoreRefuses) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"a: [1, 2", "yaml:"},
      {"a: 1\na: 2\n", "yaml:"},
      {"- 1\n", "not a mapping"},
      {"proxies: [{name: A, type: ss}, {name: A, type: ss}]\n", "A is the duplicate name"},
      {"proxy-groups: [{name: G, type: select, proxies: [Nope]}]\n", "proxy group G: proxy 'Nope' not found"},
      {"proxy-groups: [{name: G, type: select}]\n", "`use` or `proxies` missing"},
      {"proxy-groups: [{name: G, type: select, use: [nope]}]\n", "provider 'nope' not found"},
      {"rules: [\"MATCH,Nope\"]\n", "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
      {"rules: [\"RULE-SET,missing,DIRECT\"]\n", "rule set [missing] not found"},
      {"rules: [\"DOMAIN,example.com\"]\n", "format invalid"},
      {"listeners: [{name: x, type: carrier-pigeon}]\n", "unknown type"},
      {"listeners: [{name: x, type: nimbrel-packet, socket: /s, colour: red}]\n", "unknown key \"colour\""},
      {"listeners: [{name: x, type: nimbrel-packet}]\n", "socket is required"},
      {"listeners: [{name: x, type: nimbrel-packet, socket: /s, device-users: [a]}]\n", "device-users must be a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseCoreConfig(c.yaml);
    // An ASSERT, because error() is read on the next line and needs a failed result.
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.yaml;
  }
}

TEST(CoreConfig, AcceptsExtensionKeysAndAnEmptyDocument) {
  // Top-level keys the parser doesn't read are accepted whatever their shape, here a list and a
  // mapping.
  EXPECT_TRUE(ParseCoreConfig("x-nimbrel-dns-bindings: [{field: a}]\nx-nimbrel-custom-dns: {enabled: true}\n").ok());
  EXPECT_TRUE(ParseCoreConfig("").ok());
}

// Every form of merge key the core's reader takes gives the group the same fields.
TEST(CoreConfig, MergeKeysOfEveryForm) {
  // Each document gives group G its type and proxies by another route. In the list case type comes
  // from the first mapping, select over fallback, while proxies comes from the second, as the
  // first has none. In the explicit key case select beats the merged url-test although it stands
  // before the merge. In the chain, proxies passes through two merges.
  struct Case {
    const char* name;
    std::string yaml;
    std::string type;
    std::vector<std::string> proxies;
  } cases[] = {
      {"alias", "t: &t {type: select, proxies: [DIRECT]}\nproxy-groups: [{name: G, <<: *t}]\n", "select", {"DIRECT"}},
      {"anchored flow mapping", "proxy-groups: [{name: G, <<: &t {type: select, proxies: [DIRECT]}}]\n", "select",
       {"DIRECT"}},
      {"anchored block mapping",
       "proxy-groups:\n  - name: G\n    <<: &t\n      type: select\n      proxies: [DIRECT]\n"
       "  - {name: H, <<: *t}\n",
       "select", {"DIRECT"}},
      {"list: the earlier mapping wins",
       "a: &a {type: select}\nb: &b {type: fallback, proxies: [REJECT]}\nproxy-groups: [{name: G, <<: [*a, *b]}]\n",
       "select", {"REJECT"}},
      {"explicit key wins whatever its place",
       "t: &t {type: url-test, proxies: [DIRECT]}\nproxy-groups: [{type: select, name: G, <<: *t}]\n", "select",
       {"DIRECT"}},
      {"chain", "a: &a {proxies: [DIRECT]}\nb: &b {<<: *a, type: select}\nproxy-groups: [{name: G, <<: *b}]\n",
       "select", {"DIRECT"}},
      {"anchored scalars and sequences",
       "p: &p [DIRECT, REJECT]\nk: &k select\nproxy-groups: [{name: G, type: *k, proxies: *p}]\n", "select",
       {"DIRECT", "REJECT"}},
  };
  for (const auto& c : cases) {
    auto r = ParseCoreConfig(c.yaml);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // Guards the index below. G has to be the first group in each document, as the case that also
    // defines H shows.
    ASSERT_FALSE(r->groups.empty()) << c.name;
    EXPECT_EQ(r->groups[0].name, "G") << c.name;
    EXPECT_EQ(r->groups[0].type, c.type) << c.name;
    EXPECT_EQ(r->groups[0].proxies, c.proxies) << c.name;
  }
}

TEST(CoreConfig, RefusesBrokenReferencesAndWrongTypesWithTheirLine) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"proxies: []\nproxy-groups: [{name: G, <<: *nope}]\n", "line 2: unknown anchor 'nope' referenced"},
      {"mixed-port: 7890\nallow-lan: maybe\n", "line 2: cannot unmarshal !!str `maybe` into bool"},
      {"mixed-port: many\n", "line 1: cannot unmarshal !!str `many` into int"},
      {"proxies:\n  name: A\n", "line 2: cannot unmarshal !!map into list"},
      {"rules:\n  - MATCH,DIRECT\n  - {a: b}\n", "line 3: cannot unmarshal !!map into string"},
      {"proxy-groups:\n  - {name: G, <<: 5}\n", "line 2: map merge requires map or sequence of maps"},
      {"t: &t [a]\nproxy-groups: [{name: G, <<: [*t]}]\n", "line 2: map merge requires map or sequence of maps"},
      {"dns: [a]\n", "line 1: cannot unmarshal !!seq into config.RawDNS"},
  };
  for (const auto& c : cases) {
    auto r = ParseCoreConfig(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.yaml;
  }
}

// Real community profiles and profiles of their forms written here: the core takes them as they are.
TEST(CoreConfig, ReadsTheSampleProfiles) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/testing/stubcore/testdata";
  int read = 0;
  // Walks subdirectories too, so a new .yaml file anywhere below testdata is tested without a
  // change here. It has to define at least one group and one rule.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().extension() != ".yaml") continue;
    auto text = base::ReadFile(e.path().string());
    ASSERT_TRUE(text.ok()) << e.path();
    auto c = ParseCoreConfig(*text);
    ASSERT_TRUE(c.ok()) << e.path() << ": " << c.error().Message();
    EXPECT_FALSE(c->groups.empty()) << e.path();
    EXPECT_FALSE(c->rules.empty()) << e.path();
    ++read;
  }
  // Makes the test fail if the directory holds too few samples, since a loop over nothing would
  // otherwise pass.
  EXPECT_GE(read, 3);
}

TEST(CoreConfig, MergedFieldsOfTheFormsProfile) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  auto text = base::ReadFile(std::string(src ? src : ".") + "/testing/stubcore/testdata/forms/merge-forms.yaml");
  ASSERT_TRUE(text.ok());
  auto c = ParseCoreConfig(*text);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::map<std::string, GroupDef> groups;
  // Looked up by name, so the order of groups in the profile doesn't matter. A missing group gives
  // an empty GroupDef, and the comparisons below then fail without a crash.
  for (const auto& g : c->groups) groups[g.name] = g;
  EXPECT_EQ(groups["Main"].type, "select");
  EXPECT_TRUE(groups["Main"].include_all_proxies);
  EXPECT_EQ(groups["Video"].proxies, (std::vector<std::string>{"Main", "Auto"}));
  EXPECT_EQ(groups["Backup"].type, "fallback");
  EXPECT_TRUE(groups["Backup"].include_all_providers);
  EXPECT_EQ(groups["Games"].proxies, (std::vector<std::string>{"Main", "Direct"}));
  // Guards the read of the third proxy below.
  ASSERT_EQ(c->proxies.size(), 3u);
  EXPECT_EQ(c->proxies[2].name, "Relay-2");
  EXPECT_TRUE(c->proxies[2].udp);
  EXPECT_EQ(c->proxy_providers[0].test_url, "https://cp.test/generate_204");
  ASSERT_EQ(c->rule_providers.size(), 2u);
  EXPECT_EQ(c->rule_providers[1].type, "http");
  EXPECT_EQ(c->rule_providers[1].behavior, "ipcidr");
}

}  // namespace
}  // namespace nimbrel::stubcore
