/*
 * Asks a DNS server one TXT question over a non-blocking socket, and separately reads lsof text to
 * decide which sockets a process holds. On the network side, queryPreparedDNS draws an id, has
 * buildDNSProbeQuery encode the packet, passes the bytes through Exchange and gives the reply to
 * checkDNSProbeReply with the same name and id. Connecting, sending and receiving share one
 * absolute deadline, so time lost in one step is gone for the next. On the ownership side, the
 * verify functions call the lsof runner they are given and the judge functions rule on its text
 * through ownedSockets. No state outlives a call.
 */
#include "internal/mihomo/core/dns_probe.h"
#include "internal/base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/command.h"

namespace nimbrel::mihomo {
namespace {

using base::Errorf;
using base::Error;
using base::New;
using base::Result;
using base::Status;

// A TCP length prefix above this is refused before the body is allocated or read. For UDP it is
// the size of the receive buffer.
constexpr size_t kMaxReply = 4096;
// Covers connect, send and receive together, not each of them.
constexpr auto kExchangeLimit = std::chrono::milliseconds(500);

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// The deep free releases the name bytes along with the rdf; ldns_rdf_free alone would leave them
// allocated.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using Rdf = std::unique_ptr<ldns_rdf, RdfFree>;

Error CodecError(ldns_status st) { return New(std::string("dns: ") + ldns_get_errorstr_by_id(st)); }

// The added dot makes the name absolute and counts towards the limit: 254 characters become 255
// and pass, 255 become 256 and are refused before ldns parses anything.
Result<Rdf> QueryName(std::string_view probe_name) {
  std::string fqdn = std::string(probe_name) + ".";
  if (fqdn.size() >= 256) return CodecError(LDNS_STATUS_DOMAINNAME_OVERFLOW);
  ldns_rdf* rdf = nullptr;
  ldns_status st = ldns_str2rdf_dname(&rdf, fqdn.c_str());
  if (st != LDNS_STATUS_OK) return CodecError(st);
  return Rdf(rdf);
}

// A socket file descriptor closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // A failed open leaves a negative number here, and there is nothing to close then.
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The storage is large enough for either address family; len tells connect how much of it is
// meaningful.
struct HostPort {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:53" gives
// "[::1]" and "53", and then the brackets are dropped. Only numeric addresses are accepted, so no
// name lookup can block here.
Result<HostPort> ParseHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseInt(addr.substr(colon + 1));
  // The range is checked before the cast to uint16_t below, which would turn 65536 into 0. Port 0
  // itself passes.
  if (!port || *port < 0 || *port > 65535) return Errorf("address {}: invalid port", addr);
  HostPort hp;
  // Both pointers view the same zeroed storage; whichever family parses the host fills it in and
  // sets the matching length.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&hp.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&hp.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(*port));
    hp.len = sizeof(sockaddr_in);
    hp.family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(*port));
    hp.len = sizeof(sockaddr_in6);
    hp.family = AF_INET6;
  } else {
    return Errorf("address {}: not an IP address", addr);
  }
  return hp;
}

