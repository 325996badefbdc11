/*
 * Drives DesktopHost through its public calls and through the window, menu and dialog callbacks it
 * registers with a fake shell. The fakes around it return preset answers and record what they were
 * asked, so a test sets the answers first, triggers one action, then reads the records. Much of
 * the state under test is a single pending-action flag: quit, uninstall, reconnect and opening the
 * browser refuse to start while it is set, and it has to be released again unless the desktop is
 * really ending. The tests also check that a refused action shows no dialog and that a cancelled
 * one puts the windows back.
 */
#include "apps/desktop/shell/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "apps/desktop/shell/fake_shell_test.h"
#include "apps/desktop/shell/guard.h"
#include "apps/desktop/shell/texts.h"

namespace nimbrel::desktop::shell {
namespace {

using testing::FakeShell;
using testing::FakeWindow;
using ::testing::HasSubstr;

// Tests match these errors with base::Is, not by text. FakeServices hands out the first two as the
// coordinator's own errors, so a refusal can be told apart from an ordinary failure.
const base::Error kQuittingErr = base::New("desktop is quitting");
const base::Error kUnsafeErr = base::New("gateway or network recovery is not stopped");
const base::Error kUnavailable = base::New("control service unavailable");

struct FakeStatus : StatusMonitor {
  // Starts with no status at all, so a test that needs a readable one must assign snap.status
  // before it asks for a snapshot.
  StatusSnapshot snap{std::nullopt, "connecting", 0, false};
  int refreshes = 0;
  // Keeps the whole history of calls, so a test can check that rapid polling was switched on and
  // then off again, not just how it ended.
  std::vector<bool> rapid;
  StatusSnapshot Snapshot() override { return snap; }
  StatusSnapshot Refresh(const base::Context&) override {
    ++refreshes;
    return snap;
  }
  void SetRapid(bool r) override { rapid.push_back(r); }
};

struct FakeServices : ServiceCoordinator {
  bool available = true;
  base::Status wake_result;
  base::Status stop_result;
  int wakes = 0, stops = 0, exits = 0;
  // Runs inside Wake, while Reconnect is still under way, which lets a test fire a second action
  // in the middle of the first.
  std::function<void()> during_wake;
  bool Available() override { return available; }
  base::Status Wake(const base::Context&) override {
    ++wakes;
    if (during_wake) during_wake();
    return wake_result;
  }
  base::Status Stop(const base::Context&) override {
    ++stops;
    return stop_result;
  }
  void ExitUI() override { ++exits; }
  // The coordinator's own rule, reduced to what these tests need.
  bool CanStop(const std::optional<base::Json>& status) override {
    // Both values must equal "stopped" exactly. A missing status gives false, a missing key reads
    // as an empty string and gives false too, and so does "running (v1.19.0)".
    return status && status->value("gateway", "") == "stopped" && status->value("mihomo", "") == "stopped";
  }
  const base::Error& ErrQuitting() override { return kQuittingErr; }
  const base::Error& ErrUnsafe() override { return kUnsafeErr; }
};

// A path with no entry answers kUnavailable, so a client left empty plays a control service that
// is down. Tests bring the service up by adding the path they need.
struct FakeClient : ControlReader {
  std::map<std::string, base::Result<base::Json>> json;
  std::map<std::string, base::Result<std::string>> raw;
  std::vector<std::string> reads;
  base::Result<base::Json> ReadJSON(const base::Context&, const std::string& path) override {
    reads.push_back(path);
    auto it = json.find(path);
    if (it == json.end()) return kUnavailable;
    return it->second;
  }
  base::Result<std::string> Read(const base::Context&, const std::string& path, size_t) override {
    reads.push_back(path);
    auto it = raw.find(path);
    if (it == raw.end()) return kUnavailable;
    return it->second;
  }
};

struct FakeActivity : TrafficSampler {
  std::vector<bool> running;
  void SetRunning(bool r) override { running.push_back(r); }
};

const base::Error kUninstallUnsafe = base::New("gateway must be stopped before uninstall");
const base::Error kUninstallCancelled = base::New("uninstall authorization cancelled");

struct FakeUninstaller : Uninstaller {
  base::Status check;
  base::Status run;
  std::vector<std::string> modes;
  std::string Availability() override { return "available"; }
  base::Status Check(const base::Context&) override { return check; }
  base::Status Run(const base::Context&, const std::string& mode) override {
    modes.push_back(mode);
    return run;
  }
  // The uninstaller sorts its own errors into kinds, and the host turns a kind into a failure
  // code. Matching with base::Is lets a wrapped kUninstallUnsafe still count as unsafe.
  UninstallFailure Classify(const base::Error& err) override {
    if (base::Is(err, kUninstallUnsafe)) return UninstallFailure::kUnsafe;
    if (base::Is(err, kUninstallCancelled)) return UninstallFailure::kCancelled;
    return UninstallFailure::kOther;
  }
};

// The baseline in which both a full quit and an uninstall are allowed. Tests change one field at a
// time, so a different result can be traced to that field.
base::Json StoppedStatus() {
  return {{"schema_version", 1},   {"presentation", {{"state", "stopped"}, {"busy", false}}},
          {"gateway", "stopped"},  {"dhcp", "stopped"},
          {"mihomo", "stopped"},   {"pf_anchor", "unloaded"}};
}

// Kept apart from the gtest fixture so that table tests can build a new one for each row, with no
// language, flag or record left over from the row before.
struct Rig {
  Rig() {
    // The host receives plain pointers to the members below. They are already constructed when
    // this body runs, and the lambda captures this, so a Rig must stay where it was built.
    HostServices svc{&status, &services, &client, &activity, &uninstaller, nullptr, nullptr,
                     [this](const std::string& path, std::string_view data) {
                       written[path] = std::string(data);
                       return base::Status();
                     }};
    host = std::make_unique<DesktopHost>(&shell, svc);
    // Windows and menus exist before any test body starts, so tests can look them up at once. With
    // false passed to SetMenu the labels are Chinese, which is what most lookups use.
    host->CreateMain();
    host->CreateTray("png");
    host->CreateSettings();
    host->SetMenu(false);
  }
  FakeWindow* Main() { return shell.Named("main"); }
  FakeWindow* Panel() { return shell.Named("menu-bar"); }
  FakeWindow* Settings() { return shell.Named("settings"); }
  // Searches depth first and returns the first match, or null. The pointer refers into the given
  // menu, so look the item up again after anything that rebuilds the menu, such as a language
  // change.
  const MenuItem* Find(const Menu& menu, std::string_view label) {
    for (const auto& item : menu) {
      if (item.label == label) return &item;
      if (const MenuItem* sub = Find(item.submenu, label)) return sub;
    }
    return nullptr;
  }

