/*
 * Turns a command line into a running control service. The flags choose how privileged actions are
 * run and fill one options object, which gathers the static pages and the route groups, passes
 * through the extension and is then moved into the server. Serving blocks the calling thread,
 * while a second thread waits for a stop signal and cancels the context the server runs under.
 * Signals must be blocked before that thread or the server exists.
 */
#include "cmd/nimbrel-control/program.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/sources/source_routes.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "internal/controlapi/transactions/custom_dns.h"
#include "internal/controlapi/transactions/profile_overlay.h"
#include "internal/controlapi/workspace/workspace.h"
#include "internal/webui/webui.h"

namespace nimbrel::controlprogram {

int Run(const std::string& name, int argc, char** argv, const Extension& extension) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so only the waiter below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  base::FlagSet flags(name);
  std::string configPath, addr, storeDir, helperSocket;
  bool directRoot = false;
  flags.String("config", &configPath, "examples/config.example.yaml", "path to gateway config");
  flags.String("addr", &addr, "127.0.0.1:61767", "loopback listen address");
  flags.String("store", &storeDir, "", "application support directory");
  flags.String("helper-socket", &helperSocket, std::string(controlapi::kDefaultHelperSocketPath),
               "privileged helper socket");
  flags.Bool("direct-root", &directRoot, false, "run actions directly; requires root and is intended for development");
  // Has to come before parsing, or the program's own flags would be refused as undefined.
  if (extension.flags) extension.flags(flags);
  // A value here ends the program with that status: 0 after -h, 2 for an unknown flag.
  if (auto code = flags.ParseForMain(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) return *code;
  if (!flags.Args().empty()) {
    std::cerr << name << " takes no arguments\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }

  controlapi::Options options;
  if (directRoot) {
    options.Runner = std::make_shared<controlapi::DirectRunner>();
  } else {
    auto helper = std::make_shared<controlapi::HelperClient>(helperSocket);
    options.Runner = helper;
    // The lambda shares ownership of the helper client with Runner, so the client lives as long as
    // either needs it. With --direct-root this check is left unset.
    options.PFAnchorCheck = [helper](const base::Context& ctx, const std::string& path) {
      return helper->PFAnchorLoaded(ctx, path);
    };
  }
  options.Static = nimbrel::webui::Handler();
  options.Routes.push_back(controlapi::DeviceRoutes());
  options.Routes.push_back(controlapi::NetworkRoutes());
  options.Routes.push_back(controlapi::MonitoringRoutes());
  options.ConfigPath = configPath;
  options.Addr = addr;
  options.StoreDir = storeDir;
  // Set by a development rig that hands out sign-in links of its own (make run).
  if (const char* hint = std::getenv("NIMBREL_NEW_LINK_COMMAND")) options.NewLinkHint = hint;
  options.Routes.push_back(controlapi::SourceRoutes());
  options.Routes.push_back(controlapi::lanAccessRoutes());
  options.Routes.push_back(controlapi::GatewayRoutes());
  options.Routes.push_back(controlapi::ProfileOverlayRoutes());
  options.Routes.push_back(controlapi::CustomDNSRoutes());
  options.Routes.push_back(controlapi::TailscaleRoutes());
  options.Routes.push_back(controlapi::WorkspaceRoutes());
  // Runs once the product's routes are in place and before the server is built, so a refusal
  // leaves nothing to undo.
  if (extension.configure) {
    if (auto code = extension.configure(options, std::cerr)) return *code;
  }
  auto server = controlapi::New(std::move(options));
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Detached, because the thread would wait forever if Serve ended without a signal. It captures
  // copies, as it may outlast this function's locals.
  std::thread([stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  }).detach();

  std::cout << "Nimbrel Control API: " << addr << "\n";
  // Without a link the service still serves: the desktop asks for its own, and a restart prints one.
  if (auto link = (*server)->BootstrapURL()) {
    std::cout << "Open Web GUI: " << *link << "\n";
  } else {
    std::cerr << "make sign-in link: " << link.error().Message() << "\n";
  }
  // Serve blocks until the stop, so without the flush a reader on a pipe might not see the address
  // and link until then.
  std::cout.flush();

  // Listening starts in here, after the lines above are printed: an address already in use shows
  // up as an error and status 1.
  base::Status served = (*server)->Serve(ctx);
  if (!served) {
    std::cerr << served.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace nimbrel::controlprogram
