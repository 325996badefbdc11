#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/controlapi/server/http.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/router.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Fetch;
using testing::RawExchange;

// A server on an ephemeral loopback port, serving on a thread of its own.
class Served {
 public:
  explicit Served(HttpHandler h, HttpServerOptions o = {}) {
    auto s = HttpServer::Listen("127.0.0.1", 0, o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)] { served_ = server_->Serve(h); });
  }
  ~Served() {
    (void)server_->Shutdown(2s);
    thread_.join();
  }
  HttpServer& server() { return *server_; }
  uint16_t port() const { return server_->Port(); }
  std::string url(std::string_view path) const { return "http://" + server_->Addr() + std::string(path); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  base::Status served_;
};

// Echoes the body read through a limit of 16 bytes, or the reading error.
void echoLimited(ResponseWriter& w, Request& r) {
  auto body = r.ReadBody(16);
  w.Header().Set("Content-Type", "text/plain");
  if (!body) {
    w.WriteHeader(400);
    w.Write(body.error().Message());
    return;
  }
  w.Write("got:" + *body);
}

TEST(HttpServer, BodiesAreReadOnlyThroughTheRouteLimit) {
  Served s(echoLimited);
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  std::vector<Case> cases = {
      {"within the limit", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", "got:hello"},
      // The declared length alone refuses it: the answer comes although the body never arrives.
      {"declared over the limit", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100000000\r\n\r\n",
       "http: request body too large"},
      {"chunked over the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
           "\r\n0\r\n\r\n",
       "http: request body too large"},
      {"chunked within the limit", "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "got:abc"},
  };
  for (const Case& c : cases) {
    auto start = std::chrono::steady_clock::now();
    std::string out = RawExchange(s.port(), c.request, 3s);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name << " waited for the client";
  }
}

TEST(HttpServer, AnUnreadBodyClosesTheConnectionAfterTheAnswer) {
  Served s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::string out = RawExchange(s.port(), "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n", 3s);
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST(HttpServer, KeepsTheConnectionForTheNextRequest) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.Path); });
  std::string out = RawExchange(s.port(),
                                "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                3s);
  EXPECT_NE(out.find("/one"), std::string::npos) << out;
  EXPECT_NE(out.find("/two"), std::string::npos) << out;
}

TEST(HttpServer, HeadAnswersTheHeaderOnly) {
  Served s([](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"a\":1}\n");
  });
  std::string out = RawExchange(s.port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3s);
  EXPECT_NE(out.find("Content-Length: 8"), std::string::npos) << out;
  EXPECT_EQ(out.find("{\"a\""), std::string::npos) << out;
}

