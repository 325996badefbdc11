// The checks every profile passes on its way into the gateway, whether it arrives as an imported
// source or straight over the helper socket: it parses as an importable proxy-core profile, and none
// of its names lies in a namespace that the composed configuration keeps for its own groups and rule
// providers. The helper runs them itself because anything that reaches its socket can ask it to apply
// a profile. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/mihomo/compose/imported_profile.h"

namespace nimbrel::controlapi {

// The inspection of the composer, its failure as "parse mihomo profile: <cause>".
base::Result<mihomo::ImportedProfileInspection> inspectMihomoProfileSource(std::string_view data);

// The first name, proxies before groups before rule providers, that begins with "device/",
// "nimbrel-ruleset-" or "nimbrel/mac-": "imported source uses reserved Nimbrel name %q".
base::Status checkReservedSourceNames(const std::vector<std::string>& proxies,
                                      const std::vector<std::string>& proxyGroups,
                                      const std::vector<std::string>& ruleProviders);

}  // namespace nimbrel::controlapi
