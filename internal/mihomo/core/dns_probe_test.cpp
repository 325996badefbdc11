/*
 * Runs the DNS probe against a loopback peer and the lsof judgement against canned text, then
 * checks listener ownership once with the real lsof. TinyDNS binds its port and starts a thread in
 * the constructor; the thread handles one exchange and the destructor joins it, so each case
 * builds its own server. The network tests go through queryPreparedDNS, which puts encoding,
 * exchange and reply check under test together. The lsof tests call the judge functions directly
 * or replace the runner with a lambda.
 */
#include "internal/mihomo/core/dns_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/process/command.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;

enum class Reply { kSuccess, kWithAnswer, kNXDomain, kWrongID, kSilent };

// A one-shot DNS peer on an ephemeral loopback port: answers the first query as told.
class TinyDNS {
 public:
  TinyDNS(bool tcp, Reply mode) : tcp_(tcp), mode_(mode) {
    fd_ = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel picked a free one at bind; it is read back here for
    // Addr.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tcp) ::listen(fd_, 1);
    // Started last, because Serve reads the socket and the mode and needs the socket bound and,
    // for TCP, listening.
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket is shut down before the join; joining first would hang if Serve were still waiting
  // for a client.
  ~TinyDNS() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Starts from a clone of the query, so the id and question come back as sent, and then changes
  // the one thing the mode asks for. A query that does not parse gives an empty reply.
  std::string Answer(const std::string& query) {
    ldns_pkt* q = nullptr;
    if (ldns_wire2pkt(&q, reinterpret_cast<const uint8_t*>(query.data()), query.size()) != LDNS_STATUS_OK) return "";
    ldns_pkt* r = ldns_pkt_clone(q);
    ldns_pkt_set_qr(r, true);
    if (mode_ == Reply::kNXDomain) ldns_pkt_set_rcode(r, LDNS_RCODE_NXDOMAIN);
    // The cast wraps 65535 + 1 to 0, so the id differs for every query.
    if (mode_ == Reply::kWrongID) ldns_pkt_set_id(r, static_cast<uint16_t>(ldns_pkt_id(q) + 1));
    if (mode_ == Reply::kWithAnswer) {
      ldns_rr* rr = nullptr;
      // The record is given the question's own name, so the reply is a plausible answer and is
      // wrong only in having one.
      char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(q), 0)));
      std::string text = std::string(owner) + " 60 IN TXT \"x\"";
      std::free(owner);
      ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
      // The packet now owns the record and frees it with itself.
      ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
    }
    uint8_t* wire = nullptr;
    size_t size = 0;
    ldns_pkt2wire(&wire, r, &size);
    std::string out(reinterpret_cast<char*>(wire), size);
    std::free(wire);
    ldns_pkt_free(q);
    ldns_pkt_free(r);
    return out;
  }

  void Serve() {
    char buf[4096];
    if (!tcp_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // In silent mode the socket stays open after this return, so the client runs into its
      // timeout rather than a refused port.
      if (n <= 0 || mode_ == Reply::kSilent) return;
      std::string out = Answer(std::string(buf, static_cast<size_t>(n)));
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      return;
    }
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // Exchange puts the length prefix and the query in one buffer. The first two bytes are skipped
    // below, not checked.
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 2 && mode_ != Reply::kSilent) {
      std::string out = Answer(std::string(buf + 2, static_cast<size_t>(n - 2)));
      std::string framed{static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xff)};
      framed += out;
      ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
    // Longer than the 500 ms exchange limit, so a client would time out before the close could
    // look like EOF.
    if (mode_ == Reply::kSilent) std::this_thread::sleep_for(700ms);
    ::close(c);
  }

  bool tcp_;
  Reply mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The .invalid top level is reserved and holds no real names, so a success for this name has to be
// deliberate.
constexpr char kProbe[] = "nimbrel-ready-0123456789abcdef0123456789abcdef.invalid";

TEST(DNSProbe, AcceptsOnlyAnEmptySuccess) {
  struct Case {
    Reply mode;
    std::string want;  // empty: success
  } cases[] = {
      {Reply::kSuccess, ""},
      {Reply::kWithAnswer, "unexpected DNS readiness response"},
      {Reply::kNXDomain, "unexpected DNS readiness response"},
      {Reply::kWrongID, "unexpected DNS readiness response"},
  };
  for (bool tcp : {false, true}) {
    for (const auto& c : cases) {
      // A new server for each case, since its thread ends after one query.
      TinyDNS server(tcp, c.mode);
      base::Status st = queryPreparedDNS(base::Background(), tcp ? "tcp" : "udp", server.Addr(), kProbe);
      // A success is expected to carry an empty message, so one comparison covers both the good
      // and the bad cases.
      EXPECT_EQ(st.error().Message(), c.want) << (tcp ? "tcp " : "udp ") << static_cast<int>(c.mode);
    }
  }
}

