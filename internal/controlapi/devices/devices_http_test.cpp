// The room's endpoints on a real control server, with the proxy core, the clocks, the neighbour
// table and the configuration runner replaced by fakes.
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/devices/devices_test_util.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testutil::Conn;
using testutil::GatewayFolder;
using testutil::Policy;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The proxy core as the room sees it.
struct FakeCore {
  // Held by the four core calls and by Grow. The tests touch the fields directly without it, which
  // works because they do so only between requests.
  std::mutex mu;
  std::vector<mihomo::Connection> connections;
  base::Error fetchErr;
  base::Error tunErr;
  // Ids whose close is refused. They are not added to closed, so later fetches still list them.
  std::vector<std::string> failClose;
  std::vector<mihomo::ProxyGroup> groups;
  // Counts attempts, failed ones included, because it goes up before fetchErr is looked at.
  int fetches = 0;
  // Ids in the order they were closed. FetchConnections hides any connection whose id is in here,
  // so clearing the list brings those connections back.
  std::vector<std::string> closed;

  // Both clocks follow clockMs; the wall clock is also off by wallSkewMs.
  DeviceCoreOps Ops(std::atomic<int64_t>& clockMs, std::atomic<int64_t>& wallSkewMs) {
    // The lambdas keep this and references to both clocks, so the fake core and the atomics must
    // outlive the room that gets these ops.
    DeviceCoreOps ops;
    ops.FetchConnections = [this](const base::Context&, const config::Config&) -> base::Result<mihomo::ConnectionsSnapshot> {
      std::lock_guard lock(mu);
      ++fetches;
      if (fetchErr) return fetchErr;
      mihomo::ConnectionsSnapshot s;
      for (const auto& c : connections)
        if (std::find(closed.begin(), closed.end(), c.ID) == closed.end()) s.Connections.push_back(c);
      return s;
    };
    ops.CloseConnections = [this](const base::Context&, const config::Config&, const std::vector<std::string>& ids) {
      std::lock_guard lock(mu);
      mihomo::CloseResult r;
      std::vector<base::Error> errs;
      // A refused id does not end the loop: the remaining ids are still closed, so Closed can be
      // above 0 while Err is set. With p1 refused and p2 accepted the result is Closed 1 plus one
      // error.
      for (const std::string& id : ids) {
        if (std::find(failClose.begin(), failClose.end(), id) != failClose.end()) {
          errs.push_back(base::Errorf("close connection {}: mihomo API returned 404 Not Found", base::Quote(id)));
          continue;
        }
        closed.push_back(id);
        ++r.Closed;
      }
      r.Err = base::Join(errs);
      return r;
    };
    ops.FetchProxyGroups = [this](const base::Context&, const config::Config&) -> base::Result<std::vector<mihomo::ProxyGroup>> {
      std::lock_guard lock(mu);
      return groups;
    };
    ops.FetchTUNRuntime = [this](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
      std::lock_guard lock(mu);
      if (tunErr) return tunErr;
      return mihomo::TUNRuntimeState{true, "utun9", {"198.18.0.1/30"}, {}};
    };
    ops.Now = [&clockMs, &wallSkewMs] {
      // With clockMs at 2000 and no skew this gives 1'800'000'002'000 ms, while the steady clock
      // below gives 1'002'000 ms. Only the wall clock takes the skew, so a test can step it
      // without ageing a reading.
      return base::Time(std::chrono::milliseconds(1'800'000'000'000 + clockMs.load() + wallSkewMs.load()));
    };
    ops.Monotonic = [&clockMs] { return base::Clock::time_point(std::chrono::milliseconds(1'000'000 + clockMs.load())); };
    return ops;
  }
  // Upload grows by the amount and download by twice that on each connection, so swapped
  // directions show up in the rates: Grow(2000) over 2 s is 1000 up and 2000 down.
  void Grow(int64_t bytes) {
    std::lock_guard lock(mu);
    for (auto& c : connections) {
      c.Upload += bytes;
      c.Download += 2 * bytes;
    }
  }
};

