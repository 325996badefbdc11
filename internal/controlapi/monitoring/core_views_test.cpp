// Proxy health, policies, selections, local routing, providers, diagnostics and doctor runs over
// HTTP against the served control service and a running stand-in core.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "internal/controlapi/monitoring/monitoring_test_util.h"
#include "internal/runtime/logs.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The core configuration for these tests. It has ordinary proxies, one of type reject that can't
// be delay-tested, and nimbrel/mac- entries that must stay hidden even though the Proxy group
// lists one of them as an option.
constexpr const char* kCore = R"(proxies:
  - {name: node-a, type: ss, udp: true}
  - {name: node-b, type: trojan}
  - {name: exit, type: socks5}
  - {name: blocked, type: reject}
  - {name: nimbrel/mac-direct, type: socks5}
proxy-providers:
  sub: {type: http, url: "https://example.com/sub"}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.example, b.example]}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, node-b, nimbrel/mac-direct, DIRECT]}
  - {name: nimbrel/mac-route, type: select, proxies: [DIRECT, Proxy]}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)";

class CoreViewsTest : public MonitoringTest {};

TEST_F(CoreViewsTest, ProxyHealthAndDelayTests) {
  StartCore(kCore);
  Control({{"delays", {{"node-a", 40}, {"node-b", -1}}}});
  WriteConfig();
  std::mutex mu;
  std::vector<std::string> probed;
  MonitoringOptions o;
  o.MeasureProxyDelay = [&](const base::Context& ctx, const config::Config& cfg, const std::string& name,
                            const std::string& url, std::chrono::milliseconds limit) {
    {
      // The handler probes from several threads, so the two names can arrive here at the same
      // time.
      std::lock_guard lock(mu);
      probed.push_back(name + " " + url + " " + std::to_string(limit.count()));
    }
    return mihomo::MeasureProxyDelay(ctx, cfg, name, url, std::min(limit, std::chrono::milliseconds(1000)));
  };
  StartServer(o);

  testing::Reply health = call("GET", "/api/v1/proxy-health");
  ASSERT_EQ(health.status, 200) << health.body;
  base::Json h = json(health);
  EXPECT_EQ(h["schema_version"], 1);
  std::string testURL = h["test_url"];
  for (const base::Json& p : h["proxies"]) EXPECT_FALSE(p["name"].get<std::string>().starts_with("nimbrel/mac-")) << p;

  // The names carry a leading space, a duplicate and an empty entry. Two remain, and they come
  // back sorted: node-b is sent first, but node-a is the first result.
  testing::Reply tested = call("POST", "/api/v1/proxy-health/tests", R"({"names":[" node-b","node-a","node-b",""]})");
  ASSERT_EQ(tested.status, 200) << tested.body;
  base::Json t = json(tested);
  EXPECT_EQ(t["test_url"], testURL);
  ASSERT_EQ(t["results"].size(), 2u);
  EXPECT_EQ(t["results"][0]["name"], "node-a");
  EXPECT_EQ(t["results"][0]["status"], "reachable");
  EXPECT_EQ(t["results"][0]["delay_ms"], 40);
  EXPECT_EQ(t["results"][1]["name"], "node-b");
  EXPECT_EQ(t["results"][1]["status"], "timeout");
  // Proves that the duplicate was not probed, rather than just left out of the reply. Reading
  // without the lock is fine because the handler joins its workers before it replies.
  EXPECT_EQ(probed.size(), 2u);

  probed.clear();
  // The proxy exists in the core but is hidden, so it must be refused with the same message as an
  // unknown one.
  expectError(call("POST", "/api/v1/proxy-health/tests", R"({"names":["nimbrel/mac-direct"]})"), 422,
              "invalid_proxy_names", "one or more proxies are unavailable or cannot be tested");
  // One good name beside a bad one: the empty probe list checked below shows that node-a was not
  // tested before the request was refused.
  expectError(call("POST", "/api/v1/proxy-health/tests", R"({"names":["node-a","blocked"]})"), 422,
              "invalid_proxy_names", "one or more proxies are unavailable or cannot be tested");
  EXPECT_TRUE(probed.empty());
  expectError(call("POST", "/api/v1/proxy-health/tests", R"({"names":[]})"), 422, "invalid_proxy_names",
              "choose between 1 and 128 current proxies");
  std::vector<std::string> many;
  // One name over the limit of 128. They are all different, so removing duplicates can't bring the
  // list back under it.
  for (int i = 0; i < 129; ++i) many.push_back("n" + std::to_string(i));
  // Refused before the configuration is read.
  ASSERT_TRUE(base::WriteFileAtomic(configPath(), "broken: [\n", 0600).ok());
  expectError(call("POST", "/api/v1/proxy-health/tests", base::Json{{"names", many}}.dump()), 422,
              "invalid_proxy_names", "choose between 1 and 128 current proxies");
  // The same broken file does stop the plain health view, which needs no body and loads the
  // configuration first.
  expectError(call("GET", "/api/v1/proxy-health"), 400, "config_invalid");
}

