// The control service's sleep-prevention controller with a scripted runner, the direct runner's
// own checks and lease, and the power-management command forms.
#include "internal/controlapi/helperclient/sleep_prevention.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "internal/controlapi/helperclient/direct_runner.h"
#include "testing/soak/soak.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// A lease that can end from either side: the controller ends it through Close, and a test plays
// the helper by delivering an error on `done` directly. Both ways reach whoever waits on Done(),
// and the delivered error tells them apart, being empty for Close.
class FakeLease : public SleepPreventionLease {
 public:
  // The end is announced whatever closeErr holds, so a waiter on Done() wakes even when the close
  // itself reports a failure.
  Status Close() override {
    ++closes;
    done.Deliver(Error());
    return closeErr;
  }
  const LeaseDone& Done() const override { return done; }
  LeaseDone done;
  std::atomic<int> closes{0};
  Error closeErr;
};

// Hands out a new FakeLease per acquire unless `refuse` is set, and can hold the caller inside the
// acquire with `gate`, so a test can act while a change is half done.
class FakeSleepRunner : public SleepPreventionRunner {
 public:
  Result<std::shared_ptr<SleepPreventionLease>> AcquireSleepPrevention(const Context&, const std::string& path) override {
    // Counted before the wait on the gate, so a test polling `acquires` knows the enabling thread
    // is already inside the runner. Counting after the gate would hang those tests, since they
    // open it only once the count has risen.
    ++acquires;
    lastPath = path;
    if (gate) gate->Wait();
    if (refuse) return refuse;
    last = std::make_shared<FakeLease>();
    return std::shared_ptr<SleepPreventionLease>(last);
  }
  std::atomic<int> acquires{0};
  std::string lastPath;
  Error refuse;
  // Null means no waiting; otherwise the acquire blocks until the test closes it.
  std::shared_ptr<LeaseDone> gate;
  // Shared with the controller, so a test can still read `closes` after the controller has let go
  // of the lease.
  std::shared_ptr<FakeLease> last;
};

TEST(SleepPreventionController, OnOffAndTheHelperEndingTheLease) {
  auto runner = std::make_shared<FakeSleepRunner>();
  sleepPreventionController c(runner, "/cfg.yaml");
  EXPECT_EQ(c.Status(), (SleepPreventionStatus{false, false, ""}));

  auto on = c.SetEnabled(base::Background(), true);
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on.value, (SleepPreventionStatus{true, true, ""}));
  EXPECT_EQ(runner->lastPath, "/cfg.yaml");
  // Enabling twice takes no second hold.
  EXPECT_EQ(c.SetEnabled(base::Background(), true).value, (SleepPreventionStatus{true, true, ""}));
  EXPECT_EQ(runner->acquires, 1);

  // Switching off closes the lease without a lease-end text.
  auto lease = runner->last;
  auto off = c.SetEnabled(base::Background(), false);
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off.value, (SleepPreventionStatus{false, false, ""}));
  EXPECT_EQ(lease->closes, 1);
  // Gives a watcher time to act on the empty end that Close delivered. If it took that for the
  // helper ending the hold, a lease-end text would show in the status below.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.Status(), (SleepPreventionStatus{false, false, ""}));

  // The helper closing the hold turns the status off with its text.
  ASSERT_TRUE(c.SetEnabled(base::Background(), true).ok());
  runner->last->done.Deliver(base::New("privileged helper closed the lease"));
  // The end is noticed on another thread, so the status is polled for up to 100 x 10 ms, about a
  // second, before it is checked.
  for (int i = 0; i < 100 && c.Status().Active; ++i) std::this_thread::sleep_for(10ms);
  // Enabled drops together with Active, and the delivered error follows a fixed prefix.
  EXPECT_EQ(c.Status(), (SleepPreventionStatus{
                            false, false, "sleep prevention helper lease ended: privileged helper closed the lease"}));
  // Disabling while off clears the text.
  EXPECT_EQ(c.SetEnabled(base::Background(), false).value, (SleepPreventionStatus{false, false, ""}));
}

// Each enabling starts a watcher; once its lease ends, its thread and stack are given back at once,
// not kept until the controller goes.
TEST(SleepPreventionController, AnEndedWatcherGivesBackItsThread) {
  auto runner = std::make_shared<FakeSleepRunner>();
  sleepPreventionController c(runner, "/cfg.yaml");
  // Alternates the two ways a watcher can end: even rounds are ended by the helper, odd ones by
  // switching off. After a helper end the loop waits for Active to drop, because enabling while
  // still active would take no new lease.
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(c.SetEnabled(base::Background(), true).ok());
      if (i % 2) {
        ASSERT_TRUE(c.SetEnabled(base::Background(), false).ok());
      } else {
        runner->last->done.Deliver(base::New("privileged helper closed the lease"));
        for (int j = 0; j < 200 && c.Status().Active; ++j) std::this_thread::sleep_for(1ms);
      }
    }
  };
  cycles(4);  // the thread library's stack cache fills here
  // The baseline is read after the warm-up, so one-time allocations don't count as growth.
  auto before = soak::ReadProcessFigures();
  ASSERT_TRUE(before) << before.error().Message();
  cycles(200);
  // Waits up to 5 s for the figures to come back near the baseline, as threads may still be
  // winding down. 200 cycles with kept watchers would go far beyond the margin of 16 mappings.
  auto after = soak::AwaitSettled(0, *before, {.maps = 16, .threads = 0, .rssBytes = 64 << 20}, 5s);
  ASSERT_TRUE(after);
  EXPECT_LE(after->threads, before->threads);
  EXPECT_LE(after->maps, before->maps + 16) << "a kept thread holds its stack mapping";
}