// Stands in for the runner that writes configuration. Only the device policy call gives the
// prepared answer; the others return an error, so a request that lands on the wrong runner method
// fails.
class FakeConfigRunner : public ConfigurationRunner {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // revision, payload
  // What the next save returns: by default success with the new revision f00d. Tests put an error
  // here to play a failing runner.
  Outcome<std::string> answer{"f00d", {}};

  Outcome<std::string> ApplyDevicePolicy(const Context& ctx, const std::string&, const std::string& revision,
                                         const std::string& payload) override {
    // Progress travels through the context to the stored operation, which is how the save test
    // finds this phase in the record afterwards.
    gateway::ReportProgress(ctx, "validating_device_policy");
    std::lock_guard lock(mu);
    // Recorded before the answer is given, so a failing save counts as a call too. An empty list
    // therefore proves that a request was refused before the runner.
    calls.emplace_back(revision, payload);
    return answer;
  }
  Outcome<std::string> ApplyControlConfig(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {{}, base::New("unexpected")};
  }
  Outcome<ProfileApplyResult> ApplyProfile(const Context&, const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::string&) override {
    return {{}, base::New("unexpected")};
  }
  Outcome<ProfileApplyResult> ApplyTailscale(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {{}, base::New("unexpected")};
  }
  Outcome<std::string> ForgetTailscaleIdentity(const Context&, const std::string&, const std::string&) override {
    return {{}, base::New("unexpected")};
  }
};

// Runs a real server on a folder of runtime files, with a room the fixture keeps a hold of. The
// fakes read the fixture's members at call time, so a test may change connections, errors,
// neighbours and clocks between two requests; the configuration edit is given once, to Start.
class DevicesHTTPTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(std::string&)>& edit = {}) {
    folder_.WriteConfig("127.0.0.1:9", edit);
    Options o;
    o.ConfigPath = folder_.ConfigPath();
    o.StoreDir = folder_.Path("store");
    o.ConfigRunner = runner_;
    o.DiscoverNeighbors = [this](const base::Context&, std::string_view) -> base::Result<std::vector<macosnetwork::Neighbor>> {
      if (neighborErr_) return neighborErr_;
      return neighbors_;
    };
    // The room needs the server it belongs to, so it can only be made here, once the server hands
    // itself to the route binding.
    o.Routes.push_back([this](Server& s, RouteBinder& b) {
      room_ = std::make_shared<deviceRoom>(s, core_.Ops(clockMs_, wallSkewMs_));
      bindDeviceRoutes(room_, b);
    });
    server_.Start(std::move(o));
  }
  // The server stops first because the room keeps a reference to it and running requests use the
  // room. Only then does the fixture let go of its share.
  void TearDown() override {
    server_.Stop();
    room_.reset();
  }

  Reply Call(std::string method, std::string_view path, std::vector<std::string> headers = {}, std::string body = {}) {
    return server_.Call(std::move(method), path, std::move(headers), std::move(body));
  }
  // A body that does not decode fails the test but still returns a null document, so the caller
  // goes on and may report further mismatches.
  base::Json JSON(const Reply& r) {
    auto doc = base::DecodeStrict(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    return doc ? *doc : base::Json();
  }
  // Expects 200 in every case, also when the core is down, since failures are reported inside the
  // record.
  base::Json Traffic() {
    Reply r = Call("GET", "/api/v1/device-traffic");
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r);
  }
  // Returns a pointer into the given document, or null when no row has the key. The document must
  // outlive the pointer, so keep it in a variable before using the row.
  static const base::Json* Row(const base::Json& traffic, std::string_view key) {
    for (const auto& d : traffic["devices"])
      if (d["key"] == key) return &d;
    return nullptr;
  }

  GatewayFolder folder_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  FakeCore core_;
  // Atomic because the server's threads read the clocks through the ops while the test thread sets
  // them.
  std::atomic<int64_t> clockMs_{0};
  std::atomic<int64_t> wallSkewMs_{0};
  std::shared_ptr<FakeConfigRunner> runner_ = std::make_shared<FakeConfigRunner>();
  std::vector<macosnetwork::Neighbor> neighbors_;
  base::Error neighborErr_;
  std::shared_ptr<deviceRoom> room_;
  // Declared last and so destroyed first, before the room, the clocks and the fake core that its
  // handlers reach.
  testing::ServedServer server_;
};

