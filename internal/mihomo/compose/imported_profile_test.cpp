/*
 * Feeds small YAML profiles to the imported profile reader and compares what comes back with exact
 * texts: error messages, name lists, rendered sections and retained DNS fields. Most tests are
 * tables of input and expected output, run through parseImportedProfile and, where the output
 * matters, renderImportedProfileSections, whose text is then read again to show that it stands on
 * its own. KeptValue gives the meaning of a text with aliases expanded, so a profile and its
 * rendering can be compared even when they are written differently. AliasBomb and AliasedList
 * build inputs for the alias budget. The tests of file loading write their own profiles below the
 * temporary folder.
 */
#include "internal/mihomo/compose/imported_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/testutil_test.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::ElementsAre;

// Pins the full wording of each refusal. The filler "rules: []" keeps the missing rules error from
// standing in for the one under test. Some cases mark a border: a repeated key under "tun" is
// refused although that section is dropped, and proxies given as the quoted string "null" is a
// string, not a null section, so it is no empty list.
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
      {"proxies: \"null\"\nrules: []\n", "proxies must be a sequence"},
      {"proxies: [a]\nrules: []\n", "proxies entries must be mappings"},
      {"proxies: [{name: \" \"}]\nrules: []\n", "proxies entry is missing a scalar name"},
      // Every Unicode white space counts as blank, the ideographic and the en space too.
      {"proxies: [{name: \"\u3000\"}]\nrules: []\n", "proxies entry is missing a scalar name"},
      {"\"\u2002\u00a0\": x\nrules: []\n", "top-level key must be a non-empty string"},
      {"proxy-providers: {\"\u3000\": {}}\nrules: []\n", "proxy-providers key must be a non-empty string"},
      {"proxies: [{name: 5}]\nrules: []\n", "proxies entry is missing a scalar name"},
      {"proxies: [{name: A}]\nproxy-groups: [{name: A}]\nrules: []\n",
       "duplicate imported target name \"A\" in proxies and proxy-groups"},
      {"proxy-providers: [a]\nrules: []\n", "proxy-providers must be a mapping"},
      {"proxy-providers: {\" \": {}}\nrules: []\n", "proxy-providers key must be a non-empty string"},
      {"proxy-providers: {p: [a]}\nrules: []\n", "proxy-providers entry \"p\" must be a mapping"},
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
      // A path is a file path whatever it holds; "://" does not make it a URL.
      {"rule-providers: {r: {path: \"x://../../../../etc/evil\"}}\nrules: []\n",
       "rule-providers: provider \"r\" path \"x://../../../../etc/evil\" must stay inside the profile folder"},
      // Paths the core would see through merge keys: merged from an anchor kept elsewhere, from a
      // list, through a chain of merges, even when an explicit path shadows them.
      {"proxies: [{name: A, type: direct, x: &b {path: ../../x}}]\nrule-providers: {r: {<<: *b, type: file}}\n"
       "rules: []\n",
       "rule-providers: provider \"r\" path \"../../x\" must stay inside the profile folder"},
      {"proxies: [{name: A, x: &a {type: file}, y: &b {path: /etc/x}}]\nproxy-providers: {p: {<<: [*a, *b]}}\n"
       "rules: []\n",
       "proxy-providers: provider \"p\" path \"/etc/x\" must stay inside the profile folder"},
      {"proxies: [{name: A, x: &t {path: ../x}, y: &u {<<: *t}}]\nproxy-providers: {p: {<<: *u}}\nrules: []\n",
       "proxy-providers: provider \"p\" path \"../x\" must stay inside the profile folder"},
      {"proxies: [{name: A, x: &b {path: ../x}}]\nproxy-providers: {p: {path: ok.yaml, <<: *b}}\nrules: []\n",
       "proxy-providers: provider \"p\" path \"../x\" must stay inside the profile folder"},
      {"proxies: [{name: A, x: &b {path: 5}}]\nproxy-providers: {p: {<<: *b}}\nrules: []\n",
       "proxy-providers: provider path must be a string"},
      // A key that is an alias of "path" is the core's "path" too.
      {"proxies:\n  - name: A\n    &k path: ok\nproxy-providers:\n  p:\n    *k : ../x\nrules: []\n",
       "proxy-providers: provider \"p\" path \"../x\" must stay inside the profile folder"},
      // Providers merged into the section itself never reach the path check: the section refuses them.
      {"proxies: [{name: A, x: &m {p: {path: ../x}}}]\nproxy-providers: {<<: *m}\nrules: []\n",
       "proxy-providers key must be a non-empty string"},
      // The core fetches a provider's URL itself, as root: never from the Mac or its links.
      {"proxy-providers: {p: {type: http, url: \"http://127.0.0.1:9090/configs\", path: p.yaml}}\nrules: []\n",
       "proxy-providers: provider \"p\" url \"http://127.0.0.1:9090/configs\" must not lead to the Mac itself or its "
       "links (a loopback, link-local or unspecified address)"},
      {"proxies: [{name: A, x: &u {url: \"http://169.254.169.254/latest\"}}]\nrule-providers: {r: {<<: *u}}\n"
       "rules: []\n",
       "rule-providers: provider \"r\" url \"http://169.254.169.254/latest\" must not lead to the Mac itself or its "
       "links (a loopback, link-local or unspecified address)"},
      {"rule-providers: {r: {url: [a]}}\nrules: []\n", "rule-providers: provider url must be a string"},
      {"dns: 5\nrules: []\n", "dns: dns must be a mapping"},
      {"dns: {1: x}\nrules: []\n", "dns: dns field name must be a non-empty string"},
      {"dns: {nameserver: {a: b}}\nrules: []\n", "dns.nameserver must be a resolver string or sequence"},
  };
  for (const auto& c : cases) {
    auto r = parseImportedProfile(c.profile);
    // ASSERT ends the test at the first profile that is wrongly accepted, since there is then no
    // error to read. A wrong message is only recorded, and the remaining cases still run.
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_EQ(r.error().Message(), c.error) << c.profile;
  }
}

