// The devices room of the control service: the device policy ("GET"/"PUT /api/v1/device-policy"),
// the devices page ("GET /api/v1/devices"), live traffic per device ("GET /api/v1/device-traffic"),
// the connections view ("GET /api/v1/connections") and closing connections of one applied device,
// one policy group or the Mac itself (".../connections/refresh").
//
// Nothing here needs root: the proxy core is read and driven through its REST API and the runtime
// files are read directly; saving the device policy is handed to the configuration runner.
//
// Traffic readings are shared: one reading of the core serves every poller for a second (the web GUI
// pages and the desktop's tray sampler poll at once), and the core is never read more often than that,
// however many pollers ask and however often the runtime files change meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/controlapi/devices/traffic.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {

// The proxy core calls of the room; empty ones take the REST client's (2 s each).
struct DeviceCoreOps {
  std::function<base::Result<mihomo::ConnectionsSnapshot>(const base::Context&, const config::Config&)> FetchConnections;
  std::function<mihomo::CloseResult(const base::Context&, const config::Config&, const std::vector<std::string>&)>
      CloseConnections;
  std::function<base::Result<std::vector<mihomo::ProxyGroup>>(const base::Context&, const config::Config&)>
      FetchProxyGroups;
  FetchTUNRuntimeFunc FetchTUNRuntime;
  // The wall clock of "sampled_at" and of the rates; empty: the system clock.
  std::function<base::Time()> Now;
  // The clock that decides whether a reading is fresh; empty: the steady clock. Kept apart from the
  // wall clock so a clock step can neither pin a stale reading nor force extra readings.
  std::function<base::Clock::time_point()> Monotonic;
};

// The complete connections answer: the traffic record plus every connection of the core. The
// connections are the reading's own, shared and never changed (a busy core lists tens of thousands);
// their counters are clamped at 0 as they are written.
struct ConnectionsResponse {
  DeviceTrafficResponse traffic;
  std::shared_ptr<const mihomo::ConnectionsSnapshot> snapshot;  // never null
};

// The answer as a tree, and the same bytes (with the API's line end) written straight from the records.
base::Json ToJson(const ConnectionsResponse& r);
std::string EncodeConnectionsBody(const ConnectionsResponse& r);

// The room's state for one server: the shared reading and the rate sampler.
class deviceRoom {
 public:
  deviceRoom(Server& server, DeviceCoreOps ops);
  ~deviceRoom();

  void handleDevicePolicy(ResponseWriter& w, Request& r);
  void handleDevices(ResponseWriter& w, Request& r);
  void handleConnectionObservation(ResponseWriter& w, Request& r, bool withConnections);
  void handleDeviceConnectionRefresh(ResponseWriter& w, Request& r);
  void handlePolicyConnectionRefresh(ResponseWriter& w, Request& r);
  void handleLocalConnectionRefresh(ResponseWriter& w, Request& r);

  // One observation, shared for a second; never an error (failures are reported inside).
  std::shared_ptr<const ConnectionsResponse> observeConnections(const base::Context& ctx, const config::Config& cfg);

  // A shared observation with its answers encoded once: pollers of the same second get the same bytes.
  struct servedObservation {
    std::shared_ptr<const ConnectionsResponse> response;
    std::string key;       // the five file digests it was made from
    std::vector<std::string> paths;  // the files behind the key, configuration first
    base::Clock::time_point readAt{};
    std::string trafficBody;
    std::once_flag connectionsOnce;
    std::shared_ptr<const std::string> connectionsBody;  // sent from where it is, never copied per answer
  };

  trafficRateSampler& sampler() { return sampler_; }

 private:
  struct coreReading {
    base::Clock::time_point readAt{};
    base::Time sampledAt = base::kZeroTime;
    std::shared_ptr<const mihomo::ConnectionsSnapshot> snapshot;
    gatewayLocalIdentity identity;
    base::Error connectionErr;
    base::Error identityErr;
    std::vector<TrafficRates> rates;  // per connection, from the sampler
  };
  std::shared_ptr<servedObservation> observe(const base::Context& ctx, const config::Config& cfg);
  // The shared observation when it is fresh and its files are unchanged; checked without loading the
  // configuration, whose unchanged bytes loaded before.
  std::shared_ptr<servedObservation> freshObservation();
  void writeConnectionRefresh(ResponseWriter& w, Request& r, const config::Config& cfg, base::Json response,
                              const std::vector<std::string>& ids);

  Server& server_;
  DeviceCoreOps ops_;
  trafficRateSampler sampler_;
  std::mutex observationMu_;  // one observation at a time
  std::mutex cacheMu_;        // guards cached_ alone, so fresh answers never wait for a reading
  std::shared_ptr<servedObservation> cached_;
  std::optional<coreReading> reading_;

  // Lets go of the reading and the shared answer once their second is over, so a burst of polling
  // leaves nothing of its size behind; waits on the real clock, and checks the room's own before it
  // lets go.
  void releaseWhenStale(std::stop_token stop);
  std::mutex releaseMu_;
  std::condition_variable_any releaseCv_;
  bool releasePending_ = false;
  std::jthread releaser_;
};

// The route binding of the room (one line in the control program's main).
RouteBinding DeviceRoutes(DeviceCoreOps ops = {});
// Binds the room's routes to a room made by the caller (tests keep a hold of it).
void bindDeviceRoutes(const std::shared_ptr<deviceRoom>& room, RouteBinder& b);

// The refresh's selection of connections: distinct trimmed non-blank ids in the core's order.
std::vector<std::string> matchingConnectionIDs(const mihomo::ConnectionsSnapshot& snapshot,
                                               const std::function<bool(const mihomo::Connection&)>& predicate);

// The devices of the applied policy that the compiler kept; the rest of the set stays empty.
device::PolicySet loadAppliedTrafficPolicy(const runtime::Paths& paths);
// Marks or appends the policy file's devices that the running gateway has not applied yet.
void appendPendingTrafficDevices(DeviceTrafficResponse& response, const device::PolicySet& policy,
                                 const config::Config& cfg);

// Ids of devices in both sets whose compiled form differs, in the desired set's order.
std::vector<std::string> changedDeviceIDs(const device::PolicySet& desired, const device::PolicySet& applied);

}  // namespace nimbrel::controlapi
