/*
 * Checks how DNS resolver targets are listed, parsed, copied, recorded and edited, by running
 * small YAML texts through the functions and comparing paths, fields, messages and re-encoded
 * output. Root turns text into a tree, and Encode turns a tree back into text, so edits made in
 * place can be compared as strings. The record tests capture a source from a profile, store it
 * with ToYAML and capture it again, or refresh its origins against a changed "dns" mapping. Error
 * messages are compared word for word, so rewording one in the library means changing its expected
 * text here.
 */
#include "internal/mihomo/compose/dns_targets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;

// Uses EXPECT rather than ASSERT because a gtest ASSERT can't stand in a function that returns a
// value. After a failed parse the caller carries on with nullptr.
yaml::YAMLNodePtr Root(std::string_view text) {
  auto r = yaml::decodeSingleYAMLMapping(text);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

// A failed encoding gives "", so a comparison with non-empty expected text fails as well.
std::string Encode(const yaml::YAMLNodePtr& n) {
  auto r = yaml::encodeYAMLNode(n);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(DNSTargets, ListsPathsAndPurposes) {
  // The policy section comes before proxy-server-nameserver because a YAML anchor must be defined
  // before the alias that uses it.
  auto root = Root(R"(dns:
  nameserver: [1.1.1.1, "tls://8.8.4.4:853"]
  fallback: 8.8.8.8
  nameserver-policy:
    "geosite:cn": [223.5.5.5, 119.29.29.29]
    plain: &p 9.9.9.9
  proxy-server-nameserver: *p
)");
  auto targets = dnsTargets(dnsValue(root, "dns"));
  ASSERT_TRUE(targets.ok()) << targets.error().Message();
  std::vector<std::string> got;
  for (const auto& t : *targets) got.push_back(t.field + " " + t.purpose + " " + t.node->value);
  // The order follows kDNSResolverFields, not the text: proxy-server-nameserver is listed before
  // the policies although it is written last. List items carry an index, a lone scalar has none,
  // and the alias *p yields the text of its anchor.
  EXPECT_THAT(got, ::testing::ElementsAre("dns.nameserver[0] nameserver 1.1.1.1",
                                          "dns.nameserver[1] nameserver tls://8.8.4.4:853",
                                          "dns.fallback fallback 8.8.8.8",
                                          "dns.proxy-server-nameserver proxy-server-nameserver 9.9.9.9",
                                          "dns.nameserver-policy[\"geosite:cn\"][0] nameserver-policy 223.5.5.5",
                                          "dns.nameserver-policy[\"geosite:cn\"][1] nameserver-policy 119.29.29.29",
                                          "dns.nameserver-policy[\"plain\"] nameserver-policy 9.9.9.9"));
  // A profile without a "dns" section leads here, since dnsValue gives nullptr for a missing key.
  // It counts as success, not as an error.
  EXPECT_TRUE(dnsTargets(nullptr).ok());
}

TEST(DNSTargets, Messages) {
  // The unquoted 53, 5 and 1 are YAML integers, so they are refused where a string is required. A
  // field present without a value is refused too, not skipped. An index of [1] in a message shows
  // that item 0 was accepted, and a quote inside a policy key stays escaped in the path.
  struct Case {
    const char* dns;
    const char* error;
  } cases[] = {
      {"dns: 5\n", "dns must be a mapping"},
      {"dns:\n  nameserver: [1.1.1.1, 53]\n", "dns.nameserver[1] must be a DNS resolver string"},
      {"dns:\n  nameserver: {a: b}\n", "dns.nameserver must be a resolver string or sequence"},
      {"dns:\n  nameserver-policy: [a]\n", "dns.nameserver-policy must be a mapping"},
      {"dns:\n  nameserver-policy: {1: x}\n", "dns.nameserver-policy policy key must be a string"},
      {"dns:\n  fallback:\n", "dns.fallback must be a resolver string or sequence"},
      {"dns:\n  nameserver-policy: {\"a\\\"b\": [x, 5]}\n",
       "dns.nameserver-policy[\"a\\\"b\"][1] must be a DNS resolver string"},
  };
  for (const auto& c : cases) {
    auto root = Root(c.dns);
    auto r = dnsTargets(dnsValue(root, "dns"));
    ASSERT_FALSE(r.ok()) << c.dns;
    EXPECT_EQ(r.error().Message(), c.error) << c.dns;
  }
}

TEST(DNSAddress, ReadsResolverTexts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    bool ip;
    const char* zone;
    bool simple;
  } cases[] = {
      {"1.1.1.1", "udp", "1.1.1.1", "53", true, "", true},
      {"tcp://[::1]:5353", "tcp", "::1", "5353", true, "", true},
      {"tls://1.1.1.1", "tls", "1.1.1.1", "853", true, "", false},
      {"https://1.1.1.1/dns-query", "https", "1.1.1.1", "443", true, "", false},
      {"udp://[fe80::1%25en0]:53", "udp", "fe80::1%en0", "53", true, "en0", false},
      {"dns.google", "udp", "dns.google", "53", false, "", false},
      {"udp://::1", "udp", ":", "1", false, "", false},
      {"quic://dns.adguard.com", "quic", "dns.adguard.com", "853", false, "", false},
      {"8.8.8.8#Proxy", "udp", "8.8.8.8", "53", true, "", false},
      {"udp://1.1.1.1:0", "udp", "1.1.1.1", "0", true, "", false},
      {"127.0.0.1:1053", "udp", "127.0.0.1", "1053", true, "", true},
      {"dhcp://system", "dhcp", "system", "", false, "", false},
  };
  for (const auto& c : cases) {
    dnsAddress a = parseDNSAddress(c.text);
    EXPECT_EQ(a.scheme, c.scheme) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.ip.has_value(), c.ip) << c.text;
    EXPECT_EQ(a.zone, c.zone) << c.text;
    EXPECT_EQ(a.simple, c.simple) << c.text;
  }
  // A non-numeric port, an unclosed bracket, a space and a broken percent escape each give the
  // empty address. Even the scheme, readable in all four, is not kept.
  for (const char* bad : {"udp://1.1.1.1:x", "udp://[::1", "udp://a b", "udp://%zz"}) {
    dnsAddress a = parseDNSAddress(bad);
    EXPECT_TRUE(a.host.empty() && a.port.empty() && a.scheme.empty() && !a.ip && !a.simple) << bad;
  }
}

