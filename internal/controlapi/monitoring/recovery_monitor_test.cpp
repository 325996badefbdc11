// The recovery monitor inside a served control service, with the gateway's status and the privileged
// runner replaced: what it restarts, when, under which operation, and what it leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/monitoring/monitoring_test_util.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/state.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

class fakeRunner : public ActionRunner {
 public:
  base::Status Run(const base::Context& ctx, std::string_view action, const std::string&) override {
    gateway::ReportProgress(ctx, "stopping_mihomo");
    {
      std::lock_guard lock(mu);
      actions.emplace_back(action);
    }
    while (hold.load() && !ctx.Done()) std::this_thread::sleep_for(5ms);
    if (fail) return base::New("restart refused by the helper");
    if (onRun) return onRun();
    return {};
  }
  base::Status StartPolicyWorkspace(const base::Context&, const std::string&, const PolicyWorkspaceInput&) override {
    return base::New("not here");
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu);
    return actions;
  }
  std::mutex mu;
  std::vector<std::string> actions;
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
  std::function<base::Status()> onRun;
};

class RecoveryMonitorTest : public MonitoringTest {
 protected:
  void Start() {
    WriteConfig();
    if (!runner_) runner_ = std::make_shared<fakeRunner>();
    MonitoringOptions o;
    o.RecoveryInterval = 20ms;
    // Probed at least once per evaluation, at most twice.
    o.LifecycleInProgress = [this](const config::Config&) -> base::Result<bool> {
      std::lock_guard lock(mu_);
      ++probes_;
      return locked_.load();
    };
    o.GatewayStatus = [this](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
      std::lock_guard lock(mu_);
      return status_;
    };
    Options opts;
    opts.ConfigPath = configPath();
    opts.StoreDir = dir_ + "/store";
    opts.Runner = runner_;
    opts.Routes.push_back(MonitoringRoutes(o));
    // What the gateway's own status says after the helper's answer was lost.
    server_.Start(std::move(opts), [this](Server& s) {
      s.gatewayStatus = [this](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
        std::lock_guard lock(mu_);
        return status_;
      };
    });
  }
  void SetCore(std::string mihomo, std::string error = "") {
    std::lock_guard lock(mu_);
    status_.Gateway = "running";
    status_.RuntimeState = "active";
    status_.Mihomo = std::move(mihomo);
    status_.MihomoError = std::move(error);
  }
  // Waits until at least `n` more evaluations have run.
  void Ticks(int n) {
    int start;
    {
      std::lock_guard lock(mu_);
      start = probes_;
    }
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (probes_ >= start + 2 * n) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the monitor stopped evaluating";
  }
  // The operations once none is running any more (the record is written after the lifecycle is free).
  std::vector<Operation> finishedOperations() {
    for (int i = 0; i < 3000; ++i) {
      auto ops = server_->store->Operations(0);
      if (ops.ok() && std::none_of(ops->begin(), ops->end(), [](const Operation& op) { return op.State == "running"; }))
        return *ops;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "an operation is still running";
    return {};
  }
  void WriteRuntime(int64_t mihomoPID) {
    runtime::State st;
    st.BootSessionID = runtime::CurrentBootSession().value().ID;
    st.StartedAt = base::Now();
    st.PIDMihomo = mihomoPID;
    ASSERT_TRUE(runtime::SaveState(dir_ + "/runtime/state.json", st));
  }
  bool waitState(const std::string& state) {
    for (int i = 0; i < 3000; ++i) {
      if (server_->mihomoRecovery.snapshot().State == state) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::shared_ptr<fakeRunner> runner_;
  std::mutex mu_;
  gateway::Status status_;
  int probes_ = 0;
  std::atomic<bool> locked_{false};
};

TEST_F(RecoveryMonitorTest, VanishedCoreIsRestartedOnceUnderAnAutomaticOperation) {
  SetCore("running (v1.19.0)");
  Start();
  Ticks(3);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "idle");

  runner_->hold = true;
  SetCore("stopped");
  ASSERT_TRUE(waitState("recovering"));
  Ticks(3);  // evaluations while the restart runs change nothing
  EXPECT_EQ(runner_->Actions(), std::vector<std::string>{"restart-mihomo"});
  EXPECT_EQ(server_->mihomoRecovery.snapshot(), (MihomoRecoveryStatus{"recovering", "process_missing", ""}));
  // The in-process lifecycle mutex is held by the restart meanwhile.
  EXPECT_FALSE(server_->lifecycleMu.try_lock());
  SetCore("running (v1.19.0)");
  runner_->hold = false;
  ASSERT_TRUE(waitState("idle"));

  auto ops = finishedOperations();
  ASSERT_EQ(ops.size(), 1u);
  const Operation& op = ops.front();
  EXPECT_TRUE(textmatch::Matches(op.ID, "auto-restart-mihomo-[0-9a-f]{16}")) << op.ID;
  EXPECT_EQ(op.Kind, "restart-mihomo");
  EXPECT_EQ(op.State, "succeeded");
  EXPECT_EQ(op.Phase, "stopping_mihomo");
  testing::Reply got = call("GET", "/api/v1/operations/" + op.ID);
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(server_->lifecycleMu.try_lock());
  server_->lifecycleMu.unlock();
}

TEST_F(RecoveryMonitorTest, FailedRestartIsNotRepeated) {
  SetCore("stopped");
  runner_ = std::make_shared<fakeRunner>();
  runner_->fail = true;
  Start();
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(server_->mihomoRecovery.snapshot().Error, "restart refused by the helper");
  Ticks(5);
  EXPECT_EQ(runner_->Actions().size(), 1u);
  auto ops = finishedOperations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops.front().State, "failed");
  EXPECT_EQ(ops.front().Error, "restart refused by the helper");
}

// The helper restarted the core but its answer never arrived: the outcome is read from the gateway,
// as for a restart the user asked for.
TEST_F(RecoveryMonitorTest, ARestartWhoseAnswerWasLostIsSettledFromTheGateway) {
  std::filesystem::create_directories(dir_ + "/runtime");
  WriteRuntime(100);
  SetCore("stopped");
  runner_ = std::make_shared<fakeRunner>();
  runner_->onRun = [this]() -> base::Status {
    WriteRuntime(200);
    SetCore("running (v1.19.0)");
    return base::Status(base::WithPayload("read unix @->/var/run/nimbrel/helper.sock: i/o timeout",
                                          HelperExchangeLost{}, base::DeadlineExceeded()));
  };
  Start();
  for (int i = 0; i < 3000 && runner_->Actions().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(runner_->Actions().size(), 1u);
  // Back to idle after two healthy evaluations: the restart counted as done, not as failed.
  ASSERT_TRUE(waitState("idle")) << server_->mihomoRecovery.snapshot().Error;
  auto ops = finishedOperations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops.front().State, "succeeded") << ops.front().Error;
}

TEST_F(RecoveryMonitorTest, BusyLifecycleAndOtherHoldersDelayTheRestart) {
  SetCore("running", "Get \"http://127.0.0.1:9090/version\": dial tcp 127.0.0.1:9090: connect: connection refused");
  locked_ = true;  // another process holds the gateway lifecycle lock: nothing is judged
  runner_ = std::make_shared<fakeRunner>();
  runner_->hold = true;
  Start();
  Ticks(4);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "idle");
  server_->lifecycleMu.lock();  // a user action runs in this service
  locked_ = false;
  Ticks(4);
  EXPECT_EQ(server_->mihomoRecovery.snapshot(), (MihomoRecoveryStatus{"observing", "controller_refused", ""}));
  EXPECT_TRUE(runner_->Actions().empty());
  server_->lifecycleMu.unlock();
  ASSERT_TRUE(waitState("recovering"));
  for (int i = 0; i < 2000 && runner_->Actions().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner_->Actions(), std::vector<std::string>{"restart-mihomo"});
  // Still refusing after the restart: failed, and no second restart.
  runner_->hold = false;
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(server_->mihomoRecovery.snapshot().Error, "mihomo remained unhealthy after restart");
  Ticks(3);
  EXPECT_EQ(runner_->Actions().size(), 1u);
}

TEST(RecoveryStage, DHCPTakeOverRestartsOnlyWithTheGatewayActive) {
  config::Config cfg;
  RecoveryState rec;
  cfg.Gateway.Mode = "isolated_lan";
  rec.Stage = "prepared";
  EXPECT_TRUE(mihomoRecoveryStageAllowed(cfg, rec));
  cfg.Gateway.Mode = "same_wifi_dhcp";
  EXPECT_FALSE(mihomoRecoveryStageAllowed(cfg, rec));
  for (std::string stage : {"gateway_active", "client_validated", "client_validation_skipped"}) {
    rec.Stage = stage;
    EXPECT_TRUE(mihomoRecoveryStageAllowed(cfg, rec)) << stage;
  }
}

}  // namespace
}  // namespace nimbrel::controlapi
