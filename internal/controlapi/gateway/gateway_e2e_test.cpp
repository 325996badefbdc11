// The gateway actions for real on the simulated Mac: the real nimbrel-control drives the real
// nimbrel-helper over its socket (real dnsmasq, stand-in proxy core), and the test follows it the way
// the GUI does, through the operation record and the events stream read by a real HTTP client.
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/gateway/events_test_client.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/rig/product_fixture.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Reply;

// The phases of a start in the order the gateway reports them.
const std::vector<std::string> kStartPhases = {
    "waiting_helper",     "checking_runtime",   "validating_network",  "checking_reservations",
    "preparing_config",   "validating_config",  "saving_config",       "saving_runtime",
    "enabling_forwarding", "starting_mihomo",   "starting_ipv6",       "starting_dns",
    "applying_firewall",  "enabling_system_dns", "enabling_system_proxy", "initiating_tailscale"};

class GatewayE2E : public rig::ProductFixture {
 protected:
  GatewayE2E() : ProductFixture({.name = "gateway"}) {}

  // The presentation a moment after an operation's record settles (the activity follows the record).
  std::string menuState(const std::string& want) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = getJSON("/api/v1/menubar")["presentation"].value("state", "");
      if (got == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }
  base::Json nimctlStatus() {
    std::string cmd = bin_ + "/cmd/nimctl/nimctl status --format json --config " + config_ + " >" + root_ +
                      "/nimctl.out 2>" + root_ + "/nimctl.err";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << base::ReadFile(root_ + "/nimctl.err").value_or("");
    return base::Json::parse(base::ReadFile(root_ + "/nimctl.out").value_or("{}"), nullptr, false);
  }
};

// The states and phases a stream showed, in order of arrival.
std::vector<std::pair<std::string, std::string>> shown(const std::vector<testing::SseEvent>& events) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : events) {
    if (e.event != "state") continue;
    auto j = base::Json::parse(e.data, nullptr, false);
    if (j.is_discarded()) continue;
    out.emplace_back(j["presentation"].value("state", ""), j["presentation"].value("phase", ""));
  }
  return out;
}

TEST_F(GatewayE2E, StartFollowedThroughEventsThenStopRestoresTheMac) {
  NIMBREL_REQUIRE_RIG();
  // A slow pf load keeps the start in one phase across at least one events tick.
  SetFaults(base::Json::parse(R"([{"command": "pfctl", "args_contain": ["-f"], "sleep_ms": 2600}])"));
  testing::EventStream stream(url("/api/v1/events"), auth());
  ASSERT_FALSE(stream.WaitFor(1, 30s).empty()) << base::ReadFile(root_ + "/control.log").value_or("");

  Reply accepted = post("/api/v1/gateway/start", "e2e-start");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  auto op = base::DecodeStrict(accepted.body);
  EXPECT_EQ((*op)["state"], "running");
  EXPECT_EQ((*op)["phase"], "waiting_helper");
  base::Json done = finished("e2e-start");
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_EQ(post("/api/v1/gateway/start", "e2e-start").status, 202);

  // The stream: the start's phases in the gateway's order, then the running gateway.
  std::vector<std::pair<std::string, std::string>> states;
  for (int i = 0; i < 100; ++i) {
    states = shown(stream.Events());
    if (!states.empty() && states.back().first == "running") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().first, "stopped");
  EXPECT_EQ(states.back().first, "running");
  size_t at = 0, starting = 0;
  for (const auto& [state, phase] : states) {
    if (state != "starting") continue;
    ++starting;
    auto it = std::find(kStartPhases.begin() + at, kStartPhases.end(), phase);
    ASSERT_NE(it, kStartPhases.end()) << "phase " << phase << " out of order";
    at = it - kStartPhases.begin();
  }
  EXPECT_GE(starting, 1u);
  stream.Close();
  SetFaults(base::Json::array());

  // The overview, the menu bar and nimctl agree on the gateway.
  base::Json cli = nimctlStatus();
  base::Json overview = getJSON("/api/v1/overview");
  base::Json menu = getJSON("/api/v1/menubar");
  EXPECT_EQ(menu["presentation"], overview["presentation"]);
  EXPECT_EQ(menu["presentation"]["state"], "running");
  for (const char* key : {"gateway", "dhcp", "mihomo", "tun", "pf_anchor", "forwarding", "ipv4_takeover",
                          "ipv6_takeover", "client_count"}) {
    EXPECT_EQ(overview["status"][key], cli[key]) << key;
    EXPECT_EQ(menu[key], cli[key]) << key;
  }
  EXPECT_FALSE(overview["policies"].empty()) << "the running core's groups";

  Reply stop = post("/api/v1/gateway/stop", "e2e-stop");
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(finished("e2e-stop")["state"], "succeeded");
  EXPECT_EQ(MacState(), before_);
  EXPECT_EQ(menuState("stopped"), "stopped");
}

TEST_F(GatewayE2E, AStartFailingAtAStepEndsFailedWithTheMacUnchanged) {
  NIMBREL_REQUIRE_RIG();
  SetFaults(base::Json::parse(R"([{"command": "pfctl", "args_contain": ["-f"], "exit": 1,
      "stderr": "pfctl: Syntax error in config file: pf rules not loaded\n"}])"));
  before_ = MacState();
  Reply accepted = post("/api/v1/gateway/start", "e2e-fails");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  base::Json done = finished("e2e-fails");
  EXPECT_EQ(done["state"], "failed");
  EXPECT_THAT(done.value("error", ""), ::testing::HasSubstr("pf rules not loaded")) << done.dump();
  EXPECT_EQ(MacState(), before_);
  EXPECT_EQ(menuState("stopped"), "stopped");
  SetFaults(base::Json::array());
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
