// nimbrel-control: the control service of the logged-in user. Parses its options, binds the runner,
// builds the server and serves on the loopback address until an interrupt or termination signal.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "internal/base/flags.h"
#include "internal/controlapi/desktopsmoke/desktopsmoke.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/sources/source_routes.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "internal/controlapi/transactions/custom_dns.h"
#include "internal/controlapi/transactions/profile_overlay.h"
#include "internal/controlapi/workspace/workspace.h"
#include "internal/webui/webui.h"

namespace base = nimbrel::base;
namespace controlapi = nimbrel::controlapi;

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so only the waiter below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  base::FlagSet flags("nimbrel-control");
  std::string configPath, addr, storeDir, helperSocket;
  bool directRoot = false, desktopSmoke = false;
  flags.String("config", &configPath, "examples/config.example.yaml", "path to gateway config");
  flags.String("addr", &addr, "127.0.0.1:61767", "loopback listen address");
  flags.String("store", &storeDir, "", "application support directory");
  flags.String("helper-socket", &helperSocket, std::string(controlapi::kDefaultHelperSocketPath),
               "privileged helper socket");
  flags.Bool("direct-root", &directRoot, false, "run actions directly; requires root and is intended for development");
  flags.Bool("desktop-smoke", &desktopSmoke, false,
             "answer the desktop's smoke-mode fixture requests; requires an isolated --store");
  if (auto code = flags.ParseForMain(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) return *code;
  if (!flags.Args().empty()) {
    std::cerr << "nimbrel-control takes no arguments\n";
    flags.PrintUsage(std::cerr);
    return 2;
  }

  if (desktopSmoke) {
    if (base::Status st = controlapi::CheckDesktopSmokeStore(storeDir); !st) {
      std::cerr << st.error().Message() << "\n";
      return 2;
    }
  }

  controlapi::Options options;
  if (directRoot) {
    options.Runner = std::make_shared<controlapi::DirectRunner>();
  } else {
    auto helper = std::make_shared<controlapi::HelperClient>(helperSocket);
    options.Runner = helper;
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
  options.Routes.push_back(controlapi::SourceRoutes());
  options.Routes.push_back(controlapi::lanAccessRoutes());
  options.Routes.push_back(controlapi::GatewayRoutes());
  options.Routes.push_back(controlapi::ProfileOverlayRoutes());
  options.Routes.push_back(controlapi::CustomDNSRoutes());
  options.Routes.push_back(controlapi::TailscaleRoutes());
  options.Routes.push_back(controlapi::WorkspaceRoutes());
  if (desktopSmoke) options.Routes.push_back(controlapi::DesktopSmokeRoutes());
  auto server = controlapi::New(std::move(options));
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread([stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  }).detach();

  std::cout << "Nimbrel Control API: " << addr << "\n";
  std::cout << "Open Web GUI: " << (*server)->BootstrapURL() << "\n";
  std::cout.flush();

  base::Status served = (*server)->Serve(ctx);
  if (!served) {
    std::cerr << served.error().Message() << "\n";
    return 1;
  }
  return 0;
}
