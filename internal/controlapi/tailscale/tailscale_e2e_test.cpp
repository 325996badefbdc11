// The Tailscale endpoints for real on the simulated Mac: the real nimbrel-control asks the Mac's
// Tailscale client (the simulated Mac's stand-in at its Homebrew path) and carries the settings
// transactions to the real nimbrel-helper, which reloads a running gateway (real dnsmasq, stand-in
// proxy core) with the Tailscale outbound in its rendered configuration.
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TailscaleE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::InRig()) return;
    bin_ = std::getenv("NIMBREL_BINARY_DIR");
    std::string src = std::getenv("NIMBREL_SOURCE_DIR");
    char tmpl[] = "/run/nimbrel-tailscale-e2e-XXXXXX";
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
  base::Json SimState() const {
    base::Json j = base::Json::parse(base::ReadFile(std::getenv("SIMMAC_STATE")).value_or("{}"), nullptr, false);
    return j.is_discarded() ? base::Json::object() : j;
  }
  void SetSim(const std::function<void(base::Json&)>& edit) {
    base::Json j = SimState();
    edit(j);
    ASSERT_TRUE(base::WriteFileAtomic(std::getenv("SIMMAC_STATE"), base::EncodeFile(j), 0644));
  }
  std::string revision() { return getJSON("/api/v1/tailscale")["revision"]; }
  Reply putSettings(const base::Json& body, const std::string& id) {
    auto h = auth();
    h.push_back("If-Match: \"" + revision() + "\"");
    h.push_back("X-Nimbrel-Operation-ID: " + id);
    return Fetch({"PUT", url("/api/v1/tailscale"), h, base::Marshal(body)});
  }
  Reply forget() {
    auto h = auth();
    h.push_back("If-Match: " + revision());
    return Fetch({"POST", url("/api/v1/tailscale/forget-identity"), h});
  }
  static base::Json json(const Reply& r) { return base::DecodeStrict(r.body).value_or(base::Json()); }

  std::string bin_, root_, config_, socket_, token_;
  uint16_t port_ = 0;
  base::Json before_;
  int helper_ = 0, control_ = 0;
};


TEST_F(TailscaleE2E, DiscoveryListsThePeersAndWithstandsABadClient) {
  NIMBREL_REQUIRE_RIG();
  // The Mac already sends one of the offered subnets into another tunnel interface.
  SetSim([](base::Json& s) {
    s["routes"]["inet"].push_back({{"destination", "192.168.77.0/24"}, {"gateway", "link#21"}, {"interface", "utun5"},
                                   {"flags", "UCS"}, {"expire", ""}});
  });
  // On a loaded machine the client may miss its 3 s now and then: a few tries, each within the limit.
  auto discover = [&](bool wantLive) {
    base::Json d;
    for (int i = 0; i < 5; ++i) {
      d = getJSON("/api/v1/tailscale/discovery");
      if (d.value("error", "") != "local Tailscale status timed out" || !wantLive) break;
    }
    return d;
  };
  base::Json live = discover(true);
  EXPECT_EQ(live["available"], true);
  EXPECT_EQ(live["backend_state"], "Running");
  EXPECT_EQ(live["tailnet_name"], "office@example.com");
  EXPECT_EQ(live["self"]["name"], "office-mac");
  std::vector<std::string> names;
  for (const auto& p : live["peers"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"exit-sg", "home-router", "laptop"}));
  EXPECT_EQ(live["peers"][1]["subnet_routes"], (base::Json{"10.20.0.0/16", "192.168.77.0/24"}));
  EXPECT_EQ(live["subnet_route_conflicts"],
            (base::Json::array({{{"route", "192.168.77.0/24"}, {"interface", "utun5"}, {"peer_id", "nRouter"},
                                 {"peer_name", "home-router"}}})));

  // Whatever the client does wrong, the answer is the last good one, marked, within the limit.
  struct Case {
    std::string name;
    std::function<void(base::Json&)> edit;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not JSON", [](base::Json& s) { s["tailscale"]["output"] = "Logged out.\n"; }, "parse local Tailscale status: "},
      {"4 MiB + 1", [](base::Json& s) { s["tailscale"]["pad_to"] = 4194305; }, "local Tailscale status exceeded 4194304 bytes"},
      {"hangs", [](base::Json& s) { s["faults"] = base::Json::array({{{"command", "tailscale"}, {"hang", true}}}); },
       "local Tailscale status timed out"},
      {"service down", [](base::Json& s) { s["tailscale"]["running"] = false; },
       "local Tailscale status failed: failed to connect to local Tailscale service; is Tailscale running?"},
  };
  const base::Json good = SimState()["tailscale"];
  for (const auto& c : cases) {
    SetSim([&](base::Json& s) {
      s["tailscale"] = good;
      s["faults"] = base::Json::array();
      c.edit(s);
    });
    base::Json cached;
    for (int i = 0; i < 5; ++i) {
      auto began = std::chrono::steady_clock::now();
      cached = getJSON("/api/v1/tailscale/discovery");
      EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name;
      if (c.name == "hangs" || cached.value("error", "") != "local Tailscale status timed out") break;
    }
    EXPECT_EQ(cached["cached"], true) << c.name;
    EXPECT_EQ(cached["backend_state"], "Unavailable") << c.name;
    EXPECT_THAT(cached.value("error", ""), StartsWith(c.error)) << c.name;
    EXPECT_EQ(cached["peers"].size(), 3u) << c.name;
    EXPECT_EQ(cached["subnet_route_conflicts"].size(), 1u) << c.name;
  }
  SetSim([&](base::Json& s) {
    s["tailscale"] = good;
    s["faults"] = base::Json::array();
  });
  // The unknown fields of a newer client are passed over.
  SetSim([](base::Json& s) { s["tailscale"]["status"]["FutureField"] = {{"x", 1}}; });
  EXPECT_FALSE(discover(true).contains("cached"));
}

