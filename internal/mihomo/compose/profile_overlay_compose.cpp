#include "internal/mihomo/compose/profile_overlay_compose.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace nimbrel::mihomo {

using base::Errorf;
using base::Json;
using base::Result;
using base::Status;

namespace {

std::string EntryName(const Json& entry) {
  if (entry.is_object() && entry.contains("name") && entry.at("name").is_string()) {
    return entry.at("name").get<std::string>();
  }
  return "";
}

}  // namespace

bool overlayBuiltinTarget(std::string_view target) {
  static constexpr std::string_view kBuiltin[] = {"PASS",       "DIRECT",      "GLOBAL",        "REJECT",
                                                  "COMPATIBLE", "REJECT-DROP", "REJECT-TINYGIF"};
  std::string u = base::ToUpperASCII(target);
  return std::find(std::begin(kBuiltin), std::end(kBuiltin), u) != std::end(kBuiltin);
}

Result<yaml::YAMLNodePtr> overlayMappingNode(const Json& value) {
  auto node = yaml::encodeYAMLValue(value, yaml::YAMLKeyOrder::kSorted);
  if (!node.ok()) return node.error();
  if (!*node || (*node)->kind != yaml::YAMLKind::kMapping) return base::New("value must be a mapping");
  return node;
}

Status applyOverlayNamedSequence(importedProfile& profile, std::string_view section, const std::vector<Json>& add,
                                 const std::vector<Json>& replace, std::map<std::string, std::string>& targets) {
  yaml::YAMLNodePtr node = ensureImportedSection(profile, section, yaml::YAMLKind::kSequence, yaml::kSeqTag);
  for (const auto& entry : replace) {
    std::string name = EntryName(entry);
    auto held = targets.find(name);
    if (held == targets.end()) {
      return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
    }
    if (held->second != section) {
      return Errorf("{}.replace target {} is an imported {}", section, base::Quote(name), held->second);
    }
    auto n = overlayMappingNode(entry);
    if (!n.ok()) return base::Wrap(n.error(), fmt::format("{}.replace {}", section, base::Quote(name)));
    int idx = yaml::namedSequenceIndex(node, name);
    if (idx < 0) return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
    node->content[static_cast<size_t>(idx)] = *n;
  }
  for (const auto& entry : add) {
    std::string name = EntryName(entry);
    auto held = targets.find(name);
    if (held != targets.end()) {
      return Errorf("{}.add target {} conflicts with imported {}", section, base::Quote(name), held->second);
    }
    auto n = overlayMappingNode(entry);
    if (!n.ok()) return base::Wrap(n.error(), fmt::format("{}.add {}", section, base::Quote(name)));
    if (node->kind != yaml::YAMLKind::kSequence) return Errorf("{} must be a sequence", section);
    node->content.push_back(*n);
    targets[name] = std::string(section);
  }
  return {};
}

Status applyOverlayNamedMapping(importedProfile& profile, std::string_view section, const ProfileOverlayMappingOps& ops,
                                std::set<std::string>& names) {
  yaml::YAMLNodePtr node = ensureImportedSection(profile, section, yaml::YAMLKind::kMapping, yaml::kMapTag);
  for (const auto& [name, body] : ops.Replace) {
    if (!names.contains(name)) {
      return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
    }
    auto n = overlayMappingNode(body);
    if (!n.ok()) return base::Wrap(n.error(), fmt::format("{}.replace {}", section, base::Quote(name)));
    int idx = yaml::mappingValueIndex(node, name);
    if (idx < 0) return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
    node->content[static_cast<size_t>(idx)] = *n;
  }
  for (const auto& [name, body] : ops.Add) {
    if (names.contains(name)) {
      return Errorf("{}.add target {} already exists in the imported profile", section, base::Quote(name));
    }
    auto n = overlayMappingNode(body);
    if (!n.ok()) return base::Wrap(n.error(), fmt::format("{}.add {}", section, base::Quote(name)));
    if (node->kind != yaml::YAMLKind::kMapping) return Errorf("{} must be a mapping", section);
    node->content.push_back(yaml::stringNode(name));
    node->content.push_back(*n);
    names.insert(name);
  }
  return {};
}