TEST(HttpServer, RequestsWithoutHostOrWithBadTargetsAreRefused) {
  std::atomic<int> calls{0};
  Served s([&](ResponseWriter& w, Request&) {
    ++calls;
    w.Write("x");
  });
  EXPECT_NE(RawExchange(s.port(), "GET / HTTP/1.1\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(RawExchange(s.port(), "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(RawExchange(s.port(), "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n").find("400"), std::string::npos);
  EXPECT_NE(RawExchange(s.port(), "GARBAGE\r\n\r\n").find("400"), std::string::npos);
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_NE(RawExchange(s.port(), big).find("431"), std::string::npos);
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, ASlowHeaderIsCutOffAtItsDeadline) {
  HttpServerOptions o;
  o.header_timeout = 300ms;
  Served s([](ResponseWriter& w, Request&) { w.Write("x"); }, o);
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string out = testing::ReadFor(fd, 5s);  // ends when the server closes
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(out, "");

  // A field now and then does not move the deadline: the header as a whole has its time.
  fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  start = std::chrono::steady_clock::now();
  bool open = true;
  while (open && std::chrono::steady_clock::now() - start < 5s) {
    open = testing::SendAll(fd, "X: y\r\n");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) break;  // closed (or, wrongly, answered)
  }
  out = testing::ReadFor(fd, 1s);
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(out, "");
}

TEST(HttpServer, FlushSendsEachPieceAtOnce) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  Served s([seen](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("event: one\ndata: {}\n\n");
    (void)w.Flush();
    // Only the client's having read the first event lets the handler go on.
    seen.wait_for(5s);
    w.Write("event: two\ndata: {}\n\n");
  });
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  testing::SendAll(fd, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = testing::ReadFor(fd, 1s);
  EXPECT_NE(first.find("event: one"), std::string::npos) << first;
  EXPECT_EQ(first.find("event: two"), std::string::npos) << first;
  firstSeen.set_value();
  std::string rest = testing::ReadFor(fd, 2s);
  EXPECT_NE(rest.find("event: two"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  ::close(fd);
}

TEST(HttpServer, ShutdownEndsIdleConnectionsAndCancelsStreamsWithinTheLimit) {
  std::atomic<bool> cancelled{false};
  auto server = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(server.ok());
  HttpServer& hs = **server;
  std::thread serving([&] {
    EXPECT_TRUE(hs.Serve([&](ResponseWriter& w, Request& r) {
                  w.Write("data: x\n\n");
                  (void)w.Flush();
                  while (!r.Ctx.Done()) std::this_thread::sleep_for(10ms);
                  cancelled = true;
                }).ok());
  });
  int idle = testing::Dial(hs.Port());
  int stream = testing::Dial(hs.Port());
  testing::SendAll(stream, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::ReadFor(stream, 500ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hs.Shutdown(2s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  serving.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(hs.Connections(), 0u);
  ::close(idle);
  ::close(stream);
}

// ---- Router -------------------------------------------------------------------------------------

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
  }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return false; }
  Headers headers;
  int status = 0;
  std::string body;
};

TEST(Router, MatchesMethodAndPathAndFallsToItsPrefixes) {
  Router router;
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) {
      std::string out = name;
      for (const auto& [k, v] : r.PathValues) out += " " + k + "=" + v;
      w.Write(out);
    };
  };
  router.Handle("GET", "/api/v1/operations/{id}", named("op"));
  router.Handle("GET", "/api/v1/operations", named("ops"));
  router.Handle("POST", "/api/v1/sources/{id}/apply", named("apply"));
  router.Handle("POST", "/api/v1/sources/x/apply", named("literal"));
  router.HandlePrefix("/api/", named("api"));
  router.HandlePrefix("/", named("root"));

  struct Case {
    std::string method, target, want;
    int status = 200;
  };
  std::vector<Case> cases = {
      {"GET", "/api/v1/operations/abc", "op id=abc"},
      {"HEAD", "/api/v1/operations/abc", "op id=abc"},
      {"GET", "/api/v1/operations", "ops"},
      {"POST", "/api/v1/operations", "api"},  // a known path with another method is not a 405
      {"PATCH", "/api/v1/operations/abc", "api"},
      {"GET", "/api/v1/operations/", "api"},
      {"GET", "/api/v1/operations/a/b", "api"},
      {"POST", "/api/v1/sources/x/apply", "literal"},
      {"POST", "/api/v1/sources/y/apply", "apply id=y"},
      {"POST", "/api/v1/sources/a%2Fb/apply", "apply id=a/b"},
      {"GET", "/api/v1/operations/a%2Eb", "op id=a.b"},
      {"GET", "/dashboard", "root"},
      {"GET", "/api", "root"},
      {"GET", "/api/v1/../v1/operations", "", 301},
      {"GET", "//api/v1/operations", "", 301},
      {"GET", "/api/v1//operations", "", 301},
      {"GET", "/api/v1/operations/.", "", 301},
      {"GET", "/api/v1/operations/..", "", 301},
      {"GET", "/api/./v1/operations", "", 301},
      {"GET", "/api/v1/operations/", "api"},  // a trailing slash stays: no route of that shape
      {"GET", "/", "root"},
  };
  for (const Case& c : cases) {
    Request r;
    r.Method = c.method;
    r.Target = c.target;
    r.RawPath = c.target;
    r.Path = *PathUnescape(c.target);
    Recorder w;
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    if (c.status == 200) {
      EXPECT_EQ(w.body, c.want) << c.method << " " << c.target;
    }
  }
}

// Fields of constant and of owned text side by side: replacing and removing fields moves the later
// ones over the gap, which must carry each one's own text whichever kind the slot held before.
TEST(Headers, FieldsKeepTheirTextAndOrderWhenEarlierOnesAreReplacedOrRemoved) {
  const std::string longValue(40, 'b');  // beyond a string's in-place room
  Headers h;
  h.Set(HeaderText::Constant("A"), HeaderText::Constant("constant a"));
  h.Set("B", longValue);
  h.Set(HeaderText::Constant("C"), HeaderText::Constant("constant c"));
  h.Add("D", "d");
  h.Set("a", "owned a");
  h.Del("c");
  Headers copy = h;
  const std::vector<std::pair<std::string, std::string>> want = {{"B", longValue}, {"D", "d"}, {"a", "owned a"}};
  for (const Headers* each : {&h, &copy}) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, v] : each->All()) got.emplace_back(k.c_str(), v.c_str());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(h.Get("A"), "owned a");
  EXPECT_FALSE(h.Has("C"));
}

