#include <atomic>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace nimbrel::controlapi
