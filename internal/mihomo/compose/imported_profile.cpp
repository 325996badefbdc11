#include "internal/mihomo/compose/imported_profile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace nimbrel::mihomo {

using base::Errorf;
using base::Result;
using base::Status;

namespace {

yaml::YAMLNodePtr Section(const std::map<std::string, yaml::YAMLNodePtr>& sections, std::string_view name) {
  auto it = sections.find(std::string(name));
  return it == sections.end() ? nullptr : it->second;
}

// The text of a plain-string scalar, aliases followed, without copying it (tens of thousands of
// rules are looked at on every read); nullptr for anything else.
const std::string* StringText(const yaml::YAMLNodePtr& node) {
  if (node && node->kind != yaml::YAMLKind::kAlias) return yaml::isStringScalar(node) ? &node->value : nullptr;
  yaml::YAMLNodePtr target = yaml::resolveAlias(node);
  return yaml::isStringScalar(target) ? &target->value : nullptr;
}

// importedRuleTarget without copies: the last field, or the one before a final "no-resolve".
std::string_view RuleTarget(std::string_view rule) {
  size_t last = rule.rfind(',');
  if (last == std::string_view::npos) return {};
  std::string_view target = base::TrimSpace(rule.substr(last + 1));
  if (!base::EqualFoldASCII(target, "NO-RESOLVE")) return target;
  size_t before = last == 0 ? std::string_view::npos : rule.rfind(',', last - 1);
  size_t start = before == std::string_view::npos ? 0 : before + 1;
  return base::TrimSpace(rule.substr(start, last - start));
}

}  // namespace

bool isGatewayOwnedDNSField(std::string_view name) {
  return std::find(std::begin(gatewayOwnedDNSFields), std::end(gatewayOwnedDNSFields), name) !=
         std::end(gatewayOwnedDNSFields);
}

bool isImportableProfileSection(std::string_view name) {
  return std::find(std::begin(importableProfileSectionOrder), std::end(importableProfileSectionOrder), name) !=
         std::end(importableProfileSectionOrder);
}

bool relativeProviderPath(std::string_view path) { return !path.empty() && path[0] != '/'; }

bool isTerminalMatchValue(std::string_view rule) {
  std::string_view t = base::TrimSpace(rule);
  return base::EqualFoldASCII(t, "MATCH") || (t.size() >= 6 && base::EqualFoldASCII(t.substr(0, 6), "MATCH,"));
}

std::string importedRuleTarget(std::string_view rule) { return std::string(RuleTarget(rule)); }

Status importedRulesCheck::Item(const yaml::YAMLNodePtr& rule) {
  const std::string* text = StringText(rule);
  if (!text) return base::New("rules entries must be strings");
  last_match_ = isTerminalMatchValue(*text);
  if (last_match_) {
    if (match_index_ >= 0) return base::New("imported mihomo profile rules section has multiple MATCH rules");
    match_index_ = static_cast<int64_t>(count_);
  }
  count_++;
  return {};
}

Status importedRulesCheck::Finish() const {
  if (match_index_ >= 0 && static_cast<size_t>(match_index_) + 1 != count_) {
    return base::New("imported mihomo profile MATCH rule must be terminal");
  }
  return {};
}

Status validateImportedRules(const yaml::YAMLNodePtr& rules) {
  if (!rules || rules->kind != yaml::YAMLKind::kSequence) return base::New("rules must be a sequence");
  importedRulesCheck check;
  for (const auto& rule : rules->content) NIMBREL_TRY(check.Item(rule));
  return check.Finish();
}

Status collectNamedItem(const yaml::YAMLNodePtr& raw, std::string_view name,
                        std::map<std::string, std::string>& targets, std::vector<std::string>& names) {
  yaml::YAMLNodePtr item = yaml::resolveAlias(raw);
  if (!item || item->kind != yaml::YAMLKind::kMapping) return Errorf("{} entries must be mappings", name);
  auto [n, ok] = yaml::mappingScalar(item, "name");
  if (!ok || base::IsBlank(n)) return Errorf("{} entry is missing a scalar name", name);
  auto [it, inserted] = targets.emplace(n, std::string(name));
  if (!inserted) return Errorf("duplicate imported target name {} in {} and {}", base::Quote(n), it->second, name);
  names.push_back(std::move(n));
  return {};
}

Result<std::vector<std::string>> collectNamedSequence(const yaml::YAMLNodePtr& section, std::string_view name,
                                                      std::map<std::string, std::string>& targets) {
  std::vector<std::string> names;
  if (!section) return names;
  if (section->kind != yaml::YAMLKind::kSequence) return Errorf("{} must be a sequence", name);
  for (const auto& raw : section->content) NIMBREL_TRY(collectNamedItem(raw, name, targets, names));
  return names;
}

