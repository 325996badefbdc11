#include "internal/mihomo/compose/imported_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/mihomo/compose/testutil_test.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::ElementsAre;

TEST(ImportedProfile, Messages) {
  struct Case {
    const char* profile;
    const char* error;
  } cases[] = {
      {"", "profile is empty"},
      {"a: 1\n---\nb: 2\n", "multiple YAML documents are not supported"},
      {"1: x\nrules: []\n", "top-level key must be a non-empty string"},
      {"\" \": x\nrules: []\n", "top-level key must be a non-empty string"},
      {"port: 1\nport: 2\nrules: []\n", "duplicate top-level section \"port\""},
      {"tun:\n  a: 1\n  a: 2\nrules: []\n", "duplicate mapping key \"a\" at line 3"},
      {"proxies: []\n", "imported mihomo profile must contain a top-level rules section"},
      {"rules: {a: 1}\n", "rules must be a sequence"},
      {"rules: [5]\n", "rules entries must be strings"},
      {"rules: [\"match,DIRECT\", \"DOMAIN,a,DIRECT\"]\n", "imported mihomo profile MATCH rule must be terminal"},
      {"rules: [\"MATCH,A\", \"MATCH,B\"]\n", "imported mihomo profile rules section has multiple MATCH rules"},
      {"proxies: {a: 1}\nrules: []\n", "proxies must be a sequence"},
      {"proxies: [a]\nrules: []\n", "proxies entries must be mappings"},
      {"proxies: [{name: \" \"}]\nrules: []\n", "proxies entry is missing a scalar name"},
      {"proxies: [{name: 5}]\nrules: []\n", "proxies entry is missing a scalar name"},
      {"proxies: [{name: A}]\nproxy-groups: [{name: A}]\nrules: []\n",
       "duplicate imported target name \"A\" in proxies and proxy-groups"},
      {"proxy-providers: [a]\nrules: []\n", "proxy-providers must be a mapping"},
      {"proxy-providers: {\" \": {}}\nrules: []\n", "proxy-providers key must be a non-empty string"},
      {"proxy-providers: {p: [a]}\nrules: []\n", "proxy-providers entry \"p\" must be a mapping"},
      {"shared: &s {name: X, type: direct}\nproxies: [*s]\nrules: []\n",
       "imported section references YAML anchor \"s\" outside importable sections"},
      {"proxies: [{name: nimbrel/mac-x}]\nrules: []\n",
       "imported mihomo profile proxies name \"nimbrel/mac-x\" occupies reserved nimbrel/mac- namespace"},
      {"rule-providers: {nimbrel/mac-r: {}}\nrules: []\n",
       "imported mihomo profile provider name \"nimbrel/mac-r\" occupies reserved nimbrel/mac- namespace"},
      {"proxy-groups: [{name: G, proxies: [nimbrel/mac-global]}]\nrules: []\n",
       "imported mihomo proxy group references reserved Nimbrel target \"nimbrel/mac-global\""},
      {"rules: [\"DOMAIN,a,nimbrel/mac-x,no-resolve\"]\n",
       "imported mihomo rule references reserved Nimbrel target \"nimbrel/mac-x\""},
      {"proxy-providers: {p: {path: 5}}\nrules: []\n", "proxy-providers: provider path must be a string"},
      {"rule-providers: {r: {path: /etc/passwd}}\nrules: []\n",
       "rule-providers: provider \"r\" path \"/etc/passwd\" must stay inside the profile folder"},
      {"proxy-providers: {p: {path: ./a/../../b.yaml}}\nrules: []\n",
       "proxy-providers: provider \"p\" path \"./a/../../b.yaml\" must stay inside the profile folder"},
      {"dns: 5\nrules: []\n", "dns: dns must be a mapping"},
      {"dns: {1: x}\nrules: []\n", "dns: dns field name must be a non-empty string"},
      {"base: &b 1.1.1.1\ndns: {nameserver: [*b]}\nrules: []\n",
       "dns: dns resolver fields: references YAML anchor \"b\" outside the retained section"},
      {"dns: {nameserver: {a: b}}\nrules: []\n", "dns.nameserver must be a resolver string or sequence"},
  };
  for (const auto& c : cases) {
    auto r = parseImportedProfile(c.profile);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_EQ(r.error().Message(), c.error) << c.profile;
  }
}

TEST(ImportedProfile, KeepsSectionsInProfileOrderAndLists) {
  std::string text = R"(port: 7890
x-extra: 1
rules:
  - MATCH,Auto
# proxies
proxies:
  - &hk {name: HK, type: ss}
  - name: JP
    type: ss
proxy-groups:
  - {name: Auto, type: select, proxies: [HK, JP], use: [nimbrel/mac-ok-in-use]}
proxy-providers:
  sub: {type: http, path: ./sub.yaml}
rule-providers:
  r1: {type: http, path: rules/r1.yaml}
tun: {enable: true}
)";
  auto p = parseImportedProfile(text);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_THAT(p->sectionOrder, ElementsAre("rules", "proxies", "proxy-groups", "proxy-providers", "rule-providers"));
  EXPECT_THAT(p->inventory.proxies, ElementsAre("HK", "JP"));
  EXPECT_THAT(p->inventory.proxyGroups, ElementsAre("Auto"));
  EXPECT_EQ(p->inventory.targets.at("Auto"), "proxy-groups");
  EXPECT_THAT(p->inventory.proxyProviderNames, ElementsAre("sub"));
  EXPECT_THAT(p->inventory.ruleProviderNames, ElementsAre("r1"));
  EXPECT_EQ(p->dnsResolverFields, "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8");
  EXPECT_EQ(p->dnsSource->Origins.at("dns.nameserver[0]").Source, "managed");
  auto sections = renderImportedProfileSections(*p);
  ASSERT_TRUE(sections.ok());
  EXPECT_EQ(*sections, R"(rules:
  - MATCH,Auto
# proxies
proxies:
  - &hk {name: HK, type: ss}
  - name: JP
    type: ss
proxy-groups:
  - {name: Auto, type: select, proxies: [HK, JP], use: [nimbrel/mac-ok-in-use]}
proxy-providers:
  sub: {type: http, path: ./sub.yaml}
rule-providers:
  r1: {type: http, path: rules/r1.yaml}
)");
  ensureImportedSection(*p, "hosts", yaml::YAMLKind::kMapping, yaml::kMapTag);
  EXPECT_THAT(p->sectionOrder,
              ElementsAre("hosts", "rules", "proxies", "proxy-groups", "proxy-providers", "rule-providers"));
}