// The web GUI pages and the tray sampler poll at once: they share one reading of the core a second,
// also while a runtime file keeps changing, and the rates follow the counters' growth.
TEST_F(DevicesHTTPTest, PollersShareOneReadingOfTheCoreASecond) {
  folder_.WritePolicy(Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}}));
  folder_.Apply(Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}}));
  // c1 comes from the TV's address and belongs to device:tv; c2 comes from loopback through the
  // mixed port and belongs to the Mac itself. The sums further down rely on this split.
  core_.connections = {Conn("c1", "192.168.50.10", "TUN", "DEFAULT-TUN", "", 1000, 1000, {"HK"}),
                       Conn("c2", "127.0.0.1", "Mixed", "DEFAULT-MIXED", "", 10, 10)};
  Start();

  base::Json first = Traffic();
  EXPECT_EQ(core_.fetches, 1);
  EXPECT_EQ(first["scope"], "active_sessions");
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["revision"].get<std::string>().size(), 64u);
  EXPECT_FALSE(first.contains("connections"));

  std::vector<std::thread> pollers;
  std::atomic<int> ok{0};
  // 20 threads with 5 requests each make the 100 answers expected below, 60 for traffic and 40 for
  // connections. The clock stands still meanwhile, so all of them fall within the first reading's
  // second.
  for (int i = 0; i < 20; ++i) {
    pollers.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (Call("GET", k % 2 ? "/api/v1/connections" : "/api/v1/device-traffic").status == 200) ++ok;
    });
  }
  for (auto& t : pollers) t.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(core_.fetches, 1);

  // A lease appears half a second later: shown at once, from the same reading of the core.
  clockMs_ = 500;
  // The first field is the lease's expiry in Unix seconds. The fake wall clock stands near
  // 1'800'000'000, so the lease has not run out.
  folder_.WriteLeases("2000000000 aa:bb:cc:dd:ee:21 192.168.50.21 laptop *\n");
  base::Json withLease = Traffic();
  EXPECT_NE(Row(withLease, "lease:aa:bb:cc:dd:ee:21"), nullptr);
  // The time belongs to the reading and not to the answer: at 500 ms the record is rebuilt with
  // the lease but still carries the time of the reading made at 0 ms.
  EXPECT_EQ(withLease["sampled_at"], first["sampled_at"]);
  EXPECT_EQ(core_.fetches, 1);

  // A second on, the core is read again and the rates show the growth.
  core_.Grow(2000);
  // The previous reading was made at 0, so the interval is 2 s: 2000 bytes more upload is 1000 per
  // second and 4000 bytes more download is 2000 per second.
  clockMs_ = 2000;
  base::Json second = Traffic();
  EXPECT_EQ(core_.fetches, 2);
  const base::Json* tv = Row(second, "device:tv");
  ASSERT_NE(tv, nullptr);
  EXPECT_EQ((*tv)["upload_rate"], 1000);
  EXPECT_EQ((*tv)["download_rate"], 2000);
  EXPECT_EQ(second["gateway_local"]["upload_rate"], 1000);
  // The gateway rate covers both connections, 1000 from the TV and 1000 from the Mac. The totals
  // below cover the devices only and stay at 1000.
  EXPECT_EQ(second["gateway_rates"]["upload"], 2000);
  EXPECT_EQ(second["totals"]["upload_rate"], 1000);

  // The connections view: the traffic record plus every connection with its owner and rates.
  clockMs_ = 2100;
  // The reading made at 2000 ms is 100 ms old here, so the connections view is served from it and
  // the fetch count stays at 2.
  Reply conns = Call("GET", "/api/v1/connections");
  EXPECT_EQ(conns.Header("Cache-Control"), "no-store");
  base::Json all = JSON(conns);
  for (const auto& [k, v] : second.items()) EXPECT_TRUE(all.contains(k)) << k;
  ASSERT_EQ(all["connections"].size(), 2u);
  EXPECT_EQ(all["connections"][0]["owner_key"], "device:tv");
  EXPECT_EQ(all["connections"][0]["source_family"], "ipv4");
  EXPECT_EQ(all["connections"][0]["upload_rate"], 1000);
  EXPECT_EQ(all["connections"][1]["owner_key"], "gateway-local");
  EXPECT_EQ(core_.fetches, 2);

  // The wall clock steps back an hour: the reading still ages by the steady clock, so it is
  // neither kept for the hour nor read again early.
  wallSkewMs_ = -3'600'000;
  // By the steady clock the reading is 500 ms old and still fresh, although the wall clock now
  // stands almost an hour before the time it was sampled.
  clockMs_ = 2500;
  Traffic();
  EXPECT_EQ(core_.fetches, 2);
  core_.Grow(1000);
  // 1100 ms after the last reading the core is read again. By the wall clock the new sample lies
  // before the old one, so the rate is 0 although each connection's upload grew by 1000 bytes.
  clockMs_ = 3100;
  base::Json afterStep = Traffic();
  EXPECT_EQ(core_.fetches, 3);
  EXPECT_EQ(afterStep["gateway_rates"]["upload"], 0);  // no honest interval to divide by
}

