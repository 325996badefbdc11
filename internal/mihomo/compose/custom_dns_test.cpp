/*
 * Pins down what custom DNS checking accepts, rewrites and refuses, down to the exact message and
 * line number. Many tests are tables that turn each result into one string, so success and failure
 * are compared in the same way. The limit tests build documents that reach or pass one bound while
 * staying small in other respects, so that the intended limit is the one reported. The last tests
 * cover the record stored in a profile and the JSON form.
 */
#include "internal/mihomo/compose/custom_dns.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

// Folds both outcomes into one string. An accepted document gives <ok>, which no expected message
// equals, so a case that wrongly passes shows up as a text mismatch.
std::string ParseError(std::string_view yaml) {
  auto r = parseCustomDNS(yaml);
  return r.ok() ? "<ok>" : r.error().Message();
}

// Submits an enabled document of schema version 1, so only the text varies. The prefix keeps a
// refusal from being taken for normalised YAML.
std::string Normalized(std::string_view yaml) {
  auto r = NormalizeCustomDNS({1, true, std::string(yaml)});
  return r.ok() ? r->YAML : "error: " + r.error().Message();
}

TEST(CustomDNSDocument, EmptyDocumentNormalisesToItselfWithoutDigest) {
  auto empty = EmptyCustomDNSDocument();
  auto n = NormalizeCustomDNS(empty);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, empty);
  EXPECT_EQ(CustomDNSDigest(empty), "");
}

TEST(CustomDNSDocument, DigestOfTheCompactJSONWithGoEscapes) {
  CustomDNSDocument doc{1, true, "hosts:\n  a.test: <&>\n"};
  // The digest covers the serialised form, so field order, spacing and escapes are part of it. The
  // raw literal hashes a backslash followed by n, not a line break, and <, & and > as
  // six-character escapes; leaving those bare would give another digest.
  EXPECT_EQ(CustomDNSDigest(doc),
            base::Sha256Hex(R"({"schema_version":1,"enabled":true,"yaml":"hosts:\n  a.test: \u003c\u0026\u003e\n"})"));
  doc.Enabled = false;
  EXPECT_EQ(CustomDNSDigest(doc), "");
}

