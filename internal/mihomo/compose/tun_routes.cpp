#include "internal/mihomo/compose/tun_routes.h"

#include <fmt/format.h>

#include "internal/base/netaddr.h"

namespace nimbrel::mihomo {
namespace {

int familyBits(const routePrefix& p) { return p.v4 ? 32 : 128; }

// Bit 0 is the highest bit of the first byte; bit 9 is in byte 1, shifted down by 6.
bool bitAt(const std::array<uint8_t, 16>& a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

// Clears the bits from `bits` up to the family's length, so for IPv4 the twelve unused bytes are
// not touched.
void maskTo(std::array<uint8_t, 16>& a, int bits, int total) {
  for (int i = bits; i < total; ++i) a[i / 8] &= static_cast<uint8_t>(~(1u << (7 - i % 8)));
}

// Whether the first `bits` bits of both addresses agree.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    if (bitAt(a, i) != bitAt(b, i)) return false;
  }
  return true;
}

// route contains the address of other (same family).
bool containsAddr(const routePrefix& route, const routePrefix& other) {
  // Only the first route.bits bits are compared, so a wider prefix can pass too; callers that need
  // real containment compare the lengths as well.
  return route.v4 == other.v4 && samePrefix(route.addr, other.addr, route.bits);
}

routePrefix mustPrefix(std::string_view text) {
  routePrefix p;
  parseRoutePrefix(text, &p);
  return p;
}

}  // namespace

std::string routePrefix::String() const {
  if (v4) return fmt::format("{}.{}.{}.{}/{}", addr[0], addr[1], addr[2], addr[3], bits);
  base::IP ip;
  ip.bytes = addr;
  return fmt::format("{}/{}", ip.String(), bits);
}

bool parseRoutePrefix(std::string_view text, routePrefix* out) {
  auto net = base::ParseCIDR(text);
  if (!net) return false;
  base::IP ip = net->Network();
  routePrefix p;
  p.v4 = net->v4;
  p.bits = net->bits;
  if (p.v4) {
    auto four = ip.To4();
    if (!four) return false;
    for (int i = 0; i < 4; ++i) p.addr[i] = (*four)[i];
  } else {
    p.addr = ip.bytes;
  }
  maskTo(p.addr, p.bits, familyBits(p));
  *out = p;
  return true;
}

std::pair<routePrefix, routePrefix> splitRoutePrefix(const routePrefix& prefix) {
  routePrefix lower = prefix;
  maskTo(lower.addr, lower.bits, familyBits(lower));
  lower.bits = prefix.bits + 1;
  routePrefix upper = lower;
  upper.addr[prefix.bits / 8] |= static_cast<uint8_t>(1u << (7 - prefix.bits % 8));
  return {lower, upper};
}

// Each level keeps the half without the excluded prefix whole and goes on in the other, so the
// number of pieces is the difference in length: a /8 minus a /16 gives 8. Equal lengths end the
// recursion with nothing left.
std::vector<routePrefix> subtractContainedPrefix(const routePrefix& route, const routePrefix& excluded) {
  if (route.bits >= excluded.bits) return {};
  auto [lower, upper] = splitRoutePrefix(route);
  std::vector<routePrefix> out;
  if (containsAddr(lower, excluded)) {
    out = subtractContainedPrefix(lower, excluded);
    out.push_back(upper);
  } else {
    out.push_back(lower);
    auto rest = subtractContainedPrefix(upper, excluded);
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

std::vector<routePrefix> excludeRoutePrefix(const std::vector<routePrefix>& routes, const routePrefix& excluded) {
  std::vector<routePrefix> out;
  for (routePrefix route : routes) {
    maskTo(route.addr, route.bits, familyBits(route));
    if (route.v4 != excluded.v4) {
      out.push_back(route);
    } else if (route.bits >= excluded.bits && containsAddr(excluded, route)) {
      // wholly inside the excluded prefix
    } else if (containsAddr(route, excluded)) {
      auto pieces = subtractContainedPrefix(route, excluded);
      out.insert(out.end(), pieces.begin(), pieces.end());
    } else {
      out.push_back(route);
    }
  }
  return out;
}

std::string renderTUNRouteAddresses(std::string_view lan_prefix, const config::Config& cfg) {
  if (!cfg.Transparent.TUNEnabled()) return "";
  std::vector<routePrefix> routes{mustPrefix("0.0.0.0/0")};
  const std::string_view excluded[] = {"0.0.0.0/8",      "",
                                       "10.0.0.0/8",     "127.0.0.0/8",
                                       "172.16.0.0/12",  "192.168.0.0/16",
                                       "224.0.0.0/4",    "255.255.255.255/32"};
  for (std::string_view text : excluded) {
    routePrefix p;
    // The LAN prefix comes from LANPrefix() and always parses; an unparsable one excludes nothing
    // rather than a meaningless zero prefix.
    if (!parseRoutePrefix(text.empty() ? lan_prefix : text, &p)) continue;
    routes = excludeRoutePrefix(routes, p);
  }
  bool mac_v6 = cfg.Transparent.MacTUNIPv6Enabled();
  if (mac_v6) {
    routes.push_back(mustPrefix("2000::/3"));
    routes.push_back(mustPrefix("fdfe:dcba:9876::/64"));
  }
  std::string out;
  auto line = [&out](std::string_view text) {
    if (!out.empty()) out += '\n';
    out += "    - ";
    out += text;
  };
  for (const auto& r : routes) line(r.String());
  if (cfg.Tailscale.Enabled) {
    for (const auto* list : {&cfg.Tailscale.PeerCIDRs, &cfg.Tailscale.SubnetRoutes}) {
      for (const auto& entry : *list) {
        routePrefix p;
        // An IPv6 entry is dropped while Mac TUN IPv6 is off. Text that does not parse is passed
        // on as written.
        if (parseRoutePrefix(entry, &p) && !p.v4 && !mac_v6) continue;
        line(entry);
      }
    }
  }
  return out;
}

}  // namespace nimbrel::mihomo
