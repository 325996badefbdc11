/*
 * Checks the message format from both sides: a round trip, exact header bytes, size limits and the
 * text of each refusal. Each refusal table ends with an input that breaks more than one rule,
 * which pins type before size in the encoder and magic before version in the decoder.
 */
#include "internal/ipv6packet/protocol.h"

#include <gtest/gtest.h>

namespace nimbrel::ipv6packet {
namespace {

// Valid when version is 1 and type is 1 to 3; the distinct MAC bytes 1 to 6 show up a copy from a
// wrong offset.
std::vector<uint8_t> header(uint8_t version, uint8_t type) {
  return {'N', 'V', '6', 'P', version, type, 1, 2, 3, 4, 5, 6};
}

TEST(ProtocolTest, RoundTripKeepsTypeMacAndPacket) {
  const MAC mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::vector<uint8_t> packet{0x60, 0, 0, 0, 9, 8, 7};
  auto encoded = EncodeMessage(MessageInbound, mac, packet);
  ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
  ASSERT_EQ(encoded->size(), headerSize + packet.size());
  // The first six bytes are compared literally, since a round trip alone would pass if both sides
  // shared a wrong layout.
  EXPECT_EQ(std::vector<uint8_t>(encoded->begin(), encoded->begin() + 6),
            (std::vector<uint8_t>{'N', 'V', '6', 'P', 1, MessageInbound}));
  auto decoded = DecodeMessage(*encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->Type, MessageInbound);
  EXPECT_EQ(decoded->Mac, mac);
  EXPECT_EQ(decoded->Packet, packet);
}

TEST(ProtocolTest, HelloHasZeroMacAndNoPacket) {
  auto encoded = EncodeMessage(MessageHello, {}, {});
  ASSERT_TRUE(encoded.ok());
  // An empty MAC is written as six zeros, so the datagram is still a full 12 bytes.
  EXPECT_EQ(*encoded, (std::vector<uint8_t>{'N', 'V', '6', 'P', 1, 1, 0, 0, 0, 0, 0, 0}));
  auto decoded = DecodeMessage(*encoded);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->Mac, MAC{});
  EXPECT_TRUE(decoded->Packet.empty());
}

TEST(ProtocolTest, EncodeLimits) {
  // 65535 - 12 = 65523 is the largest packet accepted; the 65524 case below is one byte over.
  std::vector<uint8_t> largest(65523, 0xab);
  auto ok = EncodeMessage(MessageOutbound, {}, largest);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 65535u);

  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> mac;
    size_t packet;
    const char* want;
  } cases[] = {
      {"type zero", 0, {}, 0, "unsupported IPv6 packet message type 0"},
      {"type four", 4, {}, 0, "unsupported IPv6 packet message type 4"},
      {"too large", MessageInbound, {}, 65524, "IPv6 packet message is too large: 65524"},
      {"five-byte mac", MessageInbound, {1, 2, 3, 4, 5}, 1, "IPv6 packet sideband MAC must contain 6 bytes"},
      {"seven-byte mac", MessageInbound, {1, 2, 3, 4, 5, 6, 7}, 1, "IPv6 packet sideband MAC must contain 6 bytes"},
      {"type before size", 9, {}, 70000, "unsupported IPv6 packet message type 9"},
  };
  // The last case has both a bad type and an oversized packet, and the type's message must win.
  for (const auto& c : cases) {
    auto r = EncodeMessage(c.type, c.mac, std::vector<uint8_t>(c.packet));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(ProtocolTest, DecodeRefusals) {
  // Takes the vector by value, so each case changes its own copy.
  auto with = [](std::vector<uint8_t> v, size_t i, uint8_t b) {
    v[i] = b;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    const char* want;
  } cases[] = {
      {"empty", {}, "IPv6 packet message is shorter than 12 bytes"},
      {"eleven bytes", [] { auto h = header(1, 2); h.pop_back(); return h; }(),
       "IPv6 packet message is shorter than 12 bytes"},
      {"bad magic", with(header(1, 2), 3, 'Q'), "IPv6 packet message has invalid magic"},
      {"version 2", header(2, 2), "unsupported IPv6 packet protocol version 2"},
      {"version 0", header(0, 2), "unsupported IPv6 packet protocol version 0"},
      {"type 4", header(1, 4), "unsupported IPv6 packet message type 4"},
      {"type 0", header(1, 0), "unsupported IPv6 packet message type 0"},
      {"magic before version", with(header(7, 9), 0, 'X'), "IPv6 packet message has invalid magic"},
  };
  // The last case breaks magic, version and type together, and the magic error must be the one
  // reported.
  for (const auto& c : cases) {
    auto r = DecodeMessage(c.datagram);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(ProtocolTest, TwelveBytesDecodeToEmptyPacketAndCopyTheBytes) {
  auto datagram = header(1, MessageOutbound);
  auto m = DecodeMessage(datagram);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, MessageOutbound);
  EXPECT_EQ(m->Mac, (MAC{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(m->Packet.empty());

  // One byte past the header becomes a one-byte packet, stored at index 12 of the datagram.
  datagram.push_back(42);
  auto with_packet = DecodeMessage(datagram);
  ASSERT_TRUE(with_packet.ok());
  datagram[12] = 7;  // the decoded message owns its bytes
  EXPECT_EQ(with_packet->Packet, std::vector<uint8_t>{42});
}

}  // namespace
}  // namespace nimbrel::ipv6packet
