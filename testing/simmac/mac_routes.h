// The routing table of the simulated Mac, shared by route and netstat.
//
// State section "routes": {"inet": [...], "inet6": [...]}, each entry
//   {"destination": "default" | "198.18.0.0/15" | "10.0.0.1", "gateway": "192.168.1.1" | "link#4" | "",
//    "interface": "en0", "flags": "UGScg", "expire": "" (optional column)}
// in table order; a lookup takes the longest matching prefix, the first of equals.
#pragma once

#include <optional>
#include <string>

#include "internal/base/netaddr.h"
#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {

Json& RouteTable(Json& state, const std::string& family);  // "inet" or "inet6"

struct RouteMatch {
  const Json* entry = nullptr;
  base::IP network;
  int bits = 0;
  bool is_default = false;
  bool is_host = false;
};
std::optional<RouteMatch> MatchRoute(Json& state, const std::string& family, const base::IP& dst);

}  // namespace nimbrel::simmac
