// What the local Tailscale client reports (the discovery answer), and the store's cache of the last
// successful discovery ("tailscale-discovery.json"). Lists are always written as arrays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi {

struct TailscaleDiscoveredNode {
  std::string ID;
  std::string Name;
  std::string DNSName;  // trailing dot removed
  std::vector<std::string> TailscaleIPs;
  bool Online = false;
  bool ExitNode = false;        // the exit node in use
  bool ExitNodeOption = false;  // offers itself as exit node
  std::vector<std::string> SubnetRoutes;

  friend bool operator==(const TailscaleDiscoveredNode&, const TailscaleDiscoveredNode&) = default;
};

struct TailscaleSubnetRouteConflict {
  std::string Route;      // masked to its network
  std::string Interface;  // the tunnel interface that already carries it
  std::string PeerID;
  std::string PeerName;

  friend bool operator==(const TailscaleSubnetRouteConflict&, const TailscaleSubnetRouteConflict&) = default;
};

struct TailscaleDiscoveryResponse {
  int64_t SchemaVersion = 0;
  bool Available = false;
  bool Cached = false;
  std::optional<base::Time> CachedAt;
  std::string BackendState;
  std::string TailnetName;
  bool MagicDNS = false;
  std::string MagicDNSSuffix;
  std::optional<TailscaleDiscoveredNode> Self;
  std::vector<TailscaleDiscoveredNode> Peers;
  std::vector<TailscaleSubnetRouteConflict> SubnetRouteConflicts;
  std::string Error;

  friend bool operator==(const TailscaleDiscoveryResponse&, const TailscaleDiscoveryResponse&) = default;
};

// The stored cache record.
struct tailscaleDiscoveryCache {
  base::Time SavedAt = base::kZeroTime;  // UTC
  TailscaleDiscoveryResponse Discovery;

  friend bool operator==(const tailscaleDiscoveryCache&, const tailscaleDiscoveryCache&) = default;
};

base::Json ToJson(const TailscaleDiscoveredNode& n);
base::Json ToJson(const TailscaleSubnetRouteConflict& c);
base::Json ToJson(const TailscaleDiscoveryResponse& d);
base::Json ToJson(const tailscaleDiscoveryCache& c);
base::Status FromJson(const base::Json& j, TailscaleDiscoveredNode& n);
base::Status FromJson(const base::Json& j, TailscaleSubnetRouteConflict& c);
base::Status FromJson(const base::Json& j, TailscaleDiscoveryResponse& d);
base::Status FromJson(const base::Json& j, tailscaleDiscoveryCache& c);

}  // namespace nimbrel::controlapi