TEST_F(DevicesHTTPTest, CoreDownStillAnswersFromLeasesAndPolicy) {
  folder_.WritePolicy(Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"},
                              {"far", "aa:bb:cc:dd:ee:11", "10.0.0.5"},
                              {"laptop", "aa:bb:cc:dd:ee:21", "192.168.50.21"}}));
  // The upper-case MAC must still match the policy's lower-case one, and the row key below is in
  // lower case. The broken second line is reported as an inventory error without losing the good
  // lease before it.
  folder_.WriteLeases("2000000000 AA:BB:CC:DD:EE:21 192.168.50.21 laptop *\nbroken line\n");
  core_.fetchErr = base::New("mihomo API returned 503 Service Unavailable");
  Start([](std::string& t) { testutil::Replace(t, "mode: \"off\"", "mode: \"tun\""); });
  base::Json t = Traffic();
  EXPECT_EQ(t["connection_error"], "mihomo API returned 503 Service Unavailable");
  EXPECT_THAT(t["inventory_error"].get<std::string>(), HasSubstr("expected dnsmasq lease fields"));
  EXPECT_EQ(t["gateway_local"]["transport"], "tun");  // TUN mode although nothing was seen
  EXPECT_EQ(t["totals"]["active_connections"], 0);
  // Nothing applied: the leased laptop is marked pending on its lease row, the rest appended.
  ASSERT_EQ(t["devices"].size(), 3u);
  EXPECT_EQ(t["devices"][0]["key"], "lease:aa:bb:cc:dd:ee:21");
  EXPECT_EQ(t["devices"][0]["device_id"], "laptop");
  EXPECT_EQ(t["devices"][0]["configuration_state"], "pending");
  EXPECT_EQ(t["devices"][1]["key"], "device:tv");
  EXPECT_EQ(t["devices"][1]["configuration_state"], "pending");
  EXPECT_EQ(t["devices"][1]["online"], false);
  EXPECT_EQ(t["devices"][2]["configuration_state"], "out_of_lan");
  // Counts the rows shown, so the pending devices and the one outside the LAN are included.
  EXPECT_EQ(t["totals"]["devices"], 3);
}

TEST_F(DevicesHTTPTest, UpstreamRouterRowsAreMarkedIPv6BlockedUnlessIPv6IsOff) {
  base::Json policy = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"},
                              {"printer", "aa:bb:cc:dd:ee:30", "192.168.50.30", "upstream_router"}});
  folder_.WritePolicy(policy);
  folder_.Apply(policy);
  Start([](std::string& t) {
    testutil::Replace(t, "mode: \"off\"", "mode: \"tun\"");
    testutil::Replace(t, "tun_ipv6: \"off\"", "tun_ipv6: \"auto\"");
  });
  base::Json t = Traffic();
  ASSERT_NE(Row(t, "device:printer"), nullptr) << t;
  // The flag is written only where it is true; on other rows the key is left out. That is why this
  // line reads it with a default and the next one checks that it is absent.
  EXPECT_EQ(Row(t, "device:printer")->value("ipv6_blocked", false), true);
  EXPECT_FALSE(Row(t, "device:tv")->contains("ipv6_blocked"));
  Reply devices = Call("GET", "/api/v1/devices");
  base::Json d = JSON(devices);
  // The applied devices keep the policy's order, so index 1 is the printer.
  EXPECT_EQ(d["applied_devices"][1]["ipv6_blocked"], true);
  EXPECT_FALSE(d["applied_devices"][0].contains("ipv6_blocked"));
}

