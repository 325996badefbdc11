// Connectivity tests over HTTP against the served control service: the stand-in core's mixed port
// tunnels the fourteen targets' host names to local HTTPS servers signed by a test CA, some made to
// fail, hang, answer slowly or redirect without end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/controlapi/monitoring/monitoring_test_util.h"
#include "testing/tlstest/tls_test_server.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The first matching rule wins. Four of the direct targets match as expected, apple is sent direct
// against its expected route, cloudflare is rejected, and the rest fall through to the Proxy
// group, which uses node-a.
constexpr const char* kCore = R"(proxies:
  - {name: node-a, type: ss, udp: true}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node-a, DIRECT]}
rules:
  - DOMAIN-SUFFIX,deepseek.com,DIRECT
  - DOMAIN-SUFFIX,bilibili.com,DIRECT
  - DOMAIN,www.baidu.com,DIRECT
  - DOMAIN-KEYWORD,jd,DIRECT
  - DOMAIN-SUFFIX,apple.com,DIRECT
  - DOMAIN-SUFFIX,cp.cloudflare.com,REJECT
  - MATCH,Proxy
)";

// Enough for the table's URLs, which have neither port nor user info; the text must contain "://".
std::string hostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return rest.substr(0, rest.find('/'));
}

class ConnectivityTest : public MonitoringTest {};