TEST(SleepPreventionController, RefusalsAndConcurrentChanges) {
  auto runner = std::make_shared<FakeSleepRunner>();
  sleepPreventionController c(runner, "/c");
  runner->refuse = base::New("system sleep is already disabled outside Nimbrel");
  auto r = c.SetEnabled(base::Background(), true);
  EXPECT_EQ(r.err.Message(), "system sleep is already disabled outside Nimbrel");
  // A refusal is reported twice: as the call's error and as the text of the status, with both
  // flags off.
  EXPECT_EQ(r.value, (SleepPreventionStatus{false, false, "system sleep is already disabled outside Nimbrel"}));

  runner->refuse = Error();
  runner->gate = std::make_shared<LeaseDone>();
  // The refused call was acquire number 1, so a count of 2 shows that this thread is held at the
  // gate when the second change is tried.
  std::thread first([&] { EXPECT_TRUE(c.SetEnabled(base::Background(), true).ok()); });
  while (runner->acquires < 2) std::this_thread::sleep_for(1ms);
  auto second = c.SetEnabled(base::Background(), true);
  EXPECT_EQ(second.err.Message(), "sleep prevention is already changing");
  // Halfway through a change the status already shows what was asked for, while Active stays false
  // until the lease is there.
  EXPECT_EQ(second.value.Enabled, true);
  EXPECT_EQ(second.value.Active, false);
  runner->gate->Close();
  first.join();
  EXPECT_TRUE(c.Status().Active);
  // Closing the controller must give back the held lease, otherwise sleep would stay prevented
  // with nobody left to end it.
  ASSERT_TRUE(c.Close());
  EXPECT_EQ(runner->last->closes, 1);
  EXPECT_EQ(c.Status(), (SleepPreventionStatus{false, false, ""}));
}

TEST(SleepPreventionController, ALeaseArrivingAfterCloseIsClosedAtOnce) {
  auto runner = std::make_shared<FakeSleepRunner>();
  runner->gate = std::make_shared<LeaseDone>();
  sleepPreventionController c(runner, "/c");
  std::thread enabling([&] { (void)c.SetEnabled(base::Background(), true); });
  while (runner->acquires < 1) std::this_thread::sleep_for(1ms);
  // Close has to return while the acquire is still pending: the gate opens only on the next line,
  // so a Close that waited for the acquire would hang here.
  ASSERT_TRUE(c.Close());
  runner->gate->Close();
  enabling.join();
  // The lease reached a controller already closed, so the enabling call itself has to release it
  // and leave the status off.
  EXPECT_EQ(runner->last->closes, 1);
  EXPECT_EQ(c.Status(), (SleepPreventionStatus{false, false, ""}));
}

TEST(Pmset, CommandsAndTheirFailures) {
  std::vector<std::vector<std::string>> calls;
  // Captured by reference, so assigning to it scripts the result of the following calls.
  pmsetResult next;
  PmsetFunc pmset = [&](const Context&, const std::vector<std::string>& args) {
    calls.push_back(args);
    return next;
  };
  ASSERT_TRUE(setSystemSleepDisabled(base::Background(), true, pmset));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-a", "disablesleep", "1"}));
  // When the command printed something, its trimmed output is the reason given; the exit error
  // stands in only when the output is empty, as in the next case.
  next = {"  pmset: must be root\n", base::New("exit status 1")};
  EXPECT_EQ(setSystemSleepDisabled(base::Background(), false, pmset).error().Message(),
            "set system sleep disabled=false: pmset: must be root");
  next = {"", base::New("exit status 1")};
  EXPECT_EQ(setSystemSleepDisabled(base::Background(), true, pmset).error().Message(),
            "set system sleep disabled=true: exit status 1");
  EXPECT_EQ(systemSleepDisabled(base::Background(), pmset).error().Message(), "read system sleep state: exit status 1");
  next = {" SleepDisabled\t\t1\n", Error()};
  EXPECT_EQ(systemSleepDisabled(base::Background(), pmset).value(), true);
  EXPECT_EQ(calls.back(), std::vector<std::string>{"-g"});

  struct Case {
    std::string out;
    bool disabled;
  };
  // The name matches in either case and a word before the final 1 does no harm. A missing value
  // counts as not disabled, and with two matching lines the first decides: 0 then 1 gives false.
  for (const Case& c : {Case{"System-wide power settings:\n SleepDisabled\t\t1\n", true},
                        Case{"sleepdisabled 1", true}, Case{"SLEEPDISABLED   x  1", true},
                        Case{" SleepDisabled\t\t0\n", false}, Case{"SleepDisabled\n", false}, Case{"", false},
                        Case{" SleepDisabled 0\n SleepDisabled 1\n", false}})
    EXPECT_EQ(parseSystemSleepDisabled(c.out), c.disabled) << c.out;
}

