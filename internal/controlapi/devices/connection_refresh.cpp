/*
 * Closes the core's connections that belong to one device, one policy group or the gateway itself,
 * so that clients have to open them anew. The three handlers share one path: load the runtime
 * configuration, check the target, fetch a snapshot of the connections, pick ids with a predicate,
 * and pass them to writeConnectionRefresh, which closes them and answers. Anything that fails
 * before that last step ends the request with an error and no connection closed.
 */
#include "internal/config/load.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/mihomo/compose/local_routing_mode.h"
#include "internal/mihomo/compose/rule_builders.h"

namespace nimbrel::controlapi {
namespace {

base::Json refreshResponse(std::string_view scope) {
  return {{"schema_version", 1}, {"scope", scope}};
}

// An applied bundle that does not load gives the same nullopt as an unknown id, so the caller
// answers 404 in both cases. The device is returned by value because the bundle ends with this
// call.
std::optional<device::ManagedDevice> appliedManagedDevice(const runtime::Paths& paths, std::string_view id) {
  auto bundle = loadAppliedDevicePolicyBundle(paths);
  if (!bundle) return std::nullopt;
  for (const device::ManagedDevice& d : bundle->Policy.Devices)
    if (d.ID == id) return d;
  return std::nullopt;
}

}  // namespace

// Returns trimmed ids in snapshot order, each once. If the predicate accepts all of " a", "a", ""
// and "b", the result is a, b: the blank id is dropped since it could not name a connection to
// close.
std::vector<std::string> matchingConnectionIDs(const mihomo::ConnectionsSnapshot& snapshot,
                                               const std::function<bool(const mihomo::Connection&)>& predicate) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const mihomo::Connection& c : snapshot.Connections) {
    std::string id(base::TrimSpace(c.ID));
    if (id.empty() || !predicate(c)) continue;
    // insert copies the id into the set, so moving it into the list afterwards is sound.
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

// `response` arrives with the fields that name the target; the counts are added only when closing
// reported no error. An empty `ids` still goes through CloseConnections.
void deviceRoom::writeConnectionRefresh(ResponseWriter& w, Request& r, const config::Config& cfg, base::Json response,
                                        const std::vector<std::string>& ids) {
  mihomo::CloseResult closed = ops_.CloseConnections(r.Ctx, cfg, ids);
  // Done before the error check, because a partly failed close has changed the set of connections
  // too, and the rate sampler must start over from what is left.
  if (closed.Closed > 0) sampler_.reset();
  if (closed.Err) {
    // The count tells the client how far the close got: 3 of 5 means that three connections are
    // gone despite the 502.
    writeError(w, 502, "connection_refresh_failed",
               fmt::format("closed {} of {} matching connections: {}", closed.Closed, ids.size(), closed.Err.Message()));
    return;
  }
  response["matched_connections"] = ids.size();
  response["closed_connections"] = closed.Closed;
  writeJSON(w, 200, response);
}

void deviceRoom::handleDeviceConnectionRefresh(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(server_.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  std::string id(base::TrimSpace(r.PathValue("device")));
  auto found = appliedManagedDevice(runtime::NewPaths(*cfg), id);
  if (!found) {
    writeError(w, 404, "applied_device_not_found",
               fmt::format("device {} is not part of the applied runtime policy", base::Quote(id)));
    return;
  }
  // Refused before the core is asked, since such a device's traffic does not pass through
  // connections managed here.
  if (device::EffectiveGatewayTarget(found->GatewayTarget) == device::kGatewayTargetUpstreamRouter) {
    writeError(w, 409, "device_connections_unmanaged",
               "this device uses the upstream router and has no connections managed by Nimbrel");
    return;
  }
  std::string address = normalizeTrafficIP(found->IPv4);
  auto snapshot = ops_.FetchConnections(r.Ctx, *cfg);
  if (!snapshot) {
    writeError(w, 502, "connections_unavailable", snapshot.error().Message());
    return;
  }
  std::string user = mihomo::DeviceInboundUser(found->ID);
  // Its IPv4 connections by source, its IPv6 ones from the packet path by inbound user.
  auto ids = matchingConnectionIDs(*snapshot, [&](const mihomo::Connection& c) {
    return normalizeTrafficIP(metadataString(c.Metadata, "sourceIP")) == address ||
           metadataString(c.Metadata, "inboundUser") == user;
  });
  base::Json response = refreshResponse("device");
  response["device_id"] = id;
  writeConnectionRefresh(w, r, *cfg, std::move(response), ids);
}

void deviceRoom::handlePolicyConnectionRefresh(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(server_.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  std::string group = r.PathValue("group");
  // A name that cannot be a user group is turned down without a request to the core. The group is
  // compared untrimmed further down, unlike the device id above.
  if (base::IsBlank(group) || mihomo::IsLocalRoutingGroup(group)) {
    writeError(w, 422, "invalid_policy_group", "choose an available user policy group");
    return;
  }
  auto groups = ops_.FetchProxyGroups(r.Ctx, *cfg);
  if (!groups) {
    writeError(w, 502, "policies_unavailable", groups.error().Message());
    return;
  }
  // The name must be among the groups the core reports now and VisibleProxyGroups lets through; a
  // hidden group is refused just like an unknown one.
  bool visible = false;
  for (const mihomo::ProxyGroup& g : mihomo::VisibleProxyGroups(*groups)) visible = visible || g.Name == group;
  if (!visible) {
    writeError(w, 422, "invalid_policy_group", "policy group is not available");
    return;
  }
  auto snapshot = ops_.FetchConnections(r.Ctx, *cfg);
  if (!snapshot) {
    writeError(w, 502, "connections_unavailable", snapshot.error().Message());
    return;
  }
  // The group may stand anywhere in the chain, so a connection that reached its node through
  // nested groups matches each of them.
  auto ids = matchingConnectionIDs(*snapshot, [&](const mihomo::Connection& c) {
    return std::find(c.Chains.begin(), c.Chains.end(), group) != c.Chains.end();
  });
  base::Json response = refreshResponse("policy_group");
  response["policy_group"] = group;
  writeConnectionRefresh(w, r, *cfg, std::move(response), ids);
}

void deviceRoom::handleLocalConnectionRefresh(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(server_.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  auto snapshot = ops_.FetchConnections(r.Ctx, *cfg);
  if (!snapshot) {
    writeError(w, 502, "connections_unavailable", snapshot.error().Message());
    return;
  }
  // The identity is worked out from the same snapshot that is searched below, so both describe the
  // same moment. If it fails, nothing is closed, as the gateway's own connections could not be
  // told from those of devices.
  identityResult id = fetchGatewayLocalIdentity(r.Ctx, *cfg, *snapshot, ops_.FetchTUNRuntime);
  if (id.err) {
    writeError(w, 502, "local_identity_unavailable", id.err.Message());
    return;
  }
  auto ids = matchingConnectionIDs(*snapshot, [&](const mihomo::Connection& c) { return id.identity.matches(c); });
  writeConnectionRefresh(w, r, *cfg, refreshResponse("gateway_local"), ids);
}

}  // namespace nimbrel::controlapi
