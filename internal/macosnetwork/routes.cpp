/*
 * Runs the macOS route tool for a destination and turns its printed text into a route selection,
 * and checks which device a fixed set of probe destinations leaves through. A lookup splits the
 * output into fields and joins destination and mask into a CIDR prefix; the device check repeats
 * that lookup probe by probe and stops at the first failure. The JSON pair stores and reloads a
 * selection. Nothing is kept between calls.
 */
#include "internal/macosnetwork/routes.h"

#include <optional>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/command.h"
#include "internal/macosnetwork/json_fields.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Errorf;
using base::Json;
using base::Result;

struct Addr {
  base::IP ip;
  bool v6 = false;  // written in IPv6 form (an IPv4-mapped text counts as IPv6)
};

// An address that may carry a zone ("fe80::1%en0").
std::optional<Addr> ParseZoned(std::string_view text) {
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (text.find(':') == std::string_view::npos || pct + 1 == text.size()) return std::nullopt;
    text = text.substr(0, pct);
  }
  auto ip = base::ParseIP(text);
  if (!ip) return std::nullopt;
  return Addr{*ip, text.find(':') != std::string_view::npos};
}

// The two IPv4 probes must stay first: VerifyMacTUNRoutes looks up only the leading two when IPv6
// is not requested.
constexpr const char* kProbes[] = {"114.114.114.114", "198.18.0.2", "fdfe:dcba:9876::2",
                                   "fdfe:dcba:9876:0:ffff:ffff:ffff:ffff", "2001:4860:4860::8888"};

}  // namespace

routeGetResult parseRouteGet(std::string_view output) {
  routeGetResult r;
  for (const std::string& line : base::SplitLines(output)) {
    // Cutting at the first colon keeps IPv6 values whole: "gateway: fe80::1" gives "fe80::1".
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = base::TrimSpace(std::string_view(line).substr(0, colon));
    std::string value(base::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (key == "interface") r.Interface = value;
    else if (key == "gateway") r.Gateway = value;
    else if (key == "destination") r.Destination = value;
    else if (key == "mask") r.Mask = value;
  }
  return r;
}

std::string routePrefix(std::string_view destination, std::string_view mask) {
  auto dst = ParseZoned(base::TrimSpace(destination));
  auto msk = ParseZoned(base::TrimSpace(mask));
  // Words such as "default" do not parse, and mixed families share no prefix length; both give an
  // empty prefix rather than an error.
  if (!dst || !msk || dst->v6 != msk->v6) return "";
  // An IPv4 address occupies the last four of the 16 bytes, so its bits are counted from byte 12.
  size_t offset = dst->v6 ? 0 : 12;
  int bits = 0;
  bool zero_seen = false;
  for (size_t i = offset; i < 16; ++i) {
    for (int b = 7; b >= 0; --b) {
      bool one = msk->ip.bytes[i] & (1 << b);
      if (one && zero_seen) return "";
      if (one) ++bits;
      else zero_seen = true;
    }
  }
  base::IP net = dst->ip;
  for (int bit = bits; bit < static_cast<int>((16 - offset) * 8); ++bit) {
    size_t idx = offset + static_cast<size_t>(bit / 8);
    net.bytes[idx] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  std::string text = net.String();
  // A mapped destination keeps its IPv6 form, as it was written.
  if (dst->v6 && net.IsV4()) text = "::ffff:" + text;
  return text + "/" + std::to_string(bits);
}

Result<RouteSelection> LookupRoute(const base::Context& ctx, std::string_view destination) {
  std::vector<std::string> args = {"-n", "get"};
  // Only the family choice depends on parsing; the destination itself is passed on unchanged, zone
  // or "default" included.
  if (auto a = ParseZoned(destination); a && a->v6) args.push_back("-inet6");
  args.emplace_back(destination);
  auto out = runCommand(ctx, kRoute, args);
  if (!out) return out.error();
  routeGetResult r = parseRouteGet(*out);
  if (r.Interface.empty()) return Errorf("route lookup for {} did not report an interface", destination);
  return RouteSelection{r.Interface, r.Gateway, routePrefix(r.Destination, r.Mask)};
}

base::Status VerifyMacTUNRoutes(const base::Context& ctx, std::string_view device, bool ipv6_requested) {
  if (device.empty()) return base::New("Mac TUN device is missing");
  size_t count = ipv6_requested ? std::size(kProbes) : 2;
  for (size_t i = 0; i < count; ++i) {
    auto route = LookupRoute(ctx, kProbes[i]);
    if (!route) return route.error();
    if (route->Interface != device) {
      return Errorf("Mac TUN route for {} selects {}, expected {}", kProbes[i], route->Interface, device);
    }
  }
  return {};
}

Json ToJson(const RouteSelection& r) {
  Json j = Json::object();
  j["interface"] = r.Interface;
  if (!r.Gateway.empty()) j["gateway"] = r.Gateway;
  if (!r.Prefix.empty()) j["prefix"] = r.Prefix;
  return j;
}

Result<RouteSelection> RouteSelectionFromJson(const Json& j) {
  if (auto st = detail::RequireObject(j, "RouteSelection"); !st) return st.error();
  RouteSelection r;
  NIMBREL_JSON_FIELD(r.Interface, detail::StringField(j, "interface"));
  NIMBREL_JSON_FIELD(r.Gateway, detail::StringField(j, "gateway"));
  NIMBREL_JSON_FIELD(r.Prefix, detail::StringField(j, "prefix"));
  return r;
}

}  // namespace nimbrel::macosnetwork