// Starts from the default operations and replaces those that would change the system, so anything
// not replaced behaves as in production. `calls` is kept as a pointer and must outlive the runner.
directRunnerOps FakeOps(int euid, std::vector<std::string>* calls) {
  directRunnerOps o = defaultDirectRunnerOps();
  o.geteuid = [euid] { return euid; };
  // Builds an operation that logs its name and argument, such as "start /c", and succeeds.
  auto record = [calls](std::string what) {
    return [calls, what](const Context&, const std::string& p) {
      calls->push_back(what + " " + p);
      return Status();
    };
  };
  o.startConfig = record("start");
  o.stopConfig = record("stop");
  o.reloadConfig = record("reload");
  o.restartMihomoConfig = record("restart-mihomo");
  o.setDHCP = record("dhcp");
  o.startCandidateLocked = [calls](const Context&, const std::function<Status()>&, const config::Config& c) {
    calls->push_back("start " + c.Runtime.Dir);
    return Status();
  };
  o.setSystemSleepDisabled = [calls](const Context&, bool d) {
    // The flag says whether sleep is disabled, so true is logged as "sleep off".
    calls->push_back(d ? "sleep off" : "sleep on");
    return Status();
  };
  return o;
}

TEST(DirectRunner, RootChecksDispatchAndTheDirectLease) {
  std::vector<std::string> calls;
  DirectRunner user(FakeOps(501, &calls));
  for (std::string a : {"start", "stop", "shutdown"})
    EXPECT_EQ(user.Run(base::Background(), a, "/c").error().Message(), "privileged helper is not installed or reachable");
  EXPECT_EQ(user.SetDHCP(base::Background(), "/c", "Wi-Fi").error().Message(), "privileged helper is required");
  EXPECT_EQ(user.AcquireSleepPrevention(base::Background(), "/c").error().Message(),
            "sleep prevention requires the privileged helper");
  // Each refusal for a user other than root came before an operation was run.
  EXPECT_TRUE(calls.empty());

  DirectRunner root(FakeOps(0, &calls));
  for (std::string a : {"start", "stop", "reload", "restart-mihomo"}) ASSERT_TRUE(root.Run(base::Background(), a, "/c"));
  EXPECT_EQ(root.Run(base::Background(), "restart\"x", "/c").error().Message(),
            "unsupported privileged action \"restart\\\"x\"");
  // The configuration path plays no part in the network operations.
  ASSERT_TRUE(root.SetDHCP(base::Background(), "/missing/config.yaml", "Wi-Fi"));
  EXPECT_EQ(calls, (std::vector<std::string>{"start /c", "stop /c", "reload /c", "restart-mihomo /c", "dhcp Wi-Fi"}));

  calls.clear();
  auto lease = root.AcquireSleepPrevention(base::Background(), "/c");
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->Done().Closed());
  ASSERT_TRUE((*lease)->Close());
  // A second Close succeeds without switching sleep back on again: the log below holds a single
  // "sleep on".
  ASSERT_TRUE((*lease)->Close());
  EXPECT_TRUE((*lease)->Done().Closed());
  EXPECT_EQ(calls, (std::vector<std::string>{"sleep off", "sleep on"}));

  PolicyWorkspaceInput in;
  // The snapshot's action is checked before its gateway state, so this input, which has neither
  // right, gets the message about the action.
  in.Request.Action = "select";
  EXPECT_EQ(root.StartPolicyWorkspace(base::Background(), "/c", in).error().Message(),
            "gateway start requires a read-only policy workspace snapshot");
  in.Request.Action = "read";
  in.ExpectedGatewayState = "running";
  EXPECT_EQ(root.StartPolicyWorkspace(base::Background(), "/c", in).error().Message(),
            "gateway start requires a snapshot captured while the gateway was stopped");
  calls.clear();
  in.ExpectedGatewayState = "stopped";
  in.Revision = "r1";
  // The snapshot passes its own checks; the configuration it names does not exist.
  EXPECT_EQ(root.StartPolicyWorkspace(base::Background(), "/c", in).error().Message(),
            "open /c: no such file or directory");
  // The failure to open the configuration comes before any recorded operation, so nothing was
  // started.
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace nimbrel::controlapi
