// The Tailscale endpoints over real loopback HTTP against a served control service, with a
// configuration runner and a local client the test scripts.
#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/controlapi/store/store_test_util.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "internal/gateway/gateway.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

class ScriptedRunner : public ConfigurationRunner {
 public:
  std::mutex mu;
  std::vector<std::string> payloads;
  std::vector<std::string> revisions;
  int forgets = 0;
  Outcome<ProfileApplyResult> next{ProfileApplyResult{"", false, std::nullopt}, {}};
  Outcome<std::string> forget{"", {}};
  std::function<void()> onApply;

  Outcome<std::string> ApplyControlConfig(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {{}, base::New("unused")};
  }
  Outcome<std::string> ApplyDevicePolicy(const Context&, const std::string&, const std::string&, const std::string&) override {
    return {{}, base::New("unused")};
  }
  Outcome<ProfileApplyResult> ApplyProfile(const Context&, const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::string&) override {
    return {{}, base::New("unused")};
  }
  Outcome<ProfileApplyResult> ApplyTailscale(const Context& ctx, const std::string&, const std::string& revision,
                                             const std::string& payload) override {
    gateway::ReportProgress(ctx, "validating_config");
    std::lock_guard lock(mu);
    payloads.push_back(payload);
    revisions.push_back(revision);
    if (onApply) onApply();
    return next;
  }
  Outcome<std::string> ForgetTailscaleIdentity(const Context&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    ++forgets;
    return forget;
  }
};

class TailscaleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string src = std::getenv("NIMBREL_SOURCE_DIR");
    config_ = base::ReadFile(src + "/examples/config.example.yaml").value();
    config_ = textmatch::Replace(config_, "(\\n  file: )\"[^\"]*\"", "$1\"\"");
    config_ = textmatch::Replace(config_, "(\\n  dir: )\"[^\"]*\"", "$1\"" + (dir_ / "runtime") + "\"");
    config_ = textmatch::Replace(config_, "(\\n  auth_key_file: )\"[^\"]*\"", "$1\"" + (dir_ / "data/tailscale-auth-key") + "\"");
    config_ = textmatch::Replace(config_, "(\\n  state_dir: )\"[^\"]*\"", "$1\"" + (dir_ / "data/tailscale") + "\"");
    WriteConfig(false);
    fs::create_directories(dir_ / "runtime");
    fs::create_directories(dir_ / "data/tailscale");

    Options o;
    o.ConfigPath = dir_ / "config.yaml";
    o.StoreDir = dir_ / "store";
    o.ConfigRunner = runner_;
    TailscaleOptions t;
    t.DiscoverTailscale = [this](const base::Context&) -> base::Result<TailscaleDiscoveryResponse> {
      std::lock_guard lock(mu_);
      return discovery_;
    };
    t.FetchTUNRuntime = [](const base::Context&, const config::Config&) -> base::Result<mihomo::TUNRuntimeState> {
      return mihomo::TUNRuntimeState{true, "utun9", {}, {}};
    };
    t.LookupRoute = [](const base::Context&, std::string_view dst) -> base::Result<macosnetwork::RouteSelection> {
      if (dst == "192.168.77.0") return macosnetwork::RouteSelection{"utun3", "", "192.168.77.0/24"};
      return macosnetwork::RouteSelection{"en0", "192.168.1.1", ""};
    };
    o.Routes.push_back(TailscaleRoutes(t));
    server_.Start(std::move(o));
  }
  void TearDown() override {
    server_.Stop();
  }

  void WriteConfig(bool enabled, std::string exitNode = "") {
    std::string c = textmatch::Replace(config_, "(tailscale:\\n  enabled: )false", std::string("$1") + (enabled ? "true" : "false"));
    c = textmatch::Replace(c, "(\\n  exit_node: )\"[^\"]*\"", "$1\"" + exitNode + "\"");
    testutil::Put(dir_ / "config.yaml", c);
  }
  std::string Revision() { return base::Sha256Hex(testutil::Slurp(dir_ / "config.yaml")); }
  Reply call(std::string method, std::string_view path, std::vector<std::string> headers = {}, std::string body = {}) {
    return server_.Call(std::move(method), path, std::move(headers), std::move(body));
  }
  Reply put(const base::Json& body, std::string ifMatch = "-") {
    if (ifMatch == "-") ifMatch = "\"" + Revision() + "\"";
    return call("PUT", "/api/v1/tailscale", {"If-Match: " + ifMatch, "X-Nimbrel-Operation-ID: ts-" + std::to_string(++ops_)},
                base::Marshal(body));
  }
  static base::Json json(const Reply& r) { return base::DecodeStrict(r.body).value_or(base::Json()); }
  static void expectError(const Reply& r, long status, std::string_view code) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(json(r)["error"]["code"], code) << r.body;
  }
  void MarkGatewayRunning() { testutil::Put(dir_ / "runtime/state.json", "{}"); }

  testutil::TempDir dir_;
  std::string config_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::mutex mu_;
  base::Result<TailscaleDiscoveryResponse> discovery_ = base::New("local Tailscale CLI was not found");
  int ops_ = 0;
  testing::ServedServer server_;
};

