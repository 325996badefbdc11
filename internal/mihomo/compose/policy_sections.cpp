/*
 * Turns the configuration, the device policy and the local routing policy into the YAML text of
 * mihomo's proxies, proxy groups, rule providers and rules. renderPolicySections loads the device
 * sections, builds the local policy, then validates and composes for either the imported or the
 * managed profile. Validation comes before composition so that a device rule naming an unknown
 * target ends in an error instead of reaching the output. The render helpers return list items
 * without a final newline, and the managed composer adds the line ends and blank lines between
 * them.
 */
#include "internal/mihomo/compose/policy_sections.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/tailscale_outbounds.h"

namespace nimbrel::mihomo {

namespace {

// Lets the caller decide what follows the last item: one newline ends the line, and a second one
// would leave a blank line.
void trimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

// Used both to accept targets and to write the group, so a policy is allowed to name the exit
// group under the same condition that puts it in the output.
bool exitGroupOffered(const config::Config& cfg) {
  return cfg.Tailscale.Enabled && !cfg.Tailscale.ExitNode.empty();
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// profile may be null in managed mode, and the local policy is built before the null check, so
// buildLocalRoutingPolicy has to accept null. Errors from the LAN scope or from loading the
// sections end the call before either profile is looked at.
base::Result<std::string> renderPolicySections(const config::Config& cfg, importedProfile* profile) {
  auto scope = NIMBREL_TRY(cfg.LANScope());
  bool ipOnlyDevices = cfg.Gateway.Mode == "same_lan";
  // Any value other than "off", an empty one included, keeps IPv6 on for the device sections.
  bool ipv6 = cfg.Transparent.TUNIPv6 != "off";
  auto sections = NIMBREL_TRY(loadPolicySections(cfg.DevicePolicy.Bundle, cfg.DevicePolicy.File,
                                                 scope, ipOnlyDevices, ipv6));
  auto local = buildLocalRoutingPolicy(cfg, profile);
  if (cfg.Mihomo.ProfileMode == "imported") {
    // Has to stay ahead of the two calls below, which dereference the profile.
    if (!profile) return base::New("imported mihomo profile was not loaded");
    NIMBREL_TRY(validateImportedPolicySections(cfg, profile->inventory, sections));
    return composeImportedPolicySections(cfg, *profile, sections, local);
  }
  NIMBREL_TRY(validateManagedPolicySections(cfg, sections));
  return composeManagedPolicySections(cfg, sections, local);
}

// Works on a copy, so the caller's configuration keeps its Tailscale setting. With empty sections
// and no local groups, what remains is the upstream proxy, if enabled, with its group and domain
// rule, and the final catch-all. Nothing is validated, as there are no device targets to check.
base::Result<std::string> RenderManagedBaseProfile(const config::Config& cfg) {
  config::Config base = cfg;
  base.Tailscale.Enabled = false;
  return composeManagedPolicySections(base, policySections{}, localRoutingGeneratedPolicy{});
}

base::Status validateManagedPolicySections(const config::Config& cfg,
                                           const policySections& sections) {
  // Without a bundle there are no device targets, so there is nothing to check.
  if (!sections.bundle) return base::Ok();
  std::vector<std::string> known;
  if (cfg.UpstreamProxy.Enabled) {
    known.push_back(cfg.UpstreamProxy.Name);
    known.emplace_back(kEgressGroupName);
  }
  if (exitGroupOffered(cfg)) {
    known.emplace_back(kTailscaleProxyName);
    known.emplace_back(kTailscaleExitGroupName);
  }
  auto check = [&](const std::string& target) -> base::Status {
    if (builtinPolicyTarget(target)) return base::Ok();
    if (std::find(known.begin(), known.end(), target) != known.end()) return base::Ok();
    // Reached only when the exit node is not offered, since both names would otherwise be in the
    // known list. The policy still points at an exit node that is switched off or unset, which
    // gets its own error instead of "unknown".
    if (target == kTailscaleProxyName || target == kTailscaleExitGroupName) {
      return tailscaleExitNodeStillSelectedError();
    }
    return base::Errorf("device policy references unknown managed proxy or group {}",
                        base::Quote(target));
  };
  const auto& compiled = sections.bundle->Compiled;
  // The first bad target ends the check, so one error is reported at a time, selector targets
  // before action targets.
  for (const auto& t : compiled.SelectorTargets) NIMBREL_TRY(check(t));
  for (const auto& t : compiled.ActionTargets) NIMBREL_TRY(check(t));
  return base::Ok();
}

base::Result<std::string> composeManagedPolicySections(const config::Config& cfg,
                                                       const policySections& sections,
                                                       const localRoutingGeneratedPolicy& local) {
  const auto& up = cfg.UpstreamProxy;
  std::string out;

  // If neither source is enabled, an explicit empty list is written instead of a bare key, which
  // YAML would read as null.
  if (up.Enabled || cfg.Tailscale.Enabled) {
    out += "proxies:\n";
    if (up.Enabled) {
      out += "  - name: " + yamlQuote(up.Name) + "\n";
      out += "    type: " + up.Type + "\n";
      // mihomo does not relay UDP through a socks5 proxy unless this is set; for other types the
      // key is left out.
      if (up.Type == "socks5") out += "    udp: true\n";
      out += "    server: " + yamlQuote(up.Server) + "\n";
      out += fmt::format("    port: {}\n", up.Port);
      if (!up.Username.empty()) out += "    username: " + yamlQuote(up.Username) + "\n";
      if (!up.Password.empty()) out += "    password: " + yamlQuote(up.Password) + "\n";
    }
    out += NIMBREL_TRY(renderManagedTailscaleProxy(cfg));
    out += "\n";
  } else {
    out += "proxies: []\n\n";
  }

  bool exitGroup = exitGroupOffered(cfg);
  // The heading is written only if at least one source has a group to put under it.
  if (up.Enabled || exitGroup || !local.Groups.empty() || !sections.groups.empty()) {
    out += "proxy-groups:\n";
    if (up.Enabled) {
      out += renderSelectorGroupItems({{std::string(kEgressGroupName), {up.Name}}});
      out += "\n";
    }
    if (exitGroup) {
      out += renderSelectorGroupItems(
          {{std::string(kTailscaleExitGroupName), {std::string(kTailscaleProxyName)}}});
      out += "\n";
    }
    // The items come back without a final newline. If device groups follow, the newline before
    // them ends this line; if not, the one after the block does.
    out += renderLocalRoutingGroupItems(local.Groups);
    if (!sections.groups.empty()) {
      out += "\n";
      out += renderSelectorGroupItems(sections.groups);
    }
    out += "\n";
  }

  if (!sections.providers.empty()) {
    out += renderRuleProviders(sections.providers);
    out += "\n";
  }

  // The order is the priority, because mihomo stops at the first match. The Mac's rules come
  // before the device rules, the upstream domain and the defaults, so a global or direct selection
  // overrides those. With PASS selected, matching moves on to the rules below.
  std::vector<std::string> rules = routerBypassIPv6RejectRules(sections);
  append(rules, renderTailscaleRules(cfg, sections));
  append(rules, local.Rules);
  append(rules, orderedDevicePreRules(sections));
  if (up.Enabled) rules.push_back("DOMAIN," + up.MatchDomain + "," + std::string(kEgressGroupName));
  append(rules, sections.defaults);
  // Catches everything, so it must stay last; a rule added after it would never be reached.
  rules.emplace_back("MATCH,DIRECT");
  out += "rules:\n";
  writeRuleLines(out, rules);
  return out;
}

// Returns bare list items without a heading, so several calls can fill the same "proxy-groups:"
// section.
std::string renderSelectorGroupItems(const std::vector<device::SelectorGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "  - name: " + g.Name + "\n";
    out += "    type: select\n";
    out += "    proxies:\n";
    for (const auto& p : g.Policies) out += "      - " + yamlQuote(p) + "\n";
  }
  trimTrailingNewlines(out);
  return out;
}

std::string renderLocalRoutingGroupItems(const std::vector<localRoutingGeneratedGroup>& groups) {
  std::string out;
  for (const auto& g : groups) {
    out += "  - name: " + yamlQuote(g.Name) + "\n";
    out += "    type: select\n";
    // A group may draw on providers alone, in which case "proxies" is left out and just "use" is
    // written. A group with both lists gets both keys.
    if (!g.Policies.empty()) {
      out += "    proxies:\n";
      for (const auto& p : g.Policies) out += "      - " + yamlQuote(p) + "\n";
    }
    if (!g.Providers.empty()) {
      out += "    use:\n";
      for (const auto& p : g.Providers) out += "      - " + yamlQuote(p) + "\n";
    }
    // Asks dashboards that read this flag not to display the group; the group itself works as
    // usual.
    out += "    hidden: true\n";
  }
  trimTrailingNewlines(out);
  return out;
}

std::string renderRuleProviders(const std::vector<device::RuleProvider>& providers) {
  return "rule-providers:\n" + renderRuleProviderItems(providers);
}

// The items are separate from the heading, so they can also be placed under a "rule-providers:"
// key that already exists.
std::string renderRuleProviderItems(const std::vector<device::RuleProvider>& providers) {
  std::string out;
  for (const auto& p : providers) {
    out += "  " + p.Name + ":\n";
    out += "    type: " + p.Type + "\n";
    out += "    behavior: " + p.Behavior + "\n";
    // An http provider is described by its address and format; for every other type the rules are
    // written inline as a payload.
    if (p.Type == "http") {
      out += "    url: " + yamlQuote(p.URL) + "\n";
      out += "    format: " + p.Format + "\n";
      // Zero or a negative interval leaves the key out, so no refresh period is set here.
      if (p.Interval > 0) out += fmt::format("    interval: {}\n", p.Interval);
    } else {
      out += "    payload:\n";
      for (const auto& item : p.Payload) out += "      - " + yamlQuote(item) + "\n";
    }
  }
  trimTrailingNewlines(out);
  return out;
}

}  // namespace nimbrel::mihomo