Result<std::vector<std::string>> collectNamedMapping(const yaml::YAMLNodePtr& section, std::string_view name,
                                                     std::set<std::string>& set) {
  std::vector<std::string> names;
  if (!section) return names;
  if (section->kind != yaml::YAMLKind::kMapping) return Errorf("{} must be a mapping", name);
  const auto& c = section->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (!yaml::isStringScalar(c[i]) || base::IsBlank(c[i]->value))
      return Errorf("{} key must be a non-empty string", name);
    const std::string& key = c[i]->value;
    yaml::YAMLNodePtr value = yaml::resolveAlias(c[i + 1]);
    if (!value || value->kind != yaml::YAMLKind::kMapping)
      return Errorf("{} entry {} must be a mapping", name, base::Quote(key));
    if (!set.insert(key).second) return Errorf("duplicate {} name {}", name, base::Quote(key));
    names.push_back(key);
  }
  return names;
}

Status validateLocalRoutingNames(const importedProfileInventory& inv) {
  for (const auto& list : {&inv.proxies, &inv.proxyGroups}) {
    for (const auto& name : *list) {
      if (name.starts_with(kLocalRoutingNamespace)) {
        auto it = inv.targets.find(name);
        return Errorf("imported mihomo profile {} name {} occupies reserved {} namespace",
                      it == inv.targets.end() ? "" : it->second, base::Quote(name), kLocalRoutingNamespace);
      }
    }
  }
  for (const auto& list : {&inv.proxyProviderNames, &inv.ruleProviderNames}) {
    for (const auto& name : *list) {
      if (name.starts_with(kLocalRoutingNamespace)) {
        return Errorf("imported mihomo profile provider name {} occupies reserved {} namespace", base::Quote(name),
                      kLocalRoutingNamespace);
      }
    }
  }
  return {};
}

Status validateGroupNamespace(const yaml::YAMLNodePtr& raw) {
  yaml::YAMLNodePtr group = yaml::resolveAlias(raw);
  if (!group || group->kind != yaml::YAMLKind::kMapping) return {};
  yaml::YAMLNodePtr members = yaml::resolveAlias(yaml::mappingValue(group, "proxies"));
  if (!members || members->kind != yaml::YAMLKind::kSequence) return {};
  for (const auto& m : members->content) {
    const std::string* text = StringText(m);
    if (text && text->starts_with(kLocalRoutingNamespace)) {
      return Errorf("imported mihomo proxy group references reserved Nimbrel target {}", base::Quote(*text));
    }
  }
  return {};
}

Status validateRuleNamespace(const yaml::YAMLNodePtr& raw) {
  const std::string* text = StringText(raw);
  if (!text) return {};
  std::string_view target = RuleTarget(*text);
  if (target.starts_with(kLocalRoutingNamespace)) {
    return Errorf("imported mihomo rule references reserved Nimbrel target {}", base::Quote(target));
  }
  return {};
}

Status validateLocalRoutingNamespace(const std::map<std::string, yaml::YAMLNodePtr>& sections,
                                     const importedProfileInventory& inv) {
  NIMBREL_TRY(validateLocalRoutingNames(inv));
  yaml::YAMLNodePtr groups = yaml::resolveAlias(Section(sections, "proxy-groups"));
  if (groups && groups->kind == yaml::YAMLKind::kSequence) {
    for (const auto& raw : groups->content) NIMBREL_TRY(validateGroupNamespace(raw));
  }
  yaml::YAMLNodePtr rules = yaml::resolveAlias(Section(sections, "rules"));
  if (rules && rules->kind == yaml::YAMLKind::kSequence) {
    for (const auto& raw : rules->content) NIMBREL_TRY(validateRuleNamespace(raw));
  }
  return {};
}

namespace {

base::Error ExcessiveAliasing() { return base::New("yaml: document contains excessive aliasing"); }

// What alias expansion adds: every alias counts the expanded size of its anchored node, worked out
// once per node, so a bomb of nested aliases costs its written size, not its expanded one. Aliases may
// add the composer's own expansion budget, or as many nodes as the sections write themselves when
// that is more: a large profile that merges one anchored proxy into the next nine is not a bomb.
class AliasExpansion {
 public:
  Status Charge(const yaml::YAMLNodePtr& root) {
    if (!root) return {};
    written_++;
    std::vector<const yaml::YAMLNode*> stack{root.get()};
    while (!stack.empty()) {
      const yaml::YAMLNode* n = stack.back();
      stack.pop_back();
      if (n->kind == yaml::YAMLKind::kAlias) {
        yaml::YAMLNodePtr target = n->AliasTarget();
        if (!target) continue;
        Expanded e = NIMBREL_TRY(Expand(*target, 0));
        added_ += e.nodes;
        if (added_ > kHardLimit) return ExcessiveAliasing();
        continue;
      }
      written_ += n->content.size();
      for (auto it = n->content.rbegin(); it != n->content.rend(); ++it) {
        const yaml::YAMLNode* c = it->get();
        if (c && (!c->content.empty() || c->kind == yaml::YAMLKind::kAlias)) stack.push_back(c);
      }
    }
    return {};
  }

