/*
 * Decides whether a composed profile may run under a gateway configuration.
 * ValidateCustomDNSCandidate takes the recorded document through the digest match, the
 * configuration preconditions, the DHCP name overlap and at last the alias walk; a disabled
 * document leaves right after the digest. Names are compared label by label from the right:
 * customOverlapsDHCP asks whether a pattern can meet the lease names, and customDomainRank how
 * closely a pattern fits one name, which AliasWalk uses to choose the entry to follow.
 * validateCustomDNSForwardingLoops works apart from the document, on the DNS fields themselves.
 */
#include "internal/mihomo/compose/custom_dns_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/dns_targets.h"

namespace nimbrel::mihomo {

namespace {

constexpr std::string_view kLANIPv6Gateway = "fdfe:dcba:9878::1";
// Shared by a whole walk and spent one per wildcard compared: 1000 names against 200 wildcards use
// it up exactly, and the next comparison fails.
constexpr int64_t kAliasBudget = 200000;
constexpr int kAliasMaxDepth = 64;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The pieces are views into s, so s must outlive them. An empty string gives one empty label,
// never an empty list.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('.', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// The pattern without its "+." and then one "." prefix.
std::string_view barePattern(std::string_view p) {
  if (p.starts_with("+.")) p.remove_prefix(2);
  if (p.starts_with(".")) p.remove_prefix(1);
  return p;
}

// A list or an address ends a chain; a string that is not an address names the next host to look
// up.
bool isAlias(const yaml::YAMLNodePtr& value) {
  return yaml::isStringScalar(value) && !base::ParseIP(value->value);
}

// Depth-first search over hosts entries. onPath_ holds the names being followed now and reveals
// cycles; verified_ holds names whose targets have all passed. The configuration is kept by
// reference and must outlive the walk.
class AliasWalk {
 public:
  AliasWalk(const yaml::YAMLNodePtr& all, const config::Config& cfg) : cfg_(cfg) {
    for (size_t i = 0; i + 1 < all->content.size(); i += 2) {
      // Keys are brought to the form of the visited names, so "NAS.Test." is found as "nas.test".
      std::string key = lowerASCII(all->content[i]->value);
      if (key.ends_with('.')) key.pop_back();
      auto value = yaml::resolveAlias(all->content[i + 1]);
      if (key.find_first_of("*+") != std::string::npos || key.starts_with(".")) {
        wildcards_.emplace_back(std::move(key), value);
      } else {
        // When two exact keys become equal after this, the later one wins; equal wildcards are
        // both kept.
        exact_[key] = value;
      }
    }
  }

  base::Status Visit(const std::string& name, int depth) {
    if (depth > kAliasMaxDepth || onPath_.contains(name)) {
      return base::Errorf("custom hosts alias cycle or excessive depth at {}", base::Quote(name));
    }
    // Applies to the names reached along the chain as well as to the first target, so an inherited
    // entry cannot lead a custom alias to a lease name.
    if (cfg_.DHCP.Enabled && customOverlapsDHCP(name, cfg_.DHCP.Domain)) {
      return base::Errorf("custom hosts alias {} overlaps DHCP lease names", base::Quote(name));
    }
    if (verified_.contains(name)) return base::Ok();
    onPath_.insert(name);
    // Takes the name off the path on every return, errors included. Without it, two hosts that
    // share one target would look like a cycle.
    struct Leave {
      std::set<std::string>& path;
      const std::string& name;
      ~Leave() { path.erase(name); }
    } leave{onPath_, name};

    std::vector<yaml::YAMLNodePtr> candidates;
    std::string best;
    if (auto it = exact_.find(name); it != exact_.end()) {
      candidates.push_back(it->second);
      // An exact key gets the highest rank a name can have. A wildcard can only tie with it, as
      // "+.a.b.c" does for "a.b.c" with "222".
      best = std::string(splitDots(name).size(), '2');
    }
    for (const auto& [pattern, value] : wildcards_) {
      if (--budget_ < 0) return base::New("custom hosts alias graph is too complex to verify");
      std::string rank = customDomainRank(pattern, name);
      if (rank.empty()) continue;
      // Ranks for one name have equal length, so text order compares them from the rightmost
      // label: "221" beats "220".
      if (rank > best) {
        best = rank;
        candidates = {value};
      } else if (rank == best) {
        // Tied entries are all followed, since nothing here picks a winner: "+.b.c" and ".b.c"
        // both rank "220" for "a.b.c".
        candidates.push_back(value);
      }
    }
    for (const auto& value : candidates) {
      if (!isAlias(value)) continue;
      // Inherited values may hold any text, so the target is checked here, and normalised so that
      // one name has one spelling in both sets.
      auto target = normalizeCustomDomain(value->value, false);
      if (!target.ok()) {
        return base::Errorf("custom hosts alias reaches unsupported inherited target {}",
                            base::Quote(value->value));
      }
      NIMBREL_TRY(Visit(*target, depth + 1));
    }
    verified_.insert(name);
    return base::Ok();
  }

