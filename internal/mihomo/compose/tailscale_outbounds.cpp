/*
 * Turns the Tailscale settings into profile text, YAML nodes and routing rules. The text writer
 * and the node writer both get the key from tailscaleAuthKey first and then put out the same
 * fields in the same order, so the two have to change together. Work on exit candidates has two
 * stages: the sections of the imported profile are replaced by alias-free copies, then the groups
 * are read and rewritten. Rules cross each source with each destination, and their order carries
 * the policy. No state is kept between calls; the imported profile handed in is what gets
 * modified.
 */
#include "internal/mihomo/compose/tailscale_outbounds.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/local_routing.h"

namespace nimbrel::mihomo {

namespace {

// Any entry in the folder counts as an identity; its name and content are not looked at. The
// error_code form keeps a missing or unreadable folder from throwing, and both then give false, as
// an empty folder does.
bool stateDirHasIdentity(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  return !ec && it != std::filesystem::directory_iterator();
}

std::string_view boolText(bool b) { return b ? "true" : "false"; }

// "IP-CIDR,<prefix>" for IPv4 (and for a text that is no prefix at all), "IP-CIDR6,<prefix>" for IPv6.
std::string cidrClause(const std::string& prefix) {
  auto net = base::ParseCIDR(prefix);
  if (net && !net->v4) return "IP-CIDR6," + prefix;
  return "IP-CIDR," + prefix;
}

// One budget for a whole profile, shared by its sections. Only nodes reached through an alias use
// it up, so a profile without aliases cannot hit it, however large it is.
constexpr int64_t kCandidateNodeLimit = 100000;

// The texts of a group's "name", "type" and "proxies", as far as it has them.
struct candidateGroup {
  std::string name;
  std::string type;
  std::vector<std::string> proxies;
  bool hasProxies = false;
};

base::Result<candidateGroup> readCandidateGroup(const yaml::YAMLNodePtr& node) {
  auto group = yaml::resolveAlias(node);
  if (!group || group->kind != yaml::YAMLKind::kMapping) {
    return base::Errorf("line {}: proxy group must be a mapping", group ? group->line : 0);
  }
  candidateGroup out;
  // Keys and values alternate in a mapping's content, hence the step of two; the bound keeps the
  // value at i + 1 inside the list.
  for (size_t i = 0; i + 1 < group->content.size(); i += 2) {
    auto [key, isKey] = yaml::scalarStringValue(group->content[i]);
    if (!isKey) continue;
    auto value = yaml::resolveAlias(group->content[i + 1]);
    if (key == "name" || key == "type") {
      if (!value || value->kind != yaml::YAMLKind::kScalar) {
        return base::Errorf("line {}: proxy group {} must be a string", value ? value->line : 0, key);
      }
      (key == "name" ? out.name : out.type) = value->value;
    } else if (key == "proxies") {
      out.hasProxies = true;
      if (!value || value->kind != yaml::YAMLKind::kSequence) {
        return base::Errorf("line {}: proxy group proxies must be a list of strings", value ? value->line : 0);
      }
      for (const auto& item : value->content) {
        auto member = yaml::resolveAlias(item);
        if (!member || member->kind != yaml::YAMLKind::kScalar) {
          return base::Errorf("line {}: proxy group proxies must be a list of strings",
                              member ? member->line : 0);
        }
        // The scalar's text is taken whatever its type, so an unquoted 123 becomes the member
        // "123".
        out.proxies.push_back(member->value);
      }
    }
  }
  return out;
}

// Deep copy that puts a separate copy of the target in place of each alias. path holds only the
// nodes between the root and the current one, so a list used by two groups is fine while a node
// that contains itself is an error. viaAlias stays true for everything below an alias: an alias to
// a list of three names costs 4, one for the list and three for the names.
base::Result<yaml::YAMLNodePtr> cloneTailscaleCandidateNode(const yaml::YAMLNodePtr& node,
                                                      std::set<const yaml::YAMLNode*>& path,
                                                      int64_t& remaining, bool viaAlias) {
  if (!node) return yaml::YAMLNodePtr();
  if (path.contains(node.get())) return base::New("recursive YAML alias is not supported");
  // Checked before anything is copied, so nested aliases that multiply each other stop at the
  // limit instead of filling memory first. With 1 left a node still passes; the next one brings
  // the count to -1 and fails.
  if (viaAlias && --remaining < 0) {
    return base::New("expanded YAML exceeds the Tailscale candidate node limit");
  }
  path.insert(node.get());
  // Takes the node off the path on every way out, errors included, so that a sibling may reach the
  // same target again.
  struct Leave {
    std::set<const yaml::YAMLNode*>& path;
    const yaml::YAMLNode* n;
    ~Leave() { path.erase(n); }
  } leave{path, node.get()};
  if (node->kind == yaml::YAMLKind::kAlias) {
    return cloneTailscaleCandidateNode(node->AliasTarget(), path, remaining, true);
  }
  auto copy = std::make_shared<yaml::YAMLNode>(*node);
  // The plain copy also took over the anchor, the alias and the pointers to the children. Kept
  // anchors would be defined once per copy, and shared children would let a change to one group
  // show in another.
  copy->anchor = yaml::YAMLText();
  copy->alias.reset();
  copy->content.clear();
  copy->content.reserve(node->content.size());
  for (const auto& child : node->content) {
    copy->content.push_back(NIMBREL_TRY(cloneTailscaleCandidateNode(child, path, remaining, viaAlias)));
  }
  return copy;
}

// Without a key the "auth-key" field is left out, not written empty. Values from the settings are
// quoted so that a hostname such as 123 or true stays a string.
yaml::YAMLNodePtr tailscaleProxyNode(const config::TailscaleConfig& ts, const std::optional<std::string>& key) {
  std::vector<yaml::YAMLNodePtr> c = {
      yaml::stringNode("name"), yaml::quotedStringNode(kTailscaleProxyName),
      yaml::stringNode("type"), yaml::stringNode("tailscale"),
      yaml::stringNode("hostname"), yaml::quotedStringNode(ts.Hostname),
  };
  if (key) {
    c.push_back(yaml::stringNode("auth-key"));
    c.push_back(yaml::quotedStringNode(*key));
  }
  for (auto& n : std::vector<yaml::YAMLNodePtr>{
           yaml::stringNode("control-url"), yaml::quotedStringNode(ts.ControlURL),
           yaml::stringNode("state-dir"), yaml::quotedStringNode(ts.StateDir),
           yaml::stringNode("ephemeral"), yaml::boolNode(false),
           yaml::stringNode("udp"), yaml::boolNode(true),
           yaml::stringNode("accept-routes"), yaml::boolNode(ts.AcceptRoutes)}) {
    c.push_back(std::move(n));
  }
  if (!ts.ExitNode.empty()) {
    c.push_back(yaml::stringNode("exit-node"));
    c.push_back(yaml::quotedStringNode(ts.ExitNode));
    c.push_back(yaml::stringNode("exit-node-allow-lan-access"));
    c.push_back(yaml::boolNode(ts.ExitNodeAllowLANAccess));
  }
  return yaml::mappingNode(std::move(c));
}

}  // namespace

// The state folder matters only when the key file is missing. A file that exists but is blank or
// malformed is an error even if an identity is saved.
base::Result<std::optional<std::string>> tailscaleAuthKey(const config::TailscaleConfig& ts) {
  auto data = base::ReadFile(ts.AuthKeyFile);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) {
      if (stateDirHasIdentity(ts.StateDir)) return std::optional<std::string>();
      return base::New("tailscale auth key is required before the first connection");
    }
    return base::Wrap(data.error(), "read tailscale auth key");
  }
  std::string_view key = base::TrimSpace(*data);
  // The ends are already trimmed, so whitespace found here lies inside the text: "two words" is
  // refused, and so are two keys on separate lines.
  if (key.empty() || key.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::New("tailscale auth key file does not contain a valid key");
  }
  return std::optional<std::string>(std::string(key));
}

