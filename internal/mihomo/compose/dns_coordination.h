// DNS resolver coordination with the Mac's own DNS.
//
// When the gateway takes over the Mac's system DNS, every lookup of the Mac ends up in the proxy
// core. Names only the local networks can answer (the LAN's domain, the Mac's search domains,
// home.arpa and the private reverse zones) must still reach the resolvers the Mac used before the
// take-over and must not get fake IP addresses; the core's "system" resolver, which would send
// lookups back to the taken-over system DNS, is refused. Pure function on its own decoded tree.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::mihomo {

// The DNS resolver fields (the "dns" keys other than the gateway-owned ones, as YAML mapping text)
// coordinated with the saved system resolvers; the input unchanged when the gateway does not manage
// the system DNS or no saved resolver is usable.
base::Result<std::string> coordinateDNSResolvers(std::string_view fields, const config::Config& cfg);

}  // namespace nimbrel::mihomo
