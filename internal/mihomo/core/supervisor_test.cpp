/*
 * Runs Manager against a stub core program inside a temporary folder made anew for each test. The
 * fixture fills in a configuration, WriteCore writes the file the core is started with, and Core()
 * turns the current settings into a Manager. The stub is steered through a control file and
 * environment variables, so these have to be in place before a start. Results are judged by the
 * returned error, the core's log and whether the process is still alive. A test keeps the process
 * id in pid_ while TearDown may have to stop it, and sets it back to zero after its own Stop.
 */
#include "internal/mihomo/core/supervisor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/mihomo/core/prepared_identity.h"
#include "internal/mihomo/core/readiness.h"
#include "internal/process/child.h"
#include "internal/runtime/paths.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;

// A gateway configuration whose proxy core is the stand-in, with its controller on a free port.
class SupervisorTest : public ::testing::Test {
 protected:
  // The paths are computed from cfg_ once, here. A test that changes cfg_ afterwards keeps these
  // paths, so only settings that do not move files can be changed later.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/nimbrel-supervisor-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/run";
    cfg_.Mihomo.Config = dir_ + "/run/mihomo/config.yaml";
    cfg_.Mihomo.Binary = stubcore::StubcoreBinary();
    cfg_.Mihomo.Secret = "s3cret";
    // TUN and the IPv6 packet path start switched off; a test that needs the packet listener turns
    // it on itself.
    cfg_.Transparent.Mode = "off";
    cfg_.Transparent.TUNIPv6 = "off";
    auto id = newPreparedControllerIdentity();
    ASSERT_TRUE(id);
    cfg_.Mihomo.APIAddr = id->addr;
    paths_ = runtime::NewPaths(cfg_);
    ASSERT_TRUE(runtime::Ensure(paths_));
    control_ = dir_ + "/control.json";
    Control(base::Json::object());
    ::setenv("STUBCORE_CONTROL", control_.c_str(), 1);
  }
  void TearDown() override {
    // Still set when a test left early on a failed assertion. The process goes before the folder
    // it works in, and a failed stop does not keep the folder from being removed.
    if (pid_ > 0) (void)process::StopPID(pid_, 1s);
    ::unsetenv("STUBCORE_CONTROL");
    std::filesystem::remove_all(dir_);
  }

  void Control(const base::Json& j) { ASSERT_TRUE(base::WriteFileAtomic(control_, j.dump(), 0600)); }

  // The secret is spelled out here and has to equal cfg_.Mihomo.Secret. The extra text lands after
  // the rules list, so it must begin with a top-level key and end its own last line.
  void WriteCore(const std::string& extra = "") {
    std::string yaml = "mode: rule\nexternal-controller: " + cfg_.Mihomo.APIAddr + "\nsecret: s3cret\n" +
                       "proxies: []\nrules:\n  - MATCH,DIRECT\n" + extra;
    ASSERT_TRUE(base::WriteFileAtomic(paths_.MihomoConfig, yaml, 0640));
  }

  // Copies cfg_ at each call, so a changed setting counts from the next Core() on, and a Manager
  // made earlier does not see it.
  Manager Core() const { return Manager(cfg_, paths_); }

  // Null when the error carries no StartupError, hence the ASSERT_NE before its fields are read.
  const StartupError* Startup(const base::Error& e) { return base::As<StartupError>(e); }

  std::string dir_, control_;
  config::Config cfg_;
  runtime::Paths paths_;
  int pid_ = 0;
};