TEST(Request, ReadsQueryValuesAndCookies) {
  Request r;
  r.RawQuery = "a=1&code=x%2By+z&code=second";
  EXPECT_EQ(r.QueryValue("code"), "x+y z");
  EXPECT_EQ(r.QueryValue("missing"), "");
  r.Header.Add("Cookie", "other=1; nimbrel_session=abc");
  r.Header.Add("cookie", "nimbrel_session=later");
  EXPECT_EQ(r.Cookie("nimbrel_session").value_or(""), "abc");
  EXPECT_FALSE(r.Cookie("absent").has_value());
}

// Connects from `src` (any 127/8 address works on loopback); -1 on failure.
int dialFrom(const char* src, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, src, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the server closes the connection without a word (end of stream within a few seconds).
bool closedAtOnce(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

TEST(HttpServer, ConnectionCapsPerPeerAndInTotal) {
  HttpServerOptions o;
  o.max_connections_per_peer = 2;
  o.max_connections = 3;
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr); }, o);
  auto waitConns = [&](size_t n) {
    for (int i = 0; i < 500 && s.server().Connections() != n; ++i) std::this_thread::sleep_for(10ms);
    return s.server().Connections();
  };
  int a1 = dialFrom("127.0.0.1", s.port());
  int a2 = dialFrom("127.0.0.1", s.port());
  ASSERT_EQ(waitConns(2), 2u);
  int a3 = dialFrom("127.0.0.1", s.port());  // third of one peer
  EXPECT_TRUE(closedAtOnce(a3));
  int b1 = dialFrom("127.0.0.2", s.port());  // another peer still gets in
  ASSERT_EQ(waitConns(3), 3u);
  int c1 = dialFrom("127.0.0.3", s.port());  // but not past the total
  EXPECT_TRUE(closedAtOnce(c1));

  // Served connections see their peer; a closed one frees its peer's place.
  testing::SendAll(b1, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = testing::ReadFor(b1, 3000ms);
  EXPECT_NE(reply.find("\r\n\r\n127.0.0.2:"), std::string::npos) << reply;
  ::close(a1);
  ASSERT_EQ(waitConns(1), 1u);
  int a4 = dialFrom("127.0.0.1", s.port());
  testing::SendAll(a4, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(testing::ReadFor(a4, 3000ms).find("200 OK"), std::string::npos);
  for (int fd : {a2, a3, b1, c1, a4}) ::close(fd);
}

TEST(HttpServer, SharesAndReapingKeepRoomForOthers) {
  HttpServerOptions o;
  o.max_connections = 5;
  o.max_connections_per_share = 3;
  o.header_timeout = 30s;  // the unfinished headers below stay for the whole test
  // Two addresses are one client here, as two addresses of one device or two ports of one user.
  o.share_key = [](int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    uint32_t ip = ntohl(sa.sin_addr.s_addr);
    return std::string(ip == 0x7f000001 || ip == 0x7f000002 ? "one" : "other");
  };
  o.reap_idle = true;
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.RemoteAddr); }, o);
  auto waitConns = [&](size_t n) {
    for (int i = 0; i < 500 && s.server().Connections() != n; ++i) std::this_thread::sleep_for(10ms);
    return s.server().Connections();
  };
  auto served = [](int fd) {
    testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    for (int i = 0; i < 50 && got.find("127.0.0.") == std::string::npos; ++i) got += testing::ReadFor(fd, 100ms);
    return got.starts_with("HTTP/1.1 200");
  };
  // "one" fills its share from two addresses with headers it never ends: those are not idle, and
  // its next connection is refused.
  std::vector<int> one;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.1"}) {
    one.push_back(dialFrom(from, s.port()));
    testing::SendAll(one.back(), "GET / HTTP/1.1\r\n");
  }
  ASSERT_EQ(waitConns(3), 3u);
  int refused = dialFrom("127.0.0.2", s.port());
  EXPECT_TRUE(closedAtOnce(refused));
  // Another client is not held up by it.
  int b1 = dialFrom("127.0.0.3", s.port());
  EXPECT_TRUE(served(b1));
  int b2 = dialFrom("127.0.0.4", s.port());
  EXPECT_TRUE(served(b2));
  ASSERT_EQ(waitConns(5), 5u);
  // The total is reached: a new connection takes the place of the longest waiting kept-alive one.
  int b3 = dialFrom("127.0.0.3", s.port());
  EXPECT_TRUE(served(b3));
  EXPECT_TRUE(closedAtOnce(b1));
  EXPECT_TRUE(served(b2)) << "the other kept-alive connection is kept";
  // "one" has nothing idle to give up: still refused.
  int again = dialFrom("127.0.0.1", s.port());
  EXPECT_TRUE(closedAtOnce(again));
  EXPECT_EQ(waitConns(5), 5u);
  for (int fd : one) ::close(fd);
  for (int fd : {refused, b1, b2, b3, again}) ::close(fd);
}

