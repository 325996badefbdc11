// Which route the Mac's routing table picks for a destination (through the route tool), and the check
// that the Mac's own traffic to the gateway's probe destinations leaves through the proxy core's TUN
// device. Stateless; one route tool process per destination, one after another.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::macosnetwork {

struct RouteSelection {
  std::string Interface;
  std::string Gateway;
  std::string Prefix;
  friend bool operator==(const RouteSelection&, const RouteSelection&) = default;
};

struct routeGetResult {
  std::string Interface;
  std::string Gateway;
  std::string Destination;
  std::string Mask;
};

base::Result<RouteSelection> LookupRoute(const base::Context& ctx, std::string_view destination);
base::Status VerifyMacTUNRoutes(const base::Context& ctx, std::string_view device, bool ipv6_requested);

base::Json ToJson(const RouteSelection& r);
base::Result<RouteSelection> RouteSelectionFromJson(const base::Json& j);

// Pure helpers, exposed for tests and fuzzing.
routeGetResult parseRouteGet(std::string_view output);
std::string routePrefix(std::string_view destination, std::string_view mask);

}  // namespace nimbrel::macosnetwork
