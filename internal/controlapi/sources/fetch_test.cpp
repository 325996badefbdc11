// The guarded fetch against a real local HTTPS server: addresses, redirects, TLS, limits, and what
// its messages may show.
#include "internal/controlapi/sources/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "internal/base/files.h"
#include "testing/tlstest/tls_test_server.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using nimbrel::testing::TestHTTPSServer;
using nimbrel::testing::TestPKI;
using nimbrel::testing::TestRequest;
using nimbrel::testing::TestResponse;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kCtx = base::Background();
// A public address the resolver gives the test names; the dial seam maps it onto the local server.
constexpr const char* kPublic = "93.184.216.34";

TEST(SourceAddress, OnlyPublicUnicastIsAllowed) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"93.184.216.34", true},    {"8.8.8.8", true},          {"2606:4700::1111", true},
      {"127.0.0.1", false},       {"127.8.9.1", false},       {"10.0.0.8", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},
      {"192.168.1.1", false},     {"169.254.169.254", false}, {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},      {"0.0.0.0", false},
      {"0.1.2.3", false},         {"198.18.0.1", false},      {"198.19.255.255", false},
      {"192.0.0.8", false},       {"192.0.2.1", false},       {"198.51.100.7", false},
      {"203.0.113.9", false},     {"224.0.0.251", false},     {"239.255.255.250", false},
      {"240.0.0.1", false},       {"255.255.255.255", false}, {"::", false},
      {"::1", false},             {"::ffff:8.8.8.8", false},  {"::ffff:127.0.0.1", false},
      {"::8.8.8.8", false},       {"64:ff9b::808:808", false}, {"2002:7f00:1::1", false},
      {"fec0::1", false},         {"fc00::1", false},         {"fd12:3456::1", false},
      {"fe80::1", false},         {"fe80::1%en0", false},     {"ff02::1", false},
      {"2001:db8::1", false},     {"2001::1", false},         {"100::1", false},
      {"not-an-address", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sourceAddressAllowed(c.address), c.allowed) << c.address;
}

TEST(SourceURL, OnlyAbsoluteHTTPSAndRedactedForms) {
  for (const char* bad : {"http://example.com/x", "ftp://example.com/", "https://", "https:///path", "/relative/path",
                          "example.com/sub", "", "https//missing-colon"})
    EXPECT_EQ(checkSourceURL(bad).error().Message(), "source URL must be an absolute HTTPS URL") << "[" << bad << "]";
  EXPECT_TRUE(checkSourceURL("HTTPS://Example.com/sub").ok());

  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:secret@example.com:8443/sub/path?token=abc#frag", "https://example.com:8443/sub/path"},
           {"https://example.com/a?x=1", "https://example.com/a"},
           {"https://[2001:db8::1]/a?x", "https://[2001:db8::1]/a"},
           {"::not a url::", "invalid-url"},
           // The text as written: a bare host keeps no "/", a port keeps its digits, the host its case.
           {"https://example.com", "https://example.com"},
           {"https://example.com?token=abc", "https://example.com"},
           {"https://Sub.Example.com:0443/x", "https://Sub.Example.com:0443/x"},
           {"https://example.com:443", "https://example.com:443"},
           {"HTTPS://example.com/x", "https://example.com/x"},
           {"https://user@example.com:8443", "https://example.com:8443"},
           {"https://example.com/a%2Fb/c;v=1", "https://example.com/a%2Fb/c;v=1"},
           {"https://example.com/\xc3\xa9", "https://example.com/%C3%A9"},
           {"https://example.com/%zz", "invalid-url"},
       }) {
    EXPECT_EQ(redactURL(c.in), c.want) << c.in;
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Put(dir_ / "ca.pem", pki_.caPEM);
    env_.caFile = dir_ / "ca.pem";
    env_.resolve = [this](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
      ++lookups_;
      auto it = dns_.find(host);
      if (it == dns_.end()) return base::Errorf("lookup {}: no such host", host);
      return it->second;
    };
    env_.dialAddress = [](const std::string& checked) { return checked == kPublic ? "127.0.0.1" : checked; };
  }

  std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(server_.Port()) + std::string(path);
  }

  base::Result<std::string> fetch(const std::string& u) { return fetchSourceURL(kCtx, u, env_); }

  testutil::TempDir dir_;
  TestPKI pki_{{"sub.test", "other.test"}};
  std::map<std::string, std::vector<std::string>> dns_ = {
      {"sub.test", {kPublic}},
      {"other.test", {kPublic}},
      {"loopback.test", {"127.0.0.1"}},
      {"private.test", {"10.0.0.8"}},
      {"v6loop.test", {"::1"}},
      {"mixed.test", {kPublic, "192.168.1.20"}},
  };
  std::atomic<int> lookups_{0};
  SourceFetchEnv env_;
  std::function<TestResponse(const TestRequest&)> handler_ = [](const TestRequest&) { return TestResponse{}; };
  TestHTTPSServer server_{pki_, [this](const TestRequest& r) { return handler_(r); }};
};

TEST_F(FetchTest, BodiesUpToTheCapAndTheUserAgent) {
  std::string tenMiB(kSourceMaxBytes, 'a');
  handler_ = [&](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/empty") return resp;
    if (r.target == "/exact") resp.body = tenMiB;
    if (r.target == "/over") resp.body = tenMiB + "bb";
    if (r.target == "/forever") resp.mode = TestResponse::Mode::kForever;
    if (r.target == "/profile") resp.body = "proxies: []\n";
    return resp;
  };
  EXPECT_EQ(*fetch(url("sub.test", "/profile")), "proxies: []\n");
  EXPECT_EQ(server_.Requests().back().userAgent, "clash.meta");
  EXPECT_EQ(*fetch(url("sub.test", "/empty")), "");
  EXPECT_EQ(fetch(url("sub.test", "/exact"))->size(), kSourceMaxBytes);
  // Larger bodies are cut one byte past the limit, so the import can name them oversize.
  EXPECT_EQ(fetch(url("sub.test", "/over"))->size(), kSourceMaxBytes + 1);
  EXPECT_EQ(fetch(url("sub.test", "/forever"))->size(), kSourceMaxBytes + 1);
}

