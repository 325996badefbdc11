/*
 * Exercises composition, import and the editor helpers through their public results: the profile
 * text, the ordered change fields and the exact warnings and errors. Most composition tests lay a
 * small document over the shared kProfile, and tests that need another inherited shape write their
 * own profile. Warning and change order is asserted on purpose, so moving a step in
 * ComposeCustomDNS can fail a test here even when the profile stays the same.
 */
#include "internal/mihomo/compose/custom_dns_compose.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

// Fixes the schema version at 1, so the tests vary only the YAML and the enabled state.
CustomDNSDocument Doc(std::string yaml, bool enabled = true) { return {1, enabled, std::move(yaml)}; }

// The texts of a list under "dns" of a composed profile.
std::vector<std::string> DNSList(const std::string& profile, std::string_view field) {
  std::vector<std::string> out;
  auto root = yaml::decodeSingleYAMLMapping(profile);
  // A decode failure comes back as a list item, so the comparison in the test fails and shows the
  // reason.
  if (!root.ok()) return {"<decode: " + root.error().Message() + ">"};
  auto list = customValue(customValue(*root, "dns"), field);
  // A missing field and an empty list look the same to the caller.
  if (!list) return out;
  for (const auto& item : list->content) out.push_back(yaml::resolveAlias(item)->value);
  return out;
}

// Keeps the order of the changes, which the tests compare as well.
std::vector<std::string> Fields(const std::vector<CustomDNSChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.Field);
  return out;
}

constexpr std::string_view kProfile =
    "proxies:\n"
    "  - {name: hk, type: ss, server: hk.node.test, port: 1}\n"
    "hosts:\n"
    "  NAS.Home.Test: 192.168.1.5\n"
    "dns:\n"
    "  nameserver: [1.1.1.1]\n"
    "  fake-ip-filter: [a.test, b.test]\n"
    "  nameserver-policy:\n"
    "    +.corp.test: [10.0.0.53]\n"
    "rules:\n"
    "  - MATCH,hk\n";

TEST(ComposeCustomDNS, DisabledDocumentDropsAnOldRecordOnly) {
  // Appends a record as an earlier composition would have left it. The disabled document has to
  // remove it without listing a change.
  std::string with = std::string(kProfile) + "x-nimbrel-custom-dns:\n  schema-version: 1\n  enabled: true\n  yaml: 'hosts: {}'\n";
  auto r = ComposeCustomDNS(with, Doc("hosts: {}\ndns: {}\n", false));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ProfileYAML.find("x-nimbrel-custom-dns"), std::string::npos);
  EXPECT_TRUE(r->Changes.empty());
  EXPECT_TRUE(r->Warnings.empty());
  EXPECT_EQ(r->Digest, base::Sha256Hex(r->ProfileYAML));

  r = ComposeCustomDNS(kProfile, Doc("hosts: {}\ndns: {}\n", false));
  ASSERT_TRUE(r.ok());
  // With no record to remove, the text comes back byte for byte and is not encoded anew.
  EXPECT_EQ(r->ProfileYAML, kProfile);
}

TEST(ComposeCustomDNS, HostsReplaceInheritedKeyAndForceUseHosts) {
  // One custom key matches NAS.Home.Test apart from case and the other is new, so one run covers
  // both replacing and appending.
  auto r = ComposeCustomDNS(kProfile, Doc("hosts:\n  nas.home.test: 192.168.1.6\n  new.test: 10.1.1.1\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(Fields(r->Changes),
            (std::vector<std::string>{"hosts.nas.home.test", "hosts.new.test", "dns.use-hosts"}));
  // Values are YAML texts and so end in a newline. The new entry further down has "" as its old
  // value.
  EXPECT_EQ(r->Changes[0].Before, "192.168.1.5\n");
  EXPECT_EQ(r->Changes[0].After, "192.168.1.6\n");
  EXPECT_EQ(r->Changes[0].Source, "custom-dns");
  EXPECT_EQ(r->Changes[1].Before, "");
  EXPECT_EQ(r->Changes[2].After, "true\n");
  EXPECT_NE(r->ProfileYAML.find("nas.home.test: 192.168.1.6"), std::string::npos) << r->ProfileYAML;
  // The custom spelling takes the place of the inherited key. Finding the old one would mean that
  // both entries were kept.
  EXPECT_EQ(r->ProfileYAML.find("NAS.Home.Test"), std::string::npos);
  EXPECT_NE(r->ProfileYAML.find("use-hosts: true"), std::string::npos);
  EXPECT_NE(r->ProfileYAML.find("x-nimbrel-custom-dns:"), std::string::npos);
  ASSERT_FALSE(r->Warnings.empty());
  EXPECT_TRUE(r->Warnings[0].starts_with("hosts is evaluated before upstream policy"));

  // The record reads back as the normalised document.
  auto rec = CustomDNSFromProfile(r->ProfileYAML);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  // The document had no "dns" section, and the recorded text has none either.
  EXPECT_EQ(rec->YAML, "hosts:\n  nas.home.test: 192.168.1.6\n  new.test: 10.1.1.1\n");

  // The custom document contradicts itself here: it brings hosts entries and switches hosts off.
  auto conflict = ComposeCustomDNS(kProfile, Doc("hosts:\n  a.test: 1.1.1.1\ndns:\n  use-hosts: false\n"));
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().Message(), "dns.use-hosts: false conflicts with custom hosts");
}

