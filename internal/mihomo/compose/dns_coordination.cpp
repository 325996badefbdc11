/*
 * Adds split DNS to the resolver fields: private domains get a nameserver-policy entry pointing at
 * the saved system resolvers and, depending on the filter mode, a fake-ip-filter entry.
 * coordinateDNSResolvers first refuses system resolvers, then converts the saved addresses,
 * collects the domains and edits the decoded tree. Until that editing starts, a successful return
 * hands back the input text itself, so its formatting survives when there is nothing to add.
 */
#include "internal/mihomo/compose/dns_coordination.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

// The fields that may name the core's "system" resolver, in checking order.
constexpr std::string_view kSystemCheckedFields[] = {
    "nameserver",        "default-nameserver", "fallback", "proxy-server-nameserver", "direct-nameserver",
    "nameserver-policy", "proxy-server-nameserver-policy",
};

bool IsSystemResolver(std::string_view text) {
  std::string t = base::ToLowerASCII(base::TrimSpace(text));
  return t == "system" || t.starts_with("system://") || t.starts_with("system#") || t == "dhcp://system";
}

// Walks scalars, lists and mappings below one field. The alias is resolved before the visited
// test, so the set holds real nodes: a list shared by several fields is checked once, and an alias
// that leads back to its own parent ends the walk. A missing field arrives as null and passes.
base::Status CheckNoSystemResolver(const yaml::YAMLNodePtr& node, std::set<const yaml::YAMLNode*>& visited) {
  yaml::YAMLNodePtr n = yaml::resolveAlias(node);
  if (!n || !visited.insert(n.get()).second) return {};
  if (n->IsScalar()) {
    if (IsSystemResolver(n->value)) {
      return base::New(
          "local_system_dns cannot use a mihomo system resolver; configure explicit DNS upstreams in the profile or "
          "disable local_system_dns.enabled");
    }
    return {};
  }
  if (n->IsSequence()) {
    for (const auto& item : n->content) NIMBREL_TRY(CheckNoSystemResolver(item, visited));
  } else if (n->IsMapping()) {
    // Starts at 1 to look at values alone. Policy keys are domain patterns, so a domain named
    // "system" is allowed.
    for (size_t i = 1; i < n->content.size(); i += 2) NIMBREL_TRY(CheckNoSystemResolver(n->content[i], visited));
  }
  return {};
}

bool InPrefix(const base::IP& ip, std::string_view cidr) {
  auto net = base::ParseCIDR(cidr);
  return net && net->Contains(ip);
}

// A saved resolver as a resolver entry; none when it is one never used; an error when it is not an
// IP address.
base::Result<std::optional<std::string>> ResolverEntry(const std::string& text, const config::Config& cfg) {
  std::string_view addr = text;
  std::string_view zone;
  size_t pct = addr.find('%');
  if (pct != std::string_view::npos) {
    zone = addr.substr(pct + 1);
    addr = addr.substr(0, pct);
  }
  // Judged after the zone is cut off, so a colon inside the zone cannot make an address look like
  // IPv6.
  bool v6 = addr.find(':') != std::string_view::npos;
  auto ip = base::ParseIP(addr);
  if (!ip || (pct != std::string_view::npos && (!v6 || zone.empty()))) {
    return base::Errorf("invalid original DNS server {}", base::Quote(text));
  }
  // Loopback and the listen address can lead back to this machine's own DNS service, which would
  // make a lookup loop. The listen comparison is on the whole text.
  if (ip->IsLoopback() || text == "114.114.114.114" || text == cfg.DNS.Listen) return std::optional<std::string>();
  if (!v6 && InPrefix(*ip, "198.18.0.0/16")) return std::optional<std::string>();
  if (v6 && InPrefix(*ip, "fdfe:dcba:9876::/64")) return std::optional<std::string>();
  if (!v6) return std::optional<std::string>(text);
  std::string escaped;
  for (char c : text) {
    if (c == '%') {
      escaped += "%25";
    } else {
      escaped += c;
    }
  }
  return std::optional<std::string>("udp://[" + escaped + "]:53");
}

std::string TrimDotsAndSpaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '.' || s[b] == ' ')) ++b;
  while (e > b && (s[e - 1] == '.' || s[e - 1] == ' ')) --e;
  return std::string(s.substr(b, e - b));
}