  // The own node of a section whose items are charged one at a time: Charge(section) is this and
  // Charge of each item.
  void Open() { written_++; }

  Status Finish() const {
    if (added_ > std::max(yaml::kMaxYAMLExpandedNodes, written_)) return ExcessiveAliasing();
    return {};
  }
  size_t Written() const { return written_; }
  void Absorb(const AliasExpansion& later) {
    written_ += later.written_;
    added_ += later.added_;
  }

 private:
  // No read tree writes more nodes than this, so no sum can pass it on an accepted profile; it stops
  // the count early and keeps every sum far from overflowing.
  static constexpr size_t kHardLimit = std::max(yaml::kMaxYAMLExpandedNodes, yaml::kMaxYAMLNodes);

  struct Expanded {
    size_t nodes = 0;
    int height = 0;  // levels below the node once expanded
    bool open = false;
  };

  base::Result<Expanded> Expand(const yaml::YAMLNode& node, int depth) {
    const yaml::YAMLNode* n = &node;
    if (n->kind == yaml::YAMLKind::kAlias) {
      yaml::YAMLNodePtr target = n->AliasTarget();
      if (!target) return Expanded{1, 0, false};
      n = target.get();
    }
    if (n->content.empty()) return Expanded{1, 0, false};
    // Only anchored nodes are reached more than once; the others need no memory.
    bool shared = !n->anchor.empty();
    if (shared) {
      auto it = sizes_.find(n);
      if (it != sizes_.end()) {
        if (it->second.open || depth + it->second.height > yaml::kMaxYAMLDepth) return ExcessiveAliasing();
        return it->second;
      }
      sizes_[n].open = true;
    }
    if (depth > yaml::kMaxYAMLDepth) return ExcessiveAliasing();
    Expanded e{1, 0, false};
    for (const auto& c : n->content) {
      if (!c) continue;
      Expanded sub = NIMBREL_TRY(Expand(*c, depth + 1));
      e.nodes += sub.nodes;
      e.height = std::max(e.height, sub.height + 1);
      if (e.nodes > kHardLimit) return ExcessiveAliasing();
    }
    if (shared) sizes_[n] = e;
    return e;
  }

  std::unordered_map<const yaml::YAMLNode*, Expanded> sizes_;
  size_t written_ = 0;
  size_t added_ = 0;
};

// Walks slots in document order, remembering which node each anchor name stands for at that point,
// as a reader of the output would.
class AnchorCarrier {
 public:
  void Carry(yaml::YAMLNodePtr& slot, int depth) {
    if (!slot) return;
    if (slot->kind == yaml::YAMLKind::kAlias) {
      yaml::YAMLNodePtr target = slot->AliasTarget();
      if (!target) return;
      auto it = current_.find(slot->value);
      if (it != current_.end() && it->second == target.get()) return;
      slot = std::move(target);
    }
    yaml::YAMLNode& n = *slot;
    if (!n.anchor.empty()) current_[n.anchor.str()] = &n;
    // Expansion was bounded before; this only stops trees built in code from looping.
    if (depth > 2 * yaml::kMaxYAMLDepth) return;
    for (auto& c : n.content) {
      if (Reaches(c)) Carry(c, depth + 1);
    }
  }

  // Whether carrying into the node that holds the slot goes on into it.
  static bool Reaches(const yaml::YAMLNodePtr& c) {
    return c && (!c->content.empty() || c->kind == yaml::YAMLKind::kAlias || !c->anchor.empty());
  }

 private:
  std::unordered_map<std::string, const yaml::YAMLNode*> current_;
};

// A null section ("proxies:", "rules: ~") reads as empty in the proxy core; it becomes an empty
// collection of the section's kind, so that checks and composition treat it as one.
bool IsNullScalar(const yaml::YAMLNodePtr& n) {
  return n && n->kind == yaml::YAMLKind::kScalar && n->tag == yaml::kNullTag;
}

yaml::YAMLNodePtr EmptySection(std::string_view name, const yaml::YAMLNode& null_node) {
  bool mapping = name == "hosts" || name == "proxy-providers" || name == "rule-providers";
  yaml::YAMLNodePtr n = mapping ? yaml::emptyNode(yaml::YAMLKind::kMapping, yaml::kMapTag) : yaml::emptyNode(yaml::YAMLKind::kSequence, yaml::kSeqTag);
  n->anchor = null_node.anchor;
  n->comments = null_node.comments;
  n->line = null_node.line;
  n->column = null_node.column;
  return n;
}

}  // namespace

