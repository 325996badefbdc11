/*
 * Exercises the update checker in three layers: version parsing and ordering, the checker with
 * in-memory fetches, and the real HTTPS request against a local server. Checker tests hand the
 * constructor a fetch function and a page prefix, then read the returned snapshot, whose sequence
 * number reveals how many state changes took place. The scheduling test also replaces the wait
 * function, so a day passes instantly. Feed tests share a fixture that must be set up before
 * fetching, since the feed address contains the port of the running server.
 */
#include "apps/desktop/updates/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "testing/tlstest/tls_test_server.h"

namespace nimbrel::desktop::updates {
namespace {

using nimbrel::testing::TestHTTPSServer;
using nimbrel::testing::TestPKI;
using nimbrel::testing::TestRequest;
using nimbrel::testing::TestResponse;
using namespace std::chrono_literals;

// Passed to each checker here in place of the default argument, so the results don't depend on the
// build's own release page setting.
constexpr const char* kPrefix = "https://github.test/nimbrel/nimbrel/releases/tag/";

TEST(Versions, ParseAndPrecedence) {
  for (const char* v : {"v0.3.3", "v1", "v1.2", "v1.2.3-rc.1", "v1.2.3+build.5", "v1.2.3-rc.1+b", "v0.0.0"})
    EXPECT_TRUE(ValidVersion(v)) << v;
  // Leading zeros are refused in the core numbers and in numeric pre-release parts (v01.2.3,
  // v1.2.3-01). A pre-release suffix needs all three numbers, so v1.2-rc fails although v1.2
  // passes. Empty parts and trailing blanks are refused too.
  for (const char* v : {"0.3.3", "v", "v01.2.3", "v1.02", "v1.2.3-", "v1.2.3-01", "v1.2-rc", "v1.2.3.4", "dev",
                        "v1.2.3-rc..1", "v1.2.3+", "v1.2.3 "})
    EXPECT_FALSE(ValidVersion(v)) << v;
  struct Case {
    const char *a, *b;
    int want;
  };
  // Numeric pre-release parts compare as numbers, so rc.2 sorts before rc.10, where text order
  // would reverse them. A word outranks a number (alpha over 1), a longer list outranks its own
  // prefix, a stable version outranks its pre-release, and build metadata after "+" doesn't count.
  const Case cases[] = {
      {"v0.3.4", "v0.3.3", 1},       {"v0.3.3", "v0.3.3", 0},         {"v0.10.0", "v0.9.9", 1},
      {"v1", "v1.0.0", 0},            {"v1.2", "v1.2.0", 0},            {"v1.0.0", "v1.0.0-rc.1", 1},
      {"v1.0.0-rc.2", "v1.0.0-rc.10", -1}, {"v1.0.0-alpha", "v1.0.0-1", 1}, {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0+a", "v1.0.0+b", 0},    {"v2.0.0", "v10.0.0", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The result is captured by value, so the returned function stays valid after the argument is gone
// and gives the same answer on every call.
Fetch answering(base::Result<Release> r) {
  return [r](const base::Context&) { return r; };
}

TEST(Checker, AcceptsOnlyStableReleasesOfTheProduct) {
  struct Case {
    const char* name;
    std::string current;
    base::Result<Release> release;
    bool failed;
    std::string version;
  };
  const std::string page = std::string(kPrefix);
  // The page must be the prefix followed by the tag exactly as published: 0.3.4 passes with a page
  // ending in 0.3.4 but fails with one ending in v0.3.4. A missing "v" is tolerated on either
  // version, and the tag is reported unchanged. An older or equal release is a successful check
  // with nothing to offer, whereas a current version that can't be parsed, such as "dev", makes
  // the check fail.
  const Case cases[] = {
      {"newer", "v0.3.3", Release{"v0.3.4", page + "v0.3.4", false, false}, false, "v0.3.4"},
      {"same", "v0.3.3", Release{"v0.3.3", page + "v0.3.3", false, false}, false, ""},
      {"older", "v0.3.3", Release{"v0.3.2", page + "v0.3.2", false, false}, false, ""},
      {"current without v", "0.3.3", Release{"v0.3.4", page + "v0.3.4", false, false}, false, "v0.3.4"},
      {"tag without v", "v0.3.3", Release{"0.3.4", page + "0.3.4", false, false}, false, "0.3.4"},
      {"tag without v, page with it", "v0.3.3", Release{"0.3.4", page + "v0.3.4", false, false}, true, ""},
      {"pre-release tag", "v0.3.3", Release{"v0.4.0-rc.1", page + "v0.4.0-rc.1", false, false}, true, ""},
      {"marked pre-release", "v0.3.3", Release{"v0.4.0", page + "v0.4.0", false, true}, true, ""},
      {"draft", "v0.3.3", Release{"v0.4.0", page + "v0.4.0", true, false}, true, ""},
      {"other repository", "v0.3.3",
       Release{"v0.4.0", "https://github.test/someone/else/releases/tag/v0.4.0", false, false}, true, ""},
      {"development build", "dev", Release{"v0.4.0", page + "v0.4.0", false, false}, true, ""},
      {"fetch failed", "v0.3.3", base::Result<Release>(base::New("release request failed")), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new checker per case starts the sequence at 0, which the count below relies on.
    Checker checker(c.current, answering(c.release), kPrefix);
    Snapshot s = checker.Check(base::Background());
    EXPECT_TRUE(s.checked);
    EXPECT_FALSE(s.checking);
    EXPECT_EQ(s.failed, c.failed);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.url, c.version.empty() ? "" : page + c.version);
    // One check changes the snapshot twice: once when it is marked as checking and once when the
    // outcome is stored.
    EXPECT_EQ(s.sequence, 2u);
    EXPECT_EQ(s.current, c.current);
  }
}

TEST(Checker, ALaterFailureForgetsTheNewerRelease) {
  bool fail = false;
  // The flag is captured by reference, so one checker sees a success first and a failure next.
  Checker checker("v0.3.3", [&](const base::Context&) -> base::Result<Release> {
    if (fail) return base::New("release request failed");
    return Release{"v0.3.4", std::string(kPrefix) + "v0.3.4", false, false};
  }, kPrefix);
  EXPECT_EQ(checker.Check(base::Background()).version, "v0.3.4");
  fail = true;
  Snapshot s = checker.Check(base::Background());
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.version, "");
  // The version and url members are left out of the JSON when empty, not written as empty strings.
  // Two checks at two changes each give sequence 4.
  EXPECT_EQ(ToJson(s), (base::Json{{"current", "v0.3.3"}, {"checking", false}, {"checked", true}, {"failed", true},
                                   {"sequence", 4}}));
}

TEST(Checker, ASecondCheckDuringOneAnswersAtOnce) {
  // The fetch raises the first flag once it is running and then holds until the second is set,
  // which keeps the first check in progress for as long as the test needs.
  std::atomic<bool> inside{false}, release{false};
  std::atomic<int> fetches{0};
  Checker checker("v0.3.3", [&](const base::Context&) -> base::Result<Release> {
    ++fetches;
    inside = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return Release{"v0.3.3", std::string(kPrefix) + "v0.3.3", false, false};
  }, kPrefix);
  std::thread first([&] { checker.Check(base::Background()); });
  while (!inside) std::this_thread::sleep_for(1ms);
  // Runs on the test's own thread while the fetch is held. If this call waited for the first
  // check, the release flag below would never be set and the test would hang.
  Snapshot during = checker.Check(base::Background());
  EXPECT_TRUE(during.checking);
  // Only the start of the first check has been counted; the refused second request leaves the
  // sequence alone.
  EXPECT_EQ(during.sequence, 1u);
  release = true;
  first.join();
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_FALSE(checker.Snapshot().checking);
}

TEST(Checker, ChecksDailyAndSoonerAfterAFailure) {
  std::vector<std::string> waits;
  int n = 0;
  // Captured by reference and assigned after the checker is built, but before Run can call it.
  base::CancelFunc stop;
  Checker checker(
      "v0.3.3",
      [&](const base::Context&) -> base::Result<Release> {
        if (++n == 2) return base::New("release request failed");
        return Release{"v0.3.3", std::string(kPrefix) + "v0.3.3", false, false};
      },
      kPrefix,
      [&](const base::Context&, base::Clock::duration d, pacing::Wake&) {
        // Records the requested delay without sleeping, in whole minutes: 24 h becomes "1440m".
        waits.push_back(std::to_string(std::chrono::duration_cast<std::chrono::minutes>(d).count()) + "m");
        if (waits.size() == 3) {
          // Cancels the context as well as reporting the end, so Run finishes after the third
          // wait.
          stop();
          return pacing::WaitEnd::kDone;
        }
        return pacing::WaitEnd::kTimer;
      });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop = cancel;
  checker.Run(ctx);
  // The second fetch fails, so only the second wait is short; the success after it restores the
  // daily interval.
  EXPECT_EQ(waits, (std::vector<std::string>{"1440m", "15m", "1440m"}));
}

// The feed over real HTTPS: a local server with a test authority, its name pinned to loopback.
class Feed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("nimbrel-updates-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / "ca.pem").string(), pki_.caPEM, 0600).ok());
    // The handler reads the response member at request time, so a test can change the answer
    // between fetches without restarting the server.
    server_ = std::make_unique<TestHTTPSServer>(pki_, [this](const TestRequest& r) {
      last_ = r;
      return response_;
    });
    transport_.feed = "https://api.github.test:" + std::to_string(server_->Port()) + "/repos/nimbrel/nimbrel/releases/latest";
    transport_.ca_file = (dir_ / "ca.pem").string();
    // The pin matches on host and port, so both must equal those in the feed URL. The name then
    // reaches loopback without a DNS lookup, while the certificate is still checked against the
    // name.
    transport_.resolve = {"api.github.test:" + std::to_string(server_->Port()) + ":127.0.0.1"};
  }
  void TearDown() override {
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  TestPKI pki_{{"api.github.test"}};
  std::filesystem::path dir_;
  std::unique_ptr<TestHTTPSServer> server_;
  TestResponse response_;
  TestRequest last_;
  Transport transport_;
};

TEST_F(Feed, ReadsTheLatestRelease) {
  response_.body = R"({"tag_name":"v0.3.4","html_url":"https://github.test/nimbrel/nimbrel/releases/tag/v0.3.4",
    "draft":false,"prerelease":false,"assets":[{"name":"Nimbrel.pkg"}]})";
  auto r = fetchLatest(base::Background(), transport_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->tag_name, "v0.3.4");
  EXPECT_EQ(last_.method, "GET");
  EXPECT_EQ(last_.target, "/repos/nimbrel/nimbrel/releases/latest");
  EXPECT_EQ(last_.userAgent, "Nimbrel-Desktop");

  // Joins the real request to the checker, covering the path from the HTTPS answer to the
  // snapshot.
  Checker checker("v0.3.3", [this](const base::Context& ctx) { return fetchLatest(ctx, transport_); }, kPrefix);
  Snapshot s = checker.Check(base::Background());
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.version, "v0.3.4");
}

TEST_F(Feed, RefusesWhatIsNotAPlainAnswer) {
  struct Case {
    const char* name;
    TestResponse response;
    std::string error;
  };
  // The oversized body is well-formed JSON of 1,048,586 bytes, 10 over the 1 MiB limit, so size is
  // the reason for refusal. The endless answer expects the same error, which means the limit has
  // to apply while data arrives, not after the transfer ends.
  const Case cases[] = {
      {"not found", {"404 Not Found", {}, "{}"}, "release request failed"},
      {"redirect", {"302 Found", {"Location: https://api.github.test/elsewhere"}, ""}, "release redirects are not allowed"},
      {"malformed", {"200 OK", {}, "{\"tag_name\":"}, ""},
      {"wrong type", {"200 OK", {}, R"({"tag_name":4})"}, "cannot unmarshal number"},
      {"oversized", {"200 OK", {}, "{\"pad\":\"" + std::string(1u << 20, 'x') + "\"}"}, "release response exceeds limit"},
      {"endless", {"200 OK", {}, "", TestResponse::Mode::kForever}, "release response exceeds limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    response_ = c.response;
    auto r = fetchLatest(base::Background(), transport_);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
  }
}

TEST_F(Feed, TrustsOnlyItsAuthorities) {
  response_.body = R"({"tag_name":"v0.3.4"})";
  Transport untrusted = transport_;
  untrusted.ca_file = (dir_ / "other.pem").string();
  // This authority is made for the same host name, so the refusal comes from who signed the
  // server's certificate and not from a name mismatch.
  TestPKI other({"api.github.test"});
  ASSERT_TRUE(base::WriteFileAtomic(untrusted.ca_file, other.caPEM, 0600).ok());
  EXPECT_FALSE(fetchLatest(base::Background(), untrusted).ok());
  // Keeps the right authority file and pin; the http scheme alone must be enough for a refusal.
  Transport plain = transport_;
  plain.feed = "http://api.github.test:" + std::to_string(server_->Port()) + "/latest";
  EXPECT_FALSE(fetchLatest(base::Background(), plain).ok());
}

}  // namespace
}  // namespace nimbrel::desktop::updates