TEST(DNSCopy, ExpandsAliasesWithinLimits) {
  auto root = Root("dns:\n  a: &x [1, 2]\n  b: *x\n");
  auto copy = copyDNSNode(yaml::mappingValue(root, "dns"));
  ASSERT_TRUE(copy.ok());
  // Neither &x nor *x appears in the output: the copy holds the list twice and no longer depends
  // on an anchor.
  EXPECT_EQ(Encode(*copy), "a: [1, 2]\nb: [1, 2]\n");

  // The list contains itself, so expanding it would never end. This has its own message, separate
  // from the size limit below.
  root = Root("dns:\n  nameserver: &a [x, *a]\n");
  auto r = copyDNSNode(yaml::mappingValue(root, "dns"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "recursive DNS YAML alias is not supported");

  // 200 aliases to a list of 1000 items.
  std::string bomb = "dns:\n  big: &b [";
  // Only the first item goes without a leading comma. About 1,200 written items would expand to
  // 200 * 1000 = 200,000 copied ones.
  for (int i = 0; i < 1000; i++) bomb += i ? ",x" : "x";
  bomb += "]\n  many: [";
  for (int i = 0; i < 200; i++) bomb += i ? ",*b" : "*b";
  bomb += "]\n";
  r = copyDNSNode(yaml::mappingValue(Root(bomb), "dns"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "DNS YAML alias expansion exceeds the supported limit");
}

// Has the form validDNSDigest asks for, so a case using it fails for the reason it is meant to
// test and not for its digest.
const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(DNSSource, CapturesFromTheSource) {
  std::string raw = R"(dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver: [127.0.0.1:1053, 1.1.1.1]
x-nimbrel-dns-services:
  - {field: "dns.nameserver[0]", target: "127.0.0.1:1053", service: self}
)";
  auto got = captureDNSSource(Root(raw), raw);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->stored);
  const auto& rec = got->record;
  EXPECT_EQ(rec.Version, 1);
  // The digest covers the raw text, not the tree, so both arguments must come from the same
  // profile.
  EXPECT_EQ(rec.SourceDigest, base::Sha256Hex(raw));
  EXPECT_TRUE(rec.Enabled);
  EXPECT_EQ(rec.Listen, "0.0.0.0:1053");
  ASSERT_EQ(rec.Origins.size(), 2u);
  EXPECT_EQ(rec.Origins.at("dns.nameserver[0]").Source, "subscription");
  EXPECT_EQ(rec.Origins.at("dns.nameserver[0]").Digest, rec.SourceDigest);
  ASSERT_EQ(rec.Services.size(), 1u);
  EXPECT_EQ(rec.Services[0].Service, "self");

  // The stored form reads back into the same record.
  auto root = yaml::mappingNode({});
  // The new root holds the record alone, with no "dns" section, so the origins read back can only
  // come from the stored record.
  yaml::setPreparedField(root, kDNSSourceKey, rec.ToYAML());
  std::string text = Encode(root);
  auto again = captureDNSSource(Root(text), text);
  ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << text;
  EXPECT_TRUE(again->stored);
  // The digest is still that of the first raw text, not of the text just captured: a stored record
  // keeps naming its original source.
  EXPECT_EQ(again->record.SourceDigest, rec.SourceDigest);
  EXPECT_EQ(again->record.Origins.at("dns.nameserver[1]"), rec.Origins.at("dns.nameserver[1]"));
  EXPECT_EQ(again->record.Services, rec.Services);
}

