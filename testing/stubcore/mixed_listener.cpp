/*
 * Logs the target of a proxy request and refuses the request, without opening any outbound
 * connection. StartMixedListener binds on the caller's thread, so a port in use comes back as an
 * error, and then leaves accepting to a detached thread. Each accepted descriptor passes to its
 * own Serve thread, which closes it after the reply. Connections share no state apart from the
 * log.
 */
#include "testing/stubcore/mixed_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "testing/stubcore/logger.h"

namespace nimbrel::stubcore {
namespace {

// "CONNECT example.com:443 HTTP/1.1" -> "example.com:443"; "GET http://a.test/x HTTP/1.1" -> "a.test:80".
std::string Target(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view method = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  // Without a second space find gives npos, and substr then keeps the whole remainder.
  rest = rest.substr(0, rest.find(' '));
  if (method == "CONNECT") return std::string(rest);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find(':') == std::string_view::npos) return std::string(rest) + ":80";
  return std::string(rest);
}

void Serve(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char addr[INET_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
  // A silent client holds its thread for about five seconds per read. The timed-out read ends the
  // loop, and whatever has arrived is parsed and answered.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[1024];
  while (head.find('\n') == std::string::npos && head.size() < 8192) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find_first_of("\r\n"));
  // A line without a space yields an empty target, so nothing is logged, but the client still gets
  // its 502.
  std::string target = Target(line);
  if (!target.empty()) {
    LogLine("info", "[TCP] " + std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port)) + " --> " + target +
                        " match Match using DIRECT");
  }
  static constexpr std::string_view kReply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, kReply.data(), kReply.size());
  ::close(fd);
}

}  // namespace

base::Status StartMixedListener(int port, bool allow_lan) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(allow_lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}:{}: bind: {}", allow_lan ? "" : "127.0.0.1", port, std::strerror(e));
  }
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted call or a client that left before being accepted says nothing about the
        // listener, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(Serve, c).detach();
    }
  }).detach();
  return {};
}

}  // namespace nimbrel::stubcore