TEST_F(TailscaleRoutesTest, SettingsShowWhatTheMacHas) {
  Reply off = call("GET", "/api/v1/tailscale");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Header("ETag"), "\"" + Revision() + "\"");
  base::Json j = json(off);
  EXPECT_EQ(j["revision"], Revision());
  EXPECT_EQ(j["runtime_state"], "disabled");
  EXPECT_EQ(j["warnings"], base::Json::array());
  EXPECT_EQ(j["selectable_exit"], false);
  EXPECT_EQ(j["settings"]["peer_cidrs"], base::Json::array());
  EXPECT_EQ(j["settings"].begin().key(), "enabled");

  // Enabled, stopped, no key (an empty file is none), empty state folder: every warning, in order.
  WriteConfig(true, "exit-sg");
  testutil::Put(dir_ / "data/tailscale-auth-key", "");
  j = json(call("GET", "/api/v1/tailscale"));
  EXPECT_EQ(j["runtime_state"], "pending_gateway_start");
  EXPECT_EQ(j["auth_key_present"], false);
  EXPECT_EQ(j["selectable_exit"], true);
  EXPECT_EQ(j["warnings"], (base::Json{"网关启动后生效", "Nimbrel 会在网关启动后主动预热并注册节点；首次访问仍可能需要重试",
                                       "首次连接前需要设置 Auth Key"}));

  testutil::Put(dir_ / "data/tailscale/tailscaled.state", "{}");
  MarkGatewayRunning();
  j = json(call("GET", "/api/v1/tailscale"));
  EXPECT_EQ(j["runtime_state"], "available_on_demand");
  EXPECT_EQ(j["identity_present"], true);
  EXPECT_EQ(j["gateway_active"], true);
  EXPECT_EQ(j["warnings"], base::Json::array());

  testutil::Put(dir_ / "config.yaml", "not a configuration\n");
  expectError(call("GET", "/api/v1/tailscale"), 400, "config_invalid");
}

TEST_F(TailscaleRoutesTest, PutForwardsTheCanonicalRequestAndAnswersTheNewRevision) {
  runner_->onApply = [this] {
    WriteConfig(true);
    runner_->next.value.Revision = Revision();
  };
  const std::string before = Revision();
  // The If-Match without its quotes is taken as well.
  Reply r = put({{"auth_key", "tskey-secret"}, {"enabled", true}, {"hostname", "Gate"}}, before);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("ETag"), "\"" + Revision() + "\"");
  EXPECT_EQ(json(r)["revision"], Revision());
  EXPECT_EQ(json(r)["settings"]["enabled"], true);
  EXPECT_THAT(r.body, Not(HasSubstr("tskey-secret")));
  ASSERT_EQ(runner_->payloads.size(), 1u);
  EXPECT_EQ(runner_->revisions[0], before);
  base::Json payload = *base::DecodeStrict(runner_->payloads[0]);
  EXPECT_EQ(payload.begin().key(), "enabled") << "declaration order";
  EXPECT_EQ(payload["auth_key"], "tskey-secret");
  EXPECT_EQ(payload["hostname"], "Gate") << "normalising is the transaction's";

  base::Json op = json(call("GET", "/api/v1/operations/ts-1"));
  EXPECT_EQ(op["kind"], "apply-tailscale");
  EXPECT_EQ(op["state"], "succeeded");
  EXPECT_THAT(testutil::Slurp(dir_ / "store/operations/ts-1.json"), Not(HasSubstr("tskey-secret")));
}

