/*
 * Checks coordinateDNSResolvers on small YAML texts, following its order of work: the early return
 * when system DNS is not managed, the refusal of system resolvers, the filtering of saved
 * addresses, and finally the added policy and filter entries. The last group decodes the result
 * and addresses nodes by index, where a mapping's content alternates key and value, so expected
 * sizes are twice the number of entries.
 */
#include "internal/mihomo/compose/dns_coordination.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/config/config.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

// Sets the switches that together make the configuration manage the system DNS; the first test
// turns them off one at a time. The DHCP domain "lan" is already among the fixed domains, so by
// default it adds nothing and the count stays at 22.
config::Config Managed(std::vector<std::string> resolvers, std::vector<std::string> domains = {}) {
  auto cfg = config::Default();
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.TUNAutoRoute = true;
  cfg.LocalSystemDNS.Enabled = true;
  cfg.LocalSystemDNS.Resolvers = config::TextList(std::move(resolvers));
  cfg.LocalSystemDNS.Domains = config::TextList(std::move(domains));
  cfg.DHCP.Domain = "lan";
  return cfg;
}

const char kSystemError[] =
    "local_system_dns cannot use a mihomo system resolver; configure explicit DNS upstreams in the profile or "
    "disable local_system_dns.enabled";

TEST(CoordinateDNSResolversTest, UnchangedUnlessManaged) {
  // Contains a resolver that would be refused, so getting the text back proves that the function
  // returned before the check.
  const std::string fields = "nameserver:\n  - system\n";
  auto off = Managed({"192.168.1.1"});
  off.LocalSystemDNS.Enabled = false;
  auto not_tun = Managed({"192.168.1.1"});
  not_tun.Transparent.Mode = "off";
  auto no_route = Managed({"192.168.1.1"});
  no_route.Transparent.TUNAutoRoute = false;
  for (const auto& cfg : {off, not_tun, no_route}) {
    auto got = coordinateDNSResolvers(fields, cfg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, fields);
  }
}

TEST(CoordinateDNSResolversTest, SystemResolverRefused) {
  struct Case {
    std::string fields;
    bool refused;
  };
  // Covers spacing and case, the URL and "#" forms, lists, policy values and an alias. The
  // accepted rows mark the limits: another DHCP interface, "system" as a policy key, and "system"
  // under a key that holds no resolvers.
  const Case cases[] = {
      {"nameserver:\n  - '  System '\n", true},
      {"fallback:\n  - system://en0\n", true},
      {"nameserver-policy:\n  example.com: system#DIRECT\n", true},
      {"default-nameserver:\n  - dhcp://system\n", true},
      {"default-nameserver:\n  - dhcp://en0\n", false},
      {"nameserver-policy:\n  system: 1.1.1.1\n", false},
      {"a: &s system\nproxy-server-nameserver-policy:\n  x: [*s]\n", true},
      {"listen: system\nnameserver:\n  - 1.1.1.1\n", false},  // only resolver fields are checked
  };
  for (const auto& c : cases) {
    // With no usable saved resolver the check still runs.
    auto got = coordinateDNSResolvers(c.fields, Managed({"127.0.0.1"}));
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.fields;
      EXPECT_EQ(got.error().Message(), kSystemError);
    } else {
      ASSERT_TRUE(got.ok()) << c.fields << got.error().Message();
    }
  }
}

