/*
 * Binds the listening sockets and answers DNS queries from detached threads, with one for UDP, one
 * that accepts TCP connections and one per connection. StartDnsServer binds before it starts a
 * thread, so the address it returns can be queried at once. Both transports pass the raw message
 * to DnsReply, which turns the query itself into the reply. The threads work on their own copies
 * of the names and the mode, so they share no state and need no lock.
 */
#include "testing/stubcore/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrel::stubcore {
namespace {

using base::Errorf;

// The storage has room for either family; len is the size of the one in use, which bind needs.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// A colon marks the host as IPv6, since an IPv4 address cannot contain one. Only numeric addresses
// pass: "localhost" is an error, not a lookup. The port must already be within 0 to 65535, or the
// cast would cut it.
base::Result<Addr> MakeAddr(const std::string& host, int port) {
  Addr a;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) return Errorf("invalid address {}", host);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return Errorf("invalid address {}", host);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

// Reads back the port of a bound socket, which is how a port chosen by the system for 0 becomes
// known.
int PortOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A stream may hand over a message in pieces, so this reads until n bytes are there. It returns
// false on a close, an error or the receive timeout, even if part of the data has arrived.
bool ReadFull(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Over TCP a message follows its length in two bytes, high byte first, in both directions: 01 2C
// announces 300 bytes. One connection may carry several queries. The function owns fd and closes
// it on the way out.
void ServeTCPConn(int fd, std::set<std::string> names, std::string mode) {
  // Ends the thread of a client that sends nothing for five seconds.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    unsigned char len[2];
    if (!ReadFull(fd, reinterpret_cast<char*>(len), 2)) break;
    std::string msg(static_cast<size_t>(len[0]) << 8 | len[1], '\0');
    if (!ReadFull(fd, msg.data(), msg.size())) break;
    // Keeps reading with the connection open, so the client runs into its own timeout instead of
    // seeing a close.
    if (mode == "silent") continue;
    auto reply = DnsReply(msg, names, mode);
    if (!reply) break;
    std::string out;
    out += static_cast<char>(reply->size() >> 8);
    out += static_cast<char>(reply->size() & 0xff);
    out += *reply;
    // Without MSG_NOSIGNAL, writing to a client that has gone would end the process with SIGPIPE.
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

}  // namespace

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string host;
  std::string_view port;
  if (addr.starts_with("[")) {
    size_t close = addr.find(']');
    // Checks the size before looking behind the bracket, so "[::1]" with no port is an error and
    // not a read past the end.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Errorf("address {}: missing port in address", addr);
    }
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", addr);
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
  }
  auto p = base::ParseInt(port);
  if (!p.ok() || *p < 0 || *p > 65535) return Errorf("address {}: invalid port", addr);
  if (host.empty()) host = "0.0.0.0";
  return std::pair{host, static_cast<int>(*p)};
}

