// The Linux window shell: GTK 3 windows with WebKitGTK web views, an ayatana indicator as the status
// item, and GApplication for one instance per identifier.
//
// Pages load from the application's own scheme ("nimbrel://localhost/..."), served in-process by
// the asset handler through WebKit's custom scheme support, never through a socket. Every request
// runs the handler on a thread of its own; a handler that flushes streams its answer through a
// pipe (the events stream), any other answer goes back whole. The web views have no file access,
// their web processes run sandboxed, and navigation is held to the application's pages by the
// guard (guard.h). Create it on the thread that will run it; that thread is the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/shell/window_shell.h"

namespace nimbrel::desktop::gtk {

struct GtkShellOptions {
  std::string icon_png;       // the application's icon: start-up placeholder and status item
  bool smoke = false;         // write the diagnostic lines of the desktop acceptance run
  bool automation = false;    // let WebKitWebDriver drive the web views (the program got --automation)
  std::string runtime_dir;    // a private folder for the status item's icon files
};

std::unique_ptr<shell::WindowShell> NewGtkShell(GtkShellOptions options);

// From now on, every interrupt or termination signal calls `handler` on the main thread, from the
// main loop (so not before the shell runs), whichever thread of the process the signal reached.
void OnTerminationSignal(std::function<void()> handler);

}  // namespace nimbrel::desktop::gtk
