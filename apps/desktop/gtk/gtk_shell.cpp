/*
 * Puts the desktop application's windows, menus, dialogs and status item on GTK, with a WebKitGTK
 * view as the content of each window. The shell object owns the application, the web context, the
 * window list and the status item, while windows and the status item keep a plain pointer back to
 * it. Init has to succeed before a window is made, because the window takes the application and
 * the web context from it; Run then enters the main loop, and the first activation calls the
 * started handler. Other threads reach GTK through InvokeSync and InvokeAsync. Pages talk to the
 * shell through scheme requests, script messages and script dialogs, and the shell talks back by
 * running scripts in them.
 */
#include "apps/desktop/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/gtk/scheme.h"
#include "apps/desktop/shell/guard.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::desktop::gtk {

namespace {

using shell::WindowKind;

// Prints one line on stderr when smoke is set and flushes it, so that a process reading the stream
// sees events as they happen. Callers for which building the line is costly test the flag
// themselves first, as SetApplicationMenu does.
void SmokeLog(bool smoke, const std::string& line) {
  if (!smoke) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// "CmdOrCtrl+Shift+m" -> "<Primary><Shift>m".
std::string Accelerator(const std::string& spec) {
  // The empty result is what SetApplicationMenu reads as "no shortcut".
  if (spec.empty()) return {};
  std::string out;
  auto parts = base::Split(spec, '+');
  // The loop stops one short of the end because the last part is the key. Modifiers not listed
  // here are dropped without a sign. "CmdOrCtrl+=" splits into "CmdOrCtrl" and "=", and comes out
  // as "<Primary>equal".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "CmdOrCtrl") out += "<Primary>";
    else if (parts[i] == "Control") out += "<Control>";
    else if (parts[i] == "Shift") out += "<Shift>";
    else if (parts[i] == "OptionOrAlt") out += "<Alt>";
  }
  std::string key(parts.back());
  // GTK's accelerator parser wants key names, not the characters, for punctuation.
  if (key == "=") key = "equal";
  else if (key == "-") key = "minus";
  else if (key == ",") key = "comma";
  return out + key;
}

// The primary monitor's work area (the screen less panels and docks); empty without a monitor.
GdkRectangle PrimaryWorkArea() {
  // Stays all zero when no monitor is found; Show tests the width before it places a window by
  // this area.
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  // A display need not name a primary monitor (Wayland has no such notion), so the first monitor
  // stands in.
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Declared ahead because windows and the status item point back at the shell. Their methods that
// use its members are defined after the class.
class GtkShellImpl;

// One top-level window: an overlay that holds the web view and, during start-up, a drawn
// placeholder above it. The GTK signals carry a raw pointer to this object, so it must stay at one
// address for as long as its widgets can emit. A close hides the window or calls the close
// handler; it does not destroy it.
class GtkWindowImpl : public shell::Window {
 public:
  GtkWindowImpl(GtkShellImpl* shell, shell::WindowOptions options);
  const shell::WindowOptions& Options() const override { return options_; }
  void Show() override;
  void Hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  // This is GTK's own visible flag, which stays set while the window is minimised. Whoever needs
  // "can be seen" has to combine it with minimised_, as PublishVisibility does.
  bool IsVisible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
  // Reports the last state that OnState received, so it follows Minimise and Unminimise with a
  // delay, once the window manager has acted.
  bool IsMinimised() const override { return minimised_; }
  void Minimise() override { gtk_window_iconify(window_); }
  void Unminimise() override { gtk_window_deiconify(window_); }
  bool HasFocus() const override { return gtk_window_is_active(window_); }
  void SetTitle(const std::string& title) override {
    options_.title = title;
    gtk_window_set_title(window_, title.c_str());
  }
  void ExecJS(const std::string& script) override {
    // Runs asynchronously and without a callback, so the script's result and its errors are
    // dropped. The length -1 means the text ends at its first NUL.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  double Zoom() const override { return webkit_web_view_get_zoom_level(view_); }
  void SetZoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  // Each of these three setters keeps one handler, and a later call replaces the earlier one.
  // Without a close handler OnDelete hides the window; without an Escape handler the key goes on
  // to the page.
  void OnCloseRequest(std::function<void()> handler) override { on_close_ = std::move(handler); }
  void OnVisibilityChanged(std::function<void(bool)> handler) override { on_visibility_ = std::move(handler); }
  void OnEscape(std::function<void()> handler) override { on_escape_ = std::move(handler); }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // True for both the panel and its more-actions window. It decides the frame, the transparency,
  // which script message is registered and whether there is a start-up placeholder.
  bool tray() const { return options_.kind == WindowKind::kTrayPanel || options_.kind == WindowKind::kTrayMore; }
  // Replaces the guess the constructor made from the system language. It affects the button texts
  // of the page's alert and confirm dialogs.
  void set_english(bool english) { english_ = english; }
  void set_partner(GtkWindowImpl* partner) { partner_ = partner; }

  void PublishVisibility();
  void ShowStartup();
  void FinishStartup();

 private:
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void OnMapChange(GtkWidget*, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void OnUIReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void OnTraySize(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean DrawStartup(GtkWidget*, cairo_t*, gpointer self);
  bool TrustedPage() const;
  void ApplyTraySize(double h);
  void CheckReady();

  // Not owned: the shell holds this window in its windows_ list.
  GtkShellImpl* shell_;
  shell::WindowOptions options_;
  GtkWindow* window_ = nullptr;
  GtkOverlay* overlay_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Null when no placeholder is up. ShowStartup and FinishStartup both test it, which makes each
  // of them harmless to repeat.
  GtkWidget* startup_ = nullptr;
  bool minimised_ = false;
  bool english_ = false;
  GtkWindowImpl* partner_ = nullptr;  // panel <-> more-actions window
  std::function<void()> on_close_;
  std::function<void(bool)> on_visibility_;
  std::function<void()> on_escape_;
};

// Joins the indicator to the panel it opens; neither the shell nor the panel is owned. This class
// fills the menu, while the icon is chosen by the shell in DrawIndicator.
class StatusItemImpl : public shell::StatusItem {
 public:
  StatusItemImpl(GtkShellImpl* shell, AppIndicator* indicator, GtkWindowImpl* panel, int offset)
      : shell_(shell), indicator_(indicator), panel_(panel), offset_(offset) {}
  void SetMenu(const shell::Menu& menu) override;
  // The text becomes the indicator's title. DrawIndicator writes the same title from the
  // description, so the later of the two calls wins.
  void SetTooltip(const std::string& text) override { app_indicator_set_title(indicator_, text.c_str()); }
  void ShowAttached() override;
  AppIndicator* indicator() const { return indicator_; }

 private:
  GtkShellImpl* shell_;
  AppIndicator* indicator_;
  GtkWindowImpl* panel_;
  int offset_;
  GtkWidget* menu_ = nullptr;
  std::vector<std::function<void()>> actions_;
};

// One hand-over from a thread waiting in InvokeSync to the main thread. The mutex guards done,
// which is set after fn has run or by StopDispatch without running it; the waiting thread cannot
// tell the two apart.
struct Call {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// Windows are added to the list and not taken out again, so the pointers from CreateWindow hold
// for the shell's life. Creation order matters: the first window is the one given to an automation
// driver and the parent of the about dialog.
class GtkShellImpl : public shell::WindowShell {
 public:
  explicit GtkShellImpl(GtkShellOptions options) : options_(std::move(options)) {
    // The shell must be built on the thread that will run the main loop, since InvokeSync decides
    // by this id whether it may call directly.
    main_thread_ = std::this_thread::get_id();
  }
  ~GtkShellImpl() override {
    // Each of these can still be null: the menu bar before the first SetApplicationMenu, the icon
    // when none was drawn or decoded, the application before Init.
    if (menubar_) g_object_unref(menubar_);
    if (startup_icon_) g_object_unref(startup_icon_);
    if (app_) g_object_unref(app_);
  }

  shell::Window* CreateWindow(const shell::WindowOptions& options) override {
    // The window constructor reads the application and the web context from this shell, so Init
    // must already have returned true.
    windows_.push_back(std::make_unique<GtkWindowImpl>(this, options));
    GtkWindowImpl* w = windows_.back().get();
    // Links the two tray windows in both directions. The search runs when the more-actions window
    // is made, so the panel has to be created before it; in the other order they would stay
    // unlinked.
    if (options.kind == WindowKind::kTrayMore) {
      for (auto& other : windows_) {
        if (other->Options().kind == WindowKind::kTrayPanel) {
          other->set_partner(w);
          w->set_partner(other.get());
        }
      }
    }
    return w;
  }

  shell::StatusItem* CreateStatusItem(std::string_view icon_png, const std::string& tooltip, shell::Window* panel,
                                      int offset) override {
    icon_dir_ = options_.runtime_dir;
    // The indicator takes a file path, not bytes, hence the file in the runtime directory. Without
    // image data nothing is written and the path is used as it stands.
    if (!icon_png.empty()) {
      (void)base::WriteFileAtomic(base::JoinPath({icon_dir_, "nimbrel-status.png"}), icon_png, 0600);
    }
    brand_icon_ = base::JoinPath({icon_dir_, "nimbrel-status.png"});
    // The icon goes by its file path: the indicator's own theme-path handling reads out of bounds
    // when it falls back to a plain status icon (no status-bar host).
    AppIndicator* indicator =
        app_indicator_new("nimbrel-desktop", brand_icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    status_ = std::make_unique<StatusItemImpl>(this, indicator, static_cast<GtkWindowImpl*>(panel), offset);
    status_->SetTooltip(tooltip);
    // DrawIndicator reads the description and returns early while status_ is null, so both are set
    // before it is called. The first picture uses whatever state SetIndicator stored earlier, or
    // "connecting".
    description_ = tooltip;
    DrawIndicator();
    return status_.get();
  }

  void SetApplicationMenu(const shell::Menu& menu) override {
    // The old actions go first because the new menu may have fewer rows, and its leftover names
    // would otherwise stay on the application. After that each item gets an action, a callback
    // under the same name, and a menu row that refers to it as "app." plus the name.
    for (const std::string& name : menu_actions_) g_action_map_remove_action(G_ACTION_MAP(app_), name.c_str());
    menu_actions_.clear();
    menu_callbacks_.clear();
    // One menu bar for the application's life, refilled: a window takes the application's menu bar
    // once, when it is realised, and never looks at a replacement (a menu rebuilt for another
    // language would show only on windows made after it).
    bool first = menubar_ == nullptr;
    if (first) menubar_ = g_menu_new();
    GMenu* bar = menubar_;
    g_menu_remove_all(bar);
    for (size_t top_index = 0; top_index < menu.size(); ++top_index) {
      const auto& top = menu[top_index];
      GMenu* sub = g_menu_new();
      // Rows collect in a section, and a separator closes it and opens the next; GTK draws the
      // line between sections. Rows A, B, separator, C give the sections A, B and C alone.
      // Appending takes its own reference, so the local one is released each time.
      GMenu* section = g_menu_new();
      for (size_t row = 0; row < top.submenu.size(); ++row) {
        const auto& item = top.submenu[row];
        if (item.separator) {
          g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
          g_object_unref(section);
          section = g_menu_new();
          continue;
        }
        // Named by place, so that a rebuilt menu (another language) keeps its action names: the
        // application's actions are also reachable on the session bus.
        std::string name = fmt::format("menu-{}-{}", top_index, row);
        // An item's own action wins over a standard action named on the same item.
        std::function<void()> fn = item.action ? item.action : StandardAction(item.standard_action);
        menu_callbacks_[name] = fn;
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        // The callback is looked up by the action's name at the time of activation, so the signal
        // carries no function of its own that would have to be freed when the menu is rebuilt.
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                           auto* shell = static_cast<GtkShellImpl*>(self);
                           auto it = shell->menu_callbacks_.find(g_action_get_name(G_ACTION(a)));
                           if (it != shell->menu_callbacks_.end() && it->second) {
                             auto fn = it->second;  // the menu may be rebuilt by the action itself
                             fn();
                           }
                         }),
                         this);
        g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
        g_object_unref(action);
        menu_actions_.push_back(name);
        std::string detailed = "app." + name;
        g_menu_append(section, item.label.c_str(), detailed.c_str());
        std::string accel = Accelerator(item.accelerator);
        const char* accels[] = {accel.c_str(), nullptr};
        const char* none[] = {nullptr};
        // The empty list matters too: action names go by place, so a row that had a shortcut in
        // the previous menu would keep it if nothing were set here.
        gtk_application_set_accels_for_action(app_, detailed.c_str(), accel.empty() ? none : accels);
      }
      g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      g_menu_append_submenu(bar, top.label.c_str(), G_MENU_MODEL(sub));
      g_object_unref(sub);
    }
    // Handed over once, after the first filling. Later calls change the same model, and GTK
    // follows it through the model's change signals.
    if (first) gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    // Tested here although SmokeLog takes the flag, because collecting the labels walks the main
    // window's widget tree.
    if (options_.smoke) SmokeLog(true, "Nimbrel main menu bar: " + MainMenuBarLabels());
  }

  void InvokeSync(std::function<void()> fn) override {
    // On the main thread the call is made directly: waiting there for the main loop would block
    // the very thread that has to run it. From another thread the caller must not hold a lock that
    // fn or the main thread needs, or both would wait for good.
    if (std::this_thread::get_id() == main_thread_) {
      fn();
      return;
    }
    // Shared by the waiting thread and the queued ticket, as either may finish last: StopDispatch
    // can release the waiter while the ticket is still in the queue.
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    {
      std::lock_guard lock(calls_mu_);
      // Once the application has ended no window is left to change, and nothing would run the call.
      if (stopped_) return;
      // The entry has to be in the set before the hand-over, because the callback takes a missing
      // entry to mean that the call was already released.
      pending_.insert(call.get());
    }
    struct Ticket {
      GtkShellImpl* shell;
      std::shared_ptr<Call> call;
    };
    // The ticket is freed by the destroy function and not by the callback, so both return paths of
    // the callback leave it alone.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* t = static_cast<Ticket*>(data);
          {
            std::lock_guard lock(t->shell->calls_mu_);
            // The erase is also the claim. It and StopDispatch both work under calls_mu_, so a
            // call is either run here or released there, not both.
            if (t->shell->pending_.erase(t->call.get()) == 0) return G_SOURCE_REMOVE;  // released at stop
          }
          // Runs with no lock held, so fn may itself call InvokeSync or InvokeAsync. done is set
          // afterwards, under the call's own mutex.
          t->call->fn();
          std::lock_guard lock(t->call->mu);
          t->call->done = true;
          t->call->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        new Ticket{this, call}, +[](gpointer data) { delete static_cast<Ticket*>(data); });
    std::unique_lock lock(call->mu);
    // The condition covers a call that finished before the wait began, and wake-ups without a
    // cause.
    call->cv.wait(lock, [&] { return call->done; });
  }

  // Ends main-thread dispatch: waiting callers are released without their call running.
  void StopDispatch() {
    // Runs from the shutdown signal and again when Run's loop has ended; the second time the set
    // is empty. A call the main thread has already claimed is no longer in the set and completes
    // normally. The locks are taken in the order calls_mu_, then the call's mutex; the callback
    // gives up the first before it takes the second.
    std::lock_guard lock(calls_mu_);
    stopped_ = true;
    for (Call* call : pending_) {
      std::lock_guard call_lock(call->mu);
      call->done = true;
      call->cv.notify_all();
    }
    pending_.clear();
  }

  void InvokeAsync(std::function<void()> fn) override {
    // The function moves to the heap because it must outlive this call; the callback frees it
    // after the run. GLib runs it at once, before InvokeAsync returns, when the calling thread
    // already owns the main context, so a caller on the main thread cannot count on it being
    // postponed.
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
          (*f)();
          return G_SOURCE_REMOVE;
        },
        heap);
  }

  // Returns the index of the chosen button. gtk_dialog_run turns a nested main loop, so other
  // callbacks, including calls queued by other threads, can run before this returns.
  int RunDialog(const shell::DialogSpec& spec) override {
    GtkWindow* parent = spec.parent ? static_cast<GtkWindowImpl*>(spec.parent)->gtk_window() : nullptr;
    // Title and message go through "%s" so that a percent sign in them is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    for (size_t i = 0; i < spec.buttons.size(); ++i) {
      // The button's index serves as its response id, which is why the response can be returned as
      // the answer without a table.
      gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), spec.default_button);
    if (GtkWidget* def = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), spec.default_button)) {
      gtk_widget_grab_focus(def);
    }
    SmokeLog(options_.smoke, "Nimbrel dialog: " + spec.title);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // GTK's own responses are negative: closing the dialog gives GTK_RESPONSE_DELETE_EVENT, -4.
    // With three buttons 0 to 2 are answers, and anything else becomes the cancel button, or the
    // default button when the caller named no cancel button.
    if (response < 0 || response >= static_cast<int>(spec.buttons.size())) {
      return spec.cancel_button.value_or(spec.default_button);
    }
    return response;
  }

  // Gives the chosen path, or an empty optional when the user cancels or the choice has no local
  // file name. Neither case is reported as an error.
  base::Result<std::optional<std::string>> RunSaveDialog(const shell::SaveDialogSpec& spec) override {
    GtkWindow* parent = spec.parent ? static_cast<GtkWindowImpl*>(spec.parent)->gtk_window() : nullptr;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    // The chooser itself asks before it accepts the name of an existing file.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    gtk_file_chooser_set_current_name(fc, spec.default_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_label.c_str());
    gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
    // A new filter has a floating reference, which the chooser takes over; it is not released
    // here.
    gtk_file_chooser_add_filter(fc, filter);
    std::optional<std::string> path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(fc)) {
        path = name;
        g_free(name);
      }
    }
    // A native chooser is a plain object and not a widget, so it is released by dropping the
    // reference.
    g_object_unref(chooser);
    return path;
  }

  void Quit() override {
    // The windows are hidden while the application still runs, so their unmap handlers still
    // report the change. g_application_quit then ends the loop in spite of the hold taken in Init,
    // and Run returns.
    for (auto& w : windows_) gtk_widget_hide(GTK_WIDGET(w->gtk_window()));
    if (status_) app_indicator_set_status(status_->indicator(), APP_INDICATOR_STATUS_PASSIVE);
    g_application_quit(G_APPLICATION(app_));
  }

  void Present(shell::Window* window) override {
    auto* w = static_cast<GtkWindowImpl*>(window);
    // A minimised window still counts as visible to GTK, so the show that follows would change
    // nothing for it; it has to be brought back first.
    gtk_window_deiconify(w->gtk_window());
    gtk_widget_show(GTK_WIDGET(w->gtk_window()));
    gtk_window_present_with_time(w->gtk_window(), GDK_CURRENT_TIME);
    if (options_.smoke) {
      InvokeAsync([this, w] {
        SmokeLog(true, fmt::format("Nimbrel foreground: active={} key={} visible={}", AnyActive() ? 1 : 0,
                                   w->HasFocus() ? 1 : 0, w->IsVisible() ? 1 : 0));
      });
    }
  }

  void SetWindowLanguage(shell::Window* window, bool english) override {
    static_cast<GtkWindowImpl*>(window)->set_english(english);
  }

  void SetIndicator(const std::string& indicator, const std::string& description) override {
    // Repeated states cost nothing. Before there is a status item the values are just stored and
    // DrawIndicator returns; CreateStatusItem later draws the stored state but replaces the
    // description with its tooltip.
    if (indicator == indicator_ && description == description_) return;
    indicator_ = indicator;
    description_ = description;
    DrawIndicator();
  }

  // There is no Dock here: a window shown or minimised is in the task switcher on its own.
  void RefreshDockVisibility() override {}

  void CloseTrayMenu(shell::Window* panel, shell::Window* more) override {
    // Either window may be null. Hiding the more-actions window makes its unmap handler tell the
    // panel's page that the menu is closed. Focus then goes back to the element that opened it, if
    // the panel is still showing and its page has one.
    if (more) more->Hide();
    if (panel && panel->IsVisible()) {
      gtk_window_present(static_cast<GtkWindowImpl*>(panel)->gtk_window());
      panel->ExecJS("document.querySelector('.tray-more-trigger')?.focus();");
    }
  }

  void ToggleTrayMenu(shell::Window* panel, shell::Window* more) override {
    auto* p = static_cast<GtkWindowImpl*>(panel);
    auto* m = static_cast<GtkWindowImpl*>(more);
    // The menu hangs on a visible panel, so without one there is nothing to open.
    if (!p || !m || !p->IsVisible()) return;
    if (m->IsVisible()) {
      CloseTrayMenu(panel, more);
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(p->gtk_window()));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    // Without a monitor the window keeps its old place and size and is still shown below.
    if (monitor) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      int px, py, pw, ph, mw, mh;
      gtk_window_get_position(p->gtk_window(), &px, &py);
      gtk_window_get_size(p->gtk_window(), &pw, &ph);
      gtk_window_get_size(m->gtk_window(), &mw, &mh);
      // The portable geometry counts upwards from the bottom of the work area, GTK downwards from
      // the top. With a work area from 30 to 1030, base is 1030, and a panel at y 38 that is 400
      // high gets y 1030 - 438 = 592. On the way back a frame top of 992 becomes window y 1030 -
      // 992 = 38.
      double base = area.y + area.height;
      shell::Frame frame = shell::TrayMenuFrame({double(px), base - (py + ph), double(pw), double(ph)},
                                                {0, 0, double(mw), double(mh)},
                                                {double(area.x), 0, double(area.width), double(area.height)});
      gtk_window_move(m->gtk_window(), int(frame.x), int(base - frame.top()));
      gtk_window_resize(m->gtk_window(), int(frame.width), int(frame.height));
    }
    // Tells the window manager to keep the menu above the panel it belongs to.
    gtk_window_set_transient_for(m->gtk_window(), p->gtk_window());
    gtk_widget_show(GTK_WIDGET(m->gtk_window()));
    gtk_window_present(m->gtk_window());
  }

  base::Status OpenURL(const std::string& url) override {
    // The check sits here, so links from pages and direct callers pass through the same rule
    // before an address reaches the desktop's default application.
    if (!shell::IsExternal(url)) return base::Errorf("refused to open {}", url);
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      // The message is copied before the error that owns it is freed.
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return base::Errorf("open {}: {}", url, message);
    }
    return {};
  }

  void SetClipboard(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
  }

  std::string SystemLanguage() const override {
    // The first name is the user's preferred one. Any name that starts with "zh", such as
    // "zh_CN.UTF-8" or "zh_TW", gives "zh-Hans"; everything else, an empty list included, gives
    // "en".
    const char* const* names = g_get_language_names();
    return names && names[0] && g_str_has_prefix(names[0], "zh") ? "zh-Hans" : "en";
  }

  // Returns true when this process is the first instance and should go on to Run, false when
  // another instance runs and has been told, and an error when the id is invalid or the
  // registration fails.
  base::Result<bool> Init(const shell::ApplicationOptions& options) override {
    app_options_ = options;
    std::string id = ApplicationId(options.instance_id);
    if (!g_application_id_is_valid(id.c_str())) return base::Errorf("invalid application id {}", id);
    app_ = gtk_application_new(id.c_str(), GApplicationFlags(0));
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShellImpl*>(self)->OnActivate();
                     }),
                     this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* shell = static_cast<GtkShellImpl*>(self);
                       // Waiting threads are released before the shutdown handler runs. A handler
                       // that waits for such a thread to end would otherwise hang, as the main
                       // loop no longer serves their calls.
                       shell->StopDispatch();
                       if (shell->app_options_.handlers.shutdown) shell->app_options_.handlers.shutdown();
                     }),
                     this);
    GError* error = nullptr;
    // Registering settles which process owns the application id; g_application_get_is_remote has
    // its answer from here on.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return base::Errorf("register application: {}", message);
    }
    if (g_application_get_is_remote(G_APPLICATION(app_))) {
      // On a remote instance this sends the activation to the first process, where OnActivate
      // turns it into the second_instance handler.
      g_application_activate(G_APPLICATION(app_));
      // The activation is only queued on the bus connection; a process that ends before the
      // connection's own thread wrote it leaves the first instance never knowing.
      if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      return false;
    }
    // Keeps the main loop alive while there is no window, as before the first one is made. No
    // release follows, so it takes Quit to end the application.
    g_application_hold(G_APPLICATION(app_));
    // Comes last, so a second instance returns without ever building a web context.
    SetUpWebContext();
    return true;
  }

  base::Status Run() override {
    // No arguments are passed, so GApplication parses no command line and simply activates, which
    // leads to OnActivate. This call returns after the loop has ended.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    StopDispatch();
    if (status != 0) return base::Errorf("window shell ended with status {}", status);
    return {};
  }

  // ---- used by the windows -------------------------------------------------------------

  WebKitWebContext* context() const { return context_; }
  bool smoke() const { return options_.smoke; }
  bool automation() const { return options_.automation; }
  // The icon of the start-up placeholder at 88 x 88, decoded on its first draw and kept: the
  // placeholder draws again on every resize. Null when there is no icon or it does not decode.
  GdkPixbuf* startup_icon() {
    if (!startup_icon_decoded_) {
      // Set before the attempt, so an icon that does not decode is not tried again on every draw.
      startup_icon_decoded_ = true;
      const std::string& png = options_.icon_png;
      if (!png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // The size has to be set before any data is written; the loader then scales while it
        // decodes.
        gdk_pixbuf_loader_set_size(loader, 88, 88);
        bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        // The close stands first in the expression so that it runs even after a failed write: a
        // loader must be closed before its last reference goes.
        ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
        // The loader owns the picture, so a reference of our own keeps it past the loader's
        // release.
        if (GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) startup_icon_ = GDK_PIXBUF(g_object_ref(icon));
        g_object_unref(loader);
      }
    }
    return startup_icon_;
  }
  GtkApplication* app() const { return app_; }

  bool AnyActive() const {
    for (auto& w : windows_) {
      if (gtk_window_is_active(w->gtk_window())) return true;
    }
    return false;
  }

  void OpenExternal(const std::string& url) {
    // Logged with true, so a failed or refused address is reported outside smoke runs as well.
    if (auto st = OpenURL(url); !st) SmokeLog(true, "Nimbrel " + st.error().Message());
  }

 private:
  // The top-level labels of the menu bar the main window shows, as "[a][b]...": what the user
  // sees, not what was asked for.
  std::string MainMenuBarLabels() const {
    GtkWidget* menubar = nullptr;
    for (auto& w : windows_) {
      if (w->Options().kind == WindowKind::kMain) menubar = FindMenuBar(GTK_WIDGET(w->gtk_window()));
    }
    // Covers both a missing main window and a main window that has no menu bar.
    if (!menubar) return "none";
    std::string labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menubar));
    for (GList* l = children; l; l = l->next) {
      // The label may sit at any depth inside the menu item, hence the search instead of a direct
      // child. An item without one is written as "[]".
      GtkWidget* label = FindWidget(GTK_WIDGET(l->data), [](GtkWidget* w) { return GTK_IS_LABEL(w) != FALSE; });
      labels += fmt::format("[{}]", label ? gtk_label_get_text(GTK_LABEL(label)) : "");
    }
    // Just the list is ours; the widgets in it belong to the menu bar.
    g_list_free(children);
    return labels;
  }

  static GtkWidget* FindMenuBar(GtkWidget* widget) {
    return FindWidget(widget, [](GtkWidget* w) { return GTK_IS_MENU_BAR(w) != FALSE; });
  }

  // The first widget in the tree under (and including) widget that matches.
  static GtkWidget* FindWidget(GtkWidget* widget, bool (*match)(GtkWidget*)) {
    // Searches depth first and returns null when nothing matches. The match is a plain function
    // pointer, so the lambdas passed in cannot capture anything.
    if (match(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct Search {
      bool (*match)(GtkWidget*);
      GtkWidget* found = nullptr;
    } search{match};
    // The application window keeps its menu bar as an internal child: only forall reaches it.
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) {
          auto* s = static_cast<Search*>(data);
          // gtk_container_forall cannot be stopped early, so once something is found the remaining
          // children are passed over.
          if (!s->found) s->found = FindWidget(child, s->match);
        },
        &search);
    return search.found;
  }

  static std::string ApplicationId(const std::string& instance) {
    // Bus names forbid an element that starts with a digit; the digest may.
    std::string id;
    // Works element by element and looks at the first character of each: "app.7f" becomes
    // "app._7f", while "app.f7" stays as it is. Other characters a bus name forbids are left in,
    // and the validity check in Init refuses them.
    for (auto element : base::Split(instance, '.')) {
      if (!id.empty()) id += '.';
      if (!element.empty() && g_ascii_isdigit(element[0])) id += '_';
      id += element;
    }
    return id;
  }

  void OnActivate() {
    if (!started_) {
      // Set before the handler runs, so an activation that arrives while the handler is still at
      // work counts as a second instance and does not start the application twice.
      started_ = true;
      if (app_options_.handlers.started) app_options_.handlers.started();
      return;
    }
    if (app_options_.handlers.second_instance) app_options_.handlers.second_instance();
  }

  void SetUpWebContext() {
    // An ephemeral data manager keeps website data in memory, so nothing of it is left on disk
    // after the process ends.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    // WebKit requires this before the context starts its first web process, which is why it
    // happens here and not when a window is made.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The scheme server is filled in before the scheme is registered, because the registered
    // callback reads it through this shell at each request.
    scheme_.handler = app_options_.handlers.assets;
    auto [lifetime, cancel] = base::WithCancel(base::Context());
    scheme_.lifetime = lifetime;
    lifetime_cancel_ = cancel;
    // Gives the scheme server a way back to the main context for work finished elsewhere.
    scheme_.post = [this](std::function<void()> fn) { InvokeAsync(std::move(fn)); };
    webkit_web_context_register_uri_scheme(
        context_, std::string(shell::kPageScheme).c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) {
          ServeSchemeRequest(static_cast<GtkShellImpl*>(self)->scheme_, request);
        },
        this, nullptr);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "nimbrel-desktop");
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The driver gets the view of an existing window, not a new one. That
                         // view must have been built as controlled by automation, which the window
                         // constructor takes from the same option.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                            auto* shell = static_cast<GtkShellImpl*>(s);
                                            // The driver's first window is the main window.
                                            return shell->windows_.empty() ? nullptr : shell->windows_[0]->view();
                                          }),
                                          self);
                       }),
                       this);
    }
  }

  std::function<void()> StandardAction(const std::string& name) {
    // The window is looked up when the action fires, not when the menu is built, so one action
    // serves whichever window is active. With none active the actions that use it do nothing.
    auto focused_view = [this]() -> GtkWindowImpl* {
      for (auto& w : windows_) {
        if (gtk_window_is_active(w->gtk_window())) return w.get();
      }
      return nullptr;
    };
    auto editing = [focused_view](const char* command) {
      // Capturing the bare pointer is enough because the WebKit command names are string literals.
      return [focused_view, command] {
        if (GtkWindowImpl* w = focused_view()) webkit_web_view_execute_editing_command(w->view(), command);
      };
    };
    if (name == "undo") return editing(WEBKIT_EDITING_COMMAND_UNDO);
    if (name == "redo") return editing(WEBKIT_EDITING_COMMAND_REDO);
    if (name == "cut") return editing(WEBKIT_EDITING_COMMAND_CUT);
    if (name == "copy") return editing(WEBKIT_EDITING_COMMAND_COPY);
    if (name == "paste") return editing(WEBKIT_EDITING_COMMAND_PASTE);
    if (name == "select-all") return editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    if (name == "minimise") {
      return [focused_view] {
        if (GtkWindowImpl* w = focused_view()) w->Minimise();
      };
    }
    if (name == "close-window") {
      return [focused_view] {
        // Goes the way of the window's own close button: it raises delete-event, so OnDelete and
        // the close handler decide what happens.
        if (GtkWindowImpl* w = focused_view()) gtk_window_close(w->gtk_window());
      };
    }
    if (name == "fullscreen") {
      return [focused_view] {
        GtkWindowImpl* w = focused_view();
        if (!w) return;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
        // Asks GDK for the present state instead of keeping a flag, as the window manager can
        // change full screen by itself.
        if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(w->gtk_window());
        } else {
          gtk_window_fullscreen(w->gtk_window());
        }
      };
    }
    if (name == "hide") {
      return [this] {
        for (auto& w : windows_) w->Hide();
      };
    }
    if (name == "about") {
      return [this] {
        gtk_show_about_dialog(windows_.empty() ? nullptr : windows_[0]->gtk_window(), "program-name", "Nimbrel",
                              "comments", app_options_.description.c_str(), nullptr);
      };
    }
    return [] {};  // "hide-others", "show-all": nothing to do for one application's windows
  }

  void DrawIndicator() {
    if (!status_) return;
    shell::IndicatorLook look = shell::LookForIndicator(indicator_);
    // The default is a file path, while the symbols below are turned into icon names of the
    // desktop's theme: "exclamationmark.circle" becomes "dialog-warning". A symbol not listed
    // keeps the brand icon.
    const char* icon = brand_icon_.c_str();
    if (look.symbol == "exclamationmark.circle") icon = "dialog-warning";
    else if (look.symbol == "exclamationmark.triangle.fill") icon = "dialog-error";
    else if (look.symbol == "questionmark.circle") icon = "dialog-question";
    else if (look.symbol == "arrow.uturn.backward") icon = "edit-undo";
    else if (look.symbol == "arrow.triangle.2.circlepath") icon = "view-refresh";
    app_indicator_set_icon_full(status_->indicator(), icon, description_.c_str());
    app_indicator_set_title(status_->indicator(), description_.c_str());
    SmokeLog(options_.smoke, fmt::format("Nimbrel menu bar image: 18 x 18 pt; template=1; state={}; opacity={:.2f}",
                                         indicator_, look.opacity));
  }

  GtkShellOptions options_;
  shell::ApplicationOptions app_options_;
  std::thread::id main_thread_;
  // Guards stopped_ and pending_, which calling threads and the main thread both use. The other
  // members have no lock and belong to the main thread.
  std::mutex calls_mu_;
  // Once true it stays true, and InvokeSync from another thread then returns without running its
  // function.
  bool stopped_ = false;
  // Plain pointers suffice: while an entry is in the set, its caller is still inside InvokeSync
  // and holds the call.
  std::set<Call*> pending_;
  GtkApplication* app_ = nullptr;
  GMenu* menubar_ = nullptr;
  GdkPixbuf* startup_icon_ = nullptr;
  bool startup_icon_decoded_ = false;
  WebKitWebContext* context_ = nullptr;
  SchemeServer scheme_;
  base::CancelFunc lifetime_cancel_;
  bool started_ = false;
  // Held by pointer so that a window keeps its address when the list grows; its signals, its
  // partner and callers all keep that address.
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::unique_ptr<StatusItemImpl> status_;
  std::string icon_dir_;
  std::string brand_icon_;
  std::string indicator_ = "connecting";
  std::string description_ = "Nimbrel";
  std::vector<std::string> menu_actions_;
  std::map<std::string, std::function<void()>> menu_callbacks_;
};

