// The desktop program: hosts the web GUI in native windows with a status item, one instance per
// control folder, against the user's control service found in that folder.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "apps/desktop/app/services.h"
#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/desktopserver/server.h"
#include "apps/desktop/gtk/gtk_shell.h"
#include "apps/desktop/smokemode/providers.h"
#include "apps/desktop/shell/guard.h"
#include "apps/desktop/shell/host.h"
#include "apps/desktop/shell/options.h"
#include "internal/base/files.h"
#include "internal/webui/webui.h"

namespace nimbrel::desktop::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRuntimeScript = "/nimbrel-shell/runtime.js";
// The release this program is, for the update checker.
constexpr std::string_view kReleaseTag = NIMBREL_RELEASE_TAG;

void Log(const std::string& message) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
}

[[noreturn]] void Fatal(const std::string& message) {
  Log(message);
  std::exit(1);
}

// A one-shot signal: closed once start-up is complete.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once the gate closed; false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, 100ms);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string MakeRuntimeDir() {
  const char* base = getenv("XDG_RUNTIME_DIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-desktop-XXXXXX";
  if (!mkdtemp(pattern.data())) return "/tmp";
  return pattern;
}

int Main(int argc, char** argv) {
  // Interrupt and termination end the desktop from the main loop, which notes them from the start
  // and acts once start-up is complete; one that comes earlier is held until then. Blocking them
  // and waiting on a thread of our own is not enough: a thread a library starts with the signals
  // open would take them, and their default action ends the process at once.
  struct {
    bool held = false;
    bool ended = false;
    std::function<void()> end;  // set once start-up is complete
  } on_signal;
  gtk::OnTerminationSignal([&on_signal] {
    if (on_signal.ended) return;
    if (!on_signal.end) {
      on_signal.held = true;
      return;
    }
    on_signal.ended = true;
    on_signal.end();
  });
  signal(SIGPIPE, SIG_IGN);  // a page that goes away shows as EPIPE on its stream

  auto default_dir = controlclient::DefaultDirectory();
  if (!default_dir.ok()) Fatal("Cannot locate the Nimbrel application support directory");

  shell::Options options;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (int code = shell::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), *default_dir, cwd, &options,
                                     std::cerr);
      code >= 0) {
    return code;
  }
  if (ec) Fatal("Invalid Control Service directory");
  if (auto st = shell::CheckOptions(options); !st) Fatal(st.error().Message());

  Gate ready;
  controlclient::Client client(options.control_dir);
  auto [lifetime, end_lifetime] = base::WithCancel(base::Context());

  const char* home = getenv("HOME");
  if (!home || !*home) Fatal("Cannot locate the user LaunchAgent");
  auto read_status = [&client](const base::Context& ctx) -> base::Result<menustatus::Status> {
    auto j = client.ReadJSON(ctx, "/api/v1/menubar");
    if (!j.ok()) return j.error();
    return menustatus::DecodeStatus(*j);
  };
  bool smoke = options.smoke_actions;
  servicelife::Coordinator coordinator(getuid(), home, options.is_default_dir || smoke,
                                       smoke ? smokemode::LifecycleRunner(client) : servicelife::Runner(servicelife::Run),
                                       read_status);
  // No copy here is the installed application: only smoke mode has a login item.
  loginitem::Manager login(smoke ? smokemode::LoginProvider(client) : nullptr);
  updates::Checker checker(std::string(kReleaseTag), smoke ? smokemode::ReleaseFetch(client) : updates::FetchLatest);
  uninstall::Manager uninstall_manager(
      smoke ? "available" : "preview",
      smoke ? uninstall::Manager::Validate([] { return base::Status(); }) : uninstall::ValidateInstalledScript,
      read_status, smoke ? smokemode::UninstallRun(client) : uninstall::Manager::Runner(uninstall::RunInstalled),
      uninstall::LoginItem{[&login] { return login.Snapshot(); }, [&login](bool on) { return login.SetEnabled(on); }});
  UninstallSeam uninstaller(&uninstall_manager);
  UtilitiesSeam utilities(&login, &checker);
  trayactivity::Monitor activity(
      [&client](const base::Context& ctx) { return client.Read(ctx, "/api/v1/device-traffic", 4u << 20); }, base::Now);

  shell::DesktopHost* host = nullptr;
  menustatus::Monitor status(read_status, [&host](const menustatus::Snapshot& snap) {
    if (host) host->MenuStatusChanged(FromMonitor(snap));
  });
  ClientReader reader(&client);
  MonitorSeam status_seam(&status);
  CoordinatorSeam coordinator_seam(&coordinator);
  SamplerSeam sampler_seam(&activity);

  const webui::FS& files = webui::EmbeddedFS();
  std::string icon(files.ReadFile("nimbrel-icon.png").value_or(std::string_view{}));
  std::unique_ptr<shell::WindowShell> app =
      gtk::NewGtkShell({icon, options.smoke_actions, options.automation, MakeRuntimeDir()});

  shell::HostServices services{&status_seam,
                               &coordinator_seam,
                               &reader,
                               &sampler_seam,
                               &uninstaller,
                               &utilities,
                               [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); },
                               [](const std::string& path, std::string_view data) {
                                 return base::WriteFileAtomic(path, data, 0600);
                               }};
  shell::DesktopHost desktop(app.get(), services);
  host = &desktop;

  desktopactions::Actions bridge = BridgeActions({&desktop, &client, &status, &activity, &login, &checker});
  auto server = desktopserver::Server::New(
      files, [&client](controlapi::ResponseWriter& w, controlapi::Request& r) { client.ServeHTTP(w, r); },
      [&bridge](controlapi::ResponseWriter& w, controlapi::Request& r) { bridge.ServeHTTP(w, r); },
      {std::string(shell::kPageOrigin), std::string(kRuntimeScript)});
  if (!server.ok()) Fatal(server.error().Message());

  auto delay = options.startup_delay;
  auto assets = [&desktop, &server, delay](controlapi::ResponseWriter& w, controlapi::Request& r) {
    if (delay > 0ns && r.Path.ends_with(".js")) {
      if (r.Ctx.Sleep(delay)) return;
    }
    if (desktop.RefuseWhileBusy(w, r)) return;
    if (r.Path == kRuntimeScript) {
      // Everything the pages need of the shell comes from WebKit itself on this platform.
      w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.Header().Set("Cache-Control", "no-store");
      w.Write("export {};\n");
      return;
    }
    (*server)->ServeHTTP(w, r);
  };

  std::vector<std::thread> loops;
  shell::ApplicationOptions app_options;
  app_options.name = "Nimbrel";
  app_options.description = "Nimbrel for Mac desktop host";
  app_options.instance_id = shell::InstanceIdentifier(options.control_dir);
  app_options.handlers.assets = assets;
  app_options.handlers.started = [&] {
    desktop.OnStarted();
    ready.Close();
    bool wake = options.smoke_actions;
    loops.emplace_back([&, wake] {
      if (wake) {
        auto [ctx, cancel] = base::WithTimeout(lifetime, 20s);
        if (auto st = desktop.Reconnect(ctx); !st) Log("Control Service could not be woken; use Reconnect to retry");
        cancel();
      }
      status.Run(lifetime);
    });
    loops.emplace_back([&] { activity.Run(lifetime); });
    loops.emplace_back([&] { checker.Run(lifetime); });
    on_signal.end = [&] {
      end_lifetime();
      desktop.EndFromSignal();
    };
    if (on_signal.held) {
      on_signal.ended = true;
      on_signal.end();
    }
  };
  app_options.handlers.second_instance = [&] {
    std::thread([&] {
      if (ready.Wait(lifetime)) desktop.Show("");
    }).detach();
  };
  app_options.handlers.shutdown = [&] { end_lifetime(); };
  app_options.handlers.should_quit = [&] { return desktop.ShouldQuit(); };

  auto primary = app->Init(app_options);
  if (!primary.ok()) Fatal(primary.error().Message());
  if (!*primary) return 0;  // the running desktop for this folder shows itself

  desktop.CreateMain();
  desktop.CreateTray(icon);
  desktop.CreateSettings();
  desktop.SetMenu(false);

  auto run = app->Run();
  end_lifetime();
  for (auto& t : loops) t.join();
  if (!run.ok()) Fatal(run.error().Message());
  // Request threads may still be finishing a stream; nothing of theirs needs to outlive the process.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace
}  // namespace nimbrel::desktop::app

int main(int argc, char** argv) { return nimbrel::desktop::app::Main(argc, argv); }