struct importedAliasCheck::State {
  AliasExpansion count;
  AnchorCarrier carrier;
};

importedAliasCheck::importedAliasCheck() : s_(std::make_unique<State>()) {}
importedAliasCheck::~importedAliasCheck() = default;
importedAliasCheck::importedAliasCheck(importedAliasCheck&&) noexcept = default;
importedAliasCheck& importedAliasCheck::operator=(importedAliasCheck&&) noexcept = default;

Status importedAliasCheck::Charge(const yaml::YAMLNodePtr& node) { return s_->count.Charge(node); }
void importedAliasCheck::ChargeOpen() { s_->count.Open(); }
void importedAliasCheck::Carry(yaml::YAMLNodePtr& slot) { s_->carrier.Carry(slot, 0); }
void importedAliasCheck::CarryItem(yaml::YAMLNodePtr& slot) {
  if (AnchorCarrier::Reaches(slot)) s_->carrier.Carry(slot, 1);
}
size_t importedAliasCheck::Written() const { return s_->count.Written(); }
void importedAliasCheck::Absorb(const importedAliasCheck& later) { s_->count.Absorb(later.s_->count); }
Status importedAliasCheck::Finish() const { return s_->count.Finish(); }

Status checkAliasExpansion(const std::vector<yaml::YAMLNodePtr>& sections) {
  importedAliasCheck check;
  for (const auto& s : sections) NIMBREL_TRY(check.Charge(s));
  return check.Finish();
}

void carryAliasedAnchors(const std::vector<yaml::YAMLNodePtr*>& slots) {
  importedAliasCheck check;
  for (yaml::YAMLNodePtr* slot : slots) check.Carry(*slot);
}

yaml::YAMLNodePtr importedSectionValue(std::string_view name, const yaml::YAMLNodePtr& value) {
  return IsNullScalar(value) ? EmptySection(name, *value) : value;
}

Status importedItemChecks::Section(yaml::YAMLNodePtr& slot) {
  NIMBREL_TRY(aliases.Charge(slot));
  aliases.Carry(slot);
  return {};
}

void importedItemChecks::Open(std::string_view section) {
  aliases.ChargeOpen();
  streamed.emplace(section);
}

Status importedItemChecks::Item(std::string_view section, yaml::YAMLNodePtr& slot) {
  NIMBREL_TRY(aliases.Charge(slot));
  aliases.CarryItem(slot);
  if (section == "rules") {
    NIMBREL_TRY(rules.Item(slot));
    return validateRuleNamespace(slot);
  }
  if (section == "proxies") return collectNamedItem(slot, section, targets, proxies);
  if (section == "proxy-groups") {
    NIMBREL_TRY(collectNamedItem(slot, section, targets, proxyGroups));
    return validateGroupNamespace(slot);
  }
  return {};
}

bool importedItemChecks::Join(importedItemChecks&& later, std::string_view continues) {
  for (const auto& s : later.streamed) {
    if (streamed.contains(s) && s != continues) return false;
  }
  for (const auto& [name, section] : later.targets) {
    if (targets.contains(name)) return false;
  }
  targets.insert(later.targets.begin(), later.targets.end());
  proxies.insert(proxies.end(), later.proxies.begin(), later.proxies.end());
  proxyGroups.insert(proxyGroups.end(), later.proxyGroups.begin(), later.proxyGroups.end());
  aliases.Absorb(later.aliases);
  if (later.streamed.contains("rules")) rules = later.rules;
  streamed.insert(later.streamed.begin(), later.streamed.end());
  return true;
}

Status checkImportedProfileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto size = static_cast<uint64_t>(st.st_size);
  if (size <= yaml::kMaxYAMLInputBytes) return {};
  return Errorf("yaml: input of {} bytes exceeds the limit of {} bytes", size, yaml::kMaxYAMLInputBytes);
}

namespace {

bool IsMergeKey(const yaml::YAMLNodePtr& key) {
  return key && key->kind == yaml::YAMLKind::kScalar && key->tag == yaml::kMergeTag;
}

}  // namespace

// The core reads a provider after its merge keys are expanded and its alias keys resolved, so a
// "path" may come from any mapping merged into the provider, however deep. Every such "path" is
// visited, shadowed or not: which of several wins is the core reader's business, and a profile
// that hides a bad path behind a good one is refused rather than trusted to resolve our way. Each
// mapping and each value is visited once, so shared anchors cost nothing extra and a rewrite
// never applies twice.
Status visitProviderPaths(const yaml::YAMLNodePtr& section, const ProviderPathVisitor& visitor) {
  return visitProviderValues(section, "path", visitor);
}

