#include "internal/controlapi/server/routes.h"

#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {

const std::vector<RouteSpec>& controlRouteTable() {
  using enum Listener;
  static const std::vector<RouteSpec> table = {
      {"GET", "/bootstrap", kLoopback, false},
      {"POST", "/api/v1/session/bootstrap", kLoopback, false},
      {"GET", "/api/v1/auth/session", kLoopback, false},
      {"GET", "/api/v1/lan-access", kLoopback},
      {"PUT", "/api/v1/lan-access", kLoopback},
      {"POST", "/api/v1/lan-access/password", kLoopback},
      {"GET", "/api/v1/auth/session", kLAN, false},
      {"POST", "/api/v1/auth/login", kLAN, false},
      {"POST", "/api/v1/auth/logout", kLAN, false},
      {"POST", "/api/v1/auth/password", kLAN},
      {"GET", "/api/v1/overview"},
      {"GET", "/api/v1/config"},
      {"PUT", "/api/v1/config"},
      {"GET", "/api/v1/menubar"},
      {"GET", "/api/v1/ui-preferences"},
      {"PUT", "/api/v1/ui-preferences"},
      {"GET", "/api/v1/sleep-prevention"},
      {"PUT", "/api/v1/sleep-prevention"},
      {"GET", "/api/v1/gateway/plan"},
      {"POST", "/api/v1/gateway/plan"},
      {"POST", "/api/v1/gateway/start"},
      {"POST", "/api/v1/gateway/stop"},
      {"POST", "/api/v1/gateway/reload"},
      {"POST", "/api/v1/gateway/restart-mihomo"},
      {"GET", "/api/v1/recovery"},
      {"POST", "/api/v1/recovery"},
      {"GET", "/api/v1/recovery/card"},
      {"POST", "/api/v1/recovery/discard"},
      {"POST", "/api/v1/recovery/prepare"},
      {"POST", "/api/v1/recovery/abandon-takeover"},
      {"POST", "/api/v1/recovery/router-restored"},
      {"POST", "/api/v1/recovery/manual-finish"},
      {"POST", "/api/v1/recovery/client-validated"},
      {"POST", "/api/v1/recovery/client-validation-skip"},
      {"POST", "/api/v1/recovery/keep-static"},
      {"GET", "/api/v1/network/discovery"},
      {"GET", "/api/v1/network/defaults"},
      {"GET", "/api/v1/network/interfaces"},
      {"POST", "/api/v1/network/apply-static"},
      {"POST", "/api/v1/network/dhcp-probe"},
      {"POST", "/api/v1/network/restore-dhcp"},
      {"GET", "/api/v1/sources"},
      {"POST", "/api/v1/sources", kBoth, true, true},
      {"POST", "/api/v1/sources/{id}/refresh", kBoth, true, true},
      {"POST", "/api/v1/sources/{id}/apply", kBoth, true, true},
      {"DELETE", "/api/v1/sources/{id}", kBoth, true, true},
      {"GET", "/api/v1/sources/{id}/preview"},
      {"GET", "/api/v1/sources/{id}/snapshot-location", kLoopback},
      {"POST", "/api/v1/sources/{id}/reveal", kLoopback},
      {"POST", "/api/v1/sources/{id}/export", kLoopback},
      {"GET", "/api/v1/tailscale"},
      {"PUT", "/api/v1/tailscale"},
      {"GET", "/api/v1/tailscale/discovery"},
      {"POST", "/api/v1/tailscale/forget-identity"},
      {"GET", "/api/v1/custom-dns"},
      {"PUT", "/api/v1/custom-dns"},
      {"POST", "/api/v1/custom-dns/import"},
      {"POST", "/api/v1/custom-dns/preview"},
      {"GET", "/api/v1/profile-overlay"},
      {"PUT", "/api/v1/profile-overlay"},
      {"GET", "/api/v1/device-policy"},
      {"PUT", "/api/v1/device-policy"},
      {"GET", "/api/v1/devices"},
      {"GET", "/api/v1/device-traffic"},
      {"GET", "/api/v1/connections"},
      {"POST", "/api/v1/devices/{device}/connections/refresh"},
      {"POST", "/api/v1/devices/{device}/selectors/{slot}"},
      {"GET", "/api/v1/policies"},
      {"POST", "/api/v1/policy-workspace"},
      {"POST", "/api/v1/policies/{group}/selection"},
      {"POST", "/api/v1/policies/{group}/connections/refresh"},
      {"GET", "/api/v1/local-routing"},
      {"POST", "/api/v1/local-routing"},
      {"POST", "/api/v1/local-routing/connections/refresh"},
      {"GET", "/api/v1/proxy-health"},
      {"POST", "/api/v1/proxy-health/tests"},
      {"GET", "/api/v1/connectivity"},
      {"POST", "/api/v1/connectivity/tests"},
      {"GET", "/api/v1/providers"},
      {"GET", "/api/v1/doctor"},
      {"POST", "/api/v1/doctor"},
      {"GET", "/api/v1/diagnostics"},
      {"POST", "/api/v1/providers/{name}/refresh"},
      {"GET", "/api/v1/operations/{id}"},
      {"GET", "/api/v1/operations"},
      {"GET", "/api/v1/events"},
  };
  return table;
}

std::vector<const RouteSpec*> RouteBinder::Specs() const {
  std::vector<const RouteSpec*> specs;
  for (const RouteSpec& spec : controlRouteTable()) specs.push_back(&spec);
  for (const RouteSpec& spec : extra_) specs.push_back(&spec);
  return specs;
}

void RouteBinder::Bind(std::string_view method, std::string_view path, HttpHandler handler,
                       std::optional<Listener> only) {
  bool found = false;
  for (const RouteSpec* spec : Specs()) {
    if (spec->method != method || spec->path != path) continue;
    if (only && spec->listener != *only) continue;
    found = true;
    std::erase_if(bound_, [&](const Bound& b) { return b.spec == spec; });
    bound_.push_back({spec, handler});
  }
  if (!found && !err_) err_ = base::Errorf("route {} {} is not in the control API's route table", method, path);
}

const HttpHandler* RouteBinder::Find(const RouteSpec& spec) const {
  for (const Bound& b : bound_)
    if (b.spec == &spec) return &b.handler;
  return nullptr;
}

void notAvailable(ResponseWriter& w, Request& r) {
  (void)r;
  writeError(w, 501, "not_available", "this endpoint is not available in this build");
}

}  // namespace nimbrel::controlapi
