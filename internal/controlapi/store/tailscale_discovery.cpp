#include "internal/controlapi/store/tailscale_discovery.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;
using detail::TextsJson;

Json ToJson(const TailscaleDiscoveredNode& n) {
  Json j = Json::object();
  j["id"] = n.ID;
  j["name"] = n.Name;
  if (!n.DNSName.empty()) j["dns_name"] = n.DNSName;
  j["tailscale_ips"] = TextsJson(n.TailscaleIPs);
  j["online"] = n.Online;
  j["exit_node"] = n.ExitNode;
  j["exit_node_option"] = n.ExitNodeOption;
  j["subnet_routes"] = TextsJson(n.SubnetRoutes);
  return j;
}

Json ToJson(const TailscaleSubnetRouteConflict& c) {
  Json j = Json::object();
  j["route"] = c.Route;
  j["interface"] = c.Interface;
  if (!c.PeerID.empty()) j["peer_id"] = c.PeerID;
  if (!c.PeerName.empty()) j["peer_name"] = c.PeerName;
  return j;
}

Json ToJson(const TailscaleDiscoveryResponse& d) {
  Json j = Json::object();
  j["schema_version"] = d.SchemaVersion;
  j["available"] = d.Available;
  if (d.Cached) j["cached"] = true;
  if (d.CachedAt) j["cached_at"] = detail::TimeJson(*d.CachedAt);
  if (!d.BackendState.empty()) j["backend_state"] = d.BackendState;
  if (!d.TailnetName.empty()) j["tailnet_name"] = d.TailnetName;
  j["magic_dns"] = d.MagicDNS;
  if (!d.MagicDNSSuffix.empty()) j["magic_dns_suffix"] = d.MagicDNSSuffix;
  if (d.Self) j["self"] = ToJson(*d.Self);
  Json peers = Json::array();
  for (const auto& p : d.Peers) peers.push_back(ToJson(p));
  j["peers"] = std::move(peers);
  Json conflicts = Json::array();
  for (const auto& c : d.SubnetRouteConflicts) conflicts.push_back(ToJson(c));
  j["subnet_route_conflicts"] = std::move(conflicts);
  if (!d.Error.empty()) j["error"] = d.Error;
  return j;
}

Json ToJson(const tailscaleDiscoveryCache& c) {
  Json j = Json::object();
  j["saved_at"] = detail::TimeJson(c.SavedAt);
  j["discovery"] = ToJson(c.Discovery);
  return j;
}

base::Status FromJson(const Json& j, TailscaleDiscoveredNode& n) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.TailscaleDiscoveredNode");
  detail::RecordReader r(j, "controlapi.TailscaleDiscoveredNode");
  r.Text("id", n.ID);
  r.Text("name", n.Name);
  r.Text("dns_name", n.DNSName);
  r.Texts("tailscale_ips", n.TailscaleIPs);
  r.Bool("online", n.Online);
  r.Bool("exit_node", n.ExitNode);
  r.Bool("exit_node_option", n.ExitNodeOption);
  r.Texts("subnet_routes", n.SubnetRoutes);
  return r.status();
}

base::Status FromJson(const Json& j, TailscaleSubnetRouteConflict& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.TailscaleSubnetRouteConflict");
  detail::RecordReader r(j, "controlapi.TailscaleSubnetRouteConflict");
  r.Text("route", c.Route);
  r.Text("interface", c.Interface);
  r.Text("peer_id", c.PeerID);
  r.Text("peer_name", c.PeerName);
  return r.status();
}

base::Status FromJson(const Json& j, TailscaleDiscoveryResponse& d) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.TailscaleDiscoveryResponse");
  detail::RecordReader r(j, "controlapi.TailscaleDiscoveryResponse");
  r.Int("schema_version", d.SchemaVersion);
  r.Bool("available", d.Available);
  r.Bool("cached", d.Cached);
  r.Time("cached_at", d.CachedAt);
  r.Text("backend_state", d.BackendState);
  r.Text("tailnet_name", d.TailnetName);
  r.Bool("magic_dns", d.MagicDNS);
  r.Text("magic_dns_suffix", d.MagicDNSSuffix);
  r.Record<TailscaleDiscoveredNode>("self", d.Self, &FromJson);
  r.Records<TailscaleDiscoveredNode>("peers", d.Peers, &FromJson, "[]controlapi.TailscaleDiscoveredNode");
  r.Records<TailscaleSubnetRouteConflict>("subnet_route_conflicts", d.SubnetRouteConflicts, &FromJson,
                                          "[]controlapi.TailscaleSubnetRouteConflict");
  r.Text("error", d.Error);
  return r.status();
}

base::Status FromJson(const Json& j, tailscaleDiscoveryCache& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.tailscaleDiscoveryCache");
  detail::RecordReader r(j, "controlapi.tailscaleDiscoveryCache");
  r.Time("saved_at", c.SavedAt);
  r.Record<TailscaleDiscoveryResponse>("discovery", c.Discovery, &FromJson);
  return r.status();
}

}  // namespace nimbrel::controlapi