// Calls the choice of probe directly, without a server or core. A second role shows that the
// snapshot's address and the short limit are the general case.
TEST_F(CoreViewsTest, ExitNodesUseTheirOwnProbe) {
  mihomo::ProxyHealth exit;
  exit.Role = "exit_node";
  proxyProbe p = proxyHealthProbe(exit, "https://test.example/204");
  EXPECT_EQ(p.url, kExitNodeTestURL);
  EXPECT_EQ(p.limit, 15s);
  exit.Role = "tailnet";
  p = proxyHealthProbe(exit, "https://test.example/204");
  EXPECT_EQ(p.url, "https://test.example/204");
  EXPECT_EQ(p.limit, 5s);
}

TEST_F(CoreViewsTest, PoliciesSelectionsProvidersAndLocalRouting) {
  // The provider's single proxy has a reserved name. The provider itself must still be listed, but
  // with no proxies and a count of 0.
  base::Json reserved = base::Json::array({base::Json{{"name", "nimbrel/mac-x"}, {"type", "ss"}}});
  Control({{"provider_proxies", {{"sub", reserved}}}});
  StartCore(kCore);
  WriteConfig();
  StartServer();

  base::Json policies = json(call("GET", "/api/v1/policies"));
  for (const base::Json& g : policies["groups"]) {
    EXPECT_FALSE(g["name"].get<std::string>().starts_with("nimbrel/mac-")) << g;
    if (g["name"] == "Proxy") {
      // kCore also lists nimbrel/mac-direct among these options, so this checks that hidden names
      // are removed from inside a visible group, and that the order of the rest is kept.
      EXPECT_EQ(g["options"], base::Json::array({"node-a", "node-b", "DIRECT"}));
    }
  }

  testing::Reply sel = call("POST", "/api/v1/policies/Proxy/selection", R"({"policy":"node-b"})");
  ASSERT_EQ(sel.status, 200) << sel.body;
  // Compares the raw body on purpose, which pins the key order and the final newline as well as
  // the values.
  EXPECT_EQ(sel.body, "{\"group\":\"Proxy\",\"schema_version\":1,\"selected\":\"node-b\"}\n");
  // The core would know this option; it is refused because the check runs against the visible
  // options.
  expectError(call("POST", "/api/v1/policies/Proxy/selection", R"({"policy":"nimbrel/mac-direct"})"), 422,
              "invalid_selection", "group or policy is not available");
  // The slash in the group name is sent as %2F so that the name stays one path segment and reaches
  // the handler decoded.
  expectError(call("POST", "/api/v1/policies/nimbrel%2Fmac-route/selection", R"({"policy":"DIRECT"})"), 422,
              "reserved_policy_group");
  // An unknown field makes the whole body invalid, although the policy beside it is a valid
  // choice.
  expectError(call("POST", "/api/v1/policies/Proxy/selection", R"({"policy":"node-a","x":1})"), 400, "invalid_request");
  // No device policy has been applied in this test, so the answer is 409 before the device or slot
  // is looked up.
  expectError(call("POST", "/api/v1/devices/tv/selectors/default", R"({"policy":"node-a"})"), 409,
              "device_policy_not_applied");

  base::Json providers = json(call("GET", "/api/v1/providers"));
  bool sawSub = false;
  for (const base::Json& p : providers["providers"]["proxy_providers"]) {
    if (p["name"] != "sub") continue;
    sawSub = true;
    EXPECT_EQ(p["proxy_count"], 0);
    EXPECT_EQ(p["proxies"], base::Json::array());
  }
  // Without this, a missing provider would pass unnoticed, since the checks in the loop would
  // simply never run.
  EXPECT_TRUE(sawSub) << providers;
  EXPECT_EQ(providers["providers"]["rule_providers"][0]["name"], "ads");
  testing::Reply refreshed = call("POST", "/api/v1/providers/sub/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(json(refreshed)["provider"]["name"], "sub");
  // Both refreshes fail, but at different points: the reserved name is turned down by the handler
  // itself, while the unknown one is passed to the core and fails there.
  expectError(call("POST", "/api/v1/providers/nimbrel%2Fmac-x/refresh"), 422, "reserved_provider");
  expectError(call("POST", "/api/v1/providers/gone/refresh"), 502, "provider_refresh_failed");

  testing::Reply routing = call("GET", "/api/v1/local-routing");
  ASSERT_EQ(routing.status, 200) << routing.body;
  EXPECT_EQ(json(routing)["schema_version"], 1);
  EXPECT_TRUE(json(routing).contains("mode"));
  expectError(call("POST", "/api/v1/local-routing", R"({"mode":"global","bogus":1})"), 400, "invalid_request");
  // The body decodes well, so this error comes from setting the mode and not from reading the
  // request.
  expectError(call("POST", "/api/v1/local-routing", R"({"mode":"sideways"})"), 422, "local_routing_failed",
              "local routing mode must be rule, global, or direct");
  ASSERT_TRUE(base::WriteFileAtomic(configPath(), "broken: [\n", 0600).ok());
  // Both the file and the body are broken. The configuration error has to win, because this
  // handler loads the file before it decodes the body.
  expectError(call("POST", "/api/v1/local-routing", "{not json"), 400, "config_invalid");

  core_.reset();  // the core is gone
  // Puts back a valid file. Otherwise the calls below would stop at 400 config_invalid and never
  // get as far as the missing core.
  WriteConfig();
  expectError(call("GET", "/api/v1/policies"), 502, "mihomo_unavailable");
  expectError(call("GET", "/api/v1/providers"), 502, "mihomo_unavailable");
  expectError(call("GET", "/api/v1/proxy-health"), 502, "mihomo_unavailable");
  // A selection treats an unreachable core as having no available options, so the answer is 422
  // where the plain reads give 502.
  expectError(call("POST", "/api/v1/policies/Proxy/selection", R"({"policy":"node-a"})"), 422, "invalid_selection");
}

TEST_F(CoreViewsTest, DiagnosticsMaskSecretsAndTailLogs) {
  WriteConfig({{"username", "\"alice\""}, {"password", "\"xalicex\""}});  // the user name inside the password
  std::string logDir = dir_ + "/runtime/logs";
  std::filesystem::create_directories(logDir);
  std::string mihomoLog;
  for (int i = 0; i < 100; ++i) mihomoLog += "line " + std::to_string(i) + " secret=s3cret\n";
  mihomoLog += "proxy auth xalicex and alice\n\n\n";
  ASSERT_TRUE(base::WriteFileAtomic(logDir + "/mihomo.log", mihomoLog, 0640).ok());
  StartServer();

  testing::Reply r = call("GET", "/api/v1/diagnostics");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json d = json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The order matters here too: keys come out in the order in which the handler adds them.
  // connection_error is present because this test starts no core.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "revision", "connections", "connection_error", "logs",
                                            "operations", "recovery"}));
  EXPECT_EQ(d["revision"], fileDigest(configPath()));
  EXPECT_EQ(d["connections"]["connections"], base::Json::array());
  EXPECT_FALSE(d["connection_error"].get<std::string>().empty());
  base::Json lines = d["logs"]["mihomo"];
  ASSERT_EQ(lines.size(), 80u) << lines;
  EXPECT_EQ(lines[0], "line 21 secret=[REDACTED]");
  // The password must vanish as a whole. Masking the user name first would have left its outer
  // letters around the mark.
  EXPECT_EQ(lines[79], "proxy auth [REDACTED] and [REDACTED]");
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("s3cret")));
  // Searches the whole reply and not just the log lines, so a credential leaking through any other
  // field would fail as well.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("alice")));
  EXPECT_EQ(d["logs"]["dnsmasq"], base::Json::array());  // missing log
  EXPECT_EQ(d["operations"], base::Json::array());
  EXPECT_EQ(d["recovery"]["stage"], "idle");

  // A log that exists but is empty gives one empty line, unlike the missing log above, which gives
  // an empty array.
  ASSERT_TRUE(base::WriteFileAtomic(logDir + "/dnsmasq.log", "", 0640).ok());
  EXPECT_EQ(json(call("GET", "/api/v1/diagnostics"))["logs"]["dnsmasq"], base::Json::array({""}));
}

