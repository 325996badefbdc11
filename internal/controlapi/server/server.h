// The control service: its options, the one Server object every handler works on, and serving.
//
// New checks the options (loopback IPv4 only), prepares the store and its control token and binds
// the routes; Serve listens, publishes control-endpoint.json for the desktop application, starts the
// background work and serves until its context ends, then shuts the HTTP server down within 5 s.
// Handlers run on the HTTP server's threads and share the Server: `mu` guards the web sessions and
// bootstrap codes, `lifecycleMu` lets one gateway lifecycle action run at a time, `sourcesMu` one
// source mutation; the gateway activity and the store carry locks of their own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/controlapi/credentials/credentials.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/sleep_prevention.h"
#include "internal/controlapi/monitorstate/doctor_controller.h"
#include "internal/controlapi/monitorstate/mihomo_recovery.h"
#include "internal/controlapi/server/http.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/macosnetwork/routes.h"
#include "internal/controlapi/server/operations.h"
#include "internal/controlapi/server/routes.h"
#include "internal/controlapi/server/workspace_lease.h"
#include "internal/controlapi/store/store.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

class Server;

// The Mac network operations the handlers use; replaceable for tests.
using DiscoverNetworkFunc =
    std::function<base::Result<macosnetwork::Snapshot>(const base::Context&, std::string_view service, std::string_view iface)>;
using DiscoverDefaultFunc = std::function<base::Result<macosnetwork::Snapshot>(const base::Context&)>;
using ListInterfacesFunc = std::function<base::Result<std::vector<macosnetwork::InterfaceOption>>(const base::Context&)>;
using DiscoverNeighborsFunc =
    std::function<base::Result<std::vector<macosnetwork::Neighbor>>(const base::Context&, std::string_view iface)>;
using LookupRouteFunc =
    std::function<base::Result<macosnetwork::RouteSelection>(const base::Context&, std::string_view destination)>;
using PingRouterFunc = std::function<base::Status(const base::Context&, std::string_view router)>;

// How a room of the service serves its part of the route table: it binds its handlers, taking what
// it needs of the server.
using RouteBinding = std::function<void(Server&, RouteBinder&)>;

struct Options {
  std::string ConfigPath;
  std::string Addr;      // default "127.0.0.1:61767"
  std::string StoreDir;  // default ~/Library/Application Support/Nimbrel
  // Privileged work. An empty runner becomes `Runner` when that offers the interface, else a
  // HelperClient on the default helper socket.
  std::shared_ptr<controlapi::ActionRunner> Runner;
  std::shared_ptr<controlapi::NetworkRunner> NetworkRunner;
  std::shared_ptr<controlapi::ConfigurationRunner> ConfigRunner;
  std::shared_ptr<controlapi::SleepPreventionRunner> SleepRunner;
  std::shared_ptr<controlapi::PolicyWorkspaceRunner> PolicyRunner;
  std::shared_ptr<controlapi::CustomDNSPreviewRunner> DNSPreviewRunner;
  // Whether the configuration's pf anchor is loaded, asked of the root helper by the gateway status
  // when this service (a user) cannot run pfctl. Empty: the status shows the gateway's record.
  std::function<base::Result<bool>(const base::Context&, const std::string& configPath)> PFAnchorCheck;
  // Empty: the file store in the store folder, with the legacy Keychain migration.
  std::shared_ptr<SourceCredentialStore> Credentials;
  // Empty operations take the macosnetwork ones. The Tailscale discovery, the proxy core's TUN
  // reading, the source credential store and the Finder join with the rooms that use them.
  DiscoverNetworkFunc DiscoverNetwork;
  DiscoverDefaultFunc DiscoverDefault;
  ListInterfacesFunc ListInterfaces;
  DiscoverNeighborsFunc DiscoverNeighbors;
  LookupRouteFunc LookupRoute;
  PingRouterFunc PingRouter;
  HttpHandler Static;    // the web GUI files; empty: "/" answers 503 "Web UI is not built"
  // Where a new sign-in link comes from besides the Mac's menu bar, for a service that a development
  // rig started: shown on the page of a used or expired link. Empty on a Mac.
  std::string NewLinkHint;
  // The rooms that serve routes of the table; applied in order, a later one replacing an earlier.
  std::vector<RouteBinding> Routes;
  // Routes beside the control API's table, for test equipment built on the service; the product's
  // program adds none.
  std::vector<RouteSpec> ExtraRoutes;
};

// ---- Controllers owned by other rooms -------------------------------------------------------------
// Each stands in until the room that owns it provides the real one; they keep the server's start,
// background work and releases in their final order.