TEST_F(DevicesHTTPTest, DeviceRefreshClosesExactlyThatDevicesConnections) {
  base::Json policy = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"},
                              {"phone", "aa:bb:cc:dd:ee:20", "192.168.50.20"},
                              {"printer", "aa:bb:cc:dd:ee:30", "192.168.50.30", "upstream_router"}});
  folder_.WritePolicy(policy);
  folder_.Apply(policy);
  // The TV is matched in two ways: t1 by its source address, and t2, with an IPv6 source, by the
  // device:tv payload of its rule. The second t1 repeats an id and the last TV entry has a blank
  // one, so six connections give just two matches.
  core_.connections = {Conn("t1", "192.168.50.10"), Conn("p1", "192.168.50.20"),
                       Conn("t2", "fdfe::10", "TUN", "nimbrel-ipv6", "device:tv"), Conn("t1", "192.168.50.10:80"),
                       Conn("m1", "127.0.0.1", "Mixed", "DEFAULT-MIXED"), Conn(" ", "192.168.50.10")};
  Start();

  // The id arrives as " tv " after decoding and is trimmed before the lookup, so the answer names
  // tv.
  Reply r = Call("POST", "/api/v1/devices/%20tv%20/connections/refresh");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"schema_version":1,"scope":"device","device_id":"tv","matched_connections":2,"closed_connections":2})"
                    "\n");
  EXPECT_EQ(core_.closed, (std::vector<std::string>{"t1", "t2"}));

  // The clock has not moved, yet t1 and t2 are gone: the refresh does not choose from an earlier
  // reading. Finding nothing to close is an ordinary answer with 0 and not an error.
  Reply none = Call("POST", "/api/v1/devices/tv/connections/refresh");
  EXPECT_EQ(JSON(none)["matched_connections"], 0);

  int fetches = core_.fetches;
  Reply upstream = Call("POST", "/api/v1/devices/printer/connections/refresh");
  EXPECT_EQ(upstream.status, 409);
  EXPECT_THAT(upstream.body, HasSubstr("device_connections_unmanaged"));
  EXPECT_EQ(core_.fetches, fetches);  // refused before the core was asked

  Reply ghost = Call("POST", "/api/v1/devices/ghost/connections/refresh");
  EXPECT_EQ(ghost.status, 404);
  EXPECT_EQ(JSON(ghost)["error"]["message"], "device \"ghost\" is not part of the applied runtime policy");

  // p1 is refused and p2 is closed. The answer is still 502, and its message gives the count so
  // the caller learns that part of the work was done.
  core_.failClose = {"p1"};
  core_.connections.push_back(Conn("p2", "192.168.50.20"));
  Reply partial = Call("POST", "/api/v1/devices/phone/connections/refresh");
  EXPECT_EQ(partial.status, 502);
  EXPECT_EQ(JSON(partial)["error"]["message"],
            "closed 1 of 2 matching connections: close connection \"p1\": mihomo API returned 404 Not Found");

  // Here the connections cannot even be listed, so nothing is matched or closed, and the error
  // code says so.
  core_.fetchErr = base::New("mihomo API returned 401 Unauthorized");
  Reply down = Call("POST", "/api/v1/devices/phone/connections/refresh");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(JSON(down)["error"]["code"], "connections_unavailable");
}

