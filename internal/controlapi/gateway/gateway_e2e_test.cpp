// The gateway actions for real on the simulated Mac: the real nimbrel-control drives the real
// nimbrel-helper over its socket (real dnsmasq, stand-in proxy core), and the test follows it the way
// the GUI does, through the operation record and the events stream read by a real HTTP client.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/gateway/events_test_client.h"
#include "internal/controlapi/helperclient/unix_conn.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/gateway/gateway.h"
#include "internal/process/child.h"
#include "testing/rig/rig_support.h"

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

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::InRig()) return;
    bin_ = std::getenv("NIMBREL_BINARY_DIR");
    std::string src = std::getenv("NIMBREL_SOURCE_DIR");
    char tmpl[] = "/run/nimbrel-gateway-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);

    std::string group = base::ReadFile("/etc/group").value_or("") + "admin:x:4242:nobody\n";
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/group", group, 0644));
    ASSERT_EQ(::mount((root_ + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr), 0);

    std::string cfg = base::ReadFile(src + "/examples/config.example.yaml").value_or("");
    cfg = std::regex_replace(cfg, std::regex("(dhcp:\\n  binary: )\"[^\"]*\""), "$1\"" + root_ + "/bin/dnsmasq\"");
    cfg = std::regex_replace(cfg, std::regex("(mihomo:\\n  binary: )\"[^\"]*\""), "$1\"" + root_ + "/bin/mihomo\"");
    cfg = std::regex_replace(cfg, std::regex("(\\n  config: )\"[^\"]*\""), "$1\"" + root_ + "/runtime/mihomo.yaml\"");
    cfg = std::regex_replace(cfg, std::regex("(\\n  file: )\"[^\"]*\""), "$1\"" + root_ + "/device-policy.json\"");
    cfg = std::regex_replace(cfg, std::regex("(\\n  dir: )\"[^\"]*\""), "$1\"" + root_ + "/runtime\"");
    config_ = root_ + "/config.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(config_, cfg, 0644));
    std::filesystem::copy_file(src + "/examples/device-policy.example.json", root_ + "/device-policy.json");
    ::chmod((root_ + "/device-policy.json").c_str(), 0644);
    for (std::string d : {"/bin", "/runtime", "/data"}) {
      std::filesystem::create_directories(root_ + d);
      ::chmod((root_ + d).c_str(), 0755);
    }
    std::filesystem::copy_file(bin_ + "/testing/stubcore/mihomo", root_ + "/bin/mihomo");
    std::filesystem::copy_file("/usr/sbin/dnsmasq", root_ + "/bin/dnsmasq");
    for (std::string f : {"/bin/mihomo", "/bin/dnsmasq"}) ::chmod((root_ + f).c_str(), 0755);

    // The sample Mac: the rig's LAN link becomes the USB port en7; Wi-Fi en0 goes upstream.
    Shell("ip link show en7 >/dev/null 2>&1 || { ip link set en0 down && ip link set en0 name en7 && ip link set en7 address 02:00:00:00:00:07 && "
          "ip link set en7 up && ip link add en0 type veth peer name wan0 && ip link set wan0 up && "
          "ip link set en0 address 02:00:00:00:00:01 && ip addr add 192.168.1.23/24 dev en0 && ip link set en0 up; }");
    socket_ = root_ + "/sock/helper.sock";
    before_ = MacState();
    StartHelper();
    StartControl();
  }
  void TearDown() override {
    if (root_.empty()) return;
    if (control_ > 0) (void)process::StopPID(control_, 5s);
    if (helper_ > 0) (void)process::StopPID(helper_, 5s);
    (void)gateway::StopConfig(base::Background(), config_);
    ::umount("/etc/group");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  void StartHelper() {
    auto pid = process::StartDetachedWithLog(root_ + "/helper.log", bin_ + "/cmd/nimbrel-helper/nimbrel-helper",
                                             {"--socket", socket_, "--allowed-config-root", root_});
    ASSERT_TRUE(pid) << pid.error().Message();
    helper_ = *pid;
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = UnixConn::Dial(base::Background(), socket_, 1s).ok();
      if (!up) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << base::ReadFile(root_ + "/helper.log").value_or("");
  }

  void StartControl() {
    port_ = testing::FreePort();
    auto pid = process::StartDetachedWithLog(
        root_ + "/control.log", bin_ + "/cmd/nimbrel-control/nimbrel-control",
        {"--config", config_, "--addr", "127.0.0.1:" + std::to_string(port_), "--store", root_ + "/store",
         "--helper-socket", socket_});
    ASSERT_TRUE(pid) << pid.error().Message();
    control_ = *pid;
    for (int i = 0; i < 800; ++i) {
      if (base::FileExists(root_ + "/store/control-endpoint.json")) break;
      std::this_thread::sleep_for(25ms);
    }
    auto token = base::ReadFile(root_ + "/store/control-token");
    ASSERT_TRUE(token) << base::ReadFile(root_ + "/control.log").value_or("");
    token_ = *token;
  }

  base::Json MacState() const {
    base::Json j = base::Json::parse(base::ReadFile(std::getenv("SIMMAC_STATE")).value_or("{}"), nullptr, false);
    if (j.is_discarded()) return base::Json::object();
    j.erase("calls");
    j.erase("faults");
    return j;
  }
  void SetFaults(base::Json faults) {
    base::Json j = base::Json::parse(base::ReadFile(std::getenv("SIMMAC_STATE")).value_or("{}"), nullptr, false);
    if (j.is_discarded()) j = base::Json::object();
    j["faults"] = std::move(faults);
    ASSERT_TRUE(base::WriteFileAtomic(std::getenv("SIMMAC_STATE"), base::EncodeFile(j), 0644));
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> auth() const { return {"Authorization: Bearer " + token_}; }
  base::Json getJSON(std::string_view path) {
    Reply r = Fetch({"GET", url(path), auth()});
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    auto doc = base::DecodeStrict(r.body);
    return doc ? *doc : base::Json();
  }
  Reply post(std::string_view path, const std::string& key) {
    auto h = auth();
    h.push_back("Idempotency-Key: " + key);
    return Fetch({"POST", url(path), h});
  }
  base::Json finished(const std::string& id) {
    for (int i = 0; i < 2400; ++i) {
      base::Json op = getJSON("/api/v1/operations/" + id);
      if (op.value("state", "") != "running") return op;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "operation " << id << " did not finish\n" << base::ReadFile(root_ + "/helper.log").value_or("");
    return {};
  }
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

  std::string bin_, root_, config_, socket_, token_;
  uint16_t port_ = 0;
  base::Json before_;
  int helper_ = 0, control_ = 0;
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
  EXPECT_EQ(Fetch({"POST", url("/api/v1/gateway/start"), [&] { auto h = auth(); h.push_back("Idempotency-Key: e2e-start"); return h; }()}).status, 202);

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