  FakeShell shell;
  FakeStatus status;
  FakeServices services;
  FakeClient client;
  FakeActivity activity;
  FakeUninstaller uninstaller;
  std::map<std::string, std::string> written;
  // Declared last so that it is destroyed first, while the fakes it points to are still alive.
  std::unique_ptr<DesktopHost> host;
};

class HostTest : public ::testing::Test, public Rig {};

// The whole map is compared, so a missing window, an extra name or a changed page path fails here.
TEST_F(HostTest, WindowsAreCreatedHiddenWithTheirPages) {
  std::map<std::string, std::string> pages;
  for (const auto& w : shell.windows) {
    pages[w->Options().name] = w->Options().path;
    EXPECT_FALSE(w->IsVisible()) << w->Options().name;
  }
  EXPECT_EQ(pages, (std::map<std::string, std::string>{{"main", "/dashboard"},
                                                       {"settings", "/desktop-settings"},
                                                       {"menu-bar", "/desktop-tray"},
                                                       {"menu-bar-more", "/desktop-tray-menu"}}));
  EXPECT_EQ(shell.status_offset, 8);
  EXPECT_EQ(shell.status_item->tooltip, "Nimbrel");

  struct Shape {
    std::string title;
    int width, height, min_width, min_height;
    bool resizable;
    bool operator==(const Shape&) const = default;
  };
  auto shape = [](const WindowOptions& o) {
    return Shape{o.title, o.width, o.height, o.min_width, o.min_height, o.resizable};
  };
  EXPECT_TRUE(shape(Main()->Options()) == (Shape{"Nimbrel", 1440, 900, 1080, 640, true}));
  EXPECT_TRUE(shape(Settings()->Options()) == (Shape{"Nimbrel 设置", 600, 780, 0, 0, false}));
  EXPECT_TRUE(shape(Panel()->Options()) == (Shape{"Nimbrel Menu Bar", 390, 550, 0, 0, false}));
  EXPECT_TRUE(shape(shell.Named("menu-bar-more")->Options()) == (Shape{"Nimbrel More Actions", 310, 400, 0, 0, false}));
}

// The close and escape callbacks are called directly, as the shell would. Opening the panel turns
// rapid polling on and hiding it turns it off, hence the true, false history.
TEST_F(HostTest, ClosingWindowsOnlyHidesThem) {
  host->OnStarted();
  ASSERT_TRUE(Main()->IsVisible());
  Main()->on_close();
  EXPECT_FALSE(Main()->IsVisible());
  EXPECT_EQ(shell.dock_refreshes, 1);
  EXPECT_EQ(shell.quits, 0);
  shell.status_item->ShowAttached();
  Panel()->on_escape();
  EXPECT_FALSE(Panel()->IsVisible());
  EXPECT_EQ(status.rapid, (std::vector<bool>{true, false}));
}

// The page reaches the main window as a DOM event whose detail is a quoted page name, so the web
// page does the navigation and the window is not reloaded with a new path.
TEST_F(HostTest, ViewMenuPageHidesPanelAndNavigatesMainWindow) {
  shell.status_item->ShowAttached();
  const MenuItem* item = Find(shell.app_menu, "网络设置");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->accelerator, "CmdOrCtrl+2");
  item->action();
  EXPECT_FALSE(Panel()->IsVisible());
  EXPECT_TRUE(Main()->IsVisible());
  ASSERT_FALSE(Main()->scripts.empty());
  EXPECT_EQ(Main()->scripts.back(),
            "window.dispatchEvent(new CustomEvent('nimbrel:navigate',{detail:\"network\"}));");
}

// The shortcut belongs to the quit that leaves the service running. The full quit has an empty
// accelerator and must be picked from a menu.
TEST_F(HostTest, QuitShortcutIsTheDesktopOnlyQuit) {
  const MenuItem* desktop_only = Find(shell.app_menu, "只退出桌面 App…");
  const MenuItem* full = Find(shell.app_menu, "退出 Nimbrel…");
  ASSERT_NE(desktop_only, nullptr);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(desktop_only->accelerator, "CmdOrCtrl+q");
  EXPECT_EQ(full->accelerator, "");
  // Both quit items are in the status item's menu too, after a separator.
  ASSERT_EQ(shell.status_item->menu.size(), 5u);
  EXPECT_TRUE(shell.status_item->menu[2].separator);
  EXPECT_EQ(shell.status_item->menu[3].label, "退出 Nimbrel…");
}

// Down from actual size, two steps give 0.9 and 0.8; a third would give 0.7 and is held at 0.75,
// where a fourth stays. Going up stops at 1.5. Repeated steps collect rounding error, so the
// values in between are compared with a tolerance and the limits as doubles.
TEST_F(HostTest, ZoomIsClampedAfterFloatingPointSteps) {
  const MenuItem* in = Find(shell.app_menu, "放大");
  const MenuItem* out = Find(shell.app_menu, "缩小");
  for (int i = 0; i < 6; ++i) in->action();
  EXPECT_DOUBLE_EQ(Main()->zoom, 1.5);
  Find(shell.app_menu, "实际大小")->action();
  std::vector<double> seen;
  for (int i = 0; i < 4; ++i) {
    out->action();
    seen.push_back(Main()->zoom);
  }
  EXPECT_NEAR(seen[0], 0.9, 1e-9);
  EXPECT_NEAR(seen[1], 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(seen[2], 0.75);
  EXPECT_DOUBLE_EQ(seen[3], 0.75);
}

TEST_F(HostTest, StatusFollowsLanguagePreferenceAndDrawsTheIndicator) {
  struct Case {
    std::string preference;
    std::string system;
    std::string language;
  };
  // A preference of "system" follows the shell's language, while an explicit one wins over it:
  // "en" on a zh-Hans system gives "en".
  for (const Case& c : std::vector<Case>{{"system", "en", "en"},
                                         {"system", "zh-Hans", "zh-Hans"},
                                         {"en", "zh-Hans", "en"},
                                         {"zh-Hans", "en", "zh-Hans"}}) {
    Rig fresh;
    fresh.shell.system_language = c.system;
    base::Json st = StoppedStatus();
    st["ui_preferences"] = {{"language", c.preference}};
    fresh.host->MenuStatusChanged({st, "interrupted", 1, true});
    EXPECT_EQ(fresh.host->Language(), c.language) << c.preference << " " << c.system;
  }

  base::Json st = StoppedStatus();
  st["ui_preferences"] = {{"language", "en"}};
  // One status change must reach the indicator, the settings window and both menus, because the
  // language preference arrives inside the status.
  host->MenuStatusChanged({st, "interrupted", 1, true});
  ASSERT_FALSE(shell.indicators.empty());
  EXPECT_EQ(shell.indicators.back(),
            (std::pair<std::string, std::string>{"interrupted", "Nimbrel — Cleanup required after reboot"}));
  EXPECT_EQ(Settings()->Options().title, "Nimbrel Settings");
  EXPECT_TRUE(Settings()->english);
  EXPECT_NE(Find(shell.app_menu, "Quit Desktop App Only…"), nullptr);
  EXPECT_EQ(shell.status_item->menu[0].label, "Open Nimbrel Dashboard");

  // A status that cannot be read stops sampling and leaves the language alone.
  host->MenuStatusChanged({std::nullopt, "unreachable", 2, false});
  EXPECT_EQ(host->Language(), "en");
  // One entry for each of the two status changes: the first because the gateway is stopped, the
  // second because there is no status to read.
  EXPECT_EQ(activity.running, (std::vector<bool>{false, false}));
  EXPECT_EQ(shell.indicators.back().second, "Nimbrel — Service unreachable");
}

TEST_F(HostTest, SamplerRunsOnlyWhileTheGatewayRuns) {
  // A degraded gateway still counts as running for sampling, but one that is starting does not
  // yet.
  for (auto [gateway, running] : std::vector<std::pair<std::string, bool>>{
           {"running", true}, {"degraded", true}, {"stopped", false}, {"starting", false}}) {
    base::Json st = StoppedStatus();
    st["gateway"] = gateway;
    host->MenuStatusChanged({st, "x", 1, false});
    EXPECT_EQ(activity.running.back(), running) << gateway;
  }
}

// The core's value is not exactly "stopped", so CanStop is false and a full quit fails before any
// question is asked. The desktop-only quit does not stop the service, so it may still ask, with a
// message saying the service is running.
TEST_F(HostTest, FullQuitIsRefusedWithoutDialogWhileTheCoreRuns) {
  base::Json st = StoppedStatus();
  st["mihomo"] = "running (v1.19.0)";
  client.json.emplace("/api/v1/menubar", st);
  auto full = host->Quit(base::Context(), true);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(base::Is(full.error(), kUnsafeErr));
  EXPECT_TRUE(shell.dialogs.empty());
  EXPECT_FALSE(host->ActionPending());

  // Answers are button indexes, used in order: here 0 confirms and 1 cancels. Cancel is also the
  // default button, so pressing Return does not quit.
  shell.answers = {1};  // cancel
  auto desktop_only = host->Quit(base::Context(), false);
  ASSERT_TRUE(desktop_only.ok());
  // Success holding false means the user said no. An error is kept for refusals and failures.
  EXPECT_FALSE(*desktop_only);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].message, texts::kQuitDesktopRunning.zh);
  EXPECT_EQ(shell.dialogs[0].buttons, (std::vector<std::string>{"确认退出", "取消"}));
  EXPECT_EQ(shell.dialogs[0].default_button, 1);
  EXPECT_EQ(shell.dialogs[0].cancel_button, 1);
}