TEST(ImportedProfile, ProviderURLsThatLeadToTheMacAreRefused) {
  // The endings of the two address messages. A localhost name gets the shorter "the Mac itself",
  // because it is refused as a name and not for the range of an address.
  const std::string local = "the Mac itself or its links (a loopback, link-local or unspecified address)";
  const std::string noHost = "an address that is no host's (multicast, documentation or reserved)";
  struct Case {
    const char* url;
    std::string refused;  // empty: accepted
  } cases[] = {
      {"http://127.0.0.1:9090/configs", local},
      {"http://[::1]:61767/api/v1/overview", local},
      {"https://169.254.169.254/latest/meta-data/", local},
      {"http://[fe80::1%25en0]/x", local},
      {"http://0.0.0.0:9090/", local},
      {"http://[::]/", local},
      {"http://localhost:61767/", "the Mac itself"},
      {"http://api.LOCALHOST./", "the Mac itself"},
      // The forms a URL reader or the system's resolver turn into the same addresses.
      {"http://user:pw@127.0.0.1/", local},
      {"http://evil.example@127.0.0.1:9090/", local},
      {"http://127%2e0%2e0%2e1/", local},
      {"http://127.1/", local},
      {"http://2130706433/", local},
      {"http://0x7f000001/", local},
      {"http://[::ffff:127.0.0.1]/", local},
      {"http://[::ffff:169.254.169.254]/", local},
      {"http://224.0.0.251/", noHost},
      {"http://[2001:db8::1]/", noHost},
      {"http://[::127.0.0.1]/", noHost},
      {"http://[2002:7f00:1::]/", noHost},
      // Rule sets hosted on the LAN, on the network upstream or on a tailnet are the user's own.
      {"http://192.168.50.20/rules.yaml", ""},
      {"http://10.0.0.2:8080/p.yaml", ""},
      {"http://172.16.1.1/r", ""},
      {"http://100.101.102.103/r", ""},
      {"http://[fd7a:115c:a1e0::1]/r", ""},
      {"https://rules.example.com/a.yaml", ""},
      {"https://8.8.8.8/x", ""},
      {"http://nas.local/r.yaml", ""},
      {"", ""},
      {"./relative/not-a-url", ""},
  };
  for (const auto& c : cases) {
    base::Status st = checkProviderURL("p", c.url);
    if (c.refused.empty()) {
      // The streamed part of a gtest check runs only when the check fails, so the error is not
      // asked for when the status is ok.
      EXPECT_TRUE(st.ok()) << c.url << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.url;
    // The message starts at "provider", without the section name that the Messages cases show in
    // front of it: that prefix is added around this check, not by it.
    EXPECT_EQ(st.error().Message(), "provider \"p\" url " + base::Quote(c.url) + " must not lead to " + c.refused)
        << c.url;
  }
}

TEST(ImportedProfile, KeepsSectionsInProfileOrderAndLists) {
  // "rules" comes first here so that the result must follow the profile's order and not that of
  // importableProfileSectionOrder. The group's "use" list holds a name with the reserved prefix
  // and is accepted, while the same prefix in a group's "proxies" list is refused.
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
  // Proxies and groups share the one targets map, and the value says which section a name came
  // from. This is what lets a name used in both be reported with both sections.
  EXPECT_EQ(p->inventory.targets.at("Auto"), "proxy-groups");
  EXPECT_THAT(p->inventory.proxyProviderNames, ElementsAre("sub"));
  EXPECT_THAT(p->inventory.ruleProviderNames, ElementsAre("r1"));
  // Without a "dns" section the default text is kept exactly as the constant has it, with no final
  // line break.
  EXPECT_EQ(p->dnsResolverFields, "nameserver:\n  - 1.1.1.1\n  - 8.8.8.8");
  // Resolvers that come from the defaults are recorded as "managed", so their origin can be told
  // from resolvers the profile wrote. at() throws when the entry is absent, which fails the test
  // too.
  EXPECT_EQ(p->dnsSource->Origins.at("dns.nameserver[0]").Source, "managed");
  auto sections = renderImportedProfileSections(*p);
  ASSERT_TRUE(sections.ok());
  // "port", "x-extra" and "tun" are gone, while flow style, the unused anchor &hk and the comment
  // above "proxies" stay. The comment survives because the key node is kept as written, next to
  // the value.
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
  // Has to come after the rendering was compared, since it changes the profile. The new section
  // goes in directly before "rules", which is the first section here, so "hosts" becomes the
  // first.
  ensureImportedSection(*p, "hosts", yaml::YAMLKind::kMapping, yaml::kMapTag);
  EXPECT_THAT(p->sectionOrder,
              ElementsAre("hosts", "rules", "proxies", "proxy-groups", "proxy-providers", "rule-providers"));
}

// Fields that the gateway owns are removed, and the default resolvers go in front of what remains
// when there is no "nameserver". With {fallback, ipv6} the result is the default nameserver, then
// fallback, and ipv6 is gone. A profile that has a "dns" section gets a text with a final line
// break even when nothing of its own is left; a profile without one gets the bare default.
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
  // An empty rule list is valid. That it does not end in MATCH is a warning, not an error, so the
  // inspection still succeeds.
  EXPECT_THAT(in->Warnings, ElementsAre("rules do not end in terminal MATCH"));
  in = InspectImportedProfile("proxy-groups: [{name: Auto}]\nrules: [\"DOMAIN,a,Auto\", &m \"MATCH,Auto\"]\n");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->RuleCount, 2);
  // The last rule carries an anchor (&m), which must not hide its value from the MATCH check.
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
  ASSERT_TRUE(base::WriteFileAtomic(path, R"(proxies:
  - {name: A, type: direct, x: &t {path: ./m.yaml}}
proxy-providers:
  a: {path: ./rules/a.yaml}
  b: {path: x/../b.yaml}
  u: {path: "x://y/p.yaml"}
  n: {type: inline}
  m: {<<: *t}
  o: {<<: *t, type: http}
rules: []
)", 0644).ok());
  auto p = loadImportedProfile(path);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto providers = p->sections["proxy-providers"];
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "a"), "path").first, dir + "/rules/a.yaml");
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "b"), "path").first, dir + "/b.yaml");
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(providers, "u"), "path").first, dir + "/x:/y/p.yaml");
  // A merged path is rewritten where it is written.
  auto proxies = p->sections["proxies"];
  // The path belongs to the mapping under proxy A, where &t is written. Changing it there is
  // enough, since "m" and "o" read it through their aliases.
  EXPECT_EQ(yaml::mappingScalar(yaml::mappingValue(yaml::resolveAlias(proxies->content[0]), "x"), "path").first,
            dir + "/m.yaml");

  auto missing = loadImportedProfile(dir + "/missing.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "read imported mihomo profile: open " + dir + "/missing.yaml: no such file or directory");
  // Puts a broken profile in place of the good one at the same path. The message then begins with
  // "parse", where the absent file gave "read", so a user can tell a file that could not be opened
  // from one with bad content.
  ASSERT_TRUE(base::WriteFileAtomic(path, "proxies: 5\nrules: []\n", 0644).ok());
  auto bad = loadImportedProfile(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "parse imported mihomo profile: proxies must be a sequence");
}

