/*
 * Checks the Tailscale and upstream proxy sections, each passed over entirely while it is
 * disabled. validateTailscale takes names and the control URL first, then options that depend on
 * one another, then the CIDR lists, and last the allowed devices. It relies on work done before
 * the call: the LAN scope must be filled in, and with device_policy set the bundle must already be
 * attached. ParseURL and ValidateCIDRs do the harder parsing.
 */
#include <algorithm>
#include <cctype>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/load.h"

namespace nimbrel::config {

using base::Result;
using base::Status;

namespace {

// Counts code points; an invalid byte counts as one, as Go's utf8.RuneCountInString does.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte tells how long the sequence should be; a continuation byte on its own gets 1.
    size_t w = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    size_t j = 1;
    while (j < w && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
    // A complete sequence is skipped whole, a broken one by a single byte. C3 A9 counts once; C3
    // followed by "a" stops at j = 1, so C3 counts as one and "a" as the next.
    i += j == w ? w : 1;
  }
  return n;
}

// Host characters a URL may carry as they are (alphanumerics, unreserved and sub-delimiters, ":" and
// the brackets of an IPv6 literal); "%" starts an escape.
bool HostByteOK(unsigned char c) {
  // Bytes from 0x80 up pass, so a host name written in UTF-8 is accepted.
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// The scheme is in lower case, and an IPv6 host has lost its brackets. The path is not kept, as no
// check reads it.
struct URLParts {
  std::string scheme;
  bool has_userinfo = false;
  std::string host;  // without port
  std::string query;
  std::string fragment;
};

// Enough of a URL parser to tell an absolute http(s) URL with a host from anything else: refuses
// control characters, bad escapes, bad host characters and non-numeric ports, as Go's url.Parse does.
std::optional<URLParts> ParseURL(std::string_view s) {
  if (hasControlChar(s)) return std::nullopt;
  URLParts u;
  // The fragment is cut off before the query is sought, because a "?" after the "#" belongs to the
  // fragment.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  size_t colon = s.find(':');
  // A scheme has to begin with a letter. "example.com:8080" gets past this with "example.com" as
  // its scheme, and the caller then refuses it for not being http or https.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  for (size_t i = 0; i < colon; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = s.substr(colon + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return u;  // opaque or path-only: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" ends the user part, so an "@" inside a password does not end up in the host. The
  // flag is set even when nothing stands before the "@".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // Brackets are handled apart because the colons inside them are not port separators:
  // "[fd00::1]:8443" gives the host fd00::1 and the port 8443.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    // A zone after "%" is left out of the address test; its escape is still checked in the loop
    // below.
    if (!base::ParseIP(host.substr(0, host.find('%')))) return std::nullopt;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  // all_of is true for empty text, so a URL without a port passes.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  for (size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      // Both hex digits must lie within the host: in "a%4" i is 1 and i + 2 equals the size of 3,
      // so it is refused before host[i + 2] is read.
      if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        return std::nullopt;
      }
      i += 2;
    } else if (!HostByteOK(c)) {
      return std::nullopt;
    }
  }
  u.host = std::string(host);
  return u;
}

bool IsMulticast(const base::IP& ip) {
  if (auto v4 = ip.To4()) return ((*v4)[0] & 0xF0) == 0xE0;
  return ip.bytes[0] == 0xFF;
}