// ---- windows -----------------------------------------------------------------------------

GtkWindowImpl::GtkWindowImpl(GtkShellImpl* shell, shell::WindowOptions options)
    : shell_(shell), options_(std::move(options)) {
  // The constructor builds the widgets, connects the signals and then starts the page load, but
  // does not show the window; Show and Present do that. The menu bar is switched on for the main
  // window alone.
  window_ = GTK_WINDOW(gtk_application_window_new(shell_->app()));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), options_.kind == WindowKind::kMain);
  gtk_window_set_title(window_, options_.title.c_str());
  shell::WindowSize size{options_.width, options_.height, options_.min_width, options_.min_height};
  if (options_.kind == WindowKind::kMain) {
    GdkRectangle area = PrimaryWorkArea();
    shell::WindowSize fitted = shell::FitWorkArea(size, area.width, area.height);
    // A window cut to the screen starts at the work area's corner, so all of it is on the screen.
    if (fitted != size) gtk_window_move(window_, area.x, area.y);
    size = fitted;
  }
  gtk_window_set_default_size(window_, size.width, size.height);
  // GTK holds a window the user may not resize at its child's natural size, and a web view's natural
  // height is its document's, which is never less than the view itself: such a panel could grow
  // with its content but never shrink again. The menu-bar windows have no frame to drag, so they
  // stay resizable for GTK and their height follows the content they report.
  gtk_window_set_resizable(window_, options_.resizable || tray());
  // The size request acts as the smallest size the user can drag to. A minimum width of zero
  // leaves both minimums unset.
  if (size.min_width > 0) gtk_widget_set_size_request(GTK_WIDGET(window_), size.min_width, size.min_height);

  // Context, content manager and automation flag can be given to a view just at its construction,
  // hence g_object_new with properties.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->context(), "user-content-manager",
                                       content, "is-controlled-by-automation", shell_->automation() ? TRUE : FALSE,
                                       nullptr));
  // The view holds its own reference, so content stays usable for the registrations below.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Pages may not open windows by script; OnCreate refuses a new view in any case.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  if (tray()) {
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_keep_above(window_, TRUE);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_POPUP_MENU);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // The visual has to be set before the window is realised. Without an RGBA visual the window
    // keeps the default one and cannot be see-through.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    // Stops GTK from painting the theme's background behind the transparent view.
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    // Tray pages report their height, the others that their first frame is ready. The name
    // registered here must match the detail after "::" in the signal, or the message arrives
    // nowhere.
    webkit_user_content_manager_register_script_message_handler(content, "nimbrelTraySize");
    g_signal_connect(content, "script-message-received::nimbrelTraySize", G_CALLBACK(OnTraySize), this);
  } else {
    GdkRGBA page{242 / 255.0, 247 / 255.0, 244 / 255.0, 1};
    webkit_web_view_set_background_color(view_, &page);
    webkit_user_content_manager_register_script_message_handler(content, "nimbrelUIReady");
    g_signal_connect(content, "script-message-received::nimbrelUIReady", G_CALLBACK(OnUIReady), this);
  }

  // The overlay lets the placeholder lie above the view and go away again without moving the view
  // to another parent.
  overlay_ = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(overlay_));
  // Shows the contents, not the window, which stays hidden until someone asks for it.
  gtk_widget_show_all(GTK_WIDGET(overlay_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  // Both signals go to one handler, which reads the direction from IsVisible.
  g_signal_connect(window_, "map", G_CALLBACK(OnMapChange), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(OnMapChange), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnTerminated), this);

  english_ = shell_->SystemLanguage() == "en";
  // The placeholder goes up before the load starts, so an empty view is not what the user sees
  // first.
  if (!tray()) ShowStartup();
  std::string uri = std::string(shell::kPageOrigin) + options_.path;
  webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWindowImpl::Show() {
  // The panel is placed just on its way from hidden to visible, so a second Show does not move it.
  if (tray() && !IsVisible() && options_.kind == WindowKind::kTrayPanel) {
    // Without a status-bar host to hang under, the panel sits at the work area's top right.
    GdkRectangle area = PrimaryWorkArea();
    // Leaves a gap of 8 to the right and the top: with a work area of 1920 starting at x 0 and a
    // panel 360 wide, x is 1920 - 360 - 8 = 1552. Width zero means that no monitor was found, and
    // placing is left to the window manager.
    if (area.width > 0) gtk_window_move(window_, area.x + area.width - options_.width - 8, area.y + 8);
  }
  gtk_widget_show(GTK_WIDGET(window_));
}

gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A close handler takes over completely: the window stays up unless the handler hides it.
  // Returning TRUE keeps GTK from destroying the window, on which window_ and view_ depend.
  if (w->on_close_) {
    w->on_close_();
  } else {
    w->Hide();
  }
  return TRUE;  // never destroyed by a close
}

