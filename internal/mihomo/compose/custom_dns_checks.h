// The checks that tie a composed profile's custom DNS document to the gateway configuration: the
// configuration preconditions, the match of the recorded document with the configured digest, the
// refusal of custom names that would shadow the names dnsmasq hands to DHCP clients, the walk over
// hosts alias chains, and the refusal of resolvers that point back at the gateway's own DNS.
//
// Every check returns its first failure and changes nothing. The alias walk visits each name once,
// nests at most 64 aliases deep and makes at most 200000 wildcard comparisons.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

// dns.upstream must be the managed upstream and the Mac's system DNS must be coordinated.
base::Status ValidateCustomDNSEntries(const config::Config& cfg);

// The whole candidate check of a composed profile against a configuration.
base::Status ValidateCustomDNSCandidate(std::string_view profile, const config::Config& cfg);

// Follows every custom hosts alias through the profile's hosts (exact and wildcard keys, best rank
// first) and refuses cycles, chains deeper than 64, DHCP lease names and unusable inherited targets.
// Either mapping null: nothing to check.
base::Status validateCustomAliasChains(const yaml::YAMLNodePtr& all, const yaml::YAMLNodePtr& custom,
                                       const config::Config& cfg);

// Whether a custom key could answer for a single-label name or a name of the DHCP domain.
bool customOverlapsDHCP(std::string_view pattern, std::string_view domain);

// One character per name label from the right: "2" exact, "1" wildcard, "0" covered by a suffix
// pattern; "" when the pattern does not match the name. Rank strings compare as plain text.
std::string customDomainRank(std::string_view pattern, std::string_view name);

// Refuses a udp or tcp resolver at dns.listen, gateway.lan_ip or the LAN IPv6 gateway on dns.port:
// the gateway's DNS would forward to itself.
base::Status validateCustomDNSForwardingLoops(std::string_view fields, const config::Config& cfg);

}  // namespace nimbrel::mihomo