// The client has no entries, so reading the status fails. That must not trap the user: the
// desktop-only quit still asks, with wording for an unknown status, and ends without calling Stop.
TEST_F(HostTest, DesktopOnlyQuitWithServiceDownEndsTheDesktop) {
  shell.answers = {0};
  auto result = host->Quit(base::Context(), false);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "只退出桌面 App？");
  EXPECT_EQ(shell.dialogs[0].message, texts::kQuitDesktopNoStatus.zh);
  EXPECT_EQ(services.exits, 1);
  EXPECT_EQ(services.stops, 0);
  EXPECT_EQ(shell.quits, 1);
  EXPECT_TRUE(host->Quitting());
  // The desktop is ending: the pages may not start a change in the meantime.
  EXPECT_TRUE(host->ActionPending());
}

// With everything stopped, a confirmed full quit calls Stop once and then ends the shell. The next
// test shows that a failing Stop prevents the second step.
TEST_F(HostTest, FullQuitStopsTheServiceThenEnds) {
  client.json.emplace("/api/v1/menubar", StoppedStatus());
  shell.answers = {0};
  auto result = host->Quit(base::Context(), true);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(shell.dialogs[0].title, "退出 Nimbrel？");
  EXPECT_EQ(services.stops, 1);
  EXPECT_EQ(shell.quits, 1);
}

