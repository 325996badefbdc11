// The stand-in proxy core, installed as `mihomo` on the test PATH.
//
//   mihomo -d DIR -t -f FILE   test the configuration: exit 0 and "configuration file FILE test is
//                              successful", or exit 1 after an error line
//   mihomo -d DIR -f FILE      run: REST controller, DNS listener, TUN state, packet listener, the
//                              mixed port's CONNECT tunnels (mixed_port.h) and the selection cache in
//                              DIR, until a termination signal
// Failure switches: see switches.h.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/stubcore/api_server.h"
#include "testing/stubcore/core_config.h"
#include "testing/stubcore/core_state.h"
#include "testing/stubcore/dns_server.h"
#include "testing/stubcore/logger.h"
#include "testing/stubcore/mixed_port.h"
#include "testing/stubcore/packet_listener.h"
#include "testing/stubcore/switches.h"

namespace nimbrel::stubcore {
namespace {

struct Args {
  std::string dir;
  std::string file;
  bool test = false;
  bool version = false;
};

// Exit status 2 keeps a bad command line apart from a failed configuration test, which exits 1.
[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "%s\nUsage of mihomo:\n  -d string\n    \tset configuration directory\n  -f string\n"
               "    \tspecify configuration file\n  -t\ttest configuration and exit\n  -v\tshow current version\n",
               why.c_str());
  std::_Exit(2);
}

// Takes flags with one or two dashes and a value after "=" or in the next argument, so "--d=/x"
// and "-d /x" give the same result. Parsing ends at the first argument without a dash.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("-")) break;
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "t" || name == "v") {
      (name == "t" ? a.test : a.version) = true;
      continue;
    }
    if (name != "d" && name != "f") Usage("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= argc) Usage("flag needs an argument: -" + name);
      // Advancing i here consumes the value, so the loop does not read it again as a flag.
      value = argv[++i];
    }
    (name == "d" ? a.dir : a.file) = value;
  }
  return a;
}

// Resolves a relative path against the current directory. When that directory cannot be read, the
// path is only cleaned and stays relative.
std::string Absolute(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return base::CleanPath(path);
  return base::JoinPath({cwd, path});
}

// _Exit ends the process from whichever thread calls it, without running destructors under the
// other threads. It flushes no stdio buffers, which is harmless to this line because LogLine
// writes straight to the descriptor.
[[noreturn]] void Fatal(const std::string& msg) {
  LogLine("fatal", msg);
  std::_Exit(1);
}

int Test(const Args& a, const Switches& sw) {
  // The delay comes before the file is loaded, so it holds back failing tests as well as passing
  // ones.
  if (sw.test_delay.count() > 0) std::this_thread::sleep_for(sw.test_delay);
  auto config = LoadCoreConfig(a.file);
  // A real configuration error takes precedence over the switch's text, which matters only for a
  // file that loads.
  std::string why = !config.ok() ? config.error().Message() : sw.test_fail;
  if (!why.empty()) {
    LogLine("error", why);
    std::printf("configuration file %s test failed\n", a.file.c_str());
    std::fflush(stdout);
    return 1;
  }
  std::printf("configuration file %s test is successful\n", a.file.c_str());
  std::fflush(stdout);
  return 0;
}

