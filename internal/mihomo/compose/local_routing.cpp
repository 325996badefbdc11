/*
 * Turns the configuration and an optional imported profile into the groups and rule strings that
 * steer the Mac's own traffic. buildLocalRoutingPolicy gathers the exits the global group can
 * offer, then asks localRoutingInbounds by which entries traffic can arrive. For each entry it
 * writes the local-destination rules ahead of the two mode rules, with localRoutingRule joining
 * the conditions into one string. The IPv6 prefix list is built once, on first use, and shared by
 * later calls.
 */
#include "internal/mihomo/compose/local_routing.h"

#include "internal/mihomo/compose/imported_profile.h"

namespace nimbrel::mihomo {

namespace {

// The proxy core's TUN IPv6 address; the TUN network and the Mac's TUN source derive from it.
constexpr std::string_view kTUNIPv6Address = "fdfe:dcba:9877::1/126";

}  // namespace

const std::vector<std::string>& localRoutingIPv6DestinationCIDRs() {
  static const std::vector<std::string> cidrs = [] {
    auto tun = base::ParseCIDR(kTUNIPv6Address);
    return std::vector<std::string>{"::1/128", tun ? tun->String() : "fdfe:dcba:9877::/126",
                                    "fdfe:dcba:9878::/64", "fe80::/10", "ff00::/8"};
  }();
  return cidrs;
}

std::string localRoutingHostPrefix(const base::IP& ip) {
  return ip.String() + (ip.IsV4() ? "/32" : "/128");
}

std::string localRoutingHostTUNIPv6Source() {
  auto tun = base::ParseCIDR(kTUNIPv6Address);
  return localRoutingHostPrefix(tun->ip);
}

bool IsLocalRoutingGroup(std::string_view name) { return name.starts_with(kLocalRoutingNamespace); }

localRoutingInbound localRoutingSystemTUNIPv6Inbound(std::string_view source) {
  return {{"IN-TYPE,TUN", "IN-NAME,DEFAULT-TUN", "SRC-IP-CIDR," + std::string(source)}, true};
}

std::vector<localRoutingInbound> localRoutingInbounds(const config::Config& cfg) {
  std::vector<localRoutingInbound> out;
  if (cfg.Transparent.TUNEnabled()) {
    // Entries with ipv6 false get no IP-CIDR6 rules from buildLocalRoutingPolicy.
    out.push_back({{"IN-TYPE,TUN", "SRC-IP-CIDR,198.18.0.1/32"}, false});
    if (cfg.Transparent.MacTUNIPv6Enabled()) {
      out.push_back(localRoutingSystemTUNIPv6Inbound(localRoutingHostTUNIPv6Source()));
    }
  }
  out.push_back({{"IN-TYPE,SOCKS/HTTP", "SRC-IP-CIDR,127.0.0.0/8"}, false});
  // The dotted form: IPv4-mapped text, which validation accepts, would make "/32" an IPv6 prefix
  // that holds every IPv4 source.
  auto lan_ip = cfg.LANIP();
  std::string mac = lan_ip && lan_ip->IsV4() ? lan_ip->String() : cfg.Gateway.LANIP;
  out.push_back({{"IN-TYPE,SOCKS/HTTP", "SRC-IP-CIDR," + mac + "/32"}, false});
  return out;
}

std::string localRoutingRule(const localRoutingInbound& inbound, std::string_view extra,
                             std::string_view target) {
  // Each condition can end with a comma because extra follows the last one. IN-TYPE,TUN with extra
  // NETWORK,TCP and target DIRECT gives "AND,((IN-TYPE,TUN),(NETWORK,TCP)),DIRECT".
  std::string out = "AND,(";
  for (const auto& cond : inbound.match) {
    out += '(';
    out += cond;
    out += "),";
  }
  out += '(';
  out += extra;
  out += ")),";
  out += target;
  return out;
}

localRoutingGeneratedPolicy buildLocalRoutingPolicy(const config::Config& cfg,
                                                    const importedProfile* profile) {
  std::vector<std::string> globalMembers;
  std::vector<std::string> providers;
  // An imported profile replaces the managed egress: UpstreamProxy is looked at only when profile
  // is null. The Tailscale exit below is added in either case.
  if (profile) {
    const auto& inv = profile->inventory;
    globalMembers.insert(globalMembers.end(), inv.proxies.begin(), inv.proxies.end());
    globalMembers.insert(globalMembers.end(), inv.proxyGroups.begin(), inv.proxyGroups.end());
    providers = inv.proxyProviderNames;
  } else if (cfg.UpstreamProxy.Enabled) {
    globalMembers.push_back("nimbrel-egress");
  }
  if (cfg.Tailscale.Enabled && !cfg.Tailscale.ExitNode.empty() && cfg.Tailscale.AllowMac) {
    globalMembers.push_back("nimbrel/tailscale-exit");
  }

  localRoutingGeneratedPolicy policy;
  // PASS comes first because a select group starts on its first entry when no saved choice exists.
  // UDP also needs REJECT, which SetLocalRouting selects when the global policy can't carry UDP.
  std::vector<std::string> tcp = {"PASS", "DIRECT"};
  std::vector<std::string> udp = {"PASS", "DIRECT", "REJECT"};
  // The global group and the entries naming it are added together, so the mode groups never refer
  // to a group that was not generated.
  if (!globalMembers.empty() || !providers.empty()) {
    policy.Groups.push_back(
        {std::string(kLocalRoutingGlobalGroup), std::move(globalMembers), std::move(providers)});
    tcp.emplace_back(kLocalRoutingGlobalGroup);
    udp.emplace_back(kLocalRoutingGlobalGroup);
  }
  policy.Groups.push_back({std::string(kLocalRoutingModeTCPGroup), std::move(tcp), {}});
  policy.Groups.push_back({std::string(kLocalRoutingModeUDPGroup), std::move(udp), {}});

  for (const auto& inbound : localRoutingInbounds(cfg)) {
    // The first matching rule wins, so local destinations must precede the NETWORK rules;
    // otherwise global mode would send LAN traffic to the proxy. An IPv4 entry yields 7 + 2 = 9
    // rules, an IPv6 one 7 + 5 + 2 = 14.
    for (std::string_view cidr : dedicatedLocalCIDRs) {
      policy.Rules.push_back(localRoutingRule(inbound, "IP-CIDR," + std::string(cidr), "DIRECT"));
    }
    if (inbound.ipv6) {
      for (const auto& cidr : localRoutingIPv6DestinationCIDRs()) {
        policy.Rules.push_back(localRoutingRule(inbound, "IP-CIDR6," + cidr, "DIRECT"));
      }
    }
    policy.Rules.push_back(localRoutingRule(inbound, "NETWORK,TCP", kLocalRoutingModeTCPGroup));
    policy.Rules.push_back(localRoutingRule(inbound, "NETWORK,UDP", kLocalRoutingModeUDPGroup));
  }
  return policy;
}

}  // namespace nimbrel::mihomo
