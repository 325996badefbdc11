/*
 * Exercises the coordinator against a simulator binary that plays launchctl. The fixture builds a
 * temporary home with the agent's plist, names a state file for the simulator, and supplies a
 * runner that starts the simulator and a reader that returns the fixture's own status. Tests put
 * faults into the state file, call Wake or Stop, then compare the returned error, the logged calls
 * and the simulated launchd state. The last test uses Run directly on ordinary programs, without
 * the fixture.
 */
#include "apps/desktop/servicelife/service.h"

#include <stdlib.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace nimbrel::desktop::servicelife {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>Label</key>
  <string>com.nimbrel.control</string>
  <key>ProgramArguments</key><array><string>/Library/Application Support/Nimbrel/bin/nimbrel-control</string></array>
</dict></plist>
)";

// The status that Stop accepts: schema 1 with every service stopped and the anchor unloaded.
menustatus::Status stoppedStatus() {
  return *menustatus::DecodeStatus(*base::DecodeStrict(
      R"({"schema_version":1,"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":"unloaded"})"));
}

// The coordinator against the simulated Mac's launchctl: the real Run, with /bin/launchctl
// answered by simmac.
class Coordinating : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/nimbrel-servicelife-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    home_ = dir_ + "/home";
    fs::create_directories(home_ + "/Library/LaunchAgents");
    ASSERT_TRUE(base::WriteFileAtomic(home_ + "/Library/LaunchAgents/com.nimbrel.control.plist", kPlist, 0644).ok());
    // Only the path is chosen here. The file does not exist until a fault is written or the
    // simulator saves its state, which is why fault() copes with its absence.
    state_ = dir_ + "/state.json";
    ::setenv("SIMMAC_STATE", state_.c_str(), 1);
    status_ = stoppedStatus();
  }
  void TearDown() override {
    ::unsetenv("SIMMAC_STATE");
    fs::remove_all(dir_);
  }

  // Puts the command name in front of the arguments, because one simulator binary is told by its
  // first argument what to play: {"print", s} becomes {"launchctl", "print", s}. The lambda keeps
  // a pointer to the fixture, and runs_ counts each launch, failed ones included.
  Runner simmac() {
    return [this](const base::Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
      EXPECT_EQ(exe, "/bin/launchctl");
      std::vector<std::string> full = {"launchctl"};
      full.insert(full.end(), args.begin(), args.end());
      ++runs_;
      return servicelife::Run(ctx, SIMMAC_BIN, full);
    };
  }
  // Looks at readable_ and status_ when it is called, not when it is made, so a test can change
  // what Stop sees after the coordinator has been built.
  Reader reader() {
    return [this](const base::Context&) -> base::Result<menustatus::Status> {
      if (!readable_) return base::New("Nimbrel Control Service is not ready");
      return status_;
    };
  }
  // A Coordinator holds a mutex and can be neither copied nor moved; returning it as a temporary
  // builds it directly in the caller's variable. The fixed uid 501 is what makes the expected
  // domain "gui/501".
  Coordinator make(bool available = true) { return Coordinator(501, home_, available, simmac(), reader()); }

  Json state() { return *base::DecodeStrict(*base::ReadFile(state_)); }
  // Turns the simulator's log into plain text for comparison. Each log line is a JSON array, so
  // ["launchctl","kickstart","x"] becomes "launchctl kickstart x". A log that cannot be read
  // counts as empty text.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const std::string& text : base::SplitLines(base::ReadFile(state_ + ".calls").value_or(""))) {
      Json c = Json::parse(text);
      std::string line;
      for (const Json& part : c) line += (line.empty() ? "" : " ") + part.get<std::string>();
      out.push_back(line);
    }
    return out;
  }
  // Adds one fault and keeps the rest of the state, so it works both before the first launchctl
  // run and after an agent has been loaded. On a fresh object the "faults" entry starts as null,
  // which push_back turns into an array.
  void fault(Json f) {
    Json s = fs::exists(state_) ? state() : Json::object();
    s["faults"].push_back(std::move(f));
    ASSERT_TRUE(base::WriteFileAtomic(state_, base::EncodeFile(s), 0600).ok());
  }

  std::string dir_, home_, state_;
  menustatus::Status status_;
  bool readable_ = true;
  int runs_ = 0;
};