TEST(ImportedProfile, RetainedDNSFields) {
  struct Case {
    const char* profile;
    const char* fields;
  } cases[] = {
      {"rules: []\n", "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8"},
      {"dns: {enable: true, listen: 0.0.0.0:53, enhanced-mode: fake-ip}\nrules: []\n",
       "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8\n"},
      {"dns:\n  fallback: [9.9.9.9]\n  ipv6: true\nrules: []\n",
       "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8\nfallback: [9.9.9.9]\n"},
      {"dns:\n  nameserver: &n [a]\n  fallback: *n\nrules: []\n", "nameserver: &n [a]\nfallback: *n\n"},
  };
  for (const auto& c : cases) {
    auto p = parseImportedProfile(c.profile);
    ASSERT_TRUE(p.ok()) << c.profile << p.error().Message();
    EXPECT_EQ(p->dnsResolverFields, c.fields) << c.profile;
  }
  // The duplicate check of the whole document comes first.
  auto r = parseImportedProfile("dns:\n  fallback: a\n  fallback: b\nrules: []\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "duplicate mapping key \"fallback\" at line 3");
}

TEST(ImportedProfile, Inspection) {
  auto in = InspectImportedProfile("rules: []\n");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->RuleCount, 0);
  EXPECT_FALSE(in->TerminalMatch);
  EXPECT_THAT(in->Warnings, ElementsAre("rules do not end in terminal MATCH"));
  in = InspectImportedProfile("proxy-groups: [{name: Auto}]\nrules: [\"DOMAIN,a,Auto\", &m \"MATCH,Auto\"]\n");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->RuleCount, 2);
  EXPECT_TRUE(in->TerminalMatch);
  EXPECT_TRUE(in->Warnings.empty());
}

TEST(ImportedProfile, RuleHelpers) {
  struct Case {
    const char* rule;
    const char* target;
    bool match;
  } cases[] = {
      {"GEOIP,CN,DIRECT", "DIRECT", false},
      {"IP-CIDR,10.0.0.0/8,Proxy,no-resolve", "Proxy", false},
      {"IP-CIDR,10.0.0.0/8, Proxy ,NO-RESOLVE", "Proxy", false},
      {"MATCH,Auto", "Auto", true},
      {"match,DIRECT", "DIRECT", true},
      {" MATCH ", "", true},
      {"MATCH ,DIRECT", "DIRECT", false},
      {"MATCH", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(importedRuleTarget(c.rule), c.target) << c.rule;
    EXPECT_EQ(isTerminalMatchValue(c.rule), c.match) << c.rule;
  }
}

TEST(ImportedProfile, LoadRewritesRelativeProviderPaths) {
  std::string dir = ::testing::TempDir() + "imported_profile_load/data";
  ASSERT_TRUE(base::MkdirAll(dir, 0755).ok());
  std::string path = dir + "/profile.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(path, R"(proxy-providers:
  a: {path: ./rules/a.yaml}
  b: {path: x/../b.yaml}
  u: {path: "https://example.com/p.yaml"}
  n: {type: inline}
rules: []
)", 0644).ok());
  auto p = loadImportedProfile(path);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto providers = p->sections["proxy-providers"];
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "a"), "path").first, dir + "/rules/a.yaml");
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "b"), "path").first, dir + "/b.yaml");
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "u"), "path").first, "https://example.com/p.yaml");

  auto missing = loadImportedProfile(dir + "/missing.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "read imported mihomo profile: open " + dir + "/missing.yaml: no such file or directory");
  ASSERT_TRUE(base::WriteFileAtomic(path, "proxies: 5\nrules: []\n", 0644).ok());
  auto bad = loadImportedProfile(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse imported mihomo profile: proxies must be a sequence");
}

// The real profiles anchor shared settings under dropped top-level keys; the reader names the
// first anchor that would leave the kept sections.
TEST(ImportedProfile, CorpusProfiles) {
  for (const char* name : {"anchors-flow-rulesets", "providers-tun"}) {
    auto bytes = base::ReadFile(YAMLRoundTripDir() + "/" + name + ".yaml");
    ASSERT_TRUE(bytes.ok());
    auto r = parseImportedProfile(*bytes);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_THAT(r.error().Message(),
                ::testing::MatchesRegex("imported section references YAML anchor \"(select|ip|domain|class)\" outside "
                                        "importable sections"));
  }
  auto bytes = base::ReadFile(TestdataDir() + "/profiles/anchored-inside.yaml");
  ASSERT_TRUE(bytes.ok());
  auto in = InspectImportedProfile(*bytes);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->ProxyGroups.size(), 19u);
  EXPECT_EQ(in->RuleProviders.size(), 27u);
  EXPECT_TRUE(in->TerminalMatch);
}

}  // namespace
}  // namespace nimbrel::mihomo
