// The REST, connections and providers calls against the running stand-in core.
#include "internal/mihomo/api/rest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/mihomo/api/run_secret.h"
#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/api/stubcore_fixture_test.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Port 0 lets the core pick a free port, which Start reads back into cfg_. The secret has to match
// the one Start puts into cfg_, or the calls would be refused with 401. Tests below rely on
// details here: group names with slashes, three rule payload entries, and no TUN section.
constexpr const char* kCore = R"(external-controller: 127.0.0.1:0
secret: s3cret
proxies:
  - {name: A, type: ss, udp: true}
  - {name: B, type: trojan}
  - {name: C, type: vmess}
  - {name: D, type: http}
  - {name: H, type: socks5}
  - {name: R, type: reject}
  - {name: nimbrel/tailscale, type: socks5, udp: true}
proxy-providers:
  sub: {type: http, url: "https://example.com/sub"}
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.example, b.example, c.example]}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [A, B, DIRECT]}
  - {name: Auto, type: url-test, proxies: [B, A]}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,device/tv/default
)";

// Gives these tests a suite name of their own. The fixture's folder, core and cfg_ are made anew
// for each test, so a selection or control setting made in one does not reach the next.
class RestClientTest : public StubcoreTest {};

TEST(APIRequest, AddressEscapingAndQueries) {
  config::Config cfg;
  struct {
    std::string addr, want;
  } urls[] = {{"127.0.0.1:9090", "http://127.0.0.1:9090/version"},
              {"127.0.0.1:9090/", "http://127.0.0.1:9090/version"},
              {"127.0.0.1:9090//", "http://127.0.0.1:9090/version"},
              {"http://127.0.0.1:9090", "http://127.0.0.1:9090/version"},
              {"https://core.example:9443/", "https://core.example:9443/version"},
              {"HTTP://x:1", "http://HTTP://x:1/version"}};
  for (const auto& u : urls) {
    cfg.Mihomo.APIAddr = u.addr;
    EXPECT_EQ(apiURL(cfg, "/version"), u.want);
  }
  // A slash inside a name must become %2F, or the core would take "device/tv" as two path
  // segments. Characters that are legal within one segment stay as they are.
  EXPECT_EQ(EscapePathSegment("device/tv default"), "device%2Ftv%20default");
  EXPECT_EQ(EscapePathSegment("a-._~$&+:=@z"), "a-._~$&+:=@z");
  // Escaping works on UTF-8 bytes, so the two bytes of "ü" come out as %C3%BC.
  EXPECT_EQ(EscapePathSegment("ü?#%"), "%C3%BC%3F%23%25");

  cfg.Mihomo.APIAddr = "127.0.0.1:1";
  cfg.Mihomo.Secret = "";
  // With no secret there is no Authorization header at all, rather than a "Bearer" with nothing
  // after it.
  auto req = newAPIRequest(cfg, "GET", "/version");
  ASSERT_TRUE(req.ok());
  EXPECT_TRUE(req->headers.empty());
  cfg.Mihomo.Secret = "k";
  EXPECT_THAT(newAPIRequest(cfg, "GET", "/version")->headers, ElementsAre(std::pair<std::string, std::string>("Authorization", "Bearer k")));
  // An address that would smuggle text into the request line is refused before anything is sent.
  cfg.Mihomo.APIAddr = "127.0.0.1:1/x HTTP/1.1\r\nHost: y";
  EXPECT_THAT(newAPIRequest(cfg, "GET", "/version").error().Message(), HasSubstr("invalid control character"));
}