 private:
  const config::Config& cfg_;
  std::map<std::string, yaml::YAMLNodePtr> exact_;
  std::vector<std::pair<std::string, yaml::YAMLNodePtr>> wildcards_;
  std::set<std::string> verified_;
  std::set<std::string> onPath_;
  int64_t budget_ = kAliasBudget;
};

}  // namespace

base::Status ValidateCustomDNSEntries(const config::Config& cfg) {
  std::string_view upstream = base::TrimSpace(cfg.DNS.Upstream);
  // An empty upstream counts as the managed one, and blanks around the value are ignored.
  if (!upstream.empty() && upstream != "127.0.0.1#1053") {
    return base::New("custom DNS requires the managed DNS upstream in Network settings");
  }
  if (!cfg.ManageSystemDNS()) {
    return base::New(
        "custom DNS requires TUN, automatic routing and Mac system DNS coordination in Network "
        "settings");
  }
  return base::Ok();
}

base::Status ValidateCustomDNSCandidate(std::string_view profile, const config::Config& cfg) {
  auto doc = NIMBREL_TRY(CustomDNSFromProfile(profile));
  // Compared before the enabled flag is read: a disabled document digests to "", so a
  // configuration that still expects a digest is refused too.
  if (CustomDNSDigest(doc) != cfg.Mihomo.ProfileCustomDNSDigest) {
    return base::New("custom DNS candidate metadata does not match the selected configuration");
  }
  if (!doc.Enabled) return base::Ok();
  NIMBREL_TRY(ValidateCustomDNSEntries(cfg));
  auto tree = NIMBREL_TRY(parseCustomDNS(doc.YAML));
  auto hosts = customValue(tree, "hosts");
  if (cfg.DHCP.Enabled) {
    auto dns = customValue(tree, "dns");
    // These three mappings have domain patterns as keys; an absent one is skipped.
    for (const auto& mapping : {hosts, customValue(dns, "nameserver-policy"),
                                customValue(dns, "proxy-server-nameserver-policy")}) {
      if (!mapping || mapping->kind != yaml::YAMLKind::kMapping) continue;
      for (size_t i = 0; i < mapping->content.size(); i += 2) {
        const std::string& key = mapping->content[i]->value;
        if (customOverlapsDHCP(key, cfg.DHCP.Domain)) {
          return base::Errorf("custom DNS domain {} overlaps DHCP single-label or {} lease names",
                              base::Quote(key), base::Quote(cfg.DHCP.Domain));
        }
      }
    }
  }
  // The walk needs the hosts of the whole profile, because a custom alias may land on an entry
  // that the document does not contain.
  auto root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(profile));
  return validateCustomAliasChains(customValue(root, "hosts"), hosts, cfg);
}

bool customOverlapsDHCP(std::string_view pattern, std::string_view domain) {
  std::string p = lowerASCII(pattern);
  std::string_view bare = barePattern(p);
  auto labels = splitDots(bare);
  bool dotted = p.starts_with(".");
  bool prefixed = dotted || p.starts_with("+.");
  // "nas", "*" and "+.nas" can each answer for a single-label name. ".nas" cannot, as it needs a
  // further label in front.
  if (labels.size() == 1 && !dotted) return true;
  std::string d(trimChars(lowerASCII(domain), ". "));
  if (d.empty()) return false;
  if (p.find('*') == std::string::npos && !prefixed) {
    // The added dot keeps whole labels apart: "x.mylan" is not within "lan".
    return bare == d || std::string_view(bare).ends_with("." + d);
  }
  auto dl = splitDots(d);
  // Without a prefix the label count is fixed, so "*.lan" cannot reach a three-label domain; a
  // prefixed pattern can grow to any length.
  if (labels.size() < dl.size() && !prefixed) return false;
  // Only the labels both sides have are compared, so "+.lan" meets "home.lan" on "lan" alone.
  for (size_t i = 0; i < labels.size() && i < dl.size(); ++i) {
    std::string_view pl = labels[labels.size() - 1 - i];
    if (pl != "*" && pl != dl[dl.size() - 1 - i]) return false;
  }
  return true;
}