TEST_F(DevicesHTTPTest, PolicyGroupAndMacRefresh) {
  core_.groups = {{"Proxy", "Selector", "HK", {"HK", "JP"}}, {"nimbrel/mac-global", "Selector", "Proxy", {"Proxy"}}};
  // The last argument is the chain of groups and nodes a connection went through. A group refresh
  // goes by that chain and not by what a group selects now: d went through nimbrel/mac-global,
  // which currently selects Proxy, but its chain lacks Proxy and it stays open.
  core_.connections = {Conn("a", "192.168.50.10", "TUN", "DEFAULT-TUN", "", 1, 1, {"HK", "Proxy"}),
                       Conn("b", "192.168.50.11", "TUN", "DEFAULT-TUN", "", 1, 1, {"DIRECT"}),
                       Conn("c", "198.18.0.1", "TUN", "DEFAULT-TUN", "", 1, 1, {"Proxy"}),
                       Conn("d", "127.0.0.1", "Mixed", "DEFAULT-MIXED", "", 1, 1, {"nimbrel/mac-global"})};
  Start();
  struct Case {
    std::string path;
    int status;
    std::string code;
  } refused[] = {
      {"/api/v1/policies/nimbrel%2Fmac-global/connections/refresh", 422, "choose an available user policy group"},
      {"/api/v1/policies/%20Proxy/connections/refresh", 422, "policy group is not available"},
      {"/api/v1/policies/%20/connections/refresh", 422, "choose an available user policy group"},
  };
  // The encoded slash is decoded into one group name, which is refused although the core lists it.
  // Group names are not trimmed as device ids are: " Proxy" is looked up with its space and not
  // found, while a blank name counts as no choice.
  for (const Case& c : refused) {
    Reply r = Call("POST", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_THAT(r.body, HasSubstr(c.code)) << c.path;
  }
  Reply group = Call("POST", "/api/v1/policies/Proxy/connections/refresh");
  EXPECT_EQ(JSON(group)["policy_group"], "Proxy");
  EXPECT_EQ(core_.closed, (std::vector<std::string>{"a", "c"}));

  // Makes a and c visible to the fake core again, so the Mac refresh below has c to find.
  core_.closed.clear();
  // Without the TUN address, c could not be recognised as the Mac's. The refresh then closes
  // nothing at all, not even d, whose loopback source would be enough.
  core_.tunErr = base::New("mihomo API returned 500 Internal Server Error");
  Reply noIdentity = Call("POST", "/api/v1/local-routing/connections/refresh");
  EXPECT_EQ(noIdentity.status, 502);
  EXPECT_EQ(JSON(noIdentity)["error"]["message"],
            "read Mac system TUN identity: mihomo API returned 500 Internal Server Error");
  EXPECT_TRUE(core_.closed.empty());
  core_.tunErr = {};
  Reply local = Call("POST", "/api/v1/local-routing/connections/refresh");
  EXPECT_EQ(JSON(local)["scope"], "gateway_local");
  // c is matched by the TUN address and d by loopback. a and b come from LAN devices and stay
  // open.
  EXPECT_EQ(core_.closed, (std::vector<std::string>{"c", "d"}));
}

TEST_F(DevicesHTTPTest, DevicePolicyRevisionGuardsTheSave) {
  base::Json policy = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}});
  folder_.WritePolicy(policy);
  Start();
  Reply got = Call("GET", "/api/v1/device-policy");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string revision = JSON(got)["revision"];
  EXPECT_EQ(got.Header("ETag"), "\"" + revision + "\"");
  EXPECT_EQ(JSON(got)["policy"]["devices"][0]["id"], "tv");

  base::Json next = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}, {"pad", "aa:bb:cc:dd:ee:11", "192.168.50.11"}});
  // A stale or missing revision is refused before the body is read, and nothing reaches the runner.
  for (std::string ifMatch : {std::string(), "\"" + std::string(64, '0') + "\"", "W/\"" + revision + "\""}) {
    // The empty value stands for a request without the header. The third value carries the right
    // digest but as a weak tag, which is refused like a wrong one.
    std::vector<std::string> headers;
    if (!ifMatch.empty()) headers.push_back("If-Match: " + ifMatch);
    Reply stale = Call("PUT", "/api/v1/device-policy", headers, "not json at all");
    EXPECT_EQ(stale.status, 409) << ifMatch;
    EXPECT_EQ(JSON(stale)["error"]["code"], "revision_conflict");
    EXPECT_EQ(JSON(stale)["error"]["message"], "If-Match must contain the current device policy revision");
  }
  EXPECT_TRUE(runner_->calls.empty());

  // The revision is accepted without quotes too, so this request gets past the revision check and
  // fails on the unknown field.
  Reply badBody = Call("PUT", "/api/v1/device-policy", {"If-Match: " + revision}, R"({"devices":[],"extra":1})");
  EXPECT_EQ(badBody.status, 400);
  EXPECT_EQ(JSON(badBody)["error"]["code"], "invalid_request");
  base::Json invalid = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}, {"tv", "", "192.168.50.12"}});
  // This body decodes but holds the id tv twice, so it fails validation: 422, where a body of the
  // wrong shape gets 400.
  Reply rejected = Call("PUT", "/api/v1/device-policy", {"If-Match: " + revision}, invalid.dump());
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(JSON(rejected)["error"]["code"], "device_policy_validation_failed");
  EXPECT_TRUE(runner_->calls.empty());

  // Surplus quotes around the revision are stripped, and the runner gets the bare value. The
  // operation header sets the id under which the store keeps the record of this save.
  Reply saved = Call("PUT", "/api/v1/device-policy",
                     {"If-Match: \"\"" + revision + "\"\"", "X-Nimbrel-Operation-ID: save-1"}, next.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The new revision is the one the runner returned; it is not worked out from the request body.
  EXPECT_EQ(saved.Header("ETag"), "\"f00d\"");
  EXPECT_EQ(JSON(saved)["revision"], "f00d");
  ASSERT_EQ(runner_->calls.size(), 1u);
  EXPECT_EQ(runner_->calls[0].first, revision);
  EXPECT_EQ(base::DecodeStrict(runner_->calls[0].second).value()["devices"][1]["id"], "pad");
  auto op = server_->store->Operation("save-1");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op->Kind, "save-device-policy");
  EXPECT_EQ(op->State, "succeeded");
  EXPECT_EQ(op->Phase, "validating_device_policy");

  // The runner can still fail after the revision check has passed. The two errors differ only in
  // their text, so the text decides the status: a revision conflict becomes 409, the other failure
  // 500.
  struct Failure {
    std::string text;
    int status;
    std::string code;
  } failures[] = {{"config revision conflict; retry", 409, "revision_conflict"},
                  {"mihomo config validation failed: boom", 500, "device_policy_write_failed"}};
  int n = 0;
  for (const Failure& f : failures) {
    runner_->answer = {"", base::New(f.text)};
    // Each attempt gets an id of its own, so each has its own record to check: fail-1, then
    // fail-2.
    std::string id = "fail-" + std::to_string(++n);
    // The old revision is still current after the successful save above, because the fake runner
    // never writes the policy file.
    Reply r = Call("PUT", "/api/v1/device-policy", {"If-Match: " + revision, "X-Nimbrel-Operation-ID: " + id}, next.dump());
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(JSON(r)["error"]["code"], f.code);
    EXPECT_EQ(JSON(r)["error"]["message"], f.text);
    EXPECT_EQ(server_->store->Operation(id)->State, "failed");
    EXPECT_EQ(server_->store->Operation(id)->Error, f.text);
  }
}