// An empty configured secret is the run's, kept in the runtime folder for root and the admin group;
// a configured one is used as it is, whatever the folder holds.
TEST(APIRequest, TheRunsSecretStandsInForAnEmptyOne) {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/run-secret-XXXXXX";
  config::Config cfg;
  cfg.Runtime.Dir = ::mkdtemp(tmpl);
  cfg.Mihomo.APIAddr = "127.0.0.1:1";
  // The folder exists but holds no secret yet: that gives an empty secret and no header, not an
  // error.
  EXPECT_EQ(ControllerSecret(cfg), "");
  EXPECT_TRUE(newAPIRequest(cfg, "GET", "/version")->headers.empty());

  auto made = CreateRunSecret(cfg);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_THAT(*made, ::testing::MatchesRegex("[0-9a-f]{64}"));
  // The second call replaces the first secret in the same file, so the checks below expect the
  // value in again, not the one in made.
  auto again = CreateRunSecret(cfg);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *made);  // every run its own
  struct stat st {};
  ASSERT_EQ(::stat(RunSecretPath(cfg).c_str(), &st), 0);
  // The expected mode depends on the machine running the test: group read is granted just where an
  // "admin" group exists.
  EXPECT_EQ(st.st_mode & 0777, ::getgrnam("admin") ? 0640u : 0600u);
  EXPECT_THAT(newAPIRequest(cfg, "GET", "/version")->headers,
              ElementsAre(std::pair<std::string, std::string>("Authorization", "Bearer " + *again)));
  EXPECT_EQ(WithControllerSecret(cfg).Mihomo.Secret, *again);

  // The run's file is still in place here, which shows that the configured value wins over it.
  // Clearing the value afterwards makes ControllerSecret look at the file again.
  cfg.Mihomo.Secret = "configured";
  EXPECT_EQ(ControllerSecret(cfg), "configured");
  cfg.Mihomo.Secret = "";
  ASSERT_TRUE(RemoveRunSecret(cfg).ok());
  // The second removal finds no file and still succeeds, so a stop can be repeated.
  ASSERT_TRUE(RemoveRunSecret(cfg).ok());
  EXPECT_EQ(ControllerSecret(cfg), "");
  // A link planted in its place is not followed.
  ASSERT_EQ(::symlink("/etc/hostname", RunSecretPath(cfg).c_str()), 0);
  EXPECT_EQ(ControllerSecret(cfg), "");
  std::filesystem::remove_all(cfg.Runtime.Dir);
}

TEST(RestClient, UniqueProxyNamesTrimsDropsAndSorts) {
  // Trimming comes before the duplicate check: " b" and "b" become one entry, and the two blank
  // names vanish.
  EXPECT_EQ(UniqueProxyNames({" b", "a", "b", "", "  "}), (std::vector<std::string>{"a", "b"}));
}

TEST(APIRequest, AnswerBodies) {
  EXPECT_EQ(DecodeAPIBody("").error().Message(), "empty mihomo API response");
  // A body of white space counts as empty and gets the same message, not a JSON syntax error.
  EXPECT_EQ(DecodeAPIBody(" \n").error().Message(), "empty mihomo API response");
  // Decoding stops after the first JSON value, so text that follows it is ignored. An unfinished
  // value, as on the next line, is an error.
  EXPECT_EQ(*DecodeAPIBody(R"({"a":1} trailing)"), base::Json({{"a", 1}}));
  EXPECT_FALSE(DecodeAPIBody("{").ok());
  // A number is not turned into a string: a field of the wrong type is reported.
  EXPECT_THAT(WireString(base::Json{{"version", 3}}, "version").error().Message(),
              HasSubstr("cannot unmarshal number"));
}

TEST_F(RestClientTest, VersionTUNStateAndAuthorisation) {
  ASSERT_TRUE(Start(kCore));
  auto v = FetchVersion(base::Background(), cfg_);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, (Version{"v1.19.0-stubcore", true}));

  // The same core must be reached when the address is written with a scheme and a trailing slash.
  config::Config slash = cfg_;
  slash.Mihomo.APIAddr = "http://" + cfg_.Mihomo.APIAddr + "/";
  EXPECT_TRUE(FetchVersion(base::Background(), slash).ok());

  auto tun = FetchTUNRuntimeState(base::Background(), cfg_);
  ASSERT_TRUE(tun.ok()) << tun.error().Message();
  // The configuration has no TUN section, and the core reports that as disabled.
  EXPECT_FALSE(tun->Enabled);
  // The control file is read while the core runs, so the next fetch sees the change without a
  // restart. A reply that leaves TUN out is an error and must not pass for "disabled".
  Control({{"configs_without_tun", true}});
  EXPECT_EQ(FetchTUNRuntimeState(base::Background(), cfg_).error().Message(),
            "mihomo runtime config did not report TUN state");

  // A wrong secret and an empty one end in the same 401 message.
  for (std::string secret : {"wrong", ""}) {
    config::Config bad = cfg_;
    bad.Mihomo.Secret = secret;
    EXPECT_EQ(FetchVersion(base::Background(), bad).error().Message(), "mihomo API returned 401 Unauthorized");
  }
}

