// The window shell: the small interface between the desktop's decisions and a platform's windows.
//
// A platform implementation (GTK and WebKitGTK on Linux; AppKit and WebKit could sit behind the same
// calls) creates web-view windows that load pages of the application's own scheme, one status item
// with a menu and an attached panel, the application menu, dialogs and single instance. Every method
// of Window, StatusItem and the dialog calls must run on the main thread; other threads reach it
// through InvokeSync. The shell owns every object it hands out and keeps it for the process's life.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::desktop::shell {

// One entry of a menu. A separator has no label; a standard action names the platform's own item
// ("about", "hide", "undo", "copy", "minimise", "close-window", "fullscreen" ...), bound there
// rather than to code here.
struct MenuItem {
  MenuItem() = default;
  MenuItem(std::string label_, std::string accelerator_ = {}, std::function<void()> action_ = nullptr)
      : label(std::move(label_)), accelerator(std::move(accelerator_)), action(std::move(action_)) {}

  std::string label;
  std::string accelerator;  // "CmdOrCtrl+q", "CmdOrCtrl+Shift+m"; empty for none
  std::function<void()> action;
  std::string standard_action;
  bool separator = false;
  std::vector<MenuItem> submenu;

  static MenuItem Separator() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

using Menu = std::vector<MenuItem>;

// What a window is for; the platform styles it by kind (frame, level, translucency).
enum class WindowKind { kMain, kSettings, kTrayPanel, kTrayMore };

struct WindowOptions {
  std::string name;   // "main", "settings", "menu-bar", "menu-bar-more"
  std::string title;
  std::string path;   // the page path loaded at creation
  WindowKind kind = WindowKind::kMain;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const WindowOptions& Options() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimised() const = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual bool HasFocus() const = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Runs a script in the window's page; the answer is not awaited.
  virtual void ExecJS(const std::string& script) = 0;
  virtual double Zoom() const = 0;
  virtual void SetZoom(double factor) = 0;

  // Called on the main thread when the user asks to close the window; the window is never
  // destroyed by that, the handler decides what happens (usually hide).
  virtual void OnCloseRequest(std::function<void()> handler) = 0;
  // Shown or hidden, after the fact.
  virtual void OnVisibilityChanged(std::function<void(bool visible)> handler) = 0;
  // The Escape key in the window.
  virtual void OnEscape(std::function<void()> handler) = 0;
};

// The menu-bar status item (an indicator in the panel of a Linux desktop).
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual void SetMenu(const Menu& menu) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Places the attached panel under the item (offset in points), shows and focuses it.
  virtual void ShowAttached() = 0;
};

struct DialogSpec {
  Window* parent = nullptr;  // the window the dialog belongs to; null for a free dialog
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in order
  int default_button = 0;            // Return
  std::optional<int> cancel_button;  // Escape and closing the dialog
};

struct SaveDialogSpec {
  Window* parent = nullptr;
  std::string default_name;
  std::string filter_label;    // "YAML"
  std::string filter_pattern;  // "*.yaml"
};

// How the shell answers one request for a page of its scheme. The handler may block and may
// stream (Flush); it runs on a worker thread, never the main thread.
using AssetHandler = controlapi::HttpHandler;

struct ShellHandlers {
  AssetHandler assets;
  std::function<void()> started;          // the application has started (main thread)
  std::function<void()> reopen;           // the user asked for the application again
  std::function<void()> second_instance;  // another launch for the same instance identifier
  std::function<void()> shutdown;         // the shell is ending
  std::function<bool()> should_quit;      // the platform asks to quit; false keeps running
};

struct ApplicationOptions {
  std::string name;          // "Nimbrel"
  std::string description;
  std::string instance_id;   // one running instance per identifier
  ShellHandlers handlers;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual Window* CreateWindow(const WindowOptions& options) = 0;
  // The status item with its icon (PNG bytes), tooltip and attached panel window.
  virtual StatusItem* CreateStatusItem(std::string_view icon_png, const std::string& tooltip,
                                       Window* panel, int offset) = 0;
  virtual void SetApplicationMenu(const Menu& menu) = 0;

  // Runs fn on the main thread and waits for it; runs it at once on the main thread itself.
  virtual void InvokeSync(std::function<void()> fn) = 0;
  // Queues fn on the main thread without waiting.
  virtual void InvokeAsync(std::function<void()> fn) = 0;

  // A modal dialog; the index of the chosen button (the cancel button when dismissed).
  virtual int RunDialog(const DialogSpec& spec) = 0;
  // A save dialog; no path when the user cancelled.
  virtual base::Result<std::optional<std::string>> RunSaveDialog(const SaveDialogSpec& spec) = 0;

  // Ends the application: windows and status item go and Run returns.
  virtual void Quit() = 0;

  // Native touches of Parts decided above the shell.
  virtual void Present(Window* window) = 0;               // un-minimise, show, raise, activate
  virtual void SetWindowLanguage(Window* window, bool english) = 0;  // the page dialogs' texts
  virtual void SetIndicator(const std::string& indicator, const std::string& description) = 0;
  virtual void RefreshDockVisibility() = 0;
  virtual void CloseTrayMenu(Window* panel, Window* more) = 0;
  // Opens the more-actions window under its open panel, or closes it when it is open.
  virtual void ToggleTrayMenu(Window* panel, Window* more) = 0;
  // The system browser for an address the guard allows (IsExternal); others are refused.
  virtual base::Status OpenURL(const std::string& url) = 0;
  virtual void SetClipboard(const std::string& text) = 0;
  // "en" or "zh-Hans" from the system's preferred languages.
  virtual std::string SystemLanguage() const = 0;

  // Sets the application up and claims its instance identifier, before any window is created.
  // False when another process already holds the identifier: it has been told of this launch
  // (its second-instance handler runs) and this process should end.
  virtual base::Result<bool> Init(const ApplicationOptions& options) = 0;
  // Runs the application until Quit; an error when it could not run.
  virtual base::Status Run() = 0;
};

}  // namespace nimbrel::desktop::shell