gboolean GtkWindowImpl::OnKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The window sees the key before the page does, so with a handler set the page never receives
  // Escape.
  if (event->keyval == GDK_KEY_Escape && w->on_escape_) {
    w->on_escape_();
    return TRUE;
  }
  return FALSE;
}

gboolean GtkWindowImpl::OnState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  bool minimised = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
  // The signal also fires for focus, maximising and full screen. Just a change of the minimised
  // state is passed on.
  if (minimised != w->minimised_) {
    w->minimised_ = minimised;
    w->PublishVisibility();
  }
  return FALSE;
}

void GtkWindowImpl::OnMapChange(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The shell's own handler hears of the change before the page does.
  if (w->on_visibility_) w->on_visibility_(w->IsVisible());
  w->PublishVisibility();
}

void GtkWindowImpl::PublishVisibility() {
  // Tells the page and the partner window how this window now stands. It runs after map, unmap, a
  // change of the minimised state and a finished load.
  bool visible = IsVisible() && !minimised_;
  std::string title = options_.kind == WindowKind::kTrayMore   ? "menu-bar-more"
                      : options_.kind == WindowKind::kTrayPanel ? "menu-bar"
                                                                : options_.title;
  SmokeLog(shell_->smoke(), fmt::format("Nimbrel window visibility: title={} visible={} minimised={}", title,
                                        IsVisible() ? 1 : 0, minimised_ ? 1 : 0));
  ExecJS(shell::VisibilityScript(visible));
  // The panel's page learns whether its menu is open, and a panel that goes away takes the menu
  // with it. Hiding the menu raises its own unmap, which leads back here for that window.
  if (options_.kind == WindowKind::kTrayMore && partner_) partner_->ExecJS(shell::TrayMenuScript(IsVisible()));
  if (options_.kind == WindowKind::kTrayPanel && !IsVisible() && partner_) partner_->Hide();
  // The height limit is sent again at each showing, since the window may by then be on another
  // monitor with another work area.
  if (visible && tray()) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(window_)));
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    ExecJS(shell::TraySizingScript(shell::TrayAvailableHeight({0, 0, double(area.width), double(area.height)})));
  }
}