Status appendUniqueMappingSequence(const yaml::YAMLNodePtr& mapping, std::string_view field,
                                   const std::vector<std::string>& names) {
  if (names.empty() || !mapping) return {};
  yaml::YAMLNodePtr seq;
  int idx = yaml::mappingValueIndex(mapping, field);
  if (idx < 0) {
    seq = yaml::sequenceNode({});
    mapping->content.push_back(yaml::stringNode(field));
    mapping->content.push_back(seq);
  } else {
    seq = yaml::resolveAlias(mapping->content[static_cast<size_t>(idx)]);
    if (!seq || seq->kind != yaml::YAMLKind::kSequence) return Errorf("{} must be a sequence", field);
  }
  std::set<std::string> present;
  for (const auto& item : seq->content) {
    auto [text, ok] = yaml::scalarStringValue(item);
    if (ok) present.insert(text);
  }
  for (const auto& name : names) {
    if (!present.insert(name).second) return Errorf("{} already contains {}", field, base::Quote(name));
    seq->content.push_back(yaml::quotedStringNode(name));
  }
  return {};
}

Status applyOverlayGroupPatch(importedProfile& profile, std::string_view group, const std::vector<std::string>& proxies,
                              const std::vector<std::string>& use, const std::map<std::string, std::string>& targets,
                              const std::set<std::string>& proxyProviders) {
  auto held = targets.find(std::string(group));
  if (held == targets.end()) return Errorf("proxy-groups.patch target {} does not exist", base::Quote(group));
  if (held->second != "proxy-groups") {
    return Errorf("proxy-groups.patch target {} is an imported {}", base::Quote(group), held->second);
  }
  auto section = profile.sections.find("proxy-groups");
  yaml::YAMLNodePtr groups = section == profile.sections.end() ? nullptr : section->second;
  int idx = yaml::namedSequenceIndex(groups, group);
  if (idx < 0) return Errorf("proxy-groups.patch target {} does not exist", base::Quote(group));
  yaml::YAMLNodePtr g = yaml::resolveAlias(groups->content[static_cast<size_t>(idx)]);
  if (!g || g->kind != yaml::YAMLKind::kMapping)
    return Errorf("proxy-groups.patch target {} is not a mapping", base::Quote(group));
  Status st = appendUniqueMappingSequence(g, "proxies", proxies);
  if (st.ok()) st = appendUniqueMappingSequence(g, "use", use);
  if (!st.ok()) return base::Wrap(st.error(), fmt::format("proxy-groups.patch {}", base::Quote(group)));
  for (const auto& name : proxies) {
    if (!overlayBuiltinTarget(name) && !targets.contains(name)) {
      return Errorf("proxy-groups.patch {} references unknown proxy or group {}", base::Quote(group), base::Quote(name));
    }
  }
  for (const auto& p : use) {
    if (!proxyProviders.contains(p)) {
      return Errorf("proxy-groups.patch {} references unknown proxy provider {}", base::Quote(group), base::Quote(p));
    }
  }
  return {};
}

Status validateOverlayGroupReferences(const yaml::YAMLNodePtr& groups, std::string_view group,
                                      const std::map<std::string, std::string>& targets,
                                      const std::set<std::string>& proxyProviders) {
  int idx = yaml::namedSequenceIndex(groups, group);
  if (idx < 0) return Errorf("proxy-groups target {} does not exist after composition", base::Quote(group));
  yaml::YAMLNodePtr g = yaml::resolveAlias(groups->content[static_cast<size_t>(idx)]);
  if (!g || g->kind != yaml::YAMLKind::kMapping) return {};
  for (const auto& [field, label] : {std::pair{"proxies", "proxy or group"}, std::pair{"use", "proxy provider"}}) {
    if (yaml::mappingValueIndex(g, field) < 0) continue;
    yaml::YAMLNodePtr list = yaml::resolveAlias(yaml::mappingValue(g, field));
    if (!list || list->kind != yaml::YAMLKind::kSequence) {
      return Errorf("proxy-groups target {} field {} must be a sequence", base::Quote(group), field);
    }
    for (const auto& raw : list->content) {
      auto [text, ok] = yaml::scalarStringValue(raw);
      if (!ok || base::IsBlank(text)) {
        return Errorf("proxy-groups target {} field {} must contain non-empty strings", base::Quote(group), field);
      }
      bool known = std::string_view(field) == "proxies" ? overlayBuiltinTarget(text) || targets.contains(text)
                                                         : proxyProviders.contains(text);
      if (!known) {
        return Errorf("proxy-groups target {} references unknown {} {}", base::Quote(group), label, base::Quote(text));
      }
    }
  }
  return {};
}

