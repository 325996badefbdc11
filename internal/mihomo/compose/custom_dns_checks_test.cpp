/*
 * Pins down the custom DNS checks mostly by their exact messages, so rewording an error in the
 * code breaks these tests. The candidate tests build a whole profile with Record and a
 * configuration with CustomDNSConfig, then spoil one condition at a time. The overlap and rank
 * tables call the matching functions directly, and the alias tests pass hosts mappings straight to
 * the walk without a recorded document. The forwarding tests need only the default configuration
 * and a few lines of DNS fields.
 */
#include "internal/mihomo/compose/custom_dns_checks.h"

#include <gtest/gtest.h>

#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/rule_builders.h"

namespace nimbrel::mihomo {
namespace {

// Meets every precondition of custom DNS. DHCP stays as the defaults have it, enabled with the
// domain "lan", which the overlap test relies on.
config::Config CustomDNSConfig() {
  auto cfg = config::Default();
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.TUNAutoRoute = true;
  cfg.LocalSystemDNS.Enabled = true;
  return cfg;
}

// Success becomes "", so comparing with "" asks for a pass and EXPECT_NE with "" accepts any
// failure.
std::string Msg(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

TEST(ValidateCustomDNSEntries, Preconditions) {
  auto cfg = CustomDNSConfig();
  for (const char* upstream : {"", "  127.0.0.1#1053 ", "127.0.0.1#1053"}) {
    cfg.DNS.Upstream = upstream;
    EXPECT_EQ(Msg(ValidateCustomDNSEntries(cfg)), "") << upstream;
  }
  cfg.DNS.Upstream = "1.1.1.1";
  EXPECT_EQ(Msg(ValidateCustomDNSEntries(cfg)),
            "custom DNS requires the managed DNS upstream in Network settings");
  // The upstream is checked first, so it must be valid again before the second message can appear.
  cfg.DNS.Upstream = "";
  cfg.Transparent.TUNAutoRoute = false;
  EXPECT_EQ(Msg(ValidateCustomDNSEntries(cfg)),
            "custom DNS requires TUN, automatic routing and Mac system DNS coordination in Network settings");
}

// The document is a YAML text inside a YAML text, so it is quoted to keep its line breaks and
// colons within one scalar. The record is always enabled, and a matching digest must be taken with
// true as well.
std::string Record(const std::string& yaml) {
  return "rules: []\nx-nimbrel-custom-dns:\n  schema-version: 1\n  enabled: true\n  yaml: " +
         yamlQuote(yaml) + "\n";
}

TEST(ValidateCustomDNSCandidate, DigestMustMatch) {
  auto cfg = CustomDNSConfig();
  // No record and no configured digest agree with each other: both stand for custom DNS being off.
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate("rules: []\n", cfg)), "");
  cfg.Mihomo.ProfileCustomDNSDigest = "abc";
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate("rules: []\n", cfg)),
            "custom DNS candidate metadata does not match the selected configuration");

  std::string doc = "hosts:\n  nas.home.test: 192.168.50.9\n";
  std::string profile = Record(doc);
  // The digest is taken of the raw text, while the check hashes the record after normalisation; a
  // sample must give the same digest both ways.
  cfg.Mihomo.ProfileCustomDNSDigest = CustomDNSDigest({1, true, doc});
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate(profile, cfg)), "");
  // The opposite mismatch: the profile carries an enabled document that the configuration does not
  // know of.
  cfg.Mihomo.ProfileCustomDNSDigest = "";
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate(profile, cfg)),
            "custom DNS candidate metadata does not match the selected configuration");
}

TEST(ValidateCustomDNSCandidate, DHCPOverlapAndPreconditions) {
  auto cfg = CustomDNSConfig();
  std::string doc = "dns:\n  nameserver-policy:\n    +.lan: [10.0.0.1]\n";
  cfg.Mihomo.ProfileCustomDNSDigest = CustomDNSDigest({1, true, doc});
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate(Record(doc), cfg)),
            "custom DNS domain \"+.lan\" overlaps DHCP single-label or \"lan\" lease names");
  // With DHCP off there are no lease names to protect and the same document passes. The
  // preconditions still hold, as the next case shows.
  cfg.DHCP.Enabled = false;
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate(Record(doc), cfg)), "");
  cfg.DNS.Upstream = "8.8.8.8";
  EXPECT_EQ(Msg(ValidateCustomDNSCandidate(Record(doc), cfg)),
            "custom DNS requires the managed DNS upstream in Network settings");
}

