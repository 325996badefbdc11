// The monitoring room of the control service: connectivity tests through the running proxy core,
// proxy health and delay tests, the automatic proxy-core recovery monitor, asynchronous doctor runs,
// the policies, selections, local routing and providers of the running core, and diagnostics.
//
// MonitoringRoutes binds the room's endpoints and installs the recovery monitor on the server; the
// server runs the monitor while it serves. Handlers keep no state between requests except the
// server's own doctor and recovery controllers; they read the core only through its REST API and
// never take the lifecycle locks, except the automatic restart, which tries the in-process one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/monitoring/connectivity.h"
#include "internal/controlapi/server/server.h"
#include "internal/gateway/gateway.h"
#include "internal/mihomo/api/rest_client.h"

namespace nimbrel::controlapi {

struct MonitoringOptions {
  // The gateway status of a configuration; default: the gateway Manager's Status.
  std::function<base::Result<gateway::Status>(const base::Context&, const config::Config&)> GatewayStatus;
  // Whether another process holds the gateway lifecycle lock; default: the gateway's probe.
  std::function<base::Result<bool>(const config::Config&)> LifecycleInProgress;
  // The connectivity round's seams; default: libcurl through the core's mixed port and the core's
  // connection list. ConnectivityCAFile, when set, replaces the system's trust roots.
  std::function<ConnectivityResult(const base::Context&, const config::Config&, const ConnectivityTarget&)>
      ProbeConnectivity;
  std::string ConnectivityCAFile;
  // Delay tests; default: the core's REST delay test.
  std::function<mihomo::ProxyDelayResult(const base::Context&, const config::Config&, const std::string& name,
                                         const std::string& testURL, std::chrono::milliseconds limit)>
      MeasureProxyDelay;
  // The recovery monitor's cadence.
  std::chrono::milliseconds RecoveryInterval{5000};
};

RouteBinding MonitoringRoutes(MonitoringOptions options = {});

// ---- Exposed to the room's tests -----------------------------------------------------------------

// The delay-test page fetched through Tailscale exit nodes instead of the core's test URL.
inline constexpr std::string_view kExitNodeTestURL = "http://1.1.1.1/cdn-cgi/trace";

struct proxyProbe {
  std::string url;
  std::chrono::milliseconds limit;
};
proxyProbe proxyHealthProbe(const mihomo::ProxyHealth& proxy, const std::string& snapshotURL);

// The last `limit` lines of a log, secrets of the configuration masked. Reads backwards from the end
// and at most kTailByteCap bytes, whatever the file's size; when the log holds fewer lines (it was
// just rotated), the rest come from the end of its rotated generation.
inline constexpr size_t kTailByteCap = 1 << 20;
std::vector<std::string> tailLines(const std::string& path, size_t limit, const config::Config& cfg);

bool mihomoRecoveryStageAllowed(const config::Config& cfg, const RecoveryState& recovery);

// The room's state on a server: options and the handlers' view of the server.
class monitoringRoom {
 public:
  monitoringRoom(Server& s, MonitoringOptions options);

  void handleConnectivity(ResponseWriter& w, Request& r);
  void handleConnectivityTests(ResponseWriter& w, Request& r);
  void handleProxyHealth(ResponseWriter& w, Request& r);
  void handleProxyHealthTests(ResponseWriter& w, Request& r);
  void handleDoctor(ResponseWriter& w, Request& r);
  void handlePolicies(ResponseWriter& w, Request& r);
  void handlePolicySelection(ResponseWriter& w, Request& r);
  void handleDeviceSelection(ResponseWriter& w, Request& r);
  void handleLocalRouting(ResponseWriter& w, Request& r);
  void handleProviders(ResponseWriter& w, Request& r);
  void handleProviderRefresh(ResponseWriter& w, Request& r);
  void handleDiagnostics(ResponseWriter& w, Request& r);

  void monitorMihomoRecovery(const base::Context& ctx);
  void evaluateMihomoRecovery(const base::Context& ctx);

 private:
  struct restartTask;

  Server& s_;
  MonitoringOptions o_;
  std::mutex restartMu_;
  std::shared_ptr<restartTask> restartRunning_;  // the last restart task, joined before the next
};

}  // namespace nimbrel::controlapi