TEST(HttpServer, PortIsFreeOnceClosed) {
  // A listener that is restarted on the same address (new settings saved) binds again at once.
  for (int round = 0; round < 20; ++round) {
    auto first = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(first.ok());
    uint16_t port = (*first)->Port();
    std::thread serving([&] { (void)(*first)->Serve([](ResponseWriter& w, Request&) { w.Write("ok"); }); });
    std::this_thread::sleep_for(5ms);
    (void)(*first)->Shutdown(0ms);
    auto second = HttpServer::Listen("127.0.0.1", port);
    EXPECT_TRUE(second.ok()) << round << ": " << second.error().Message();
    serving.join();
  }
}

// ---- The serving threads ---------------------------------------------------------------------------

// Polls `ready` for up to ten seconds; the bound only keeps a broken server from hanging the test.
template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ready();
}

TEST(HttpServer, TheHandlerIsLetGoOnTheClosingThreadBeforeTheServerIsGone) {
  // What a handler keeps may join work that uses its owner, which is destroyed right after the
  // server: it must be gone by then, and not on a serving thread racing that destruction.
  struct Kept {
    std::thread::id* endedOn;
    ~Kept() { *endedOn = std::this_thread::get_id(); }
  };
  // On one processor a serving thread that wakes the closing one is overtaken by it at once, which
  // is where the handler's last hold would move to the serving thread.
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t* all;
    ~Restore() { ::sched_setaffinity(0, sizeof *all, all); }
  } restore{&all};
  for (int round = 0; round < 20; ++round) {
    std::thread::id endedOn;
    auto server = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(server.ok());
    auto kept = std::make_shared<Kept>(Kept{&endedOn});
    std::thread serving([&, kept = std::move(kept)]() mutable {
      (void)(*server)->Serve([kept](ResponseWriter& w, Request&) { w.Write("ok"); });
    });
    std::string url = "http://" + (*server)->Addr() + "/";
    ASSERT_EQ(Fetch({"GET", url}).status, 200);
    (void)(*server)->Shutdown(1s);
    serving.join();
    (*server).reset();
    EXPECT_EQ(endedOn, std::this_thread::get_id()) << "round " << round;
  }
}

