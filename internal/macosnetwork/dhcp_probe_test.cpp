/*
 * Exercises the DHCP probe's packet builder, its offer parser and its early errors. The builder is
 * compared byte for byte with one expected array, which works because the transaction id is passed
 * in. Parser cases share a helper that lays down the fixed 240-byte part of a reply and appends
 * the options under test. The interface cases run against a fake Mac.
 */
#include "internal/macosnetwork/dhcp_probe.h"

#include <gtest/gtest.h>

#include "internal/macosnetwork/fake_test_util.h"

namespace nimbrel::macosnetwork {
namespace {

// The id goes big-endian at offset 4 and the DHCP magic cookie at 236, so options start at 240. Op
// 2 is a reply, 1 a request.
std::string Offer(uint32_t xid, std::vector<uint8_t> options, uint8_t op = 2) {
  std::string p(240, '\0');
  p[0] = static_cast<char>(op);
  p[4] = static_cast<char>(xid >> 24);
  p[5] = static_cast<char>(xid >> 16);
  p[6] = static_cast<char>(xid >> 8);
  p[7] = static_cast<char>(xid);
  p[236] = 99;
  p[237] = static_cast<char>(130);
  p[238] = 83;
  p[239] = 99;
  for (uint8_t b : options) p += static_cast<char>(b);
  return p;
}

TEST(DHCPProbe, DiscoverBytes) {
  // Eight address bytes go in, but 0x66 and 0x77 must not reach the packet.
  auto p = dhcpDiscoverWithID({0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 0xdeadbeef);
  std::array<uint8_t, kDHCPDiscoverSize> want{};
  const uint8_t head[] = {1, 1, 6, 0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0x80, 0};
  std::copy(std::begin(head), std::end(head), want.begin());
  const uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(std::begin(mac), std::end(mac), want.begin() + 28);
  // Cookie, four pad bytes, message type 1 (DISCOVER), a request list of four options and the end
  // mark: 18 bytes from 236 fill the packet to 254.
  const uint8_t tail[] = {99, 130, 83, 99, 0, 0, 0, 0, 53, 1, 1, 55, 4, 1, 3, 6, 54, 255};
  std::copy(std::begin(tail), std::end(tail), want.begin() + 236);
  EXPECT_EQ(p, want);

  // This id is random, so the packet can only be checked against the reported one.
  auto a = dhcpDiscover({1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->packet[4], static_cast<uint8_t>(a->xid >> 24));
  EXPECT_EQ(a->packet[7], static_cast<uint8_t>(a->xid));
}

TEST(DHCPProbe, ParseOffer) {
  const uint32_t xid = 0x01020304;
  // Pad bytes (0) have no length byte, so the walk must step over them singly.
  std::vector<uint8_t> offer = {0, 53, 1, 2, 1, 4, 255, 255, 255, 0, 54, 4, 192, 168, 1, 1, 255};
  EXPECT_EQ(parseDHCPOffer(Offer(xid, offer), xid), "192.168.1.1");
  // Without the end option the walk ends at the end of the packet; a later option replaces an earlier.
  EXPECT_EQ(parseDHCPOffer(Offer(xid, {54, 4, 10, 0, 0, 2, 53, 1, 2, 54, 4, 10, 0, 0, 1}), xid), "10.0.0.1");
  struct Case {
    const char* why;
    std::string packet;
  } ignored[] = {
      {"other transaction", Offer(xid + 1, offer)},
      {"request, not reply", Offer(xid, offer, 1)},
      {"DHCPACK", Offer(xid, {53, 1, 5, 54, 4, 192, 168, 1, 1, 255})},
      {"no server identifier", Offer(xid, {53, 1, 2, 255})},
      {"server identifier of length 3", Offer(xid, {53, 1, 2, 54, 3, 192, 168, 1, 255})},
      {"truncated option", Offer(xid, {53, 1, 2, 54, 4, 192, 168})},
      {"length byte missing", Offer(xid, {53, 1, 2, 54})},
      {"short packet", Offer(xid, {}).substr(0, 243)},
  };
  for (const auto& c : ignored) EXPECT_FALSE(parseDHCPOffer(c.packet, xid)) << c.why;
}

TEST(DHCPProbe, InterfaceWithoutHardwareAddressFailsFirst) {
  testing::FakeMac mac;
  mac.ifaces["utun3"] = {9, "utun3", {}};
  auto r = ProbeDHCPServers(base::Background(), "utun3", std::chrono::seconds(1));
  EXPECT_EQ(r.error().Message(), "interface utun3 has no Ethernet hardware address");
  EXPECT_EQ(ProbeDHCPServers(base::Background(), "nope0", std::chrono::seconds(1)).error().Message(),
            "route ip+net: no such network interface");
}

}  // namespace
}  // namespace nimbrel::macosnetwork