bool GtkWindowImpl::TrustedPage() const {
  // Looks at the address the view has at the moment. A view without one counts as not internal.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && shell::IsInternal(uri);
}

gboolean GtkWindowImpl::OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  // From here on the decision is settled here: it is used or ignored exactly once, and TRUE tells
  // WebKit not to apply its own rule.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  shell::NavigationAction nav;
  nav.target_url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // WebKitGTK reports only the main frame's navigations here; a new-window action has no target.
  nav.target_is_main_frame = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
  nav.link_activation = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  nav.source_is_main_frame = true;
  // Null until the view has loaded something, and a std::string must not be made from null.
  const char* current = webkit_web_view_get_uri(view);
  nav.source_url = current ? current : "";
  // The first load of a view has no page yet: it is the shell's own load of an internal page.
  if (nav.source_url.empty() || nav.source_url == nav.target_url) nav.source_url = nav.target_url;
  shell::NavigationDecision d = shell::DecideNavigation(nav);
  if (d.allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
    // A refused navigation may still name an address for the desktop's default application, which
    // is how an outside link leaves the window.
    if (!d.open_externally.empty()) w->shell_->OpenExternal(d.open_externally);
  }
  return TRUE;
}

// Null means no new view. Requests for a new window are dealt with in OnDecidePolicy, including
// those that open outside.
GtkWidget* GtkWindowImpl::OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean GtkWindowImpl::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    // Prompts and leave-page questions are not part of the GUI: refuse them quietly.
    return TRUE;
  }
  // Dialogs of a page that is not internal are not shown. A confirm is answered with no, so the
  // page's script goes on as if the user had declined.
  if (!w->TrustedPage()) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
    return TRUE;
  }
  shell::PanelTexts texts = shell::PagePanelTexts(w->english_);
  shell::DialogSpec spec;
  spec.parent = w;
  spec.title = "Nimbrel";
  spec.message = webkit_script_dialog_get_message(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    spec.buttons = {texts.ok};
    // The one button is also the answer when the dialog is closed by other means.
    spec.cancel_button = 0;
  } else {
    // The order fixes the meaning of the answer: index 0 is proceed, index 1 is cancel. Closing
    // the dialog gives 1, so the confirm below yields false.
    spec.buttons = {texts.proceed, texts.cancel};
    spec.default_button = 0;
    spec.cancel_button = 1;
  }
  int choice = w->shell_->RunDialog(spec);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, choice == 0);
  return TRUE;
}

