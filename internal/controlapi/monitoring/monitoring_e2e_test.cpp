// The recovery monitor against a gateway really running on the simulated Mac: the real root helper
// behind its socket, the stand-in core and dnsmasq, and the control service served in this process
// with the helper client as its runner. The core is killed with SIGKILL; the monitor notices within
// its cadence and restarts it through the helper under an automatic operation.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/gateway/gateway.h"
#include "internal/process/child.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"
#include "testing/rig/product_fixture.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// The helper's socket takes no group, so the Mac's admin group is not needed; the control service
// is served in this process, after the test has started the helper and the gateway.
class MonitoringE2E : public rig::ProductFixture {
 protected:
  MonitoringE2E()
      : ProductFixture({.name = "monitoring",
                        .admin_group = false,
                        .device_policy = false,
                        .helper_flags = {"--socket-group="},
                        .start_helper = false,
                        .start_control = false}) {}

  void TearDown() override {
    if (!root_.empty()) {
      server_.Stop();
    }
    ProductFixture::TearDown();
  }

  void StartControl() {
    Options o;
    o.ConfigPath = config_;
    o.StoreDir = root_ + "/store";
    o.Runner = std::make_shared<HelperClient>(socket_);
    o.Routes.push_back(MonitoringRoutes());
    server_.Start(std::move(o));
  }

  int64_t CorePID() {
    auto cfg = config::LoadRuntime(config_);
    if (!cfg) return 0;
    auto st = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
    return st ? st->state.PIDMihomo : 0;
  }

  // The automatic restart operations in the store, oldest first.
  std::vector<Operation> AutoRestarts() {
    std::vector<Operation> out;
    if (auto ops = server_->store->Operations(0); ops) {
      for (const Operation& o : *ops) {
        if (o.ID.starts_with("auto-restart-mihomo-")) out.insert(out.begin(), o);
      }
    }
    return out;
  }

  testing::Reply Get(const std::string& path) {
    return server_.Call("GET", path);
  }

  testing::ServedServer server_;
};

TEST_F(MonitoringE2E, KilledCoreIsRestartedThroughTheHelper) {
  NIMBREL_REQUIRE_RIG();
  StartHelper();
  HelperClient client(socket_);
  auto started = client.Run(base::Background(), "start", config_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  StartControl();

  int64_t before = CorePID();
  ASSERT_GT(before, 0);
  // Healthy: the monitor stays idle.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "idle");

  ASSERT_EQ(::kill(static_cast<pid_t>(before), SIGKILL), 0);
  auto killedAt = std::chrono::steady_clock::now();

  // Within one cadence (5 s) plus the restart itself, an automatic operation has run and succeeded.
  std::string opID;
  base::Json op;
  for (int i = 0; i < 1200; ++i) {
    if (auto ops = server_->store->Operations(0); ops) {
      for (const Operation& o : *ops) {
        if (o.ID.starts_with("auto-restart-mihomo-")) opID = o.ID;
      }
    }
    if (!opID.empty()) {
      testing::Reply r = Get("/api/v1/operations/" + opID);
      op = base::Json::parse(r.body, nullptr, false);
      if (op.is_object() && op["state"] != "running") break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(opID.empty()) << "no automatic restart; recovery " << ToJson(server_->mihomoRecovery.snapshot()).dump();
  EXPECT_TRUE(textmatch::Matches(opID, "auto-restart-mihomo-[0-9a-f]{16}")) << opID;
  EXPECT_EQ(op["kind"], "restart-mihomo");
  EXPECT_EQ(op["state"], "succeeded") << op.dump() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 60s);

  int64_t after = CorePID();
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  EXPECT_TRUE(process::IsAlive(static_cast<int>(after)));

  // Two healthy evaluations later the state is back to idle.
  bool idle = false;
  for (int i = 0; i < 600 && !idle; ++i) {
    idle = server_->mihomoRecovery.snapshot().State == "idle";
    if (!idle) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle) << ToJson(server_->mihomoRecovery.snapshot()).dump();
  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  auto status = gateway::New(*cfg).Status(base::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Mihomo.starts_with("running")) << status->Mihomo;
}

// A core whose controller refuses connections while its process runs: restarted at the second
// refusing evaluation in a row; when the restarted core refuses too, the monitor gives up ("failed")
// and starts no second restart.
TEST_F(MonitoringE2E, RefusingControllerIsRestartedOnceThenLeftFailed) {
  NIMBREL_REQUIRE_RIG();
  std::string control = root_ + "/control.json";
  ASSERT_TRUE(base::WriteFileAtomic(control, "{}", 0644));
  ::setenv("STUBCORE_CONTROL", control.c_str(), 1);  // inherited by the helper and the cores it starts
  StartHelper();
  HelperClient client(socket_);
  auto started = client.Run(base::Background(), "start", config_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  StartControl();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "idle");

  ASSERT_TRUE(base::WriteFileAtomic(control, R"({"api_refuse": true})", 0644));
  bool observed = false, failed = false;
  for (int i = 0; i < 1800 && !failed; ++i) {
    MihomoRecoveryStatus st = server_->mihomoRecovery.snapshot();
    if (st.State == "observing") {
      observed = true;
      EXPECT_EQ(st.Reason, "controller_refused");
      EXPECT_TRUE(AutoRestarts().empty());  // the first refusal alone starts nothing
    }
    failed = st.State == "failed";
    if (!failed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(observed);
  ASSERT_TRUE(failed) << ToJson(server_->mihomoRecovery.snapshot()).dump();
  // The monitor hears of the restart's end just before its record is written as finished.
  std::vector<Operation> ops = AutoRestarts();
  for (int i = 0; i < 200 && ops.size() == 1 && ops[0].State == "running"; ++i) {
    std::this_thread::sleep_for(50ms);
    ops = AutoRestarts();
  }
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Kind, "restart-mihomo");
  EXPECT_NE(ops[0].State, "running");
  // Later evaluations leave it failed and restart nothing more.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "failed");
  EXPECT_EQ(AutoRestarts().size(), 1u);
  ::unsetenv("STUBCORE_CONTROL");
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