TEST(CustomDNSDocument, SchemaVersionOtherThanOne) {
  auto r = NormalizeCustomDNS({2, true, "hosts: {}\n"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "unsupported custom DNS schema version 2");
}

TEST(ParseCustomDNS, Messages) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"", "custom DNS: profile is empty"},
      {"# only a comment\n", "custom DNS: profile is empty"},
      {"a: 1\n---\nb: 2\n", "custom DNS: multiple YAML documents are not supported"},
      {"- a\n", "custom DNS: top-level YAML must be a mapping"},
      {"{}", "custom DNS requires hosts or dns"},
      {"foo: {}\n", "foo (line 1): only hosts and dns are supported"},
      {"hosts: []\n", "hosts (line 1): must be a mapping"},
      {"hosts: {}\nhosts: {}\n", "hosts (line 2): duplicate key"},
      {"hosts:\n  a.test: ~\n", "yaml (line 2): unsupported tag or null value"},
      {"hosts:\n  a.test:\n  b.test: 1.1.1.1\n", "yaml (line 2): unsupported tag or null value"},
      {"hosts:\n  ? a.test\n", "yaml (line 2): unsupported tag or null value"},
      {"hosts:\n  a.test: !custom 1.1.1.1\n", "yaml (line 2): unsupported tag or null value"},
      {"hosts:\n  <<: {a.test: 1.1.1.1}\n", "yaml (line 2): unsupported tag or null value"},
      {"hosts:\n  '<<': 1.1.1.1\n",
       "yaml (line 2): mapping keys must be non-empty strings; merge keys are unsupported"},
      {"hosts:\n  1: 1.1.1.1\n",
       "yaml (line 2): mapping keys must be non-empty strings; merge keys are unsupported"},
      {"hosts:\n  A.Test.: 1.1.1.1\n  a.test: 2.2.2.2\n",
       "hosts.a.test (line 3): duplicate normalized domain"},
      {"hosts:\n  a*b.test: 1.1.1.1\n",
       "hosts (line 2): use ASCII/punycode domain names and whole-label wildcards: \"a*b.test\""},
      {"hosts:\n  -a.test: 1.1.1.1\n", "hosts (line 2): invalid domain name \"-a.test\""},
      {"hosts:\n  a.test: []\n", "hosts.a.test (line 2): IP list cannot be empty"},
      {"hosts:\n  a.test:\n    - b.test\n", "hosts.a.test (line 3): arrays may contain only IP addresses"},
      {"hosts:\n  a.test:\n    - 1\n", "hosts.a.test (line 3): expected an IP address or a domain alias"},
      {"hosts:\n  a.test: {b: c}\n", "hosts.a.test (line 2): expected an IP address or a domain alias"},
      {"hosts:\n  a.test: '*'\n",
       "hosts.a.test (line 2): use ASCII/punycode domain names and whole-label wildcards: \"*\""},
      {"dns:\n  listen: 0.0.0.0:53\n", "dns.listen (line 2): unsupported or gateway-owned field"},
      {"dns:\n  hosts: {}\n", "dns.hosts (line 2): unsupported or gateway-owned field"},
      {"dns:\n  prefer-h3: yes\n", "dns.prefer-h3 (line 2): must be true or false"},
      {"dns:\n  cache-algorithm: fifo\n", "dns.cache-algorithm (line 2): must be lru or arc"},
      {"dns:\n  fake-ip-filter-mode: list\n",
       "dns.fake-ip-filter-mode (line 2): must be blacklist, whitelist or rule"},
      {"dns:\n  nameserver: 1.1.1.1\n",
       "dns.nameserver (line 2): dns.nameserver (line 2): must be a list of strings"},
      {"dns:\n  nameserver:\n    - 1.1.1.1\n    - /etc/resolv.conf\n",
       "dns.nameserver (line 3): dns.nameserver (line 4): expected a DNS resolver, not a file or directive"},
      {"dns:\n  fallback:\n    - ' 1.1.1.1'\n",
       "dns.fallback (line 3): dns.fallback (line 3): expected a non-empty trimmed string"},
      {"dns:\n  fake-ip-filter:\n    - DOMAIN,a.test\n",
       "dns.fake-ip-filter (line 3): expected a domain filter or DOMAIN/DOMAIN-SUFFIX/DOMAIN-KEYWORD/MATCH "
       "rule with real-ip or fake-ip"},
      {"dns:\n  fake-ip-filter:\n    - GEOSITE,cn,fake-ip\n",
       "dns.fake-ip-filter (line 3): unsupported fake-ip-filter rule \"GEOSITE,cn,fake-ip\""},
      {"dns:\n  fake-ip-filter:\n    - DOMAIN-SUFFIX,a b,real-ip\n",
       "dns.fake-ip-filter (line 3): use ASCII/punycode domain names and whole-label wildcards: \"a b\""},
      {"dns:\n  nameserver-policy: []\n", "dns.nameserver-policy (line 2): must be a mapping"},
      {"dns:\n  nameserver-policy:\n    a.test: file:/x\n",
       "dns.nameserver-policy.a.test (line 3): expected a DNS resolver, not a file or directive"},
      {"dns:\n  proxy-server-nameserver-policy:\n    'a..test': 1.1.1.1\n",
       "dns.proxy-server-nameserver-policy (line 3): invalid domain name \"a..test\""},
      {"dns:\n  fallback-filter: 1\n", "dns.fallback-filter (line 2): must be a mapping"},
      {"dns:\n  fallback-filter:\n    geosite: [cn]\n",
       "dns.fallback-filter.geosite (line 3): unsupported fallback-filter field \"geosite\"; "
       "geosite/provider dependencies are not supported"},
      {"dns:\n  fallback-filter:\n    geoip-code: USA\n",
       "dns.fallback-filter.geoip-code (line 3): geoip-code must have two letters"},
      {"dns:\n  fallback-filter:\n    geoip: 'true'\n", "dns.fallback-filter.geoip (line 3): geoip must be boolean"},
      {"dns:\n  fallback-filter:\n    ipcidr: [10.0.0.0/33]\n",
       "dns.fallback-filter.ipcidr (line 3): dns.fallback-filter.ipcidr (line 3): invalid CIDR address: 10.0.0.0/33"},
      {"dns:\n  fallback-filter:\n    domain: ['a b']\n",
       "dns.fallback-filter.domain (line 3): dns.fallback-filter.domain (line 3): use ASCII/punycode domain "
       "names and whole-label wildcards: \"a b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.message) << c.yaml;
  EXPECT_EQ(ParseError(std::string("hosts:\n  a.test: \xff\n")), "custom DNS must be UTF-8");
}