void GtkWindowImpl::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // Scripts sent while the page was loading did not reach the finished document, so the state is
  // published once more.
  w->PublishVisibility();
  if (!w->tray()) w->CheckReady();
}

void GtkWindowImpl::CheckReady() {
  // Asks the page whether it is ready, beside the message it may send by itself to OnUIReady.
  // Whichever comes first removes the placeholder, and the other finds nothing to do. Any answer
  // but a true boolean leaves the placeholder in place.
  webkit_web_view_evaluate_javascript(
      view_, std::string(shell::kReadyProbe).c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // Null when the script failed; there is then no value to release.
        if (!value) return;
        if (jsc_value_is_boolean(value) && jsc_value_to_boolean(value)) static_cast<GtkWindowImpl*>(self)->FinishStartup();
        g_object_unref(value);
      },
      this);
}

void GtkWindowImpl::OnTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
  // Covers a view whose web process has ended. Tray windows stay as they are, because ShowStartup
  // returns at once for them.
  static_cast<GtkWindowImpl*>(self)->ShowStartup();
}

void GtkWindowImpl::OnUIReady(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->TrustedPage()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // Just the exact text "ready" counts. The text is a copy made for the caller, so it is freed
  // before anything else happens.
  bool ready = g_strcmp0(text, "ready") == 0;
  g_free(text);
  if (ready) w->FinishStartup();
}