TEST(DNSProbe, SilentPeerTimesOutWithinTheExchangeLimit) {
  TinyDNS server(false, Reply::kSilent);
  auto start = base::Clock::now();
  base::Status st = queryPreparedDNS(base::Background(), "udp", server.Addr(), kProbe);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("i/o timeout"), std::string::npos) << st.error().Message();
  // The bound is well above the 500 ms limit, which leaves room for a slow machine while still
  // catching a wait without end.
  EXPECT_LT(base::Clock::now() - start, 3s);
}

TEST(DNSProbe, OverlongNameIsACodecError) {
  // With the added dot this is 301 characters, over the limit of 255, so the query fails while it
  // is being built and port 1 is not contacted.
  std::string name(300, 'a');
  base::Status st = queryPreparedDNS(base::Background(), "udp", "127.0.0.1:1", name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("dns: ", 0), 0u) << st.error().Message();
}

TEST(DNSProbe, LsofJudgement) {
  // Descriptor 5 is the TCP listener, 6 the UDP socket and 7 a listener on another address. The
  // pass comes from 5 and 6 together, and the p line is ignored.
  const std::string both =
      "p123\nf5\nPTCP\nn*:1053\nTST=LISTEN\nf6\nPUDP\nn*:1053\nf7\nPTCP\nn127.0.0.1:9090\nTST=LISTEN\n";
  EXPECT_TRUE(judgeLsofOutput(both, "*:1053"));
  struct Case {
    std::string out;
    std::string want;
  } cases[] = {
      {"f5\nPTCP\nn*:1053\nTST=LISTEN\n", "current process does not own both DNS listeners (TCP=true UDP=false)"},
      {"f6\nPUDP\nn*:1053\n", "current process does not own both DNS listeners (TCP=false UDP=true)"},
      {"f5\nPTCP\nn*:1053\nTST=ESTABLISHED\nf6\nPUDP\nn*:1053\n",
       "current process does not own both DNS listeners (TCP=false UDP=true)"},
      {"f5\nPTCP\nn127.0.0.1:1053\nTST=LISTEN\nf6\nPUDP\nn127.0.0.1:1053\n",
       "current process does not own both DNS listeners (TCP=false UDP=false)"},
  };
  // The third case has the right name but an established connection, so TCP stays false. The
  // fourth has the right port on another address, so both stay false.
  for (const auto& c : cases) EXPECT_EQ(judgeLsofOutput(c.out, "*:1053").error().Message(), c.want) << c.out;

  // Shows that a runner's error is passed on with a prefix instead of being judged as empty
  // output.
  auto failing = [](const base::Context&, const std::vector<std::string>&) -> base::Result<std::string> {
    return base::New("exit status 1");
  };
  EXPECT_EQ(verifyDNSSockets(base::Background(), 7, "*:1053", failing).error().Message(),
            "verify DNS socket ownership: exit status 1");
  std::vector<std::string> seen;
  auto canned = [&](const base::Context&, const std::vector<std::string>& args) -> base::Result<std::string> {
    seen = args;
    return both;
  };
  EXPECT_TRUE(verifyDNSSockets(base::Background(), 123, "*:1053", canned));
  // The judgement depends on these flags, for example on numeric ports, so the exact argument list
  // is pinned.
  EXPECT_EQ(seen, (std::vector<std::string>{"-nP", "-a", "-p", "123", "-i", "-FfPnT"}));
}

TEST(DNSProbe, ControllerListenerJudgement) {
  struct Case {
    std::string out;
    bool owned;
  } cases[] = {
      {"p9\nf5\nPTCP\nn127.0.0.1:9090\nTST=LISTEN\n", true},
      {"p9\nf5\nPTCP\nn127.0.0.1:9090\nTST=ESTABLISHED\n", false},  // a connection, not the listener
      {"p9\nf5\nPTCP\nn*:9090\nTST=LISTEN\n", false},               // another address
      {"p9\nf5\nPUDP\nn127.0.0.1:9090\n", false},
      {"", false},
  };
  // Empty output is among the cases: a process that holds nothing fails the check, it does not
  // pass by default.
  for (const auto& c : cases) {
    base::Status st = judgeTCPListener(c.out, "127.0.0.1:9090");
    EXPECT_EQ(st.ok(), c.owned) << c.out;
    if (!c.owned) {
      EXPECT_EQ(st.error().Message(), "process does not own the listener 127.0.0.1:9090");
    }
  }
}

// The real lsof, asked about a listener of this very process and of another one.
TEST(DNSProbe, ControllerListenerOfARealProcess) {
  if (!process::LookPath("lsof").ok()) GTEST_SKIP() << "no lsof on PATH";
  // Close-on-exec keeps the lsof child started below from inheriting the listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The parent was running before this socket was opened, so it did not inherit it; the same
  // address must then pass for this process and fail for that one.
  EXPECT_TRUE(verifyTCPListener(base::Background(), ::getpid(), addr, runLsof));
  EXPECT_FALSE(verifyTCPListener(base::Background(), ::getppid(), addr, runLsof));
  ::close(fd);
}

}  // namespace
}  // namespace nimbrel::mihomo