TEST_F(Coordinating, NamesTheUsersAgent) {
  Coordinator c = make();
  EXPECT_EQ(c.Domain(), "gui/501");
  EXPECT_EQ(c.Service(), "gui/501/com.nimbrel.control");
  EXPECT_EQ(c.Agent(), home_ + "/Library/LaunchAgents/com.nimbrel.control.plist");
}

TEST_F(Coordinating, WakeLoadsAMissingAgentAndStartsIt) {
  Coordinator c = make();
  ASSERT_TRUE(c.Wake(base::Background()).ok());
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "launchctl print gui/501/com.nimbrel.control",
                         "launchctl bootstrap gui/501 " + home_ + "/Library/LaunchAgents/com.nimbrel.control.plist",
                         "launchctl kickstart gui/501/com.nimbrel.control"}));
  EXPECT_EQ(state()["launchd"]["services"]["gui/501/com.nimbrel.control"]["running"], true);

  // Loaded already: no second bootstrap.
  ASSERT_TRUE(c.Wake(base::Background()).ok());
  auto all = calls();
  // The log covers the whole test, so only its last two entries belong to the second Wake.
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"launchctl print gui/501/com.nimbrel.control",
                                      "launchctl kickstart gui/501/com.nimbrel.control"}));
}

TEST_F(Coordinating, LaunchctlFailuresAreCommandFailures) {
  // Without the plist there is nothing to bootstrap, so Wake gives up after print and bootstrap:
  // two calls and no kickstart.
  fs::remove(home_ + "/Library/LaunchAgents/com.nimbrel.control.plist");
  Coordinator c = make();
  base::Status st = c.Wake(base::Background());
  EXPECT_EQ(st.error().Message(), "Control Service launchd operation failed");
  EXPECT_EQ(calls().size(), 2u);

  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/Library/LaunchAgents/com.nimbrel.control.plist", kPlist, 0644).ok());
  // With the plist back, the fault moves the failure to the last step. A failed kickstart has to
  // give the same error as a failed bootstrap.
  fault({{"command", "launchctl"}, {"args", {"kickstart"}}, {"exit", 1}, {"times", 1}});
  EXPECT_TRUE(base::Is(c.Wake(base::Background()).error(), ErrCommand()));
}

TEST_F(Coordinating, AWakeThatRunsOutOfTimeStopsWithTheContextsError) {
  fault({{"command", "launchctl"}, {"args", {"print"}}, {"hang", true}});
  Coordinator c = make();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  auto started = std::chrono::steady_clock::now();
  base::Status st = c.Wake(ctx);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded())) << st.error().Message();
  // The bound lies between the caller's 2 s and the 10 s that Run allows by itself, so meeting it
  // shows that the caller's context ended the hanging print.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // No bootstrap after a print cut short. The print itself may be cut before the stand-in logged it
  // (on a loaded machine its start alone can outlast the limit), so only the print may stand there.
  for (const std::string& call : calls()) EXPECT_THAT(call, ::testing::HasSubstr("print"));
}