base::Result<std::string> renderManagedTailscaleProxy(const config::Config& cfg) {
  const auto& ts = cfg.Tailscale;
  // Returns before the key is looked for, so a disabled Tailscale needs no key file.
  if (!ts.Enabled) return std::string();
  auto key = NIMBREL_TRY(tailscaleAuthKey(ts));
  std::string out;
  // The dash sits at two spaces and the fields at four; a field at another depth would no longer
  // belong to this list item.
  out += "  - name: " + yamlQuote(kTailscaleProxyName) + "\n";
  out += "    type: tailscale\n";
  out += "    hostname: " + yamlQuote(ts.Hostname) + "\n";
  if (key) out += "    auth-key: " + yamlQuote(*key) + "\n";
  out += "    control-url: " + yamlQuote(ts.ControlURL) + "\n";
  out += "    state-dir: " + yamlQuote(ts.StateDir) + "\n";
  out += "    ephemeral: false\n";
  out += "    udp: true\n";
  out += "    accept-routes: " + std::string(boolText(ts.AcceptRoutes)) + "\n";
  if (!ts.ExitNode.empty()) {
    out += "    exit-node: " + yamlQuote(ts.ExitNode) + "\n";
    out += "    exit-node-allow-lan-access: " + std::string(boolText(ts.ExitNodeAllowLANAccess)) + "\n";
  }
  return out;
}