TEST_F(DevicesHTTPTest, DevicePolicyUnconfigured) {
  // Takes the policy file out of the configuration. Reading the policy is then a conflict, while
  // the devices page still answers.
  Start([this](std::string& t) {
    testutil::Replace(t, "file: \"" + folder_.Path("device-policy.json") + "\"", "file: \"\"");
  });
  Reply got = Call("GET", "/api/v1/device-policy");
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(JSON(got)["error"]["code"], "device_policy_unconfigured");
  Reply devices = Call("GET", "/api/v1/devices");
  // The exact body fixes which fields are null and which are empty lists: the desired, applied and
  // changed devices are null when there is no policy to take them from, and the others stay lists.
  EXPECT_EQ(devices.body,
            R"({"schema_version":1,"drift":false,"applied":false,"devices":[],"desired_devices":null,)"
            R"("applied_devices":null,"changed_devices":null,"out_of_lan_devices":[],"leases":[],"observed_devices":[]})"
            "\n");
}

TEST_F(DevicesHTTPTest, DevicesShowsDesiredAppliedAndChanged) {
  // Against this applied set the desired one moves phone from .20 to .22, adds new, and adds far
  // outside the LAN.
  base::Json applied = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}, {"phone", "aa:bb:cc:dd:ee:20", "192.168.50.20"}});
  base::Json desired = Policy({{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"},
                               {"phone", "aa:bb:cc:dd:ee:20", "192.168.50.22"},
                               {"new", "aa:bb:cc:dd:ee:30", "192.168.50.30"},
                               {"far", "aa:bb:cc:dd:ee:40", "10.1.1.1"}});
  folder_.WritePolicy(desired);
  Start();
  base::Json before = JSON(Call("GET", "/api/v1/devices"));
  EXPECT_EQ(before["applied"], false);
  EXPECT_EQ(before["drift"], true);
  EXPECT_FALSE(before.contains("applied_digest"));
  // While nothing is applied, devices shows the desired set; once a policy is applied it switches
  // to the applied one, as checked further down.
  EXPECT_EQ(before["devices"], before["desired_devices"]);
  EXPECT_EQ(before["applied_devices"], nullptr);
  EXPECT_EQ(before["out_of_lan_devices"], base::Json::array({"far"}));
  EXPECT_EQ(before["devices"].size(), 3u);  // the device outside the LAN is not compiled
  EXPECT_EQ(before["lan_prefix"], "192.168.50.0/24");
  EXPECT_EQ(before["observed_devices"], base::Json::array());
  EXPECT_FALSE(before.contains("observation_error"));

  folder_.Apply(applied);
  base::Json after = JSON(Call("GET", "/api/v1/devices"));
  EXPECT_EQ(after["applied"], true);
  EXPECT_EQ(after["drift"], true);
  EXPECT_EQ(after["devices"], after["applied_devices"]);
  // Only phone is in both sets with a different form. The device new also causes drift but is not
  // listed, because it has no applied form to compare with.
  EXPECT_EQ(after["changed_devices"], base::Json::array({"phone"}));

  folder_.WritePolicy(applied);
  base::Json same = JSON(Call("GET", "/api/v1/devices"));
  EXPECT_EQ(same["drift"], false);
  EXPECT_EQ(same["desired_digest"], same["applied_digest"]);
  // With an applied policy to compare against, no change is an empty list and not null.
  EXPECT_EQ(same["changed_devices"], base::Json::array());
}