// Waits for `events` on fd until the deadline, in short slices so a cancelled context is noticed.
Status WaitFor(const base::Context& ctx, int fd, short events, base::Clock::time_point deadline,
               std::string_view op) {
  while (true) {
    // Checked before the deadline, so a cancelled context is reported as its own error and not as
    // an i/o timeout.
    if (Error e = ctx.Err()) return e;
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return Errorf("{}: i/o timeout", op);
    // The cast to milliseconds rounds down, hence the added 1: with 0.4 ms left the slice is 1,
    // where 0 would make poll return at once and spin. With 200 ms left it is min(50, 201) = 50.
    int slice = static_cast<int>(std::min<int64_t>(
        50, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("{}: {}", op, std::strerror(errno));
    }
    // A positive count can also mean an error or hang-up on the socket. The caller finds out from
    // its next send or recv, or from SO_ERROR after a connect.
    if (n > 0) return {};
  }
}

// Tries to send first and waits only when the socket would block. TCP may take part of the data,
// so the loop drops what was taken and goes on with the rest.
Status SendAll(const base::Context& ctx, int fd, std::string_view data, base::Clock::time_point deadline,
               std::string_view op) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), base::kSendNoSignal);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        NIMBREL_TRY(WaitFor(ctx, fd, POLLOUT, deadline, op));
        continue;
      }
      if (errno == EINTR) continue;
      return Errorf("{}: {}", op, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Returns exactly `want` bytes or an error, since TCP may deliver them in pieces. A peer that
// closes early gives EOF; a `want` of 0 returns an empty string without touching the socket.
Result<std::string> RecvExact(const base::Context& ctx, int fd, size_t want, base::Clock::time_point deadline,
                              std::string_view op) {
  std::string out;
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::recv(fd, out.data() + got, want - got, 0);
    if (n == 0) return Errorf("{}: EOF", op);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        NIMBREL_TRY(WaitFor(ctx, fd, POLLIN, deadline, op));
        continue;
      }
      if (errno == EINTR) continue;
      return Errorf("{}: {}", op, std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

// Makes one request and takes one reply on a fresh socket. UDP is connected as well, so the kernel
// delivers only datagrams from that address.
Result<std::string> Exchange(const base::Context& ctx, bool tcp, std::string_view addr, std::string_view query) {
  HostPort hp = NIMBREL_TRY(ParseHostPort(addr));
  auto deadline = base::Clock::now() + kExchangeLimit;
  // The context can only bring the deadline forward, not extend it.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  std::string op = fmt::format("{} {}", tcp ? "tcp" : "udp", addr);

  Fd fd(base::OpenSocket(hp.family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0, /*nonblocking=*/true));
  if (fd.get() < 0) return Errorf("dial {}: {}", op, std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&hp.addr), hp.len) != 0) {
    // A non-blocking TCP connect normally reports EINPROGRESS; the attempt goes on and the socket
    // turns writable when it ends.
    if (errno != EINPROGRESS) return Errorf("dial {}: {}", op, std::strerror(errno));
    NIMBREL_TRY_WRAP(WaitFor(ctx, fd.get(), POLLOUT, deadline, "connect"), "dial " + op);
    // Writable means only that the attempt is over. SO_ERROR tells whether it succeeded, and a
    // refused connection shows up here.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Errorf("dial {}: connect: {}", op, std::strerror(soerr));
  }

  if (tcp) {
    // DNS over TCP puts a two-byte length, high byte first, before the message: 300 bytes is 0x01
    // 0x2c.
    std::string framed;
    framed.push_back(static_cast<char>(query.size() >> 8));
    framed.push_back(static_cast<char>(query.size() & 0xff));
    framed.append(query);
    NIMBREL_TRY(SendAll(ctx, fd.get(), framed, deadline, "write " + op));
    std::string len = NIMBREL_TRY(RecvExact(ctx, fd.get(), 2, deadline, "read " + op));
    // The casts to uint8_t come first because a signed char of 0x80 or more would be extended with
    // ones and spoil the sum. Bytes 0x01 0x2c give 256 + 44 = 300.
    size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
    if (n > kMaxReply) return New("oversized DNS readiness response");
    return RecvExact(ctx, fd.get(), n, deadline, "read " + op);
  }

  NIMBREL_TRY(SendAll(ctx, fd.get(), query, deadline, "write " + op));
  std::string buf(kMaxReply, '\0');
  // One datagram is a whole reply, so nothing is accumulated. Zero bytes here is an empty
  // datagram, not the end of a stream, and is left to the reply check.
  while (true) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      NIMBREL_TRY(WaitFor(ctx, fd.get(), POLLIN, deadline, "read " + op));
      continue;
    }
    if (errno == EINTR) continue;
    return Errorf("read {}: {}", op, std::strerror(errno));
  }
}

}  // namespace

