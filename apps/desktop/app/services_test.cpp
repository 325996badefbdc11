/*
 * Drives the bridge as a page would, by posting JSON to /desktop/v1/ actions and reading the
 * recorded status and body. The fixture joins the real client, coordinator, monitors, managers and
 * host through their seams, with a fake shell below them. Its status, traffic and release sources
 * fail and the client's folder does not exist, so the tests mostly check refusals: which code
 * comes back, and that no dialog, browser or service command was set off.
 */
#include "apps/desktop/app/services.h"

#include <gtest/gtest.h>

#include "apps/desktop/shell/fake_shell_test.h"

namespace nimbrel::desktop::app {
namespace {

// The status starts at 200, so a handler that writes a body without calling WriteHeader is
// recorded as a success.
struct Recorder : controlapi::ResponseWriter {
  controlapi::Headers headers;
  int status = 200;
  std::string body;
  controlapi::Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  void Write(std::string_view d) override { body += d; }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return false; }
};

// The one record the stop rule accepts; tests copy it and change what they need.
base::Json Stopped() {
  return {{"schema_version", 1},  {"presentation", {{"state", "stopped"}, {"busy", false}}},
          {"gateway", "stopped"}, {"dhcp", "stopped"},
          {"mihomo", "stopped"},  {"pf_anchor", "unloaded"},
          {"recovery_required", false}};
}

// The desktop's packages over a control folder with no control service: every read fails.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest()
      : client_("/nonexistent/nimbrel-bridge-test"),
        coordinator_(getuid(), "/tmp", true,
                     [this](const base::Context&, const std::string&, const std::vector<std::string>&) {
                       // Counts the commands the coordinator tries to run, so that a test can show
                       // a refusal came before any of them.
                       ++commands_;
                       return base::Status();
                     },
                     [](const base::Context&) -> base::Result<menustatus::Status> { return base::New("down"); }),
        status_([](const base::Context&) -> base::Result<menustatus::Status> { return base::New("down"); }),
        activity_([](const base::Context&) -> base::Result<std::string> { return base::New("down"); }, base::Now),
        login_(std::make_shared<loginitem::FakeProvider>()),
        status_seam_(&status_),
        coordinator_seam_(&coordinator_),
        sampler_seam_(&activity_),
        reader_(&client_),
        checker_("v0.3.0", [](const base::Context&) -> base::Result<updates::Release> { return base::New("offline"); }),
        uninstall_("preview", [] { return base::Status(); },
                   [](const base::Context&) -> base::Result<menustatus::Status> { return base::New("down"); },
                   [](const std::string&) { return base::Status(); },
                   uninstall::LoginItem{[this] { return login_.Snapshot(); },
                                        [this](bool on) { return login_.SetEnabled(on); }}),
        uninstaller_(&uninstall_),
        utilities_(&login_, &checker_),
        host_(&shell_, {&status_seam_, &coordinator_seam_, &reader_, &sampler_seam_, &uninstaller_, &utilities_,
                        nullptr, nullptr}) {
    host_.CreateMain();
    host_.CreateTray("");
    host_.CreateSettings();
    // Built last, since the table holds pointers to the members above, the host among them.
    actions_ = BridgeActions({&host_, &client_, &status_, &activity_, &login_, &checker_});
  }

  // The body source lives on this stack frame and the request only points to it, so the action has
  // to be finished with it when ServeHTTP returns.
  Recorder Call(const std::string& action, const std::string& body) {
    controlapi::Request r;
    r.Method = "POST";
    r.Path = "/desktop/v1/" + action;
    controlapi::StringBody source(body);
    r.Body = &source;
    r.ContentLength = static_cast<int64_t>(body.size());
    Recorder w;
    actions_.ServeHTTP(w, r);
    return w;
  }

  static std::string Code(const Recorder& w) {
    // Parsing without exceptions turns a malformed body into a value that is not an object, so the
    // result is an empty code and a failed comparison instead of a throw.
    auto j = base::Json::parse(w.body, nullptr, false);
    if (!j.is_object() || !j.contains("error")) return "";
    return j["error"].value("code", "");
  }

  // Members are initialized in this order, whatever the constructor's list says. The packages come
  // before their seams, the seams before host_, and host_ before actions_, because each later one
  // is given pointers to earlier ones.
  shell::testing::FakeShell shell_;
  int commands_ = 0;
  controlclient::Client client_;
  servicelife::Coordinator coordinator_;
  menustatus::Monitor status_;
  trayactivity::Monitor activity_;
  loginitem::Manager login_;
  MonitorSeam status_seam_;
  CoordinatorSeam coordinator_seam_;
  SamplerSeam sampler_seam_;
  ClientReader reader_;
  updates::Checker checker_;
  uninstall::Manager uninstall_;
  UninstallSeam uninstaller_;
  UtilitiesSeam utilities_;
  shell::DesktopHost host_;
  desktopactions::Actions actions_;
};