std::string customDomainRank(std::string_view pattern, std::string_view name) {
  bool apex = pattern.starts_with("+.");
  bool suffix = apex || pattern.starts_with(".");
  auto labels = splitDots(barePattern(pattern));
  auto names = splitDots(name);
  if (names.size() < labels.size()) return "";
  // ".b.c" covers names below "b.c" but not "b.c" itself, which "+.b.c" does.
  if (suffix && !apex && names.size() == labels.size()) return "";
  if (!suffix && names.size() != labels.size()) return "";
  // rank[0] belongs to the rightmost label. For "+.c" and "a.b.c" the "c" sets a "2" and the other
  // two stay "0", giving "200".
  std::string rank(names.size(), '0');
  for (size_t i = 0; i < labels.size(); ++i) {
    std::string_view pl = labels[labels.size() - 1 - i];
    if (pl == "*") {
      rank[i] = '1';
    } else if (pl == names[names.size() - 1 - i]) {
      rank[i] = '2';
    } else {
      return "";
    }
  }
  return rank;
}

base::Status validateCustomAliasChains(const yaml::YAMLNodePtr& all, const yaml::YAMLNodePtr& custom,
                                       const config::Config& cfg) {
  if (!all || !custom || all->kind != yaml::YAMLKind::kMapping || custom->kind != yaml::YAMLKind::kMapping) {
    return base::Ok();
  }
  AliasWalk walk(all, cfg);
  // Only custom aliases start a walk, so a cycle among inherited entries that none of them reaches
  // is not reported. One walk serves all, carrying its verified names and budget along.
  for (size_t i = 0; i + 1 < custom->content.size(); i += 2) {
    const auto& value = custom->content[i + 1];
    if (!isAlias(value)) continue;
    NIMBREL_TRY(walk.Visit(value->value, 0));
  }
  return base::Ok();
}

namespace {

// The same address may be written in many ways ("fdfe:dcba:9878:0::1", "fdfe:dcba:9878::0001", a
// port of "0053"): addresses and ports are compared by value, names as lower-case text.
bool pointsAtGatewayDNS(std::string_view host, std::string_view targetPort, const config::Config& cfg) {
  auto number = [](std::string_view p) -> std::optional<int64_t> {
    // The limit of five digits keeps stoll within range, and leading zeros are accepted: "0053" is
    // 53.
    if (p.empty() || p.size() > 5 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoll(std::string(p));
  };
  auto got = number(targetPort);
  if (!got || *got != cfg.DNS.Port) return false;
  auto ip = base::ParseIP(host);
  for (std::string_view own : {std::string_view(cfg.DNS.Listen), std::string_view(cfg.Gateway.LANIP), kLANIPv6Gateway}) {
    if (ip) {
      if (auto mine = base::ParseIP(own); mine && *mine == *ip) return true;
    } else if (lowerASCII(host) == own) {
      return true;
    }
  }
  return false;
}

}  // namespace

base::Status validateCustomDNSForwardingLoops(std::string_view fields, const config::Config& cfg) {
  // Checked whatever produced the resolvers: a loop through the gateway's own DNS listener is as
  // broken when it comes from the subscription or the Mac's saved resolvers as from custom DNS.
  auto root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(fields));
  auto targets = NIMBREL_TRY(dnsTargets(root));
  for (const auto& target : targets) {
    const std::string& value = target.node->value;
    std::string scheme, host, targetPort;
    // A bare address means udp on port 53; only other spellings go through the address parser.
    if (auto ip = base::ParseIP(value)) {
      scheme = "udp";
      host = ip->String();
      targetPort = "53";
    } else {
      auto addr = parseDNSAddress(value);
      scheme = addr.scheme;
      host = addr.host;
      targetPort = addr.port;
    }
    if (scheme != "udp" && scheme != "tcp") continue;
    if (pointsAtGatewayDNS(host, targetPort, cfg)) {
      return base::Errorf(
          "{}: resolver {} points back to the managed gateway DNS and would create a forwarding loop",
          target.field, base::Quote(value));
    }
  }
  return base::Ok();
}

}  // namespace nimbrel::mihomo