Status visitProviderValues(const yaml::YAMLNodePtr& section, std::string_view field,
                           const ProviderPathVisitor& visitor) {
  if (!section) return {};
  yaml::YAMLNodePtr s = yaml::resolveAlias(section);
  if (!s || s->kind != yaml::YAMLKind::kMapping) return {};
  std::unordered_set<const yaml::YAMLNode*> seen_mappings, seen_values;
  std::vector<yaml::YAMLNodePtr> pending;
  const auto& c = s->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    std::string name = c[i] && c[i]->kind == yaml::YAMLKind::kScalar ? c[i]->value : "";
    pending.assign(1, yaml::resolveAlias(c[i + 1]));
    while (!pending.empty()) {
      yaml::YAMLNodePtr mapping = std::move(pending.back());
      pending.pop_back();
      if (!mapping || mapping->kind != yaml::YAMLKind::kMapping || !seen_mappings.insert(mapping.get()).second) {
        continue;
      }
      const auto& pc = mapping->content;
      std::vector<yaml::YAMLNodePtr> merged;
      for (size_t j = 0; j + 1 < pc.size(); j += 2) {
        yaml::YAMLNodePtr key = yaml::resolveAlias(pc[j]);
        if (IsMergeKey(key)) {
          yaml::YAMLNodePtr from = yaml::resolveAlias(pc[j + 1]);
          if (from && from->kind == yaml::YAMLKind::kSequence) {
            for (const auto& item : from->content) merged.push_back(yaml::resolveAlias(item));
          } else {
            merged.push_back(from);
          }
          continue;
        }
        if (!yaml::isStringScalar(key) || key->value != field) continue;
        yaml::YAMLNodePtr value = yaml::resolveAlias(pc[j + 1]);
        if (!yaml::isStringScalar(value)) return base::Errorf("provider {} must be a string", field);
        if (!seen_values.insert(value.get()).second) continue;
        if (visitor) NIMBREL_TRY(visitor(name, value));
      }
      // Depth first, in the order written.
      pending.insert(pending.end(), merged.rbegin(), merged.rend());
    }
  }
  return {};
}

// A provider's "path" is a file path whatever it contains; only its "url" may be a URL. So a value
// such as "x://../../etc/evil" is cleaned and checked like any other relative path.
Status checkProviderPath(std::string_view provider, std::string_view path) {
  if (path.empty()) return {};
  std::string clean = base::CleanPath(path);
  if (path[0] == '/' || clean == ".." || clean.starts_with("../")) {
    return Errorf("provider {} path {} must stay inside the profile folder", base::Quote(provider), base::Quote(path));
  }
  return {};
}

// The core, running as root, fetches a provider's "url" itself: a served profile must not point it at
// the Mac (its controller, the control service) or at what only the Mac's links reach (a metadata
// service at 169.254.169.254). Private networks stay allowed, since a user may host rule sets on a
// machine of the LAN or of the network upstream, which every device of the LAN reaches anyway. The
// host is read as the core's URL reader reads it (userinfo dropped, escapes undone) and a numeric
// host in any form the system's resolver accepts ("127.1", "2130706433") counts as that address.
// A name is left to the core's resolver, except the names that always mean this machine.
Status checkProviderURL(std::string_view provider, std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return Errorf("provider {} url {} must not lead to {}", base::Quote(provider), base::Quote(url), why);
  };
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? close : close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  auto hex = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string name;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      name.push_back(static_cast<char>(hex(host[i + 1]) * 16 + hex(host[i + 2])));
      i += 2;
    } else {
      name.push_back(host[i]);
    }
  }
  name = base::ToLowerASCII(name);
  if (size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  while (name.ends_with('.')) name.pop_back();
  if (name == "localhost" || name.ends_with(".localhost")) return refuse("the Mac itself");
  std::optional<base::IP> ip = base::ParseIP(name);
  if (in_addr loose{}; !ip && !name.empty() && ::inet_aton(name.c_str(), &loose) != 0)
    ip = base::IP::FromV4(ntohl(loose.s_addr));
  if (!ip) return {};
  switch (base::ReachOf(*ip)) {
    case base::AddressReach::kLocal:
      return refuse("the Mac itself or its links (a loopback, link-local or unspecified address)");
    case base::AddressReach::kNotPublic:
      return refuse("an address that is no host's (multicast, documentation or reserved)");
    case base::AddressReach::kPrivate:
    case base::AddressReach::kPublic:
      break;
  }
  return {};
}