// One run covers every outcome: each target's local server is given a behaviour, the service is
// asked to test all of them, and the results are then checked target by target.
TEST_F(ConnectivityTest, FourteenTargetsThroughTheCore) {
  using nimbrel::testing::TestPKI;
  using nimbrel::testing::TestRequest;
  using nimbrel::testing::TestResponse;
  std::vector<std::string> hosts;
  for (const ConnectivityTarget& t : defaultConnectivityTargets()) hosts.push_back(hostOf(t.URL));
  // One certificate authority covers all the host names, so a TLS failure can come only from the
  // server set up with the other one.
  TestPKI pki(hosts);
  TestPKI stranger(hosts);  // a certificate no client given this CA trusts
  std::string caFile = dir_ + "/ca.pem";
  ASSERT_TRUE(base::WriteFileAtomic(caFile, pki.caPEM, 0644).ok());

  // Answers as the public services do: kept alive, "ok" unless there is no content.
  auto answer = [](int status, std::string location = "", std::chrono::milliseconds delay = 0ms) {
    TestResponse r;
    // Only the code matters to the probe; the reason phrase is a filler.
    r.status = std::to_string(status) + " X";
    if (!location.empty()) r.headers.push_back("Location: " + location);
    r.body = status == 204 ? "" : "ok";
    r.delay = delay;
    r.mode = TestResponse::Mode::kKeepAlive;
    return r;
  };
  // The request is accepted but never answered, so each round has to run into its own time limit.
  auto hang = [](const TestRequest&) {
    TestResponse r;
    r.mode = TestResponse::Mode::kHang;
    return r;
  };
  // github redirects to a longer path each time ("/favicon.ico", then "/favicon.icox"), so it
  // never settles. npm redirects once, from "/-/ping" to "/-/ping2", and then answers 200. Targets
  // not named here answer 200 at once.
  std::map<std::string, std::function<TestResponse(const TestRequest&)>> behave = {
      {"youtube", [&](const TestRequest&) { return answer(200, "", 700ms); }},
      {"wikipedia", [&](const TestRequest&) { return answer(404); }},
      {"chatgpt", hang},
      {"github", [&](const TestRequest& r) { return answer(302, r.target + "x"); }},
      {"npm", [&](const TestRequest& r) { return r.target == "/-/ping" ? answer(301, "/-/ping2") : answer(200); }},
      {"google", [&](const TestRequest&) { return answer(204); }},
  };
  std::vector<std::unique_ptr<nimbrel::testing::TestHTTPSServer>> servers;
  base::Json mixedHosts = base::Json::object();
  for (const ConnectivityTarget& t : defaultConnectivityTargets()) {
    // It gets neither a server nor an entry in the host map.
    if (t.ID == "gemini") continue;  // a name the core cannot reach
    std::function<TestResponse(const TestRequest&)> handler = [&](const TestRequest&) { return answer(200); };
    if (behave.contains(t.ID)) handler = behave[t.ID];
    // claude's server has the right host names but the wrong signer, so only the trust check can
    // fail.
    servers.push_back(
        std::make_unique<nimbrel::testing::TestHTTPSServer>(t.ID == "claude" ? stranger : pki, handler));
    // The core tunnels by host name, so this map is what brings the public names to local
    // addresses.
    mixedHosts[hostOf(t.URL)] = servers.back()->Addr();
  }
  Control({{"mixed_hosts", mixedHosts}});
  StartCore(kCore);
  WriteConfig();
  MonitoringOptions o;
  // The probe trusts this test authority instead of the system's roots.
  o.ConnectivityCAFile = caFile;
  StartServer(o);

  testing::Reply list = call("GET", "/api/v1/connectivity");
  ASSERT_EQ(list.status, 200);
  base::Json listed = json(list);
  EXPECT_EQ(listed["targets"].size(), 14u);
  // Before any run the list has the targets, but no results and no start time.
  EXPECT_EQ(listed["results"], base::Json::array());
  EXPECT_FALSE(listed.contains("started_at"));
  EXPECT_EQ(listed["source"], "gateway_mihomo");

  testing::Reply run = call("POST", "/api/v1/connectivity/tests", "{}");
  ASSERT_EQ(run.status, 200) << run.body;
  base::Json body = json(run);
  ASSERT_EQ(body["results"].size(), 14u);
  std::map<std::string, base::Json> by;
  for (size_t i = 0; i < 14; ++i) {
    // Results keep the table's order although the targets take very different times.
    EXPECT_EQ(body["results"][i]["target_id"], defaultConnectivityTargets()[i].ID);
    by[body["results"][i]["target_id"].get<std::string>()] = body["results"][i];
  }
  // Printed when a check fails, to show the whole result with its samples.
  auto dump = [&](const std::string& id) { return by[id].dump(); };

  for (std::string id : {"deepseek", "bilibili", "baidu", "jd"}) {
    // All three rounds must have answered; a single miss would give "degraded".
    EXPECT_EQ(by[id]["status"], "reachable") << dump(id);
    EXPECT_EQ(by[id]["route"], "direct") << dump(id);
    EXPECT_EQ(by[id]["route_match"], true) << dump(id);
    EXPECT_EQ(by[id]["chain"], base::Json::array({"DIRECT"})) << dump(id);
  }
  EXPECT_EQ(by["bilibili"]["rule"], "DomainSuffix");
  EXPECT_EQ(by["bilibili"]["rule_payload"], "bilibili.com");
  // Sent direct although it is expected through the proxy.
  EXPECT_EQ(by["apple"]["route"], "direct") << dump("apple");
  // Reachable but on the wrong route: the mismatch is reported apart from the status.
  EXPECT_EQ(by["apple"]["route_match"], false) << dump("apple");

  EXPECT_EQ(by["google"]["status"], "reachable") << dump("google");
  EXPECT_EQ(by["google"]["http_status"], 204);
  EXPECT_EQ(by["google"]["route"], "proxy");
  EXPECT_EQ(by["google"]["route_match"], true);
  // The node comes first and the group that chose it second.
  EXPECT_EQ(by["google"]["chain"], base::Json::array({"node-a", "Proxy"}));
  EXPECT_EQ(by["google"]["rule"], "Match");
  // A MATCH rule has no payload, and ToJson omits the empty string.
  EXPECT_FALSE(by["google"].contains("rule_payload"));
  EXPECT_EQ(by["google"]["samples"].size(), 3u);

  EXPECT_EQ(by["youtube"]["status"], "reachable") << dump("youtube");
  // The server waits 700 ms before it answers, so no delay can be shorter and the grade is past
  // the 600 ms bound of "good".
  EXPECT_GE(by["youtube"]["median_ms"].get<int64_t>(), 700);
  EXPECT_NE(by["youtube"]["grade"], "excellent");

  EXPECT_EQ(by["wikipedia"]["status"], "reachable") << dump("wikipedia");
  // Any final HTTP answer proves the service can be reached, even an error status.
  EXPECT_EQ(by["wikipedia"]["http_status"], 404);

  EXPECT_EQ(by["chatgpt"]["status"], "timeout") << dump("chatgpt");
  EXPECT_EQ(by["chatgpt"]["grade"], "timeout");
  // No round gave a delay, so the median stays 0 and is omitted.
  EXPECT_FALSE(by["chatgpt"].contains("median_ms"));

  // Comes from the error text, as a certificate failure has no payload of its own.
  EXPECT_EQ(by["claude"]["status"], "tls_error") << dump("claude");
  EXPECT_EQ(by["gemini"]["status"], "connection_error") << dump("gemini");
  // No headers ever arrived, so no connection was captured; the chain is empty and there is
  // nothing to compare the route with.
  EXPECT_EQ(by["gemini"]["route"], "unknown");
  EXPECT_EQ(by["gemini"]["chain"], base::Json::array());
  EXPECT_FALSE(by["gemini"].contains("route_match"));

  EXPECT_EQ(by["github"]["status"], "connection_error") << dump("github");
  // Four requests are sent in a round before the limit applies. The redirects themselves were
  // answered, yet the round counts as failed.
  EXPECT_THAT(by["github"]["samples"][0]["error"].get<std::string>(), EndsWith("too many redirects"));
  EXPECT_EQ(by["npm"]["status"], "reachable") << dump("npm");
  // The status of the redirected request, not the 301 that led to it.
  EXPECT_EQ(by["npm"]["http_status"], 200);

  EXPECT_EQ(by["cloudflare"]["status"], "connection_error") << dump("cloudflare");
  // The core's log proves that the request reached the REJECT rule; the result itself cannot show
  // it, as a failed round keeps no route.
  EXPECT_THAT(core_->Log(), HasSubstr("--> cp.cloudflare.com:443 match DomainSuffix(cp.cloudflare.com) using REJECT"));
  // The handlers refer to local variables of this test, so the servers are stopped before those go
  // out of scope.
  for (auto& s : servers) s->Stop();
}

