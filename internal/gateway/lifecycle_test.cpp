/*
 * Exercises the guards around gateway lifecycle actions: progress reports carried by a context,
 * identity checks before a recorded process is signalled, the root and lock checks, and
 * configuration loading. Where processes are involved, a World holds the pretend ones together
 * with scripted failures, and FakeManager ties a Manager to it. The tests then compare exact error
 * texts and what the World or a callback recorded. Temporary folders hold the real files, such as
 * the lock and the configuration.
 */
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"
#include "internal/runtime/lock.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::TempFolder;
using testing::TestConfig;
using testing::World;

TEST(ProgressTest, ReportsOnlyThroughACarriedReporter) {
  ReportProgress(base::Background(), "checking_runtime");  // no reporter: nothing happens
  reportNotice(base::Background(), "tailscale_warmup_started");
  EXPECT_EQ(ProgressReporter(base::Background()), nullptr);
  // A reporter that is present but empty counts as none, so an empty function is not called.
  EXPECT_EQ(ProgressReporter(WithProgress(base::Background(), nullptr)), nullptr);
  std::vector<Progress> got;
  Context ctx = WithProgress(base::Background(), [&](const Progress& p) { got.push_back(p); });
  ReportProgress(ctx, "starting_dns");
  reportNotice(ctx, "system_dns_restore_failed");
  ASSERT_EQ(got.size(), 2u);
  // Empty fields are left out of the JSON, so a phase report has no notice key and a notice report
  // has no phase key.
  EXPECT_EQ(base::Marshal(got[0].ToJson()), R"({"phase":"starting_dns"})");
  EXPECT_EQ(base::Marshal(got[1].ToJson()), R"({"notice":"system_dns_restore_failed"})");
}

TEST(LifecycleTest, AManagerWithoutGeteuidRunsWithProductionOperations) {
  Manager m;
  m.deps.now = [] { return base::kZeroTime; };  // set, but geteuid is not: ignored
  // A record without geteuid is replaced as a whole. A test that fakes one dependency must
  // therefore set geteuid too, or its fake is silently dropped: here now() gives the real time
  // instead of zero.
  gatewayDeps d = m.gatewayDepsRecord();
  EXPECT_TRUE(d.geteuid);
  EXPECT_NE(d.now(), base::kZeroTime);
  EXPECT_TRUE(base::Is(ErrLifecycleOperationInProgress(), runtime::ErrLifecycleOperationInProgress()));
}

TEST(LifecycleTest, TrackedProcessesAreSignalledOnlyWhileTheyMatch) {
  World w;
  Manager m = FakeManager(&w, config::Default());
  int pid = w.spawn();
  std::vector<int> stopped;
  StopFunc stop = [&](int p) -> base::Status {
    stopped.push_back(p);
    return {};
  };
  // A live pid with another fingerprint is a reused number, so the stop succeeds without calling
  // the callback.
  EXPECT_TRUE(stopTrackedProcess(m.deps, "dnsmasq", pid, "fp-other", stop).ok());
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(stopTrackedProcess(m.deps, "dnsmasq", pid, "fp-" + std::to_string(pid), stop).ok());
  EXPECT_TRUE(stopTrackedProcess(m.deps, "dnsmasq", 0, "", stop).ok());  // never started: the service cleans up
  // Of the three stops so far, the matching one passed on the pid and the one that was not started
  // passed on 0.
  EXPECT_EQ(stopped, (std::vector<int>{pid, 0}));
  // A recorded id without fingerprint is never signalled, whatever runs under it now; while
  // something does, the stop fails naming it, since it may still be ours.
  EXPECT_EQ(stopTrackedProcess(m.deps, "mihomo", pid, "  ", stop).error().Message(),
            fmt::format("mihomo pid {} has no recorded process fingerprint, so it was not signalled; stop it by hand "
                        "if it is still the gateway's",
                        pid));
  EXPECT_EQ(stopped, (std::vector<int>{pid, 0}));
  // An identity check that fails is not a mismatch. The stop returns an error without signalling,
  // and the running check below answers false although its callback says true.
  w.fail["matches"] = base::New("ps: timed out");
  EXPECT_EQ(stopTrackedProcess(m.deps, "IPv6 packet broker", pid, "fp", stop).error().Message(),
            fmt::format("verify IPv6 packet broker pid {} before stop: ps: timed out", pid));
  EXPECT_FALSE(trackedProcessRunning(m.deps, pid, "fp", [](int) { return true; }));
  w.fail.clear();
  EXPECT_TRUE(trackedProcessRunning(m.deps, pid, "fp-" + std::to_string(pid), [](int) { return true; }));
  EXPECT_FALSE(trackedProcessRunning(m.deps, pid, "fp-x", [](int) { return true; }));
  // Without a fingerprint there is no identity to compare, so the callback alone decides.
  EXPECT_TRUE(trackedProcessRunning(m.deps, 77, "", [](int p) { return p == 77; }));
  // Once nothing lives under it, it is gone: only the service's own clean-up runs.
  w.kill(pid, "");
  EXPECT_TRUE(stopTrackedProcess(m.deps, "mihomo", pid, "", stop).ok());
  // The last entry is 0 and not the dead pid, whose number could by now belong to another process.
  EXPECT_EQ(stopped, (std::vector<int>{pid, 0, 0}));
}

