/*
 * Finds the DHCP servers that answer on one interface. ProbeDHCPServers broadcasts a single
 * discover packet with a random transaction id, then listens until the timeout and passes each
 * datagram to parseDHCPOffer. The parser returns a server address only for an offer that carries
 * the same id, which links the building and the parsing halves. The packet offsets and the byte
 * order of the id must therefore agree in both.
 */
#include "internal/macosnetwork/dhcp_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <openssl/rand.h>

#include "internal/base/netif.h"
#include "internal/macosnetwork/command.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Result;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Closes the socket on each return path of the probe.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// `what` names the failing call in the error text; errno is read directly after the call, before
// anything can change it.
base::Status SetOpt(int fd, int level, int name, const void* value, socklen_t len, const char* what) {
  if (::setsockopt(fd, level, name, value, len) != 0) return base::SyscallError(what, errno);
  return {};
}

// Keeps the broadcast and its replies on the probed interface.
base::Status BindToInterface(int fd, const base::NetInterface& iface) {
#if defined(__APPLE__)
  // macOS takes the interface by index, the other branch by name with its length.
  int index = iface.index;
  return SetOpt(fd, IPPROTO_IP, IP_BOUND_IF, &index, sizeof index, "setsockopt");
#else
  return SetOpt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.name.c_str(), static_cast<socklen_t>(iface.name.size()),
                "setsockopt");
#endif
}

}  // namespace

// Writes the id with its highest byte first at offsets 4 to 7, where the parser reads it back. A
// hardware address longer than six bytes is cut, and a shorter one leaves zeros.
std::array<uint8_t, kDHCPDiscoverSize> dhcpDiscoverWithID(const std::vector<uint8_t>& hw, uint32_t xid) {
  std::array<uint8_t, kDHCPDiscoverSize> p{};
  p[0] = 1;
  p[1] = 1;
  p[2] = 6;
  p[4] = static_cast<uint8_t>(xid >> 24);
  p[5] = static_cast<uint8_t>(xid >> 16);
  p[6] = static_cast<uint8_t>(xid >> 8);
  p[7] = static_cast<uint8_t>(xid);
  p[10] = 0x80;
  for (size_t i = 0; i < 6 && i < hw.size(); ++i) p[28 + i] = hw[i];
  const uint8_t tail[] = {99, 130, 83, 99, 0, 0, 0, 0, 53, 1, 1, 55, 4, 1, 3, 6, 54, 255};
  // The 18 bytes end at offset 254, so kDHCPDiscoverSize must be at least that; bytes beyond them
  // stay zero.
  std::memcpy(p.data() + 236, tail, sizeof tail);
  return p;
}

Result<DHCPDiscover> dhcpDiscover(const std::vector<uint8_t>& hw) {
  uint8_t id[4];
  // A failing random source ends the probe instead of leaving an id made from unset bytes.
  if (RAND_bytes(id, sizeof id) != 1) return base::New("read random bytes: RAND_bytes failed");
  DHCPDiscover d;
  d.xid = uint32_t{id[0]} << 24 | uint32_t{id[1]} << 16 | uint32_t{id[2]} << 8 | id[3];
  d.packet = dhcpDiscoverWithID(hw, d.xid);
  return d;
}

std::optional<std::string> parseDHCPOffer(std::string_view packet, uint32_t xid) {
  // Plain char may be signed: the byte 130 would then read as -126 and never equal 130 below.
  auto b = [&](size_t i) { return static_cast<uint8_t>(packet[i]); };
  // The size check comes first because the fixed offsets up to 239 are read without further
  // checks.
  if (packet.size() < 244 || b(0) != 2) return std::nullopt;
  uint32_t got = uint32_t{b(4)} << 24 | uint32_t{b(5)} << 16 | uint32_t{b(6)} << 8 | b(7);
  if (got != xid || b(236) != 99 || b(237) != 130 || b(238) != 83 || b(239) != 99) return std::nullopt;
  // Stays -1 when the packet names no type. Both values are judged after the loop, so the options
  // may come in either order.
  int type = -1;
  std::optional<std::string> server;
  size_t i = 240;
  while (i < packet.size()) {
    uint8_t code = b(i);
    if (code == 255) break;
    // Padding is a single byte without a length, so it must be skipped before the length is read.
    if (code == 0) {
      ++i;
      continue;
    }
    if (i + 1 >= packet.size()) return std::nullopt;
    size_t len = b(i + 1);
    // An option that runs past the end rejects the whole packet, even if a server was already
    // found.
    if (i + 2 + len > packet.size()) return std::nullopt;
    if (code == 53 && len == 1) type = b(i + 2);
    // An option of another length is skipped, and a repeated one replaces the earlier address.
    if (code == 54 && len == 4) {
      server = fmt::format("{}.{}.{}.{}", b(i + 2), b(i + 3), b(i + 4), b(i + 5));
    }
    // Two bytes of code and length plus the value: an option at 240 with length 1 puts the next at
    // 243.
    i += 2 + len;
  }
  if (type != 2 || !server) return std::nullopt;
  return server;
}

// Waits out the whole timeout, since more than one server may answer. An empty list means that no
// offer came and is not an error.
Result<std::vector<std::string>> ProbeDHCPServers(const base::Context& ctx, std::string_view iface_name,
                                                  std::chrono::nanoseconds timeout) {
  auto iface = interfaceTable.byName(iface_name);
  if (!iface) return iface.error();
  if (iface->hardware_addr.size() < 6) {
    return base::Errorf("interface {} has no Ethernet hardware address", iface_name);
  }
  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock.fd < 0) return base::Wrap(base::SyscallError("socket", errno), "listen for DHCP offers");
  ::fcntl(sock.fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(68);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound before the packet is sent, so an offer that arrives at once is queued for the loop
  // below.
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Wrap(base::SyscallError("bind", errno), "listen for DHCP offers");
  }
  int one = 1;
  if (auto st = SetOpt(sock.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one, "setsockopt"); !st) return st.error();
  if (auto st = BindToInterface(sock.fd, *iface); !st) return st.error();

  auto discover = dhcpDiscover(iface->hardware_addr);
  if (!discover) return discover.error();
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(67);
  dst.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(sock.fd, discover->packet.data(), discover->packet.size(), 0, reinterpret_cast<sockaddr*>(&dst),
               sizeof dst) < 0) {
    return base::SyscallError("sendto", errno);
  }

  // A server that answers more than once is listed once.
  std::set<std::string> servers;
  const auto deadline = Clock::now() + timeout;
  char buf[1500];
  while (Clock::now() < deadline) {
    auto now = Clock::now();
    // Waits in slices of at most 250 ms so that a cancelled context is noticed: a timeout of 600
    // ms gives about 250, 250 and 100. Rounding up keeps a last fraction of a millisecond from
    // becoming a zero wait that spins.
    auto read_until = minTime(deadline, now + 250ms);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(read_until - now);
    pollfd p{sock.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return base::SyscallError("poll", errno);
    }
    if (pr == 0) {
      // Checked when a slice passes without a datagram; the error then replaces the servers found
      // so far.
      if (base::Error e = ctx.Err()) return e;
      continue;
    }
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::SyscallError("recvfrom", errno);
    }
    // Offers meant for other clients carry other ids and are dropped here without ending the
    // probe.
    if (auto server = parseDHCPOffer(std::string_view(buf, static_cast<size_t>(n)), discover->xid)) {
      servers.insert(*server);
    }
  }
  // Byte order of the texts, as the sort of the servers' dotted forms.
  return std::vector<std::string>(servers.begin(), servers.end());
}

}  // namespace nimbrel::macosnetwork
