/*
 * Pins the scope arithmetic to worked addresses: the networks NewScope derives, the exact messages
 * with which it refuses input, and the answers of the queries at and just beyond the edges of a
 * /24.
 */
#include "internal/lan/scope.h"

#include <gtest/gtest.h>

namespace nimbrel::lan {
namespace {

std::optional<base::IP> IP(const char* s) { return base::ParseIP(s); }

TEST(Scope, NewScopeNetworks) {
  struct Case {
    std::string gw;
    int len;
    std::string net;
    uint64_t hosts;
    std::string broadcast;
  } cases[] = {
      {"192.168.50.1", 0, "192.168.50.0/24", 254, "192.168.50.255"},
      {"10.1.2.3", 8, "10.0.0.0/8", (1u << 24) - 2, "10.255.255.255"},
      {"192.168.50.37", 30, "192.168.50.36/30", 2, "192.168.50.39"},
      {"::ffff:192.168.50.1", 24, "192.168.50.0/24", 254, "192.168.50.255"},
  };
  for (const auto& c : cases) {
    auto s = NewScope(c.gw, c.len);
    ASSERT_TRUE(s) << c.gw;
    EXPECT_EQ(s->String(), c.net);
    EXPECT_EQ(s->HostCount(), c.hosts);
    EXPECT_EQ(FormatIPv4(s->Broadcast()), c.broadcast);
  }
  // Only Network is masked; the gateway keeps its host part.
  EXPECT_EQ(FormatIPv4(NewScope("192.168.50.37", 24)->Gateway), "192.168.50.37");
}

TEST(Scope, NewScopeRefusals) {
  // 7 and 31 lie just outside the accepted range. Zero is missing here because it selects the
  // default of 24.
  for (int len : {7, 31, 32, -1}) {
    EXPECT_EQ(NewScope("192.168.50.1", len).error().Message(), "gateway LAN prefix length must be between 8 and 30");
  }
  for (std::string bad : {"fe80::1", "", "300.1.1.1"}) {
    EXPECT_EQ(NewScope(bad, 99).error().Message(),
              "gateway LAN address \"" + bad + "\" must be a valid IPv4 address")
        << "the address is checked before the length";
  }
  // Nothing may follow the address behind a NUL; the message shows the whole text.
  EXPECT_EQ(NewScope(std::string("192.168.50.1\0\nx", 15), 24).error().Message(),
            "gateway LAN address \"192.168.50.1\\x00\\nx\" must be a valid IPv4 address");
}

TEST(Scope, Queries) {
  Scope s = *NewScope("192.168.50.1", 24);
  EXPECT_FALSE(s.UsableHost(IP("192.168.50.0")));
  EXPECT_FALSE(s.UsableHost(IP("192.168.50.255")));
  EXPECT_TRUE(s.UsableHost(IP("192.168.50.1")));
  EXPECT_FALSE(s.UsableHost(IP("192.168.51.1")));
  EXPECT_FALSE(s.UsableHost(IP("fdfe:dcba:9878::1")));
  EXPECT_FALSE(s.UsableHost(std::nullopt));
  // Contains accepts the broadcast address that UsableHost refuses above.
  EXPECT_TRUE(s.Contains(IP("192.168.50.255")));
  EXPECT_FALSE(s.Contains(IP("192.168.51.0")));
  EXPECT_EQ(s.Offset(IP("192.168.50.100")), (std::pair<uint32_t, bool>{100, true}));
  // The flag is what tells an outside address from the network address itself, whose offset is
  // also 0.
  EXPECT_EQ(s.Offset(IP("192.168.51.1")), (std::pair<uint32_t, bool>{0, false}));
  EXPECT_EQ(FormatIPv4(s.HostAt(100)), "192.168.50.100");
  EXPECT_EQ(FormatIPv4(s.HostAt(0)), "192.168.50.0");
  EXPECT_EQ(FormatIPv4(s.HostAt(255)), "192.168.50.255");
  // -1 converts to 0xffffffff, and adding that wraps to one below the network address.
  EXPECT_EQ(FormatIPv4(s.HostAt(-1)), "192.168.49.255");
  Scope odd = s;
  // This mask starts with eight ones but has more after a zero, so the result is 0 and not 8.
  odd.Network.mask = {255, 0, 255, 0};
  EXPECT_EQ(odd.PrefixLen(), 0);
}

}  // namespace
}  // namespace nimbrel::lan