TEST(HttpServer, WaitingConnectionsHoldNoThreadAndBlockedHandlersLeaveOthersServed) {
  HttpServerOptions o;
  o.io_threads = 2;
  o.max_threads = 16;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block") {
          ++blocked;
          released.wait();
        }
        w.Write("ok " + r.Path);
      },
      o);
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(testing::Dial(s.port()));
  ASSERT_TRUE(eventually([&] { return s.server().Connections() == 100; }));
  EXPECT_LE(s.server().Threads(), 2u);

  // More blocked handlers than the pool's own threads: the cheap request is still answered.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(testing::Dial(s.port()));
    testing::SendAll(slow.back(), "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return blocked.load() == 4; }));
  testing::Reply cheap = Fetch({"GET", s.url("/cheap")});
  EXPECT_EQ(cheap.status, 200) << cheap.error;
  EXPECT_EQ(cheap.body, "ok /cheap");

  release.set_value();
  for (int fd : slow) EXPECT_NE(testing::ReadFor(fd, 2000ms).find("ok /block"), std::string::npos);
  // The threads added for the blocked handlers end with them.
  EXPECT_TRUE(eventually([&] { return s.server().Threads() <= 2; })) << s.server().Threads();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
}

TEST(HttpServer, HandedOverStreamsHoldNoThreadAndEndWithTheirClientOrTheServer) {
  HttpServerOptions o;
  o.io_threads = 2;
  o.max_threads = 4;
  std::atomic<int> turns{0};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path != "/stream") {
          w.Write("ok");
          return;
        }
        w.Header().Set("Content-Type", "text/event-stream");
        w.Write("first\n");
        (void)w.Flush();
        auto left = std::make_shared<int>(r.QueryValue("turns").empty() ? 1000 : 3);
        base::Context ctx = r.Ctx;
        bool handed = w.Continue(std::chrono::steady_clock::now() + 20ms, [&, left, ctx](ResponseWriter& out) {
          ++turns;
          out.Write("turn\n");
          if (!out.Flush() || --*left == 0 || ctx.Done()) {
            return std::optional<std::chrono::steady_clock::time_point>();
          }
          return std::optional(std::chrono::steady_clock::now() + 20ms);
        });
        EXPECT_TRUE(handed);
      },
      o);
  // Far more open streams than the server may have threads, each taking its turns.
  constexpr int kStreams = 40;
  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i) {
    fds.push_back(testing::Dial(s.port()));
    ASSERT_GE(fds.back(), 0);
    testing::SendAll(fds.back(), "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int fd : fds) {
    std::string got = testing::ReadUntil(fd, "turn", 5s);
    EXPECT_NE(got.find("first"), std::string::npos);
    EXPECT_NE(got.find("turn"), std::string::npos) << got;
  }
  EXPECT_LE(s.server().Threads(), 4u);
  // Other clients are served meanwhile.
  testing::Reply plain = Fetch({"GET", s.url("/plain")});
  EXPECT_EQ(plain.status, 200) << plain.error;
  EXPECT_EQ(plain.body, "ok");

  // A stream that ends by itself ends its response and its connection.
  int finite = testing::Dial(s.port());
  testing::SendAll(finite, "GET /stream?turns=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = testing::ReadFor(finite, 3s);  // until the server closes
  ::close(finite);
  EXPECT_TRUE(all.ends_with("first\n\r\n5\r\nturn\n\r\n5\r\nturn\n\r\n5\r\nturn\n\r\n0\r\n\r\n")) << all;

  // A client that goes ends its stream and its connection.
  ::close(fds.back());
  fds.pop_back();
  EXPECT_TRUE(eventually([&] { return s.server().Connections() == fds.size(); }));
  EXPECT_GT(turns.load(), kStreams);
  // The rest end with the server, which is not held up by them (Served's end waits two seconds at
  // most before it gives up).
  auto shutdownBegan = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.server().Shutdown(2s).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - shutdownBegan, 1s);
  for (int fd : fds) ::close(fd);
}

