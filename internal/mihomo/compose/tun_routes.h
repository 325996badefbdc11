// The proxy core's TUN route list ("tun"."route-address" of the rendered configuration).
//
// In TUN mode the core routes all public IPv4 space through its interface: the whole IPv4 range minus
// the LAN and the private, loopback, multicast and broadcast ranges; with Mac TUN IPv6 also 2000::/3
// and the fake IPv6 range; with Tailscale the configured peer and subnet routes as written. Pure
// functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace nimbrel::mihomo {

// An IP prefix; the address is kept masked to its length.
struct routePrefix {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  int bits = 0;
  bool v4 = true;

  std::string String() const;
  friend bool operator==(const routePrefix&, const routePrefix&) = default;
};

// Parses "a.b.c.d/n" or an IPv6 prefix and masks it; false when the text is not a prefix.
bool parseRoutePrefix(std::string_view text, routePrefix* out);

// The route lines ("    - prefix", joined by line breaks, no final one); empty outside TUN mode.
// lan_prefix must be the text LANPrefix() gave.
std::string renderTUNRouteAddresses(std::string_view lan_prefix, const config::Config& cfg);
// The routes minus one prefix, in order; the fewest disjoint pieces where a route contains it.
std::vector<routePrefix> excludeRoutePrefix(const std::vector<routePrefix>& routes, const routePrefix& excluded);
// route minus excluded, which lies inside route; pieces in ascending address order.
std::vector<routePrefix> subtractContainedPrefix(const routePrefix& route, const routePrefix& excluded);
// The two halves of a prefix shorter than its family's full length.
std::pair<routePrefix, routePrefix> splitRoutePrefix(const routePrefix& prefix);

}  // namespace nimbrel::mihomo