void GtkWindowImpl::OnTraySize(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->TrustedPage()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_number(value)) return;
  // An empty result from TraySizeMessage drops the report, and the window keeps its size.
  if (auto h = shell::TraySizeMessage(jsc_value_to_double(value))) w->ApplyTraySize(*h);
}

void GtkWindowImpl::ApplyTraySize(double h) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that is not realised yet has no GdkWindow, so the primary monitor is used, then the
  // first one.
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x, y, width, height;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  // The portable geometry counts upwards from the bottom of the work area.
  double base = area.y + area.height;
  // In this geometry the work area's lower edge is 0, whatever its place on the screen. For a work
  // area from 30 to 1030, a window at y 38 that is 300 high has its lower edge at 1030 - 338 = 692
  // and its top at 992.
  shell::Frame visible{double(area.x), 0, double(area.width), double(area.height)};
  shell::Frame current{double(x), base - (y + height), double(width), double(height)};
  shell::Frame next = shell::TraySizedFrame(current, visible, h);
  // The more-actions window does not keep its own place: with its new size it is laid out again
  // beside the panel.
  if (options_.kind == WindowKind::kTrayMore && partner_) {
    int px, py, pw, ph;
    gtk_window_get_position(partner_->window_, &px, &py);
    gtk_window_get_size(partner_->window_, &pw, &ph);
    next = shell::TrayMenuFrame({double(px), base - (py + ph), double(pw), double(ph)}, next, visible);
  }
  // Without this a report of an unchanged height would still move and resize the window, and a
  // page that reports after each resize could keep the two going.
  if (next == current) return;
  gtk_window_move(window_, int(next.x), int(base - next.top()));
  gtk_window_resize(window_, int(next.width), int(next.height));
  SmokeLog(shell_->smoke(), fmt::format("Nimbrel tray geometry: content={:.0f} window={:.0f} top={:.0f} panel={}", h,
                                        next.height, next.top(),
                                        options_.kind == WindowKind::kTrayMore ? "more" : "overview"));
}

