// The macOS side of PeerUID: getpeereid for a Unix socket. A TCP client's owner is reachable there
// only through proc_pidinfo over every process, so loopback TCP gives none.
#if defined(__APPLE__)

#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/peer_uid.h"

namespace nimbrel::base::detail {

std::optional<uid_t> UnixPeerUID(int fd) {
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

std::optional<uid_t> LoopbackTCPClientUID(const sockaddr_storage&, const sockaddr_storage&) { return std::nullopt; }

}  // namespace nimbrel::base::detail

#endif  // __APPLE__