// With the status read failing there is no proof that the service is stopped, so a full quit is
// refused with the coordinator's unsafe error, which BridgeError turns into the code checked here.
// The refusal has to come before any dialog or command and must leave the action flag free.
TEST_F(BridgeTest, FullQuitWithoutStatusIsUnsafeAndAsksNothing) {
  Recorder w = Call("quit", R"({"full":true})");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(Code(w), "desktop_exit_unsafe");
  EXPECT_TRUE(shell_.dialogs.empty());
  EXPECT_EQ(commands_, 0);
  EXPECT_FALSE(host_.ActionPending());
}

TEST_F(BridgeTest, UninstallWithoutInstalledUninstallerIsUnavailable) {
  Recorder w = Call("uninstall", "{}");
  EXPECT_EQ(Code(w), "desktop_uninstall_unavailable");
  EXPECT_TRUE(shell_.dialogs.empty());
  // The availability given to the manager in the fixture reaches the page unchanged through the
  // utilities snapshot.
  auto utilities = base::Json::parse(Call("utilities", "{}").body);
  EXPECT_EQ(utilities["uninstall"], "preview");
}

TEST_F(BridgeTest, ActionsRefusedWhileALifecycleActionIsPending) {
  // Holding the flag by hand imitates an action still in progress. Each request below must be
  // refused with the generic code, because ErrQuitting has no code of its own in BridgeError.
  ASSERT_TRUE(host_.TryBeginAction());
  for (const auto& [action, body] : std::vector<std::pair<std::string, std::string>>{
           {"login-item", R"({"enabled":true})"},
           {"sleep-prevention", R"({"enabled":true})"},
           {"quit", R"({"full":false})"},
           {"reconnect", "{}"},
           {"open-browser", "{}"},
       }) {
    Recorder w = Call(action, body);
    EXPECT_EQ(w.status, 503) << action;
    EXPECT_EQ(Code(w), "desktop_action_failed") << action;
  }
  EXPECT_TRUE(shell_.dialogs.empty());
  host_.EndAction();
  // The login change takes the flag for itself and gives it back.
  Recorder w = Call("login-item", R"({"enabled":true})");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(host_.ActionPending());
}

TEST_F(BridgeTest, OnlyWebAddressesReachTheSystemBrowser) {
  EXPECT_EQ(Call("open-external", R"({"url":"https://example.com/docs"})").status, 200);
  // One address for each refusal: a local file, a web address with a user name and password in it,
  // and the desktop's own page scheme.
  for (const char* url : {"file:///etc/passwd", "https://user:pw@example.com/", "nimbrel://localhost/dashboard"}) {
    EXPECT_NE(Call("open-external", std::string(R"({"url":")") + url + "\"}").status, 200) << url;
  }
  // Comparing the whole list also proves that none of the refused addresses got as far as the
  // shell.
  EXPECT_EQ(shell_.opened, (std::vector<std::string>{"https://example.com/docs"}));
}

// The client finds no endpoint file in its folder, so there is no link to open and the shell's
// list must stay empty.
TEST_F(BridgeTest, ABrowserThatCannotGetTheDashboardSaysSo) {
  Recorder w = Call("open-browser", "{}");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(Code(w), "desktop_browser_failed");
  EXPECT_TRUE(shell_.opened.empty());
}

TEST_F(BridgeTest, CoordinatorStopRuleOnStatusRecords) {
  // The name is printed on a failure, since all cases share one expectation.
  struct Case {
    const char* what;
    std::optional<base::Json> status;
    bool can_stop;
  };
  base::Json running = Stopped();
  // Differs from the stopped record in this field alone, so the false result can only come from
  // the gateway.
  running["gateway"] = "running";
  base::Json pending_recovery = Stopped();
  // The services still read as stopped here; the pending recovery by itself has to forbid the
  // stop.
  pending_recovery["recovery_required"] = true;
  pending_recovery["recovery_stage"] = "router_dhcp_disabled_confirmed";
  const std::vector<Case> cases = {
      {"stopped", Stopped(), true},
      {"running", running, false},
      {"recovery pending", pending_recovery, false},
      {"no status", std::nullopt, false},
      {"not a record", base::Json{{"gateway", 3}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(coordinator_seam_.CanStop(c.status), c.can_stop) << c.what;
}

TEST_F(BridgeTest, MenuStatusSnapshotCarriesTheHostRules) {
  // The refresh asks for a new read, which fails. That is still a 200 answer: the failure shows
  // inside the snapshot, as a null status and the unreachable indicator.
  Recorder w = Call("menubar-status", R"({"refresh":true})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto snap = base::Json::parse(w.body);
  EXPECT_TRUE(snap["status"].is_null());
  EXPECT_EQ(snap["indicator"], "unreachable");
  EXPECT_EQ(snap["can_quit"], false);
  EXPECT_EQ(snap["service_actions"], true);
  EXPECT_EQ(snap["can_uninstall"], false);
}

}  // namespace
}  // namespace nimbrel::desktop::app
