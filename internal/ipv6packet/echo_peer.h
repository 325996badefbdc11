// A packet listener that answers ICMPv6 echo requests: a stand-in for the proxy core's side of the
// broker's datagram protocol, for tests, the benchmark and the stand-in proxy core's echo mode.
//
// EchoPeer binds a Unix datagram socket, accepts the broker's hello and inbound packets, and sends
// back, as MessageOutbound to the datagram's sender, the echo reply of every ICMPv6 echo request it
// receives; everything else is counted and ignored. One background thread; the destructor stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::ipv6packet {

class datagramSocket;

// The echo reply to an IPv6 packet carrying an ICMPv6 echo request (no extension headers): addresses
// swapped, type 129, checksum recomputed. Nothing for any other packet.
std::optional<std::vector<uint8_t>> ICMPv6EchoReply(std::span<const uint8_t> packet);

// The ICMPv6 checksum of `message` between `source` and `destination` (RFC 4443 section 2.3).
uint16_t ICMPv6Checksum(std::span<const uint8_t> source, std::span<const uint8_t> destination,
                        std::span<const uint8_t> message);

class EchoPeer {
 public:
  static base::Result<std::unique_ptr<EchoPeer>> Listen(const std::string& path);
  ~EchoPeer();

  // Sends raw bytes from the peer's socket (tests use it to hand the broker malformed datagrams).
  base::Status Send(const std::string& to, std::span<const uint8_t> datagram);

  uint64_t Hellos() const { return hellos_.load(); }
  uint64_t Answered() const { return answered_.load(); }
  uint64_t Ignored() const { return ignored_.load(); }

 private:
  explicit EchoPeer(std::unique_ptr<datagramSocket> sock);
  void run();

  std::unique_ptr<datagramSocket> sock_;
  std::atomic<uint64_t> hellos_{0};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> ignored_{0};
  std::thread thread_;
};

}  // namespace nimbrel::ipv6packet