// The packet takes ownership of the name it is given, so it gets a clone and `name` frees its own
// copy.
Result<std::string> buildDNSProbeQuery(std::string_view probe_name, uint16_t id) {
  Rdf name = NIMBREL_TRY(QueryName(probe_name));
  Pkt pkt(ldns_pkt_query_new(ldns_rdf_clone(name.get()), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return New("dns: cannot build query");
  ldns_pkt_set_id(pkt.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) return CodecError(st);
  std::string out(reinterpret_cast<char*>(wire), size);
  // ldns allocated the wire buffer for the caller, who has to free it once it is copied.
  std::free(wire);
  return out;
}

Status checkDNSProbeReply(std::string_view reply, std::string_view probe_name, uint16_t id) {
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  if (st != LDNS_STATUS_OK) return CodecError(st);
  // Ownership is taken only after a successful parse.
  Pkt pkt(raw);
  Rdf want = NIMBREL_TRY(QueryName(probe_name));
  const Error unexpected = New("unexpected DNS readiness response");
  // The QR bit tells a reply from an echoed query. NOERROR with no answers is required, so a
  // resolver that says NXDOMAIN for the name is turned down as well.
  if (ldns_pkt_id(pkt.get()) != id || !ldns_pkt_qr(pkt.get()) || ldns_pkt_tc(pkt.get()) ||
      ldns_pkt_get_rcode(pkt.get()) != LDNS_RCODE_NOERROR || ldns_pkt_qdcount(pkt.get()) != 1 ||
      ldns_pkt_ancount(pkt.get()) != 0) {
    return unexpected;
  }
  // The counts above come from the header; the parsed list is checked on its own before record 0
  // is taken from it.
  ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  if (!questions || ldns_rr_list_rr_count(questions) != 1) return unexpected;
  ldns_rr* q = ldns_rr_list_rr(questions, 0);
  if (ldns_rr_get_type(q) != LDNS_RR_TYPE_TXT || ldns_rr_get_class(q) != LDNS_RR_CLASS_IN ||
      ldns_dname_compare(ldns_rr_owner(q), want.get()) != 0) {
    return unexpected;
  }
  // ldns compares names case-insensitively; the question must come back exactly as sent.
  char* got = ldns_rdf2str(ldns_rr_owner(q));
  char* sent = ldns_rdf2str(want.get());
  // Both texts come from the same ldns printer, so escapes are written alike and only a real
  // difference, such as letter case, fails. A null from a failed conversion counts as a mismatch.
  bool same = got && sent && std::strcmp(got, sent) == 0;
  std::free(got);
  std::free(sent);
  if (!same) return unexpected;
  return {};
}

Status queryPreparedDNS(const base::Context& ctx, std::string_view transport, std::string_view addr,
                        std::string_view probe_name) {
  uint16_t id = 0;
  // Filled as raw bytes; byte order does not matter, because the same value is encoded into the
  // query and compared with the reply.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) return New("read random DNS id");
  std::string query = NIMBREL_TRY(buildDNSProbeQuery(probe_name, id));
  // Must be checked before Exchange, which takes only a bool and would send any unknown name over
  // UDP.
  if (transport != "udp" && transport != "tcp") return Errorf("dial {}: unknown network {}", transport, transport);
  std::string reply = NIMBREL_TRY(Exchange(ctx, transport == "tcp", addr, query));
  return checkDNSProbeReply(reply, probe_name, id);
}

namespace {

struct OwnedSockets {
  bool tcp_listening = false;
  bool udp = false;
};

// What lsof's field output (-FfPnT) says the process holds under exactly the name `expected`.
OwnedSockets ownedSockets(std::string_view output, std::string_view expected) {
  bool tcp_found = false, udp_found = false;
  std::string proto, name;
  bool listening = false;
  auto judge = [&] {
    if (name != expected) return;
    if (proto == "TCP" && listening) tcp_found = true;
    if (proto == "UDP") udp_found = true;
  };
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // After a last line without a newline, start moves to size() + 1 and ends the loop; size()
    // alone would allow one more pass.
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (line.empty()) continue;
    char field = line[0];
    std::string_view value = line.substr(1);
    if (field == 'f') {
      judge();
      proto.clear();
      name.clear();
      listening = false;
    } else if (field == 'P') {
      proto = value;
    } else if (field == 'n') {
      name = value;
    } else if (line == "TST=LISTEN") {
      // Only this exact line counts; another TCP state leaves the socket not listening. UDP has no
      // such state and is judged by name alone.
      listening = true;
    }
  }
  // No f line follows the last descriptor, so without this call it would be missed.
  judge();
  return {tcp_found, udp_found};
}

}  // namespace

// The two sockets are normally separate descriptors, so the findings are combined over the whole
// output and the error says which half is absent.
Status judgeLsofOutput(std::string_view output, std::string_view expected) {
  OwnedSockets owned = ownedSockets(output, expected);
  if (owned.tcp_listening && owned.udp) return {};
  return base::Errorf("current process does not own both DNS listeners (TCP={} UDP={})", owned.tcp_listening,
                      owned.udp);
}

Status judgeTCPListener(std::string_view output, std::string_view expected) {
  if (ownedSockets(output, expected).tcp_listening) return {};
  return base::Errorf("process does not own the listener {}", expected);
}

Status verifyTCPListener(const base::Context& ctx, int pid, std::string_view expected, const LsofRunner& lsof) {
  // -a makes lsof require all the selections; without it, sockets matching either the pid or the
  // protocol would be listed. -nP keeps addresses and ports numeric, as `expected` is.
  auto out = lsof(ctx, {"-nP", "-a", "-p", std::to_string(pid), "-iTCP", "-sTCP:LISTEN", "-FfPnT"});
  if (!out) return base::Wrap(out.error(), "verify controller socket ownership");
  return judgeTCPListener(*out, expected);
}

Result<std::string> runLsof(const base::Context& ctx, const std::vector<std::string>& args) {
  std::string lsof = NIMBREL_TRY(process::LookPath("lsof"));
  std::string out;
  process::Exec exec{lsof, args, {}, &out, nullptr};
  NIMBREL_TRY(process::RunExec(ctx, exec));
  return out;
}

Status verifyDNSSockets(const base::Context& ctx, int pid, std::string_view expected, const LsofRunner& lsof) {
  // No LISTEN filter here, because the UDP sockets have to be listed too; the TST field then sorts
  // out the listening TCP ones.
  auto out = lsof(ctx, {"-nP", "-a", "-p", std::to_string(pid), "-i", "-FfPnT"});
  if (!out) return base::Wrap(out.error(), "verify DNS socket ownership");
  return judgeLsofOutput(*out, expected);
}

Status verifyPreparedDNSSockets(const base::Context& ctx, const PreparedState& state) {
  return verifyDNSSockets(ctx, static_cast<int>(state.PID), state.DNSAddr, runLsof);
}

}  // namespace nimbrel::mihomo