TEST_F(TailscaleE2E, SavingWithAKeyReloadsTheGatewayAndTheIdentityGoesOnlyWhenStopped) {
  NIMBREL_REQUIRE_RIG();
  Reply started = post("/api/v1/gateway/start", "ts-start");
  ASSERT_EQ(started.status, 202) << started.body;
  base::Json done = finished("ts-start");
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << base::ReadFile(root_ + "/helper.log").value_or("");

  const std::string key = root_ + "/data/tailscale-auth-key";
  Reply saved = putSettings({{"enabled", true}, {"hostname", "Office-Gate"}, {"allow_mac", true},
                             {"auth_key", "tskey-e2e-0123456789"}},
                            "ts-save");
  ASSERT_EQ(saved.status, 200) << saved.body << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_THAT(saved.body, Not(HasSubstr("tskey-e2e")));
  base::Json answer = json(saved);
  EXPECT_EQ(answer["settings"]["hostname"], "office-gate");
  EXPECT_EQ(answer["auth_key_present"], true);
  EXPECT_EQ(answer["runtime_state"], "available_on_demand");
  EXPECT_EQ(base::ReadFile(key).value_or(""), "tskey-e2e-0123456789\n");
  struct stat st{};
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  base::Json op = getJSON("/api/v1/operations/ts-save");
  EXPECT_EQ(op["state"], "succeeded") << op.dump();
  EXPECT_EQ(op["kind"], "apply-tailscale");

  // The reloaded gateway runs the configuration with the Tailscale outbound.
  std::string rendered = base::ReadFile(root_ + "/runtime/mihomo.yaml").value_or("");
  EXPECT_THAT(rendered, HasSubstr("nimbrel/tailscale"));
  EXPECT_THAT(rendered, HasSubstr("type: tailscale"));
  EXPECT_EQ(getJSON("/api/v1/menubar")["gateway"], "running");
  for (const char* log : {"/control.log", "/helper.log", "/store/operations/ts-save.json"})
    EXPECT_THAT(base::ReadFile(root_ + log).value_or(""), Not(HasSubstr("tskey-e2e"))) << log;

  // The identity stays while Tailscale is on and while the gateway runs.
  std::filesystem::create_directories(root_ + "/data/tailscale");
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/data/tailscale/tailscaled.state", "{}", 0600));
  Reply inUse = forget();
  EXPECT_EQ(inUse.status, 409) << inUse.body;
  EXPECT_EQ(json(inUse)["error"]["code"], "tailscale_identity_in_use");
  ASSERT_EQ(putSettings({{"enabled", false}}, "ts-off").status, 200);
  Reply running = forget();
  EXPECT_EQ(running.status, 409) << running.body;
  EXPECT_THAT(json(running)["error"].value("message", ""), HasSubstr("must be stopped"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/data/tailscale/tailscaled.state"));

  Reply stop = post("/api/v1/gateway/stop", "ts-stop");
  ASSERT_EQ(stop.status, 202) << stop.body;
  ASSERT_EQ(finished("ts-stop")["state"], "succeeded");
  Reply forgotten = forget();
  ASSERT_EQ(forgotten.status, 200) << forgotten.body;
  EXPECT_EQ(json(forgotten)["identity_present"], false);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/tailscale"));
  EXPECT_EQ(base::ReadFile(key).value_or(""), "tskey-e2e-0123456789\n") << "the key stays";
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