base::Status appendImportedTailscaleProxy(importedProfile& profile, const config::Config& cfg) {
  if (!cfg.Tailscale.Enabled) return base::Ok();
  // The key is resolved before the profile is touched, so a key error leaves the profile as it
  // was.
  auto key = NIMBREL_TRY(tailscaleAuthKey(cfg.Tailscale));
  auto proxies = ensureImportedSection(profile, "proxies", yaml::YAMLKind::kSequence, "!!seq");
  // An imported list may be written inline as [...]. Clearing this one bit puts it in block form
  // and keeps its other style bits.
  proxies->style &= static_cast<uint8_t>(~yaml::yamlstyle::kFlow);
  proxies->content.push_back(tailscaleProxyNode(cfg.Tailscale, key));
  return base::Ok();
}

base::Status appendImportedTailscaleExitCandidates(importedProfile& profile,
                                                   const config::Config& cfg) {
  if (!cfg.Tailscale.Enabled || cfg.Tailscale.ExitNode.empty()) return base::Ok();
  // contains() is used because operator[] would insert an empty section into a profile that has no
  // groups.
  if (!profile.sections.contains("proxy-groups")) return base::Ok();
  // A proxy list shared through an anchor must gain the exit group once per group, not once for
  // all of them: expand the aliases of every section first.
  int64_t remaining = kCandidateNodeLimit;
  // Sections other than the groups are expanded too: the copies lose their anchors, so an alias
  // left elsewhere would name an anchor that is gone. The path starts afresh for each section, the
  // budget does not.
  for (auto& [name, node] : profile.sections) {
    std::set<const yaml::YAMLNode*> path;
    auto copy = cloneTailscaleCandidateNode(node, path, remaining, false);
    if (!copy.ok()) {
      return base::Wrap(copy.error(), fmt::format("prepare Tailscale Exit Node candidates in {}", name));
    }
    node = std::move(copy).value();
  }
  auto groups = profile.sections["proxy-groups"];
  if (!groups || groups->kind != yaml::YAMLKind::kSequence) return base::Ok();
  for (const auto& item : groups->content) {
    auto group = readCandidateGroup(item);
    if (!group.ok()) return base::Wrap(group.error(), "read proxy group for Tailscale Exit Node candidates");
    // The exit group must not become a member of itself, and a group that already lists it is
    // skipped, so a second run adds nothing.
    if (group->type != "select" || IsLocalRoutingGroup(group->name) ||
        group->name.starts_with("device/") || group->name == kTailscaleExitGroupName ||
        std::find(group->proxies.begin(), group->proxies.end(), kTailscaleExitGroupName) !=
            group->proxies.end()) {
      continue;
    }
    // The list is rebuilt from the texts with the exit group last: A, B becomes A, B,
    // nimbrel/tailscale-exit. The first member, on which a select group starts by default, thus
    // stays the same.
    std::vector<yaml::YAMLNodePtr> members;
    for (const auto& p : group->proxies) members.push_back(yaml::quotedStringNode(p));
    members.push_back(yaml::quotedStringNode(kTailscaleExitGroupName));
    auto target = yaml::resolveAlias(item);
    yaml::setPreparedField(target, "proxies", yaml::sequenceNode(std::move(members)));
  }
  return base::Ok();
}

