/*
 * Relays CONNECT tunnels between proxy clients and local servers, with one detached thread per
 * connection. StartMixedPort binds and accepts; Serve reads the request, answers it, asks the
 * shared CoreState for the route, and has Destination and Dial find and open the other end. While
 * bytes flow, the tunnel is registered in CoreState, which receives its traffic counts and a
 * callback that can end it. The threads hold CoreState by reference, so it must outlive them.
 */
#include "testing/stubcore/mixed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "testing/stubcore/logger.h"
#include "testing/stubcore/switches.h"

namespace nimbrel::stubcore {
namespace {

using base::Json;

// Repeats send until everything is out, since a socket may accept only part of the data.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The result holds a colon even when the lookup fails, and Serve relies on that to split it into
// address and port.
std::string PeerAddr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "127.0.0.1:0";
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

// The loopback address a host's tunnel goes to, or an error text as the core logs a failed dial.
base::Result<std::pair<std::string, int>> Destination(const std::string& host, int port) {
  Switches sw = LoadSwitches();
  std::string target;
  // The host is lowercased for the lookup, so "SVC.Example" finds the key "svc.example". A mapping
  // is tried first and can redirect even localhost; an entry that is not a string counts as
  // absent.
  auto it = sw.mixed_hosts.find(base::ToLowerASCII(host));
  if (it != sw.mixed_hosts.end() && it->is_string()) {
    target = it->get<std::string>();
  } else if (host == "localhost" || host.starts_with("127.")) {
    target = (host == "localhost" ? "127.0.0.1" : host) + ":" + std::to_string(port);
  } else {
    return base::Errorf("dial tcp: lookup {}: no such host", host);
  }
  size_t colon = target.rfind(':');
  auto p = colon == std::string::npos ? base::Result<int64_t>(base::New("missing port"))
                                      : base::ParseInt(target.substr(colon + 1));
  std::string ip = colon == std::string::npos ? target : target.substr(0, colon);
  in_addr addr{};
  if (!p.ok() || ::inet_pton(AF_INET, ip.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) {
    // The stand-in never dials outside this machine, whatever the control file says.
    return base::Errorf("dial tcp {}: stand-in core dials loopback addresses only", target);
  }
  return std::make_pair(ip, static_cast<int>(*p));
}

// On success the caller owns the descriptor and must close it. The connect blocks, which holds up
// just the calling connection's thread.
base::Result<int> Dial(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("dial tcp {}:{}: {}", ip, port, std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("dial tcp {}:{}: connect: {}", ip, port, std::strerror(e));
  }
  return fd;
}

std::string NewID() {
  auto hex = base::RandomHex(16);
  // The fallback is also 32 digits long, so the cuts at 8, 12, 16 and 20 below stay in range.
  std::string h = hex.ok() ? *hex : std::string(32, '0');
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// Owns the client descriptor and closes it on each way out.
void Serve(int client, CoreState& state) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so the head can pass 65536 by up to one buffer before the client is
    // dropped unanswered.
    if (head.size() > 65536) {
      ::close(client);
      return;
    }
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  size_t headEnd = head.find("\r\n\r\n") + 4;
  std::string early = head.substr(headEnd);  // bytes the client sent after the request
  // This view points into head, which must stay unchanged while the view or anything cut from it
  // is in use.
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, ' ');
  if (parts.size() == 3 && parts[0] != "CONNECT" && parts[1].starts_with("http://")) {
    std::string_view rest = parts[1].substr(7);
    std::string authority(rest.substr(0, rest.find('/')));
    // Taken before ":80" is appended. With no colon rfind gives npos and the whole authority is
    // the host; "a.test:8080" gives "a.test".
    std::string host = authority.substr(0, authority.rfind(':'));
    if (authority.find(':') == std::string::npos) authority += ":80";
    CoreState::RuleRoute route = state.RouteFor(host);
    std::string match = route.rule.empty() ? "None" : route.rule + "(" + route.payload + ")";
    LogLine("info", "[TCP] " + PeerAddr(client) + " --> " + authority + " match " + match + " using " +
                        (route.chains.empty() ? std::string("DIRECT") : route.chains.back()));
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  if (parts.size() != 3 || parts[0] != "CONNECT") {
    WriteAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  std::string authority(parts[1]);
  size_t colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  // A CONNECT target without a port means 443; a port that does not parse is answered with 400
  // below.
  auto port = colon == std::string::npos ? base::Result<int64_t>(443) : base::ParseInt(authority.substr(colon + 1));
  // Strips IPv6 brackets: "[::1]:443" was split at its last colon into "[::1]", which becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!port.ok()) {
    WriteAll(client, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  // Like the real core: the tunnel is answered at once, the outbound is dialled afterwards, and a
  // failed dial just closes the client's connection.
  if (!WriteAll(client, std::string(parts[2]) + " 200 Connection established\r\n\r\n")) {
    ::close(client);
    return;
  }
  std::string source = PeerAddr(client);
  CoreState::RuleRoute route = state.RouteFor(host);
  std::string using_ = route.chains.empty() ? "DIRECT" : route.chains.back();
  // The last chain entry is the group the rule named and the first is the proxy finally chosen, so
  // chains A, P are logged as "P[A]". A single entry is logged alone.
  if (route.chains.size() > 1) using_ += "[" + route.chains.front() + "]";
  std::string match = route.rule.empty() ? "None" : route.rule + "(" + route.payload + ")";
  LogLine("info", "[TCP] " + source + " --> " + host + ":" + std::to_string(*port) + " match " + match + " using " + using_);

  std::string id = NewID();
  size_t sc = source.rfind(':');
  Json meta = {{"network", "tcp"},
               {"type", "HTTPS"},
               {"sourceIP", source.substr(0, sc)},
               {"destinationIP", ""},
               {"sourcePort", source.substr(sc + 1)},
               {"destinationPort", std::to_string(*port)},
               {"inboundIP", "127.0.0.1"},
               {"inboundPort", ""},
               {"inboundName", "DEFAULT-MIXED"},
               {"inboundUser", ""},
               {"host", host},
               {"dnsMode", "normal"},
               {"uid", 0},
               {"process", ""},
               {"processPath", ""},
               {"specialProxy", ""},
               {"specialRules", ""},
               {"remoteDestination", ""},
               {"dscp", 0},
               {"sniffHost", ""}};
  Json record = {{"id", id},
                 {"metadata", meta},
                 {"upload", 0},
                 {"download", 0},
                 {"start", base::FormatRFC3339Nano(base::Now())},
                 {"chains", route.chains},
                 {"rule", route.rule},
                 {"rulePayload", route.payload}};

  // Checked after the 200 reply and the match line, so a rejected client sees an established
  // tunnel that closes at once. One rejecting entry anywhere in the chain is enough.
  bool reject = false;
  for (const auto& c : route.chains) reject = reject || c == "REJECT" || c == "REJECT-DROP";
  if (reject) {
    ::close(client);
    return;
  }
  auto dest = Destination(host, static_cast<int>(*port));
  // Carries a Destination error into the same result as a Dial error, so both are logged and
  // closed in one place.
  base::Result<int> upstream = dest.ok() ? Dial(dest->first, dest->second) : base::Result<int>(dest.error());
  if (!upstream.ok()) {
    LogLine("warning", "[TCP] dial " + using_ + " " + source + " --> " + host + ":" + std::to_string(*port) +
                           " error: " + upstream.error().Message());
    ::close(client);
    return;
  }
  int server = *upstream;
  // Shared ownership keeps the flag valid for as long as the callback exists, even after this
  // function has returned.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // Uses shutdown rather than close: it wakes the poll below, and closing the descriptors remains
  // the job of this thread.
  state.AddLiveConnection(id, record, [client, server, closed] {
    closed->store(true);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  });
  // These bytes were read along with the request, so poll will not report them again. Sending them
  // before the relay starts keeps the client's data in order.
  if (!early.empty()) WriteAll(server, early);
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  // The one-second poll limit makes an idle tunnel look at the flag again even if nothing wakes
  // it.
  while (!closed->load()) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors go to recv as well, whose zero or negative result ends the tunnel.
      // Data still waiting at a hang-up is thus forwarded first.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // fds[1 - i] is the opposite end. When either side finishes or cannot be written to, both
      // directions stop.
      if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) {
        done = true;
        break;
      }
      // Counted once the bytes are forwarded: those from the client (i is 0) go in the first
      // figure, those from the server in the second.
      state.CountLiveTraffic(id, i == 0 ? n : 0, i == 1 ? n : 0);
    }
    if (done) break;
  }
  // Taken off the list before the closes, because the system may reuse a closed descriptor's
  // number and a late callback would then shut down some other connection.
  state.RemoveLiveConnection(id);
  ::close(server);
  ::close(client);
}

}  // namespace

base::Result<std::string> StartMixedPort(int port, bool allow_lan, CoreState& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen tcp 127.0.0.1:{}: {}", port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(allow_lan ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}:{}: bind: {}", allow_lan ? "" : "127.0.0.1", port, std::strerror(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread([fd, &state] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // The pause keeps a lasting failure, such as having no descriptors left, from spinning the
        // processor while the port stays in service.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // std::thread copies its arguments, so std::ref is needed to hand over the shared state
      // itself.
      std::thread(Serve, c, std::ref(state)).detach();
    }
  }).detach();
  return std::string(allow_lan ? "[::]:" : "127.0.0.1:") + std::to_string(ntohs(sa.sin_port));
}

}  // namespace nimbrel::stubcore
