// The Tailscale endpoints for real on the simulated Mac: the real nimbrel-control asks the Mac's
// Tailscale client (the simulated Mac's stand-in at its Homebrew path) and carries the settings
// transactions to the real nimbrel-helper, which reloads a running gateway (real dnsmasq, stand-in
// proxy core) with the Tailscale outbound in its rendered configuration.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/rig/product_fixture.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TailscaleE2E : public rig::ProductFixture {
 protected:
  TailscaleE2E() : ProductFixture({.name = "tailscale"}) {}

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