// The kept sections as the proxy core reads them: aliases and merge keys expanded.
base::Json KeptValue(std::string_view text) {
  auto root = yaml::decodeSingleYAMLMapping(text);
  EXPECT_TRUE(root.ok()) << root.error().Message();
  base::Json out = base::Json::object();
  // The helper returns a value, so it cannot use ASSERT, which works only in functions returning
  // void. It records the failure with EXPECT and returns an empty object instead of reading a root
  // that is not there.
  if (!root.ok()) return out;
  const auto& c = (*root)->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    // A mapping holds its keys and values in turn, hence the step of two. Dropped keys are skipped
    // here so that a whole profile and its rendered sections give the same object.
    if (!isImportableProfileSection(c[i]->value)) continue;
    auto v = yaml::decodeYAMLValue(c[i + 1]);
    EXPECT_TRUE(v.ok()) << v.error().Message();
    if (v.ok()) out[c[i]->value] = *v;
  }
  return out;
}

// Shared settings anchored under dropped keys are carried to their first use in the kept output; the
// output reads back alone and means what the profile meant.
TEST(ImportedProfile, CarriesAnchorsTheKeptSectionsUse) {
  // When a name is anchored twice, an alias means the latest anchor before it. In the redefinition
  // case the output therefore holds &g twice: the kept group has the first, and the node carried
  // into "proxies" brings the second.
  struct Case {
    const char* name;
    const char* profile;
    const char* sections;
  } cases[] = {
      {"first use carries the anchor, later uses stay aliases",
       "p: &p {type: select, proxies: [DIRECT]}\n"
       "proxy-groups: [{name: A, <<: *p}, {name: B, <<: *p}]\nrules: []\n",
       "proxy-groups: [{name: A, <<: &p {type: select, proxies: [DIRECT]}}, {name: B, <<: *p}]\nrules: []\n"},
      {"an anchor inside a carried node comes along",
       "base: &b {type: http, interval: 86400}\nrule-anchor:\n  domain: &d {<<: *b, behavior: domain}\n"
       "rule-providers:\n  a: {<<: *d, url: \"https://a.example/a.mrs\"}\n  b: {<<: *d, url: \"https://a.example/b.mrs\"}\n"
       "rules: [\"RULE-SET,a,DIRECT\"]\n",
       "rule-providers:\n  a: {<<: &d {<<: &b {type: http, interval: 86400}, behavior: domain}, url: "
       "\"https://a.example/a.mrs\"}\n  b: {<<: *d, url: \"https://a.example/b.mrs\"}\nrules: [\"RULE-SET,a,DIRECT\"]\n"},
      {"a whole section written as an alias",
       "list: &l [{name: A, type: direct}]\nproxies: *l\nrules: []\n",
       "proxies: &l [{name: A, type: direct}]\nrules: []\n"},
      {"a dropped key redefines an anchor the kept sections defined before",
       "proxy-groups: [&g {name: G, type: select, proxies: [DIRECT]}]\n"
       "later: &g {name: H, type: direct}\nproxies: [*g]\nrules: [\"MATCH,G\"]\n",
       "proxy-groups: [&g {name: G, type: select, proxies: [DIRECT]}]\nproxies: [&g {name: H, type: direct}]\n"
       "rules: [\"MATCH,G\"]\n"},
      {"aliases to anchors inside the kept sections stay as they are",
       "proxies: [&hk {name: HK, type: direct}, {<<: *hk, name: HK2}]\nrules: []\n",
       "proxies: [&hk {name: HK, type: direct}, {<<: *hk, name: HK2}]\nrules: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseImportedProfile(c.profile);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto sections = renderImportedProfileSections(*p);
    ASSERT_TRUE(sections.ok()) << sections.error().Message();
    EXPECT_EQ(*sections, c.sections);
    // This read sees the kept sections alone, so an alias whose anchor had stayed behind under a
    // dropped key would point to nothing.
    EXPECT_TRUE(parseImportedProfile(*sections).ok());
    EXPECT_EQ(KeptValue(*sections), KeptValue(c.profile));
  }

  // The retained DNS fields are a text of their own and carry what they use the same way.
  auto p = parseImportedProfile("base: &b 1.1.1.1\ndns: {listen: &l 0.0.0.0:53, nameserver: [*b, *b], fallback: [*l]}\n"
                                "rules: []\n");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // "listen" is removed as a gateway field, yet the anchor &l on its value is used by "fallback",
  // so the value moves there together with the anchor. Of the two uses of *b the first becomes the
  // node and the second stays an alias.
  EXPECT_EQ(p->dnsResolverFields, "nameserver: [&b 1.1.1.1, *b]\nfallback: [&l 0.0.0.0:53]\n");
}

// Ten levels of ten aliases each under `indent`: 10^10 nodes once expanded, a few hundred bytes written.
std::string AliasBomb(const std::string& indent) {
  // The indent decides which mapping the ten keys join: four spaces make them fields of a group,
  // inside a kept section, and two put them below a dropped key.
  std::string out = indent + "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; i++) {
    std::string item = "*l" + std::to_string(i - 1);
    out += indent + "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; j++) out += (j ? ", " : "") + item;
    out += "]\n";
  }
  return out;
}