TEST(NormalizeCustomDNS, RewritesKeysValuesAndExpandsAnchors) {
  EXPECT_EQ(Normalized("\xEF\xBB\xBFhosts:\n"
                       "  A.Test.: [1.1.1.1, 1.1.1.1, 2001:DB8::1]  # comment\n"
                       "  '+.Wild.Test': Alias.Test.\n"
                       "  '*.x.test': &ip 10.0.0.1\n"
                       "  .y.test: *ip\n"
                       "dns:\n"
                       "  prefer-h3: TRUE\n"
                       "  nameserver-policy:\n"
                       "    '+.Corp.Test': &r [tls://1.1.1.1]\n"
                       "    other.test: *r\n"
                       "  fake-ip-filter: ['+.lan', 'DOMAIN-SUFFIX,a.test,real-ip', 'MATCH,fake-ip']\n"),
            "hosts:\n"
            "  a.test: [1.1.1.1, 2001:db8::1]\n"
            "  '+.wild.test': alias.test\n"
            "  '*.x.test': 10.0.0.1\n"
            "  .y.test: 10.0.0.1\n"
            "dns:\n"
            "  prefer-h3: true\n"
            "  nameserver-policy:\n"
            "    '+.corp.test': [tls://1.1.1.1]\n"
            "    other.test: [tls://1.1.1.1]\n"
            "  fake-ip-filter: ['+.lan', 'DOMAIN-SUFFIX,a.test,real-ip', 'MATCH,fake-ip']\n");
}

TEST(NormalizeCustomDNS, IsIdempotent) {
  std::string once = Normalized("hosts:\n  A.test: 1.1.1.1\ndns:\n  nameserver: [1.1.1.1]\n");
  // Stops if the first pass failed, because its error text would otherwise be fed back in as if it
  // were YAML.
  ASSERT_FALSE(once.starts_with("error"));
  EXPECT_EQ(Normalized(once), once);
}

// A valid document of exactly n bytes: an entry followed by comment padding.
std::string DocumentOfSize(size_t n) {
  // This entry takes 25 bytes, so n must be at least 25. The padding adds bytes but no entries.
  std::string head = "hosts:\n  a.test: 1.1.1.1\n";
  std::string doc = head;
  while (doc.size() < n) {
    size_t line = std::min<size_t>(n - doc.size(), 100);
    // A comment line needs two bytes, # and the line break. With one byte left, as for n = 126
    // after a full line of 100, line - 2 would wrap round to a huge size_t, so a bare line break
    // fills the gap.
    if (line == 1) {
      doc += "\n";
    } else {
      doc += "#" + std::string(line - 2, 'x') + "\n";
    }
  }
  return doc;
}

TEST(CustomDNSLimits, InputOfTwoMiB) {
  EXPECT_EQ(ParseError(DocumentOfSize(kCustomDNSMaxBytes)), "<ok>");
  EXPECT_EQ(ParseError(DocumentOfSize(kCustomDNSMaxBytes + 1)), "custom DNS exceeds 2 MiB");
}

TEST(CustomDNSLimits, NormalisedOutputOfTwoMiB) {
  // Aliases make a small document expand beyond 2 MiB once written out.
  std::string doc = "dns:\n  nameserver-policy:\n    a0.test: &l [";
  // A list is 1000 items of 13 bytes joined by 999 separators of 2, or 14,998 bytes. Written out
  // 190 times it takes 2,849,620 bytes, above the limit of 2,097,152, while the source stays under
  // 20 KB.
  for (int i = 0; i < 1000; ++i) doc += (i ? ", " : "") + std::string("tls://1.1.1.1");
  doc += "]\n";
  for (int i = 1; i < 190; ++i) doc += "    a" + std::to_string(i) + ".test: *l\n";
  // Parsing accepts the document because the input is short and its expanded nodes fit the budget.
  // The output size is checked only when normalising.
  EXPECT_EQ(ParseError(doc), "<ok>");
  EXPECT_EQ(Normalized(doc), "error: custom DNS exceeds 2 MiB");
}

