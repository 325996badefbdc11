// The real nimbrel-control program against the stand-in proxy core: the dashboard's device rows
// against the core's own connection list, rates from growing counters, closing one device's
// connections, and a device-policy save with a stale revision.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/devices/devices_test_util.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/stubcore/harness.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using controlapi::testing::Fetch;
using controlapi::testing::Reply;
using controlapi::testutil::Conn;
using controlapi::testutil::CoreJson;

// Port 0 leaves the choice of port to the core, so its real address is known only from WaitForAPI.
// The secret must stay equal to the bearer token written out in CoreConnections.
constexpr const char* kCore = R"(external-controller: 127.0.0.1:0
secret: s3cret
tun: {enable: true, device: utun9, stack: gvisor}
proxies:
  - {name: HK, type: ss, udp: true}
proxy-groups:
  - {name: Proxy, type: select, proxies: [HK, DIRECT]}
rules:
  - MATCH,Proxy
)";

std::string binary() { return std::string(std::getenv("NIMBREL_BINARY_DIR")) + "/cmd/nimbrel-control/nimbrel-control"; }

// Each test gets its own folder, core and service. The core starts first because the gateway
// configuration names its address; the service starts last, once configuration, policy and leases
// are on disk.
class TrafficProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before WriteCoreConnections, which writes to this path; the core is told the
    // same path through STUBCORE_CONTROL.
    control_ = folder_.Path("core-control.json");
    WriteCoreConnections();
    ASSERT_TRUE(base::WriteFileAtomic(folder_.Path("core.yaml"), kCore, 0640).ok());
    std::filesystem::create_directories(folder_.Path("core"));
    auto core = stubcore::StubcoreProcess::Start(folder_.Path("core"), folder_.Path("core.yaml"), folder_.Path("core.log"),
                                                 {{"STUBCORE_CONTROL", control_}});
    ASSERT_TRUE(core.ok()) << core.error().Message();
    core_ = std::move(*core);
    auto api = core_->WaitForAPI();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    coreAddr_ = *api;
    // The API can answer before the TUN adapter is up, so the log line is awaited too.
    ASSERT_TRUE(core_->WaitForLog("[TUN] Tun adapter listening", 10s).ok());

    base::Json policy = controlapi::testutil::Policy(
        {{"tv", "aa:bb:cc:dd:ee:10", "192.168.50.10"}, {"phone", "aa:bb:cc:dd:ee:20", "192.168.50.20"}});
    folder_.WriteConfig(coreAddr_);
    folder_.WritePolicy(policy);
    folder_.Apply(policy);
    folder_.WriteLeases("2000000000 aa:bb:cc:dd:ee:20 192.168.50.20 phone *\n"
                        "2000000000 aa:bb:cc:dd:ee:33 192.168.50.33 laptop *\n");

    port_ = controlapi::testing::FreePort();
    pid_ = ::fork();
    // The child either becomes the service or leaves through _exit(127). It must not return from
    // here, or a second copy of the test program would run the rest of the test.
    if (pid_ == 0) {
      // Only standard output is dropped; standard error stays that of the test, so the service's
      // complaints remain visible.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      // Named strings, because the pointers passed to execl must stay valid until the call.
      std::string bin = binary();
      std::string config = folder_.ConfigPath(), addr = "127.0.0.1:" + std::to_string(port_), store = folder_.Path("store");
      ::execl(bin.c_str(), bin.c_str(), "--config", config.c_str(), "--addr", addr.c_str(), "--store", store.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 1000 times 20 ms, about 20 seconds. The endpoint file is the sign of readiness;
    // a token that can't be read yet leaves token_ empty and the loop tries again.
    for (int i = 0; i < 1000 && token_.empty(); ++i) {
      if (auto t = base::ReadFile(folder_.Path("store/control-endpoint.json")); t.ok()) {
        token_ = base::ReadFile(folder_.Path("store/control-token")).value_or("");
      }
      if (token_.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(token_.empty()) << "the control service did not start";
  }
  void TearDown() override {
    // pid_ is still -1 when SetUp failed before the fork, and kill(-1) would signal every process
    // the user may reach. Waiting for the service also makes sure it is gone before its core is
    // stopped.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    core_.reset();
  }

  // Realistic connections: LAN devices on the TUN inbound, the tv's IPv6 on the packet listener, the
  // Mac's own through TUN and the explicit proxy, a stranger on the LAN and one from nowhere.
  void WriteCoreConnections() {
    // Works on its own copy of the connection. Only tv-v4 gets growth, so a rate above zero can
    // come from no other connection.
    auto grow = [](base::Json c, int64_t up, int64_t down) {
      c["grow"] = {{"upload", up}, {"download", down}};
      return c;
    };
    base::Json list = base::Json::array({
        grow(CoreJson(Conn("tv-v4", "192.168.50.10", "TUN", "DEFAULT-TUN", "", 1000, 5000, {"HK", "Proxy"})), 10000, 40000),
        CoreJson(Conn("tv-v6", "fd00:50::10", "TUN", "nimbrel-ipv6", "device:tv", 300, 3000, {"HK", "Proxy"})),
        CoreJson(Conn("phone-1", "192.168.50.20", "TUN", "DEFAULT-TUN", "", 200, 900, {"DIRECT"})),
        CoreJson(Conn("mac-tun", "198.18.0.1", "TUN", "DEFAULT-TUN", "", 70, 80, {"DIRECT"})),
        CoreJson(Conn("mac-proxy", "127.0.0.1", "Mixed", "DEFAULT-MIXED", "", 40, 50, {"HK", "Proxy"})),
        CoreJson(Conn("stranger", "192.168.50.77", "TUN", "DEFAULT-TUN", "", 5, 6, {"DIRECT"})),
        CoreJson(Conn("nowhere", "10.99.0.1", "TUN", "DEFAULT-TUN", "", 1, 2, {"DIRECT"})),
    });
    ASSERT_TRUE(base::WriteFileAtomic(control_, base::Json({{"connections", list}}).dump(), 0600).ok());
  }

  // Tries again only while Fetch reports an error, up to 100 times with 50 ms between. A reply of
  // any status, a 409 included, is returned at once; after the last try the caller gets the reply
  // with its error.
  Reply Call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
             std::string body = {}) {
    headers.push_back("Authorization: Bearer " + token_);
    Reply r;
    for (int i = 0; i < 100; ++i) {
      r = Fetch({method, "http://127.0.0.1:" + std::to_string(port_) + path, headers, body});
      if (r.error.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }
  // Asks the core directly, past the service, so the tests have an independent list to compare
  // with.
  base::Json CoreConnections() {
    Reply r = Fetch({"GET", "http://" + coreAddr_ + "/connections", {"Authorization: Bearer s3cret"}});
    return base::DecodeStrict(r.body).value_or(base::Json());
  }
  // Returns a pointer into the given document, or null without such a row. The document must
  // outlive the pointer, so a temporary won't do.
  static const base::Json* Row(const base::Json& t, std::string_view key) {
    for (const auto& d : t["devices"])
      if (d["key"] == key) return &d;
    return nullptr;
  }

  controlapi::testutil::GatewayFolder folder_{"program"};
  std::string control_;
  std::unique_ptr<stubcore::StubcoreProcess> core_;
  std::string coreAddr_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(TrafficProgramTest, RowsAddUpRatesFollowAndRefreshClosesOneDevice) {
  Reply first = Call("GET", "/api/v1/connections");
  ASSERT_EQ(first.status, 200) << first.body << first.error;
  base::Json t = base::DecodeStrict(first.body).value();
  EXPECT_FALSE(t.contains("connection_error")) << t["connection_error"];

  // Every connection of the core is on exactly one row, and the rows' counters add up to the core's.
  std::set<std::string> coreIDs, seenIDs;
  // Only the ids are taken from the core. Its counters for tv-v4 have grown since the service's
  // reading, so byte sums are compared within the service's one reply.
  base::Json core = CoreConnections();
  for (const auto& c : core["connections"]) coreIDs.insert(c["id"].get<std::string>());
  int64_t connUp = 0;
  for (const auto& c : t["connections"]) {
    seenIDs.insert(c["id"].get<std::string>());
    connUp += c["upload"].get<int64_t>();
  }
  EXPECT_EQ(seenIDs, coreIDs);
  // Starts with the two rows that are no devices, then adds the devices: 2 + 1 + tv 2 + phone 1 +
  // stranger 1 + laptop 0 = 7.
  int64_t rowsActive = t["gateway_local"]["active_connections"].get<int64_t>() + t["unclassified"]["active_connections"].get<int64_t>();
  int64_t rowsUp = t["gateway_local"]["upload"].get<int64_t>() + t["unclassified"]["upload"].get<int64_t>();
  for (const auto& d : t["devices"]) {
    rowsActive += d["active_connections"].get<int64_t>();
    rowsUp += d["upload"].get<int64_t>();
  }
  // Catches a connection counted on two rows, which the comparison of id sets cannot show.
  EXPECT_EQ(rowsActive, static_cast<int64_t>(coreIDs.size()));
  EXPECT_EQ(rowsActive, t["gateway_totals"]["active_connections"]);
  EXPECT_EQ(rowsUp, connUp);
  EXPECT_EQ(rowsUp, t["gateway_totals"]["upload"]);
  ASSERT_NE(Row(t, "device:tv"), nullptr);
  EXPECT_EQ((*Row(t, "device:tv"))["active_connections"], 2);  // IPv4 and the packet path
  EXPECT_EQ((*Row(t, "device:phone"))["hostname"], "phone");
  // The laptop has no connection and no policy entry; its lease alone must give it a row.
  EXPECT_NE(Row(t, "lease:aa:bb:cc:dd:ee:33"), nullptr);
  EXPECT_EQ((*Row(t, "ip:192.168.50.77"))["identity_source"], "observed_traffic");
  EXPECT_EQ(t["gateway_local"]["active_connections"], 2);  // from the TUN address and the proxy port
  EXPECT_EQ(t["gateway_local"]["transport"], "tun_and_explicit_proxy");
  EXPECT_EQ(t["unclassified"]["active_connections"], 1);

  // A second reading a while later: the tv's rate is the growth of its counters (10 kB/s up, 40 kB/s down).
  std::this_thread::sleep_for(1500ms);
  base::Json second = base::DecodeStrict(Call("GET", "/api/v1/device-traffic").body).value();
  EXPECT_NE(second["sampled_at"], t["sampled_at"]);
  const base::Json* tv = Row(second, "device:tv");
  ASSERT_NE(tv, nullptr);
  // The bounds are half and double the expected 10000 and 40000, which leaves room for uneven
  // timing. The tv's IPv6 connection adds nothing, as it doesn't grow.
  EXPECT_GT((*tv)["upload_rate"].get<int64_t>(), 5000) << *tv;
  EXPECT_LT((*tv)["upload_rate"].get<int64_t>(), 20000) << *tv;
  EXPECT_GT((*tv)["download_rate"].get<int64_t>(), 20000) << *tv;
  EXPECT_LT((*tv)["download_rate"].get<int64_t>(), 80000) << *tv;
  EXPECT_EQ((*Row(second, "device:phone"))["upload_rate"], 0);
  EXPECT_EQ(second["totals"]["upload_rate"], (*tv)["upload_rate"]);

  // Closing the tv's connections leaves everybody else's.
  Reply refresh = Call("POST", "/api/v1/devices/tv/connections/refresh");
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  base::Json closed = base::DecodeStrict(refresh.body).value();
  EXPECT_EQ(closed["matched_connections"], 2);
  EXPECT_EQ(closed["closed_connections"], 2);  // a second DELETE of an id would have failed
  std::set<std::string> left;
  // Read from the core itself, so the service's own count is not taken on trust.
  base::Json after = CoreConnections();
  for (const auto& c : after["connections"]) left.insert(c["id"].get<std::string>());
  EXPECT_EQ(left, (std::set<std::string>{"phone-1", "mac-tun", "mac-proxy", "stranger", "nowhere"}));
}

TEST_F(TrafficProgramTest, StaleDevicePolicySaveChangesNothing) {
  std::string before = base::ReadFile(folder_.Path("device-policy.json")).value();
  Reply got = Call("GET", "/api/v1/device-policy");
  ASSERT_EQ(got.status, 200) << got.body;
  base::Json policy = base::DecodeStrict(got.body).value()["policy"];
  // A changed name makes the body differ from the saved policy, so a save that went through would
  // show in the file.
  policy["devices"][0]["name"] = "Living room";
  // Sixty-four letters "a" in place of the ETag just received, so the precondition cannot match.
  Reply stale = Call("PUT", "/api/v1/device-policy", {"If-Match: \"" + std::string(64, 'a') + "\""}, policy.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_THAT(stale.body, ::testing::HasSubstr("\"revision_conflict\""));
  EXPECT_EQ(base::ReadFile(folder_.Path("device-policy.json")).value(), before);
  // The refused save must leave no operation behind either; the body is compared byte for byte,
  // final newline included.
  EXPECT_EQ(Call("GET", "/api/v1/operations").body, "{\"operations\":[],\"schema_version\":1}\n");
  Reply again = Call("GET", "/api/v1/device-policy");
  EXPECT_EQ(again.Header("ETag"), got.Header("ETag"));
}

}  // namespace
}  // namespace nimbrel
