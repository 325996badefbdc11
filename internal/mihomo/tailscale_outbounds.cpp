/*
 * Turns the Tailscale settings into two pieces of core configuration: the outbound entry and the
 * access rules. The entry needs the auth key or an existing state folder, and an error there ends
 * the rendering. The rules pair each permitted source with each Tailscale destination and then
 * reject the same destinations for everyone else. The core takes the first rule that matches, so
 * this order decides who gets access.
 */
#include "internal/mihomo/tailscale_outbounds.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/local_routing.h"

namespace nimbrel::mihomo {

namespace {

// A folder that is missing, unreadable or empty counts as having no identity; a single entry of
// whatever kind is enough. The error_code form reports a failed open without throwing.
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

}  // namespace

// Has three outcomes: a key, an empty optional when the key file is missing but the state folder
// has content, or an error.
base::Result<std::optional<std::string>> tailscaleAuthKey(const config::TailscaleConfig& ts) {
  auto data = base::ReadFile(ts.AuthKeyFile);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) {
      if (stateDirHasIdentity(ts.StateDir)) return std::optional<std::string>();
      return base::New("tailscale auth key is required before the first connection");
    }
    // A key file that exists but cannot be read is an error even when the state folder has
    // content.
    return base::Wrap(data.error(), "read tailscale auth key");
  }
  std::string_view key = base::TrimSpace(*data);
  // Blanks around the key are trimmed, so "abc" with a final newline gives "abc", while "abc def"
  // is refused.
  if (key.empty() || key.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::New("tailscale auth key file does not contain a valid key");
  }
  return std::optional<std::string>(std::string(key));
}

base::Result<std::string> renderManagedTailscaleProxy(const config::Config& cfg) {
  const auto& ts = cfg.Tailscale;
  // Returns before the key is looked at, so a missing key file does not matter while Tailscale is
  // disabled.
  if (!ts.Enabled) return std::string();
  auto key = NIMBREL_TRY(tailscaleAuthKey(ts));
  std::string out;
  out += "  - name: " + yamlQuote(kTailscaleProxyName) + "\n";
  out += "    type: tailscale\n";
  out += "    hostname: " + yamlQuote(ts.Hostname) + "\n";
  // Left out when the key is absent, which happens when the state folder already has content.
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

// Each source is a list of clauses that must all hold. Without a policy bundle no device is added,
// and local inbounds are added just with AllowMac.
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
      // A device can yield two separate sources: its IPv4 address, and, with IPv6 on and a MAC
      // known, its inbound user. Either one is enough to match.
      out.push_back({"SRC-IP-CIDR," + d.IPv4 + "/32"});
      if (sections.ipv6 && !d.MAC.empty()) out.push_back({"IN-USER," + DeviceInboundUser(d.ID)});
    }
  }
  return out;
}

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
  // Has to follow the permitting rules, or these would never be reached. Two sources and three
  // destinations give six permitting rules and three rejects; with no sources just the rejects
  // remain.
  for (const auto& dest : destinations) out.push_back(dest + ",REJECT");
  return out;
}

}  // namespace nimbrel::mihomo
