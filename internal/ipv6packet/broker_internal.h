// Pieces of the broker that its tests reach: frame checks, the neighbour table, the socket helpers and
// the seams (interface lookup, frame device). Not for other packages.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/netaddr.h"
#include "internal/base/result.h"
#include "internal/ipv6packet/broker.h"
#include "internal/ipv6packet/frame_device.h"
#include "internal/ipv6packet/protocol.h"

namespace nimbrel::ipv6packet {

// The first 64 bits of fdfe:dcba:9878::/64, the IPv6 prefix the gateway gives the LAN.
inline constexpr std::array<uint8_t, 8> downstreamIPv6Prefix = {0xfd, 0xfe, 0xdc, 0xba, 0x98, 0x78, 0, 0};

// The most addresses the neighbour table learns. Entries are never replaced, so without a bound a host
// forging source addresses could grow it without end; past the bound new addresses are refused.
inline constexpr size_t neighborTableLimit = 4096;

using IPv6Address = std::array<uint8_t, 16>;

struct IPv6AddressHash {
  size_t operator()(const IPv6Address& a) const noexcept;
};

// Which LAN device (MAC) owns which IPv6 address, learned from inbound frames. The first MAC seen for
// an address keeps it for the life of the broker. Observe and Lookup are safe from any thread.
class neighborTable {
 public:
  explicit neighborTable(size_t limit = neighborTableLimit) : limit_(limit) {}
  // Whether a frame from `addr` with source `mac` may pass; learns the pair when the address is new.
  bool Observe(const IPv6Address& addr, const MAC& mac);
  std::optional<MAC> Lookup(const IPv6Address& addr) const;

  uint64_t Conflicts() const { return conflict_.load(); }
  uint64_t Overflows() const { return overflow_.load(); }
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<IPv6Address, MAC, IPv6AddressHash> byIPv6_;
  std::atomic<uint64_t> conflict_{0};
  std::atomic<uint64_t> overflow_{0};
  size_t limit_;
};

std::unique_ptr<neighborTable> newNeighborTable();

struct inboundFrame {
  std::span<const uint8_t> packet;  // the frame behind its Ethernet header (a view into the frame)
  IPv6Address source{};
  MAC sourceMAC{};
};

// The IPv6 packet of a frame that a LAN device sent to the gateway for a global destination.
std::optional<inboundFrame> parseInboundFrame(std::span<const uint8_t> frame, const MAC& gateway, int64_t mtu);

struct inboundCandidate {
  IPv6Address source{};
  IPv6Address destination{};
};
// For the diagnostic log only: a frame that looks like LAN traffic to a global destination.
std::optional<inboundCandidate> diagnoseInboundCandidate(std::span<const uint8_t> frame, const MAC& gateway);

bool equalMAC(std::span<const uint8_t> a, std::span<const uint8_t> b);
std::optional<IPv6Address> ipv6Destination(std::span<const uint8_t> packet);
bool isGlobalUnicast(const IPv6Address& a);
bool inDownstreamPrefix(const IPv6Address& a);
std::string formatMAC(std::span<const uint8_t> mac);
std::string formatIPv6(const IPv6Address& a);

// Replaceable lookup of an interface's hardware address ("interface unknown" and "no address" are
// errors and an empty result respectively, as the system's interface table reports them).
using lookupHardwareAddressFunc = std::function<base::Result<std::vector<uint8_t>>(const std::string& iface)>;
extern lookupHardwareAddressFunc lookupHardwareAddress;

// Removes a stale socket at `path`; refuses any other kind of file.
base::Status removeOwnedSocket(const std::string& path);

// A bound Unix datagram socket whose receive can be woken by Close from another thread.
class datagramSocket {
 public:
  static base::Result<std::unique_ptr<datagramSocket>> Bind(const std::string& path);
  ~datagramSocket();

  // Sends one datagram to the socket at `path`; waits at most a short while for room at the receiver.
  base::Status SendTo(const std::string& path, std::span<const uint8_t> datagram);
  // Receives one datagram into `buffer`: its length and the sender's bound path (empty for an unbound
  // sender). Fails with errClosed() once Close was called.
  base::Result<size_t> RecvFrom(std::span<uint8_t> buffer, std::string* sender);
  // A received datagram of a batch: its length and its sender's address as the system gave it.
  struct received {
    size_t length = 0;
    sockaddr_un from{};
    socklen_t fromLength = 0;
    // The sender's bound path (empty for an unbound sender), a view into `from`.
    std::string_view sender() const;
  };
  // Makes `path` the socket's fixed peer: sends to it then name no address, so the system does not look
  // the path up for every datagram, and the system itself refuses datagrams from any other sender.
  // Fails as connect does (no socket there, or nobody bound to it).
  base::Status Connect(const std::string& path);
  // Sends every datagram to `path` in order, in as few system calls as the platform allows; a
  // datagram that cannot be sent is dropped and the rest still go. Returns how many were dropped and
  // the last send error. To the fixed peer the datagrams go over the connection; when the peer's
  // socket went away (its program restarted and bound the path anew), the socket connects again to
  // whatever the path names now and sends on; while that fails they go by path, as to any other.
  std::pair<size_t, base::Error> SendBatch(const std::string& path, std::span<const std::span<const uint8_t>> datagrams);
  // Waits as RecvFrom does, then receives the datagrams already waiting (at least one, at most
  // min(buffers.size(), out.size())) into `buffers`; returns how many.
  base::Result<size_t> RecvBatch(std::span<const std::span<uint8_t>> buffers, std::span<received> out);
  // Wakes a blocked RecvFrom and closes the socket; repeated calls do nothing.
  base::Status Close();
  int fd() const { return fd_; }

 private:
  datagramSocket(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}
  int fd_;
  int wake_read_;
  int wake_write_;
  std::atomic<bool> closed_{false};
  std::string peer_;       // the fixed peer's path (under send_mu_)
  bool connected_ = false;  // whether the socket is connected to it now (under send_mu_)
  std::mutex recv_mu_;
  std::mutex send_mu_;
};

// Whether a datagram's sender is the core's socket: the same path, or the same socket file reached
// by another spelling of it.
bool senderIsCore(std::string_view sender, const std::string& core);

base::Status waitForListener(const base::Context& ctx, datagramSocket& sock, const std::string& core);

// Counters of one broker run; read by the closing log line and by tests.
struct brokerCounters {
  std::atomic<uint64_t> framesSeen{0};
  std::atomic<uint64_t> framesDropped{0};
  std::atomic<uint64_t> packetsAccepted{0};
  std::atomic<uint64_t> datagramsReceived{0};
  std::atomic<uint64_t> datagramsDropped{0};
  std::atomic<uint64_t> framesWritten{0};
};

base::Status readInbound(const base::Context& ctx, datagramSocket& sock, const std::string& core, frameDevice& device,
                         const MAC& gateway, neighborTable& neighbors, int64_t mtu, brokerCounters& counters);
base::Status readOutbound(const base::Context& ctx, datagramSocket& sock, const std::string& core,
                          frameDevice& device, const MAC& gateway, neighborTable& neighbors, int64_t mtu,
                          brokerCounters& counters);

// Test hook: called with the counters of each finished RunBroker.
extern std::function<void(const brokerCounters&)> onBrokerFinished;

}  // namespace nimbrel::ipv6packet
