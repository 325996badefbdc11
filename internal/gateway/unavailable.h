// Bindings to packages that this build does not carry yet (the proxy core supervisor, the prepared
// proxy core's stop, the Tailscale warm-up), the status's REST client, and the production services
// the manager falls back to. Each answers with a clear
// "not available in this build" error instead of acting, so a start fails before it changes the
// Mac, and is replaced by the real package's binding as soon as that package is part of the build.
#pragma once

#include <functional>

#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {

Ptr<mihomoService> productionMihomo(const config::Config& cfg, const runtime::Paths& paths);
// Empty when the warm-up is not available: the start then skips it.
std::function<base::Status(const Context&, const config::Config&)> productionWarmTailscale();
base::Status productionStopPrepared(const config::Config& cfg);

Ptr<localSystemProxyService> productionSystemProxy();
Ptr<localSystemDNSService> productionSystemDNS();
Ptr<ipv6PacketService> productionIPv6Packet(const config::Config& cfg, const runtime::Paths& paths);
Ptr<ipv6HostService> productionIPv6Host(const config::Config& cfg);

}  // namespace nimbrel::gateway

namespace nimbrel::gateway {
// Attaches the device policy and resolves it against the proxy core's targets: the managed ones, or
// the imported profile's proxies and groups.
base::Status mihomoPrepareDevicePolicy(config::Config& cfg);
}  // namespace nimbrel::gateway
