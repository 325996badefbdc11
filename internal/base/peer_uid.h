// The local user at the other end of a connected socket, where the system tells it: for a Unix
// socket from the kernel's credentials of the peer, for a TCP connection over loopback from the
// system's socket table (the user that owns the client's socket). Used to give each local user a
// share of a listener's connections; nothing is decided on it alone.
//
// Linux: SO_PEERCRED, and an exact socket-diagnostics query for the client's TCP socket. macOS:
// getpeereid for Unix sockets; TCP is not looked up there (the table is only reachable through
// proc_pidinfo over every process) and gives none.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace nimbrel::base {

// The peer's user of connected socket `fd`, or none when the system does not say.
std::optional<uid_t> PeerUID(int fd);

namespace detail {
// The platform's two answers (peer_uid_linux.cpp, peer_uid_macos.cpp): the credentials of a Unix
// socket's peer, and the owner of the loopback TCP client socket whose local end is `peer` and whose
// far end is `local`.
std::optional<uid_t> UnixPeerUID(int fd);
std::optional<uid_t> LoopbackTCPClientUID(const sockaddr_storage& local, const sockaddr_storage& peer);
}  // namespace detail

}  // namespace nimbrel::base