// A document of exactly `nodes` nodes as the checked copy counts them (root, keys, values, items).
std::string DocumentOfNodes(int64_t nodes) {
  // root + "hosts" key + hosts mapping = 3, each single entry 2, one list entry of one address 3.
  std::string doc = "hosts:\n";
  int64_t singles = (nodes - 3) / 2;
  bool odd = (nodes - 3) % 2 != 0;
  // Pairs cannot fill an odd remainder, so one pair is traded for a list entry of three nodes. For
  // nodes = 10, the 7 left become 2 singles and one list: 3 + 4 + 3. For nodes = 9 there are 3
  // singles: 3 + 6. The count has to be 5 or more.
  if (odd) singles -= 1;
  doc.reserve(static_cast<size_t>(singles) * 16);
  for (int64_t i = 0; i < singles; ++i) doc += "  a" + std::to_string(i) + ": 1.1.1.1\n";
  if (odd) doc += "  z: [1.1.1.1]\n";
  return doc;
}

TEST(CustomDNSLimits, NodeBudget) {
  std::string at = DocumentOfNodes(kCustomDNSNodeBudget);
  std::string past = DocumentOfNodes(kCustomDNSNodeBudget + 1);
  // If the text were over the byte limit, that could be reported instead, and the test would prove
  // nothing about nodes.
  ASSERT_LE(past.size(), kCustomDNSMaxBytes);
  EXPECT_EQ(ParseError(at), "<ok>");
  EXPECT_EQ(ParseError(past), "custom DNS YAML is too complex");
}

TEST(CustomDNSLimits, AliasExpansionCountsAgainstTheBudget) {
  std::string doc = "dns:\n  nameserver-policy:\n    a0.test: &l [";
  // With its key, each list counts 1002 nodes, so 250 of them come to about 250,500 although only
  // the first is written out. The output size test parses 190 such lists, about 190,400 nodes,
  // without error, so the two documents bracket the budget.
  for (int i = 0; i < 1000; ++i) doc += (i ? ", " : "") + std::string("1.1.1.1");
  doc += "]\n";
  for (int i = 1; i < 250; ++i) doc += "    a" + std::to_string(i) + ".test: *l\n";
  EXPECT_EQ(ParseError(doc), "custom DNS YAML is too complex");
}

TEST(CustomDNSLimits, DepthSixtyFour) {
  // The scalar innermost in k nested lists under dns.nameserver sits at depth k + 2.
  auto nested = [](int k) {
    return "dns:\n  nameserver: " + std::string(k, '[') + "1.1.1.1" + std::string(k, ']') + "\n";
  };
  // At k = 62 the scalar sits at depth 64, which is allowed, and the document fails on content
  // instead: the item in the outer list is itself a list, not a string. One more level gives 65
  // and the depth error.
  EXPECT_EQ(ParseError(nested(62)),
            "dns.nameserver (line 2): dns.nameserver (line 2): expected a non-empty trimmed string");
  EXPECT_EQ(ParseError(nested(63)), "custom DNS YAML is too complex");
}

TEST(NormalizeCustomDomain, Rules) {
  struct Case {
    const char* value;
    bool pattern;
    const char* want;  // the result, or the message
  };
  // The quoted names show the final dot already removed: +. becomes +, which is no wildcard form,
  // while +.. becomes +., a prefix with nothing behind it, and the messages differ. A lone dot
  // leaves nothing to quote. The flag decides whether wildcards are allowed, so +.a.test passes
  // with it and fails without.
  const Case cases[] = {
      {"Example.COM.", false, "example.com"},
      {"+.a.test", true, "+.a.test"},
      {".a.test", true, ".a.test"},
      {"*.a.test", true, "*.a.test"},
      {"a.*.test", true, "a.*.test"},
      {"*.a.test", false, "use ASCII/punycode domain names and whole-label wildcards: \"*.a.test\""},
      {"+.a.test", false, "use ASCII/punycode domain names and whole-label wildcards: \"+.a.test\""},
      {"a_b.test", false, "a_b.test"},
      {"", false, "invalid domain name"},
      {".", false, "invalid domain name"},
      {"a-.test", false, "invalid domain name \"a-.test\""},
      {"münchen.test", false, "use ASCII/punycode domain names and whole-label wildcards: \"münchen.test\""},
      {"+.", true, "use ASCII/punycode domain names and whole-label wildcards: \"+\""},
      {"+..", true, "invalid domain name \"+.\""},
  };
  for (const auto& c : cases) {
    auto r = normalizeCustomDomain(c.value, c.pattern);
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want) << c.value;
  }
  // DNS names have at most 253 characters in text form and labels at most 63. The first name
  // breaks both limits, yet its message quotes nothing, so total length is judged before labels.
  // The second breaks only the label limit and is quoted.
  EXPECT_EQ(normalizeCustomDomain(std::string(254, 'a'), false).error().Message(), "invalid domain name");
  std::string label64 = std::string(64, 'a') + ".test";
  EXPECT_EQ(normalizeCustomDomain(label64, false).error().Message(),
            "invalid domain name \"" + label64 + "\"");
}

