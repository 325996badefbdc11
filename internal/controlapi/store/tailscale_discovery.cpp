/*
 * Maps the Tailscale discovery records to and from JSON. Each type has one field table, returned
 * by its JsonFields overload, and both WriteRecord and ReadRecord work from it, so a key is
 * spelled once for both directions. The tables nest: the cache record holds a whole response,
 * which in turn holds nodes and route conflicts. Reads of all four types go through
 * detail::kStoredRecord, so they decode under the same options.
 */
#include "internal/controlapi/store/tailscale_discovery.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Field;
using base::Json;

// The std::type_identity argument carries only the type, so the overload is chosen without a node
// object having to exist.
constexpr auto JsonFields(std::type_identity<TailscaleDiscoveredNode>) {
  using N = TailscaleDiscoveredNode;
  // Only dns_name may be left out; a false flag or an empty list is still written.
  return base::RecordFields("controlapi.TailscaleDiscoveredNode",
                            Field("id", &N::ID),
                            Field("name", &N::Name),
                            Field("dns_name", &N::DNSName).OmitEmpty(),
                            Field("tailscale_ips", &N::TailscaleIPs),
                            Field("online", &N::Online),
                            Field("exit_node", &N::ExitNode),
                            Field("exit_node_option", &N::ExitNodeOption),
                            Field("subnet_routes", &N::SubnetRoutes));
}

constexpr auto JsonFields(std::type_identity<TailscaleSubnetRouteConflict>) {
  using C = TailscaleSubnetRouteConflict;
  // The two peer keys drop out when empty, as they are for a conflict found from a manually
  // entered route, which has no peer behind it.
  return base::RecordFields("controlapi.TailscaleSubnetRouteConflict",
                            Field("route", &C::Route),
                            Field("interface", &C::Interface),
                            Field("peer_id", &C::PeerID).OmitEmpty(),
                            Field("peer_name", &C::PeerName).OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<TailscaleDiscoveryResponse>) {
  using D = TailscaleDiscoveryResponse;
  // Fields without OmitEmpty appear in each answer, even when false or empty. cached and cached_at
  // show up only in an answer taken from the cache, and error only when the client could not be
  // asked.
  return base::RecordFields("controlapi.TailscaleDiscoveryResponse",
                            Field("schema_version", &D::SchemaVersion),
                            Field("available", &D::Available),
                            Field("cached", &D::Cached).OmitEmpty(),
                            Field("cached_at", &D::CachedAt).OmitEmpty(),
                            Field("backend_state", &D::BackendState).OmitEmpty(),
                            Field("tailnet_name", &D::TailnetName).OmitEmpty(),
                            Field("magic_dns", &D::MagicDNS),
                            Field("magic_dns_suffix", &D::MagicDNSSuffix).OmitEmpty(),
                            Field("self", &D::Self).OmitEmpty(),
                            Field("peers", &D::Peers),
                            Field("subnet_route_conflicts", &D::SubnetRouteConflicts),
                            Field("error", &D::Error).OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<tailscaleDiscoveryCache>) {
  // saved_at stands beside the response rather than in it; the discovery handler copies it into
  // cached_at when it serves the record.
  return base::RecordFields("controlapi.tailscaleDiscoveryCache",
                            Field("saved_at", &tailscaleDiscoveryCache::SavedAt),
                            Field("discovery", &tailscaleDiscoveryCache::Discovery));
}

Json ToJson(const TailscaleDiscoveredNode& n) { return base::WriteRecord(n); }
Json ToJson(const TailscaleSubnetRouteConflict& c) { return base::WriteRecord(c); }
Json ToJson(const TailscaleDiscoveryResponse& d) { return base::WriteRecord(d); }
Json ToJson(const tailscaleDiscoveryCache& c) { return base::WriteRecord(c); }

base::Status FromJson(const Json& j, TailscaleDiscoveredNode& n) {
  return base::ReadRecord(j, n, detail::kStoredRecord);
}
base::Status FromJson(const Json& j, TailscaleSubnetRouteConflict& c) {
  return base::ReadRecord(j, c, detail::kStoredRecord);
}
base::Status FromJson(const Json& j, TailscaleDiscoveryResponse& d) {
  return base::ReadRecord(j, d, detail::kStoredRecord);
}
base::Status FromJson(const Json& j, tailscaleDiscoveryCache& c) {
  return base::ReadRecord(j, c, detail::kStoredRecord);
}

}  // namespace nimbrel::controlapi