// Goes through the menu item instead of Quit, because a menu action has no caller to return the
// error to and must show it in a dialog of its own.
TEST_F(HostTest, FailedStopKeepsTheDesktopAndTheMenuShowsWhy) {
  client.json.emplace("/api/v1/menubar", StoppedStatus());
  services.stop_result = base::New("launchctl bootout failed");
  // The first answer confirms the quit, the second closes the one-button failure notice.
  shell.answers = {0, 0};
  const MenuItem* full = Find(shell.status_item->menu, "退出 Nimbrel…");
  full->action();
  EXPECT_EQ(shell.quits, 0);
  EXPECT_FALSE(host->Quitting());
  EXPECT_FALSE(host->ActionPending());
  ASSERT_EQ(shell.dialogs.size(), 2u);
  EXPECT_EQ(shell.dialogs[1].title, "Nimbrel");
  EXPECT_EQ(shell.dialogs[1].message, texts::kQuitFailed.zh);
  EXPECT_EQ(shell.dialogs[1].buttons, (std::vector<std::string>{"好"}));
}

TEST_F(HostTest, CancelledQuitRestoresHiddenMainWindowAndOpenPanel) {
  shell.status_item->ShowAttached();
  ASSERT_FALSE(Main()->IsVisible());
  // This runs while the question is open, so it can check the temporary window state. The value it
  // returns is the button pressed, here cancel.
  shell.on_dialog = [this](const DialogSpec& spec) {
    EXPECT_EQ(spec.parent, Main());
    EXPECT_TRUE(Main()->IsVisible());  // shown in front for the question
    EXPECT_FALSE(Panel()->IsVisible());
    return 1;
  };
  auto result = host->Quit(base::Context(), false);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(Main()->IsVisible());
  EXPECT_TRUE(Panel()->IsVisible());
}