TEST_F(SupervisorTest, ResolvesTheProgram) {
  ::setenv("PATH_SAVED", getenv("PATH"), 1);
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now names just the test folder, which holds no program called mihomo.
  EXPECT_EQ(resolveBinary("mihomo").error().Message(), "mihomo not found in PATH");
  ::setenv("PATH", getenv("PATH_SAVED"), 1);
  EXPECT_EQ(resolveBinary(dir_).error().Message(), dir_ + " is a directory");
  EXPECT_EQ(*resolveBinary("./relative/mihomo-missing-ok").error().Message().data(), 's') << "stat error passes through";
  // A configured path comes back unchanged, without being made absolute or looked up in PATH.
  EXPECT_EQ(*resolveBinary(cfg_.Mihomo.Binary), cfg_.Mihomo.Binary);

  config::Config imported = cfg_;
  imported.Mihomo.ProfileMode = "imported";
  imported.Mihomo.Profile = "  ";
  // The two blanks count as no profile, so the folder of run/mihomo/config.yaml is used. The
  // profiles folder below is never created: the answer comes from the path text alone.
  EXPECT_EQ(Manager(imported, paths_).configDir(), dir_ + "/run/mihomo") << "a blank profile keeps the config folder";
  imported.Mihomo.Profile = dir_ + "/profiles/p.yaml";
  EXPECT_EQ(Manager(imported, paths_).configDir(), dir_ + "/profiles");
}

TEST_F(SupervisorTest, ConfigTestFailureCarriesTheCoreOutput) {
  WriteCore();
  // Passing first shows that the file itself is accepted, so the failure below comes from the
  // variable alone.
  EXPECT_TRUE(Core().ValidateWrittenConfig());
  ::setenv("STUBCORE_TEST_FAIL", "proxy group missing", 1);
  base::Status st = Core().ValidateWrittenConfig();
  ::unsetenv("STUBCORE_TEST_FAIL");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("mihomo config validation failed: ")) << st.error().Message();
  EXPECT_NE(st.error().Message().find("proxy group missing"), std::string::npos) << st.error().Message();
}

TEST_F(SupervisorTest, StartsReadiesAndStops) {
  WriteCore();
  // Leaves text from an earlier run in the log, to be missed after the start.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.MihomoLog, "old log\n", 0640));
  auto pid = Core().StartContext(base::Background());
  ASSERT_TRUE(pid) << pid.error().Message();
  // Recorded before the next checks, so that TearDown can stop the process if one of them ends the
  // test.
  pid_ = *pid;
  EXPECT_TRUE(Core().Running(pid_));
  EXPECT_EQ(base::ReadFile(paths_.MihomoLog)->find("old log"), std::string::npos) << "the log is emptied at start";
  ASSERT_TRUE(Core().Stop(pid_));
  EXPECT_FALSE(process::IsAlive(pid_));
  pid_ = 0;
}

