// Imported profile mode: the gateway's entries are added to the imported profile's node tree instead
// of being written as text, and the kept sections are rendered from it.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/mihomo/compose/policy_sections_imported.h"
#include "internal/mihomo/compose/tailscale_outbounds.h"

namespace nimbrel::mihomo {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Double quotes keep each entry a YAML string: a proxy named 123 or true would otherwise be read
// back as a number or a boolean.
yaml::YAMLNodePtr quotedSequence(const std::vector<std::string>& items) {
  std::vector<yaml::YAMLNodePtr> nodes;
  nodes.reserve(items.size());
  for (const auto& item : items) nodes.push_back(yaml::quotedStringNode(item));
  return yaml::sequenceNode(std::move(nodes));
}

// Clears the flow bit and leaves the other style bits alone. Callers do this before adding to a
// list or mapping, because a flow collection in YAML cannot hold block-style children.
void clearFlow(const yaml::YAMLNodePtr& node) { node->style &= static_cast<uint8_t>(~yaml::yamlstyle::kFlow); }

}  // namespace

// Checks the profile's own names first and then the device policy's targets, returning the first
// failure. The reserved target names are refused even without a device policy, since the gateway's
// Tailscale and local routing entries do not depend on one.
base::Status validateImportedPolicySections(const config::Config& cfg,
                                            const importedProfileInventory& inventory,
                                            const policySections& sections) {
  for (const auto& [name, section] : inventory.targets) {
    // The two Tailscale names are compared whole, so nimbrel/tailscale-2 remains usable in a
    // profile, while the device/ check below matches a prefix.
    if (name == kTailscaleProxyName || name == kTailscaleExitGroupName) {
      return base::Errorf("imported mihomo profile target {} occupies reserved Nimbrel Tailscale target",
                          base::Quote(name));
    }
    if (IsLocalRoutingGroup(name)) {
      return base::Errorf("imported mihomo profile target {} occupies reserved {} namespace",
                          base::Quote(name), kLocalRoutingNamespace);
    }
    if (name.starts_with("device/")) {
      return base::Errorf("imported mihomo profile target {} occupies reserved device/ namespace",
                          base::Quote(name));
    }
  }
  // Without a bundle there are no policy targets to resolve, and a profile may then use the
  // nimbrel-ruleset- prefix itself.
  if (!sections.bundle) return base::Ok();
  for (const auto& name : inventory.ruleProviders) {
    if (name.starts_with("nimbrel-ruleset-")) {
      return base::Errorf(
          "imported mihomo profile rule provider {} occupies reserved nimbrel-ruleset- namespace",
          base::Quote(name));
    }
  }
  // An exit node name left in the configuration does not count while Tailscale is disabled.
  bool exitOffered = cfg.Tailscale.Enabled && !cfg.Tailscale.ExitNode.empty();
  auto check = [&](const std::string& target) -> base::Status {
    if (builtinPolicyTarget(target)) return base::Ok();
    // The loop above has already refused these names in the inventory, so the gateway is their
    // sole source. A policy that still selects one after the exit node is gone gets its own error
    // instead of the unknown-target one.
    if (target == kTailscaleProxyName || target == kTailscaleExitGroupName) {
      if (exitOffered) return base::Ok();
      return tailscaleExitNodeStillSelectedError();
    }
    if (inventory.targets.contains(target)) return base::Ok();
    return base::Errorf("device policy references unknown imported proxy or group {}",
                        base::Quote(target));
  };
  const auto& compiled = sections.bundle->Compiled;
  for (const auto& t : compiled.SelectorTargets) NIMBREL_TRY(check(t));
  for (const auto& t : compiled.ActionTargets) NIMBREL_TRY(check(t));
  return base::Ok();
}

// Changes the profile step by step and then renders it. An error in a later step leaves the
// earlier additions in place, so a profile must not be reused after a failure.
base::Result<std::string> composeImportedPolicySections(const config::Config& cfg,
                                                        importedProfile& profile,
                                                        const policySections& sections,
                                                        const localRoutingGeneratedPolicy& local) {
  // Runs before the gateway's groups are appended, so it sees just the profile's own groups. The
  // exit group is added afterwards and cannot be offered itself as a candidate, which would make
  // it refer to itself.
  NIMBREL_TRY(appendImportedTailscaleExitCandidates(profile, cfg));
  NIMBREL_TRY(appendImportedTailscaleProxy(profile, cfg));
  std::vector<device::SelectorGroup> exitGroup;
  if (cfg.Tailscale.Enabled && !cfg.Tailscale.ExitNode.empty()) {
    exitGroup.push_back({std::string(kTailscaleExitGroupName), {std::string(kTailscaleProxyName)}});
  }
  appendImportedSelectorGroups(profile, exitGroup);
  appendImportedLocalRoutingGroups(profile, local.Groups);
  // The two guards matter because the append functions ask for their section before looking at the
  // list; an empty provider list would otherwise leave an empty rule-providers section in the
  // output.
  if (!sections.groups.empty()) appendImportedSelectorGroups(profile, sections.groups);
  if (!sections.providers.empty()) appendImportedRuleProviders(profile, sections.providers);

  // Mihomo takes the first rule that matches, so this order is policy: router-bypass IPv6
  // refusals, Tailscale, local Mac routing, then device overrides, all ahead of the profile's own
  // rules. The device defaults follow the profile's rules and catch what those did not.
  std::vector<std::string> before = routerBypassIPv6RejectRules(sections);
  append(before, renderTailscaleRules(cfg, sections));
  append(before, local.Rules);
  append(before, orderedDevicePreRules(sections));
  auto rules = profile.sections.find("rules");
  NIMBREL_TRY(composeImportedRules(rules == profile.sections.end() ? nullptr : rules->second, before,
                                   sections.defaults));
  return renderImportedProfileSections(profile);
}