TEST_F(DevicesHTTPTest, SameLANObservation) {
  folder_.WritePolicy(Policy({{"tv", "", "192.168.50.10"}}));
  // The first neighbour is the policy's device, which has no MAC of its own, so the MAC shown
  // comes from this table. The second is in neither the policy nor a connection and is left out of
  // the answer.
  neighbors_ = {{"192.168.50.10", "aa:bb:cc:dd:ee:10", "en7"}, {"192.168.50.50", "aa:bb:cc:dd:ee:50", "en7"}};
  core_.fetchErr = base::New("mihomo API returned 503 Service Unavailable");
  Start([](std::string& t) {
    testutil::Replace(t, "mode: \"isolated_lan\"", "mode: \"same_lan\"");
    testutil::Replace(t, "enabled: true", "enabled: false");  // dhcp
    testutil::Replace(t, "mode: \"off\"", "mode: \"tun\"");
  });
  Reply r = Call("GET", "/api/v1/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json d = JSON(r);
  ASSERT_TRUE(d.contains("desired_digest")) << r.body;
  // A failing source does not fail the page: the error names the source, and the devices known
  // from the other one are still listed.
  EXPECT_EQ(d["observation_error"], "mihomo connections: mihomo API returned 503 Service Unavailable");
  EXPECT_EQ(d["observed_devices"],
            base::Json::parse(R"([{"ip":"192.168.50.10","mac":"aa:bb:cc:dd:ee:10","active_connections":0,"neighbor_observed":true}])"));
  // Now the sources swap roles: the neighbour table fails and the core answers. A device outside
  // the policy is listed because it has a connection, and the new state shows although the clock
  // has not moved.
  neighborErr_ = base::New("arp failed");
  core_.fetchErr = {};
  core_.connections = {Conn("x", "192.168.50.60")};
  base::Json again = JSON(Call("GET", "/api/v1/devices"));
  EXPECT_EQ(again["observation_error"], "macOS neighbor table: arp failed");
  EXPECT_EQ(again["observed_devices"][0]["ip"], "192.168.50.60");
}

}  // namespace
}  // namespace nimbrel::controlapi