TEST(DNSSource, Messages) {
  std::string stored = std::string("x-nimbrel-dns-source:\n  version: 1\n  source-digest: ") + kDigest + "\n";
  struct Case {
    std::string profile;
    const char* error;
  } cases[] = {
      {"x-nimbrel-dns-source:\n  version: 2\n  source-digest: " + std::string(kDigest) + "\n",
       "invalid DNS source metadata version or digest"},
      {"x-nimbrel-dns-source:\n  version: 1\n  source-digest: ABC\n", "invalid DNS source metadata version or digest"},
      {stored + "  extra: 1\n",
       "DNS source metadata: yaml: unmarshal errors:\n  line 3: field extra not found in type dnsSourceMetadata"},
      {stored + "x-nimbrel-dns-services: []\n",
       "DNS declarations must be stored in either the original source or its metadata, not both"},
      {"x-nimbrel-dns-services:\n  - {field: \"dns.nameserver[0]\", target: a, service: Self}\n",
       "invalid or duplicate DNS service declaration for dns.nameserver[0]"},
      {"x-nimbrel-dns-services:\n  - {field: dnsnameserver, target: a, service: self}\n",
       "invalid or duplicate DNS service declaration for dnsnameserver"},
      {"x-nimbrel-dns-services:\n  - {field: dns.a, target: a, service: self}\n  - {field: dns.a, target: a, "
       "service: independent}\n",
       "invalid or duplicate DNS service declaration for dns.a"},
      {"dns:\n  listen: [a]\n", "dns.listen must be a string"},
      {"dns:\n  enable: maybe\n", "dns.enable: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"dns:\n  nameserver: {a: b}\n", "dns.nameserver must be a resolver string or sequence"},
  };
  for (const auto& c : cases) {
    auto r = captureDNSSource(Root(c.profile), c.profile);
    ASSERT_FALSE(r.ok()) << c.profile;
    EXPECT_EQ(r.error().Message(), c.error) << c.profile;
  }
}

TEST(DNSSource, RefreshRecordsWhatChanged) {
  std::string raw = "dns:\n  nameserver: [1.1.1.1, 8.8.8.8]\n";
  auto got = captureDNSSource(Root(raw), raw);
  ASSERT_TRUE(got.ok());
  dnsSourceMetadata rec = got->record;
  std::string overlay_digest(64, 'e');
  // This is the content of "dns" itself, not a whole profile, yet the recorded paths still start
  // with "dns.".
  auto changed = Root("nameserver: [9.9.9.9, 8.8.8.8]\nfallback: 4.4.4.4\n");
  ASSERT_TRUE(refreshDNSOrigins(rec, changed, kOriginGlobalOverlay, overlay_digest).ok());
  // Refers into rec.Origins, so it is used only before the next refresh, which changes the map;
  // later checks look the entry up again.
  const auto& first = rec.Origins.at("dns.nameserver[0]");
  EXPECT_EQ(first.ToJson().dump(),
            R"({"target":"9.9.9.9","source":"global-overlay","digest":")" + overlay_digest +
                R"(","overrides":{"target":"1.1.1.1","source":"subscription","digest":")" + rec.SourceDigest + "\"}}");
  EXPECT_EQ(rec.Origins.at("dns.nameserver[1]").Source, "subscription");
  EXPECT_EQ(rec.Origins.at("dns.fallback").Source, "global-overlay");
  // The source had no fallback, so there is no earlier origin to override.
  EXPECT_FALSE(rec.Origins.at("dns.fallback").Overrides);
  // A second change keeps only one level of overrides.
  ASSERT_TRUE(refreshDNSOrigins(rec, Root("nameserver: [7.7.7.7]\n"), kOriginCustomDNS, "").ok());
  // The last mapping has a single target, so the origins of nameserver[1] and fallback are
  // dropped: three entries become one.
  EXPECT_EQ(rec.Origins.size(), 1u);
  EXPECT_EQ(rec.Origins.at("dns.nameserver[0]").Overrides->Target, "9.9.9.9");
  EXPECT_FALSE(rec.Origins.at("dns.nameserver[0]").Overrides->Overrides);
}

TEST(DNSSource, NeedsRecovery) {
  // The loopback address is enough; the profile need not declare a listener.
  EXPECT_TRUE(NeedsDNSSourceRecovery("dns:\n  nameserver: [127.0.0.1:1053]\nrules: []\n"));
  // The name localhost counts like a loopback address, whatever its letter case.
  EXPECT_TRUE(NeedsDNSSourceRecovery("dns:\n  fallback: tcp://LocalHost:53\n"));
  EXPECT_FALSE(NeedsDNSSourceRecovery("dns:\n  nameserver: [1.1.1.1]\n"));
  // The key's presence settles it, even with an empty record that has no version or digest.
  EXPECT_FALSE(NeedsDNSSourceRecovery(std::string("dns:\n  nameserver: [127.0.0.1]\nx-nimbrel-dns-source: {}\n")));
  // With only a bool to return, a profile that is not a mapping, or a resolver field of the wrong
  // shape, gives false and no error.
  EXPECT_FALSE(NeedsDNSSourceRecovery("- not a mapping\n"));
  EXPECT_FALSE(NeedsDNSSourceRecovery("dns:\n  nameserver: {a: 127.0.0.1}\n"));
}

TEST(DNSEditing, ReadinessProbe) {
  auto dns = Root("nameserver: [1.1.1.1]\n");
  ASSERT_TRUE(addDNSReadinessProbe(dns, "nimbrel-ready-x.invalid").ok());
  // The policy mapping did not exist, so the call created it at the end of the caller's own tree.
  EXPECT_EQ(Encode(dns), "nameserver: [1.1.1.1]\nnameserver-policy:\n  nimbrel-ready-x.invalid: rcode://success\n");
  // Adding the same name twice is an error, so a caller must add a probe only once per tree or
  // choose a new name.
  auto again = addDNSReadinessProbe(dns, "nimbrel-ready-x.invalid");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "managed DNS probe name collision");
  auto bad = addDNSReadinessProbe(Root("nameserver-policy: [a]\n"), "p");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nameserver-policy must be a mapping");
  // dnsField returns an existing value as it stands and creates missing ones at the end.
  auto m = Root("a: &x {k: v}\nb: *x\n");
  // Unlike dnsValue, dnsField hands back the alias unresolved. The kind and tag arguments matter
  // only when the key is missing.
  EXPECT_EQ(dnsField(m, "b", yaml::YAMLKind::kMapping, yaml::kMapTag)->kind, yaml::YAMLKind::kAlias);
  dnsField(m, "c", yaml::YAMLKind::kSequence, yaml::kSeqTag);
  EXPECT_EQ(Encode(m), "a: &x {k: v}\nb: *x\nc: []\n");
}

}  // namespace
}  // namespace nimbrel::mihomo
