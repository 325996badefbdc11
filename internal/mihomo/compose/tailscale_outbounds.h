// Tailscale through the proxy core: the proxy "nimbrel/tailscale" of type "tailscale" (as managed
// profile text or as a node appended to an imported profile), the exit group offered in every
// ordinary select group of an imported profile when an exit node is set, and the access rules that
// let only the allowed sources (the Mac, allowed devices) reach the tailnet and reject everyone else.
//
// Everything is empty when tailscale.enabled is off. The auth key is read at every render and written
// only into the generated proxy's "auth-key" field.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/rule_builders.h"

namespace nimbrel::mihomo {

struct importedProfile;

inline constexpr std::string_view kTailscaleProxyName = "nimbrel/tailscale";
inline constexpr std::string_view kTailscaleExitGroupName = "nimbrel/tailscale-exit";

// The auth key of the key file; none (and no error) when the file is missing while the state folder
// holds a saved identity.
base::Result<std::optional<std::string>> tailscaleAuthKey(const config::TailscaleConfig& ts);

// The proxy as one YAML list item of the managed "proxies:" section; empty when disabled.
base::Result<std::string> renderManagedTailscaleProxy(const config::Config& cfg);

// Appends the proxy node to the imported profile's "proxies" section; nothing when disabled.
base::Status appendImportedTailscaleProxy(importedProfile& profile, const config::Config& cfg);

// With an exit node: adds "nimbrel/tailscale-exit" to every ordinary select group of the profile,
// after expanding the profile's aliases so that a shared list is changed once per group.
base::Status appendImportedTailscaleExitCandidates(importedProfile& profile,
                                                   const config::Config& cfg);

using tailscaleRuleSource = std::vector<std::string>;

std::vector<tailscaleRuleSource> tailscaleRuleSources(const config::Config& cfg,
                                                      const policySections& sections);

// "AND,((<source clauses>),(<destination>)),nimbrel/tailscale".
std::string renderTailscaleAccessRule(const tailscaleRuleSource& source,
                                      std::string_view destination);

// The access rules of every allowed source to every tailnet destination, then the REJECT rules
// that close the tailnet to everyone else; empty when disabled.
std::vector<std::string> renderTailscaleRules(const config::Config& cfg,
                                              const policySections& sections);

}  // namespace nimbrel::mihomo
