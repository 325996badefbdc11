// The policy sections of the proxy core configuration: "proxies", "proxy-groups", "rule-providers"
// and "rules". In managed profile mode they are written here as text from the configuration (the
// upstream proxy, Tailscale), the compiled device policy and the local Mac routing groups; in imported
// mode the same input is merged into the imported profile's node tree (policy_sections_imported.cpp)
// and the kept sections are rendered from it.
//
// Pure functions over values the caller owns; the compiled bundle is shared read-only. The item
// renderers remove the trailing line break of their text so that the caller decides how the last line
// ends.
#pragma once

#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/mihomo/compose/rule_builders.h"

namespace nimbrel::mihomo {

struct importedProfile;
struct importedProfileInventory;

inline constexpr std::string_view kEgressGroupName = "nimbrel-egress";

// The policy sections text of either mode. profile is the imported profile (changed in place in
// imported mode) or null.
base::Result<std::string> renderPolicySections(const config::Config& cfg, importedProfile* profile);

// The managed sections without Tailscale, device policy or local routing: the base profile of the
// configuration workspace's previews. It does not validate.
base::Result<std::string> RenderManagedBaseProfile(const config::Config& cfg);

// Every device policy target must be a built-in, the upstream proxy, "nimbrel-egress" or, while an
// exit node is set, one of the two Tailscale targets.
base::Status validateManagedPolicySections(const config::Config& cfg, const policySections& sections);

base::Result<std::string> composeManagedPolicySections(const config::Config& cfg,
                                                       const policySections& sections,
                                                       const localRoutingGeneratedPolicy& local);

std::string renderSelectorGroupItems(const std::vector<device::SelectorGroup>& groups);
std::string renderLocalRoutingGroupItems(const std::vector<localRoutingGeneratedGroup>& groups);
std::string renderRuleProviders(const std::vector<device::RuleProvider>& providers);
std::string renderRuleProviderItems(const std::vector<device::RuleProvider>& providers);

// Imported mode: reserved names and device policy targets.
base::Status validateImportedPolicySections(const config::Config& cfg,
                                            const importedProfileInventory& inventory,
                                            const policySections& sections);

// Imported mode: adds the gateway's entries to the profile and renders its kept sections.
base::Result<std::string> composeImportedPolicySections(const config::Config& cfg,
                                                        importedProfile& profile,
                                                        const policySections& sections,
                                                        const localRoutingGeneratedPolicy& local);

}  // namespace nimbrel::mihomo