TEST(HttpServer, WhenNoThreadCanBeAddedTheNewestBlockedRequestIsEnded) {
  HttpServerOptions o;
  o.io_threads = 1;
  o.max_threads = 2;
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, cancelled{0};
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/block") {
          ++started;
          while (!stop.load() && !r.Ctx.Done()) std::this_thread::sleep_for(1ms);
          if (r.Ctx.Done()) ++cancelled;
        }
        w.Write("ok " + r.Path);
      },
      o);
  int first = testing::Dial(s.port());
  testing::SendAll(first, "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  int second = testing::Dial(s.port());
  testing::SendAll(second, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return cancelled.load() == 1; }));
  EXPECT_EQ(testing::ReadFor(second, 2000ms), "");  // closed without an answer

  testing::Reply cheap = Fetch({"GET", s.url("/cheap")});
  EXPECT_EQ(cheap.status, 200) << cheap.error;
  stop = true;
  EXPECT_NE(testing::ReadFor(first, 2000ms).find("ok /block"), std::string::npos);
  ::close(first);
  ::close(second);
}

TEST(HttpServer, AWriteDeadlineEndsTheResponseOfAClientThatStopsReading) {
  std::promise<std::pair<bool, bool>> outcome;  // the flush failed, the request's context ended
  auto ended = outcome.get_future();
  Served s([&](ResponseWriter& w, Request& r) {
    if (r.Path != "/stream") {
      w.Write("ok");
      return;
    }
    const std::string chunk(64 << 10, 'x');
    bool failed = false;
    for (int i = 0; i < 4096 && !failed; ++i) {
      (void)w.SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
      w.Write(chunk);
      failed = !w.Flush().ok();
      (void)w.SetWriteDeadline({});
    }
    outcome.set_value({failed, r.Ctx.Done()});
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  testing::SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The server's default per-write limit is 30 s; ending well before it shows the deadline at work.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto [failed, cancelled] = ended.get();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Fetch({"GET", s.url("/after")}).status, 200);
  ::close(fd);
}

// CPU time of the whole process (every thread) so far.
std::chrono::microseconds ProcessCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

TEST(HttpServer, AHeaderArrivingInManyPiecesIsParsedOnce) {
  Served s([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.Header.All().size())); });
  // 6,000 small fields in 600 segments, as an unauthenticated client may send them.
  constexpr int kFields = 6000;
  int fd = testing::Dial(s.port());
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto before = ProcessCPU();
  ASSERT_TRUE(testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"));
  std::string piece;
  for (int i = 0; i < 10; ++i) piece += "X: y\r\n";
  for (int i = 0; i < kFields / 10; ++i) {
    ASSERT_TRUE(testing::SendAll(fd, piece));
    // Paced so that the server reads them apart, as a slow client's arrive.
    std::this_thread::sleep_for(500us);
  }
  ASSERT_TRUE(testing::SendAll(fd, "\r\n"));
  std::string out = testing::ReadFor(fd, 10s);
  auto spent = ProcessCPU() - before;
  ::close(fd);
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::to_string(kFields + 2))) << out.substr(0, 200);
  // Parsed once, the whole exchange (the client's sends and both sides' wake-ups included) took
  // about 0.1 s of CPU under the sanitizers on a loaded machine, parsed again at each arrival 0.85 s.
  // A busier machine only merges the pieces into fewer reads, which costs less.
  EXPECT_LT(spent, 400ms) << "CPU for one request of " << kFields << " fields";

  // Taken in pieces, a header is still held to its size limit as a whole.
  HttpServerOptions small;
  small.header_limit = 4096;
  Served limited([](ResponseWriter& w, Request&) { w.Write("served"); }, small);
  fd = testing::Dial(limited.port());
  ASSERT_GE(fd, 0);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  testing::SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  for (int i = 0; i < 1000; ++i)
    if (!testing::SendAll(fd, "X: y\r\n")) break;  // the server may close before the rest is sent
  testing::SendAll(fd, "\r\n");
  out = testing::ReadFor(fd, 5s);
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 200);
}