Status validateOverlayRuleReferences(const std::vector<std::string>& rules,
                                     const std::map<std::string, std::string>& targets,
                                     const std::set<std::string>& ruleProviders) {
  for (const auto& rule : rules) {
    auto parts = base::Split(rule, ',');
    if (parts.size() < 2) return Errorf("profile overlay rule {} is incomplete", base::Quote(rule));
    if (base::ToUpperASCII(base::TrimSpace(parts[0])) == "RULE-SET") {
      std::string provider(base::TrimSpace(parts[1]));
      if (!ruleProviders.contains(provider)) {
        return Errorf("profile overlay rule {} references unknown rule provider {}", base::Quote(rule),
                      base::Quote(provider));
      }
    }
    std::string target = importedRuleTarget(rule);
    if (target.empty()) return Errorf("profile overlay rule {} does not have a policy target", base::Quote(rule));
    if (!overlayBuiltinTarget(target) && !targets.contains(target)) {
      return Errorf("profile overlay rule {} references unknown proxy or group {}", base::Quote(rule),
                    base::Quote(target));
    }
  }
  return {};
}

bool importedRulesHaveTerminalMatch(const yaml::YAMLNodePtr& rules) {
  yaml::YAMLNodePtr r = yaml::resolveAlias(rules);
  if (!r || r->kind != yaml::YAMLKind::kSequence || r->content.empty()) return false;
  auto [text, ok] = yaml::scalarStringValue(r->content.back());
  return ok && isTerminalMatchValue(text);
}

void applyOverlayRules(const yaml::YAMLNodePtr& rules, const std::vector<std::string>& prepend,
                       const std::vector<std::string>& appendBeforeMatch) {
  if (!rules || rules->kind != yaml::YAMLKind::kSequence) return;
  yaml::YAMLNodePtr terminal;
  std::vector<yaml::YAMLNodePtr> imported = rules->content;
  if (importedRulesHaveTerminalMatch(rules)) {
    terminal = imported.back();
    imported.pop_back();
  }
  std::vector<yaml::YAMLNodePtr> out;
  out.reserve(prepend.size() + imported.size() + appendBeforeMatch.size() + 1);
  for (const auto& r : prepend) out.push_back(yaml::stringNode(r));
  out.insert(out.end(), imported.begin(), imported.end());
  for (const auto& r : appendBeforeMatch) out.push_back(yaml::stringNode(r));
  if (terminal) out.push_back(terminal);
  rules->content = std::move(out);
  if (!prepend.empty() || !appendBeforeMatch.empty()) rules->style &= static_cast<uint8_t>(~yaml::yamlstyle::kFlow);
}

Status applyOverlayDNS(const yaml::YAMLNodePtr& dns, const ProfileOverlayDNSOps& ops) {
  auto merge = overlayMappingNode(ops.Merge.is_null() ? Json::object() : ops.Merge);
  if (!merge.ok()) return base::Wrap(merge.error(), "dns.merge");
  yaml::deepMergeYAMLMapping(dns, *merge);
  for (const auto& [field, values] : ops.Append) {
    yaml::YAMLNodePtr seq;
    int idx = yaml::mappingValueIndex(dns, field);
    if (idx < 0) {
      seq = yaml::sequenceNode({});
      dns->content.push_back(yaml::stringNode(field));
      dns->content.push_back(seq);
    } else {
      seq = yaml::resolveAlias(dns->content[static_cast<size_t>(idx)]);
      if (!seq || seq->kind != yaml::YAMLKind::kSequence) {
        return Errorf("dns.append.{} requires the existing DNS field to be a sequence", field);
      }
    }
    for (const auto& v : values) {
      auto n = yaml::encodeYAMLValue(v, yaml::YAMLKeyOrder::kSorted);
      if (!n.ok()) return base::Wrap(n.error(), fmt::format("dns.append.{}", field));
      seq->content.push_back(*n);
    }
  }
  return {};
}

yaml::YAMLNodePtr composedProfileRoot(const importedProfile& profile, const yaml::YAMLNodePtr& dns) {
  auto root = yaml::mappingNode({});
  for (const auto& name : profile.sectionOrder) {
    auto s = profile.sections.find(name);
    if (s == profile.sections.end() || !s->second) continue;
    auto k = profile.sectionKeys.find(name);
    root->content.push_back(k != profile.sectionKeys.end() && k->second ? k->second : yaml::stringNode(name));
    root->content.push_back(s->second);
  }
  if (dns && !dns->content.empty()) {
    root->content.push_back(yaml::stringNode("dns"));
    root->content.push_back(dns);
  }
  if (profile.dnsSource) yaml::setPreparedField(root, kDNSSourceKey, profile.dnsSource->ToYAML());
  return root;
}