bool IsGlobalUnicast(const base::IP& ip) {
  if (auto v4 = ip.To4(); v4 && *v4 == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !ip.IsUnspecified() && !ip.IsLoopback() && !IsMulticast(ip) && !ip.IsLinkLocalUnicast();
}

// A prefix in canonical form: the IPv4 family for dotted text, IPv6 (IPv4-mapped included) for text
// with colons.
struct Prefix {
  base::IPNet net;
  bool is4 = false;
  std::string Canonical() const {
    std::string addr = net.ip.String();
    if (!is4 && net.ip.IsV4()) addr = "::ffff:" + addr;
    return addr + "/" + std::to_string(net.bits);
  }
  // Either contains the other's address.
  bool Overlaps(const Prefix& o) const {
    if (is4 != o.is4) return false;
    int bits = std::min(net.bits, o.net.bits);
    base::IPNet a{net.ip, bits, is4}, b{o.net.ip, bits, is4};
    return a.Network() == b.Network();
  }
};

std::optional<Prefix> ParsePrefix(std::string_view s) {
  auto net = base::ParseCIDR(s);
  if (!net) return std::nullopt;
  Prefix p{*net, s.substr(0, s.find('/')).find(':') == std::string_view::npos};
  if (!(p.net.Network() == p.net.ip)) return std::nullopt;
  return p;
}

Status ValidateCIDRs(const TextList& entries, std::string_view field, bool private_only, const lan::Scope& lan) {
  // Relies on lan.String() being a CIDR with the network address, so lan must come from gateway
  // settings that have passed their checks.
  Prefix lan_prefix = *ParsePrefix(lan.String());
  std::vector<Prefix> seen;
  for (const std::string& entry : entries) {
    std::string_view trimmed = TrimUnicodeSpace(entry);
    auto p = ParsePrefix(trimmed);
    // The entry must equal its own canonical printing, so a network has one accepted spelling.
    // Padding around it is allowed.
    if (!p || p->Canonical() != trimmed) {
      return base::Errorf("tailscale.{} entry {} must be a canonical IP CIDR", field, base::Quote(entry));
    }
    if (!IsGlobalUnicast(p->net.ip)) {
      return base::Errorf("tailscale.{} entry {} must be a unicast network", field, base::Quote(entry));
    }
    if (field == "peer_cidrs") {
      Prefix space = p->is4 ? *ParsePrefix("100.64.0.0/10") : *ParsePrefix("fd7a:115c:a1e0::/48");
      int host_bits = p->is4 ? 32 : 128;
      if (p->Overlaps(space) && p->net.bits != host_bits) {
        return base::Errorf(
            "tailscale.peer_cidrs entry {} must identify one exact Tailscale peer (/32 for IPv4 or /128 for IPv6); "
            "broad Tailnet address-space capture is not allowed",
            base::Quote(entry));
      }
    }
    if (private_only && !p->net.ip.IsPrivate()) {
      return base::Errorf("tailscale.{} entry {} must be a private IPv4/ULA subnet", field, base::Quote(entry));
    }
    if (p->is4 && p->Overlaps(lan_prefix)) {
      return base::Errorf("tailscale.{} entry {} overlaps the Nimbrel LAN {}", field, base::Quote(entry),
                          lan.String());
    }
    for (const Prefix& s : seen) {
      if (s.is4 == p->is4 && s.net.bits == p->net.bits && s.net.ip == p->net.ip) {
        return base::Errorf("tailscale.{} contains duplicate CIDR {}", field, base::Quote(entry));
      }
    }
    seen.push_back(*p);
  }
  return {};
}

}  // namespace