// A stop that fails names the process only while it is still there under its identity: one that
// went while a later part of the stop failed (its socket could not be removed) is not left over.
TEST(LifecycleTest, AFailedStopNamesOnlyAProcessStillThere) {
  World w;
  Manager m = FakeManager(&w, config::Default());
  for (bool goes : {false, true}) {
    SCOPED_TRACE(goes ? "the process went" : "the process stays");
    int pid = w.spawn("mihomo");
    const std::string fp = "fp-" + std::to_string(pid);
    Remainder left;
    // The callback fails in both rounds, but in the second it first kills the process. What is
    // left over must therefore be found by looking again after the failure, not from the error.
    base::Status s = stopRecordedProcess(m.deps, "mihomo", pid, fp, [&](int p) -> base::Status {
      if (goes) w.kill(p, fp);
      return base::New("refusing to remove non-socket IPv6 packet listener path /x");
    }, left);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(left.Text(), goes ? "" : fmt::format("mihomo pid {}", pid));
  }
}

// The configuration is loaded twice, and the action runs when both loads name the same runtime
// folder. The lock's path is derived from the configuration, so after a move the lock held would
// be that of the old folder.
TEST(LifecycleTest, ConfigLifecycleRefusesAMovedRuntimeFolder) {
  TempFolder tmp;
  config::Config a = TestConfig(tmp.path);
  config::Config b = a;
  b.Runtime.Dir = tmp.path + "/elsewhere";
  bool ran = false;
  // The loaders capture a and b by reference, so changing b later changes what the next run loads.
  configLifecycleDeps d{
      .loadRuntime = [&](const std::string&) -> Result<config::Config> { return a; },
      .loadLocked = [&](const std::string&) -> Result<config::Config> { return b; },
      .runLocked = [&](const Context&, const config::Config&) -> base::Status {
        ran = true;
        return {};
      },
  };
  EXPECT_EQ(runConfigLifecycle(base::Background(), "cfg", d).error().Message(),
            "runtime.dir changed while a gateway lifecycle action was waiting; retry the action");
  EXPECT_FALSE(ran);
  b.Runtime.Dir = a.Runtime.Dir + "/";  // the same folder, written differently
  EXPECT_TRUE(runConfigLifecycle(base::Background(), "cfg", d).ok());
  EXPECT_TRUE(ran);

  d.loadLocked = [&](const std::string&) -> Result<config::Config> { return base::New("config.yaml:3: bad"); };
  // A load error comes back as it is, without a prefix.
  EXPECT_EQ(runConfigLifecycle(base::Background(), "cfg", d).error().Message(), "config.yaml:3: bad");
}

TEST(LifecycleTest, ASecondActionFailsAtOnceWhileTheLockIsHeld) {
  TempFolder tmp;
  config::Config c = TestConfig(tmp.path);
  // The test itself holds the lock until it ends, so an attempt from the same process must fail
  // just like one from another.
  Result<runtime::LifecycleLock> lock = runtime::AcquireLifecycleLock(c);
  ASSERT_TRUE(lock.ok());
  World w;
  Manager m = FakeManager(&w, c);
  base::Status s = m.Stop(base::Background());
  EXPECT_TRUE(base::Is(s.error(), ErrLifecycleOperationInProgress()));
  // No service was called, so the refusal came before any work.
  EXPECT_TRUE(w.calls.empty());
}

TEST(LifecycleTest, WithoutRootNothingIsLocked) {
  TempFolder tmp;
  config::Config c = TestConfig(tmp.path);
  World w;
  w.euid = 501;
  Manager m = FakeManager(&w, c);
  EXPECT_EQ(m.Start(base::Background()).error().Message(), "start requires sudo/root privileges");
  EXPECT_EQ(m.Stop(base::Background()).error().Message(), "stop requires sudo/root privileges");
  EXPECT_EQ(m.Reload(base::Background()).error().Message(), "reload requires sudo/root privileges");
  EXPECT_EQ(m.RestartMihomo(base::Background()).error().Message(), "restart-mihomo requires sudo/root privileges");
  // The root check comes before the lock. The other way round, a refused call would leave a lock
  // file behind.
  EXPECT_FALSE(base::FileExists(runtime::LifecycleLockPath(c)));
}

TEST(LifecycleTest, StopConfigLoadsLeniently) {
  TempFolder tmp;
  // A configuration that no longer validates can still be stopped (the recovery loader); the start
  // refuses it.
  std::string path = tmp.path + "/config.yaml";
  // The LAN address is invalid, while the runtime folder and the core's configuration path are
  // usable and lie in the temporary folder.
  ASSERT_TRUE(base::WriteFileAtomic(path,
                                    "gateway:\n  lan_ip: not-an-address\nruntime:\n  dir: " + tmp.path +
                                        "/runtime\nmihomo:\n  config: " + tmp.path + "/runtime/mihomo.yaml\n",
                                    0600)
                  .ok());
  base::Status start = StartConfig(base::Background(), path);
  ASSERT_FALSE(start.ok());
  base::Status stop = StopConfig(base::Background(), path);
  // Root gets past the privilege check, so this message is expected for an ordinary user alone.
  if (::geteuid() != 0) {
    EXPECT_EQ(stop.error().Message(), "stop requires sudo/root privileges");
  }
}

}  // namespace
}  // namespace nimbrel::gateway