Result<std::string> renderComposedProfileSource(const importedProfile& profile, const yaml::YAMLNodePtr& dns,
                                                size_t expected_bytes) {
  return yaml::encodeYAMLNode(composedProfileRoot(profile, dns), expected_bytes);
}

Result<ProfileOverlayComposition> ComposeProfileOverlay(std::string_view source, const ProfileOverlayDocument& in) {
  ProfileOverlayDocument overlay = normalizeProfileOverlayDocument(in);
  NIMBREL_TRY(ValidateProfileOverlay(overlay));
  auto parsed = parseImportedProfile(source);
  if (!parsed.ok()) return base::Wrap(parsed.error(), "parse imported mihomo profile");
  importedProfile& profile = *parsed;

  if (!overlay.Enabled) {
    auto inspection = InspectImportedProfile(source);
    if (!inspection.ok()) return inspection.error();
    return ProfileOverlayComposition{std::string(source), std::move(*inspection), ProfileOverlayDigest(source)};
  }

  std::map<std::string, std::string> targets = profile.inventory.targets;
  std::set<std::string> proxy_providers = profile.inventory.proxyProviders;
  std::set<std::string> rule_providers = profile.inventory.ruleProviders;
  NIMBREL_TRY(applyOverlayNamedSequence(profile, "proxies", overlay.Proxies.Add, overlay.Proxies.Replace, targets));
  NIMBREL_TRY(applyOverlayNamedMapping(profile, "proxy-providers", overlay.ProxyProviders, proxy_providers));
  NIMBREL_TRY(
      applyOverlayNamedSequence(profile, "proxy-groups", overlay.ProxyGroups.Add, overlay.ProxyGroups.Replace, targets));
  NIMBREL_TRY(applyOverlayNamedMapping(profile, "rule-providers", overlay.RuleProviders, rule_providers));
  for (const auto& p : overlay.ProxyGroups.Patch) {
    NIMBREL_TRY(applyOverlayGroupPatch(profile, p.Name, p.AppendProxies, p.AppendUse, targets, proxy_providers));
  }
  yaml::YAMLNodePtr groups = profile.sections["proxy-groups"];
  for (const auto* list : {&overlay.ProxyGroups.Add, &overlay.ProxyGroups.Replace}) {
    for (const auto& entry : *list) {
      NIMBREL_TRY(validateOverlayGroupReferences(groups, EntryName(entry), targets, proxy_providers));
    }
  }
  NIMBREL_TRY(validateOverlayRuleReferences(overlay.Rules.Prepend, targets, rule_providers));
  NIMBREL_TRY(validateOverlayRuleReferences(overlay.Rules.AppendBeforeMatch, targets, rule_providers));
  yaml::YAMLNodePtr rules = profile.sections["rules"];
  if (!overlay.Rules.AppendBeforeMatch.empty() && !importedRulesHaveTerminalMatch(rules)) {
    return base::New("rules.append-before-match requires the imported profile to end with MATCH");
  }
  applyOverlayRules(rules, overlay.Rules.Prepend, overlay.Rules.AppendBeforeMatch);

  // The retained DNS fields were read back once already while checking; that tree is ours to edit.
  yaml::YAMLNodePtr dns = profile.dnsResolverTree;
  NIMBREL_TRY(applyOverlayDNS(dns, overlay.DNS));

  auto overlay_text = RenderProfileOverlay(overlay);
  if (!overlay_text.ok()) return overlay_text.error();
  NIMBREL_TRY(refreshDNSOrigins(*profile.dnsSource, dns, kOriginGlobalOverlay, ProfileOverlayDigest(*overlay_text)));

  // The composed text is about as long as the source: the kept sections as written plus the overlay.
  yaml::YAMLNodePtr root = composedProfileRoot(profile, dns);
  auto composed = yaml::encodeYAMLNode(root, source.size() + source.size() / 16 + 4096);
  if (!composed.ok()) return composed.error();
  // The writer's buffer was sized by estimate; the text is kept and returned, so a buffer well beyond
  // it (the source had large sections that are not kept) is given back.
  if (composed->capacity() - composed->size() > composed->size() / 8) composed->shrink_to_fit();
  // The composed text is checked as the tree it was written from: reading it back would build a
  // second tree as large as the first and take as long as the whole composition again.
  auto inspection = InspectImportedProfileTree(root, *composed);
  if (!inspection.ok()) return base::Wrap(inspection.error(), "validate composed profile");
  std::string digest = ProfileOverlayDigest(*composed);
  return ProfileOverlayComposition{std::move(*composed), std::move(*inspection), std::move(digest)};
}

}  // namespace nimbrel::mihomo