TEST_F(TailscaleRoutesTest, PutRefusalsBeforeAnyTransaction) {
  expectError(put({{"enabled", true}}, ""), 409, "revision_conflict");
  expectError(put({{"enabled", true}}, "\"" + std::string(64, 'a') + "\""), 409, "revision_conflict");
  expectError(put({{"enabled", true}, {"tailnet", "x"}}), 400, "invalid_request");
  // A body the parser stops in must not come back with the key it holds.
  Reply broken = call("PUT", "/api/v1/tailscale", {"If-Match: " + Revision()}, "{\"auth_key\":\"tskey-leak\x01\"}");
  expectError(broken, 400, "invalid_request");
  EXPECT_THAT(broken.body, Not(HasSubstr("tskey-leak")));
  EXPECT_TRUE(runner_->payloads.empty());

  // With a gateway running: a busy lifecycle, then a route another tunnel already carries.
  MarkGatewayRunning();
  {
    std::unique_lock busy(server_->lifecycleMu);
    expectError(put({{"enabled", true}}), 409, "operation_in_progress");
  }
  Reply conflict = put({{"enabled", true}, {"accept_routes", true}, {"subnet_routes", {"192.168.77.0/24"}}});
  expectError(conflict, 409, "tailscale_route_conflict");
  EXPECT_EQ(json(conflict)["error"]["message"],
            "subnet route 192.168.77.0/24 is already managed by the local Tailscale app on utun3; turn off accepting "
            "subnet routes in the Tailscale app or disconnect it before applying Nimbrel");
  EXPECT_TRUE(runner_->payloads.empty());
  EXPECT_EQ(json(call("GET", "/api/v1/operations"))["operations"].size(), 0u) << "no operation was started";
}

TEST_F(TailscaleRoutesTest, PutWithoutAGatewayDoesNotWaitForTheLifecycle) {
  std::unique_lock busy(server_->lifecycleMu);
  EXPECT_EQ(put({{"enabled", false}}).status, 200);
}

TEST_F(TailscaleRoutesTest, FailedSavesAreSortedByTheirText) {
  struct Case {
    std::string error;
    long status;
    std::string code;
  };
  std::vector<Case> cases = {
      {"config revision conflict", 409, "revision_conflict"},
      {"another gateway lifecycle operation is already running", 409, "operation_in_progress"},
      {"apply Tailscale reload failed: reload start failed after gateway stop: x", 409, "tailscale_reload_failed"},
      {"an auth key is required before the first Tailscale connection", 422, "tailscale_validation_failed"},
  };
  for (const auto& c : cases) {
    runner_->next = {{}, base::New(c.error)};
    Reply r = put({{"enabled", true}});
    expectError(r, c.status, c.code);
    EXPECT_EQ(json(r)["error"]["message"], c.error);
  }
  base::Json op = json(call("GET", "/api/v1/operations/ts-4"));
  EXPECT_EQ(op["state"], "failed");
  EXPECT_EQ(op["error"], "an auth key is required before the first Tailscale connection");

  // A running gateway that was not reloaded is a failure, noted for recovery in the DHCP take-over.
  MarkGatewayRunning();
  runner_->next = {{"r2", false, std::nullopt}, {}};
  Reply r = put({{"enabled", false}});
  expectError(r, 422, "tailscale_validation_failed");
  EXPECT_EQ(json(r)["error"]["message"], "running gateway did not reload the Tailscale configuration");
}

