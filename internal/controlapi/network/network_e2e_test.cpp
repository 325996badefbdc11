// The same-LAN DHCP take-over for real on the simulated Mac, driven over HTTP against the real
// nimbrel-control, which carries every Mac change and probe to the real nimbrel-helper. The LAN is a
// bridge in the device namespace joining the Mac's en0, the LAN device and a router namespace whose
// real dnsmasq stands in for the router's DHCP server; the gateway runs the real dnsmasq and the
// stand-in proxy core.
//
// Where the gateway action endpoints are not part of the build, the test starts and stops the
// gateway through the helper itself and records the action's completion with the same entry points
// the gateway actions use (updateRecovery, recordGatewayStopped) on the service's store folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/process/child.h"
#include "testing/rig/product_fixture.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Call;
using testing::Fetch;
using testing::Reply;
using ::testing::HasSubstr;

constexpr const char* kPolicy = R"({
  "devices": [
    {"id": "tv", "mac": "aa:bb:cc:dd:ee:01", "ipv4": "192.168.1.100", "profile": "family"},
    {"id": "phone", "mac": "aa:bb:cc:dd:ee:02", "ipv4": "192.168.1.10", "profile": "family"}
  ],
  "profiles": [{"id": "family", "default_policies": ["DIRECT"], "rules": []}],
  "rule_sets": [],
  "templates": []
}
)";

// The take-over configuration: the Mac's Wi-Fi en0 (192.168.1.23 from the router 192.168.1.1)
// becomes the LAN's gateway at 192.168.1.2.
void TakeOverConfig(std::string& cfg) {
  auto set = [&](const char* section, const char* key, const char* value) { rig::SetConfigValue(cfg, section, key, value); };
  set("gateway", "mode", "\"same_wifi_dhcp\"");
  set("gateway", "interface", "\"en0\"");
  set("gateway", "lan_ip", "\"192.168.1.2\"");
  set("gateway", "upstream_interface", "\"en0\"");
  set("dhcp", "range_start", "\"192.168.1.100\"");
  set("dhcp", "range_end", "\"192.168.1.200\"");
  set("dns", "listen", "\"192.168.1.2\"");
  set("transparent", "mode", "\"tun\"");
  set("transparent", "mac_tun_ipv6", "false");
  // The gateway checks the TUN's routes on the Mac within 300 ms a try, more than the sanitised
  // simulated Mac can answer in on a busy machine; without auto-route there is nothing to check.
  set("transparent", "tun_auto_route", "false");
  set("local_system_dns", "enabled", "false");
}

class SameWiFiE2E : public rig::ProductFixture {
 protected:
  SameWiFiE2E()
      : ProductFixture({.name = "samewifi",
                        .device_policy_text = kPolicy,
                        .sample_links = false,
                        // Read by every core the helper starts; a test writes it to make the core refuse something.
                        .stubcore_control = true,
                        .env = {{"STUBCORE_SERVE_MIXED", "1"}},
                        .edit_config = TakeOverConfig,
                        .prepare = [this] { BuildLAN(); }}) {}

  // The LAN: en0 keeps the gateway address on the wire; the simulated Mac reports what its
  // service is set to. The device namespace bridges en0's peer, the device and the router.
  void BuildLAN() {
    std::filesystem::create_directories(root_ + "/sock");
    ::chmod((root_ + "/sock").c_str(), 0755);
    std::string dev = "ip netns exec " + rig::DeviceNetns() + " ";
    std::string rtr = "ip netns exec " + router_ + " ";
    Shell("ip addr flush dev en0 && ip addr add 192.168.1.2/24 dev en0 && ip link set en0 up");
    Shell(dev + "ip link add br0 type bridge && " + dev + "ip link set eth0 master br0 && " + dev +
          "ip link set br0 address aa:bb:cc:dd:ee:01 && " + dev + "ip link set eth0 up && " + dev + "ip link set br0 up");
    Shell("ip netns add " + router_);
    Shell(dev + "ip link add rport type veth peer name rtr0 && " + dev + "ip link set rtr0 netns " + router_ + " && " +
          dev + "ip link set rport master br0 && " + dev + "ip link set rport up");
    Shell(rtr + "ip link set lo up && " + rtr + "ip link set rtr0 address aa:bb:cc:dd:ee:02 && " + rtr +
          "ip addr add 192.168.1.1/24 dev rtr0 && " + rtr + "ip link set rtr0 up");
  }

