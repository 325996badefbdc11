/*
 * Checks the rendered route list and the prefix arithmetic beneath it. Most tests render from
 * TUNConfig and strip the YAML item marks with Prefixes, then compare counts, single routes or the
 * total of covered addresses. The last test calls the splitting and cutting functions directly,
 * with IPv6 prefixes among its input.
 */
#include "internal/mihomo/compose/tun_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace nimbrel::mihomo {
namespace {

// Keeps empty pieces: a final line break would show up as an extra empty line, and empty text
// gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> Prefixes(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : Lines(text)) {
    EXPECT_EQ(line.rfind("    - ", 0), 0u) << line;
    // Six is the length of the "    - " mark checked just above.
    out.push_back(line.substr(6));
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Mac TUN IPv6 is switched off so that the list holds only the computed IPv4 routes unless a test
// adds more.
config::Config TUNConfig() {
  auto cfg = config::Default();
  cfg.Transparent.Mode = "tun";
  cfg.Transparent.MacTUNIPv6 = false;
  return cfg;
}

// Two prefixes overlap exactly when they agree over the shorter length. The bits are compared here
// by hand, so the check does not lean on the code under test. Both must be of the same family.
bool Overlap(const routePrefix& a, const routePrefix& b) {
  int bits = std::min(a.bits, b.bits);
  for (int i = 0; i < bits; ++i) {
    if (((a.addr[i / 8] >> (7 - i % 8)) & 1) != ((b.addr[i / 8] >> (7 - i % 8)) & 1)) return false;
  }
  return true;
}

routePrefix P(const std::string& text) {
  routePrefix p;
  EXPECT_TRUE(parseRoutePrefix(text, &p)) << text;
  return p;
}

TEST(TUNRoutesTest, OffGivesNothing) {
  auto cfg = config::Default();
  cfg.Transparent.Mode = "off";
  EXPECT_EQ(renderTUNRouteAddresses("192.168.50.0/24", cfg), "");
}

TEST(TUNRoutesTest, PrivateLANInsidePrivateRange) {
  auto text = renderTUNRouteAddresses("192.168.50.0/24", TUNConfig());
  EXPECT_NE(text.back(), '\n');
  auto got = Prefixes(text);
  ASSERT_EQ(got.size(), 65u);
  std::vector<std::string> head(got.begin(), got.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/7", "11.0.0.0/8",
                                            "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/3",
                                            "96.0.0.0/4"}));
  EXPECT_EQ(got[got.size() - 2], "255.255.255.252/31");
  EXPECT_EQ(got.back(), "255.255.255.254/32");
  auto it = std::find(got.begin(), got.end(), "254.0.0.0/8");
  ASSERT_NE(it, got.end());
  EXPECT_EQ(*(it + 1), "255.0.0.0/9");
  for (const char* want : {"172.0.0.0/12", "172.32.0.0/11", "192.0.0.0/9", "192.169.0.0/16"}) {
    EXPECT_TRUE(Has(got, want)) << want;
  }
  // Nothing may overlap the excluded ranges, and the pieces are disjoint and ascending.
  const char* excluded[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4", "0.0.0.0/8",
                            "127.0.0.0/8"};
  uint64_t covered = 0;
  uint64_t prev_end = 0;
  for (const auto& s : got) {
    auto p = P(s);
    uint64_t start = (uint64_t{p.addr[0]} << 24) | (p.addr[1] << 16) | (p.addr[2] << 8) | p.addr[3];
    uint64_t size = uint64_t{1} << (32 - p.bits);
    // A start at or after the previous end proves both the ascending order and that no two pieces
    // overlap.
    EXPECT_GE(start, prev_end) << s;
    prev_end = start + size;
    covered += size;
    for (const char* ex : excluded) EXPECT_FALSE(Overlap(p, P(ex))) << s << " overlaps " << ex;
  }
  // 2^32 minus the excluded ranges (the LAN lies inside 192.168.0.0/16).
  uint64_t want = (uint64_t{1} << 32) - (1u << 24) * 3 - (1u << 20) - (1u << 16) - (1u << 28) - 1;
  // An equal total rules out gaps, which the overlap checks alone would not notice. The three /8
  // ranges are 0, 10 and 127, and the final 1 is the broadcast address.
  EXPECT_EQ(covered, want);
}