TEST_F(RestClientTest, GroupsAndSelectionsWithSlashesInNames) {
  ASSERT_TRUE(Start(kCore));
  // The selection is made first so that the listing below can show B, which is not the group's
  // first member, as the current choice.
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "device/tv/default", "B").ok());
  auto groups = FetchProxyGroups(base::Background(), cfg_);
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.Name);
  // GLOBAL is not in the configuration; the core adds it. The order is by byte value, which puts
  // upper-case names before "device/tv/default".
  EXPECT_THAT(names, ElementsAre("Auto", "GLOBAL", "device/tv/default"));
  EXPECT_EQ(groups->back(), (ProxyGroup{"device/tv/default", "Selector", "B", {"A", "B", "DIRECT"}}));
  EXPECT_THAT(core_->Log(), HasSubstr("PUT /proxies/device%2Ftv%2Fdefault"));

  EXPECT_EQ(SelectProxyGroup(base::Background(), cfg_, "device/tv/default", "Nope").error().Message(),
            "mihomo API returned 400 Bad Request");
  EXPECT_EQ(SelectProxyGroup(base::Background(), cfg_, " ", "A").error().Message(), "policy group is required");
  EXPECT_EQ(SelectProxyGroup(base::Background(), cfg_, "Auto", "\t").error().Message(), "selected policy is required");
  // Two requests reached the core: the accepted choice of B and the refused "Nope". The blank
  // group and the blank policy were turned down before anything was sent.
  EXPECT_EQ(CountLog("PUT /proxies/"), 2);
}

TEST_F(RestClientTest, HealthStatesAndDelayTests) {
  ASSERT_TRUE(Start(kCore));
  cfg_.Tailscale.Enabled = true;
  cfg_.Tailscale.DisplayName = "Home tailnet";
  // The rows below show what each setting produces: 7 is returned as a delay of 7 ms, -1 makes the
  // core report a timeout, 0 is a reply without a usable delay, and -2 is a failed test. "Missing"
  // is not in the configuration, so the core answers that there is no such resource.
  Control({{"delays", {{"A", 7}, {"B", -1}, {"C", 0}, {"D", -2}}}});
  struct {
    std::string name;
    std::string status;
    int64_t delay;
    std::string error;
  } cases[] = {{"A", "reachable", 7, ""},
               {"B", "timeout", 0, "Timeout"},
               {"C", "unreachable", 0, "proxy delay probe returned no usable delay"},
               {"D", "unreachable", 0, "An error occurred in the delay test"},
               {"Missing", "unreachable", 0, "Resource not found"}};
  for (const auto& c : cases) {
    // The empty URL selects kDefaultDelayTestURL, and 100ms becomes timeout=100 in the query
    // checked after the loop. These probes also leave the results that FetchProxyHealth reports
    // further down, so they have to run first.
    auto r = MeasureProxyDelay(base::Background(), cfg_, c.name, "", 100ms);
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_EQ(r.DelayMS, c.delay) << c.name;
    EXPECT_THAT(r.Error, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(r.TestURL, kDefaultDelayTestURL);
    EXPECT_TRUE(r.TestedAt.ends_with("Z")) << r.TestedAt;
  }
  EXPECT_THAT(core_->Log(), HasSubstr("GET /proxies/A/delay?timeout=100&url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204"));

  auto health = FetchProxyHealth(base::Background(), cfg_);
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->TestURL, kDefaultDelayTestURL);
  std::map<std::string, ProxyHealth> by_name;
  for (const auto& h : health->Proxies) by_name[h.Name] = h;
  EXPECT_EQ(by_name["A"].Status, "reachable");
  EXPECT_EQ(by_name["A"].DelayMS, 7);
  EXPECT_FALSE(by_name["A"].TestedAt.empty());
  EXPECT_TRUE(by_name["A"].UDP);
  // The health listing calls B unreachable, although the direct probe above told a timeout apart
  // from other failures.
  EXPECT_EQ(by_name["B"].Status, "unreachable");
  // H was not probed in the loop, so it has no result to report. R is a reject proxy, for which a
  // delay test makes no sense.
  EXPECT_EQ(by_name["H"].Status, "untested");
  EXPECT_EQ(by_name["R"].Status, "not_applicable");
  EXPECT_FALSE(by_name["R"].Probeable);
  EXPECT_EQ(by_name["device/tv/default"].Selected, "A");
  const ProxyHealth& ts = by_name["nimbrel/tailscale"];
  // The Tailscale proxy is configured as socks5, yet it is listed under its own type and role and
  // with the display name from cfg_. It is not probed, so its status comes from the settings
  // rather than from a measurement.
  EXPECT_EQ(ts.Status, "available_on_demand");
  EXPECT_EQ(ts.Type, "Tailscale");
  EXPECT_EQ(ts.Role, "tailnet");
  EXPECT_EQ(ts.DisplayName, "Home tailnet");
  EXPECT_FALSE(ts.Probeable);
  // The text is compared whole, so the field order counts, and values that are not set, such as a
  // delay or an error, must be left out.
  EXPECT_EQ(base::Marshal(ToJson(ts)),
            R"({"name":"nimbrel/tailscale","display_name":"Home tailnet","type":"Tailscale","role":"tailnet","udp":true,"status":"available_on_demand","probeable":false})");
}

