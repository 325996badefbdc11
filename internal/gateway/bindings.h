// The production services and operations the manager falls back to, bound to the packages that
// implement them (the proxy core supervisor, prepared core and warm-up, the REST client of the status,
// the device policy resolution, the Mac network services).
#pragma once

#include <functional>
#include <memory>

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
// Holds the imported profile's parse for its lifetime (see mihomo::ImportedProfileReuse): one parse
// serves the reload's candidate, the device policy resolution and the start.
std::shared_ptr<void> reuseImportedProfileParses();
}  // namespace nimbrel::gateway