// The tail reads from the end only: lines of a log far larger than the cap come back whole and
// masked, and a line cut by the cap is dropped rather than shown half.
TEST(TailLines, ReadsFromTheEndWithinTheCap) {
  // mkdtemp writes the final name over the X characters, so it needs a writable string of its own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-tail-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string path = dir + "/big.log";
  {
    std::ofstream f(path);
    f << "first line that must not be read\n";
  }
  // Growing a file with truncate leaves a hole that reads as NUL bytes, so the huge size costs
  // almost no disk space. Reading it from the start would make the test visibly slow.
  ASSERT_EQ(::truncate(path.c_str(), off_t{3} << 30), 0);  // a 3 GiB sparse log
  {
    std::ofstream f(path, std::ios::app);
    for (int i = 0; i < 5; ++i) f << "tail " << i << " token=abc\n";
  }
  config::Config cfg;
  cfg.Mihomo.Secret = "abc";
  // One chunk is enough: it holds four newlines before the last character, more than the limit of
  // 3. The piece that begins in the hole is dropped, and four lines are trimmed to the last three.
  std::vector<std::string> got = tailLines(path, 3, cfg);
  EXPECT_EQ(got, (std::vector<std::string>{"tail 2 token=[REDACTED]", "tail 3 token=[REDACTED]", "tail 4 token=[REDACTED]"}));
  // More lines asked than the cap holds: the cap wins and the line it cuts (the hole's NULs run into
  // "tail 0") is dropped; the file's first line is never read.
  got = tailLines(path, 1000, cfg);
  EXPECT_EQ(got, (std::vector<std::string>{"tail 1 token=[REDACTED]", "tail 2 token=[REDACTED]",
                                           "tail 3 token=[REDACTED]", "tail 4 token=[REDACTED]"}));
  EXPECT_EQ(tailLines(dir + "/missing.log", 80, cfg), std::vector<std::string>{});
  // A folder can be opened for reading, so this covers the check for a regular file and not a
  // failed open.
  EXPECT_EQ(tailLines(dir, 80, cfg), std::vector<std::string>{});  // a folder
  std::filesystem::remove_all(dir);
}

