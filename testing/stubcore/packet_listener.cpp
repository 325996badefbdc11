/*
 * Binds a Unix datagram socket on the calling thread, so that set-up errors come back as a status,
 * then hands the descriptor to a detached thread that reads, filters and answers datagrams in one
 * loop. The remembered hello address is local to that thread and so needs no lock. A reply goes to
 * the datagram's own sender if that has a path, else to the last named hello, and is dropped if
 * there is neither.
 */
#include "testing/stubcore/packet_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/error.h"
#include "internal/ipv6packet/echo_peer.h"

namespace nimbrel::stubcore {
namespace {

// Four magic bytes, the version at offset 4, the type at offset 5, and six bytes that are echoed
// back unchanged.
constexpr size_t kHeader = 12;

}  // namespace

base::Status StartPacketListener(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing equality too leaves at least one zero byte of the cleared address after the path.
  if (socket_path.size() >= sizeof addr.sun_path) {
    return base::Errorf("listen unixgram {}: bind: file name too long", socket_path);
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen unixgram {}: socket: {}", socket_path, std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Errorf("listen unixgram {}: bind: {}", socket_path, std::strerror(err));
  }
  std::thread([fd] {
    std::string buf(65536, '\0');
    sockaddr_un peer{};
    socklen_t peer_len = 0;
    for (;;) {
      sockaddr_un from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      size_t size = static_cast<size_t>(n);
      if (size < kHeader || std::memcmp(buf.data(), "NV6P", 4) != 0 || buf[4] != 1) continue;
      // An unbound sender yields no path, and an abstract address starts with a zero byte; neither
      // counts as named.
      bool named = flen > sizeof(sa_family_t) && from.sun_path[0] != '\0';
      if (buf[5] == 1) {  // hello: the broker's address for outbound packets
        if (named) {
          peer = from;
          peer_len = flen;
        }
        continue;
      }
      if (buf[5] != 2) continue;
      std::string out(buf.data(), size);
      out[5] = 3;
      // Echo mode: an ICMPv6 echo request is answered as the Internet would answer it, so a ping from
      // a LAN device crosses the broker both ways.
      auto packet = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()) + kHeader, size - kHeader);
      if (auto reply = ipv6packet::ICMPv6EchoReply(packet)) {
        // Only the payload is swapped; the header, already marked type 3, stays.
        out.replace(kHeader, std::string::npos, reinterpret_cast<const char*>(reply->data()), reply->size());
      }
      if (named) {
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      } else if (peer_len > 0) {
        ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
      }
    }
  }).detach();
  return base::Ok();
}

}  // namespace nimbrel::stubcore
