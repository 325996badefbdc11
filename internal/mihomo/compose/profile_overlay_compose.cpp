#include "internal/mihomo/compose/profile_overlay_compose.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>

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

Status overlayReplaceTarget(std::string_view section, const std::string& name,
                            const std::map<std::string, std::string>& targets) {
  auto held = targets.find(name);
  if (held == targets.end()) {
    return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
  }
  if (held->second != section) {
    return Errorf("{}.replace target {} is an imported {}", section, base::Quote(name), held->second);
  }
  return {};
}

Status overlayAddTarget(std::string_view section, const std::string& name,
                        const std::map<std::string, std::string>& targets) {
  auto held = targets.find(name);
  if (held != targets.end()) {
    return Errorf("{}.add target {} conflicts with imported {}", section, base::Quote(name), held->second);
  }
  return {};
}

Status applyOverlayNamedSequence(importedProfile& profile, std::string_view section, const std::vector<Json>& add,
                                 const std::vector<Json>& replace, std::map<std::string, std::string>& targets) {
  yaml::YAMLNodePtr node = ensureImportedSection(profile, section, yaml::YAMLKind::kSequence, yaml::kSeqTag);
  for (const auto& entry : replace) {
    std::string name = EntryName(entry);
    NIMBREL_TRY(overlayReplaceTarget(section, name, targets));
    auto n = overlayMappingNode(entry);
    if (!n.ok()) return base::Wrap(n.error(), fmt::format("{}.replace {}", section, base::Quote(name)));
    int idx = yaml::namedSequenceIndex(node, name);
    if (idx < 0) return Errorf("{}.replace target {} does not exist in the imported profile", section, base::Quote(name));
    node->content[static_cast<size_t>(idx)] = *n;
  }
  for (const auto& entry : add) {
    std::string name = EntryName(entry);
    NIMBREL_TRY(overlayAddTarget(section, name, targets));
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

namespace {

// A node of its own in place of one that aliases may share: the same content, no anchor.
yaml::YAMLNodePtr OwnCopy(const yaml::YAMLNodePtr& node) {
  auto copy = std::make_shared<yaml::YAMLNode>(*node);
  copy->anchor = yaml::YAMLText();
  return copy;
}

// The value a mapping without a field of its own takes for it through its merge keys, as the proxy
// core reads it: that of the first merged mapping, in merge order and through their own merge keys,
// that has it; nullptr when none has. Each mapping is looked at once, so shared ones cost nothing more.
yaml::YAMLNodePtr MergedValue(const yaml::YAMLNodePtr& mapping, std::string_view field,
                              std::set<const yaml::YAMLNode*>& seen) {
  for (size_t i = 0; i + 1 < mapping->content.size(); i += 2) {
    const yaml::YAMLNodePtr& key = mapping->content[i];
    if (!key || key->kind != yaml::YAMLKind::kScalar || key->tag != yaml::kMergeTag) continue;
    yaml::YAMLNodePtr merged = yaml::resolveAlias(mapping->content[i + 1]);
    if (!merged) continue;
    std::vector<yaml::YAMLNodePtr> sources =
        merged->kind == yaml::YAMLKind::kSequence ? merged->content : std::vector<yaml::YAMLNodePtr>{merged};
    for (const auto& source : sources) {
      yaml::YAMLNodePtr m = yaml::resolveAlias(source);
      if (!m || m->kind != yaml::YAMLKind::kMapping || !seen.insert(m.get()).second) continue;
      int idx = yaml::mappingValueIndex(m, field);
      if (idx >= 0) return m->content[static_cast<size_t>(idx)];
      if (auto inner = MergedValue(m, field, seen)) return inner;
    }
  }
  return nullptr;
}

}  // namespace

Status appendUniqueMappingSequence(const yaml::YAMLNodePtr& mapping, std::string_view field,
                                   const std::vector<std::string>& names) {
  if (names.empty() || !mapping) return {};
  yaml::YAMLNodePtr seq;
  int idx = yaml::mappingValueIndex(mapping, field);
  if (idx < 0) {
    // A list the mapping takes through a merge key is its list as the proxy core reads it: the names
    // join a copy of it that the mapping then holds itself, and what else merges it keeps it as it was.
    std::set<const yaml::YAMLNode*> seen;
    yaml::YAMLNodePtr inherited = yaml::resolveAlias(MergedValue(mapping, field, seen));
    if (inherited && inherited->kind != yaml::YAMLKind::kSequence) return Errorf("{} must be a sequence", field);
    if (inherited) {
      seq = OwnCopy(inherited);
      seq->comments = yaml::YAMLComments();
    } else {
      seq = yaml::sequenceNode({});
    }
    mapping->content.push_back(yaml::stringNode(field));
    mapping->content.push_back(seq);
  } else {
    yaml::YAMLNodePtr& slot = mapping->content[static_cast<size_t>(idx)];
    yaml::YAMLNodePtr list = yaml::resolveAlias(slot);
    if (!list || list->kind != yaml::YAMLKind::kSequence) return Errorf("{} must be a sequence", field);
    // The list may be one that other entries share through an anchor: the names go into a copy of
    // this mapping's own, so that only it changes.
    seq = OwnCopy(list);
    slot = seq;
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

Status overlayPatchTarget(std::string_view group, const std::map<std::string, std::string>& targets) {
  auto held = targets.find(std::string(group));
  if (held == targets.end()) return Errorf("proxy-groups.patch target {} does not exist", base::Quote(group));
  if (held->second != "proxy-groups") {
    return Errorf("proxy-groups.patch target {} is an imported {}", base::Quote(group), held->second);
  }
  return {};
}

Status patchOverlayGroup(yaml::YAMLNodePtr& item, std::string_view group, const std::vector<std::string>& proxies,
                         const std::vector<std::string>& use) {
  yaml::YAMLNodePtr g = yaml::resolveAlias(item);
  if (!g || g->kind != yaml::YAMLKind::kMapping)
    return Errorf("proxy-groups.patch target {} is not a mapping", base::Quote(group));
  // A group that aliases meet (merged into another group, or written here through an alias) is
  // patched as a copy of its own, so that what meets it keeps the group as the source had it.
  if (item->IsAlias() || !g->anchor.empty()) {
    g = OwnCopy(g);
    item = g;
  }
  Status st = appendUniqueMappingSequence(g, "proxies", proxies);
  if (st.ok()) st = appendUniqueMappingSequence(g, "use", use);
  if (!st.ok()) return base::Wrap(st.error(), fmt::format("proxy-groups.patch {}", base::Quote(group)));
  return {};
}

Status applyOverlayGroupPatch(importedProfile& profile, std::string_view group, const std::vector<std::string>& proxies,
                              const std::vector<std::string>& use, const std::map<std::string, std::string>& targets,
                              const std::set<std::string>& proxyProviders) {
  NIMBREL_TRY(overlayPatchTarget(group, targets));
  auto section = profile.sections.find("proxy-groups");
  yaml::YAMLNodePtr groups = section == profile.sections.end() ? nullptr : section->second;
  int idx = yaml::namedSequenceIndex(groups, group);
  if (idx < 0) return Errorf("proxy-groups.patch target {} does not exist", base::Quote(group));
  NIMBREL_TRY(patchOverlayGroup(groups->content[static_cast<size_t>(idx)], group, proxies, use));
  return overlayPatchReferences(group, proxies, use, targets, proxyProviders);
}

Status overlayPatchReferences(std::string_view group, const std::vector<std::string>& proxies,
                              const std::vector<std::string>& use, const std::map<std::string, std::string>& targets,
                              const std::set<std::string>& proxyProviders) {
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

namespace {

// The retained DNS fields with the overlay's DNS changes, their origins recorded in the profile's DNS
// source record. The fields were read back once already while checking; that tree is ours to edit.
Result<yaml::YAMLNodePtr> composeOverlayDNS(importedProfile& profile, const ProfileOverlayDocument& overlay) {
  yaml::YAMLNodePtr dns = profile.dnsResolverTree;
  NIMBREL_TRY(applyOverlayDNS(dns, overlay.DNS));
  auto overlay_text = RenderProfileOverlay(overlay);
  if (!overlay_text.ok()) return overlay_text.error();
  NIMBREL_TRY(refreshDNSOrigins(*profile.dnsSource, dns, kOriginGlobalOverlay, ProfileOverlayDigest(*overlay_text)));
  return dns;
}

// The composed text is about as long as the source: the kept sections as written plus the overlay.
size_t ExpectedComposedBytes(std::string_view source) { return source.size() + source.size() / 16 + 4096; }

// The writer's buffer was sized by estimate; the text is kept and returned, so a buffer well beyond
// it (the source had large sections that are not kept) is given back.
void TrimComposed(std::string& text) {
  if (text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
}

Result<ImportedProfileInspection> ReadBackComposed(std::string_view text, std::string_view digest);

// Every anchored node of the kept sections. Aliases hold their targets weakly: a node that a replace
// or a patch takes out of the tree must outlive the composition for the aliases that still name it.
std::vector<yaml::YAMLNodePtr> AnchoredNodes(const importedProfile& profile) {
  std::vector<yaml::YAMLNodePtr> out, stack;
  for (const auto& [name, node] : profile.sections) stack.push_back(node);
  while (!stack.empty()) {
    yaml::YAMLNodePtr n = std::move(stack.back());
    stack.pop_back();
    if (!n) continue;
    if (!n->anchor.empty()) out.push_back(n);
    for (const auto& c : n->content) {
      if (c && (!c->content.empty() || !c->anchor.empty())) stack.push_back(c);
    }
  }
  return out;
}

Result<ProfileOverlayComposition> ComposeWholeTree(std::string_view source, const ProfileOverlayDocument& overlay) {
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
  bool displaces = !overlay.Proxies.Replace.empty() || !overlay.ProxyGroups.Replace.empty() ||
                   !overlay.ProxyGroups.Patch.empty() || !overlay.ProxyProviders.Replace.empty() ||
                   !overlay.RuleProviders.Replace.empty();
  const std::vector<yaml::YAMLNodePtr> keep_alive =
      displaces ? AnchoredNodes(profile) : std::vector<yaml::YAMLNodePtr>{};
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

  yaml::YAMLNodePtr dns = NIMBREL_TRY(composeOverlayDNS(profile, overlay));

  // What the overlay replaced, and the member lists it gave a patched group a copy of, are no longer
  // written where the source had them. An alias elsewhere to such a node gets it, as the source had it,
  // at its first use, as anchors under dropped keys are carried: so an alias neither dangles nor binds to
  // an earlier anchor of the same name, and entries the overlay does not name keep what they had.
  std::vector<yaml::YAMLNodePtr*> slots;
  for (const auto& name : profile.sectionOrder) slots.push_back(&profile.sections[name]);
  carryAliasedAnchors(slots);

  yaml::YAMLNodePtr root = composedProfileRoot(profile, dns);
  auto composed = yaml::encodeYAMLNode(root, ExpectedComposedBytes(source));
  if (!composed.ok()) return composed.error();
  TrimComposed(*composed);
  std::string digest = ProfileOverlayDigest(*composed);
  auto inspection = ReadBackComposed(*composed, digest);
  if (!inspection.ok()) return inspection.error();
  return ProfileOverlayComposition{std::move(*composed), std::move(*inspection), std::move(digest)};
}

// Whether a node or anything below it (aliases not followed) has an anchor, or is an alias when
// `aliases`: such a node may be met again through an alias, so changing or dropping it mid-read could
// make what is written differ from what the whole tree would give.
bool HoldsAnchors(const yaml::YAMLNodePtr& node, bool aliases) {
  std::vector<const yaml::YAMLNode*> stack;
  if (node) stack.push_back(node.get());
  while (!stack.empty()) {
    const yaml::YAMLNode* n = stack.back();
    stack.pop_back();
    if (!n->anchor.empty() || (aliases && n->kind == yaml::YAMLKind::kAlias)) return true;
    for (const auto& c : n->content) {
      if (c) stack.push_back(c.get());
    }
  }
  return false;
}

// Whether a node or anything below it is an alias.
bool HoldsAlias(const yaml::YAMLNodePtr& node) {
  std::vector<const yaml::YAMLNode*> stack;
  if (node) stack.push_back(node.get());
  while (!stack.empty()) {
    const yaml::YAMLNode* n = stack.back();
    stack.pop_back();
    if (n->kind == yaml::YAMLKind::kAlias) return true;
    for (const auto& c : n->content) {
      if (c) stack.push_back(c.get());
    }
  }
  return false;
}

base::Error NotStreamable(std::string_view why) { return base::New(fmt::format("not composed while reading: {}", why)); }

bool IsStreamedSection(std::string_view name) {
  return name == "proxies" || name == "proxy-groups" || name == "rules";
}

class StreamingComposer;

// A text read back with the checks only, read on a thread of its own while the composition goes on.
struct CheckedRead {
  std::string text;
  std::unique_ptr<StreamingComposer> checker;
  std::optional<Result<yaml::YAMLMappingRead>> read;
  ~CheckedRead();
};
std::unique_ptr<CheckedRead> ReadChecked(std::string text);

// A part of the composed text before "rules", read back as a document of its own: bytes [begin, end)
// of what the writer wrote, preceded by the key "proxies:" when it begins among that section's items.
struct WrittenPart {
  size_t begin = 0, end = 0;
  bool continues = false;
  size_t lead = 0;  // line breaks it begins with, which the composed text does not keep at its start
  std::future<std::unique_ptr<CheckedRead>> read;
};
constexpr std::string_view kContinuedKey = "proxies:\n";
Result<ImportedProfileInspection> ReadBackInParts(std::string_view text, std::string_view digest, size_t rules_at,
                                                  std::vector<WrittenPart>& parts);

// Composes while reading: the items of "proxies", "proxy-groups" and "rules" are checked, changed by
// the overlay, written and dropped one at a time, so a large profile is never held whole. It is the
// whole-tree composition done in document order, with the same checks (importedItemChecks over the
// source and over the composed output), the same overlay steps and the same writer. What it cannot do
// in order (big sections in flow style or empty, a section twice, overlay changes to nodes that aliases
// may meet again), and every failure, makes it give up: the whole-tree composition then gives the
// answer, errors included, so both always agree. With the overlay off it only checks, an item at a
// time, what the whole-tree composition would check before handing the source back.
class StreamingComposer : public yaml::YAMLSectionSink {
 public:
  StreamingComposer(std::string_view source, const ProfileOverlayDocument& overlay,
                    size_t read_back_in_parts_from = kReadBackInPartsBytes)
      : source_(source),
        overlay_(overlay),
        compose_(overlay.Enabled),
        read_back_in_parts_from_(read_back_in_parts_from),
        out_(compose_ ? ExpectedComposedBytes(source) : 0) {}

  bool Stream(const yaml::YAMLNodePtr& key, const yaml::YAMLNodePtr& sequence) override {
    if (!yaml::isStringScalar(key) || !IsStreamedSection(key->value) || Seen(key->value)) return false;
    section_ = key->value;
    key_ = key;
    sequence_ = sequence;
    opened_ = false;
    seen_.push_back(section_);
    src_.Open(section_);
    return true;
  }

  Status Item(yaml::YAMLNodePtr item) override {
    if (!compose_) return src_.Item(section_, item);
    if (!opened_) {
      if (section_ == "rules") {
        rules_at_ = out_.size();
        if (rules_at_ > 0 && rules_at_ >= read_back_in_parts_from_) ReadPartBack(rules_at_, false);
      }
      out_.Open(key_, sequence_);
      opened_ = true;
      if (section_ == "rules") {
        for (const auto& r : overlay_.Rules.Prepend) Emit(yaml::stringNode(r));
      }
    }
    NIMBREL_TRY(src_.Item(section_, item));
    // A large proxies section is read back in parts as it is written, a part beginning at an item
    // that holds no alias (one that does is likely to name an anchor of the part before, which a read
    // of the part alone cannot find).
    if (section_ == "proxies" && out_.size() >= read_back_in_parts_from_ &&
        out_.size() - cut_ >= std::max(read_back_in_parts_from_, source_.size() / kParts) && !HoldsAlias(item)) {
      ReadPartBack(out_.size(), true);
    }
    if (section_ == "rules") {
      auto [text, ok] = yaml::scalarStringValue(item);
      if (ok && isTerminalMatchValue(text)) {
        for (const auto& r : overlay_.Rules.AppendBeforeMatch) Emit(yaml::stringNode(r));
      }
      Emit(item);
      return {};
    }
    bool groups = section_ == "proxy-groups";
    const std::string& name = groups ? src_.proxyGroups.back() : src_.proxies.back();
    bool touched = false;
    for (const auto& entry : groups ? overlay_.ProxyGroups.Replace : overlay_.Proxies.Replace) {
      if (EntryName(entry) != name) continue;
      if (HoldsAnchors(item, false)) return NotStreamable("a replaced entry holds anchors");
      auto n = overlayMappingNode(entry);
      if (!n.ok()) return n.error();
      item = *n;
      touched = true;
      replaced_.insert(name);
      if (groups) overlay_groups_->content.push_back(item);
    }
    if (groups) NIMBREL_TRY(Patch(item, name, touched));
    if (touched) NIMBREL_TRY(yaml::validateMappingKeys(item));
    Emit(item);
    return {};
  }

  Status Pair(const yaml::YAMLNodePtr& key, const yaml::YAMLNodePtr& value) override {
    if (!compose_) {
      if (!section_.empty() && key == key_) {
        section_.clear();
      } else if (yaml::isStringScalar(key) && isImportableProfileSection(key->value)) {
        // Whatever is odd here (a section twice, a big section in flow style) the checks at the end
        // find or take whole, as the whole-tree checks do.
        yaml::YAMLNodePtr slot = importedSectionValue(key->value, value);
        NIMBREL_TRY(src_.Section(slot));
      }
      return {};
    }
    if (!section_.empty() && key == key_) {
      if (section_ != "rules") {
        bool groups = section_ == "proxy-groups";
        for (const auto& entry : groups ? overlay_.ProxyGroups.Add : overlay_.Proxies.Add) {
          auto n = overlayMappingNode(entry);
          if (!n.ok()) return n.error();
          if (groups) {
            overlay_groups_->content.push_back(*n);
            bool touched = false;
            NIMBREL_TRY(Patch(*n, EntryName(entry), touched));
          }
          Emit(*n);
        }
      }
      if (!opened_) return NotStreamable("a streamed section without items");
      out_.Close(key, value);
      section_.clear();
      return {};
    }
    if (!yaml::isStringScalar(key) || !isImportableProfileSection(key->value)) return {};
    const std::string& name = key->value;
    if (Seen(name)) return NotStreamable("a section twice");
    if (IsStreamedSection(name)) return NotStreamable("a large section that is not a block sequence");
    seen_.push_back(name);
    yaml::YAMLNodePtr slot = importedSectionValue(name, value);
    NIMBREL_TRY(src_.Section(slot));
    if (name != "hosts") {
      const ProfileOverlayMappingOps& ops = name == "proxy-providers" ? overlay_.ProxyProviders : overlay_.RuleProviders;
      std::set<std::string>& names = name == "proxy-providers" ? proxy_providers_ : rule_providers_;
      NIMBREL_TRY(collectNamedMapping(slot, name, names));
      if (!ops.Add.empty() || !ops.Replace.empty()) {
        if (slot->IsAlias() || !slot->anchor.empty()) return NotStreamable("a changed section that aliases may meet");
        for (const auto& [provider, body] : ops.Replace) {
          if (HoldsAnchors(yaml::mappingValue(slot, provider), false)) {
            return NotStreamable("a replaced provider holds anchors");
          }
        }
        // The source's checks at the end of the read must see the section as read: the overlay
        // changes a copy, whose values are the section's own.
        importedProfile one;
        one.sections[name] = std::make_shared<yaml::YAMLNode>(*slot);
        NIMBREL_TRY(applyOverlayNamedMapping(one, name, ops, names));
        slot = one.sections[name];
      }
    }
    out_.Pair(key, slot);
    return {};
  }

  // The source read an item at a time, each handed to the steps above; what the checks of the source
  // found stays in checks().
  Result<yaml::YAMLMappingRead> Read() {
    auto read = yaml::decodeSingleYAMLMappingStreaming(source_, *this);
    if (!read.ok()) return read.error();
    if (!section_.empty()) return NotStreamable("a section left open");
    return read;
  }
  importedItemChecks& checks() { return src_; }

  // With the overlay off: the inspection of the source, read an item at a time. bytes_digest: see
  // captureDNSSource.
  Result<ImportedProfileInspection> Inspect(std::string_view bytes_digest) {
    auto read = Read();
    if (!read.ok()) return read.error();
    return InspectImportedProfileItems(read->root, read->keys, source_, src_, bytes_digest);
  }

  Result<ProfileOverlayComposition> Run() {
    if (!compose_) {
      std::string digest = ProfileOverlayDigest(source_);
      auto inspection = Inspect(digest);
      if (!inspection.ok()) return inspection.error();
      return ProfileOverlayComposition{std::string(source_), std::move(*inspection), std::move(digest)};
    }
    auto read = Read();
    if (!read.ok()) return read.error();
    auto parsed = checkImportedProfileItems(*read, source_, src_);
    if (!parsed.ok()) return parsed.error();
    importedProfile& profile = *parsed;

    // The overlay's steps in the whole-tree composition's order. Nodes of the sections read were
    // changed as they went by, so only their names are left to check; a section the profile lacks is
    // created just as there, to go in just before "rules".
    std::map<std::string, std::string> targets = profile.inventory.targets;
    importedProfile created;
    created.sectionOrder.push_back("rules");
    auto sequence_ops = [&](std::string_view section, const std::vector<Json>& add,
                            const std::vector<Json>& replace) -> Status {
      if (!Seen(section)) {
        NIMBREL_TRY(applyOverlayNamedSequence(created, section, add, replace, targets));
        if (section != "proxy-groups") return {};
        // Only added groups: a replace in a section the profile lacks has failed above.
        auto& groups = created.sections[std::string(section)]->content;
        for (size_t i = 0; i < groups.size() && i < add.size(); i++) {
          bool touched = false;
          NIMBREL_TRY(Patch(groups[i], EntryName(add[i]), touched));
          overlay_groups_->content.push_back(groups[i]);
        }
        return {};
      }
      for (const auto& entry : replace) {
        std::string name = EntryName(entry);
        NIMBREL_TRY(overlayReplaceTarget(section, name, targets));
        if (!replaced_.contains(name)) return NotStreamable("a replace target not met");
      }
      for (const auto& entry : add) {
        std::string name = EntryName(entry);
        NIMBREL_TRY(overlayAddTarget(section, name, targets));
        targets[name] = std::string(section);
      }
      return {};
    };
    auto mapping_ops = [&](std::string_view section, const ProfileOverlayMappingOps& ops,
                           std::set<std::string>& names) -> Status {
      if (Seen(section)) return {};
      return applyOverlayNamedMapping(created, section, ops, names);
    };
    NIMBREL_TRY(sequence_ops("proxies", overlay_.Proxies.Add, overlay_.Proxies.Replace));
    NIMBREL_TRY(mapping_ops("proxy-providers", overlay_.ProxyProviders, proxy_providers_));
    NIMBREL_TRY(sequence_ops("proxy-groups", overlay_.ProxyGroups.Add, overlay_.ProxyGroups.Replace));
    NIMBREL_TRY(mapping_ops("rule-providers", overlay_.RuleProviders, rule_providers_));
    const std::set<std::string>& proxy_providers = proxy_providers_;
    const std::set<std::string>& rule_providers = rule_providers_;
    for (const auto& p : overlay_.ProxyGroups.Patch) {
      NIMBREL_TRY(overlayPatchTarget(p.Name, targets));
      if (!patched_.contains(p.Name)) return NotStreamable("a patch target not met");
      NIMBREL_TRY(overlayPatchReferences(p.Name, p.AppendProxies, p.AppendUse, targets, proxy_providers));
    }
    yaml::YAMLMappingWriter before_rules;
    bool created_any = false;
    for (const auto& name : created.sectionOrder) {
      if (name == "rules") continue;
      before_rules.Pair(created.sectionKeys[name], created.sections[name]);
      created_any = true;
    }

    for (const auto* list : {&overlay_.ProxyGroups.Add, &overlay_.ProxyGroups.Replace}) {
      for (const auto& entry : *list) {
        NIMBREL_TRY(validateOverlayGroupReferences(overlay_groups_, EntryName(entry), targets, proxy_providers));
      }
    }
    NIMBREL_TRY(validateOverlayRuleReferences(overlay_.Rules.Prepend, targets, rule_providers));
    NIMBREL_TRY(validateOverlayRuleReferences(overlay_.Rules.AppendBeforeMatch, targets, rule_providers));
    if (!overlay_.Rules.AppendBeforeMatch.empty() && !src_.rules.LastIsMatch()) {
      return NotStreamable("append-before-match without a terminal MATCH");
    }

    yaml::YAMLNodePtr dns = NIMBREL_TRY(composeOverlayDNS(profile, overlay_));
    importedProfile record;
    record.dnsSource = profile.dnsSource;
    yaml::YAMLNodePtr tail = composedProfileRoot(record, dns);
    for (size_t i = 0; i + 1 < tail->content.size(); i += 2) out_.Pair(tail->content[i], tail->content[i + 1]);
    if (created_any) NIMBREL_TRY(out_.Insert(rules_at_, before_rules));
    auto composed = out_.Finish();
    if (!composed.ok()) return composed.error();
    TrimComposed(*composed);
    std::string digest = ProfileOverlayDigest(*composed);
    auto inspection = parts_.empty() ? ReadBackComposed(*composed, digest)
                                     : ReadBackInParts(*composed, digest, rules_at_, parts_);
    if (!inspection.ok()) return inspection.error();
    return ProfileOverlayComposition{std::move(*composed), std::move(*inspection), std::move(digest)};
  }

 private:
  bool Seen(std::string_view name) const { return std::find(seen_.begin(), seen_.end(), name) != seen_.end(); }

  // The overlay's patch of the group named `name`, when it has one. The group is changed before it is
  // written, which is the same as after only when no alias can meet it or what it holds.
  Status Patch(yaml::YAMLNodePtr& item, const std::string& name, bool& touched) {
    for (const auto& p : overlay_.ProxyGroups.Patch) {
      if (p.Name != name) continue;
      if (HoldsAnchors(item, true)) return NotStreamable("a patched group holds anchors or aliases");
      NIMBREL_TRY(patchOverlayGroup(item, name, p.AppendProxies, p.AppendUse));
      touched = true;
      patched_.insert(name);
    }
    return {};
  }

  // Writes an item of the open section.
  void Emit(const yaml::YAMLNodePtr& item) { out_.Item(item); }

  // What was written before `end` is final (what goes before "rules" later is written after it): a
  // copy of its bytes since the last part is read back while the composition goes on. `inside` tells
  // that the next part begins among the items of "proxies". A part that cannot be had is simply not
  // there, and the text is then read back whole.
  void ReadPartBack(size_t end, bool inside) {
    if (!parts_ok_) return;
    parts_ok_ = false;
    // A first pair of its own keeps the copy's first bytes where the writer wrote them.
    yaml::YAMLMappingWriter copy;
    copy.Pair(yaml::stringNode("x"), yaml::stringNode("x"));
    size_t shift = copy.size();
    if (!copy.Insert(shift, out_).ok()) return;
    auto all = copy.Finish();
    if (!all.ok() || all->size() < shift + end) return;
    WrittenPart part;
    part.begin = cut_;
    part.end = end;
    part.continues = continues_;
    std::string text = part.continues ? std::string(kContinuedKey) : std::string();
    text.append(*all, shift + cut_, end - cut_);
    if (cut_ == 0) part.lead = std::min(text.find_first_not_of('\n'), text.size());
    try {
      part.read = std::async(std::launch::async, [t = std::move(text)]() mutable { return ReadChecked(std::move(t)); });
    } catch (const std::system_error&) {
      return;
    }
    parts_.push_back(std::move(part));
    cut_ = end;
    continues_ = inside;
    parts_ok_ = true;
  }

  std::string_view source_;
  const ProfileOverlayDocument& overlay_;
  bool compose_;  // else only check
  size_t read_back_in_parts_from_;
  yaml::YAMLMappingWriter out_;
  importedItemChecks src_;  // over the source's kept sections
  std::vector<std::string> seen_;  // kept sections met, in order
  std::string section_;            // the streamed section being read
  yaml::YAMLNodePtr key_, sequence_;
  bool opened_ = false;
  size_t rules_at_ = 0;
  std::set<std::string> replaced_, patched_;
  std::set<std::string> proxy_providers_, rule_providers_;
  yaml::YAMLNodePtr overlay_groups_ = yaml::sequenceNode({});  // groups the overlay added or replaced
  // The parts read back so far (each waited for however the composition ends), where the next one
  // begins, and whether it begins among the items of "proxies".
  static constexpr size_t kParts = 4;
  std::vector<WrittenPart> parts_;
  size_t cut_ = 0;
  bool continues_ = false;
  bool parts_ok_ = true;
};

CheckedRead::~CheckedRead() = default;

// The overlay of a read that only checks.
const ProfileOverlayDocument& Off() {
  static const ProfileOverlayDocument kOff = DefaultProfileOverlayDocument();
  return kOff;
}

std::unique_ptr<CheckedRead> ReadChecked(std::string text) {
  auto r = std::make_unique<CheckedRead>();
  r->text = std::move(text);
  r->checker = std::make_unique<StreamingComposer>(r->text, Off());
  r->read = r->checker->Read();
  return r;
}

// The composed text read again as the stored profile will be read, so that what the composition hands
// out is what every later reader finds, whatever the tree it was written from held. Read an item at a
// time; where that cannot answer, the whole-tree read gives the answer, errors included.
Result<ImportedProfileInspection> ReadBackComposed(std::string_view text, std::string_view digest) {
  StreamingComposer check(text, Off());
  auto streamed = check.Inspect(digest);
  if (streamed.ok()) return streamed;
  auto whole = InspectImportedProfile(text);
  if (!whole.ok()) return base::Wrap(whole.error(), "validate composed profile");
  return whole;
}

// The text read back from the reads of its parts before "rules", made while it was composed, and of
// the rest, when together they are sure to find what one read of the whole finds: each part read
// alone binds every alias it holds to an anchor of its own (an alias to an earlier part's anchor fails
// its read), which is the anchor one read would bind it to; what the checks of the parts found joins
// unless two parts name one proxy or group. Anything else, and every failure, is the whole read's.
Result<ImportedProfileInspection> ReadBackInParts(std::string_view text, std::string_view digest, size_t rules_at,
                                                  std::vector<WrittenPart>& parts) {
  auto whole = [&]() {
    for (auto& p : parts) {
      if (p.read.valid()) p.read.wait();
    }
    return ReadBackComposed(text, digest);
  };
  // The text is what was written without the line breaks it began with. The rest is read while the
  // parts still may be.
  size_t lead = parts.front().lead;
  if (parts.front().begin != 0 || parts.back().end != rules_at || rules_at < lead || rules_at - lead > text.size()) {
    return whole();
  }
  StreamingComposer tail(text.substr(rules_at - lead), Off());
  auto rest = tail.Read();
  if (!rest.ok() || !rest->keys.ok()) return whole();

  std::vector<std::unique_ptr<CheckedRead>> reads;
  for (auto& p : parts) reads.push_back(p.read.get());
  for (size_t k = 0; k < parts.size(); k++) {
    const CheckedRead& r = *reads[k];
    if (!r.read || !r.read->ok() || !(*r.read)->keys.ok()) return ReadBackComposed(text, digest);
    // Each part is the text's own bytes where the writer wrote them.
    size_t skip = parts[k].continues ? kContinuedKey.size() : parts[k].lead;
    size_t from = parts[k].begin + (k == 0 ? lead : 0) - lead;
    std::string_view own = std::string_view(r.text).substr(std::min(skip, r.text.size()));
    if (own.size() != parts[k].end - parts[k].begin - (k == 0 ? lead : 0) || text.compare(from, own.size(), own) != 0) {
      return ReadBackComposed(text, digest);
    }
  }
  importedItemChecks& checks = reads.front()->checker->checks();
  yaml::YAMLNodePtr root = yaml::mappingNode((**reads.front()->read).root->content);
  size_t written = checks.aliases.Written();
  for (size_t k = 1; k < reads.size(); k++) {
    importedItemChecks& part = reads[k]->checker->checks();
    written += part.aliases.Written();
    if (!checks.Join(std::move(part), parts[k].continues ? "proxies" : "")) return ReadBackComposed(text, digest);
    const auto& content = (**reads[k]->read).root->content;
    // The key written to open a continued part is not the text's.
    root->content.insert(root->content.end(), content.begin() + (parts[k].continues ? 2 : 0), content.end());
  }
  written += tail.checks().aliases.Written();
  if (!checks.Join(std::move(tail.checks()), "")) return ReadBackComposed(text, digest);
  root->content.insert(root->content.end(), rest->root->content.begin(), rest->root->content.end());
  // Each read keeps to the reader's node limit; together they must too, with room to spare.
  if (written >= yaml::kMaxYAMLNodes / 2 || text.size() > yaml::kMaxYAMLInputBytes) return ReadBackComposed(text, digest);
  auto inspection = InspectImportedProfileItems(root, base::Status(), text, checks, digest);
  if (!inspection.ok()) return ReadBackComposed(text, digest);
  return inspection;
}

}  // namespace

Result<ProfileOverlayComposition> ComposeProfileOverlayWholeTree(std::string_view source,
                                                                 const ProfileOverlayDocument& in) {
  ProfileOverlayDocument overlay = normalizeProfileOverlayDocument(in);
  NIMBREL_TRY(ValidateProfileOverlay(overlay));
  return ComposeWholeTree(source, overlay);
}

Result<ProfileOverlayComposition> ComposeProfileOverlayStreaming(std::string_view source,
                                                                 const ProfileOverlayDocument& in,
                                                                 size_t read_back_in_parts_from) {
  ProfileOverlayDocument overlay = normalizeProfileOverlayDocument(in);
  NIMBREL_TRY(ValidateProfileOverlay(overlay));
  StreamingComposer composer(source, overlay, read_back_in_parts_from);
  return composer.Run();
}

Result<ProfileOverlayComposition> ComposeProfileOverlay(std::string_view source, const ProfileOverlayDocument& in) {
  ProfileOverlayDocument overlay = normalizeProfileOverlayDocument(in);
  NIMBREL_TRY(ValidateProfileOverlay(overlay));
  StreamingComposer composer(source, overlay);
  auto streamed = composer.Run();
  if (streamed.ok()) return streamed;
  return ComposeWholeTree(source, overlay);
}

}  // namespace nimbrel::mihomo