TEST_F(TailscaleRoutesTest, ForgettingTheIdentity) {
  expectError(call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: stale"}), 409, "revision_conflict");
  EXPECT_EQ(runner_->forgets, 0);
  runner_->forget = {"", base::New("gateway must be stopped before forgetting the Tailscale identity")};
  expectError(call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: \"" + Revision() + "\""}), 409,
              "tailscale_identity_in_use");
  runner_->forget = {"", base::New("disable Tailscale before forgetting its local identity")};
  expectError(call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: " + Revision()}), 409,
              "tailscale_identity_in_use");
  runner_->forget = {"", base::New("tailscale.state_dir is not managed by Nimbrel")};
  expectError(call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: " + Revision()}), 422,
              "tailscale_identity_forget_failed");
  {
    std::unique_lock busy(server_->lifecycleMu);
    expectError(call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: " + Revision()}), 409,
                "operation_in_progress");
  }
  runner_->forget = {Revision(), {}};
  Reply ok = call("POST", "/api/v1/tailscale/forget-identity", {"If-Match: " + Revision()});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("ETag"), "\"" + Revision() + "\"");
  EXPECT_EQ(runner_->forgets, 4);
}

TEST_F(TailscaleRoutesTest, DiscoveryFallsBackToTheLastRunningTailnet) {
  // Nothing found, nothing cached.
  Reply none = call("GET", "/api/v1/tailscale/discovery");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body,
            R"({"schema_version":1,"available":false,"magic_dns":false,"peers":[],"subnet_route_conflicts":[],"error":"local Tailscale CLI was not found"})"
            "\n");

  // A stopped client is shown, not kept.
  TailscaleDiscoveryResponse stopped;
  stopped.Available = true;
  stopped.BackendState = "Stopped";
  stopped.TailnetName = "home";
  {
    std::lock_guard lock(mu_);
    discovery_ = stopped;
  }
  EXPECT_EQ(json(call("GET", "/api/v1/tailscale/discovery"))["backend_state"], "Stopped");
  EXPECT_FALSE(fs::exists(dir_ / "store/tailscale-discovery.json"));

  TailscaleDiscoveryResponse running = stopped;
  running.BackendState = "Running";
  TailscaleDiscoveredNode router{"n1", "router", "", {"100.64.0.2"}, true, false, false, {"192.168.77.0/24"}};
  running.Peers = {router, router};
  running.Peers[1].ID = "n2";
  running.Peers[1].Name = "backup";
  {
    std::lock_guard lock(mu_);
    discovery_ = running;
  }
  base::Json live = json(call("GET", "/api/v1/tailscale/discovery"));
  EXPECT_EQ(live["backend_state"], "Running");
  EXPECT_FALSE(live.contains("cached"));
  EXPECT_EQ(live["subnet_route_conflicts"],
            (base::Json::array({{{"route", "192.168.77.0/24"}, {"interface", "utun3"}, {"peer_id", "n1"}, {"peer_name", "router"}}})));
  EXPECT_THAT(testutil::Slurp(dir_ / "store/tailscale-discovery.json"), Not(HasSubstr("subnet_route_conflicts\": [\n")));

  {
    std::lock_guard lock(mu_);
    discovery_ = base::New("local Tailscale status failed: failed to connect\n  to local Tailscale service");
  }
  base::Json cached = json(call("GET", "/api/v1/tailscale/discovery"));
  EXPECT_EQ(cached["available"], true);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_TRUE(cached.contains("cached_at"));
  EXPECT_EQ(cached["backend_state"], "Unavailable");
  EXPECT_EQ(cached["tailnet_name"], "home");
  EXPECT_EQ(cached["error"], "local Tailscale status failed: failed to connect to local Tailscale service");
  EXPECT_EQ(cached["peers"].size(), 2u);
  EXPECT_EQ(cached["subnet_route_conflicts"].size(), 1u) << "computed afresh";
}

}  // namespace
}  // namespace nimbrel::controlapi