// Bad requests are refused before any probe: 400 for a malformed body or a broken configuration,
// 422 for targets that cannot be selected.
TEST_F(ConnectivityTest, RequestChecks) {
  WriteConfig();
  StartServer();
  expectError(call("POST", "/api/v1/connectivity/tests"), 400, "invalid_request");
  expectError(call("POST", "/api/v1/connectivity/tests", R"({"target_ids":["github"],"x":1})"), 400, "invalid_request",
              R"(json: unknown field "x")");
  // One more than the table holds. The limit counts repeats, so a single distinct id does not
  // help.
  std::vector<std::string> fifteen(15, "github");
  expectError(call("POST", "/api/v1/connectivity/tests", base::Json{{"target_ids", fifteen}}.dump()), 422,
              "invalid_connectivity_targets", "too many connectivity targets");
  // A blank id, an unknown one, and a known one beside an unknown one: the last shows that nothing
  // is tested in part.
  for (std::string ids : {R"([" "])", R"(["nope"])", R"(["github","nope"])"}) {
    expectError(call("POST", "/api/v1/connectivity/tests", R"({"target_ids":)" + ids + "}"), 422,
                "invalid_connectivity_targets", "one or more connectivity targets are unknown");
  }
  // Nothing listens on the mixed port: every round is a connection error, and repeats merge.
  testing::Reply r = call("POST", "/api/v1/connectivity/tests", R"({"target_ids":[" github","github"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json j = json(r);
  // " github" is trimmed and then merges with "github", leaving one result.
  ASSERT_EQ(j["results"].size(), 1u);
  EXPECT_EQ(j["results"][0]["status"], "connection_error");
  // A failed round does not stop the next ones.
  EXPECT_EQ(j["results"][0]["samples"].size(), 3u);
  // The reply lists the whole table even when only one target was tested.
  EXPECT_EQ(j["targets"].size(), 14u);

  // The file is broken while the server runs, so the error shows that it is read again for the
  // request.
  ASSERT_TRUE(base::WriteFileAtomic(configPath(), "gateway:\n  mode: \"bogus\"\n", 0600).ok());
  expectError(call("POST", "/api/v1/connectivity/tests", "{}"), 400, "config_invalid");
}

// The round logic against fakes: medians, grades, the kept status and the captured route.
TEST(ConnectivityProbe, RoundsMedianAndRoute) {
  struct round {
    int64_t ms;  // 0: a time-out
    int status;
  };
  // The failure stands in the middle, so the test also shows that a later success still counts.
  std::vector<round> rounds = {{120, 200}, {0, 0}, {900, 404}};
  // Each exchange takes the next entry, one for each of the three rounds.
  size_t next = 0;
  int reads = 0;
  connectivityDeps deps;
  deps.exchange = [&](const base::Context&, const config::Config&, const std::string&,
                      const std::function<void(const std::string&)>& onHeaders) {
    round r = rounds[next++];
    connectivityExchange ex;
    if (r.ms == 0) {
      ex.Err = base::Wrap(base::DeadlineExceeded(), "Get \"https://x\"");
      return ex;
    }
    // Differs in case from the listed hosts, so the match has to ignore case.
    onHeaders("WWW.Example.COM");
    ex.HTTPStatus = r.status;
    ex.Elapsed = std::chrono::milliseconds(r.ms);
    return ex;
  };
  deps.fetchConnections = [&](const base::Context&, const config::Config&) -> base::Result<mihomo::ConnectionsSnapshot> {
    mihomo::ConnectionsSnapshot s;
    // Has the probe's host but is there from the first read, so its id rules it out; picking it
    // would give the route "direct".
    s.Connections.push_back({"old", 0, 0, "", {"DIRECT"}, "", "", base::Json{{"host", "www.example.com"}}});
    // Read 1 is the first round's snapshot and lacks "new"; read 2, during the exchange, has it,
    // so round one captures it. By round three "new" is in the snapshot, so nothing more is
    // captured and the first chain stays.
    if (++reads > 1) {
      // The brackets and the port have to be stripped before the host can match.
      s.Connections.push_back({"new", 0, 0, "", {"node", "Group"}, "Match", "", base::Json{{"host", "[www.example.com]:443"}}});
    }
    return s;
  };
  ConnectivityTarget t{"x", "X", "global", "X", "https://www.example.com/", "proxy"};
  ConnectivityResult r = probeConnectivityTarget(base::Background(), {}, t, deps);
  // Two of three rounds answered.
  EXPECT_EQ(r.Status, "degraded");
  EXPECT_EQ(r.MedianMS, 900);  // two delays: the larger
  EXPECT_EQ(r.Grade, "slow");
  // From the last round that answered, not from the one that gave the chain.
  EXPECT_EQ(r.HTTPStatus, 404);
  EXPECT_EQ(r.Chain, (std::vector<std::string>{"node", "Group"}));
  EXPECT_EQ(r.Route, "proxy");
  EXPECT_EQ(r.RouteMatch, true);
  ASSERT_EQ(r.Samples.size(), 3u);
  // The wrapped deadline error is recognised through its wrapping.
  EXPECT_EQ(r.Samples[1].Status, "timeout");

  // An answer under a millisecond still shows a delay of 1 ms.
  deps.exchange = [](const base::Context&, const config::Config&, const std::string&,
                     const std::function<void(const std::string&)>& onHeaders) {
    onHeaders("www.example.com");
    connectivityExchange ex;
    ex.HTTPStatus = 204;
    // Less than a millisecond, so the conversion gives 0 before the lower bound of 1 applies.
    ex.Elapsed = std::chrono::microseconds(300);
    return ex;
  };
  r = probeConnectivityTarget(base::Background(), {}, t, deps);
  EXPECT_EQ(r.Status, "reachable");
  EXPECT_EQ(r.MedianMS, 1);
  EXPECT_EQ(r.Samples[0].DelayMS, 1);
  EXPECT_EQ(r.Grade, "excellent");

  rounds = {{0, 0}, {0, 0}, {0, 0}};
  next = 0;
  deps.exchange = [](const base::Context&, const config::Config&, const std::string&,
                     const std::function<void(const std::string&)>&) {
    connectivityExchange ex;
    // Carries no payload, so only the word "certificate" in the text can lead to "tls_error".
    ex.Err = base::New("Get \"https://x\": SSL certificate problem: unable to get local issuer certificate");
    return ex;
  };
  r = probeConnectivityTarget(base::Background(), {}, t, deps);
  EXPECT_EQ(r.Status, "tls_error");
  // The grade keeps its initial value although the cause was not a time-out.
  EXPECT_EQ(r.Grade, "timeout");
  // This exchange never reports headers, so no capture is tried.
  EXPECT_EQ(r.Route, "unknown");
  EXPECT_FALSE(r.RouteMatch.has_value());
  // A missing chain is written as an empty array, not as null.
  EXPECT_EQ(base::Marshal(ToJson(r)["chain"]), "[]");
}

TEST(ConnectivityProbe, ClassifiersAndTable) {
  EXPECT_EQ(connectivityRoute({}), "unknown");
  // Case and surrounding blanks do not matter.
  EXPECT_EQ(connectivityRoute({" direct "}), "direct");
  EXPECT_EQ(connectivityRoute({"node", "REJECT-DROP"}), "reject");
  EXPECT_EQ(connectivityRoute({"node", "Proxy"}), "proxy");
  // The text says nothing here, so the payload alone decides.
  EXPECT_EQ(connectivityErrorStatus(base::WithPayload("x", connectivityDNSError{})), "dns_error");
  EXPECT_EQ(connectivityErrorStatus(base::WithPayload("x", connectivityNetTimeout{})), "timeout");
  EXPECT_EQ(connectivityErrorStatus(base::New("remote error: tls: handshake failure")), "tls_error");
  EXPECT_EQ(connectivityErrorStatus(base::New("x509: certificate signed by unknown authority")), "tls_error");
  // No payload and no TLS word: the fallback.
  EXPECT_EQ(connectivityErrorStatus(base::New("EOF")), "connection_error");
  // Both sides of a bound are checked, as the bounds are inclusive.
  EXPECT_EQ(connectivityGrade(200), "excellent");
  EXPECT_EQ(connectivityGrade(201), "good");
  EXPECT_EQ(connectivityGrade(1500), "slow");
  EXPECT_EQ(connectivityGrade(1501), "very_slow");
  EXPECT_TRUE(sameConnectionHost(base::Json{{"host", " GitHub.com:443 "}}, "github.com"));
  // A host that is not a string, or metadata that is null, must give no match and no exception.
  EXPECT_FALSE(sameConnectionHost(base::Json{{"host", 7}}, "github.com"));
  EXPECT_FALSE(sameConnectionHost(base::Json(nullptr), "github.com"));
  for (const ConnectivityTarget& t : defaultConnectivityTargets()) EXPECT_TRUE(t.URL.starts_with("https://")) << t.ID;
  auto sel = selectedConnectivityTargets({"npm", "deepseek"});
  ASSERT_TRUE(sel.ok());
  // The ids were given in the opposite order.
  EXPECT_EQ((*sel)[0].ID, "deepseek");  // table order
}

}  // namespace
}  // namespace nimbrel::controlapi