Result<std::string> renderImportedDNSResolverFields(const yaml::YAMLNodePtr& root) {
  yaml::YAMLNodePtr dns = yaml::mappingValue(root, "dns");
  if (yaml::mappingValueIndex(root, "dns") < 0) return std::string(kDefaultDNSResolverFields);
  if (!dns || dns->kind != yaml::YAMLKind::kMapping) return base::New("dns must be a mapping");
  auto kept = yaml::mappingNode({});
  std::unordered_set<std::string> seen;
  bool has_nameserver = false;
  const auto& c = dns->content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (!yaml::isStringScalar(c[i]) || base::IsBlank(c[i]->value)) {
      return base::New("dns field name must be a non-empty string");
    }
    const std::string& key = c[i]->value;
    if (!seen.insert(key).second) return Errorf("duplicate dns field {}", base::Quote(key));
    if (isGatewayOwnedDNSField(key)) continue;
    if (key == "nameserver") has_nameserver = true;
    kept->content.push_back(c[i]);
    kept->content.push_back(c[i + 1]);
  }
  if (!has_nameserver) {
    kept->content.insert(kept->content.begin(),
                         {yaml::stringNode("nameserver"),
                          yaml::sequenceNode({yaml::stringNode("1.1.1.1"), yaml::stringNode("8.8.8.8")})});
  }
  // The fields are a text of their own: what they alias from elsewhere is carried into them.
  Status st = checkAliasExpansion({kept});
  if (!st.ok()) return base::Wrap(st.error(), "dns resolver fields");
  yaml::YAMLNodePtr slot = kept;
  carryAliasedAnchors({&slot});
  return yaml::encodeYAMLNode(kept);
}

namespace {

// The checks and the inventory of a profile's tree. `keys` is validateMappingKeys(root) and
// content_anchors what collectYAMLAnchors finds below each of root's content nodes, when the read has
// worked them out already (else empty); `bytes` is the text the tree stands for.
Result<importedProfile> checkImportedProfile(const yaml::YAMLNodePtr& root, const Status& keys,
                                             const std::vector<yaml::YAMLAnchorNames>& content_anchors,
                                             std::string_view bytes, importedItemChecks* items,
                                             std::string_view bytes_digest = {}) {
  importedProfile p;
  p.tree = root;

  std::unordered_set<std::string> seen;
  const auto& c = root->content;
  // What the read found tells whether the kept sections use aliases at all; most profiles do not.
  bool read_anchors = content_anchors.size() == c.size();
  bool kept_aliases = !read_anchors && !items;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (!yaml::isStringScalar(c[i]) || base::IsBlank(c[i]->value))
      return base::New("top-level key must be a non-empty string");
    const std::string& key = c[i]->value;
    if (!seen.insert(key).second) return Errorf("duplicate top-level section {}", base::Quote(key));
    if (isImportableProfileSection(key)) {
      p.sectionOrder.push_back(key);
      p.sections[key] = importedSectionValue(key, c[i + 1]);
      p.sectionKeys[key] = c[i];
      if (read_anchors && !content_anchors[i + 1].aliases.empty()) kept_aliases = true;
    }
  }
  if (!keys.ok()) return keys.error();
  if (items) NIMBREL_TRY(items->aliases.Finish());
  if (kept_aliases) {
    std::vector<yaml::YAMLNodePtr> sections;
    std::vector<yaml::YAMLNodePtr*> slots;
    for (const auto& name : p.sectionOrder) {
      sections.push_back(p.sections[name]);
      slots.push_back(&p.sections[name]);
    }
    NIMBREL_TRY(checkAliasExpansion(sections));
    carryAliasedAnchors(slots);
  }
  if (!p.sections.contains("rules")) return base::New("imported mihomo profile must contain a top-level rules section");
  auto streamed = [&](std::string_view name) { return items && items->streamed.contains(std::string(name)); };
  NIMBREL_TRY(streamed("rules") ? items->rules.Finish() : validateImportedRules(p.sections["rules"]));

  auto& inv = p.inventory;
  if (items) inv.targets = items->targets;
  for (auto [name, list] : {std::pair{"proxies", &inv.proxies}, std::pair{"proxy-groups", &inv.proxyGroups}}) {
    if (streamed(name)) {
      *list = std::string_view(name) == "proxies" ? items->proxies : items->proxyGroups;
    } else {
      *list = NIMBREL_TRY(collectNamedSequence(Section(p.sections, name), name, inv.targets));
    }
  }
  inv.proxyProviderNames =
      NIMBREL_TRY(collectNamedMapping(Section(p.sections, "proxy-providers"), "proxy-providers", inv.proxyProviders));
  inv.ruleProviderNames =
      NIMBREL_TRY(collectNamedMapping(Section(p.sections, "rule-providers"), "rule-providers", inv.ruleProviders));
  NIMBREL_TRY(validateLocalRoutingNamespace(p.sections, inv));