TEST(ComposeCustomDNS, InheritedHostsThatIsNotAMappingIsRefused) {
  // Appending pairs to a list would corrupt it, so the composition has to stop with an error.
  auto r = ComposeCustomDNS("hosts: [1.1.1.1]\nrules: []\n", Doc("hosts:\n  a.test: 1.1.1.1\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "inherited hosts must be a mapping");
}

TEST(ComposeCustomDNS, FakeIPFilterMerge) {
  // b.test is in both lists and stays once, at its inherited place. C.test is new and is appended
  // in lower case.
  auto r = ComposeCustomDNS(kProfile, Doc("dns:\n  fake-ip-filter: [b.test, C.test]\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(DNSList(r->ProfileYAML, "fake-ip-filter"), (std::vector<std::string>{"a.test", "b.test", "c.test"}));
  EXPECT_EQ(Fields(r->Changes), (std::vector<std::string>{"dns.fake-ip-filter"}));
  EXPECT_TRUE(r->Warnings.empty());

  // In rule mode the order turns round: both custom rules come before the inherited one, which the
  // custom MATCH then keeps from being reached.
  std::string rule =
      "dns:\n  fake-ip-filter-mode: rule\n  fake-ip-filter: ['DOMAIN,r2.test,real-ip']\nrules: []\n";
  r = ComposeCustomDNS(rule, Doc("dns:\n  fake-ip-filter: ['DOMAIN,r1.test,fake-ip', 'MATCH,real-ip']\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(DNSList(r->ProfileYAML, "fake-ip-filter"),
            (std::vector<std::string>{"DOMAIN,r1.test,fake-ip", "MATCH,real-ip", "DOMAIN,r2.test,real-ip"}));
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"custom MATCH shadows inherited fake-ip-filter rules"}));

  auto early = ComposeCustomDNS(rule, Doc("dns:\n  fake-ip-filter: ['MATCH,real-ip', 'DOMAIN,r1.test,fake-ip']\n"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "dns.fake-ip-filter (line 2): MATCH must be the last custom rule");
}

TEST(ComposeCustomDNS, FakeIPFilterModeChange) {
  // The profile is in blacklist mode by default, so asking for whitelist without a list leaves no
  // usable filter.
  auto r = ComposeCustomDNS(kProfile, Doc("dns:\n  fake-ip-filter-mode: whitelist\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dns.fake-ip-filter: changing mode requires an explicit complete filter list");

  r = ComposeCustomDNS(kProfile, Doc("dns:\n  fake-ip-filter-mode: whitelist\n  fake-ip-filter: [x.test]\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // a.test and b.test are gone: under a changed mode the custom list stands alone.
  EXPECT_EQ(DNSList(r->ProfileYAML, "fake-ip-filter"), (std::vector<std::string>{"x.test"}));
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{"fake-ip-filter mode changed: inherited mode and filter list are replaced"}));
  // The filter comes before the mode, although the document has them the other way round, because
  // the list is merged ahead of the other fields.
  EXPECT_EQ(Fields(r->Changes), (std::vector<std::string>{"dns.fake-ip-filter", "dns.fake-ip-filter-mode"}));

  // The mode is unchanged, so the inherited value would have to be joined with the custom list,
  // and a lone string cannot be.
  auto inheritedScalar = ComposeCustomDNS("dns:\n  fake-ip-filter: a.test\nrules: []\n",
                                          Doc("dns:\n  fake-ip-filter: [b.test]\n"));
  ASSERT_FALSE(inheritedScalar.ok());
  EXPECT_EQ(inheritedScalar.error().Message(), "inherited dns.fake-ip-filter must be a list");
}

TEST(ComposeCustomDNS, PolicyDomainReplacedAndFieldsReplaced) {
  // Mixes the two ways a field is laid over: the policy is merged by domain, while the nameserver
  // lists are replaced whole.
  auto r = ComposeCustomDNS(kProfile, Doc("dns:\n  nameserver-policy:\n    +.Corp.Test: [10.9.9.9]\n"
                                          "  nameserver: [tls://9.9.9.9]\n  direct-nameserver: [8.8.8.8]\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The policy appears twice, first for the domain and then for the field. The others appear once,
  // in document order.
  EXPECT_EQ(Fields(r->Changes),
            (std::vector<std::string>{"dns.nameserver-policy.+.corp.test", "dns.nameserver-policy",
                                      "dns.nameserver", "dns.direct-nameserver"}));
  EXPECT_EQ(r->Changes[0].Before, "[10.0.0.53]\n");
  EXPECT_EQ(DNSList(r->ProfileYAML, "nameserver"), (std::vector<std::string>{"tls://9.9.9.9"}));
  // The document has no hosts, so the general hosts warning is absent and this is the only one.
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{
                             "direct-nameserver may resolve again when connecting; "
                             "direct-nameserver-follow-policy=false"}));
}

TEST(ComposeCustomDNS, DirectNameserverWarningOnlyForAListWithItems) {
  const struct {
    const char* profile_dns;
    bool warned;
  } cases[] = {
      {"  direct-nameserver: [8.8.8.8]\n", true},
      {"  direct-nameserver: []\n", false},
      {"  direct-nameserver: 8.8.8.8\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string profile = std::string("dns:\n  enable: true\n") + c.profile_dns + "rules: []\n";
    // The document sets only hosts, so the direct-nameserver value judged is the inherited one.
    // Hosts add a warning of their own, which is why the loop searches for a prefix and does not
    // compare the whole list.
    auto r = ComposeCustomDNS(profile, Doc("hosts:\n  a.test: 10.0.0.1\n"));
    ASSERT_TRUE(r.ok()) << c.profile_dns << r.error().Message();
    bool warned = false;
    for (const auto& w : r->Warnings) warned = warned || w.starts_with("direct-nameserver may resolve again");
    EXPECT_EQ(warned, c.warned) << c.profile_dns;
  }
}

TEST(ComposeCustomDNS, NodeAndLocalWarnings) {
  auto r = ComposeCustomDNS(kProfile, Doc("hosts:\n  '*.node.test': 10.0.0.1\n  printer.local: 10.0.0.2\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The general hosts warning comes first, followed by the node match and the .local note. The
  // wildcard covers hk.node.test, the server of the profile's only proxy.
  ASSERT_EQ(r->Warnings.size(), 3u);
  EXPECT_EQ(r->Warnings[1], "custom hosts \"*.node.test\" matches node \"hk\" (hk.node.test)");
  EXPECT_EQ(r->Warnings[2],
            ".local names may use macOS mDNS and bypass unicast DNS; this feature does not manage mDNS");
}

TEST(ComposeCustomDNS, AliasCycleInMergedHosts) {
  // Neither side is a cycle alone. Only the merged hosts hold a.test -> b.test and b.test ->
  // a.test together.
  auto r = ComposeCustomDNS("hosts:\n  b.test: a.test\nrules: []\n", Doc("hosts:\n  a.test: b.test\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "custom hosts alias cycle or excessive depth at \"b.test\"");
}

// The composition reads the source like the gateway does: a provider path merged in from an anchor
// is checked like a written one, whether the document is enabled or not.
TEST(ComposeCustomDNS, ProviderPathThroughAMergeKeyIsRefused) {
  // The path is written under a proxy and reaches the provider only through the merge key, so a
  // check that read just the provider's own keys would miss it.
  constexpr std::string_view source =
      "proxies: [{name: A, type: direct, x: &b {path: ../../x}}]\nrule-providers: {r: {<<: *b}}\nrules: []\n";
  // The two states take different routes, since a disabled document returns before any merging.
  // Both have to end in the same error.
  for (bool enabled : {true, false}) {
    auto r = ComposeCustomDNS(source, Doc("hosts:\n  a.test: 1.1.1.1\n", enabled));
    ASSERT_FALSE(r.ok()) << enabled;
    EXPECT_EQ(r.error().Message(),
              "rule-providers: provider \"r\" path \"../../x\" must stay inside the profile folder");
  }
}

TEST(ImportCustomHosts, Cases) {
  // Covers a comment line, a trailing comment, a CRLF line end, a trailing dot, mixed case and a
  // blank line in one input.
  auto hosts = importCustomHosts("# comment\n10.0.0.1 a.test B.test.  # trailing\r\n10.0.0.2 a.test\n10.0.0.1 b.test\n\n");
  ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
  // b.test became a list when it was met again, but its address was the same, so the list has one
  // item.
  EXPECT_EQ(yaml::encodeYAMLNode(*hosts).value_or(""),
            "hosts:\n  a.test:\n    - 10.0.0.1\n    - 10.0.0.2\n  b.test:\n    - 10.0.0.1\n");

  struct Case {
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      {"10.0.0.1\n", "hosts line 1: expected IP and one or more names"},
      {"\nfe80::1%en0 a.test\n", "hosts line 2: expected literal IPv4 or IPv6"},
      {"a.test 10.0.0.1\n", "hosts line 1: expected literal IPv4 or IPv6"},
      {"10.0.0.1 *.test\n", "hosts line 1: use ASCII/punycode domain names and whole-label wildcards: \"*.test\""},
  };
  for (const auto& c : cases) {
    auto r = importCustomHosts(c.data);
    EXPECT_EQ(r.ok() ? "<ok>" : r.error().Message(), c.message) << c.data;
  }
  EXPECT_EQ(importCustomHosts(std::string("10.0.0.1 a.test\xff")).error().Message(), "hosts file must be UTF-8");
  // One byte over the limit. The text is a single comment with no entries, so only its size can be
  // the reason for the refusal.
  EXPECT_EQ(importCustomHosts(std::string((2 << 20) + 1, '#')).error().Message(), "hosts file exceeds 2 MiB");
}

TEST(ImportCustomDNS, ReplacesWholeSections) {
  CustomDNSDocument current{1, true, "hosts:\n  old.test: 1.1.1.1\ndns:\n  nameserver: [1.1.1.1]\n"};
  auto r = ImportCustomDNS(current, "hosts", "10.0.0.1 new.test\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The old host is gone and the "dns" section is untouched, because the import covers only
  // "hosts".
  EXPECT_EQ(r->Document.YAML, "hosts:\n  new.test: 10.0.0.1\ndns:\n  nameserver: [1.1.1.1]\n");
  EXPECT_TRUE(r->Document.Enabled);
  EXPECT_EQ(r->Sections, (std::vector<std::string>{"hosts"}));

  // An empty file is a valid import and empties the section.
  r = ImportCustomDNS(current, "hosts", "");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Document.YAML, "hosts: {}\ndns:\n  nameserver: [1.1.1.1]\n");

  r = ImportCustomDNS(current, "yaml", "dns:\n  nameserver: [9.9.9.9]\n");
  ASSERT_TRUE(r.ok());
  // The reverse case: a YAML body with only "dns" leaves the hosts alone.
  EXPECT_EQ(r->Document.YAML, "hosts:\n  old.test: 1.1.1.1\ndns:\n  nameserver: [9.9.9.9]\n");

  auto bad = ImportCustomDNS(current, "json", "{}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "import format must be hosts or yaml");
}

TEST(CustomDNSEditorHelpers, CountsSectionAndChanges) {
  // The second number adds one entry from each of the two policy fields.
  EXPECT_EQ(CustomDNSCounts(Doc("hosts:\n  a.test: 1.1.1.1\n  b.test: 1.1.1.1\ndns:\n  nameserver-policy:\n"
                                "    c.test: 1.1.1.1\n  proxy-server-nameserver-policy:\n    d.test: 1.1.1.1\n")),
            (std::pair<int, int>{2, 2}));
  // An unknown top-level key makes the document fail to parse, which counts as no entries.
  EXPECT_EQ(CustomDNSCounts(Doc("nonsense: 1\n")), (std::pair<int, int>{0, 0}));

  EXPECT_EQ(CustomDNSProfileSection("rules: []\n"), "{}\n");
  // The profile has "dns" first, but the result puts "hosts" first.
  EXPECT_EQ(CustomDNSProfileSection("dns: {a: 1}\nrules: []\nhosts: {b: 2}\n"), "hosts: {b: 2}\ndns: {a: 1}\n");
  EXPECT_EQ(CustomDNSProfileSection("- x\n"), "");

  // The "dns" section is the same on both sides and adds nothing. In "hosts", a has a new value
  // and b did not exist before.
  auto changes = CustomDNSSectionChanges("hosts: {a: 1}\ndns: {x: 1}\n", "hosts: {a: 2, b: 3}\ndns: {x: 1}\n", "overlay");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (CustomDNSChange{"hosts.a", "1\n", "2\n", "overlay"}));
  EXPECT_EQ(changes[1], (CustomDNSChange{"hosts.b", "", "3\n", "overlay"}));
  // An unreadable new profile gives no changes, while an unreadable old one makes the single host
  // count as new.
  EXPECT_TRUE(CustomDNSSectionChanges("hosts: {a: 1}\n", ": : :", "x").empty());
  EXPECT_EQ(CustomDNSSectionChanges("- x", "hosts: {a: 1}\n", "x").size(), 1u);
}

}  // namespace
}  // namespace nimbrel::mihomo
