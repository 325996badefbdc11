/*
 * Picks loopback ports by binding port 0 and reading back the kernel's choice, and makes the
 * random secret and probe name that go with them. The controller's port is let go at once, while
 * the DNS port stays bound through DNSReservation, which owns both sockets until it is released or
 * destroyed.
 */
#include "internal/mihomo/core/prepared_identity.h"
#include "internal/base/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

struct Bound {
  int fd = -1;
  uint16_t port = 0;
};

// The caller owns the returned descriptor and must close it, as Bound has no destructor.
base::Result<Bound> BindLoopback(int type, uint16_t port) {
  int fd = base::OpenSocket(AF_INET, type, 0);
  if (fd < 0) return base::Errorf("listen: socket: {}", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    // close may overwrite errno, so it is saved first for the message.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen {} 127.0.0.1:{}: bind: {}", type == SOCK_STREAM ? "tcp4" : "udp4", port,
                        std::strerror(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return Bound{fd, ntohs(a.sin_port)};
}

}  // namespace

base::Result<ControllerIdentity> newPreparedControllerIdentity() {
  Bound b = NIMBREL_TRY(BindLoopback(SOCK_STREAM, 0));
  ::close(b.fd);
  std::string secret = NIMBREL_TRY(base::RandomHex(32));
  return ControllerIdentity{"127.0.0.1:" + std::to_string(b.port), std::move(secret)};
}

DNSReservation& DNSReservation::operator=(DNSReservation&& o) noexcept {
  if (this != &o) {
    // Sockets already held are closed first, and the source is left with -1 so that its destructor
    // cannot close descriptors this object now owns.
    Release();
    addr_ = std::move(o.addr_);
    tcp_fd_ = std::exchange(o.tcp_fd_, -1);
    udp_fd_ = std::exchange(o.udp_fd_, -1);
  }
  return *this;
}

void DNSReservation::Release() {
  if (tcp_fd_ >= 0) ::close(std::exchange(tcp_fd_, -1));
  if (udp_fd_ >= 0) ::close(std::exchange(udp_fd_, -1));
}

base::Result<DNSReservation> reservePreparedDNS() {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Bound tcp = NIMBREL_TRY(BindLoopback(SOCK_STREAM, 0));
    // If TCP gets port 50000 and UDP 50000 is taken, the TCP socket is closed and a new port is
    // tried, up to eight times; a TCP failure returns at once.
    auto udp = BindLoopback(SOCK_DGRAM, tcp.port);
    if (udp) return DNSReservation("127.0.0.1:" + std::to_string(tcp.port), tcp.fd, udp->fd);
    ::close(tcp.fd);
  }
  return base::New("could not reserve a loopback port for both UDP and TCP");
}

base::Result<std::string> newDNSProbeName() {
  std::string hex = NIMBREL_TRY(base::RandomHex(16));
  // The .invalid top-level name is reserved, so the probe cannot match a real host.
  return "nimbrel-ready-" + hex + ".invalid";
}

base::Error NewPreparedDNSError(const base::Error& cause) {
  return base::WithPayload("prepared DNS not ready: " + cause.Message(), PreparedDNSError{}, cause);
}

bool IsPreparedDNSError(const base::Error& err) { return base::As<PreparedDNSError>(err) != nullptr; }

}  // namespace nimbrel::mihomo