TEST(CustomOverlapsDHCP, Table) {
  struct Case {
    const char* pattern;
    const char* domain;
    bool overlap;
  };
  // "lan" overlaps "home.lan" only because it is a single label; "x.lan" has two and lies outside
  // that domain. With an empty domain the single-label rule alone is left, so "a.test" passes.
  const Case cases[] = {
      {"nas", "lan", true},         {"*", "lan", true},          {"+.nas", "lan", true},
      {".lan", "lan", true},        {"*.lan", "lan", true},      {"printer.lan", "lan", true},
      {"a.b.LAN", ".Lan. ", true},  {"lan", "lan", true},        {"printer.other", "lan", false},
      {".nas", "lan", false},       {"a.home.lan", "home.lan", true}, {"lan", "home.lan", true},
      {"x.lan", "home.lan", false}, {"+.lan", "home.lan", true}, {"*.*", "lan", true},
      {"a.test", "", false},        {"*.test", "lan", false},    {"+.example.com", "lan", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customOverlapsDHCP(c.pattern, c.domain), c.overlap) << c.pattern << " / " << c.domain;
  }
}

TEST(CustomDomainRank, Table) {
  // Ranks read from the right: "c" and "b" match exactly and "*" stands for "a", hence "2", "2",
  // "1".
  EXPECT_EQ(customDomainRank("*.b.c", "a.b.c"), "221");
  EXPECT_EQ(customDomainRank("+.c", "a.b.c"), "200");
  EXPECT_EQ(customDomainRank(".b.c", "a.b.c"), "220");
  EXPECT_EQ(customDomainRank("+.a.b.c", "a.b.c"), "222");
  EXPECT_EQ(customDomainRank("a.b.c", "a.b.c"), "222");
  EXPECT_EQ(customDomainRank(".a.b.c", "a.b.c"), "");
  EXPECT_EQ(customDomainRank("b.c", "a.b.c"), "");
  EXPECT_EQ(customDomainRank("*.x.c", "a.b.c"), "");
  // The walk depends on this order: a wildcard label is a closer match than a label merely covered
  // by a suffix.
  EXPECT_GT(customDomainRank("*.b.c", "a.b.c"), customDomainRank(".b.c", "a.b.c"));
}

// A parse failure is recorded here and null returned. The alias check accepts null, so without the
// expectation a broken sample could pass unnoticed.
yaml::YAMLNodePtr Hosts(std::string_view yaml) {
  auto root = yaml::decodeSingleYAMLMapping(yaml);
  EXPECT_TRUE(root.ok()) << yaml;
  return root.ok() ? customValue(*root, "hosts") : nullptr;
}

TEST(ValidateCustomAliasChains, Cases) {
  auto cfg = config::Default();
  cfg.DHCP.Enabled = false;
  // The walk starts at the value of a.test: b.test, then a.test, then b.test again while it is
  // still on the path, so that is the name reported.
  auto custom = Hosts("hosts:\n  a.test: b.test\n  b.test: a.test\n");
  EXPECT_EQ(Msg(validateCustomAliasChains(custom, custom, cfg)),
            "custom hosts alias cycle or excessive depth at \"b.test\"");

  // A chain that ends at an address, at a list, or at a name without an entry passes.
  auto ok = Hosts("hosts:\n  a.test: b.test\n  b.test: c.test\n  c.test: [1.1.1.1]\n  x.test: nowhere.test\n");
  EXPECT_EQ(Msg(validateCustomAliasChains(ok, ok, cfg)), "");

  // The best-ranked inherited value decides, and it must be a domain name.
  auto all = Hosts("hosts:\n  '+.test': 'bad target'\n  '*.w.test': 1.1.1.1\n  a.test: x.w.test\n");
  auto one = Hosts("hosts:\n  a.test: x.w.test\n");
  EXPECT_EQ(Msg(validateCustomAliasChains(all, one, cfg)), "");
  auto worse = Hosts("hosts:\n  a.test: x.v.test\n");
  EXPECT_EQ(Msg(validateCustomAliasChains(all, worse, cfg)),
            "custom hosts alias reaches unsupported inherited target \"bad target\"");

  cfg.DHCP.Enabled = true;
  auto dhcp = Hosts("hosts:\n  a.test: nas.lan\n");
  EXPECT_EQ(Msg(validateCustomAliasChains(dhcp, dhcp, cfg)), "custom hosts alias \"nas.lan\" overlaps DHCP lease names");
  // The same custom mapping that has just failed passes here, as there are no profile hosts to
  // follow it through.
  EXPECT_EQ(Msg(validateCustomAliasChains(nullptr, dhcp, cfg)), "");
}