// Asking needs the main window, so a cancelled quit has to minimise it again and not leave it open
// in front of the user.
TEST_F(HostTest, CancelledQuitMinimisesAMinimisedMainWindowAgain) {
  Main()->Show();
  Main()->Minimise();
  shell.answers = {1};
  (void)host->Quit(base::Context(), false);
  EXPECT_TRUE(Main()->IsMinimised());
}

// The question belongs to the window the user is working in. With the settings window focused it
// becomes the parent, and both windows are still visible afterwards.
TEST_F(HostTest, QuestionGoesToTheFocusedSettingsWindow) {
  Main()->Show();
  Settings()->Show();
  Settings()->focused = true;
  shell.answers = {1};
  (void)host->Quit(base::Context(), false);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].parent, Settings());
  EXPECT_TRUE(Main()->IsVisible());
  EXPECT_TRUE(Settings()->IsVisible());
}

// A request is refused when it is under the API path and its method is neither GET nor HEAD. The
// desktop's own routes stay open, and so do reads, which the pages need while a question is
// showing.
TEST_F(HostTest, PendingActionRefusesMutatingApiRequestsOnly) {
  struct Case {
    std::string method;
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/gateway/start", true}, {"DELETE", "/api/v1/sources/a", true},
      {"GET", "/api/v1/overview", false},      {"HEAD", "/api/v1/overview", false},
      {"POST", "/desktop/v1/quit", false},     {"POST", "/dashboard", false},
  };
  // Runs the same table in both states: the expected result is busy && c.refused, so nothing may
  // be refused while no action is pending.
  auto check = [&](bool busy) {
    for (const Case& c : cases) {
      controlapi::Request r;
      r.Method = c.method;
      r.Path = c.path;
      struct Writer : controlapi::ResponseWriter {
        controlapi::Headers h;
        int status = 0;
        std::string body;
        controlapi::Headers& Header() override { return h; }
        void WriteHeader(int s) override { status = s; }
        void Write(std::string_view d) override { body += d; }
        base::Status Flush() override { return {}; }
        bool CanFlush() const override { return false; }
      } w;
      bool refused = host->RefuseWhileBusy(w, r);
      EXPECT_EQ(refused, busy && c.refused) << c.method << " " << c.path << " busy=" << busy;
      if (refused) {
        EXPECT_EQ(w.status, 409);
        EXPECT_EQ(w.body, "A desktop lifecycle action is pending\n");
      }
    }
  };
  check(false);
  // While the quit question is open, the web views cannot change anything.
  shell.on_dialog = [&](const DialogSpec&) {
    check(true);
    return 1;
  };
  (void)host->Quit(base::Context(), false);
  // The quit was cancelled, so the flag must be clear again and changes allowed as before.
  check(false);
}