TEST_F(FetchTest, RefusedAddressesAreNeverDialled) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://loopback.test/x", "source URL resolves to a private or local address"},
      {"https://private.test/x", "source URL resolves to a private or local address"},
      {"https://v6loop.test/x", "source URL resolves to a private or local address"},
      {"https://mixed.test/x", "source URL resolves to a private or local address"},
      {"https://10.0.0.8/x", "source URL resolves to a private or local address"},
      {"https://127.0.0.1:" + std::to_string(server_.Port()) + "/x", "source URL resolves to a private or local address"},
      {"https://[::1]/x", "source URL resolves to a private or local address"},
      {"https://nowhere.test/x", "lookup nowhere.test: no such host"},
  };
  for (const Case& c : cases) {
    auto r = fetch(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.url;
    EXPECT_THAT(r.error().Message(), HasSubstr("Get \"https://")) << c.url;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FetchTest, RedirectsAreFollowedTwiceAndEachTargetChecked) {
  handler_ = [&](const TestRequest& r) {
    TestResponse resp;
    auto to = [&](std::string location) {
      resp.status = "302 Found";
      resp.headers = {"Location: " + location};
    };
    std::string port = std::to_string(server_.Port());
    if (r.target == "/a") to("/b");
    if (r.target == "/b") to("https://other.test:" + port + "/c?token=second");
    if (r.target.starts_with("/c")) resp.body = "arrived\n";
    if (r.target == "/three") to("/a");
    if (r.target == "/plain") to("http://sub.test:" + port + "/c?token=plain");
    if (r.target == "/private") to("https://10.1.2.3/c?token=ip");
    if (r.target == "/loopname") to("https://loopback.test:" + port + "/c?token=name");
    if (r.target == "/notfound") resp.status = "404 Not Found";
    if (r.target == "/notmodified") resp.status = "304 Not Modified";
    return resp;
  };
  EXPECT_EQ(*fetch(url("sub.test", "/a")), "arrived\n");
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(server_.Requests().back().host, "other.test:" + std::to_string(server_.Port()));

  struct Case {
    std::string path, want;
  } cases[] = {
      {"/three", "too many redirects"},
      {"/plain", "redirected source must remain HTTPS"},
      {"/private", "source URL resolves to a private or local address"},
      {"/loopname", "source URL resolves to a private or local address"},
      {"/notfound", "source returned 404 Not Found"},
      {"/notmodified", "source returned 304 Not Modified"},
  };
  for (const Case& c : cases) {
    auto r = fetch(url("sub.test", c.path));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.path;
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("token"))) << c.path;
  }
  // The third hop of /three is never requested; http and private targets are never reached.
  for (const TestRequest& req : server_.Requests()) EXPECT_THAT(req.target, Not(HasSubstr("token=plain")));
}

TEST_F(FetchTest, CertificateForAnotherNameIsRefused) {
  dns_["elsewhere.test"] = {kPublic};
  auto r = fetch(url("elsewhere.test", "/x?token=abc"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("Get \"https://elsewhere.test:"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("token")));

  // Without the test authority the server's chain is not trusted either.
  env_.caFile = dir_ / "missing-ca.pem";
  EXPECT_FALSE(fetch(url("sub.test", "/x")).ok());
}

TEST_F(FetchTest, ErrorsShowOnlyTheRedactedURL) {
  handler_ = [](const TestRequest&) {
    TestResponse resp;
    resp.status = "500 Internal Server Error";
    return resp;
  };
  auto refused = fetch("https://alice:hunter2@private.test/sub?token=abc#frag");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Get \"https://private.test/sub\": source URL resolves to a private or local address");
  auto status = fetch("https://alice:hunter2@sub.test:" + std::to_string(server_.Port()) + "/sub?token=abc");
  EXPECT_EQ(status.error().Message(), "source returned 500 Internal Server Error");
}

TEST_F(FetchTest, StalledBodyEndsAtTheTotalDeadline) {
  handler_ = [](const TestRequest&) {
    TestResponse resp;
    resp.body = std::string(4096, 'x');
    resp.mode = TestResponse::Mode::kStallMidBody;
    return resp;
  };
  // Long enough for the handshake and headers on a loaded machine; the body never completes.
  env_.total = 5000ms;
  auto start = base::Clock::now();
  auto r = fetch(url("sub.test", "/stall"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_GE(base::Clock::now() - start, 4900ms);

  // A caller that goes away ends the fetch too.
  env_.total = 15000ms;
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto cancelled = fetchSourceURL(ctx, url("sub.test", "/stall"), env_);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_THAT(cancelled.error().Message(), HasSubstr("context canceled"));
}

TEST_F(FetchTest, ResolvesOncePerHop) {
  handler_ = [](const TestRequest&) {
    TestResponse resp;
    resp.body = "ok";
    return resp;
  };
  lookups_ = 0;
  ASSERT_TRUE(fetch(url("sub.test", "/x")).ok());
  // The transport was pinned to the checked address; it asked no resolver of its own.
  EXPECT_EQ(lookups_.load(), 1);
}

}  // namespace
}  // namespace nimbrel::controlapi
