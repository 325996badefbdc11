/*
 * Tests the recovery state machine through scripted event sequences and the doctor controller
 * through injected run functions. The recovery cases hand their steps to play, which drives a
 * fresh controller and compares its snapshot after each step. The doctor cases start a background
 * run and poll with waitFinished before they check the result. No core process or real doctor is
 * needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "internal/controlapi/monitorstate/doctor_controller.h"
#include "internal/base/files.h"
#include "internal/controlapi/monitorstate/mihomo_recovery.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// ---- Recovery state machine ------------------------------------------------------------------------

// One step of a scenario: an observation or operation event, and what the controller must say after.
struct step {
  std::string event;  // "healthy", "unknown", "missing", "refused", "begin", "manual", "ok", "fail", "manual-ok"
  // Events that return nothing leave the compared value false, so their steps must say false here.
  bool restart = false;  // observeFailure / begin must give this
  std::string state;
  std::string reason = "";
  std::string error = "";
};

// Steps build on each other: each expectation covers the state left by all earlier events. A step
// that omits reason or error demands that they are empty, which is how the cases check that old
// texts get cleared.
void play(const std::vector<step>& steps) {
  mihomoRecoveryController c;
  int i = 0;
  for (const step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(i++) + " " + s.event);
    bool got = false;
    if (s.event == "healthy") c.observeHealthy();
    else if (s.event == "unknown") c.observeUnknown();
    else if (s.event == "missing") got = c.observeFailure(kRecoveryProcessMissing);
    else if (s.event == "refused") got = c.observeFailure(kRecoveryControllerRefused);
    else if (s.event == "begin-missing") got = c.begin(kRecoveryProcessMissing);
    else if (s.event == "begin-refused") got = c.begin(kRecoveryControllerRefused);
    else if (s.event == "manual") c.beginManual();
    else if (s.event == "ok") c.finishAutomatic({});
    else if (s.event == "fail") c.finishAutomatic(base::New("helper said no"));
    else if (s.event == "manual-ok") c.finishManual({});
    else FAIL() << "unknown event";
    EXPECT_EQ(got, s.restart);
    MihomoRecoveryStatus snap = c.snapshot();
    EXPECT_EQ(snap.State, s.state);
    EXPECT_EQ(snap.Reason, s.reason);
    EXPECT_EQ(snap.Error, s.error);
  }
}

// The first healthy tick after "ok" keeps "recovering" and the reason; the second clears both. The
// failure reported during the operation must neither ask for another restart nor change the state.
TEST(MihomoRecoveryController, VanishedCoreRestartsAtOnceAndSettlesAfterTwoHealthyTicks) {
  play({{"healthy", false, "idle"},
        {"missing", true, "observing", "process_missing"},
        {"begin-missing", true, "recovering", "process_missing"},
        {"missing", false, "recovering", "process_missing"},  // ignored while the operation runs
        {"ok", false, "recovering", "process_missing"},
        {"healthy", false, "recovering", "process_missing"},
        {"healthy", false, "idle"}});
}

// The healthy tick drops the first refusal and the unknown tick drops the second, though the state
// stays "observing". Hence the third refusal counts as 1 and gives false, and the fourth counts as
// 2 and gives true.
TEST(MihomoRecoveryController, RefusingControllerNeedsTwoTicksInARow) {
  play({{"refused", false, "observing", "controller_refused"},
        {"healthy", false, "idle"},
        {"refused", false, "observing", "controller_refused"},
        {"unknown", false, "observing", "controller_refused"},  // resets the count
        {"refused", false, "observing", "controller_refused"},
        {"refused", true, "observing", "controller_refused"}});
}

// A missing process needs no second observation, even when the tick before it reported another
// reason.
TEST(MihomoRecoveryController, ReasonChangeToMissingRestartsAtOnce) {
  play({{"refused", false, "observing", "controller_refused"},
        {"missing", true, "observing", "process_missing"}});
}

// One healthy tick is too few to end the episode, so the refusal after it means failure and
// replaces the reason. Later failures must leave that reason and error alone, and begin must
// refuse.
TEST(MihomoRecoveryController, OneAutomaticRestartPerEpisode) {
  play({{"missing", true, "observing", "process_missing"},
        {"begin-missing", true, "recovering", "process_missing"},
        {"ok", false, "recovering", "process_missing"},
        {"healthy", false, "recovering", "process_missing"},
        {"refused", false, "failed", "controller_refused", "mihomo remained unhealthy after restart"},
        {"missing", false, "failed", "controller_refused", "mihomo remained unhealthy after restart"},
        {"begin-missing", false, "failed", "controller_refused", "mihomo remained unhealthy after restart"},
        {"unknown", false, "failed", "controller_refused", "mihomo remained unhealthy after restart"}});
}

// A manual restart leaves "failed", clears the error and keeps the reason. The healthy tick during
// the operation must not count, so two more are needed after "manual-ok" to reach idle.
TEST(MihomoRecoveryController, FailedRestartAndManualRecovery) {
  play({{"missing", true, "observing", "process_missing"},
        {"begin-missing", true, "recovering", "process_missing"},
        {"fail", false, "failed", "process_missing", "helper said no"},
        {"missing", false, "failed", "process_missing", "helper said no"},
        {"manual", false, "recovering", "process_missing"},
        {"healthy", false, "recovering", "process_missing"},  // ignored: the user's restart still runs
        {"manual-ok", false, "recovering", "process_missing"},
        {"healthy", false, "recovering", "process_missing"},
        {"healthy", false, "idle"}});
}

TEST(MihomoRecoveryController, FailureReasonFromGatewayStatus) {
  struct row {
    std::string mihomo, mihomoError, tunError, want;
  };
  // The rows cover an empty status, a version suffix after "running", mixed case in the error and
  // a refusal seen through either error field. A timeout of a running core gives no reason, so it
  // must not lead to a restart.
  for (const row& r : std::vector<row>{
           {"stopped", "", "", "process_missing"},
           {"", "", "", "process_missing"},
           {"running (v1.19.0)", "", "", ""},
           {"running", "Get \"http://127.0.0.1:9090/version\": dial tcp: Connection Refused", "", "controller_refused"},
           {"running", "", "connect: connection refused", "controller_refused"},
           {"running", "context deadline exceeded", "", ""},
       }) {
    gateway::Status st;
    st.Mihomo = r.mihomo;
    st.MihomoError = r.mihomoError;
    st.TUNError = r.tunError;
    EXPECT_EQ(mihomoFailureReason(st), r.want) << r.mihomo << " / " << r.mihomoError << " / " << r.tunError;
  }
  // Empty reason and error are left out of the JSON instead of being sent as empty strings.
  EXPECT_EQ(base::Marshal(ToJson(MihomoRecoveryStatus{"idle", "", ""})), R"({"state":"idle"})");
  EXPECT_EQ(base::Marshal(ToJson(MihomoRecoveryStatus{"failed", "process_missing", "x"})),
            R"({"state":"failed","reason":"process_missing","error":"x"})");
}

// ---- Doctor runs -----------------------------------------------------------------------------------

DoctorRunStatus waitFinished(const doctorController& c) {
  // Gives up after 3000 sleeps of 10 ms, about 30 seconds, so a stuck run fails the test instead
  // of hanging it.
  for (int i = 0; i < 3000; ++i) {
    DoctorRunStatus s = c.snapshot("");
    if (s.State != "running") return s;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "doctor run never finished";
  return {};
}

TEST(DoctorController, OneRunAtATimeAndRootCheckLeftOut) {
  // Holds the run open so that the second start surely meets a running one. The run function uses
  // both atomics by reference, so the run has to finish before the test returns.
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  doctorController c([&](const config::Config&) {
    ++runs;
    while (!release.load()) std::this_thread::sleep_for(5ms);
    // The failed root check must be dropped before health is computed: one check remains and the
    // run counts as healthy.
    return doctor::Report{{{"root privileges", false, "not root"}, {"mihomo binary", true, ""}}};
  });
  DoctorRunStatus idle = c.snapshot("anything");
  EXPECT_EQ(idle.State, "idle");
  EXPECT_TRUE(idle.Current);
  EXPECT_EQ(base::Marshal(ToJson(idle)), R"({"schema_version":1,"state":"idle","current":true,"checks":[],"healthy":false})");

  auto [first, started] = c.start({}, "rev-1");
  EXPECT_TRUE(started);
  EXPECT_EQ(first.State, "running");
  EXPECT_TRUE(first.Current);
  // The second caller gets the run already going, with its revision "rev-1"; Current is false
  // because it asked about "rev-2".
  auto [second, again] = c.start({}, "rev-2");
  EXPECT_FALSE(again);
  EXPECT_EQ(second.State, "running");
  EXPECT_EQ(second.Revision, "rev-1");
  EXPECT_FALSE(second.Current);

  release = true;
  DoctorRunStatus done = waitFinished(c);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(done.State, "succeeded");
  EXPECT_TRUE(done.Healthy);
  ASSERT_EQ(done.Checks.size(), 1u);
  EXPECT_EQ(done.Checks[0].Name, "mihomo binary");
  EXPECT_TRUE(done.CompletedAt.has_value());
  EXPECT_TRUE(c.snapshot("rev-1").Current);
  EXPECT_FALSE(c.snapshot("rev-other").Current);
}

// An exception on the background task must end up in the run's status, not end the process.
TEST(DoctorController, ThrowingDoctorFailsTheRunOnly) {
  doctorController c([](const config::Config&) -> doctor::Report { throw std::runtime_error("boom"); });
  c.start({}, "r");
  DoctorRunStatus done = waitFinished(c);
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Error, "Doctor panicked: boom");
  EXPECT_TRUE(done.Checks.empty());
  EXPECT_FALSE(done.Healthy);
}

TEST(DoctorController, InputRevisionSeparatesItsParts) {
  std::string a = doctorInputRevision("ab", "c", "", "");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, doctorInputRevision("a", "bc", "", ""));
  // The length 7 is given explicitly because a string built from the bare literal would stop at
  // the first zero byte. Without the separators, "ab","c" and "a","bc" would both hash "abc".
  EXPECT_EQ(a, base::Sha256Hex(std::string("ab\0c\0\0\0", 7)));
  EXPECT_EQ(fileDigest("/nonexistent/nimbrel/config.yaml"), "");
}

}  // namespace
}  // namespace nimbrel::controlapi
