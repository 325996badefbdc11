// The datagrams that the IPv6 packet broker and the proxy core's packet listener exchange.
//
// One message per Unix datagram: a 12-byte header ("NV6P", version 1, type, 6-byte MAC) and the IPv6
// packet behind it, from its IPv6 header on. The layout has no multi-byte integers, so both sides
// read it the same on any host. Encoding and decoding are pure functions, safe from any thread; a
// decoded Message owns its bytes and never points into the receive buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::ipv6packet {

inline constexpr std::array<uint8_t, 4> protocolMagic = {'N', 'V', '6', 'P'};
inline constexpr uint8_t protocolVersion = 1;
inline constexpr size_t headerSize = 12;
// The largest packet one datagram can carry: the datagram itself stays within 65535 bytes.
inline constexpr size_t maxMessagePacket = 65535 - headerSize;

// Broker to core: announces the broker's socket; no MAC, no packet.
inline constexpr uint8_t MessageHello = 1;
// Broker to core: an IPv6 packet received from a LAN device, with the device's MAC.
inline constexpr uint8_t MessageInbound = 2;
// Core to broker: an IPv6 packet to deliver to a LAN device.
inline constexpr uint8_t MessageOutbound = 3;

using MAC = std::array<uint8_t, 6>;

struct Message {
  uint8_t Type = 0;
  MAC Mac{};  // all zero when the sender wrote none
  std::vector<uint8_t> Packet;
};

// One datagram for `type` carrying `mac` (empty or 6 bytes) and `packet`.
base::Result<std::vector<uint8_t>> EncodeMessage(uint8_t type, std::span<const uint8_t> mac,
                                                 std::span<const uint8_t> packet);

// Same checks as EncodeMessage, writing into `out` (resized) so a relay loop can reuse one buffer.
base::Status EncodeMessageInto(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> mac,
                               std::span<const uint8_t> packet);

// Parses one received datagram. No upper length limit: the receive buffer bounds what arrives.
base::Result<Message> DecodeMessage(std::span<const uint8_t> datagram);

}  // namespace nimbrel::ipv6packet