TEST(HttpServer, EveryLaneAnswersEarlyAndPipelinedRequestsAndCutsSlowHeaders) {
  HttpServerOptions o;
  o.io_threads = 4;
  o.header_timeout = 300ms;
  o.max_connections = 8;
  Served s([](ResponseWriter& w, Request& r) { w.Write(r.Path + ";"); }, o);
  // A connection goes to the lane with the fewest, so eight open together put two on every lane.
  // Each sends its whole run before the server has looked at it, more requests than one connection
  // is served in a row; every answer must come, in order.
  constexpr int kConns = 8, kRequests = 40;
  std::vector<int> fds;
  std::vector<std::string> want(kConns);
  for (int c = 0; c < kConns; ++c) {
    fds.push_back(testing::Dial(s.port()));
    ASSERT_GE(fds.back(), 0);
    std::string run;
    for (int i = 0; i < kRequests; ++i) {
      std::string path = fmt::format("/{}/{}", c, i);
      run += "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (i + 1 == kRequests ? "Connection: close\r\n" : "") + "\r\n";
      want[c] += path + ";";
    }
    testing::SendAll(fds.back(), run);
  }
  for (int c = 0; c < kConns; ++c) {
    std::string got, all = testing::ReadFor(fds[c], 5s);
    for (std::string_view rest = all; !rest.empty();) {
      size_t head = rest.find("\r\n\r\n");
      if (head == std::string_view::npos) break;
      size_t end = rest.find(';', head);
      got += rest.substr(head + 4, end - head - 3);
      rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(got, want[c]) << "connection " << c;
    ::close(fds[c]);
  }

  // A full server still takes no more; the slow headers spread over the lanes are cut at their
  // deadline and their places come free.
  ASSERT_TRUE(eventually([&] { return s.server().Connections() == 0; }));
  fds.clear();
  for (int c = 0; c < kConns; ++c) {
    fds.push_back(testing::Dial(s.port()));
    testing::SendAll(fds.back(), "GET / HTTP/1.1\r\nHost: x\r\n");
  }
  ASSERT_TRUE(eventually([&] { return s.server().Connections() == kConns; }));
  int over = testing::Dial(s.port());
  EXPECT_TRUE(closedAtOnce(over));
  ::close(over);
  for (int fd : fds) {
    EXPECT_EQ(testing::ReadFor(fd, 5s), "");  // closed without an answer
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return s.server().Connections() == 0; }));
}


// What a client reads, byte for byte: the status line, the handler's fields in the order it set them,
// then the framing the connection needs.
TEST(HttpServer, AnswersCarryTheHandlersFieldsInOrderThenTheirFraming) {
  Served s([](ResponseWriter& w, Request& r) {
    if (r.Path == "/empty") {
      w.Header().Set("X-Kind", "none");
      w.WriteHeader(204);
      return;
    }
    if (r.Path == "/odd") {
      w.WriteHeader(299);
      w.Write("odd");
      return;
    }
    if (r.Path == "/sized") w.Header().Set("Content-Length", "2");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Add("X-Spaced", "  a b\t ");
    w.Header().Add("x-spaced", "second");
    w.WriteHeader(r.Path == "/missing" ? 404 : 200);
    w.Write("{}");
  });
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  };
  const std::string fields = "Content-Type: application/json\r\nX-Spaced: a b\r\nx-spaced: second\r\n";
  std::vector<Case> cases = {
      {"kept alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n{}"},
      {"closed by the client", "GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + fields + "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"head", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n"},
      {"no content", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-Kind: none\r\n\r\n"},
      {"unknown status", "GET /odd HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 299 <unknown-status>\r\nContent-Length: 3\r\n\r\nodd"},
      {"length set by the handler", "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n{}"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fields + "Content-Length: 2\r\n\r\n{}"},
      {"HTTP/1.0 kept alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + fields + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const Case& c : cases) {
    std::string got = RawExchange(s.port(), c.request, 300ms);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::controlapi