Status validateTailscale(const Config& cfg, const lan::Scope& lan, bool device_policy) {
  const TailscaleConfig& t = cfg.Tailscale;
  if (!t.Enabled) return {};
  if (TrimUnicodeSpace(t.DisplayName).empty() || hasControlChar(t.DisplayName)) {
    return base::New("tailscale.display_name must be a non-empty label without control characters");
  }
  // The proxy core reads these texts from YAML, which carries only UTF-8.
  if (!base::ValidUTF8(t.DisplayName)) return base::New("tailscale.display_name must be valid UTF-8");
  // The limit is in characters, not bytes: 64 times "é" passes at 128 bytes.
  if (RuneCount(t.DisplayName) > 64) return base::New("tailscale.display_name must not exceed 64 characters");
  if (!validDNSLabel(t.Hostname)) {
    return base::New("tailscale.hostname must be a DNS label using letters, numbers, and hyphens");
  }
  auto url = ParseURL(TrimUnicodeSpace(t.ControlURL));
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return base::New("tailscale.control_url must be an HTTP or HTTPS URL");
  }
  if (url->has_userinfo || !url->query.empty() || !url->fragment.empty()) {
    return base::New("tailscale.control_url must not contain credentials, query, or fragment");
  }
  if (TrimUnicodeSpace(t.AuthKeyFile).empty()) return base::New("tailscale.auth_key_file is required");
  if (hasControlChar(t.AuthKeyFile)) return base::New("tailscale.auth_key_file must not contain control characters");
  if (TrimUnicodeSpace(t.StateDir).empty()) return base::New("tailscale.state_dir is required");
  // The state folder is written into the proxy core's configuration.
  if (hasControlChar(t.StateDir)) return base::New("tailscale.state_dir must not contain control characters");
  if (t.ExitNodeAllowLANAccess && TrimUnicodeSpace(t.ExitNode).empty()) {
    return base::New("tailscale.exit_node_allow_lan_access requires tailscale.exit_node");
  }
  // Empty means no exit node, but the text is not trimmed first, so a value of spaces alone is
  // refused.
  if (!t.ExitNode.empty() && !validRuleToken(t.ExitNode)) {
    return base::New("tailscale.exit_node must not contain whitespace, commas, or control characters");
  }
  if (t.AllowAllDevices && !t.AllowedDevices.empty()) {
    return base::New("tailscale.allowed_devices must be empty when tailscale.allow_all_devices is true");
  }
  for (const std::string& suffix : t.MagicDNSSuffixes) {
    // "example.ts.net" passes; ".example.ts.net" and "*.example.ts.net" do not.
    if (!validDomainRule(suffix) || suffix.starts_with(".") || suffix.find('*') != std::string::npos) {
      return base::Errorf("tailscale.magic_dns_suffixes entry {} must be a domain suffix without wildcard",
                          base::Quote(suffix));
    }
  }
  // Peers may have public addresses; subnet routes must be private, which is what the third
  // argument asks for.
  NIMBREL_TRY(ValidateCIDRs(t.PeerCIDRs, "peer_cidrs", false, lan));
  NIMBREL_TRY(ValidateCIDRs(t.SubnetRoutes, "subnet_routes", true, lan));
  if (!t.SubnetRoutes.empty() && !t.AcceptRoutes) {
    return base::New("tailscale.subnet_routes requires tailscale.accept_routes: true");
  }
  // LoadRuntime attaches no bundle, so without this condition each configuration that grants
  // device access would fail there.
  if (device_policy) {
    const auto& bundle = cfg.DevicePolicy.Bundle;
    // Granting access to all devices needs the policy file just as a list does; with no access
    // granted, it may be absent.
    if ((t.AllowAllDevices || !t.AllowedDevices.empty()) && !bundle) {
      return base::New("tailscale device access requires device_policy.file");
    }
    if (bundle) {
      for (const std::string& id : t.AllowedDevices) {
        if (!validRuleToken(id)) {
          return base::Errorf("tailscale.allowed_devices entry {} is not a valid device ID", base::Quote(id));
        }
        if (!bundleHasDevice(*bundle, id)) {
          return base::Errorf("tailscale.allowed_devices references unknown or inactive device {}", base::Quote(id));
        }
      }
    }
  }
  return {};
}

Status validateUpstreamProxy(const UpstreamProxyConfig& p) {
  if (!p.Enabled) return {};
  if (TrimUnicodeSpace(p.Name).empty()) return base::New("upstream_proxy.name is required when upstream_proxy.enabled is true");
  std::string_view name = TrimUnicodeSpace(p.Name);
  // Compared after trimming, so a padded reserved name gets this message rather than the one about
  // white space. The second test reserves each name with that prefix.
  if (name == "nimbrel-egress" || name.starts_with("nimbrel/mac-")) {
    return base::New("upstream_proxy.name must differ from reserved Nimbrel proxy groups");
  }
  if (!validRuleToken(p.Name)) {
    return base::New("upstream_proxy.name must not contain whitespace, commas, or control characters");
  }
  if (p.Type != "http" && p.Type != "socks5") return base::New("upstream_proxy.type must be http or socks5");
  if (TrimUnicodeSpace(p.Server).empty()) {
    return base::New("upstream_proxy.server is required when upstream_proxy.enabled is true");
  }
  if (hasControlChar(p.Server)) return base::New("upstream_proxy.server must not contain control characters");
  if (!base::ValidUTF8(p.Server)) return base::New("upstream_proxy.server must be valid UTF-8");
  if (p.Port < 1 || p.Port > 65535) return base::New("upstream_proxy.port must be between 1 and 65535");
  // An empty match_domain fails too, since a rule token cannot be empty, so the key is required
  // without a check of its own.
  if (!validDomainRule(p.MatchDomain)) {
    return base::New("upstream_proxy.match_domain must be a domain without scheme, path, whitespace, or comma");
  }
  // Credentials are optional: empty ones pass both this test and the next.
  if (hasControlChar(p.Username) || hasControlChar(p.Password)) {
    return base::New("upstream_proxy credentials must not contain control characters");
  }
  if (!base::ValidUTF8(p.Username) || !base::ValidUTF8(p.Password)) {
    return base::New("upstream_proxy credentials must be valid UTF-8");
  }
  return {};
}

}  // namespace nimbrel::config