TEST(ValidateCustomAliasChains, DepthSixtyFour) {
  auto chain = [](int links) {
    // chain(2) links start to n0, n0 to n1 and n1 to n2; the last name has no entry of its own.
    std::string yaml = "hosts:\n  start.test: n0.test\n";
    for (int i = 0; i < links; ++i) {
      yaml += "  n" + std::to_string(i) + ".test: n" + std::to_string(i + 1) + ".test\n";
    }
    return yaml;
  };
  auto cfg = config::Default();
  cfg.DHCP.Enabled = false;
  // The first target n0 is visited at depth 0; the name n<k> at depth k.
  auto at = Hosts(chain(64));
  // Only start.test is custom, so there is a single walk beginning at n0. It ends at n64 on depth
  // 64, the last one allowed; one more link reaches n65 and fails.
  EXPECT_EQ(Msg(validateCustomAliasChains(at, Hosts("hosts:\n  start.test: n0.test\n"), cfg)), "");
  auto past = Hosts(chain(65));
  EXPECT_EQ(Msg(validateCustomAliasChains(past, Hosts("hosts:\n  start.test: n0.test\n"), cfg)),
            "custom hosts alias cycle or excessive depth at \"n65.test\"");
}

TEST(ValidateCustomDNSForwardingLoops, EveryDNSSourceIsChecked) {
  auto cfg = config::Default();  // lan_ip and dns.listen 192.168.50.1, port 53, no custom DNS digest
  // The text holds the DNS fields without a "dns" key around them, though messages name them
  // "dns.nameserver". Positions count from 0.
  EXPECT_EQ(Msg(validateCustomDNSForwardingLoops("nameserver:\n  - 1.1.1.1\n  - 192.168.50.1\n", cfg)),
            "dns.nameserver[1]: resolver \"192.168.50.1\" points back to the managed gateway DNS and would "
            "create a forwarding loop");
  EXPECT_EQ(Msg(validateCustomDNSForwardingLoops("nameserver:\n  - 'tcp://[fdfe:dcba:9878::1]:53'\n", cfg)),
            "dns.nameserver[0]: resolver \"tcp://[fdfe:dcba:9878::1]:53\" points back to the managed gateway "
            "DNS and would create a forwarding loop");
  // These pass for different reasons: the first uses another port than the gateway's 53, the
  // second a scheme that is not compared.
  EXPECT_EQ(Msg(validateCustomDNSForwardingLoops("nameserver:\n  - udp://192.168.50.1:5353\n  - tls://192.168.50.1\n", cfg)), "");
  cfg.DNS.Port = 5353;
  // A bare address still means port 53, so it no longer meets a gateway listening on 5353, while
  // the udp resolver that passed above now does.
  EXPECT_EQ(Msg(validateCustomDNSForwardingLoops("nameserver:\n  - 192.168.50.1\n", cfg)), "");
  EXPECT_NE(Msg(validateCustomDNSForwardingLoops("nameserver:\n  - udp://192.168.50.1:5353\n", cfg)), "");
}

TEST(ValidateCustomDNSForwardingLoops, EveryWritingOfTheGatewayAddressIsOne) {
  auto cfg = config::Default();
  // Covers an extra zero group, upper case, leading zeros in address and port, and an IPv4 address
  // written in its IPv6-mapped form.
  for (const char* resolver : {"udp://[fdfe:dcba:9878:0::1]:53", "udp://[FDFE:DCBA:9878::0001]:53",
                               "tcp://[fdfe:dcba:9878:0:0:0:0:1]:053", "udp://[::ffff:192.168.50.1]:53"}) {
    EXPECT_NE(Msg(validateCustomDNSForwardingLoops(std::string("nameserver:\n  - '") + resolver + "'\n", cfg)), "")
        << resolver;
  }
  // Near misses: the first differs only in the address and the second only in the port, so a loop
  // needs both to match.
  for (const char* resolver : {"udp://[fdfe:dcba:9878::2]:53", "udp://[fdfe:dcba:9878::1]:5353"}) {
    EXPECT_EQ(Msg(validateCustomDNSForwardingLoops(std::string("nameserver:\n  - '") + resolver + "'\n", cfg)), "")
        << resolver;
  }
}

}  // namespace
}  // namespace nimbrel::mihomo
