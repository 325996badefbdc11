// The room's handlers on one server; internal to the room.
#pragma once

#include "internal/controlapi/tailscale/tailscale.h"

namespace nimbrel::controlapi {

class tailscaleRoom {
 public:
  tailscaleRoom(Server& s, TailscaleOptions options);

  void handleSettings(ResponseWriter& w, Request& r);
  void handleForgetIdentity(ResponseWriter& w, Request& r);
  void handleDiscovery(ResponseWriter& w, Request& r);

 private:
  void handlePut(ResponseWriter& w, Request& r, const std::string& revision, const config::Config& cfg);
  // Built anew for each call from the server's config path and the hooks held here, so the check
  // in handlePut uses the supplied hooks or their defaults.
  tailscaleRouteCheck routeCheck() const { return {s_.configPath, fetchTUN_, lookupRoute_}; }

  // Held by reference: the server must outlive the room and the route handlers that share it.
  Server& s_;
  DiscoverTailscaleFunc discover_;
  FetchTUNRuntimeFunc fetchTUN_;
  LookupRouteFunc lookupRoute_;
};

}  // namespace nimbrel::controlapi