// The LAN access room's controller (listener, reconciler, sessions), set by that room's route
// binding; without the room there is none and nothing serves the LAN.
class lanAccessService {
 public:
  virtual ~lanAccessService() = default;
  virtual void Start(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

struct bootstrapGrant {
  base::Time expires;
  std::string path;
};

// A web session: its expiry and the proof given to the browser once, in the bootstrap redirect's
// fragment, which the browser must send beside the cookie.
struct webSession {
  base::Time expires;
  std::string proof;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until `ctx` ends; nil after an orderly stop.
  base::Status Serve(const base::Context& ctx);

  // The loopback listener's handler: Host check, security headers, route table with `auth`.
  HttpHandler Handler();
  // The route table as one handler, with the given authentication wrapper; `loopback` picks the
  // loopback listener's routes, else the LAN listener's.
  HttpHandler routes(const std::function<HttpHandler(HttpHandler)>& authWrapper, bool loopback);

  // A one-time link to the dashboard.
  base::Result<std::string> BootstrapURL();
  base::Result<std::string> bootstrapURLFor(std::string_view page);

  HttpHandler auth(HttpHandler next);
  void exchangeBootstrap(ResponseWriter& w, Request& r);
  void writeDeadLink(ResponseWriter& w, Request& r);
  void handleSessionBootstrap(ResponseWriter& w, Request& r);
  void handleLocalSession(ResponseWriter& w, Request& r);

  // Operations: see operations.h.
  struct BegunOperation {
    base::Context ctx;
    std::shared_ptr<Operation> op;
    bool ok = false;
  };
  BegunOperation beginRequestOperation(ResponseWriter& w, Request& r, std::string_view kind);
  base::Context observeOperation(const base::Context& ctx, std::shared_ptr<Operation> op);
  void finishOperation(Operation& op, const base::Error& err);
  void handleOperation(ResponseWriter& w, Request& r);
  void handleOperations(ResponseWriter& w, Request& r);

  // Fields, as every room of the service sees them.
  std::string configPath;
  std::string addr;
  std::shared_ptr<Store> store;
  std::shared_ptr<SourceCredentialStore> credentials;
  std::shared_ptr<ActionRunner> runner;
  std::shared_ptr<NetworkRunner> networkRunner;
  std::shared_ptr<ConfigurationRunner> configRunner;
  DiscoverNetworkFunc discoverNetwork;
  DiscoverDefaultFunc discoverDefault;
  ListInterfacesFunc listInterfaces;
  DiscoverNeighborsFunc discoverNeighbors;
  LookupRouteFunc lookupRoute;
  PingRouterFunc pingRouter;
  HttpHandler static_;
  // The gateway status of a configuration (the gateway library's Status), replaceable for tests.
  std::function<base::Result<gateway::Status>(const base::Context&, const config::Config&)> gatewayStatus;
  gatewayActivity activity;
  doctorController doctor;
  mihomoRecoveryController mihomoRecovery;
  // The automatic proxy-core recovery monitor, set by the room that provides it; Serve runs it on a
  // task of its own with the serving context and waits for it before returning.
  std::function<void(const base::Context&)> recoveryMonitor;
  // Holds the sleep runner; the server keeps no other reference to it.
  std::unique_ptr<sleepPreventionController> sleepPrevention;
  std::shared_ptr<PolicyWorkspaceRunner> policyWorkspaceRunner;
  std::shared_ptr<CustomDNSPreviewRunner> dnsPreviewRunner;
  policyWorkspaceLease workspaceLease;
  std::shared_ptr<lanAccessService> lan;
  std::string token;
  std::string baseURL;
  std::string newLinkHint;
  std::mutex mu;
  std::timed_mutex lifecycleMu;
  std::mutex sourcesMu;
  std::map<std::string, webSession> sessions;
  std::map<std::string, bootstrapGrant> bootstraps;

  // The clock of sessions and bootstrap codes (tests move it).
  std::function<base::Time()> now = [] { return base::Now(); };

 private:
  friend base::Result<std::unique_ptr<Server>> New(Options options);
  RouteBinder binder_;
  // The listener of the running Serve, for tests that need the bound address.
  std::atomic<uint16_t> servingPort_{0};

 public:
  uint16_t ServingPort() const { return servingPort_.load(); }
};

base::Result<std::unique_ptr<Server>> New(Options options);

// The default store folder below the user's home folder.
base::Result<std::string> defaultStoreDir();

// The request record of POST /api/v1/session/bootstrap, decoded strictly: {"path"} at most.
base::Status decodeSessionBootstrapRequest(std::string_view body, std::string& path);

// Sets the web session cookie "nimbrel_session" for 12 hours from `now`.
void setWebSessionCookie(ResponseWriter& w, std::string_view id, base::Time now);

}  // namespace nimbrel::controlapi
