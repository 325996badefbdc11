/*
 * Keeps the simulated routing table in the state and picks the entry that serves an address.
 * MatchRoute walks the family's list from RouteTable, lets Contains test and describe each entry,
 * and keeps the longest prefix. The match points into that list, so it is valid only until the
 * table changes.
 */
#include "testing/simmac/mac_routes.h"

#include "testing/simmac/mac_services.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (state.contains("routes")) return;
  state["routes"] = {
      {"inet",
       Json::array({{{"destination", "default"}, {"gateway", "192.168.1.1"}, {"interface", "en0"}, {"flags", "UGScg"}},
                    {{"destination", "192.168.1.0/24"}, {"gateway", "link#4"}, {"interface", "en0"}, {"flags", "UCS"}}})},
      {"inet6", Json::array()},
  };
}

// Whether `dst` is inside the entry's destination; fills the match.
bool Contains(const Json& entry, bool v6, const base::IP& dst, RouteMatch* m) {
  std::string d = Text(entry, "destination");
  if (d == "default") {
    m->is_default = true;
    m->bits = 0;
    m->network = v6 ? base::IP{} : base::IP::V4(0, 0, 0, 0);
    return true;
  }
  if (d.find('/') == std::string::npos) {
    auto ip = base::ParseIP(d.substr(0, d.find('%')));
    // A destination without a slash is a host route and must equal the address, which gives it the
    // full 32 or 128 bits.
    if (!ip || ip->IsV4() == v6 || *ip != dst) return false;
    m->is_host = true;
    m->bits = v6 ? 128 : 32;
    m->network = *ip;
    return true;
  }
  auto net = base::ParseCIDR(d);
  if (!net || net->v4 == v6 || !net->Contains(dst)) return false;
  m->bits = net->bits;
  m->network = net->Network();
  return true;
}

}  // namespace

// Replaces a missing or mistyped table with an empty array, so callers can always iterate or
// append.
Json& RouteTable(Json& state, const std::string& family) {
  Json& routes = state["routes"];
  if (!routes.is_object()) routes = Json::object();
  Json& t = routes[family];
  if (!t.is_array()) t = Json::array();
  return t;
}

std::optional<RouteMatch> MatchRoute(Json& state, const std::string& family, const base::IP& dst) {
  std::optional<RouteMatch> best;
  for (const Json& entry : RouteTable(state, family)) {
    RouteMatch m;
    if (!Contains(entry, family == "inet6", dst, &m)) continue;
    m.entry = &entry;
    if (!best || m.bits > best->bits) best = m;
  }
  return best;
}

SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