TEST(ValidateCustomFilterRule, Table) {
  const std::string kExpected =
      "expected a domain filter or DOMAIN/DOMAIN-SUFFIX/DOMAIN-KEYWORD/MATCH rule with real-ip or fake-ip";
  struct Case {
    const char* rule;
    std::string message;
  };
  // An empty message means the rule is accepted. Rule names are case-sensitive, MATCH takes no
  // value, and the last part has to be real-ip or fake-ip. DOMAIN refuses wildcards in its value.
  const Case cases[] = {
      {"MATCH,fake-ip", ""},
      {"DOMAIN,a.test,real-ip", ""},
      {"DOMAIN-SUFFIX,a.test,fake-ip", ""},
      {"DOMAIN-KEYWORD,corp,real-ip", ""},
      {"DOMAIN-KEYWORD,a:b,real-ip", "unsupported fake-ip-filter rule \"DOMAIN-KEYWORD,a:b,real-ip\""},
      {"MATCH,x,fake-ip", "unsupported fake-ip-filter rule \"MATCH,x,fake-ip\""},
      {"match,fake-ip", "unsupported fake-ip-filter rule \"match,fake-ip\""},
      {"DOMAIN,*.a.test,real-ip",
       "use ASCII/punycode domain names and whole-label wildcards: \"*.a.test\""},
      {"DOMAIN,a.test", kExpected},
      {"DOMAIN,a.test,direct", kExpected},
      {"fake-ip", kExpected},
  };
  for (const auto& c : cases) {
    auto st = validateCustomFilterRule(c.rule);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.message) << c.rule;
  }
  // Resolver text is refused, not trimmed, when it ends in a space. The https address is refused
  // too, with file: in its path.
  EXPECT_FALSE(validateCustomResolver("tls://1.1.1.1 ").ok());
  EXPECT_FALSE(validateCustomResolver("/etc/hosts").ok());
  EXPECT_FALSE(validateCustomResolver("https://x.test/file:y").ok());
  EXPECT_EQ(validateCustomResolver("dhcp://en0").value_or(""), "dhcp://en0");
}

TEST(CustomDNSFromProfile, RecordCases) {
  auto none = CustomDNSFromProfile("rules: []\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, EmptyCustomDNSDocument());

  // Reading the record also normalises its text: A.test comes back as a.test.
  auto rec = CustomDNSFromProfile(
      "rules: []\nx-nimbrel-custom-dns:\n  schema-version: 1\n  enabled: true\n"
      "  yaml: \"hosts:\\n  A.test: 1.1.1.1\\n\"\n");
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(*rec, (CustomDNSDocument{1, true, "hosts:\n  a.test: 1.1.1.1\n"}));

  // A record that is switched off but still carries text is refused, not read as an empty
  // document.
  auto disabled = CustomDNSFromProfile(
      "x-nimbrel-custom-dns:\n  schema-version: 1\n  enabled: false\n  yaml: \"hosts: {}\\n\"\n");
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error().Message(), "invalid disabled custom DNS candidate metadata");

  auto v2 = CustomDNSFromProfile(
      "x-nimbrel-custom-dns:\n  schema-version: 2\n  enabled: true\n  yaml: \"hosts: {}\\n\"\n");
  ASSERT_FALSE(v2.ok());
  EXPECT_EQ(v2.error().Message(), "unsupported custom DNS schema version 2");

  EXPECT_FALSE(CustomDNSFromProfile("x-nimbrel-custom-dns: [1]\n").ok());
  EXPECT_FALSE(CustomDNSFromProfile("- a\n").ok());
}

TEST(CustomDNSDocument, JSONForm) {
  CustomDNSDocument doc{1, true, "hosts: {}\n"};
  auto j = CustomDNSDocumentToJson(doc);
  EXPECT_EQ(base::Marshal(j), R"({"schema_version":1,"enabled":true,"yaml":"hosts: {}\n"})");
  auto back = CustomDNSDocumentFromJson(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, doc);
  // An object with only an unknown key is refused instead of being read as a document of default
  // values.
  EXPECT_FALSE(CustomDNSDocumentFromJson(base::Json::parse(R"({"version":1})")).ok());
}

}  // namespace
}  // namespace nimbrel::mihomo