void GtkWindowImpl::ShowStartup() {
  // Does nothing for tray windows or while a placeholder is already up, so the constructor and
  // OnTerminated can both call it freely.
  if (tray() || startup_) return;
  startup_ = gtk_drawing_area_new();
  g_signal_connect(startup_, "draw", G_CALLBACK(DrawStartup), this);
  gtk_overlay_add_overlay(overlay_, startup_);
  gtk_widget_show(startup_);
  SmokeLog(shell_->smoke(), "Nimbrel startup: native placeholder visible");
}

void GtkWindowImpl::FinishStartup() {
  // Ready reports can come more than once, and the later ones end here. Clearing the pointer after
  // the destroy lets ShowStartup put up a new placeholder later.
  if (!startup_) return;
  gtk_widget_destroy(startup_);
  startup_ = nullptr;
  SmokeLog(shell_->smoke(), "Nimbrel startup: GUI first frame ready (" + options_.name + ")");
}

gboolean GtkWindowImpl::DrawStartup(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  double width = gtk_widget_get_allocated_width(widget);
  double height = gtk_widget_get_allocated_height(widget);
  // A 35-degree gradient across the bounds, then the icon centred at 88 x 88.
  double angle = 35.0 * M_PI / 180.0;
  // The vertical part is negative because cairo's y grows downwards; the gradient thus rises from
  // lower left to upper right.
  double dx = std::cos(angle), dy = -std::sin(angle);
  // Half the length of the bounds measured along the gradient's direction, so the two end colours
  // fall exactly on the lower left and upper right corners. At 800 x 600 it is (0.819 * 800 +
  // 0.574 * 600) / 2, about 500.
  double half = (std::abs(dx) * width + std::abs(dy) * height) / 2;
  double cx = width / 2, cy = height / 2;
  cairo_pattern_t* gradient =
      cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
  cairo_pattern_add_color_stop_rgb(gradient, 0, 0.98, 0.99, 0.98);
  cairo_pattern_add_color_stop_rgb(gradient, 1, 0.86, 0.94, 0.90);
  cairo_set_source(cr, gradient);
  cairo_paint(cr);
  cairo_pattern_destroy(gradient);
  // 44 is half of the icon's 88. Without an icon the gradient stands alone.
  if (GdkPixbuf* icon = w->shell_->startup_icon()) {
    gdk_cairo_set_source_pixbuf(cr, icon, cx - 44, cy - 44);
    cairo_paint(cr);
  }
  return TRUE;
}

