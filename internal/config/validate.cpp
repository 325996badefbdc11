/*
 * Checks a parsed configuration section by section and turns the first broken rule into a message
 * that names the key. validateConfig is the hub: the gateway and DHCP step comes first because it
 * works out the LAN scope that the device policy and Tailscale steps take as input. The small
 * helpers at the top test single values, either as a bool or as a Status that carries the key. The
 * loaders at the end differ in how much of this they run on the file they read.
 */
#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/load.h"

namespace nimbrel::config {

using base::Result;
using base::Status;

namespace {

std::string_view Trim(std::string_view s) { return TrimUnicodeSpace(s); }

// Text of white space alone counts as missing, so a required key set to "  " is reported as
// required.
bool Blank(std::string_view s) { return Trim(s).empty(); }

// Values that reach the generated dnsmasq configuration, the pf anchor, the proxy core's YAML or an
// HTTP header must stay on one line.
Status NoControl(std::string_view value, std::string_view key) {
  // Tabs and line breaks fail here too, while bytes from 128 up pass, so UTF-8 text gets through.
  if (hasControlChar(value)) return base::Errorf("{} must not contain control characters", key);
  return {};
}

// Texts that the proxy core reads back from its YAML configuration: YAML carries only UTF-8, and the
// escape that would stand for a stray byte reads back as another character.
Status PlainText(std::string_view value, std::string_view key) {
  NIMBREL_TRY(NoControl(value, key));
  if (!base::ValidUTF8(value)) return base::Errorf("{} must be valid UTF-8", key);
  return {};
}

// Interface names go unquoted into dnsmasq's options, pf rules and the core's configuration, where a
// space, a comma or a "#" would start another field, rule or comment.
Status InterfaceName(std::string_view value, std::string_view key) {
  // validInterfaceName would refuse control characters as well; testing them first gives the more
  // exact message.
  NIMBREL_TRY(NoControl(value, key));
  if (!validInterfaceName(value)) {
    return base::Errorf("{} must be an interface name of at most {} letters, digits, \".\", \"-\" or \"_\"", key,
                        kMaxInterfaceNameBytes);
  }
  return {};
}

// dnsmasq's lease time: seconds, or a number with one of its unit letters, or "infinite". Anything
// else would end its dhcp-range option in a field of the value's choosing.
bool ValidLeaseTime(std::string_view s) {
  if (s == "infinite") return true;
  // At most one unit letter is taken off: "12h" leaves "12", while "h" leaves nothing and "12hm"
  // leaves "12h", and the digit test below refuses both.
  if (!s.empty() && std::string_view("smhdwSMHDW").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A domain name as dnsmasq's domain option takes it: labels of letters, digits and hyphens; a comma
// would add an address range of the value's choosing.
bool ValidDomainName(std::string_view s) {
  if (s.size() > 253) return false;
  // One closing dot is allowed, so "home.lan." is checked as "home.lan"; a lone "." leaves nothing
  // and is refused on the next line.
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return false;
  for (std::string_view label : base::Split(s, '.')) {
    // The empty test has to come first, because front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// Gives the address as a number so that ranges can be compared; empty both for text that is no IP
// and for an IP without an IPv4 value.
std::optional<uint32_t> IPv4Value(std::string_view s) {
  auto ip = base::ParseIP(s);
  if (!ip) return std::nullopt;
  return ip->V4Uint();
}

// Checks the LAN address first, then the DHCP range against the LAN built from it. lan_out is
// written only on success, so a caller must not use it after a failure.
Status ValidateGatewayAndDHCP(const Config& cfg, lan::Scope& lan_out) {
  const GatewayConfig& g = cfg.Gateway;
  if (g.Mode != "isolated_lan" && g.Mode != "same_lan" && g.Mode != "same_wifi_dhcp") {
    return base::New("gateway.mode must be isolated_lan, same_lan, or same_wifi_dhcp");
  }
  if (Blank(g.Interface)) return base::New("gateway.interface is required");
  NIMBREL_TRY(InterfaceName(g.Interface, "gateway.interface"));
  if (Blank(g.UpstreamInterface)) return base::New("gateway.upstream_interface is required");
  NIMBREL_TRY(InterfaceName(g.UpstreamInterface, "gateway.upstream_interface"));
  if (!isIPv4Address(g.LANIP)) return base::New("gateway.lan_ip must be a valid IPv4 address");
  // A length of 0 passes because it stands for the default of 24; other values must lie within the
  // limits of lan::Scope.
  if (g.LANPrefixLen != 0 && (g.LANPrefixLen < lan::kMinPrefixLen || g.LANPrefixLen > lan::kMaxPrefixLen)) {
    return base::Errorf("gateway.lan_prefix_len must be between {} and {}", lan::kMinPrefixLen, lan::kMaxPrefixLen);
  }
  lan::Scope lan = NIMBREL_TRY(cfg.LANScope());
  if (!lan.UsableHost(cfg.LANIP())) {
    return base::Errorf("gateway.lan_ip must not be the {} network or broadcast address", lan.String());
  }

  const DHCPConfig& d = cfg.DHCP;
  // Binary, range and lease time matter only while DHCP is on; with it off, whatever they hold is
  // accepted. The domain and bypass values further down are checked either way.
  if (d.Enabled) {
    if (Blank(d.Binary)) return base::New("dhcp.binary is required");
    NIMBREL_TRY(NoControl(d.Binary, "dhcp.binary"));
    if (!isIPv4Address(d.RangeStart)) return base::New("dhcp.range_start must be a valid IPv4 address");
    if (!isIPv4Address(d.RangeEnd)) return base::New("dhcp.range_end must be a valid IPv4 address");
    if (Blank(d.LeaseTime)) return base::New("dhcp.lease_time is required");
    NIMBREL_TRY(NoControl(d.LeaseTime, "dhcp.lease_time"));
    if (!ValidLeaseTime(d.LeaseTime)) {
      return base::New("dhcp.lease_time must be a number of seconds, with m, h, d or w for minutes, hours, days or "
                       "weeks, or infinite");
    }
    auto start = base::ParseIP(d.RangeStart), end = base::ParseIP(d.RangeEnd);
    if (!lan.Contains(start) || !lan.Contains(end)) {
      return base::Errorf("dhcp.enabled requires the DHCP range to remain in gateway LAN {}", lan.String());
    }
    uint32_t s = *start->V4Uint(), e = *end->V4Uint();
    if (s > e) return base::New("dhcp.range_start must not be after dhcp.range_end");
    // Testing the two ends is enough: the range is in order and inside the LAN, whose network and
    // broadcast addresses are its lowest and highest, so neither can lie strictly between them.
    if (!lan.UsableHost(start) || !lan.UsableHost(end)) {
      return base::Errorf("the DHCP range must not include the {} network or broadcast address", lan.String());
    }
    uint32_t gw = *cfg.LANIP()->V4Uint();
    if (gw >= s && gw <= e) return base::New("gateway.lan_ip must not be inside the DHCP range");
  }
  // The domain reaches the core's DNS settings whether or not dnsmasq hands it out.
  NIMBREL_TRY(NoControl(d.Domain, "dhcp.domain"));
  if (!d.Domain.empty() && !ValidDomainName(d.Domain)) {
    return base::New("dhcp.domain must be a domain name of letters, digits and hyphens");
  }
  // These three are trimmed before they are checked, as a hand-written file may pad them; a line
  // break or tab among the trimmed white space is still refused.
  NIMBREL_TRY(NoControl(d.BypassGateway, "dhcp.bypass_gateway"));
  std::string_view bypass = Trim(d.BypassGateway);
  // Blank means no bypass gateway. The DNS list below has no such case: an entry in it must be an
  // address.
  if (!bypass.empty() && !isIPv4Address(bypass)) return base::New("dhcp.bypass_gateway must be a valid IPv4 address");
  for (const std::string& entry : d.BypassDNS) {
    NIMBREL_TRY(NoControl(entry, "dhcp.bypass_dns"));
    if (!isIPv4Address(Trim(entry))) {
      return base::Errorf("dhcp.bypass_dns entry {} must be a valid IPv4 address", base::Quote(entry));
    }
  }
  lan_out = lan;
  return {};
}

Status ValidateDNS(const DNSConfig& dns) {
  if (!isIPv4Address(dns.Listen)) return base::New("dns.listen must be a valid IPv4 address");
  if (dns.Port < 1 || dns.Port > 65535) return base::New("dns.port must be between 1 and 65535");
  NIMBREL_TRY(NoControl(dns.Upstream, "dns.upstream"));
  std::string_view up = Trim(dns.Upstream);
  if (up.empty()) return {};
  size_t hash = up.find('#');
  std::string_view host = up.substr(0, hash);
  const char* format = "dns.upstream must be an IPv4 address or IPv4#port";
  if (!isIPv4Address(host)) return base::New(format);
  if (hash == std::string_view::npos) return {};
  std::string_view port = up.substr(hash + 1);
  // A second "#" is a fault of form and gets the format message; a port out of range, such as 0 or
  // 70000, gets the port message below.
  if (port.find('#') != std::string_view::npos) return base::New(format);
  auto n = base::ParseInt(port);
  if (!n || *n < 1 || *n > 65535) return base::New("dns.upstream port must be between 1 and 65535");
  return {};
}

// Upper-case hex is refused, so a digest has one spelling and can be compared as plain text with
// what MihomoProfileDigest gives.
bool LowerSHA256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status ValidateMihomo(const Config& cfg) {
  const MihomoConfig& m = cfg.Mihomo;
  if (Blank(m.Binary)) return base::New("mihomo.binary is required");
  NIMBREL_TRY(NoControl(m.Binary, "mihomo.binary"));
  if (Blank(m.Config)) return base::New("mihomo.config is required");
  NIMBREL_TRY(NoControl(m.Config, "mihomo.config"));
  if (m.MixedPort < 1 || m.MixedPort > 65535) return base::New("mihomo.mixed_port must be between 1 and 65535");
  if (m.RedirPort < 0 || m.RedirPort > 65535) return base::New("mihomo.redir_port must be between 0 and 65535");
  // Together with the range test above, 0 is the only value that passes: 70000 gets the range
  // message, 7892 the one about macOS.
  if (m.RedirPort != 0) {
    return base::New("mihomo.redir_port is not supported on macOS; use transparent.mode: \"tun\"");
  }
  if (Blank(m.APIAddr)) return base::New("mihomo.api_addr is required");
  NIMBREL_TRY(PlainText(m.APIAddr, "mihomo.api_addr"));
  // There is no blank test here, so an empty secret is accepted.
  NIMBREL_TRY(PlainText(m.Secret, "mihomo.secret"));
  // The profile path and the three digests belong to imported mode. Managed mode refuses them when
  // set, so settings left over from an import must be cleared when the mode changes.
  if (m.ProfileMode == "managed") {
    if (!Blank(m.Profile)) return base::New("mihomo.profile requires mihomo.profile_mode: \"imported\"");
    if (!m.ProfileSourceDigest.empty() || !m.ProfileOverlayDigest.empty() || !m.ProfileCustomDNSDigest.empty()) {
      return base::New("mihomo profile composition digests require mihomo.profile_mode: \"imported\"");
    }
  } else if (m.ProfileMode == "imported") {
    if (Blank(m.Profile)) return base::New("mihomo.profile is required when mihomo.profile_mode is imported");
    NIMBREL_TRY(NoControl(m.Profile, "mihomo.profile"));
    // Each digest is optional: empty skips the format check. Whether a digest matches the file is
    // not tested here.
    if (!m.ProfileSourceDigest.empty() && !LowerSHA256(m.ProfileSourceDigest)) {
      return base::New("mihomo.profile_source_digest must be a lowercase SHA-256 digest");
    }
    if (!m.ProfileCustomDNSDigest.empty() && !LowerSHA256(m.ProfileCustomDNSDigest)) {
      return base::New("mihomo.profile_custom_dns_digest must be a lowercase SHA-256 digest");
    }
    if (!m.ProfileOverlayDigest.empty() && !LowerSHA256(m.ProfileOverlayDigest)) {
      return base::New("mihomo.profile_overlay_digest must be a lowercase SHA-256 digest");
    }
    if (cfg.UpstreamProxy.Enabled) {
      return base::New("upstream_proxy.enabled cannot be true when mihomo.profile_mode is imported");
    }
  } else {
    return base::New("mihomo.profile_mode must be managed or imported");
  }
  return {};
}

Status ValidatePFAndTransparent(const Config& cfg) {
  const PFConfig& pf = cfg.PF;
  if (Blank(pf.AnchorName)) return base::New("pf.anchor_name is required");
  NIMBREL_TRY(NoControl(pf.AnchorName, "pf.anchor_name"));
  if (pf.RedirectTCPTo < 0 || pf.RedirectTCPTo > 65535) {
    return base::New("pf.redirect_tcp_to must be between 0 and 65535");
  }
  // As with mihomo.redir_port, the range test above serves only the message; any port other than 0
  // is refused.
  if (pf.RedirectTCPTo != 0) {
    return base::New("pf.redirect_tcp_to is not supported on macOS; use transparent.mode: \"tun\"");
  }

  const TransparentConfig& t = cfg.Transparent;
  if (t.TUNIPv6 != "off" && t.TUNIPv6 != "auto" && t.TUNIPv6 != "always") {
    return base::New("transparent.tun_ipv6 must be off, auto, or always");
  }
  // Both "auto" and "always" need the tunnel and the packet broker. With "off", the broker binary
  // and its MTU are not looked at.
  if (t.TUNIPv6 != "off") {
    if (t.Mode != "tun") return base::Errorf("transparent.tun_ipv6 {} requires transparent.mode: \"tun\"", t.TUNIPv6);
    if (Blank(t.IPv6PacketBrokerBinary)) {
      return base::New("transparent.ipv6_packet_broker_binary is required when downstream IPv6 takeover is enabled");
    }
    NIMBREL_TRY(NoControl(t.IPv6PacketBrokerBinary, "transparent.ipv6_packet_broker_binary"));
    // 1280 is the smallest MTU that IPv6 allows on a link.
    if (t.IPv6PacketMTU < 1280 || t.IPv6PacketMTU > 9000) {
      return base::New("transparent.ipv6_packet_mtu must be between 1280 and 9000");
    }
  }
  if (t.Mode == "tun") {
    // macOS names its tunnel interfaces utun followed by a number. Only the prefix is tested here;
    // InterfaceName then limits the length and the characters of the rest.
    if (!t.TUNDevice.starts_with("utun")) return base::New("transparent.tun_device must start with utun on macOS");
    NIMBREL_TRY(InterfaceName(t.TUNDevice, "transparent.tun_device"));
    if (t.TUNStack != "system" && t.TUNStack != "gvisor" && t.TUNStack != "mixed") {
      return base::New("transparent.tun_stack must be system, gvisor, or mixed");
    }
  } else if (t.Mode != "off") {
    return base::New("transparent.mode must be off or tun");
  }

  const GatewayConfig& g = cfg.Gateway;
  // On a shared LAN the user has to confirm readiness by setting the flag. Inside, same_lan gets
  // its own message and whatever else SameLAN() covers is reported as same_wifi_dhcp, so a new
  // shared mode would need its own branch.
  if (t.IPv6Requested() && g.SameLAN() && !t.IPv6SharedL2Ready) {
    if (g.Mode == "same_lan") {
      return base::New(
          "transparent.tun_ipv6 in gateway.mode same_lan requires transparent.ipv6_shared_l2_ready: true after "
          "selected clients use the Nimbrel ULA, link-local default gateway, and DNS without a competing IPv6 "
          "default route");
    }
    return base::New(
        "transparent.tun_ipv6 in gateway.mode same_wifi_dhcp requires transparent.ipv6_shared_l2_ready: true after "
        "competing IPv6 RA/default routes have been removed from the shared LAN");
  }
  if (cfg.LocalSystemProxy.Enabled && t.Mode != "tun") {
    return base::New("local_system_proxy.enabled requires transparent.mode: \"tun\"");
  }
  // From here on t.Mode is "tun" or "off". The shared modes need the tunnel and each fixes DHCP
  // one way, off for same_lan and on for same_wifi_dhcp; isolated_lan may have it either way.
  if (g.SameLAN() && t.Mode != "tun") return base::Errorf("gateway.mode {} requires transparent.mode: \"tun\"", g.Mode);
  if (g.Mode == "same_lan" && cfg.DHCP.Enabled) return base::New("gateway.mode same_lan requires dhcp.enabled: false");
  if (g.Mode == "same_wifi_dhcp" && !cfg.DHCP.Enabled) {
    return base::New("gateway.mode same_wifi_dhcp requires dhcp.enabled: true");
  }
  return {};
}

}  // namespace

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // char may be signed, in which case a UTF-8 byte such as 0xC3 would be negative and count as
    // below 32 without this cast.
    auto b = static_cast<unsigned char>(c);
    return b < 32 || b == 127;
  });
}

bool validRuleToken(std::string_view s) {
  // Comparing with the trimmed text finds white space at either end, Unicode kinds included. Tabs
  // and line breaks further in are caught by the last line.
  if (s.empty() || Trim(s) != s) return false;
  for (char c : s) {
    if (c == ',' || c == ' ') return false;
  }
  return !hasControlChar(s);
}

bool validDomainRule(std::string_view s) {
  // Leaving out "/" and ":" keeps a URL, a path, a host with a port or an IPv6 address from
  // passing as a domain.
  return validRuleToken(s) && s.find('/') == std::string_view::npos && s.find(':') == std::string_view::npos;
}

bool validDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  // Lower case only, unlike ValidDomainName above: "Mac" is refused here.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool isIPv4Address(std::string_view s) { return IPv4Value(s).has_value(); }

bool validInterfaceName(std::string_view s) {
  if (s.empty() || s.size() > kMaxInterfaceNameBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

Status validateConfig(Config& cfg, bool device_policy) {
  lan::Scope lan;
  // Must stay first: lan is only default-constructed until this call fills it, and the steps below
  // rely on it.
  NIMBREL_TRY(ValidateGatewayAndDHCP(cfg, lan));
  if (device_policy) {
    // Has to come before both validateDevicePolicy and validateTailscale, since the latter looks
    // up device IDs in the bundle attached here.
    NIMBREL_TRY(PrepareDevicePolicy(cfg));
    NIMBREL_TRY(validateDevicePolicy(cfg, lan));
  }
  NIMBREL_TRY(ValidateDNS(cfg.DNS));
  NIMBREL_TRY(ValidateMihomo(cfg));
  NIMBREL_TRY(validateTailscale(cfg, lan, device_policy));
  NIMBREL_TRY(ValidatePFAndTransparent(cfg));
  NIMBREL_TRY(validateUpstreamProxy(cfg.UpstreamProxy));
  if (Blank(cfg.Runtime.Dir)) return base::New("runtime.dir is required");
  NIMBREL_TRY(NoControl(cfg.Runtime.Dir, "runtime.dir"));
  return {};
}

Status Validate(const Config& cfg) {
  // validateConfig changes the configuration it is given when it prepares the device policy;
  // working on a copy keeps that from the caller's const object.
  Config copy = cfg;
  return validateConfig(copy, true);
}

namespace {

Result<Config> LoadValidated(const std::string& path, bool device_policy) {
  Config cfg = NIMBREL_TRY(LoadEditable(path));
  // Runs ahead of validateConfig, so a failure to prepare the device policy is reported before any
  // gateway fault. It works on the cfg that is returned, which is how Load hands the bundle to its
  // caller.
  if (device_policy) NIMBREL_TRY(PrepareDevicePolicy(cfg));
  NIMBREL_TRY(validateConfig(cfg, device_policy));
  return cfg;
}

}  // namespace

// Apart from reading the file, only these two keys are tested, so a configuration with, say, an
// unknown gateway mode still loads. Callers must not take the other values as validated.
Result<Config> LoadRecovery(const std::string& path) {
  Config cfg = NIMBREL_TRY(LoadEditable(path));
  if (Blank(cfg.Runtime.Dir)) return base::New("runtime.dir is required");
  if (Blank(cfg.Mihomo.Config)) return base::New("mihomo.config is required");
  return cfg;
}

Result<Config> LoadRuntime(const std::string& path) { return LoadValidated(path, false); }

Result<Config> Load(const std::string& path) { return LoadValidated(path, true); }

Result<std::string> MihomoProfileDigest(const Config& cfg) {
  // Having no profile to hash is a success with an empty string, not an error. Otherwise the
  // outcome of hashing the file, failure included, goes straight to the caller.
  if (cfg.Mihomo.ProfileMode != "imported" || cfg.Mihomo.Profile.empty()) return std::string();
  return base::Sha256FileHex(cfg.Mihomo.Profile);
}

}  // namespace nimbrel::config