// The nested quit hits the flag held by Reconnect. That refusal shows no dialog, unlike a failed
// stop, and Reconnect carries on to its one status refresh and the page refresh script.
TEST_F(HostTest, MenuQuitDuringReconnectDoesNothingVisible) {
  services.during_wake = [this] { Find(shell.status_item->menu, "只退出桌面 App…")->action(); };
  ASSERT_TRUE(host->Reconnect(base::Context()).ok());
  EXPECT_TRUE(shell.dialogs.empty());
  EXPECT_EQ(status.refreshes, 1);
  EXPECT_EQ(Main()->scripts.back(), kRefreshScript);
  EXPECT_FALSE(host->ActionPending());
}

// A failed wake returns before the status refresh, yet must still release the flag, or later
// actions would be refused.
TEST_F(HostTest, FailedWakeReleasesTheFlag) {
  services.wake_result = base::New("launchctl kickstart failed");
  EXPECT_FALSE(host->Reconnect(base::Context()).ok());
  EXPECT_FALSE(host->ActionPending());
  EXPECT_EQ(status.refreshes, 0);
}

TEST_F(HostTest, SnapshotRules) {
  status.snap.status = StoppedStatus();
  auto snap = host->MenuSnapshot(base::Context(), false);
  EXPECT_TRUE(snap["can_quit"].get<bool>());
  EXPECT_TRUE(snap["can_uninstall"].get<bool>());
  EXPECT_TRUE(snap["service_actions"].get<bool>());

  // A pending action clears both permissions even though the status itself would allow them.
  ASSERT_TRUE(host->TryBeginAction());
  snap = host->MenuSnapshot(base::Context(), false);
  EXPECT_FALSE(snap["can_quit"].get<bool>());
  EXPECT_FALSE(snap["can_uninstall"].get<bool>());
  host->EndAction();

  struct Case {
    const char* what;
    std::function<void(base::Json&)> change;
    bool can_uninstall;
  };
  // Each row makes one change to the stopped baseline. Recovery and an empty state still allow an
  // uninstall, and "disabled" is as good as stopped or unloaded. A missing or different schema
  // version forbids it, since the other fields can't be relied on then.
  const std::vector<Case> cases = {
      {"recovery state", [](auto& s) { s["presentation"]["state"] = "recovery"; }, true},
      {"empty state", [](auto& s) { s["presentation"]["state"] = ""; }, true},
      {"dhcp disabled, pf disabled", [](auto& s) { s["dhcp"] = "disabled"; s["pf_anchor"] = "disabled"; }, true},
      {"busy", [](auto& s) { s["presentation"]["busy"] = true; }, false},
      {"schema 2", [](auto& s) { s["schema_version"] = 2; }, false},
      {"no schema", [](auto& s) { s.erase("schema_version"); }, false},
      {"running state", [](auto& s) { s["presentation"]["state"] = "running"; }, false},
      {"pf loaded", [](auto& s) { s["pf_anchor"] = "loaded"; }, false},
      {"core running", [](auto& s) { s["mihomo"] = "running (v1)"; }, false},
  };
  for (const Case& c : cases) {
    base::Json s = StoppedStatus();
    c.change(s);
    status.snap.status = s;
    EXPECT_EQ(host->MenuSnapshot(base::Context(), false)["can_uninstall"].get<bool>(), c.can_uninstall) << c.what;
  }
  status.snap.status.reset();
  // Passing true asks for a fresh read. It accounts for the single refresh counted below, as the
  // earlier calls passed false.
  snap = host->MenuSnapshot(base::Context(), true);
  EXPECT_TRUE(snap["status"].is_null());
  EXPECT_FALSE(snap["can_uninstall"].get<bool>());
  EXPECT_EQ(status.refreshes, 1);
}

