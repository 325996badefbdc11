// A window shell in memory for the host's tests: windows keep their state, scripts and dialogs are
// recorded, and each dialog answers from a script of choices (or a callback that can look at the
// host while the dialog is "open").
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/shell/window_shell.h"

namespace nimbrel::desktop::shell::testing {

// Lets a test play the user as well as inspect the window: the handlers are public, so a test
// calls on_close or on_escape where the platform would. The window itself fires only
// on_visibility, from SetVisible.
class FakeWindow : public Window {
 public:
  explicit FakeWindow(WindowOptions options) : options_(std::move(options)) {}
  const WindowOptions& Options() const override { return options_; }
  void Show() override { SetVisible(true); }
  void Hide() override { SetVisible(false); }
  bool IsVisible() const override { return visible; }
  bool IsMinimised() const override { return minimised; }
  // Minimising leaves the visible flag alone and fires no handler, so a window can be visible and
  // minimised at once.
  void Minimise() override { minimised = true; }
  void Unminimise() override { minimised = false; }
  bool HasFocus() const override { return focused; }
  // The title is written into the stored options, so Options() gives the current title and not the
  // one used at creation.
  void SetTitle(const std::string& title) override { options_.title = title; }
  void ExecJS(const std::string& script) override { scripts.push_back(script); }
  double Zoom() const override { return zoom; }
  void SetZoom(double factor) override { zoom = factor; }
  // Each handler slot holds one function; setting it again replaces the earlier one.
  void OnCloseRequest(std::function<void()> handler) override { on_close = std::move(handler); }
  void OnVisibilityChanged(std::function<void(bool)> handler) override { on_visibility = std::move(handler); }
  void OnEscape(std::function<void()> handler) override { on_escape = std::move(handler); }

  // Reports real changes only, so showing a visible window calls nothing. The flag is stored
  // before the handler runs, so a handler that asks IsVisible gets the new value.
  void SetVisible(bool v) {
    bool changed = v != visible;
    visible = v;
    if (changed && on_visibility) on_visibility(v);
  }

  WindowOptions options_;
  bool visible = false;
  bool minimised = false;
  bool focused = false;
  double zoom = 1.0;
  bool english = false;
  std::vector<std::string> scripts;
  std::function<void()> on_close;
  std::function<void(bool)> on_visibility;
  std::function<void()> on_escape;
};

class FakeStatusItem : public StatusItem {
 public:
  // The panel is borrowed, not owned. ShowAttached uses it without a check, so it must be non-null
  // and still alive by then.
  explicit FakeStatusItem(FakeWindow* panel) : panel_(panel) {}
  void SetMenu(const Menu& m) override { menu = m; }
  void SetTooltip(const std::string& text) override { tooltip = text; }
  void ShowAttached() override {
    panel_->Show();
    // Counts every request, even when the panel was already visible and its handler stayed silent.
    ++attached_shows;
  }
  FakeWindow* panel_;
  Menu menu;
  std::string tooltip;
  int attached_shows = 0;
};

class FakeShell : public WindowShell {
 public:
  // Each window has its own allocation, so the pointers handed out stay valid when the vector
  // grows.
  Window* CreateWindow(const WindowOptions& options) override {
    windows.push_back(std::make_unique<FakeWindow>(options));
    return windows.back().get();
  }
  // The cast requires a panel made by this fake. A second call destroys the first item, which
  // leaves earlier pointers to it dangling.
  StatusItem* CreateStatusItem(std::string_view, const std::string& tooltip, Window* panel, int offset) override {
    status_item = std::make_unique<FakeStatusItem>(static_cast<FakeWindow*>(panel));
    status_item->tooltip = tooltip;
    status_offset = offset;
    return status_item.get();
  }
  void SetApplicationMenu(const Menu& menu) override { app_menu = menu; }
  // Both forms run the function at once on the calling thread, so posted work is finished when the
  // call returns and tests need no waiting.
  void InvokeSync(std::function<void()> fn) override { fn(); }
  void InvokeAsync(std::function<void()> fn) override { fn(); }
  // The dialog is recorded first, so that on_dialog can already find it in the list. The callback
  // wins over queued answers; with answers {1, 0} and no callback, the first dialog gives 1, the
  // second 0, and later ones their cancel button, or the default button if they have none.
  int RunDialog(const DialogSpec& spec) override {
    dialogs.push_back(spec);
    if (on_dialog) return on_dialog(spec);
    if (answers.empty()) return spec.cancel_button.value_or(spec.default_button);
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  base::Result<std::optional<std::string>> RunSaveDialog(const SaveDialogSpec& spec) override {
    save_dialogs.push_back(spec);
    // The same answer serves every save dialog; unlike the dialog answers it is not used up. It
    // starts as a success without a path.
    return save_answer;
  }
  void Quit() override { ++quits; }
  // Leaves the focused flag unchanged, so a test that depends on focus sets it itself.
  void Present(Window* window) override {
    auto* w = static_cast<FakeWindow*>(window);
    w->minimised = false;
    w->Show();
    presented.push_back(w->Options().name);
  }
  void SetWindowLanguage(Window* window, bool english) override { static_cast<FakeWindow*>(window)->english = english; }
  void SetIndicator(const std::string& indicator, const std::string& description) override {
    indicators.emplace_back(indicator, description);
  }
  void RefreshDockVisibility() override { ++dock_refreshes; }
  void CloseTrayMenu(Window*, Window* more) override { more->Hide(); }
  void ToggleTrayMenu(Window* panel, Window* more) override {
    // A hidden panel makes this a no-op, so the menu cannot open without its panel.
    if (!panel->IsVisible()) return;
    if (more->IsVisible()) {
      more->Hide();
    } else {
      more->Show();
    }
  }
  base::Status OpenURL(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void SetClipboard(const std::string& text) override { clipboard = text; }
  std::string SystemLanguage() const override { return system_language; }
  base::Result<bool> Init(const ApplicationOptions&) override { return true; }
  base::Status Run() override { return {}; }

  // Searches in creation order and returns the first match, or null when there is none.
  FakeWindow* Named(const std::string& name) {
    for (auto& w : windows) {
      if (w->Options().name == name) return w.get();
    }
    return nullptr;
  }

  std::vector<std::unique_ptr<FakeWindow>> windows;
  std::unique_ptr<FakeStatusItem> status_item;
  int status_offset = 0;
  Menu app_menu;
  std::vector<DialogSpec> dialogs;
  std::deque<int> answers;
  std::function<int(const DialogSpec&)> on_dialog;
  std::vector<SaveDialogSpec> save_dialogs;
  base::Result<std::optional<std::string>> save_answer = base::Result<std::optional<std::string>>(std::nullopt);
  int quits = 0;
  std::vector<std::string> presented;
  std::vector<std::pair<std::string, std::string>> indicators;
  int dock_refreshes = 0;
  std::string system_language = "zh-Hans";
  std::vector<std::string> opened;
  std::string clipboard;
};

}  // namespace nimbrel::desktop::shell::testing
