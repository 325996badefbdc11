/*
 * Checks address and network parsing by what is accepted and how it prints back. A table pairs
 * input with the expected text, with many rows for bytes before or after an otherwise valid
 * address; the network test covers masking and membership.
 */
#include "internal/base/netaddr.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

using namespace std::string_literals;

TEST(NetAddr, ParseAndPrintLikeGo) {
  struct Case {
    // The input is a std::string built with the s suffix where it holds a NUL, since a C string
    // would lose what follows it.
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"192.168.50.1", true, "192.168.50.1"}, {"::ffff:192.168.50.1", true, "192.168.50.1"},
      {"fdfe:dcba:9878::1", true, "fdfe:dcba:9878::1"}, {"::1", true, "::1"},
      {"192.168.050.1", false, ""}, {"300.1.1.1", false, ""}, {"", false, ""},
      {"fe80::1%en0", false, ""}, {" 1.2.3.4", false, ""},
      // Nothing may follow the address, not even behind a NUL that a C parser would stop at.
      {"192.168.50.1\0\nconf-file=/tmp/x"s, false, ""}, {"192.168.50.1\0"s, false, ""},
      {"::1\0"s, false, ""}, {"192.168.50.1\n", false, ""}, {"192.168.50.1\x7f", false, ""},
      {"192.168.50.1\xe3\x80\x80", false, ""},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    // ASSERT streams the input, so a failing row can be told apart.
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (ip) {
      EXPECT_EQ(ip->String(), c.out);
    }
  }
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->IsV4());
  EXPECT_FALSE(ParseIP("fe80::1")->IsV4());
  EXPECT_TRUE(ParseIP("172.20.0.1")->IsPrivate());
  EXPECT_FALSE(ParseIP("172.32.0.1")->IsPrivate());
}

TEST(NetAddr, CIDR) {
  auto n = ParseCIDR("198.18.0.1/16");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "198.18.0.0/16");
  EXPECT_TRUE(n->Contains(*ParseIP("198.18.255.255")));
  EXPECT_FALSE(n->Contains(*ParseIP("198.19.0.0")));
  auto v6 = ParseCIDR("fdfe:dcba:9876::5/64");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "fdfe:dcba:9876::/64");
  EXPECT_FALSE(ParseCIDR("1.2.3.4/33"));
  EXPECT_FALSE(ParseCIDR("1.2.3.4"));
}

}  // namespace
}  // namespace nimbrel::base