TEST_F(HostTest, UninstallChoices) {
  struct Case {
    const char* what;
    int choice;
    base::Status run;
    bool accepted;
    std::string code;  // failure code, empty for none
    std::vector<std::string> modes;
  };
  // Buttons 0, 1 and 2 are keep data, remove all and cancel. Cancel never reaches Run. A dismissed
  // authorization prompt does reach it, but ends as a plain false like cancel, while other errors
  // become a Failure with a code.
  const std::vector<Case> cases = {
      {"keep data", 0, {}, true, "", {"keep-data"}},
      {"remove all, prompt dismissed", 1, kUninstallCancelled, false, "", {"remove-all"}},
      {"cancel", 2, {}, false, "", {}},
      {"run failed", 0, base::New("uninstall failed"), false, "desktop_uninstall_failed", {"keep-data"}},
  };
  for (const Case& c : cases) {
    Rig t;
    t.uninstaller.run = c.run;
    t.shell.answers = {c.choice};
    auto result = t.host->Uninstall(base::Context());
    if (c.code.empty()) {
      ASSERT_TRUE(result.ok()) << c.what;
      EXPECT_EQ(*result, c.accepted) << c.what;
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      ASSERT_NE(base::As<Failure>(result.error()), nullptr) << c.what;
      EXPECT_EQ(base::As<Failure>(result.error())->code, c.code) << c.what;
    }
    EXPECT_EQ(t.uninstaller.modes, c.modes) << c.what;
    EXPECT_EQ(t.shell.quits, c.accepted ? 1 : 0) << c.what;
    // The flag stays set after an accepted uninstall, because the desktop is on its way out; after
    // the other outcomes it is released.
    EXPECT_EQ(t.host->ActionPending(), c.accepted) << c.what;
    ASSERT_EQ(t.shell.dialogs.size(), 1u);
    EXPECT_EQ(t.shell.dialogs[0].buttons.size(), 3u);
    EXPECT_EQ(t.shell.dialogs[0].cancel_button, 2);
  }
}

// Check runs before the question, so the user isn't asked to choose something that can't be done.
// The error is wrapped to show that its kind survives.
TEST_F(HostTest, UninstallRefusedByItsCheckShowsNoDialog) {
  uninstaller.check = base::Wrap(kUninstallUnsafe, "check");
  auto result = host->Uninstall(base::Context());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(base::As<Failure>(result.error())->code, "desktop_uninstall_unsafe");
  EXPECT_TRUE(shell.dialogs.empty());
  EXPECT_FALSE(host->ActionPending());
}