// ---- status item -------------------------------------------------------------------------

void StatusItemImpl::SetMenu(const shell::Menu& menu) {
  actions_.clear();
  // One menu for the item's life, refilled: the indicator's exported menu keeps pointing at it.
  bool first = menu_ == nullptr;
  if (first) menu_ = gtk_menu_new();
  GtkWidget* gtk_menu = menu_;
  // Destroying the old entries also drops their signal connections, and with them the functions
  // allocated below.
  gtk_container_foreach(GTK_CONTAINER(gtk_menu), +[](GtkWidget* child, gpointer) { gtk_widget_destroy(child); },
                        nullptr);
  for (const auto& item : menu) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    // An item without an action is still listed, but choosing it does nothing.
    if (!item.separator && item.action) {
      // The copy belongs to the signal connection: its destroy function deletes it when the entry
      // goes, so it does not depend on the menu passed in.
      auto* fn = new std::function<void()>(item.action);
      g_signal_connect_data(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              (*static_cast<std::function<void()>*>(data))();
                            }),
                            fn, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                            GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
  }
  // New GTK widgets start hidden, so the entries have to be shown after each refill.
  gtk_widget_show_all(gtk_menu);
  // The indicator gets the menu once, already filled; later calls change its entries in place.
  if (first) app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  if (shell_->smoke()) {
    std::string labels;
    for (const auto& item : menu) labels += item.separator ? std::string("|") : "[" + item.label + "]";
    SmokeLog(true, "Nimbrel status menu: " + labels);
  }
}

void StatusItemImpl::ShowAttached() {
  (void)offset_;
  // Show comes first, since it places the panel while it is still hidden; presenting it then asks
  // for the focus.
  panel_->Show();
  gtk_window_present(panel_->gtk_window());
}

}  // namespace

// Call this on the thread that will run the main loop, then Init, then Run; the constructor
// records the calling thread as the main one.
std::unique_ptr<shell::WindowShell> NewGtkShell(GtkShellOptions options) {
  return std::make_unique<GtkShellImpl>(std::move(options));
}

// The handler runs from the main loop and not in signal context, so it may do ordinary work such
// as taking locks or quitting. It does not run before the loop turns.
void OnTerminationSignal(std::function<void()> handler) {
  // GLib's own handler only notes the signal and wakes the main loop; it is installed for the
  // process, so no thread's signal mask matters.
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  // Both signals share one handler. Each source owns its own shared pointer to it and deletes that
  // pointer when the source is removed.
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
          // The source stays installed, so a repeated signal calls the handler again; it must bear
          // being called more than once.
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<std::function<void()>>(shared),
        +[](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
  }
}

}  // namespace nimbrel::desktop::gtk