TEST(CoordinateDNSResolversTest, NoUsableResolverKeepsBytes) {
  // Re-encoding the tree could not be relied on to keep this spacing, so equality shows that the
  // input itself was returned.
  const std::string fields = "nameserver:   [1.1.1.1]   # odd spacing survives\n";
  // These addresses are dropped for five different reasons: loopback, the one fixed address, the
  // IPv4 range, the IPv6 range, and equality with the listen text set below.
  auto cfg = Managed({"127.0.0.1", "114.114.114.114", "198.18.0.5", "fdfe:dcba:9876::9", "0.0.0.0"});
  cfg.DNS.Listen = "0.0.0.0";
  auto got = coordinateDNSResolvers(fields, cfg);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, fields);

  // A saved text that is no IP address is an error, unlike the addresses above, which are skipped
  // silently.
  auto bad = coordinateDNSResolvers(fields, Managed({"dns.example"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid original DNS server \"dns.example\"");
  // In turn: a zone on IPv4, an empty zone, brackets, and a port. Saved resolvers must be bare
  // addresses.
  for (const char* text : {"1.2.3.4%en0", "fe80::1%", "[::1]", "1.1.1.1:53"}) {
    EXPECT_FALSE(coordinateDNSResolvers(fields, Managed({text})).ok()) << text;
  }
}

TEST(CoordinateDNSResolversTest, PolicyAndFilterEntries) {
  auto got = coordinateDNSResolvers("nameserver:\n  - 1.1.1.1\nfake-ip-filter:\n  - '*.local'\n",
                                    Managed({"192.168.1.1", "fe80::1%en0"}));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto root = yaml::decodeSingleYAMLMapping(*got);
  ASSERT_TRUE(root.ok());
  auto policy = dnsValue(*root, "nameserver-policy");
  ASSERT_TRUE(policy && policy->IsMapping());
  // 22 domains with a key and a value each. Domain n has its key at index 2n, so the last one, n =
  // 21, is at 42.
  ASSERT_EQ(policy->content.size(), 44u);
  EXPECT_EQ(policy->content[0]->value, "+.lan");
  EXPECT_EQ(policy->content[42]->value, "+.31.172.in-addr.arpa");
  const auto& list = policy->content[1];
  ASSERT_EQ(list->content.size(), 2u);
  EXPECT_EQ(list->content[0]->value, "192.168.1.1");
  // The zone's percent sign is escaped for the URL form, and the port is written out.
  EXPECT_EQ(list->content[1]->value, "udp://[fe80::1%25en0]:53");
  auto filter = dnsValue(*root, "fake-ip-filter");
  // The 22 new entries come first and the profile's own "*.local" moves to index 22.
  ASSERT_EQ(filter->content.size(), 23u);
  EXPECT_EQ(filter->content[0]->value, "+.lan");
  EXPECT_EQ(filter->content[21]->value, "+.31.172.in-addr.arpa");
  EXPECT_EQ(filter->content[22]->value, "*.local");
  // Both keys appended after the existing ones, policy first... here the filter existed already.
  EXPECT_EQ((*root)->content[2]->value, "fake-ip-filter");
  EXPECT_EQ((*root)->content[4]->value, "nameserver-policy");
}

// With neither key present, both are appended behind nameserver, policy first.
TEST(CoordinateDNSResolversTest, AppendedInOrderWhenMissing) {
  auto got = coordinateDNSResolvers("nameserver:\n  - 1.1.1.1\n", Managed({"192.168.1.1"}));
  ASSERT_TRUE(got.ok());
  auto root = yaml::decodeSingleYAMLMapping(*got);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ((*root)->content[2]->value, "nameserver-policy");
  EXPECT_EQ((*root)->content[4]->value, "fake-ip-filter");
}

// First varies the filter mode with the same single resolver, then uses one configuration to cover
// domain clean-up, duplicates and an existing policy entry.
TEST(CoordinateDNSResolversTest, FilterModesAndDomains) {
  struct Case {
    std::string mode_line;
    std::string first_filter;  // empty: no filter entries
  };
  const Case cases[] = {
      {"", "+.lan"},
      {"fake-ip-filter-mode: blacklist\n", "+.lan"},
      {"fake-ip-filter-mode: rule\n", "DOMAIN-SUFFIX,lan,real-ip"},
      {"fake-ip-filter-mode: whitelist\n", ""},
  };
  for (const auto& c : cases) {
    auto got = coordinateDNSResolvers(c.mode_line + "nameserver:\n  - 1.1.1.1\n", Managed({"192.168.1.1"}));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    auto root = yaml::decodeSingleYAMLMapping(*got);
    ASSERT_TRUE(root.ok());
    auto filter = dnsValue(*root, "fake-ip-filter");
    // In whitelist mode the key is still created, so the list is there but empty.
    if (c.first_filter.empty()) {
      EXPECT_TRUE(filter->content.empty());
    } else {
      ASSERT_FALSE(filter->content.empty());
      EXPECT_EQ(filter->content[0]->value, c.first_filter);
    }
    // The filter mode has no influence on the policy, which has its 22 entries in each row.
    EXPECT_EQ(dnsValue(*root, "nameserver-policy")->content.size(), 44u) << c.mode_line;
  }

  // Dots and spaces are trimmed and case is lowered, giving "corp.example". "local" is skipped and
  // "lan" is a duplicate, so this list adds one domain and the DHCP domain a second.
  auto cfg = Managed({"192.168.1.1"}, {".Corp.Example. ", "local", "lan"});
  cfg.DHCP.Domain = "home.example";
  auto got = coordinateDNSResolvers("nameserver-policy:\n  +.lan: [10.0.0.53]\n", cfg);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto root = yaml::decodeSingleYAMLMapping(*got);
  ASSERT_TRUE(root.ok());
  auto policy = dnsValue(*root, "nameserver-policy");
  // The existing "+.lan" takes 2 nodes, the other 21 fixed domains 42, and the two configured ones
  // 4.
  ASSERT_EQ(policy->content.size(), 48u);  // +.lan kept its own entry, two domains added
  EXPECT_EQ(policy->content[1]->content[0]->value, "10.0.0.53");
  EXPECT_EQ(policy->content[44]->value, "+.corp.example");
  EXPECT_EQ(policy->content[46]->value, "+.home.example");
  auto filter = dnsValue(*root, "fake-ip-filter");
  // 22 fixed domains plus two: the existing policy for "+.lan" does not stop its filter entry.
  EXPECT_EQ(filter->content.size(), 24u);  // a filter entry for +.lan too

  // The inner space survives trimming and is refused, since it cannot be part of a domain name
  // here.
  auto bad = coordinateDNSResolvers("nameserver: [1.1.1.1]\n", Managed({"192.168.1.1"}, {"two words"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid private DNS domain \"two words\"");
}

// The policy is checked before the filter. In the second call it is missing and gets created as a
// mapping, so the filter's shape is what fails.
TEST(CoordinateDNSResolversTest, WrongShapes) {
  auto policy = coordinateDNSResolvers("nameserver-policy:\n  - 1.1.1.1\n", Managed({"192.168.1.1"}));
  ASSERT_FALSE(policy.ok());
  EXPECT_EQ(policy.error().Message(), "nameserver-policy must be a mapping");
  auto filter = coordinateDNSResolvers("fake-ip-filter:\n  a: b\n", Managed({"192.168.1.1"}));
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.error().Message(), "fake-ip-filter must be a sequence");
}

}  // namespace
}  // namespace nimbrel::mihomo
