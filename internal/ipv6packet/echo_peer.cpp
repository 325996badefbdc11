#include "internal/ipv6packet/echo_peer.h"

#include <algorithm>
#include <array>

#include "internal/ipv6packet/broker_internal.h"
#include "internal/ipv6packet/protocol.h"

namespace nimbrel::ipv6packet {

uint16_t ICMPv6Checksum(std::span<const uint8_t> source, std::span<const uint8_t> destination,
                        std::span<const uint8_t> message) {
  uint64_t sum = 0;
  auto add = [&sum](std::span<const uint8_t> bytes) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
    if (bytes.size() % 2) sum += uint32_t{bytes.back()} << 8;
  };
  add(source);
  add(destination);
  sum += message.size() >> 16;
  sum += message.size() & 0xffff;
  sum += 58;
  add(message);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::optional<std::vector<uint8_t>> ICMPv6EchoReply(std::span<const uint8_t> packet) {
  if (packet.size() < 48 || (packet[0] >> 4) != 6 || packet[6] != 58) return std::nullopt;
  size_t payload = size_t{packet[4]} << 8 | packet[5];
  if (payload < 8 || 40 + payload > packet.size() || packet[40] != 128 || packet[41] != 0) return std::nullopt;
  std::vector<uint8_t> reply(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(40 + payload));
  std::copy(packet.begin() + 8, packet.begin() + 24, reply.begin() + 24);
  std::copy(packet.begin() + 24, packet.begin() + 40, reply.begin() + 8);
  reply[7] = 64;
  reply[40] = 129;
  reply[42] = reply[43] = 0;
  std::span<const uint8_t> r(reply);
  uint16_t sum = ICMPv6Checksum(r.subspan(8, 16), r.subspan(24, 16), r.subspan(40));
  reply[42] = static_cast<uint8_t>(sum >> 8);
  reply[43] = static_cast<uint8_t>(sum);
  return reply;
}

base::Result<std::unique_ptr<EchoPeer>> EchoPeer::Listen(const std::string& path) {
  auto sock = datagramSocket::Bind(path);
  if (!sock) return base::Wrap(sock.error(), "listen on echo peer socket");
  std::unique_ptr<EchoPeer> peer(new EchoPeer(std::move(*sock)));
  peer->thread_ = std::thread([p = peer.get()] { p->run(); });
  return peer;
}

EchoPeer::EchoPeer(std::unique_ptr<datagramSocket> sock) : sock_(std::move(sock)) {}

EchoPeer::~EchoPeer() {
  (void)sock_->Close();
  if (thread_.joinable()) thread_.join();
}

base::Status EchoPeer::Send(const std::string& to, std::span<const uint8_t> datagram) {
  return sock_->SendTo(to, datagram);
}

// Takes every datagram waiting and answers them together, as a busy core would, so that a
// benchmark through the peer measures the broker and not the peer's system calls.
void EchoPeer::run() {
  constexpr size_t kBatch = 32;
  const size_t room = 65536;
  std::vector<uint8_t> buffer(kBatch * room);
  std::array<std::span<uint8_t>, kBatch> buffers;
  for (size_t i = 0; i < kBatch; ++i) buffers[i] = std::span(buffer.data() + i * room, room);
  std::array<datagramSocket::received, kBatch> got;
  std::vector<std::vector<uint8_t>> out(kBatch);
  std::array<std::span<const uint8_t>, kBatch> replies;
  std::string to;
  while (true) {
    auto n = sock_->RecvBatch(buffers, got);
    if (!n) return;
    size_t ready = 0;
    // Replies go out in runs to one sender; a datagram from another sender sends the run first.
    auto flush = [&] {
      if (ready == 0) return;
      auto [dropped, err] = sock_->SendBatch(to, std::span(replies.data(), ready));
      answered_.fetch_add(ready - dropped);
      ignored_.fetch_add(dropped);
      ready = 0;
    };
    for (size_t i = 0; i < *n; ++i) {
      std::span<const uint8_t> datagram(buffers[i].data(), got[i].length);
      if (datagram.size() < headerSize || !std::equal(protocolMagic.begin(), protocolMagic.end(), datagram.begin()) ||
          datagram[4] != protocolVersion) {
        ignored_.fetch_add(1);
        continue;
      }
      if (datagram[5] == MessageHello) {
        hellos_.fetch_add(1);
        continue;
      }
      std::string_view sender = got[i].sender();
      auto reply = datagram[5] == MessageInbound ? ICMPv6EchoReply(datagram.subspan(headerSize)) : std::nullopt;
      if (!reply || sender.empty() || !EncodeMessageInto(out[ready], MessageOutbound, {}, *reply)) {
        ignored_.fetch_add(1);
        continue;
      }
      if (ready > 0 && sender != to) {
        std::vector<uint8_t> keep = std::move(out[ready]);
        flush();
        out[0] = std::move(keep);
      }
      if (ready == 0) to.assign(sender);
      replies[ready] = out[ready];
      ++ready;
    }
    flush();
  }
}

}  // namespace nimbrel::ipv6packet