// Just after a rotation the log holds few lines; the ones before come from its rotated generation.
TEST(TailLines, ReachesIntoTheRotatedGeneration) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-tail-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string path = dir + "/dnsmasq.log";
  config::Config cfg;
  cfg.Mihomo.Secret = "abc";
  // The temporary streams close at the end of their statements, so both files are complete on disk
  // before the first read.
  std::ofstream(runtime::RotatedLogPath(path)) << "a\nb abc\nc\n";
  std::ofstream(path) << "d\n";
  // Limit 1 is met by the current log, so the rotated file is not needed. Limit 3 takes the two
  // missing lines from its end. Limit 10 asks for more than both files hold and gets all four
  // lines, oldest first. The masked "b" line shows that rotated lines are masked too.
  struct Case {
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {1, {"d"}},
      {3, {"b [REDACTED]", "c", "d"}},
      {10, {"a", "b [REDACTED]", "c", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tailLines(path, c.limit, cfg), c.want) << c.limit;
  // An emptied log shows the rotated lines alone.
  std::ofstream(path, std::ios::trunc).flush();
  // The blank line of the emptied log must not use up one of the two places, or "b" would be
  // missing.
  EXPECT_EQ(tailLines(path, 2, cfg), (std::vector<std::string>{"b [REDACTED]", "c"}));
  std::filesystem::remove_all(dir);
}

TEST_F(CoreViewsTest, DoctorRunStartsOnceWhileRunning) {
  WriteConfig();
  // Holds the run open so that the second POST is certain to arrive while it is still going. Both
  // variables are atomic because the run happens on another thread than the test.
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  StartServer({}, [&](Server& s) {
    s.doctor = doctorController([&](const config::Config&) {
      ++runs;
      while (!release.load()) std::this_thread::sleep_for(5ms);
      // The report includes a failed root privileges check on purpose. The checks at the end
      // expect it to be left out, with the run still counted as healthy.
      return doctor::Report{{{"root privileges", false, "needs root"}, {"config", true, ""}}};
    });
  });
  base::Json idle = json(call("GET", "/api/v1/doctor"));
  // Before any run the view is complete but empty: healthy is false because nothing has been
  // checked, and current is true because there is no result that could be out of date.
  EXPECT_EQ(idle.dump(), R"({"schema_version":1,"state":"idle","current":true,"checks":[],"healthy":false})");

  testing::Reply first = call("POST", "/api/v1/doctor");
  ASSERT_EQ(first.status, 202) << first.body;
  base::Json a = json(first);
  EXPECT_EQ(a["state"], "running");
  // Asking again during a run is not an error. It gets the same 202 and the same revision, and the
  // count of runs below confirms that no second one began.
  testing::Reply second = call("POST", "/api/v1/doctor");
  ASSERT_EQ(second.status, 202);
  EXPECT_EQ(json(second)["revision"], a["revision"]);
  EXPECT_EQ(json(second)["current"], true);
  release = true;
  base::Json done;
  // Polls for up to 1000 rounds with 10 ms between them, about ten seconds, so a slow machine has
  // time to finish but a stuck run still ends the test.
  for (int i = 0; i < 1000; ++i) {
    done = json(call("GET", "/api/v1/doctor"));
    if (done["state"] != "running") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(done["state"], "succeeded");
  EXPECT_EQ(done["healthy"], true);
  EXPECT_EQ(done["checks"], base::Json::array({base::Json{{"name", "config"}, {"ok", true}}}));
  EXPECT_EQ(done["current"], true);

  // An edit of the file makes the stored result stale; a deleted file cannot start a run.
  auto text = base::ReadFile(configPath());
  // One added newline changes no setting, yet the result turns stale: it is tied to the file's
  // contents and not to the meaning of its settings.
  ASSERT_TRUE(base::WriteFileAtomic(configPath(), *text + "\n", 0600).ok());
  EXPECT_EQ(json(call("GET", "/api/v1/doctor"))["current"], false);
  std::filesystem::remove(configPath());
  expectError(call("POST", "/api/v1/doctor"), 400, "config_invalid", "configuration file is unavailable");
  // With the file gone the old result can still be read, but it no longer counts as current.
  EXPECT_EQ(json(call("GET", "/api/v1/doctor"))["current"], false);
}

}  // namespace
}  // namespace nimbrel::controlapi
