/*
 * Turns menu choices, page requests and status readings into window operations and lifecycle
 * flows. Code that touches existing windows runs inside InvokeSync, whose lambdas write results
 * into the caller's locals by reference. Quit, Uninstall and Reconnect first take the quit_busy_
 * flag; each path that leaves the application running gives it back, while a completed quit or
 * uninstall keeps it and goes through Destroy. CreateMain and CreateSettings have to run before
 * the operations that use main_ and settings_ unchecked. A status reading may change the language,
 * which in turn rebuilds the menus.
 */
#include "apps/desktop/shell/host.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apps/desktop/menustatus/status.h"
#include "apps/desktop/shell/guard.h"
#include "apps/desktop/shell/texts.h"
#include "apps/desktop/uninstall/uninstall.h"

namespace nimbrel::desktop::shell {

using namespace std::chrono_literals;

namespace {

// Yields an empty string for a non-object, a missing key and a value that is no string, so callers
// can read foreign JSON without checks but cannot tell these cases apart.
std::string Str(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

constexpr double kZoomMin = 0.75;
constexpr double kZoomMax = 1.5;

}  // namespace

WindowOptions MainWindowOptions() {
  // The values are positional. The last pair of sizes is the minimum, 1080 by 640; the other three
  // windows pass zeros there.
  return {"main", "Nimbrel", "/dashboard", WindowKind::kMain, 1440, 900, 1080, 640, true};
}
WindowOptions SettingsWindowOptions() {
  return {"settings", "Nimbrel 设置", "/desktop-settings", WindowKind::kSettings, 600, 780, 0, 0, false};
}
WindowOptions TrayPanelOptions() {
  return {"menu-bar", "Nimbrel Menu Bar", "/desktop-tray", WindowKind::kTrayPanel, 390, 550, 0, 0, false};
}
WindowOptions TrayMoreOptions() {
  return {"menu-bar-more", "Nimbrel More Actions", "/desktop-tray-menu", WindowKind::kTrayMore, 310, 400, 0, 0, false};
}

// kCancelled and kOther share the default code. Uninstall treats a cancelled Run as a plain "no"
// before it would come here.
Failure UninstallError(UninstallFailure kind) {
  switch (kind) {
    case UninstallFailure::kUnsafe: return {"desktop_uninstall_unsafe"};
    case UninstallFailure::kUnavailable: return {"desktop_uninstall_unavailable"};
    case UninstallFailure::kLogin: return {"desktop_uninstall_login"};
    case UninstallFailure::kRestore: return {"desktop_uninstall_restore"};
    default: return {"desktop_uninstall_failed"};
  }
}

DesktopHost::DesktopHost(WindowShell* app, HostServices services) : app_(app), svc_(std::move(services)) {
  // The fallback runs the task on the calling thread, so a quit from a menu then returns only
  // after its dialog has been answered.
  if (!svc_.spawn) svc_.spawn = [](std::function<void()> fn) { fn(); };
}

// ---- windows -------------------------------------------------------------------------------

void DesktopHost::CreateMain() {
  main_ = app_->CreateWindow(MainWindowOptions());
  // Closing only hides the window. It is never destroyed here, so main_ stays usable and Show can
  // bring it back.
  main_->OnCloseRequest([this] {
    main_->Hide();
    app_->RefreshDockVisibility();
  });
}

void DesktopHost::CreateTray(std::string_view icon_png) {
  popup_ = app_->CreateWindow(TrayPanelOptions());
  // The panel must exist by now, because the status item is created with it as its attached
  // window.
  tray_ = app_->CreateStatusItem(icon_png, "Nimbrel", popup_, 8);
  // The monitor is told to be rapid only while the panel is on screen, and drops back when it
  // hides by any route that reports the change.
  popup_->OnVisibilityChanged([this](bool visible) {
    if (svc_.status) svc_.status->SetRapid(visible);
  });
  popup_->OnCloseRequest([this] { popup_->Hide(); });
  popup_->OnEscape([this] { popup_->Hide(); });
  tray_more_ = app_->CreateWindow(TrayMoreOptions());
  // Both ways of closing use the same call as a pair with the panel. The members are read when the
  // handler runs, not when it is made.
  auto close_more = [this] { app_->CloseTrayMenu(popup_, tray_more_); };
  tray_more_->OnEscape(close_more);
  tray_more_->OnCloseRequest(close_more);
}

void DesktopHost::CreateSettings() {
  settings_ = app_->CreateWindow(SettingsWindowOptions());
  settings_->OnCloseRequest([this] {
    settings_->Hide();
    app_->RefreshDockVisibility();
  });
}

void DesktopHost::OnStarted() {
  // A language is known here only if a status reading set one earlier; with an empty one the
  // windows keep what they have.
  std::string language = Language();
  if (!language.empty()) {
    bool english = language == "en";
    app_->InvokeSync([&] {
      app_->SetWindowLanguage(main_, english);
      if (settings_) app_->SetWindowLanguage(settings_, english);
    });
  }
  Show("");
}

// An empty page brings the window forward and leaves its content alone; a name such as "network"
// is also sent to the page as a navigation event. The panel is hidden as a side effect, so anyone
// who wants to reopen it must note its visibility before this call.
void DesktopHost::Show(const std::string& page) {
  app_->InvokeSync([&] {
    if (popup_) popup_->Hide();
    main_->Unminimise();
    main_->Show();
    app_->Present(main_);
    if (!page.empty()) main_->ExecJS(NavigateScript(page));
  });
}

void DesktopHost::ShowSettings() {
  app_->InvokeSync([&] {
    if (popup_) popup_->Hide();
    settings_->Show();
    app_->Present(settings_);
  });
}

void DesktopHost::ShowTray() {
  app_->InvokeSync([&] {
    if (tray_) tray_->ShowAttached();
  });
}

void DesktopHost::ToggleTrayMenu() {
  app_->InvokeSync([&] { app_->ToggleTrayMenu(popup_, tray_more_); });
}

base::Status DesktopHost::OpenExternal(const std::string& url) {
  // The check comes before the hop to the main thread, and a refusal is returned as an error, so
  // the page learns that nothing was opened.
  if (!IsExternal(url)) return base::Errorf("refused to open {}", url);
  base::Status st;
  app_->InvokeSync([&] { st = app_->OpenURL(url); });
  return st;
}

base::Status DesktopHost::OpenBrowser(const base::Context& ctx,
                                      const std::function<base::Status(const base::Context&)>& open) {
  // The service may be on its way down for a quit or an uninstall: a sign-in link minted now
  // would lead the browser to a service that is gone.
  if (ActionPending()) return svc_.services->ErrQuitting();
  // The 8 seconds are derived from the caller's context, so an earlier end of that context still
  // applies. The timer is cancelled before the result is looked at, on success and failure alike.
  auto [limited, cancel] = base::WithTimeout(ctx, 8s);
  base::Status st = open(limited);
  cancel();
  if (!st.ok()) return base::WithPayload("desktop_browser_failed", Failure{"desktop_browser_failed"}, st.error());
  // Reached only on success; after a failure the panel stays where it was.
  app_->InvokeSync([&] {
    if (popup_) popup_->Hide();
  });
  return {};
}

void DesktopHost::CopyText(const std::string& text) {
  app_->InvokeSync([&] { app_->SetClipboard(text); });
}

// ---- language and menus --------------------------------------------------------------------

std::string DesktopHost::Language() {
  // The value is copied out under the lock, so no caller holds mu_ while it waits for the main
  // thread.
  std::lock_guard lock(mu_);
  return language_;
}

// Anything but "en", including the empty start value, selects the Chinese texts.
bool DesktopHost::English() { return Language() == "en"; }

// Returns one of the two views it was given, so the arguments must outlive the result; string
// literals do.
std::string_view DesktopHost::Text(std::string_view zh, std::string_view en) { return English() ? en : zh; }

// Labels are fixed when the menu is built, which is why a language change has to go through
// SetMenu.
Menu DesktopHost::TrayMenu(bool english) {
  Menu menu;
  menu.push_back({std::string(texts::kOpenDashboard.In(english)), "", [this] { Show("dashboard"); }});
  menu.push_back({std::string(texts::kNetworkSettings.In(english)), "", [this] { Show("network"); }});
  menu.push_back(MenuItem::Separator());
  // true also stops the control service, false ends only the desktop.
  menu.push_back({std::string(texts::kQuitFull.In(english)), "", [this] { QuitFromMenu(true); }});
  menu.push_back({std::string(texts::kQuitDesktop.In(english)), "", [this] { QuitFromMenu(false); }});
  return menu;
}

Menu DesktopHost::ApplicationMenu(bool english) {
  auto t = [english](std::string_view zh, std::string_view en) { return std::string(english ? en : zh); };
  // A standard item has no callback of its own; it carries an action name in its place.
  auto standard = [&](std::string_view zh, std::string_view en, std::string accel, std::string action) {
    MenuItem item{t(zh, en), std::move(accel), nullptr};
    item.standard_action = std::move(action);
    return item;
  };

  MenuItem app{"Nimbrel"};
  app.submenu = {
      standard("关于 Nimbrel", "About Nimbrel", "", "about"),
      {t("设置…", "Settings…"), "CmdOrCtrl+,", [this] { ShowSettings(); }},
      {t("检查更新…", "Check for Updates…"), "",
       [this] {
         ShowSettings();
         // The check may block, so it is spawned and not run in the menu handler. The task
         // captures the host, which must outlive it.
         if (svc_.utilities) svc_.spawn([this] { svc_.utilities->CheckForUpdates(); });
       }},
      MenuItem::Separator(),
      standard("隐藏 Nimbrel", "Hide Nimbrel", "CmdOrCtrl+h", "hide"),
      standard("隐藏其他应用", "Hide Others", "CmdOrCtrl+OptionOrAlt+h", "hide-others"),
      standard("显示全部", "Show All", "", "show-all"),
      MenuItem::Separator(),
      {std::string(texts::kQuitFull.In(english)), "", [this] { QuitFromMenu(true); }},
      {std::string(texts::kQuitDesktop.In(english)), "CmdOrCtrl+q", [this] { QuitFromMenu(false); }},
  };

  MenuItem edit{t("编辑", "Edit")};
  edit.submenu = {
      standard("撤销", "Undo", "CmdOrCtrl+z", "undo"),
      standard("重做", "Redo", "CmdOrCtrl+Shift+z", "redo"),
      standard("剪切", "Cut", "CmdOrCtrl+x", "cut"),
      standard("复制", "Copy", "CmdOrCtrl+c", "copy"),
      standard("粘贴", "Paste", "CmdOrCtrl+v", "paste"),
      standard("全选", "Select All", "CmdOrCtrl+a", "select-all"),
  };

  MenuItem view{t("显示", "View")};
  view.submenu.push_back({t("显示主窗口", "Show Main Window"), "", [this] { Show(""); }});
  view.submenu.push_back({t("显示菜单栏面板", "Show Menu Bar Panel"), "CmdOrCtrl+Shift+m", [this] { ShowTray(); }});
  for (size_t i = 0; i < kViewPages.size(); ++i) {
    // The page name is copied because the handler runs long after the loop has ended. Shortcuts
    // count from 1, so index 0 gets CmdOrCtrl+1; CmdOrCtrl+0 belongs to "Actual Size", and a tenth
    // page would produce "CmdOrCtrl+10", which is no single key.
    std::string page(kViewPages[i].page);
    view.submenu.push_back({std::string(kViewPages[i].label.In(english)), fmt::format("CmdOrCtrl+{}", i + 1),
                            [this, page] { Show(page); }});
  }
  view.submenu.push_back(MenuItem::Separator());
  view.submenu.push_back({t("刷新状态", "Refresh Status"), "CmdOrCtrl+r",
                          [this] { app_->InvokeSync([&] { main_->ExecJS(std::string(kRefreshScript)); }); }});
  view.submenu.push_back({t("放大", "Zoom In"), "CmdOrCtrl+=", [this] { ZoomBy(0.1); }});
  view.submenu.push_back({t("缩小", "Zoom Out"), "CmdOrCtrl+-", [this] { ZoomBy(-0.1); }});
  view.submenu.push_back({t("实际大小", "Actual Size"), "CmdOrCtrl+0", [this] { ZoomReset(); }});

  MenuItem window{t("窗口", "Window")};
  window.submenu = {
      standard("最小化", "Minimise", "CmdOrCtrl+m", "minimise"),
      standard("关闭窗口", "Close Window", "CmdOrCtrl+w", "close-window"),
      standard("进入全屏幕", "Enter Full Screen", "CmdOrCtrl+Control+f", "fullscreen"),
  };
  return {app, edit, view, window};
}

// Both menus are built first and installed in one hop, so no window work can slip in between and
// find them in different languages.
void DesktopHost::SetMenu(bool english) {
  Menu menu = ApplicationMenu(english);
  Menu tray_menu = TrayMenu(english);
  app_->InvokeSync([&] {
    app_->SetApplicationMenu(menu);
    if (tray_) tray_->SetMenu(tray_menu);
  });
}

void DesktopHost::SetLanguage(const std::string& language) {
  {
    // The lock ends before the window work. If it were held across InvokeSync, a main-thread
    // handler calling Language would wait for this thread while this thread waits for it.
    std::lock_guard lock(mu_);
    // Status readings pass their language here again and again; without this return each would
    // rebuild both menus.
    if (language == language_) return;
    language_ = language;
  }
  bool english = language == "en";
  app_->InvokeSync([&] {
    // The tray windows and the settings window may not have been created yet, so null entries are
    // skipped.
    for (Window* w : {main_, popup_, tray_more_, settings_}) {
      if (w) app_->SetWindowLanguage(w, english);
    }
    if (settings_) settings_->SetTitle(std::string(texts::kSettingsTitle.In(english)));
  });
  SetMenu(english);
}

// The order matters: sampler first, then language, then indicator, so that the description is
// already in the language this very reading asked for.
void DesktopHost::MenuStatusChanged(const StatusSnapshot& snapshot) {
  if (svc_.activity) {
    bool running = false;
    if (snapshot.status) {
      // A degraded gateway still counts as running. Without a status the sampler is switched off.
      std::string gateway = Str(*snapshot.status, "gateway");
      running = gateway == "running" || gateway == "degraded";
    }
    svc_.activity->SetRunning(running);
  }
  if (snapshot.status && snapshot.status->is_object()) {
    auto prefs = snapshot.status->find("ui_preferences");
    std::string wanted = prefs != snapshot.status->end() ? Str(*prefs, "language") : "";
    // "system" is resolved to one of two languages: "en" if the system says so, otherwise
    // "zh-Hans". Any other unknown value, or none, leaves the current language alone.
    if (wanted == "system") wanted = app_->SystemLanguage() == "en" ? "en" : "zh-Hans";
    if (wanted == "en" || wanted == "zh-Hans") SetLanguage(wanted);
  }
  bool english = English();
  std::string description = "Nimbrel — " + std::string(IndicatorText(snapshot.indicator, english));
  std::string indicator = snapshot.indicator;
  app_->InvokeSync([&] { app_->SetIndicator(indicator, description); });
}

void DesktopHost::ZoomBy(double delta) {
  app_->InvokeSync([&] {
    double zoom = main_ ? main_->Zoom() : 1.0;
    // Starting at 1.0, three steps down give 0.9, 0.8 and then 0.75 instead of 0.7; five steps up
    // reach 1.5.
    if (main_) main_->SetZoom(std::clamp(zoom + delta, kZoomMin, kZoomMax));
  });
}

void DesktopHost::ZoomReset() {
  app_->InvokeSync([&] {
    if (main_) main_->SetZoom(1.0);
  });
}

// ---- save dialogs --------------------------------------------------------------------------

base::Result<bool> DesktopHost::SaveDNSFile(const std::string& file_name, std::string_view text) {
  // There are three outcomes: an error, false when no file was chosen, true once the file is
  // written. Starting from nullopt makes "nothing chosen" the default.
  base::Result<std::optional<std::string>> chosen = base::Result<std::optional<std::string>>(std::nullopt);
  app_->InvokeSync([&] { chosen = app_->RunSaveDialog({main_, file_name, "YAML", "*.yaml"}); });
  if (!chosen.ok()) return chosen.error();
  if (!*chosen) return false;
  if (auto st = svc_.write_private(**chosen, text); !st) return st.error();
  return true;
}

base::Result<bool> DesktopHost::SaveRecovery(const base::Context& ctx) {
  // The card is read before the dialog opens, so a failed read never asks for a file name. The 10
  // seconds cover this read only, not the time the dialog stands open, and the limit passed is
  // 1,048,576.
  auto [read_ctx, cancel] = base::WithTimeout(ctx, 10s);
  auto card = svc_.client->Read(read_ctx, "/api/v1/recovery/card?download=1", 1 << 20);
  cancel();
  if (!card.ok()) return card.error();
  base::Result<std::optional<std::string>> chosen = base::Result<std::optional<std::string>>(std::nullopt);
  app_->InvokeSync(
      [&] { chosen = app_->RunSaveDialog({main_, "Nimbrel-WiFi-DHCP-Recovery-Card.txt", "Text", "*.txt"}); });
  if (!chosen.ok()) return chosen.error();
  if (!*chosen) return false;
  // The dialog can stay open for any length of time. If the caller gave up meanwhile, nothing is
  // written.
  if (auto err = ctx.Err()) return err;
  if (auto st = svc_.write_private(**chosen, *card); !st) return st.error();
  return true;
}

// ---- lifecycle -----------------------------------------------------------------------------

// The page hands the status record over as it came; the rules read the record's own fields.
bool DesktopHost::StatusShowsRunning(const base::Json& status) {
  // A record that cannot be decoded counts as not running, so Quit then shows the idle text.
  auto s = menustatus::DecodeStatus(status);
  return s.ok() && s->ServicesActive();
}

bool DesktopHost::CanUninstall(const std::optional<base::Json>& status) {
  // While any lifecycle action holds the flag the answer is no, whatever the status says.
  if (!status || quit_busy_.load()) return false;
  auto s = menustatus::DecodeStatus(*status);
  return s.ok() && uninstall::Manager::CanUninstall(&*s);
}

base::Json DesktopHost::MenuSnapshot(const base::Context& ctx, bool refresh) {
  // A refresh takes a new reading under the caller's context; otherwise the monitor's present
  // snapshot is used.
  StatusSnapshot snap = refresh ? svc_.status->Refresh(ctx) : svc_.status->Snapshot();
  base::Json out = base::Json::object();
  out["status"] = snap.status ? *snap.status : base::Json(nullptr);
  out["indicator"] = snap.indicator;
  out["sequence"] = snap.sequence;
  // Worked out here from the stop rule and the flag; the snapshot's own can_quit is not used.
  out["can_quit"] = svc_.services->CanStop(snap.status) && !quit_busy_.load();
  out["service_actions"] = svc_.services->Available();
  out["can_uninstall"] = CanUninstall(snap.status);
  return out;
}

base::Json DesktopHost::UtilitySnapshot() {
  base::Json out = base::Json::object();
  // Missing services appear as null, or as "preview" for the uninstaller, so the keys are present
  // in every reply.
  out["login"] = svc_.utilities ? svc_.utilities->LoginSnapshot() : base::Json(nullptr);
  out["update"] = svc_.utilities ? svc_.utilities->UpdateSnapshot() : base::Json(nullptr);
  out["uninstall"] = svc_.uninstaller ? svc_.uninstaller->Availability() : "preview";
  return out;
}

base::Status DesktopHost::Reconnect(const base::Context& ctx) {
  // The flag is held until the page has been told to refresh. A failed Wake gives it back at once;
  // the refresh result is ignored, so success means only that Wake succeeded.
  if (!TryBeginAction()) return svc_.services->ErrQuitting();
  if (auto st = svc_.services->Wake(ctx); !st) {
    EndAction();
    return st;
  }
  (void)svc_.status->Refresh(ctx);
  app_->InvokeSync([&] { main_->ExecJS(std::string(kRefreshScript)); });
  EndAction();
  return {};
}

void DesktopHost::FinishAction(bool panel_was_visible) {
  // The flag is released before the panel returns, so the panel does not open while the action
  // still counts as pending.
  EndAction();
  if (panel_was_visible && !quitting_.load()) ShowTray();
}

void DesktopHost::Destroy() {
  // Set before Quit, because ShouldQuit answers true only with this flag and would otherwise start
  // another quit dialog.
  quitting_.store(true);
  app_->InvokeSync([&] { app_->Quit(); });
}

DesktopHost::Warning DesktopHost::ForegroundWarning() {
  Warning warning;
  app_->InvokeSync([&] {
    // Settings becomes the parent if it is visible and either has the focus or is the only one of
    // the two on screen. It was already showing, so there is nothing to restore.
    if (settings_ && settings_->IsVisible() && (settings_->HasFocus() || !main_->IsVisible())) {
      app_->Present(settings_);
      warning.parent = settings_;
      warning.restore = [] {};
      return;
    }
    // Both states are read before Show below changes them. The restore function copies them, since
    // it runs after this function has returned.
    bool was_visible = main_->IsVisible();
    bool was_minimised = main_->IsMinimised();
    warning.parent = main_;
    warning.restore = [this, was_visible, was_minimised] {
      app_->InvokeSync([&] {
        // Minimised is tested first, so a window that was minimised goes back to that state and is
        // not hidden, whatever its visibility was.
        if (was_minimised) {
          main_->Minimise();
        } else if (!was_visible) {
          main_->Hide();
          app_->RefreshDockVisibility();
        }
      });
    };
  });
  if (warning.parent == main_) Show("");
  return warning;
}

bool DesktopHost::Confirm(const std::string& title, const std::string& message, const std::string& accept) {
  Warning warning = ForegroundWarning();
  // Buttons are numbered from 0, so both trailing indexes point at "Cancel", and choice starts
  // there too.
  DialogSpec spec{warning.parent, title, message, {accept, std::string(Text("取消", "Cancel"))}, 1, 1};
  int choice = 1;
  app_->InvokeSync([&] { choice = app_->RunDialog(spec); });
  // After an accept the window stays in front; only a refusal puts it back as it was.
  if (choice == 0) return true;
  warning.restore();
  return false;
}

void DesktopHost::ShowWarning(const std::string& title, const std::string& message) {
  Warning warning = ForegroundWarning();
  DialogSpec spec{warning.parent, title, message, {std::string(Text("好", "OK"))}, 0, 0};
  app_->InvokeSync([&] { (void)app_->RunDialog(spec); });
  warning.restore();
}

// true means the application is ending, false that the user declined. An error means that it goes
// on running and the flag is free again, except for ErrQuitting, where another action holds it.
base::Result<bool> DesktopHost::Quit(const base::Context& ctx, bool full) {
  if (!TryBeginAction()) return svc_.services->ErrQuitting();
  bool panel_was_visible = false;
  // Must come before Confirm, which may hide the panel by way of Show.
  app_->InvokeSync([&] { panel_was_visible = popup_ && popup_->IsVisible(); });

  std::optional<base::Json> status;
  {
    auto [read_ctx, cancel] = base::WithTimeout(ctx, 8s);
    auto read = svc_.client->ReadJSON(read_ctx, "/api/v1/menubar");
    cancel();
    // A failed read is no reason to stop: the status stays empty, and a desktop-only quit merely
    // shows the text for an unknown state.
    if (read.ok()) status = std::move(*read);
  }
  bool english = English();
  std::string title(texts::kQuitDesktopTitle.In(english));
  std::string message;
  if (!status) {
    message = texts::kQuitDesktopNoStatus.In(english);
  } else if (StatusShowsRunning(*status)) {
    message = texts::kQuitDesktopRunning.In(english);
  } else {
    message = texts::kQuitDesktopIdle.In(english);
  }
  if (full) {
    // A full quit is refused before any dialog appears if the service is not managed here or the
    // stop rule says no. CanStop also decides what an absent status means.
    if (!svc_.services->Available() || !svc_.services->CanStop(status)) {
      FinishAction(panel_was_visible);
      return svc_.services->ErrUnsafe();
    }
    title = texts::kQuitFullTitle.In(english);
    message = texts::kQuitFullMessage.In(english);
  }
  if (!Confirm(title, message, std::string(texts::kQuitAccept.In(english)))) {
    FinishAction(panel_was_visible);
    return false;
  }
  // The caller's context may have ended while the dialog waited; an accept that comes after that
  // stops nothing.
  if (auto err = ctx.Err()) {
    FinishAction(panel_was_visible);
    return err;
  }
  if (full) {
    auto [stop_ctx, cancel] = base::WithTimeout(ctx, 20s);
    // Stop gets at most 20 seconds. If it fails, the desktop stays up and the panel returns if it
    // was open.
    auto st = svc_.services->Stop(stop_ctx);
    cancel();
    if (!st) {
      FinishAction(panel_was_visible);
      return st.error();
    }
  } else {
    // Called only when the service is left running; the full quit has gone through Stop instead.
    svc_.services->ExitUI();
  }
  Destroy();
  // The flag stays taken: the application is ending and nothing may start another action.
  return true;
}

void DesktopHost::QuitFromMenu(bool full) {
  svc_.spawn([this, full] {
    // No caller waits here, so the context is empty and the limits inside Quit are the only ones.
    // A declined dialog is a successful false and shows no warning.
    auto result = Quit(base::Context(), full);
    if (result.ok() || quitting_.load()) return;
    // A second quit during a pending action is dropped silently, so it puts no warning on top of
    // the first dialog.
    if (base::Is(result.error(), svc_.services->ErrQuitting())) return;
    bool english = English();
    ShowWarning("Nimbrel", std::string(texts::kQuitFailed.In(english)));
  });
}

// Answers "not yet" and starts the desktop-only quit. Once that has been confirmed, Destroy sets
// quitting_ and the next question gets true.
bool DesktopHost::ShouldQuit() {
  if (quitting_.load()) return true;
  QuitFromMenu(false);
  return false;
}

void DesktopHost::EndFromSignal() {
  // Stored without asking who holds the flag, so a signal gets through even while a dialog is
  // open.
  quit_busy_.store(true);
  svc_.services->ExitUI();
  Destroy();
}

base::Result<bool> DesktopHost::Uninstall(const base::Context& ctx) {
  if (!TryBeginAction()) return svc_.services->ErrQuitting();
  bool panel_was_visible = false;
  app_->InvokeSync([&] { panel_was_visible = popup_ && popup_->IsVisible(); });
  // Common exit for failures: it frees the flag, brings the panel back, and puts the bridge code
  // on the original error.
  auto fail = [&](const base::Error& err) -> base::Result<bool> {
    FinishAction(panel_was_visible);
    Failure failure = UninstallError(svc_.uninstaller->Classify(err));
    return base::WithPayload(failure.code, failure, err);
  };
  {
    // Runs before the user is asked, so an uninstall that cannot work fails without a dialog.
    auto [check_ctx, cancel] = base::WithTimeout(ctx, 8s);
    auto st = svc_.uninstaller->Check(check_ctx);
    cancel();
    if (!st) return fail(st.error());
  }
  bool english = English();
  Warning warning = ForegroundWarning();
  DialogSpec spec{warning.parent,
                  std::string(texts::kUninstallTitle.In(english)),
                  std::string(texts::kUninstallMessage.In(english)),
                  {std::string(texts::kUninstallKeep.In(english)), std::string(texts::kUninstallRemove.In(english)),
                   std::string(texts::kCancel.In(english))},
                  2,
                  2};
  int choice = 2;
  app_->InvokeSync([&] { choice = app_->RunDialog(spec); });
  // Only 0 (keep the data) and 1 (remove everything) go ahead. Any other value counts as cancel,
  // so an unexpected answer removes nothing.
  if (choice != 0 && choice != 1) {
    warning.restore();
    FinishAction(panel_was_visible);
    return false;
  }
  std::string mode = choice == 0 ? "keep-data" : "remove-all";
  // Runs under the caller's context with no extra time limit, unlike the 8 seconds for the check.
  auto st = svc_.uninstaller->Run(ctx, mode);
  if (!st) {
    // Cancelling during the run is reported like a declined dialog, as false and not as an error.
    if (svc_.uninstaller->Classify(st.error()) == UninstallFailure::kCancelled) {
      FinishAction(panel_was_visible);
      return false;
    }
    return fail(st.error());
  }
  svc_.services->ExitUI();
  Destroy();
  return true;
}

// ---- the request gate ----------------------------------------------------------------------

bool DesktopHost::RefuseWhileBusy(controlapi::ResponseWriter& w, const controlapi::Request& r) {
  // Only changing requests under "/api/" are held back: a POST there gets 409 during a quit, while
  // GET and HEAD still pass so pages can keep reading. Other paths are left to the next handler.
  if (!quit_busy_.load() || !r.Path.starts_with("/api/") || r.Method == "GET" || r.Method == "HEAD") return false;
  // Headers have to be set before WriteHeader sends the status line.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(409);
  w.Write("A desktop lifecycle action is pending\n");
  return true;
}

}  // namespace nimbrel::desktop::shell
