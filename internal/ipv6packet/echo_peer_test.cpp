#include "internal/ipv6packet/echo_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/base/netaddr.h"
#include "internal/ipv6packet/broker_internal.h"
#include "internal/ipv6packet/protocol.h"

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> echoRequest(const char* from, const char* to, size_t data) {
  std::vector<uint8_t> p(48 + data, 0);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((8 + data) >> 8);
  p[5] = static_cast<uint8_t>(8 + data);
  p[6] = 58;
  p[7] = 63;
  auto s = base::ParseIP(from)->bytes, d = base::ParseIP(to)->bytes;
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = 128;
  p[44] = 0x12;
  p[45] = 0x34;  // identifier
  p[47] = 7;     // sequence
  for (size_t i = 48; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 3);
  std::span<const uint8_t> v(p);
  uint16_t sum = ICMPv6Checksum(v.subspan(8, 16), v.subspan(24, 16), v.subspan(40));
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  return p;
}

bool checksumValid(std::span<const uint8_t> p) {
  return ICMPv6Checksum(p.subspan(8, 16), p.subspan(24, 16), p.subspan(40)) == 0;
}

TEST(ICMPv6EchoReplyTest, SwapsAddressesAndKeepsTheChecksumValid) {
  for (size_t data : {0, 1, 56, 1452}) {
    auto req = echoRequest("fdfe:dcba:9878::10", "2001:db8::1", data);
    ASSERT_TRUE(checksumValid(req));
    auto reply = ICMPv6EchoReply(req);
    ASSERT_TRUE(reply.has_value()) << data;
    EXPECT_EQ(reply->size(), req.size());
    EXPECT_EQ((*reply)[40], 129);
    EXPECT_TRUE(std::equal(req.begin() + 8, req.begin() + 24, reply->begin() + 24));
    EXPECT_TRUE(std::equal(req.begin() + 24, req.begin() + 40, reply->begin() + 8));
    EXPECT_TRUE(std::equal(req.begin() + 44, req.end(), reply->begin() + 44)) << "identifier, sequence and data";
    EXPECT_TRUE(checksumValid(*reply)) << data;
  }
  // A known vector: echo request fe80::1 -> fe80::2, id 0, seq 1, no data.
  std::vector<uint8_t> known(48, 0);
  known[0] = 0x60;
  known[5] = 8;
  known[6] = 58;
  known[8] = 0xfe;
  known[9] = 0x80;
  known[23] = 1;
  known[24] = 0xfe;
  known[25] = 0x80;
  known[39] = 2;
  known[40] = 128;
  known[47] = 1;
  std::span<const uint8_t> k(known);
  EXPECT_EQ(ICMPv6Checksum(k.subspan(8, 16), k.subspan(24, 16), k.subspan(40)), 0x82b7);

  auto not_echo = echoRequest("fdfe:dcba:9878::10", "2001:db8::1", 4);
  not_echo[40] = 129;
  EXPECT_FALSE(ICMPv6EchoReply(not_echo).has_value());
  auto udp = echoRequest("fdfe:dcba:9878::10", "2001:db8::1", 4);
  udp[6] = 17;
  EXPECT_FALSE(ICMPv6EchoReply(udp).has_value());
  auto lying = echoRequest("fdfe:dcba:9878::10", "2001:db8::1", 4);
  lying[5] = 200;  // payload length past the packet
  EXPECT_FALSE(ICMPv6EchoReply(lying).has_value());
}

TEST(EchoPeerTest, AnswersInboundEchoRequestsToTheSender) {
  char tmpl[] = "/tmp/nbk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto peer = EchoPeer::Listen(dir + "/core.sock");
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  auto broker = datagramSocket::Bind(dir + "/core.sock.broker");
  ASSERT_TRUE(broker.ok());
  auto send = [&](uint8_t type, const std::vector<uint8_t>& packet) {
    auto d = EncodeMessage(type, {}, packet);
    ASSERT_TRUE((*broker)->SendTo(dir + "/core.sock", *d).ok());
  };
  send(MessageHello, {});
  auto req = echoRequest("fdfe:dcba:9878::10", "2001:db8::1", 16);
  send(MessageInbound, std::vector<uint8_t>(60, 0x60));
  send(MessageInbound, req);
  auto got = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(2048);
    std::string from;
    auto n = (*broker)->RecvFrom(buf, &from);
    buf.resize(n.ok() ? *n : 0);
    return std::make_pair(buf, from);
  });
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  auto [datagram, from] = got.get();
  EXPECT_EQ(from, dir + "/core.sock");
  auto m = DecodeMessage(datagram);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, MessageOutbound);
  EXPECT_EQ(m->Packet, *ICMPv6EchoReply(req));
  // The peer counts a reply once its send has returned, which can be after the reply has arrived here.
  for (auto end = std::chrono::steady_clock::now() + 5s; (*peer)->Answered() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*peer)->Hellos(), 1u);
  EXPECT_EQ((*peer)->Answered(), 1u);
  EXPECT_EQ((*peer)->Ignored(), 1u);
  peer->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::ipv6packet