TEST(TUNRoutesTest, PublicLANIsCutOut) {
  auto got = Prefixes(renderTUNRouteAddresses("100.64.10.0/24", TUNConfig()));
  EXPECT_EQ(got.size(), 84u);
  EXPECT_TRUE(Has(got, "100.64.8.0/23"));
  EXPECT_TRUE(Has(got, "100.64.11.0/24"));
  for (const auto& s : got) EXPECT_EQ(s.rfind("100.64.10.", 0), std::string::npos) << s;
}

TEST(TUNRoutesTest, MacTUNIPv6AndTailscaleEntries) {
  struct Case {
    bool mac_v6;
    bool tailscale;
    std::vector<std::string> tail;  // lines after the 65 computed IPv4 prefixes
  };
  // The third case expects no fd00:1::/64, because an IPv6 entry needs Mac TUN IPv6. The entry
  // that is no prefix stays in both Tailscale cases, and the computed IPv6 ranges come before the
  // configured entries.
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"2000::/3", "fdfe:dcba:9876::/64"}},
      {false, true, {"100.100.1.2/32", "not-a-prefix"}},
      {true, true, {"2000::/3", "fdfe:dcba:9876::/64", "100.100.1.2/32", "fd00:1::/64", "not-a-prefix"}},
  };
  for (const auto& c : cases) {
    auto cfg = TUNConfig();
    cfg.Transparent.MacTUNIPv6 = c.mac_v6;
    cfg.Tailscale.Enabled = c.tailscale;
    cfg.Tailscale.PeerCIDRs = {"100.100.1.2/32"};
    cfg.Tailscale.SubnetRoutes = {"fd00:1::/64", "not-a-prefix"};
    auto got = Prefixes(renderTUNRouteAddresses("192.168.50.0/24", cfg));
    // Must stop the test on failure, since the tail is taken from position 65 on.
    ASSERT_EQ(got.size(), 65 + c.tail.size()) << c.mac_v6 << c.tailscale;
    std::vector<std::string> tail(got.begin() + 65, got.end());
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(TUNRoutesTest, SubtractAndSplit) {
  auto [lo, hi] = splitRoutePrefix(P("10.0.0.0/8"));
  EXPECT_EQ(lo.String(), "10.0.0.0/9");
  EXPECT_EQ(hi.String(), "10.128.0.0/9");
  auto [lo6, hi6] = splitRoutePrefix(P("2000::/3"));
  EXPECT_EQ(lo6.String(), "2000::/4");
  EXPECT_EQ(hi6.String(), "3000::/4");

  std::vector<std::string> pieces;
  for (const auto& p : subtractContainedPrefix(P("10.0.0.0/8"), P("10.1.0.0/16"))) pieces.push_back(p.String());
  EXPECT_EQ(pieces, (std::vector<std::string>{"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13",
                                              "10.16.0.0/12", "10.32.0.0/11", "10.64.0.0/10", "10.128.0.0/9"}));
  EXPECT_TRUE(subtractContainedPrefix(P("10.0.0.0/8"), P("10.0.0.0/8")).empty());

  // Other family kept, a route wholly inside dropped, an unrelated one kept; order preserved.
  std::vector<std::string> rest;
  for (const auto& p : excludeRoutePrefix({P("2000::/3"), P("10.1.2.0/24"), P("11.0.0.0/8")}, P("10.0.0.0/8"))) {
    rest.push_back(p.String());
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"2000::/3", "11.0.0.0/8"}));
}

}  // namespace
}  // namespace nimbrel::mihomo