// A list of n scalars anchored as &l under a dropped key, then a group that aliases it `uses` times
// and writes `written` scalars of its own.
std::string AliasedList(int n, int uses, int written = 0) {
  std::string out = "shared: &l [";
  for (int i = 0; i < n; i++) out += (i ? ", " : "") + std::string("x");
  out += "]\nproxy-groups:\n  - name: G\n    type: select\n    proxies: [DIRECT]\n";
  // Every use has a key of its own, as a repeated key would be refused before any alias is
  // counted. A use stands for n + 1 nodes, the list and its n scalars.
  for (int i = 0; i < uses; i++) out += "    x-" + std::to_string(i) + ": *l\n";
  if (written > 0) {
    out += "    x-own: [";
    for (int i = 0; i < written; i++) out += (i ? ", " : "") + std::string("y");
    out += "]\n";
  }
  return out + "rules: []\n";
}

// The proxy core expands every alias it reads; what expansion would add to the kept output is counted
// (not expanded) against the budget, carried anchors included.
TEST(ImportedProfile, AliasExpansionBudget) {
  // Each link wraps the one before in one more list, so the last is nested deeper than the reader
  // allows although no line of the text nests more than one list. The chain adds few nodes, so it
  // is the depth that gets it refused and not the count.
  std::string chain = "a0: &a0 [x]\n";
  for (int i = 1; i <= yaml::kMaxYAMLDepth + 1; i++) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  }
  // With 999 scalars a use stands for 1000 nodes: 100 uses make 100000 and pass, 101 make 101000
  // and fail. When the group also writes 150000 scalars, 150 uses stay within what is written,
  // while 151 make 151000, more than those scalars and the few hundred nodes around them. Only
  // what the kept output uses counts, so a bomb that nothing kept refers to is accepted.
  struct Case {
    std::string name;
    std::string profile;
    std::string error;  // empty: accepted
  } cases[] = {
      {"bomb inside a kept section",
       "proxy-groups:\n  - name: G\n    type: select\n    proxies: [DIRECT]\n" + AliasBomb("    ") + "rules: []\n",
       "yaml: document contains excessive aliasing"},
      {"bomb under a dropped key that a kept section uses",
       "x-bomb:\n" + AliasBomb("  ") + "proxy-groups: [{name: G, type: select, proxies: [DIRECT], x: *l9}]\nrules: []\n",
       "yaml: document contains excessive aliasing"},
      {"bomb under a dropped key that nothing kept uses", "x-bomb:\n" + AliasBomb("  ") + "rules: []\n", ""},
      {"bomb in the retained DNS fields", "x-bomb:\n" + AliasBomb("  ") + "dns: {nameserver: *l9}\nrules: []\n",
       "dns: dns resolver fields: yaml: document contains excessive aliasing"},
      {"just within the budget", AliasedList(999, 100), ""},
      {"just over the budget", AliasedList(999, 101), "yaml: document contains excessive aliasing"},
      {"a large profile may add by aliases as much as it writes", AliasedList(999, 150, 150000), ""},
      {"but not more", AliasedList(999, 151, 150000), "yaml: document contains excessive aliasing"},
      {"alias inside its own anchor",
       "proxy-groups: [&g {name: G, type: select, proxies: [DIRECT], x-self: *g}]\nrules: []\n",
       "yaml: document contains excessive aliasing"},
      {"nested deeper than the reader allows through aliases",
       chain + "proxy-groups: [{name: G, type: select, proxies: [DIRECT], x: *a" + std::to_string(yaml::kMaxYAMLDepth + 1) +
           "}]\nrules: []\n",
       "yaml: document contains excessive aliasing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseImportedProfile(c.profile);
    if (c.error.empty()) {
      EXPECT_TRUE(p.ok()) << p.error().Message();
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
}

// The proxy core reads a null section as an empty one.
TEST(ImportedProfile, NullSectionsReadAsEmpty) {
  // The kind of the empty value follows the section: a list for proxies, proxy-groups and rules, a
  // mapping for the providers and hosts. An absent value, "~", "null" and "Null" all count as
  // null, and a comment after the value is kept.
  struct Case {
    const char* profile;
    const char* sections;
  } cases[] = {
      {"proxies:\nrules: []\n", "proxies: []\nrules: []\n"},
      {"proxies: null\nproxy-groups: ~ # none yet\nrules: ~\n", "proxies: []\nproxy-groups: [] # none yet\nrules: []\n"},
      {"proxy-providers:\nrule-providers: ~\nhosts: Null\nrules: [\"MATCH,DIRECT\"]\n",
       "proxy-providers: {}\nrule-providers: {}\nhosts: {}\nrules: [\"MATCH,DIRECT\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto p = parseImportedProfile(c.profile);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    auto sections = renderImportedProfileSections(*p);
    ASSERT_TRUE(sections.ok());
    EXPECT_EQ(*sections, c.sections);
    auto in = InspectImportedProfile(c.profile);
    ASSERT_TRUE(in.ok()) << in.error().Message();
  }
  // Composition adds to the section in place, as to any empty one.
  auto p = parseImportedProfile("proxies:\nrules: ~\n");
  ASSERT_TRUE(p.ok());
  // The section exists, so this returns its node and adds nothing to the order. The push below
  // shows in the rendered text only because the null was replaced by a list that the profile
  // itself holds.
  yaml::YAMLNodePtr proxies = ensureImportedSection(*p, "proxies", yaml::YAMLKind::kSequence, yaml::kSeqTag);
  proxies->content.push_back(yaml::mappingNode({yaml::stringNode("name"), yaml::stringNode("A")}));
  EXPECT_EQ(*renderImportedProfileSections(*p), "proxies:\n  - name: A\nrules: []\n");
}

// A profile over the reader's limit is refused without a byte of it being read.
TEST(ImportedProfile, OversizedProfileIsRefusedUnread) {
  std::string dir = ::testing::TempDir() + "imported_profile_oversized";
  ASSERT_TRUE(base::MkdirAll(dir, 0755).ok());
  std::string path = dir + "/profile.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(path, "rules: []\n", 0644).ok());
  // Sparse: the size costs no disk.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(yaml::kMaxYAMLInputBytes + 1)), 0);
  // Non-blocking, so that the read at the end returns at once when no event is waiting instead of
  // hanging the test.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added only once the file has been written and extended, so the events can come from the load
  // alone. IN_ACCESS reports reads of the content; looking up the size does not trigger it.
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_ACCESS), 0);

  auto p = loadImportedProfile(path);
  ASSERT_FALSE(p.ok());
  // The limit is 64 * 1024 * 1024 = 67108864 bytes and the file is one byte longer. The error
  // carries the "parse" prefix although nothing was parsed, as the size check gives the same error
  // as the reader.
  EXPECT_EQ(p.error().Message(), "parse imported mihomo profile: yaml: input of 67108865 bytes exceeds the limit of "
                                 "67108864 bytes");
  char events[4096];
  // A negative result means that no event was queued. A read of the profile would have left an
  // IN_ACCESS event here and made the result positive.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the profile was read";
  ::close(watch);
  ::unlink(path.c_str());
}

// The real profiles anchor shared settings under dropped top-level keys: what they use is carried
// into the kept sections, which read back alone and mean what the profile meant.
TEST(ImportedProfile, CorpusProfiles) {
  for (const char* name : {"anchors-flow-rulesets", "providers-tun"}) {
    SCOPED_TRACE(name);
    auto bytes = base::ReadFile(YAMLRoundTripDir() + "/" + name + ".yaml");
    ASSERT_TRUE(bytes.ok());
    auto p = parseImportedProfile(*bytes);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->inventory.proxyGroups.size(), 19u);
    EXPECT_EQ(p->inventory.ruleProviderNames.size(), 27u);
    auto sections = renderImportedProfileSections(*p);
    ASSERT_TRUE(sections.ok()) << sections.error().Message();
    // The merge that uses the anchor first now holds the anchored mapping itself, which shows that
    // it was carried in from outside the kept sections.
    EXPECT_THAT(*sections, ::testing::HasSubstr("<<: &select {type: select"));
    auto again = parseImportedProfile(*sections);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // The texts differ, since keys were dropped and anchors moved, so the comparison is of the
    // expanded values.
    EXPECT_EQ(KeptValue(*sections), KeptValue(*bytes));
  }
  auto bytes = base::ReadFile(TestdataDir() + "/profiles/anchored-inside.yaml");
  ASSERT_TRUE(bytes.ok());
  // This profile goes through the inspection, which reports the same lists from the text without
  // rendering it, and also whether the rules end in MATCH.
  auto in = InspectImportedProfile(*bytes);
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->ProxyGroups.size(), 19u);
  EXPECT_EQ(in->RuleProviders.size(), 27u);
  EXPECT_TRUE(in->TerminalMatch);
}

}  // namespace
}  // namespace nimbrel::mihomo