  for (std::string_view section : {"proxy-providers", "rule-providers"}) {
    Status st = visitProviderPaths(
        Section(p.sections, section),
        [](const std::string& name, const yaml::YAMLNodePtr& v) { return checkProviderPath(name, v->value); });
    if (st.ok()) {
      st = visitProviderValues(
          Section(p.sections, section), "url",
          [](const std::string& name, const yaml::YAMLNodePtr& v) { return checkProviderURL(name, v->value); });
    }
    if (!st.ok()) return base::Wrap(st.error(), section);
  }

  auto dns_text = renderImportedDNSResolverFields(root);
  if (!dns_text.ok()) return base::Wrap(dns_text.error(), "dns");
  p.dnsResolverFields = *dns_text;

  auto captured = captureDNSSource(root, bytes, bytes_digest);
  if (!captured.ok()) return captured.error();
  p.dnsSource = std::make_shared<dnsSourceMetadata>(std::move(captured->record));
  p.dnsSourceStored = captured->stored;

  auto retained = yaml::decodeSingleYAMLMapping(p.dnsResolverFields);
  if (!retained.ok()) return retained.error();
  NIMBREL_TRY(refreshDNSOrigins(*p.dnsSource, *retained, kOriginManaged, ""));
  p.dnsResolverTree = std::move(*retained);
  return p;
}

ImportedProfileInspection inspectionOf(importedProfile& p, const importedItemChecks* items) {
  ImportedProfileInspection in;
  in.Proxies = std::move(p.inventory.proxies);
  in.ProxyProviders = std::move(p.inventory.proxyProviderNames);
  in.ProxyGroups = std::move(p.inventory.proxyGroups);
  in.RuleProviders = std::move(p.inventory.ruleProviderNames);
  if (items && items->streamed.contains("rules")) {
    in.RuleCount = static_cast<int64_t>(items->rules.Count());
    in.TerminalMatch = items->rules.LastIsMatch();
  } else {
    yaml::YAMLNodePtr rules = p.sections["rules"];
    in.RuleCount = static_cast<int64_t>(rules->content.size());
    if (!rules->content.empty()) {
      auto [text, ok] = yaml::scalarStringValue(rules->content.back());
      in.TerminalMatch = ok && isTerminalMatchValue(text);
    }
  }
  if (!in.TerminalMatch) in.Warnings.push_back("rules do not end in terminal MATCH");
  return in;
}

}  // namespace

Result<importedProfile> parseImportedProfile(std::string_view bytes) {
  auto decoded = yaml::decodeSingleYAMLMappingCheckingKeys(bytes);
  if (!decoded.ok()) return decoded.error();
  return checkImportedProfile(decoded->root, decoded->keys, decoded->content_anchors, bytes, nullptr);
}

Result<importedProfile> checkImportedProfileItems(const yaml::YAMLMappingRead& read, std::string_view bytes,
                                                  importedItemChecks& items) {
  return checkImportedProfile(read.root, read.keys, {}, bytes, &items);
}

Result<ImportedProfileInspection> InspectImportedProfileItems(const yaml::YAMLNodePtr& root, const Status& keys,
                                                             std::string_view bytes, importedItemChecks& items,
                                                             std::string_view bytes_digest) {
  auto p = checkImportedProfile(root, keys, {}, bytes, &items, bytes_digest);
  if (!p.ok()) return p.error();
  return inspectionOf(*p, &items);
}

Result<ImportedProfileInspection> InspectImportedProfileTree(const yaml::YAMLNodePtr& root, std::string_view bytes,
                                                             std::string_view bytes_digest) {
  if (!root || root->kind != yaml::YAMLKind::kMapping) return base::New("top-level YAML must be a mapping");
  auto p = checkImportedProfile(root, yaml::validateMappingKeys(root), {}, bytes, nullptr, bytes_digest);
  if (!p.ok()) return p.error();
  return inspectionOf(*p, nullptr);
}

namespace {

thread_local ImportedProfileReuse* currentReuse = nullptr;

Result<importedProfile> parseImportedProfileFile(const std::string& path, const std::string& bytes) {
  auto p = parseImportedProfile(bytes);
  if (!p.ok()) return base::Wrap(p.error(), "parse imported mihomo profile");
  std::string dir = base::DirName(path);
  for (std::string_view section : {"proxy-providers", "rule-providers"}) {
    Status st = visitProviderPaths(Section(p->sections, section), [&](const std::string&, const yaml::YAMLNodePtr& v) {
      if (relativeProviderPath(v->value)) v->value = base::JoinPath({dir, v->value});
      return Status();
    });
    if (!st.ok()) return base::Wrap(st.error(), fmt::format("rewrite imported mihomo profile {}", section));
  }
  return p;
}

}  // namespace

ImportedProfileReuse::ImportedProfileReuse() : outer_(currentReuse) { currentReuse = this; }

