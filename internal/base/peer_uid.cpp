/*
 * Finds which local user holds the far end of a connected socket: the address family of our own
 * end picks the lookup, and a failed call or a non-loopback peer gives none.
 */
#include "internal/base/peer_uid.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrel::base {
namespace {

bool Loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family == AF_INET6) {
    // An IPv4 client of a dual-stack listener appears as a v4-mapped address, where byte 12 is the
    // first IPv4 octet.
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&s6) ||
           (IN6_IS_ADDR_V4MAPPED(&s6) && s6.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

std::optional<uid_t> PeerUID(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
  if (local.ss_family == AF_UNIX) return detail::UnixPeerUID(fd);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return std::nullopt;
  // Only a client on this machine has a user here.
  if (!Loopback(peer)) return std::nullopt;
  return detail::LoopbackTCPClientUID(local, peer);
}

}  // namespace nimbrel::base