// The caller hears the pid before any readiness stage, so it can record it; a caller that could not
// record it gets the process stopped and its own error back.
TEST_F(SupervisorTest, TheCallerHearsThePidAtOnceAndAFailedRecordStopsTheCore) {
  WriteCore();
  // A core that is quick to listen would be ready before any caller could look; this one listens late.
  Control({{"api_late", "400ms"}});
  int heard = 0;
  // Starts as true so that the test also fails when the callback never runs.
  bool readyWhenHeard = true;
  auto pid = Core().StartContext(base::Background(), [&](int p) -> base::Status {
    heard = p;
    // The core's own log line serves as the sign of readiness; a log that cannot be read yet
    // counts as not ready.
    readyWhenHeard = base::ReadFile(paths_.MihomoLog).value_or("").find("RESTful API listening") != std::string::npos;
    return {};
  });
  ASSERT_TRUE(pid) << pid.error().Message();
  pid_ = *pid;
  EXPECT_EQ(heard, *pid);
  EXPECT_FALSE(readyWhenHeard);
  ASSERT_TRUE(Core().Stop(pid_));
  pid_ = 0;
  // Takes the 400 ms delay away again for the second start.
  Control(base::Json::object());

  auto refused = Core().StartContext(base::Background(), [&](int p) -> base::Status {
    heard = p;
    return base::New("save runtime state: disk full");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "save runtime state: disk full");
  EXPECT_EQ(base::As<StartFailure>(refused.error()), nullptr) << "stopped: no process left to find";
  // Waits up to 200 times 10 ms, two seconds, because the ended process may not have been reaped
  // yet.
  for (int i = 0; i < 200 && process::IsAlive(heard); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process::IsAlive(heard));
}

TEST_F(SupervisorTest, CancelledBeforeStartTouchesNothing) {
  WriteCore();
  ASSERT_TRUE(base::WriteFileAtomic(paths_.MihomoLog, "old log\n", 0640));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto pid = Core().StartContext(ctx);
  ASSERT_FALSE(pid);
  EXPECT_TRUE(base::Is(pid.error(), base::Canceled()));
  // The old text is still there, so the context is looked at before the log is emptied.
  EXPECT_EQ(*base::ReadFile(paths_.MihomoLog), "old log\n");
}

TEST_F(SupervisorTest, EarlyExitFailsTheProcessStage) {
  WriteCore();
  // A script dies within the process window even on a loaded machine; the stand-in core, a sanitized
  // binary that must first start, may outlive the window there and fail a later stage instead.
  cfg_.Mihomo.Binary = dir_ + "/dying-core";
  // The mode makes the script executable, and its one line has the form of a core log entry, which
  // the start error is expected to quote.
  ASSERT_TRUE(base::WriteFileAtomic(cfg_.Mihomo.Binary,
                                    "#!/bin/sh\necho 'time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"tun device busy\"'\n"
                                    "exit 1\n",
                                    0755));
  auto pid = Core().StartContext(base::Background());
  ASSERT_FALSE(pid);
  const StartupError* e = Startup(pid.error());
  ASSERT_NE(e, nullptr) << pid.error().Message();
  EXPECT_EQ(e->Stage, "process");
  EXPECT_EQ(e->Reason, "process exited");
  EXPECT_NE(pid.error().Message().find("; startup log: "), std::string::npos) << "the fatal line is attached";
}

TEST_F(SupervisorTest, ListenerErrorFailsAtOnceAndSocketIsCleaned) {
  cfg_.Transparent.TUNIPv6 = "always";
  // The listener has to name the same socket path that the Manager checks and removes.
  WriteCore("listeners:\n  - name: nimbrel-ipv6\n    type: nimbrel-packet\n    socket: " + paths_.IPv6PacketSocket + "\n");
  ::setenv("STUBCORE_LISTENER_ERROR", "bind: address already in use", 1);
  auto start = base::Clock::now();
  auto pid = Core().StartContext(base::Background());
  ::unsetenv("STUBCORE_LISTENER_ERROR");
  ASSERT_FALSE(pid);
  const StartupError* e = Startup(pid.error());
  ASSERT_NE(e, nullptr) << pid.error().Message();
  EXPECT_EQ(e->Stage, "IPv6 packet listener");
  EXPECT_EQ(e->Reason, "failed");
  EXPECT_NE(e->Err.Message().find("mihomo IPv6 packet listener failed to start: bind: address already in use"),
            std::string::npos)
      << e->Err.Message();
  // A stage may take 10 seconds (kStageLimit), so ending within 8 shows that the reported error
  // cut the wait short.
  EXPECT_LT(base::Clock::now() - start, 8s);

  // A regular file where the socket belongs is refused, while the stop itself still succeeds.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketSocket, "not a socket", 0600));
  // With pid 0 there is no process to end, which leaves the socket clean-up as the source of the
  // error.
  EXPECT_EQ(Core().Stop(0).error().Message(),
            "refusing to remove non-socket IPv6 packet listener path " + paths_.IPv6PacketSocket);
  cfg_.Transparent.TUNIPv6 = "off";
  EXPECT_TRUE(Core().Stop(0)) << "with the packet path off the socket is never looked at";
}

TEST_F(SupervisorTest, StopEscalatesToKill) {
  WriteCore();
  ::setenv("STUBCORE_IGNORE_SIGTERM", "true", 1);
  auto pid = Core().StartContext(base::Background());
  ::unsetenv("STUBCORE_IGNORE_SIGTERM");
  ASSERT_TRUE(pid) << pid.error().Message();
  auto start = base::Clock::now();
  ASSERT_TRUE(Core().Stop(*pid));
  // The grace is 3 seconds (kStopGrace); 2.5 leaves room for timing while still ruling out an
  // immediate kill.
  EXPECT_GE(base::Clock::now() - start, 2500ms) << "terminate first, kill only after the grace";
  for (int i = 0; i < 100 && process::IsAlive(*pid); ++i) std::this_thread::sleep_for(10ms);  // reaped in the background
  EXPECT_FALSE(process::IsAlive(*pid));
}

}  // namespace
}  // namespace nimbrel::mihomo