ImportedProfileReuse::~ImportedProfileReuse() { currentReuse = outer_; }

Result<std::shared_ptr<const importedProfile>> readImportedProfile(const std::string& path) {
  // Refused from its size before a byte is read: reading first would cost twice its size.
  if (Status st = checkImportedProfileSize(path); !st.ok()) return base::Wrap(st.error(), "parse imported mihomo profile");
  auto bytes = base::ReadFile(path, yaml::kMaxYAMLInputBytes);
  if (!bytes.ok()) return base::Wrap(bytes.error(), "read imported mihomo profile");
  ImportedProfileReuse* reuse = currentReuse;
  if (reuse && reuse->parsed_ && reuse->path_ == path && reuse->bytes_ == *bytes) {
    reuse->reused_++;
    return reuse->parsed_;
  }
  auto p = parseImportedProfileFile(path, *bytes);
  if (!p.ok()) return p.error();
  std::shared_ptr<importedProfile> parsed = std::make_shared<importedProfile>(std::move(*p));
  if (reuse) {
    reuse->path_ = path;
    reuse->bytes_ = std::move(*bytes);
    reuse->parsed_ = parsed;
  }
  return parsed;
}

void rememberRenderedProbe(std::string_view rendered, std::string_view probe) {
  if (!currentReuse) return;
  currentReuse->rendered_.assign(rendered);
  currentReuse->renderedProbe_ = std::string(probe);
}

std::optional<std::string> renderedProbeFor(std::string_view text) {
  if (!currentReuse || !currentReuse->renderedProbe_ || currentReuse->rendered_ != text) return std::nullopt;
  return currentReuse->renderedProbe_;
}

Result<importedProfile> loadImportedProfile(const std::string& path) {
  std::shared_ptr<const importedProfile> p = NIMBREL_TRY(readImportedProfile(path));
  // A parse of its own is handed over as it is; a kept one is copied for the caller to change.
  if (p.use_count() == 1) return std::move(const_cast<importedProfile&>(*p));
  return copyImportedProfile(*p);
}

importedProfile copyImportedProfile(const importedProfile& profile) {
  importedProfile out = profile;
  out.dnsResolverTree = profile.dnsResolverTree ? yaml::cloneYAMLNode(profile.dnsResolverTree) : nullptr;
  if (profile.dnsSource) out.dnsSource = std::make_shared<dnsSourceMetadata>(*profile.dnsSource);
  // The composition changes a kept section only in its own node (items added, flow style cleared),
  // never an item of it: a section node of its own, over the same items, keeps the kept parse as it
  // was. A section node that carries an anchor is reached by aliases too, so that profile is copied
  // whole instead.
  bool anchored = false;
  for (const auto& [name, node] : profile.sections) anchored = anchored || (node && !node->anchor.empty());
  if (anchored) {
    std::vector<yaml::YAMLNodePtr> roots = {profile.tree};
    for (const auto& [name, node] : profile.sections) roots.push_back(node);
    std::vector<yaml::YAMLNodePtr> copies = yaml::cloneYAMLNodes(roots);
    out.tree = copies[0];
    size_t i = 1;
    for (auto& [name, node] : out.sections) node = copies[i++];
    return out;
  }
  for (auto& [name, node] : out.sections) {
    if (node) node = std::make_shared<yaml::YAMLNode>(*node);
  }
  return out;
}

Result<ImportedProfileInspection> InspectImportedProfile(std::string_view bytes) {
  auto p = parseImportedProfile(bytes);
  if (!p.ok()) return p.error();
  return inspectionOf(*p, nullptr);
}

yaml::YAMLNodePtr ensureImportedSection(importedProfile& profile, std::string_view name, yaml::YAMLKind kind,
                                  std::string_view tag) {
  std::string key(name);
  auto it = profile.sections.find(key);
  if (it != profile.sections.end()) return it->second;
  yaml::YAMLNodePtr node = yaml::emptyNode(kind, tag);
  profile.sections[key] = node;
  profile.sectionKeys[key] = yaml::stringNode(name);
  auto rules = std::find(profile.sectionOrder.begin(), profile.sectionOrder.end(), "rules");
  profile.sectionOrder.insert(rules, key);
  return node;
}

Result<std::string> renderImportedProfileSections(const importedProfile& profile) {
  auto root = yaml::mappingNode({});
  for (const auto& name : profile.sectionOrder) {
    auto s = profile.sections.find(name);
    if (s == profile.sections.end() || !s->second) continue;
    auto k = profile.sectionKeys.find(name);
    root->content.push_back(k != profile.sectionKeys.end() && k->second ? k->second : yaml::stringNode(name));
    root->content.push_back(s->second);
  }
  return yaml::encodeYAMLNode(root);
}

}  // namespace nimbrel::mihomo
