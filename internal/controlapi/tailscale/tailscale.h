// The Tailscale room of the control service: the settings of the gateway's own Tailscale outbound
// ("/api/v1/tailscale", PUT as a privileged configuration transaction recorded as an operation, and
// "/api/v1/tailscale/forget-identity") and the discovery of what the Mac's own Tailscale client sees
// ("/api/v1/tailscale/discovery"), with a check for subnet routes that another tunnel interface of
// the Mac already carries.
//
// The discovery runs the local client once per request (3 s, 4 MiB of output at most) and keeps the
// last good answer in the store for when the client cannot be asked; the endpoint always answers 200.
// Handlers keep no state of their own; PUT takes the in-process lifecycle mutex (never waiting) while
// a gateway runs, the identity removal always. The auth key of a PUT is handed to the transaction and
// is never answered, logged or stored here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/store/tailscale_discovery.h"
#include "internal/mihomo/api/rest_client.h"

namespace nimbrel::controlapi {

using DiscoverTailscaleFunc = std::function<base::Result<TailscaleDiscoveryResponse>(const base::Context&)>;
using FetchTUNRuntimeFunc =
    std::function<base::Result<mihomo::TUNRuntimeState>(const base::Context&, const config::Config&)>;

struct TailscaleOptions {
  // What the local client sees; default discoverLocalTailscale.
  DiscoverTailscaleFunc DiscoverTailscale;
  // The running core's TUN state; default the core's REST API.
  FetchTUNRuntimeFunc FetchTUNRuntime;
  // The Mac's route for an address; default the server's route lookup.
  LookupRouteFunc LookupRoute;
};

RouteBinding TailscaleRoutes(TailscaleOptions options = {});

// ---- Exposed to the room's tests -----------------------------------------------------------------

inline constexpr size_t kLocalTailscaleOutputLimit = 4194304;
inline constexpr std::chrono::milliseconds kLocalTailscaleTimeLimit{3000};

// The first candidate that is a regular file with an execute bit; the home folder's application
// bundle is a candidate only when `home` is not empty.
std::vector<std::string> localTailscaleCandidates(const std::string& home);
base::Result<std::string> localTailscaleBinary(const std::vector<std::string>& candidates);
// Runs "<client> status --json" under `limit` and parses what it prints.
base::Result<TailscaleDiscoveryResponse> discoverLocalTailscaleAt(
    const base::Context& ctx, const std::string& client,
    std::chrono::milliseconds limit = kLocalTailscaleTimeLimit);
base::Result<TailscaleDiscoveryResponse> discoverLocalTailscale(const base::Context& ctx);
base::Result<TailscaleDiscoveryResponse> parseLocalTailscaleStatus(std::string_view output);
std::string compactTailscaleDiscoveryError(const base::Error& err);

struct tailscaleSubnetRouteCandidate {
  std::string route;
  std::string peerID;
  std::string peerName;
};

// What the conflict check needs of the server.
struct tailscaleRouteCheck {
  std::string configPath;
  FetchTUNRuntimeFunc fetchTUNRuntime;
  LookupRouteFunc lookupRoute;
};
std::vector<TailscaleSubnetRouteConflict> tailscaleSubnetRouteConflicts(
    const base::Context& ctx, const tailscaleRouteCheck& check, const std::vector<tailscaleSubnetRouteCandidate>& candidates);
std::vector<TailscaleSubnetRouteConflict> discoveredTailscaleSubnetRouteConflicts(
    const base::Context& ctx, const tailscaleRouteCheck& check, const TailscaleDiscoveryResponse& discovery);
std::vector<tailscaleSubnetRouteCandidate> manualTailscaleSubnetRouteCandidates(const std::vector<std::string>& routes);
std::string tailscaleRouteConflictMessage(const TailscaleSubnetRouteConflict& c);

// The settings answer for a revision and a loaded configuration.
base::Json tailscaleResponseFrom(const std::string& revision, const config::Config& cfg);
bool fileHasContent(const std::string& path);

}  // namespace nimbrel::controlapi