int Run(const Args& a, const Switches& sw) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocked before any thread starts, because new threads inherit the mask. A thread with SIGTERM
  // unblocked could take the signal's default action and end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Logged before the configured level is applied, so it appears even with a log-level of
  // "silent".
  LogLine("info", "Start initial configuration in progress");
  auto loaded = LoadCoreConfig(a.file);
  if (!loaded.ok()) Fatal("Parse config error: " + loaded.error().Message());
  const CoreConfig config = *loaded;
  SetLogLevel(config.log_level);
  // The switch holds text to look for in the raw file, so the core refuses just those
  // configurations that contain it and starts normally with others.
  if (!sw.refuse_run.empty()) {
    auto text = base::ReadFile(a.file);
    if (text.ok() && text->find(sw.refuse_run) != std::string::npos) {
      Fatal("Start initial configuration error: listener of " + sw.refuse_run + " cannot start");
    }
  }

  // A negative value sets no timer, while zero ends the core as soon as the new thread runs,
  // possibly in the middle of start-up.
  if (sw.exit_after.count() >= 0) {
    std::thread([d = sw.exit_after, msg = sw.exit_message] {
      std::this_thread::sleep_for(d);
      Fatal(msg);
    }).detach();
  }

  // Detached threads keep using this object, so it is never freed. Static storage also lets the
  // TUN thread's lambda name it without a capture.
  static CoreState* state = new CoreState(config, a.dir);  // lives until the process ends
  // Done before the controller and the mixed port start, so no request reaches the state ahead of
  // this call.
  state->OpenCache();

  if (!config.controller.empty()) {
    // A listen failure is logged and the core runs on, so a caller has to look for the address
    // line rather than rely on the process being alive.
    auto start_api = [controller = config.controller] {
      auto addr = StartApiServer(controller, *state);
      if (addr.ok()) LogLine("info", "RESTful API listening at: " + *addr);
      else LogLine("error", "External controller listen error: " + addr.error().Message());
    };
    // Waiting on a separate thread lets the rest of start-up go on, so the address line may come
    // after "Initial configuration complete".
    if (sw.api_late.count() > 0) {
      std::thread([start_api, d = sw.api_late] {
        std::this_thread::sleep_for(d);
        start_api();
      }).detach();
    } else {
      start_api();
    }
  }

  if (sw.serve_mixed && config.mixed_port > 0) {
    auto addr = StartMixedPort(config.mixed_port, config.allow_lan, *state);
    if (addr.ok()) LogLine("info", "Mixed(http+socks) proxy listening at: " + *addr);
    else LogLine("error", "Start Mixed(http+socks) server error: " + addr.error().Message());
  }

  if (config.dns_enable && !config.dns_listen.empty() && sw.dns != "none") {
    auto addr = StartDnsServer(config.dns_listen, config.dns_success_names, sw.dns);
    if (addr.ok()) LogLine("info", "DNS server listening at: " + *addr);
    else LogLine("error", "Start DNS server error: " + addr.error().Message());
  }

  if (config.tun_enable) {
    if (!sw.tun_error.empty()) {
      LogLine("error", "Start TUN listening error: " + sw.tun_error);
    } else {
      std::thread([d = sw.tun_delay, device = config.tun_device.empty() ? std::string("utun9") : config.tun_device] {
        std::this_thread::sleep_for(d);
        // The state changes before the line is logged, so a test that waits for the line finds TUN
        // already marked as running.
        state->SetTUNRunning(true);
        LogLine("info", "[TUN] Tun adapter listening at: " + device + "(198.18.0.1/30), mtu: 9000");
      }).detach();
    }
  }

  for (const auto& l : config.listeners) {
    if (l.type != "nimbrel-packet") {
      LogLine("info", "Listener " + l.name + " of type " + l.type + " is not served by the stand-in core");
      continue;
    }
    if (!sw.listener_error.empty()) {
      LogLine("error", "Listener " + l.name + " listen err: " + sw.listener_error);
      continue;
    }
    // A relative socket path belongs to the configuration directory, not the current one:
    // "in.sock" with -d /tmp/x becomes /tmp/x/in.sock.
    std::string path = base::IsAbsPath(l.socket) ? l.socket : base::JoinPath({a.dir, l.socket});
    auto st = StartPacketListener(path);
    if (!st.ok()) {
      LogLine("error", "Listener " + l.name + " listen err: " + st.error().Message());
      continue;
    }
    // The listener has already started at this point. The delay holds back only its ready line.
    std::thread([d = sw.listener_delay, path] {
      std::this_thread::sleep_for(d);
      LogLine("info", "Nimbrel packet listener ready: " + path);
    }).detach();
  }
  LogLine("info", "Initial configuration complete");

  // The main thread stays here until a signal ends the process. SIGHUP is swallowed, and with
  // ignore_sigterm set the other two are merely logged, which leaves a caller such as the harness
  // to use a kill.
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) continue;
    if (sw.ignore_sigterm) {
      LogLine("warning", std::string("ignoring signal ") + (sig == SIGTERM ? "terminated" : "interrupt"));
      continue;
    }
    LogLine("warning", "Mihomo shutting down");
    std::_Exit(0);
  }
}

}  // namespace
}  // namespace nimbrel::stubcore

int main(int argc, char** argv) {
  using namespace nimbrel::stubcore;
  Args a = Parse(argc, argv);
  if (a.version) {
    std::printf("Mihomo Meta v1.19.0-stubcore linux amd64\n");
    return 0;
  }
  if (a.dir.empty()) {
    const char* home = std::getenv("HOME");
    a.dir = std::string(home ? home : ".") + "/.config/mihomo";
  }
  a.dir = Absolute(a.dir);
  // Needs a.dir to be absolute already. From /w, "-d d" alone gives /w/d/config.yaml, but "-d d -f
  // c.yaml" gives /w/c.yaml, since a named file is resolved against the current directory.
  a.file = a.file.empty() ? nimbrel::base::JoinPath({a.dir, "config.yaml"}) : Absolute(a.file);
  Switches sw = LoadSwitches();
  return a.test ? Test(a, sw) : Run(a, sw);
}