  void TearDown() override {
    if (root_.empty()) return;
    StopRouterDHCP();
    if (control_ > 0) (void)process::StopPID(control_, 5s);
    control_ = 0;
    if (helper_ > 0) {
      // A test that failed half-way leaves no gateway running behind it.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
      (void)HelperClient(socket_).Run(ctx, "stop", config_);
      cancel();
    }
    ProductFixture::TearDown();
    (void)std::system(("ip netns del " + router_ + " 2>/dev/null").c_str());
    // The next test of this rig builds its LAN bridge again.
    (void)std::system(("ip netns exec " + rig::DeviceNetns() + " ip link del br0 2>/dev/null").c_str());
  }

  // The simulated Mac's last commands, for failure messages.
  std::string LastCalls() const {
    auto calls = base::SplitLines(base::ReadFile(std::string(std::getenv("SIMMAC_STATE")) + ".calls").value_or(""));
    std::string out;
    for (size_t i = calls.size() > 15 ? calls.size() - 15 : 0; i < calls.size(); ++i) out += calls[i] + "\n";
    return out;
  }

  void StartRouterDHCP() {
    size_t logged = base::ReadFile(root_ + "/router-dnsmasq.log").value_or("").size();
    auto pid = process::StartDetachedWithLog(
        root_ + "/router-dnsmasq.log", "ip",
        {"netns", "exec", router_, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
         "--interface=rtr0", "--bind-interfaces", "--dhcp-range=192.168.1.50,192.168.1.90,255.255.255.0,1h",
         "--no-ping", "--leasefile-ro", "--user=root", "--group=root", "--log-facility=-"});
    ASSERT_TRUE(pid) << pid.error().Message();
    routerDHCP_ = *pid;
    // Wait until it answers on the LAN rather than for a fixed time.
    for (int i = 0; i < 400; ++i) {
      std::string log = base::ReadFile(root_ + "/router-dnsmasq.log").value_or("");
      if (log.size() > logged && log.find("DHCP, IP range", logged) != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  void StopRouterDHCP() {
    if (routerDHCP_ > 0) (void)process::StopPID(routerDHCP_, 3s);
    routerDHCP_ = 0;
  }

  Reply Do(std::string method, std::string_view path, std::string body = "") {
    std::vector<std::string> headers{"Authorization: Bearer " + token_};
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return Fetch({std::move(method), "http://127.0.0.1:" + std::to_string(port_) + std::string(path), headers, body});
  }
  static Json Body(const Reply& r) { return Json::parse(r.body, nullptr, false); }
  std::string Stage() { return Body(Do("GET", "/api/v1/recovery"))["stage"]; }

  // A gateway action through its endpoint when the build has one, else through the helper with the
  // action's completion recorded as the gateway actions record it.
  void GatewayAction(const std::string& action) {
    Reply r = Do("POST", "/api/v1/gateway/" + action);
    if (r.status != 501) {
      ASSERT_EQ(r.status, 202) << r.body;
      std::string id = Body(r).value("id", "");
      std::string state = "running";
      for (int i = 0; i < 1200 && state == "running"; ++i) {
        std::this_thread::sleep_for(50ms);
        state = Body(Do("GET", "/api/v1/operations/" + id)).value("state", "running");
      }
      ASSERT_EQ(state, "succeeded") << Do("GET", "/api/v1/operations/" + id).body;
      return;
    }
    HelperClient client(socket_);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
    base::Status st = client.Run(ctx, action, config_);
    cancel();
    ASSERT_TRUE(st.ok()) << st.error().Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("")
                         << base::ReadFile(root_ + "/runtime/logs/mihomo.log").value_or("") << LastCalls();
    Store store(root_ + "/store");
    if (action == "start") {
      ASSERT_TRUE(updateRecovery(store, [](RecoveryState& rec) {
                    rec.Topology = "same_wifi_dhcp";
                    rec.Stage = "gateway_active";
                    rec.ClientValidationSkipped = false;
                    rec.Required = true;
                    return true;
                  }).ok());
    } else {
      ASSERT_TRUE(recordGatewayStopped(store, "same_wifi_dhcp").ok());
    }
  }

  std::string router_ = "nimbrel-router-" + std::to_string(::getpid());
  int routerDHCP_ = 0;
};

TEST_F(SameWiFiE2E, TakeOverAndGiveBackOverHTTP) {
  NIMBREL_REQUIRE_RIG();
  std::string dev = "ip netns exec " + rig::DeviceNetns() + " ";
  std::string rtr = "ip netns exec " + router_ + " ";

  // Discovery of the Mac's network.
  Reply found = Do("GET", "/api/v1/network/discovery");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(Body(found)["network_service"], "Wi-Fi");
  EXPECT_EQ(Body(found)["ipv4"], "192.168.1.23");
  EXPECT_EQ(Body(Do("GET", "/api/v1/network/discovery?service=Wi-Fi%20%22%C3%A9%22"))["error"]["code"],
            "network_discovery_failed");
  Json defaults = Body(Do("GET", "/api/v1/network/defaults?mode=same_wifi_dhcp"));
  EXPECT_EQ(defaults["dhcp_range_start"], "192.168.1.100") << defaults.dump();
  Json plan = Body(Do("GET", "/api/v1/gateway/plan"));
  EXPECT_THAT(plan["blockers"].dump(), HasSubstr("Mac IPv4 192.168.1.23 differs from configured gateway.lan_ip 192.168.1.2"));

  // Prepare, then the fixed IPv4.
  Reply prepared = Do("POST", "/api/v1/recovery/prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  Reply fixed = Do("POST", "/api/v1/network/apply-static");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(Body(Do("GET", "/api/v1/network/discovery"))["ipv4"], "192.168.1.2");

  // The router's DHCP still answers, then it is switched off.
  StartRouterDHCP();
  Reply competing = Do("POST", "/api/v1/network/dhcp-probe");
  EXPECT_EQ(competing.status, 409) << competing.body << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_EQ(Body(competing)["error"]["message"], "DHCP server is still answering: 192.168.1.1");
  EXPECT_EQ(Stage(), "mac_static");
  StopRouterDHCP();
  Reply quiet = Do("POST", "/api/v1/network/dhcp-probe");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(Stage(), "router_dhcp_disabled_confirmed");

  ASSERT_NO_FATAL_FAILURE(GatewayAction("start"));
  EXPECT_EQ(Stage(), "gateway_active");

  // The device and its neighbour (the router's namespace, now an ordinary client) take leases; only
  // the device asks the gateway's DNS and goes through the proxy core.
  Shell(dev + "busybox udhcpc -i br0 -n -q -t 5 -T 2 -s /bin/true >/dev/null 2>&1");
  Shell(rtr + "busybox udhcpc -i rtr0 -n -q -t 5 -T 2 -s /bin/true >/dev/null 2>&1");
  Shell(dev + "ip addr replace 192.168.1.100/24 dev br0");
  Shell(dev + "busybox nslookup example.com 192.168.1.2 >/dev/null 2>&1 || true");
  Shell(dev + "bash -c 'exec 3<>/dev/tcp/192.168.1.2/7890; printf \"CONNECT example.com:443 HTTP/1.1\\r\\n\\r\\n\" >&3; "
              "timeout 5 cat <&3 >/dev/null' || true");

  const std::string confirmed = R"(,"gateway_dns_confirmed":true,"no_explicit_proxy_confirmed":true})";
  Reply neighbour = Do("POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.10")" + confirmed);
  EXPECT_EQ(neighbour.status, 422) << neighbour.body;
  EXPECT_EQ(Body(neighbour)["error"]["message"], "DNS query evidence from 192.168.1.10 was not found")
      << base::ReadFile(root_ + "/runtime/logs/dnsmasq.log").value_or("");
  Reply device = Do("POST", "/api/v1/recovery/client-validated", R"({"client_ipv4":"192.168.1.100")" + confirmed);
  EXPECT_EQ(device.status, 200) << device.body << base::ReadFile(root_ + "/runtime/logs/mihomo.log").value_or("");
  EXPECT_EQ(Stage(), "client_validated");

  ASSERT_NO_FATAL_FAILURE(GatewayAction("stop"));
  EXPECT_EQ(Stage(), "gateway_stopped_waiting_router_dhcp");

  // The router's DHCP comes back; the Mac goes back to automatic DHCP.
  StartRouterDHCP();
  Reply restored = Do("POST", "/api/v1/recovery/router-restored");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Body(restored)["dhcp_servers"], Json::parse(R"(["192.168.1.1"])"));
  Reply back = Do("POST", "/api/v1/network/restore-dhcp");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Stage(), "complete");
  StopRouterDHCP();

  EXPECT_EQ(MacState().dump(2), before_.dump(2));
}

// A profile whose configuration the core's test passes but whose start the core refuses, applied to
// the running take-over gateway: the transaction puts the configuration back and starts the previous
// gateway again, the LAN keeps its gateway, and the recovery view says what happened.
TEST_F(SameWiFiE2E, AProfileTheCoreRefusesAtStartRollsBackToTheRunningGateway) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_EQ(Do("POST", "/api/v1/recovery/prepare").status, 200);
  ASSERT_EQ(Do("POST", "/api/v1/network/apply-static").status, 200);
  Reply quiet = Do("POST", "/api/v1/network/dhcp-probe");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  ASSERT_NO_FATAL_FAILURE(GatewayAction("start"));
  ASSERT_EQ(Stage(), "gateway_active");

  const std::string marker = "refused-at-start";
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/stubcore.json", Json{{"refuse_run", marker}}.dump(), 0644));
  const std::string profile = "proxies:\n  - {name: " + marker + ", type: direct}\n"
                              "proxy-groups:\n  - {name: Auto, type: select, proxies: [" + marker + "]}\n"
                              "rules:\n  - MATCH,Auto\n";
  std::vector<std::string> headers{"Authorization: Bearer " + token_, "Content-Type: multipart/form-data; boundary=B"};
  Reply uploaded = Fetch({"POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/sources", headers,
                          "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"refused.yaml\"\r\n\r\n" +
                              profile + "\r\n--B--\r\n"});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;
  const std::string id = Body(uploaded)["id"];

  const std::string configBefore = base::ReadFile(config_).value_or("");
  const Json statusBefore = Body(Do("GET", "/api/v1/overview"))["status"];
  ASSERT_EQ(statusBefore["gateway"], "running") << statusBefore.dump();
  std::string revision = Body(Do("GET", "/api/v1/sources"))["revision"];
  headers = {"Authorization: Bearer " + token_, "If-Match: \"" + revision + "\""};
  // The apply fails its reload, restores the configuration and starts the previous gateway again
  // before it answers: under load that alone can outlast the usual 20 s.
  Call apply{"POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/sources/" + id + "/apply", headers};
  apply.timeoutMillis = 120000;
  Reply applied = Fetch(apply);
  ASSERT_EQ(applied.status, 409) << applied.body << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_EQ(Body(applied)["error"]["code"], "profile_reload_failed");
  const std::string message = Body(applied)["error"]["message"];
  EXPECT_THAT(message, HasSubstr("apply profile reload failed"));
  EXPECT_THAT(message, HasSubstr("previous config restored; previous running gateway preserved or restored"));

  // The configuration is byte for byte the old one, the refused profile file is gone, and the
  // previous gateway runs again without the refused profile.
  EXPECT_EQ(base::ReadFile(config_).value_or(""), configBefore);
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/data"))
    EXPECT_FALSE(e.path().filename().string().starts_with("imported-profile-")) << e.path();
  const Json statusAfter = Body(Do("GET", "/api/v1/overview"))["status"];
  EXPECT_EQ(statusAfter["gateway"], "running") << statusAfter.dump();
  EXPECT_EQ(statusAfter["dhcp"], statusBefore["dhcp"]);
  EXPECT_EQ(statusAfter["ipv4_takeover"], "ready");
  EXPECT_THAT(base::ReadFile(root_ + "/runtime/mihomo.yaml").value_or(""), ::testing::Not(HasSubstr(marker)));

  // The recovery view: still the active take-over stage, with the reload's note.
  Json recovery = Body(Do("GET", "/api/v1/recovery"));
  EXPECT_EQ(recovery["stage"], "gateway_active");
  EXPECT_EQ(recovery["required"], true);
  EXPECT_THAT(recovery.value("recovery_notes", ""),
              HasSubstr("gateway reload failed; previous config and healthy gateway restored; DHCP takeover stage "
                        "preserved: apply profile reload failed"))
      << recovery.dump();

  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/stubcore.json", "{}", 0644));
  ASSERT_NO_FATAL_FAILURE(GatewayAction("stop"));
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
