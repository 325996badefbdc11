/*
 * Writes and reads the fixed header around an IPv6 packet: magic at bytes 0 to 3, version at 4,
 * type at 5, MAC at 6 to 11, packet from 12. EncodeMessage wraps EncodeMessageInto with a fresh
 * vector, and both directions accept the same message types.
 */
#include "internal/ipv6packet/protocol.h"

#include <algorithm>

namespace nimbrel::ipv6packet {

using base::Errorf;
using base::New;

namespace {
bool knownType(uint8_t type) { return type >= MessageHello && type <= MessageOutbound; }
}  // namespace

base::Status EncodeMessageInto(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> mac,
                               std::span<const uint8_t> packet) {
  // The checks come before the resize, so a refused message leaves out as it was.
  if (!knownType(type)) return Errorf("unsupported IPv6 packet message type {}", type);
  if (packet.size() > maxMessagePacket) return Errorf("IPv6 packet message is too large: {}", packet.size());
  if (!mac.empty() && mac.size() != 6) return New("IPv6 packet sideband MAC must contain 6 bytes");
  out.resize(headerSize + packet.size());
  std::copy(protocolMagic.begin(), protocolMagic.end(), out.begin());
  out[4] = protocolVersion;
  out[5] = type;
  if (mac.empty()) {
    // A reused buffer may still hold the previous message's MAC, so the field is cleared
    // explicitly.
    std::fill(out.begin() + 6, out.begin() + headerSize, 0);
  } else {
    std::copy(mac.begin(), mac.end(), out.begin() + 6);
  }
  std::copy(packet.begin(), packet.end(), out.begin() + headerSize);
  return {};
}

base::Result<std::vector<uint8_t>> EncodeMessage(uint8_t type, std::span<const uint8_t> mac,
                                                 std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  if (base::Status st = EncodeMessageInto(out, type, mac, packet); !st) return st.error();
  return out;
}

base::Result<Message> DecodeMessage(std::span<const uint8_t> datagram) {
  // The length check comes first because the reads below go up to byte 11; exactly 12 bytes pass
  // and give an empty packet.
  if (datagram.size() < headerSize) return Errorf("IPv6 packet message is shorter than {} bytes", headerSize);
  if (!std::equal(protocolMagic.begin(), protocolMagic.end(), datagram.begin())) {
    return New("IPv6 packet message has invalid magic");
  }
  if (datagram[4] != protocolVersion) return Errorf("unsupported IPv6 packet protocol version {}", datagram[4]);
  if (!knownType(datagram[5])) return Errorf("unsupported IPv6 packet message type {}", datagram[5]);
  Message m;
  m.Type = datagram[5];
  std::copy(datagram.begin() + 6, datagram.begin() + headerSize, m.Mac.begin());
  m.Packet.assign(datagram.begin() + headerSize, datagram.end());
  return m;
}

}  // namespace nimbrel::ipv6packet