// The clauses within one source must all hold, while the sources are alternatives to each other.
// Without a policy bundle there are no device sources. Enabled is not checked here but in
// renderTailscaleRules.
std::vector<tailscaleRuleSource> tailscaleRuleSources(const config::Config& cfg,
                                                      const policySections& sections) {
  std::vector<tailscaleRuleSource> out;
  const auto& ts = cfg.Tailscale;
  if (ts.AllowMac) {
    for (auto& inbound : localRoutingInbounds(cfg)) out.push_back(std::move(inbound.match));
  }
  if (sections.bundle) {
    const auto& allowed = ts.AllowedDevices.items();
    for (const auto& d : sections.bundle->Compiled.Devices) {
      if (!ts.AllowAllDevices && std::find(allowed.begin(), allowed.end(), d.ID) == allowed.end()) {
        continue;
      }
      out.push_back({"SRC-IP-CIDR," + d.IPv4 + "/32"});
      // Added as a source of its own, not as a second clause, because traffic would otherwise have
      // to match the IPv4 address and the inbound user at once.
      if (sections.ipv6 && !d.MAC.empty()) out.push_back({"IN-USER," + DeviceInboundUser(d.ID)});
    }
  }
  return out;
}

// Each clause closes its own bracket and opens the next, so the last one opened takes the
// destination: clauses A and B with destination D give "AND,((A),(B),(D)),nimbrel/tailscale". With
// an empty source the destination would be the sole condition.
std::string renderTailscaleAccessRule(const tailscaleRuleSource& source,
                                      std::string_view destination) {
  std::string out = "AND,((";
  for (const auto& clause : source) {
    out += clause;
    out += "),(";
  }
  out += destination;
  out += ")),";
  out += kTailscaleProxyName;
  return out;
}

// Two sources and three destinations give 2 * 3 + 3 = 9 rules. With no source at all only the
// rejecting ones remain.
std::vector<std::string> renderTailscaleRules(const config::Config& cfg,
                                              const policySections& sections) {
  std::vector<std::string> out;
  const auto& ts = cfg.Tailscale;
  if (!ts.Enabled) return out;
  std::vector<std::string> destinations;
  for (const auto& suffix : ts.MagicDNSSuffixes) destinations.push_back("DOMAIN-SUFFIX," + suffix);
  for (const auto& p : ts.PeerCIDRs) destinations.push_back(cidrClause(p));
  for (const auto& p : ts.SubnetRoutes) destinations.push_back(cidrClause(p));
  for (const auto& source : tailscaleRuleSources(cfg, sections)) {
    for (const auto& dest : destinations) out.push_back(renderTailscaleAccessRule(source, dest));
  }
  // These must come last: the core takes the first rule that matches, so a REJECT placed earlier
  // would also stop the allowed sources.
  for (const auto& dest : destinations) out.push_back(dest + ",REJECT");
  return out;
}

}  // namespace nimbrel::mihomo