TEST_F(Coordinating, StopOnlyWhenEverythingIsStopped) {
  Coordinator c = make();
  ASSERT_TRUE(c.Wake(base::Background()).ok());
  // Taken after Wake has made its own calls, so that the comparison further down proves that no
  // refused Stop reached launchctl.
  int before = runs_;

  struct Case {
    const char* name;
    const char* record;
  };
  // Each record must be refused although much of it looks stopped. In "schema 2" all services are
  // stopped, and the version alone decides.
  const Case unsafe[] = {
      {"core running", R"({"schema_version":1,"gateway":"stopped","dhcp":"stopped","mihomo":"running","pf_anchor":"unloaded"})"},
      {"dhcp running", R"({"schema_version":1,"gateway":"stopped","dhcp":"running","mihomo":"stopped","pf_anchor":"unloaded"})"},
      {"anchor unknown", R"({"schema_version":1,"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":""})"},
      {"gateway running", R"({"schema_version":1,"gateway":"running","dhcp":"disabled","mihomo":"stopped","pf_anchor":"disabled"})"},
      {"recovery pending", R"({"schema_version":1,"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":"unloaded","recovery_required":true})"},
      {"schema 2", R"({"schema_version":2,"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":"unloaded"})"},
  };
  for (const Case& u : unsafe) {
    SCOPED_TRACE(u.name);
    status_ = *menustatus::DecodeStatus(*base::DecodeStrict(u.record));
    EXPECT_EQ(c.Stop(base::Background()).error().Message(), "gateway or network recovery is not stopped");
  }
  status_ = stoppedStatus();
  // The status itself would now permit a stop, but it cannot be read. Stop treats that as unsafe
  // and not as a failed command.
  readable_ = false;
  EXPECT_TRUE(base::Is(c.Stop(base::Background()).error(), ErrUnsafe()));
  EXPECT_EQ(runs_, before);
  EXPECT_FALSE(Coordinator::CanStop(nullptr));

  // A failed bootout leaves the coordinator usable.
  readable_ = true;
  // The fault is used up by one bootout. The first Stop therefore fails and clears the quitting
  // flag again, and the second removes the agent from the simulated launchd.
  fault({{"command", "launchctl"}, {"args", {"bootout"}}, {"exit", 5}, {"times", 1}});
  EXPECT_TRUE(base::Is(c.Stop(base::Background()).error(), ErrCommand()));
  ASSERT_TRUE(c.Stop(base::Background()).ok());
  EXPECT_FALSE(state()["launchd"]["services"].contains("gui/501/com.nimbrel.control"));
  // Stopped for good: no way back within the process.
  EXPECT_TRUE(base::Is(c.Wake(base::Background()).error(), ErrQuitting()));
  EXPECT_TRUE(base::Is(c.Stop(base::Background()).error(), ErrQuitting()));
}

TEST_F(Coordinating, RefusesForeignFoldersAndAfterADesktopOnlyQuit) {
  // Both calls are refused before the runner is reached, so the launch count stays at zero.
  Coordinator other = make(false);
  EXPECT_FALSE(other.Available());
  EXPECT_EQ(other.Wake(base::Background()).error().Message(),
            "service lifecycle is unavailable for this discovery directory");
  EXPECT_TRUE(base::Is(other.Stop(base::Background()).error(), ErrUnavailable()));
  EXPECT_EQ(runs_, 0);

  Coordinator c = make();
  // ExitUI only sets a flag. The count below stays at zero because neither it nor the refused Wake
  // runs launchctl.
  c.ExitUI();
  EXPECT_EQ(c.Wake(base::Background()).error().Message(), "desktop is quitting");
  EXPECT_EQ(runs_, 0);
}

// Run must report a nonzero exit, a program that cannot be started and an expired context all as
// failures. The 100 ms context cuts the 30 s sleep short; without it the test would wait for Run's
// own 10 s limit.
TEST(RunCommand, ReportsExitAndStartFailures) {
  EXPECT_TRUE(servicelife::Run(base::Background(), "/bin/true", {}).ok());
  EXPECT_FALSE(servicelife::Run(base::Background(), "/bin/false", {}).ok());
  EXPECT_FALSE(servicelife::Run(base::Background(), "/nonexistent/launchctl", {}).ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  EXPECT_FALSE(servicelife::Run(ctx, "/bin/sleep", {"30"}).ok());
}

}  // namespace
}  // namespace nimbrel::desktop::servicelife