base::Result<std::vector<std::string>> PrivateDomains(const config::Config& cfg) {
  std::vector<std::string> domains = {"lan", "home.arpa", "10.in-addr.arpa", "168.192.in-addr.arpa",
                                      "d.f.ip6.arpa", "c.f.ip6.arpa"};
  for (int i = 16; i <= 31; ++i) domains.push_back(fmt::format("{}.172.in-addr.arpa", i));
  std::vector<std::string> candidates(cfg.LocalSystemDNS.Domains.begin(), cfg.LocalSystemDNS.Domains.end());
  candidates.push_back(cfg.DHCP.Domain);
  for (const auto& c : candidates) {
    std::string name = TrimDotsAndSpaces(base::ToLowerASCII(c));
    // "local" belongs to multicast DNS, and an empty name would give the bare key "+.".
    if (name.empty() || name == "local") continue;
    if (std::find(domains.begin(), domains.end(), name) != domains.end()) continue;
    // A comma would split the "DOMAIN-SUFFIX,...,real-ip" rule built from this name, so such
    // characters are refused instead of being written out.
    if (name.find_first_of("/,:* \n\r\t") != std::string::npos) {
      return base::Errorf("invalid private DNS domain {}", base::Quote(name));
    }
    domains.push_back(std::move(name));
  }
  return domains;
}

}  // namespace

base::Result<std::string> coordinateDNSResolvers(std::string_view fields, const config::Config& cfg) {
  if (!cfg.ManageSystemDNS()) return std::string(fields);
  yaml::YAMLNodePtr root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(fields));

  std::set<const yaml::YAMLNode*> visited;
  // Runs before the saved resolvers are looked at, so a system resolver is refused even when no
  // entry would be added.
  for (std::string_view field : kSystemCheckedFields) {
    NIMBREL_TRY(CheckNoSystemResolver(yaml::mappingValue(root, field), visited));
  }

  std::vector<std::string> entries;
  for (const auto& text : cfg.LocalSystemDNS.Resolvers) {
    auto entry = NIMBREL_TRY(ResolverEntry(text, cfg));
    if (entry) entries.push_back(std::move(*entry));
  }
  if (entries.empty()) return std::string(fields);

  std::vector<std::string> domains = NIMBREL_TRY(PrivateDomains(cfg));

  // dnsField appends a missing key, so the order of these two calls decides the order in the
  // output.
  yaml::YAMLNodePtr policy = dnsField(root, "nameserver-policy", yaml::YAMLKind::kMapping, yaml::kMapTag);
  if (!policy || !policy->IsMapping()) return base::New("nameserver-policy must be a mapping");
  yaml::YAMLNodePtr filter = dnsField(root, "fake-ip-filter", yaml::YAMLKind::kSequence, yaml::kSeqTag);
  if (!filter || !filter->IsSequence()) return base::New("fake-ip-filter must be a sequence");

  std::string mode = "blacklist";
  if (yaml::YAMLNodePtr m = yaml::mappingValue(root, "fake-ip-filter-mode")) mode = m->value;

  std::vector<yaml::YAMLNodePtr> filter_entries;
  for (const auto& domain : domains) {
    std::string key = "+." + domain;
    // A policy the profile already has for this domain keeps its resolvers; the filter entry below
    // is added regardless.
    if (yaml::mappingValueIndex(policy, key) < 0) {
      policy->content.push_back(dnsString(key));
      policy->content.push_back(dnsSequence(entries));
    }
    // In whitelist mode the list names what does get a fake IP, so adding private domains would do
    // the opposite of what is wanted. No branch handles it and the filter stays as it was.
    if (mode.empty() || mode == "blacklist") {
      filter_entries.push_back(dnsString(key));
    } else if (mode == "rule") {
      filter_entries.push_back(dnsString("DOMAIN-SUFFIX," + domain + ",real-ip"));
    }
  }
  // Placed ahead of the profile's entries, since in rule mode an earlier match decides.
  filter->content.insert(filter->content.begin(), filter_entries.begin(), filter_entries.end());
  return yaml::encodeYAMLNode(root);
}

}  // namespace nimbrel::mihomo