TEST_F(HostTest, UninstallErrorCodes) {
  const std::vector<std::pair<UninstallFailure, std::string>> cases = {
      {UninstallFailure::kUnsafe, "desktop_uninstall_unsafe"},
      {UninstallFailure::kUnavailable, "desktop_uninstall_unavailable"},
      {UninstallFailure::kLogin, "desktop_uninstall_login"},
      {UninstallFailure::kRestore, "desktop_uninstall_restore"},
      {UninstallFailure::kOther, "desktop_uninstall_failed"},
  };
  for (const auto& [kind, code] : cases) EXPECT_EQ(UninstallError(kind).code, code);
}

TEST_F(HostTest, SecondActionIsRefusedWhileOneIsPending) {
  ASSERT_TRUE(host->TryBeginAction());
  // Both calls run while the flag is held from outside. A refused call must not clear it, or the
  // next one would get through.
  for (auto result : {host->Quit(base::Context(), false), host->Uninstall(base::Context())}) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(base::Is(result.error(), kQuittingErr));
  }
  EXPECT_TRUE(base::Is(host->Reconnect(base::Context()).error(), kQuittingErr));
  EXPECT_TRUE(shell.dialogs.empty());
}

// The dashboard in the system browser: never while the service may be going away, a failure under
// its own code, and the panel out of the way once the browser has it.
TEST_F(HostTest, OpenBrowserStepsAsideOnlyOnSuccess) {
  shell.status_item->ShowAttached();
  int opens = 0;
  base::Status answer;
  auto open = [&](const base::Context& ctx) {
    ++opens;
    // The caller's context sets no deadline here, so OpenBrowser has to add one before it calls
    // the opener.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return answer;
  };

  ASSERT_TRUE(host->TryBeginAction());
  EXPECT_TRUE(base::Is(host->OpenBrowser(base::Context(), open).error(), kQuittingErr));
  host->EndAction();
  EXPECT_EQ(opens, 0);

  answer = base::New("mint bootstrap link: connection refused");
  base::Status failed = host->OpenBrowser(base::Context(), open);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(base::As<Failure>(failed.error()), nullptr);
  EXPECT_EQ(base::As<Failure>(failed.error())->code, "desktop_browser_failed");
  // On failure the panel stays open, so the user still has it in front of them; it is hidden only
  // once the opener succeeds.
  EXPECT_TRUE(Panel()->IsVisible());

  answer = base::Status();
  EXPECT_TRUE(host->OpenBrowser(base::Context(), open).ok());
  EXPECT_FALSE(Panel()->IsVisible());
  EXPECT_EQ(opens, 2);
}

// The card is read before the save dialog opens, so a service that is down gives an error at once
// and the user isn't asked for a file name first.
TEST_F(HostTest, SaveRecoveryWithServiceDownShowsNoDialog) {
  auto result = host->SaveRecovery(base::Context());
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), kUnavailable));
  EXPECT_TRUE(shell.save_dialogs.empty());

  client.raw.emplace("/api/v1/recovery/card?download=1", std::string("card"));
  shell.save_answer = std::optional<std::string>("/tmp/x/card.txt");
  result = host->SaveRecovery(base::Context());
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(*result);
  EXPECT_EQ(written["/tmp/x/card.txt"], "card");
  EXPECT_EQ(shell.save_dialogs.back().default_name, "Nimbrel-WiFi-DHCP-Recovery-Card.txt");
  EXPECT_EQ(shell.save_dialogs.back().filter_pattern, "*.txt");
}

// With no save answer preset, the dialog counts as cancelled: the result is a plain false and
// nothing is written.
TEST_F(HostTest, SaveDialogCancelledIsNotAnError) {
  auto result = host->SaveDNSFile("dns.yaml", "a: 1");
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(shell.save_dialogs.back().filter_label, "YAML");
}

// A quit request from the system is answered with false while the question is handled, and here
// the user cancels. After EndFromSignal the same call agrees, and the service is left running.
TEST_F(HostTest, SystemQuitRequestStartsTheDesktopOnlyQuit) {
  shell.answers = {1};
  EXPECT_FALSE(host->ShouldQuit());
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "只退出桌面 App？");
  host->EndFromSignal();
  EXPECT_TRUE(host->ShouldQuit());
  EXPECT_EQ(services.exits, 1);
  EXPECT_EQ(services.stops, 0);
}

}  // namespace
}  // namespace nimbrel::desktop::shell