// Walks the question to find where it ends, then copies the query up to there and patches the
// header. For the name a.b the position goes from 12 to 14, 16 and 17, and the type and class end
// it at 21. The name is lowered while it is read, so success_names must be in lower case to match.
std::optional<std::string> DnsReply(std::string_view q, const std::set<std::string>& success_names,
                                    std::string_view mode) {
  if (q.size() < 12) return std::nullopt;
  // A plain char may be negative, which would spoil the shifts and comparisons.
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(q[i]); };
  if (u8(2) & 0x80) return std::nullopt;                       // a response, not a query
  if (((u8(4) << 8) | u8(5)) != 1) return std::nullopt;        // exactly one question
  size_t at = 12;
  std::string name;
  for (;;) {
    if (at >= q.size()) return std::nullopt;
    size_t len = u8(at);
    if (len == 0) {
      ++at;
      break;
    }
    // A label has at most 63 bytes. The limit also turns away compression pointers, whose first
    // byte is 0xC0 or more.
    if (len > 63 || at + 1 + len > q.size()) return std::nullopt;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < len; ++i) name += static_cast<char>(std::tolower(u8(at + 1 + i)));
    at += 1 + len;
    if (name.size() > 255) return std::nullopt;
  }
  if (at + 4 > q.size()) return std::nullopt;
  // Type and class are skipped unread, so a name gets the same result for any record type.
  at += 4;
  bool success = success_names.contains(name);
  int rcode = success && mode != "nxdomain" ? 0 : 3;
  bool answer = success && mode == "answer";
  // Records after the question, such as EDNS options, are cut off here, so their counts must be
  // zeroed below.
  std::string r(q.substr(0, at));
  r[2] = static_cast<char>(0x80 | (u8(2) & 0x79));  // QR, opcode and RD kept, AA and TC clear
  r[3] = static_cast<char>(0x80 | rcode);           // RA
  r[6] = 0;
  // Has to agree with the record appended below, or clients would reject the message.
  r[7] = answer ? 1 : 0;
  r[8] = r[9] = r[10] = r[11] = 0;
  if (answer) {
    const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 198, 18, 0, 2};
    r.append(reinterpret_cast<const char*>(rr), sizeof rr);
  }
  return r;
}

base::Result<std::string> StartDnsServer(const std::string& listen, std::set<std::string> names, std::string mode) {
  auto [host, port] = NIMBREL_TRY(SplitHostPort(listen));
  bool udp = mode != "tcp-only";
  bool tcp = mode != "udp-only";
  int ufd = -1;
  int tfd = -1;
  // Takes the error number as an argument because the close calls may change errno.
  auto fail = [&](std::string_view net, int err) {
    if (ufd >= 0) ::close(ufd);
    if (tfd >= 0) ::close(tfd);
    return Errorf("listen {} {}: bind: {}", net, listen, std::strerror(err));
  };
  const int requested = port;
  // Port 0 means one free port for both transports: the UDP port the system picks may be taken for
  // TCP by someone else, so a few picks are tried before giving up.
  for (int attempt = 0;; ++attempt) {
    // The previous attempt left the port it was given in this variable.
    port = requested;
    Addr a = NIMBREL_TRY(MakeAddr(host, port));
    int family = a.ss.ss_family;
    if (udp) {
      ufd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (ufd < 0 || ::bind(ufd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) return fail("udp", errno);
      port = PortOf(ufd);
      // Built again with the real port, so that TCP asks for the number UDP got.
      a = NIMBREL_TRY(MakeAddr(host, port));
    }
    if (!tcp) break;
    tfd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (tfd >= 0) setsockopt(tfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (tfd >= 0 && ::bind(tfd, reinterpret_cast<sockaddr*>(&a.ss), a.len) == 0 && ::listen(tfd, 64) == 0) {
      port = PortOf(tfd);
      break;
    }
    int err = errno;
    // Another try makes sense only if the system picked the port for UDP and TCP found it taken. A
    // fixed port or another error fails at once, and attempt 20, the 21st try, is the last.
    if (err != EADDRINUSE || requested != 0 || !udp || attempt == 20) return fail("tcp", err);
    ::close(ufd);
    if (tfd >= 0) ::close(tfd);
    // Keeps fail from closing the same descriptors again in the next round.
    ufd = tfd = -1;
  }
  if (ufd >= 0) {
    // Captures copies, since the thread outlives this call and its locals.
    std::thread([ufd, names, mode] {
      char buf[4096];
      for (;;) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (mode == "silent") continue;
        auto reply = DnsReply(std::string_view(buf, static_cast<size_t>(n)), names, mode);
        if (reply) ::sendto(ufd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }).detach();
  }
  if (tfd >= 0) {
    std::thread([tfd, names, mode] {
      for (;;) {
        int c = ::accept4(tfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // A client that gave up before it was accepted must not end the listener.
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread(ServeTCPConn, c, names, mode).detach();
      }
    }).detach();
  }
  // Puts the brackets back, so SplitHostPort can read the result.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace nimbrel::stubcore