TEST_F(RestClientTest, DelayTestsThatNeverAnswerEndAsTimeouts) {
  ASSERT_TRUE(Start(kCore));
  // With -3 the core holds the request open, so the wait can end only on the caller's side.
  Control({{"delays", {{"A", -3}}}});
  auto by_client = MeasureProxyDelay(base::Background(), cfg_, "A", "https://x.example/", 100ms);
  EXPECT_EQ(by_client.Status, "timeout");
  EXPECT_THAT(by_client.Error, HasSubstr("Client.Timeout exceeded"));
  // Here the context's 200 ms run out long before the 5000 ms allowed for the probe. The error
  // text names the context this time, but the status is the same as when the client's own limit
  // ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto by_context = MeasureProxyDelay(ctx, cfg_, "A", "https://x.example/", 5000ms);
  EXPECT_EQ(by_context.Status, "timeout");
  EXPECT_THAT(by_context.Error, HasSubstr("context deadline exceeded"));
  cancel();
}

TEST_F(RestClientTest, ClosingConnectionsReportsPartialSuccess) {
  ASSERT_TRUE(Start(kCore));
  Control({{"connections",
            {{{"id", "c1"}, {"upload", 10}, {"download", 20}, {"chains", {"A", "device/tv/default"}},
              {"rule", "MATCH"}, {"rulePayload", ""}, {"start", "2026-01-01T00:00:00Z"},
              {"metadata", {{"sourceIP", "192.168.50.10"}, {"inboundUser", "device:tv"}}}},
             {{"id", "c2"}, {"upload", 1}, {"download", 2}},
             {{"id", "c 3"}, {"upload", 0}, {"download", 0}}}}});
  auto snap = FetchConnections(base::Background(), cfg_);
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  // The totals are the sums over the three connections: 10 + 1 + 0 up and 20 + 2 + 0 down.
  EXPECT_EQ(snap->UploadTotal, 11);
  EXPECT_EQ(snap->DownloadTotal, 22);
  ASSERT_EQ(snap->Connections.size(), 3u);
  // The empty rulePayload given above is left out of the JSON.
  EXPECT_EQ(base::Marshal(ToJson(snap->Connections[0])),
            R"({"id":"c1","upload":10,"download":20,"start":"2026-01-01T00:00:00Z","chains":["A","device/tv/default"],"rule":"MATCH","metadata":{"sourceIP":"192.168.50.10","inboundUser":"device:tv"}})");

  auto none = CloseConnections(base::Background(), cfg_, {});
  EXPECT_EQ(none.Closed, 0);
  EXPECT_FALSE(none.Err);
  // Ids are trimmed, and blanks and repeats dropped, which leaves four: c1, nope, "c 3" and c2.
  // The space inside "c 3" belongs to the id and is sent as %20. The failure of "nope" does not
  // stop the rest, so three are closed and the error names the one that was not.
  auto r = CloseConnections(base::Background(), cfg_, {"c1", " c1", "", "nope", "c 3", "c2"});
  EXPECT_EQ(r.Closed, 3);
  EXPECT_EQ(r.Err.Message(), "close connection \"nope\": mihomo API returned 404 Not Found");
  EXPECT_EQ(CountLog("DELETE /connections/"), 4);
  EXPECT_THAT(core_->Log(), HasSubstr("DELETE /connections/c%203"));
  EXPECT_TRUE(FetchConnections(base::Background(), cfg_)->Connections.empty());
}