void appendImportedSelectorGroups(importedProfile& profile,
                                  const std::vector<device::SelectorGroup>& groups) {
  auto section = ensureImportedSection(profile, "proxy-groups", yaml::YAMLKind::kSequence, "!!seq");
  clearFlow(section);
  for (const auto& g : groups) {
    section->content.push_back(yaml::mappingNode({
        yaml::stringNode("name"), yaml::stringNode(g.Name),
        yaml::stringNode("type"), yaml::stringNode("select"),
        yaml::stringNode("proxies"), quotedSequence(g.Policies),
    }));
  }
}

// Leaves out "proxies" or "use" when its list is empty, so a group fed by providers alone has just
// "use". The groups are marked hidden to keep them out of dashboards.
void appendImportedLocalRoutingGroups(importedProfile& profile,
                                      const std::vector<localRoutingGeneratedGroup>& groups) {
  auto section = ensureImportedSection(profile, "proxy-groups", yaml::YAMLKind::kSequence, "!!seq");
  clearFlow(section);
  for (const auto& g : groups) {
    std::vector<yaml::YAMLNodePtr> content = {yaml::stringNode("name"), yaml::stringNode(g.Name),
                                              yaml::stringNode("type"), yaml::stringNode("select")};
    if (!g.Policies.empty()) {
      content.push_back(yaml::stringNode("proxies"));
      content.push_back(quotedSequence(g.Policies));
    }
    if (!g.Providers.empty()) {
      content.push_back(yaml::stringNode("use"));
      content.push_back(quotedSequence(g.Providers));
    }
    content.push_back(yaml::stringNode("hidden"));
    content.push_back(yaml::boolNode(true));
    section->content.push_back(yaml::mappingNode(std::move(content)));
  }
}

void appendImportedRuleProviders(importedProfile& profile,
                                 const std::vector<device::RuleProvider>& providers) {
  auto section = ensureImportedSection(profile, "rule-providers", yaml::YAMLKind::kMapping, "!!map");
  clearFlow(section);
  for (const auto& p : providers) {
    std::vector<yaml::YAMLNodePtr> body = {yaml::stringNode("type"), yaml::stringNode(p.Type),
                                           yaml::stringNode("behavior"), yaml::stringNode(p.Behavior)};
    // An http provider is fetched and needs url and format; any other type carries its entries
    // inline, and the payload key is written even for an empty list.
    if (p.Type == "http") {
      body.push_back(yaml::stringNode("url"));
      body.push_back(yaml::quotedStringNode(p.URL));
      body.push_back(yaml::stringNode("format"));
      body.push_back(yaml::stringNode(p.Format));
      if (p.Interval > 0) {
        body.push_back(yaml::stringNode("interval"));
        body.push_back(yaml::intNode(p.Interval));
      }
    } else {
      body.push_back(yaml::stringNode("payload"));
      body.push_back(quotedSequence(p.Payload));
    }
    // A mapping node stores keys and values alternately in one flat list, so these two pushes must
    // stay together and in this order.
    section->content.push_back(yaml::stringNode(p.Name));
    section->content.push_back(yaml::mappingNode(std::move(body)));
  }
}

std::vector<yaml::YAMLNodePtr> ruleNodes(const std::vector<std::string>& rules) {
  std::vector<yaml::YAMLNodePtr> out;
  out.reserve(rules.size());
  for (const auto& r : rules) out.push_back(yaml::stringNode(r));
  return out;
}

// Rebuilds the list in place. With before {x}, after {y} and own rules a, b, MATCH,Proxy the
// result is x, a, b, y, MATCH,Proxy.
base::Status composeImportedRules(const yaml::YAMLNodePtr& rules, const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) {
  NIMBREL_TRY(validateImportedRules(rules));
  // Copies the node pointers and not the nodes, so an alias elsewhere in the profile still refers
  // to the same entry after the move.
  std::vector<yaml::YAMLNodePtr> own = rules->content;
  yaml::YAMLNodePtr terminal;
  if (!own.empty()) {
    // Just the last entry is tested. It is set aside because a rule placed after a catch-all MATCH
    // would never be reached.
    auto [text, ok] = yaml::scalarStringValue(own.back());
    if (ok && isTerminalMatchValue(text)) {
      terminal = own.back();
      own.pop_back();
    }
  }
  std::vector<yaml::YAMLNodePtr> content = ruleNodes(before);
  content.reserve(before.size() + own.size() + after.size() + 1);
  content.insert(content.end(), own.begin(), own.end());
  for (auto& n : ruleNodes(after)) content.push_back(std::move(n));
  // A list that had no terminal MATCH does not gain one; it ends with the last added rule.
  if (terminal) content.push_back(terminal);
  rules->content = std::move(content);
  if (!before.empty() || !after.empty()) clearFlow(rules);
  return base::Ok();
}

}  // namespace nimbrel::mihomo
