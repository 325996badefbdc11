// Local Mac routing mode: reading and switching how the Mac's own traffic is steered, through the
// selections of the hidden "nimbrel/mac-" groups of a running proxy core, and hiding that namespace
// from every list shown to users.
//
// FetchLocalRouting and SetLocalRouting work on a running core through its REST API only; they never
// regenerate or restart anything, and a switch affects new connections only. A switch is verified by
// reading the groups back and undone (within 3 s, even when the caller has given up) when it does not
// hold. Two switches at the same time are not serialised here. The Visible* filters are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/api/rest_client.h"

namespace nimbrel::mihomo {

struct LocalRoutingSnapshot {
  std::string Mode;                         // "rule", "global" or "direct"
  std::vector<std::string> AvailableModes;  // "rule", "direct"[, "global"]
  std::optional<ProxyGroup> GlobalGroup;
  std::string UDPBehavior;  // "rules", "direct", "proxy" or "reject"
  std::vector<std::string> Transports;
  bool NewConnectionsOnly = true;
  bool Consistent = false;
  std::string Warning;  // user-interface text; empty when none

  // "mode", "available_modes", "global_group" (left out when absent), "udp_behavior", "transports",
  // "new_connections_only", "consistent", "warning" (left out when empty).
  base::Json ToJson() const;
  friend bool operator==(const LocalRoutingSnapshot&, const LocalRoutingSnapshot&) = default;
};

base::Result<LocalRoutingSnapshot> FetchLocalRouting(const base::Context& ctx, const config::Config& cfg);
// Switches to mode ("rule", "global" or "direct", blanks and letter case ignored), with global_policy
// (blank: keep the global group's selection) as the global exit.
base::Result<LocalRoutingSnapshot> SetLocalRouting(const base::Context& ctx, const config::Config& cfg,
                                                   std::string_view mode, std::string_view global_policy);

LocalRoutingSnapshot localRoutingSnapshot(const config::Config& cfg, const std::vector<ProxyGroup>& groups);
const ProxyGroup* proxyGroupByName(const std::vector<ProxyGroup>& groups, std::string_view name);
bool proxyGroupHasOption(const ProxyGroup& group, std::string_view name);
bool proxySupportsUDP(const std::vector<ProxyHealth>& proxies, std::string_view name);

std::vector<ProxyGroup> VisibleProxyGroups(const std::vector<ProxyGroup>& groups);
std::vector<ProxyHealth> VisibleProxyHealth(const std::vector<ProxyHealth>& proxies);
ProvidersSnapshot VisibleProviders(const ProvidersSnapshot& providers);

}  // namespace nimbrel::mihomo