TEST_F(RestClientTest, ProvidersAndTheirRefresh) {
  ASSERT_TRUE(Start(kCore));
  Control({{"provider_proxies", {{"sub", {{{"name", "S1"}, {"type", "ss"}}, {{"name", "S2"}, {"type", "vmess"}}}}}}});
  auto p = FetchProviders(base::Background(), cfg_);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The core lists a provider called "default" besides the configured "sub", hence two.
  ASSERT_EQ(p->ProxyProviders.size(), 2u);
  EXPECT_EQ(p->ProxyProviders[0].Name, "default");
  const ProxyProvider& sub = p->ProxyProviders[1];
  EXPECT_EQ(sub.Name, "sub");
  EXPECT_EQ(sub.VehicleType, "HTTP");
  EXPECT_EQ(sub.ProxyCount, 2);
  EXPECT_EQ(sub.Proxies[1], (ProviderProxy{"S2", "Vmess", true}));
  ASSERT_EQ(p->RuleProviders.size(), 1u);
  EXPECT_EQ(p->RuleProviders[0].RuleCount, 3);
  EXPECT_EQ(p->RuleProviders[0].Behavior, "domain");

  auto updated = UpdateProxyProvider(base::Background(), cfg_, "  sub ");
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->Name, "sub");
  // The closing quote in the needle marks the end of the logged path, which proves that the blanks
  // around the name were trimmed and not sent.
  EXPECT_THAT(core_->Log(), HasSubstr("PUT /providers/proxies/sub\""));
  EXPECT_EQ(UpdateProxyProvider(base::Background(), cfg_, "gone").error().Message(), "mihomo API returned 404 Not Found");
  EXPECT_EQ(UpdateProxyProvider(base::Background(), cfg_, " ").error().Message(), "proxy provider is required");
}

TEST_F(RestClientTest, ACoreThatIsDownOrSlow) {
  ASSERT_TRUE(Start(kCore));
  Control({{"api_delay", "500ms"}});
  // The deadline of 100 ms is well below the 500 ms the core now waits, so the call must end by
  // the deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto slow = FetchProxyGroups(ctx, cfg_);
  cancel();
  ASSERT_FALSE(slow.ok());
  // The deadline stays recognisable through the wrapping that adds the method and URL, so callers
  // can test for it with base::Is.
  EXPECT_TRUE(base::Is(slow.error(), base::DeadlineExceeded())) << slow.error().Message();
  EXPECT_THAT(slow.error().Message(), HasSubstr("Get \"http://"));
  // Once the core has stopped, nothing listens on its port, and the call fails at connecting
  // instead of waiting.
  core_->Stop();
  auto down = FetchVersion(base::Background(), cfg_);
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Message(), HasSubstr("connection refused"));
}

}  // namespace
}  // namespace nimbrel::mihomo
