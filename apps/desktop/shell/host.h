// The desktop host: the record that ties the desktop together and every decision about its
// windows, menus, language and lifecycle actions (quit, reconnect, uninstall).
//
// The host talks to the window shell (window_shell.h) and to the desktop's services through the
// narrow seams below, so the same decisions run over GTK here, over AppKit elsewhere, and over a
// fake in the tests. Every operation may be called from any thread: window work is handed to the
// shell's main thread synchronously, and the blocking flows (quit, uninstall) wait on the caller's
// thread while their dialog runs on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/json.h"

#include "apps/desktop/shell/window_shell.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::desktop::shell {

// One reading of the menu-bar status monitor: the control service's status record (GET
// "/api/v1/menubar") when it could be read, the indicator, a growing sequence number and whether
// the monitor's quit rule holds.
struct StatusSnapshot {
  std::optional<base::Json> status;
  std::string indicator;
  uint64_t sequence = 0;
  bool can_quit = false;
};

class StatusMonitor {
 public:
  virtual ~StatusMonitor() = default;
  virtual StatusSnapshot Snapshot() = 0;
  virtual StatusSnapshot Refresh(const base::Context& ctx) = 0;
  virtual void SetRapid(bool rapid) = 0;
};

// The launchd (or other service manager) coordinator of the control service.
class ServiceCoordinator {
 public:
  virtual ~ServiceCoordinator() = default;
  virtual bool Available() = 0;  // the desktop manages the service
  virtual base::Status Wake(const base::Context& ctx) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
  virtual void ExitUI() = 0;
  // The stop rule: the status (or its absence) allows stopping the service.
  virtual bool CanStop(const std::optional<base::Json>& status) = 0;
  // The coordinator's sentinels, so that callers can match them through the error chain.
  virtual const base::Error& ErrQuitting() = 0;
  virtual const base::Error& ErrUnsafe() = 0;
};

// Reads of the control API through the authenticated client.
class ControlReader {
 public:
  virtual ~ControlReader() = default;
  virtual base::Result<base::Json> ReadJSON(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::string> Read(const base::Context& ctx, const std::string& path, size_t limit) = 0;
};

class TrafficSampler {
 public:
  virtual ~TrafficSampler() = default;
  virtual void SetRunning(bool running) = 0;
};

enum class UninstallFailure { kUnsafe, kUnavailable, kLogin, kRestore, kCancelled, kOther };

class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
  virtual std::string Availability() = 0;  // "available", "missing" or "preview"
  virtual base::Status Check(const base::Context& ctx) = 0;
  virtual base::Status Run(const base::Context& ctx, const std::string& mode) = 0;
  virtual UninstallFailure Classify(const base::Error& err) = 0;
};

// Snapshots for the settings and tray pages (JSON as the bridge sends it).
class Utilities {
 public:
  virtual ~Utilities() = default;
  virtual base::Json LoginSnapshot() = 0;
  virtual base::Json UpdateSnapshot() = 0;
  virtual void CheckForUpdates() = 0;  // one check; may block
};

// A bridge failure with its code ("desktop_uninstall_unsafe" ...).
struct Failure {
  std::string code;
};

struct HostServices {
  StatusMonitor* status = nullptr;
  ServiceCoordinator* services = nullptr;
  ControlReader* client = nullptr;
  TrafficSampler* activity = nullptr;
  Uninstaller* uninstaller = nullptr;
  Utilities* utilities = nullptr;
  // Starts a detached task (a quit from a menu, an update check). Tests run it in place.
  std::function<void(std::function<void()>)> spawn;
  // Writes a file with mode 0600, replacing what is there.
  std::function<base::Status(const std::string& path, std::string_view data)> write_private;
};

class DesktopHost {
 public:
  DesktopHost(WindowShell* app, HostServices services);

  // Start-up: the four windows and the status item (Parts of start-up call these in order).
  void CreateMain();
  void CreateTray(std::string_view icon_png);
  void CreateSettings();
  void OnStarted();  // the shell has started: language, main window

  // Windows and menus.
  void Show(const std::string& page);
  void ShowSettings();
  void ShowTray();
  void ToggleTrayMenu();
  // The bridge's "open-external": only web addresses the guard allows reach the system browser.
  base::Status OpenExternal(const std::string& url);
  // The bridge's "open-browser": `open` (given at most 8 s) shows the dashboard in the system
  // browser. Refused while a lifecycle action is pending; a failure is "desktop_browser_failed";
  // once the browser has the dashboard the menu-bar panel steps aside.
  base::Status OpenBrowser(const base::Context& ctx, const std::function<base::Status(const base::Context&)>& open);
  void CopyText(const std::string& text);
  void SetMenu(bool english);
  Menu ApplicationMenu(bool english);
  Menu TrayMenu(bool english);
  void SetLanguage(const std::string& language);
  std::string Language();
  bool English();
  std::string_view Text(std::string_view zh, std::string_view en);
  void MenuStatusChanged(const StatusSnapshot& snapshot);
  void ZoomBy(double delta);
  void ZoomReset();

  // Save dialogs of the GUI.
  base::Result<bool> SaveDNSFile(const std::string& file_name, std::string_view text);
  base::Result<bool> SaveRecovery(const base::Context& ctx);

  // Lifecycle actions.
  base::Json MenuSnapshot(const base::Context& ctx, bool refresh);
  base::Json UtilitySnapshot();
  base::Status Reconnect(const base::Context& ctx);
  base::Result<bool> Quit(const base::Context& ctx, bool full);
  void QuitFromMenu(bool full);
  base::Result<bool> Uninstall(const base::Context& ctx);
  bool ShouldQuit();
  // The signal path: ends the desktop without touching the service.
  void EndFromSignal();

  // Holding the lifecycle flag from outside (the bridge's login-item change).
  bool TryBeginAction() { return !quit_busy_.exchange(true); }
  void EndAction() { quit_busy_.store(false); }
  bool ActionPending() const { return quit_busy_.load(); }
  bool Quitting() const { return quitting_.load(); }

  // The gate in front of the request server: true when the request was answered here.
  bool RefuseWhileBusy(controlapi::ResponseWriter& w, const controlapi::Request& r);

  Window* main() const { return main_; }
  Window* settings() const { return settings_; }
  Window* popup() const { return popup_; }
  Window* tray_more() const { return tray_more_; }

 private:
  struct Warning {
    Window* parent = nullptr;
    std::function<void()> restore;
  };
  Warning ForegroundWarning();
  bool Confirm(const std::string& title, const std::string& message, const std::string& accept);
  void ShowWarning(const std::string& title, const std::string& message);
  // Releases the lifecycle flag and brings the panel back when it was open at the start.
  void FinishAction(bool panel_was_visible);
  void Destroy();
  static bool StatusShowsRunning(const base::Json& status);
  bool CanUninstall(const std::optional<base::Json>& status);

  WindowShell* app_;
  HostServices svc_;
  Window* main_ = nullptr;
  Window* settings_ = nullptr;
  Window* popup_ = nullptr;
  Window* tray_more_ = nullptr;
  StatusItem* tray_ = nullptr;
  std::mutex mu_;
  std::string language_;
  std::atomic<bool> quit_busy_{false};
  std::atomic<bool> quitting_{false};
};

// The uninstall failures as bridge codes.
Failure UninstallError(UninstallFailure kind);

// Window settings of the four windows.
WindowOptions MainWindowOptions();
WindowOptions SettingsWindowOptions();
WindowOptions TrayPanelOptions();
WindowOptions TrayMoreOptions();

}  // namespace nimbrel::desktop::shell
