/*
 * Tells the Mac's own connections from those of LAN devices by a few metadata texts.
 * connectionFacts::Of trims or normalises those texts once, and the predicates then compare plain
 * strings, so both sides of an address comparison must come out of the same canonical form.
 * newGatewayLocalIdentity gathers the addresses that count as the Mac's, and
 * gatewayLocalIdentity::matches holds the facts against them. fetchGatewayLocalIdentity runs the
 * whole path for one snapshot; nothing is kept between calls.
 */
#include "internal/base/netaddr.h"
#include "internal/controlapi/devices/traffic.h"
#include "internal/device/policy.h"
#include "internal/lan/scope.h"

namespace nimbrel::controlapi {
namespace {

constexpr std::string_view kSystemTUNInbound = "DEFAULT-TUN";
constexpr std::string_view kPacketInbound = "nimbrel-ipv6";
constexpr std::string_view kDeviceUserPrefix = "device:";

// Whatever To4 accepts is rebuilt from its four bytes, so an address has one text however it was
// written, and set lookups can compare strings.
std::string canonicalIP(const base::IP& ip) {
  if (auto v4 = ip.To4()) return base::IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).String();
  return ip.String();
}

// The host of "host:port" or "[host]:port" as net.SplitHostPort gives it; the whole text when it is
// neither (without building the error that function would return).
std::string_view hostOfHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return s;
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon || s.find('[', 1) != std::string_view::npos) return s;
    return s.substr(1, end - 1);
  }
  std::string_view host = s.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return s;
  return host;
}

}  // namespace

std::string normalizeTrafficMAC(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (auto mac = device::normalizedMAC(trimmed)) return *mac;
  return base::ToLowerASCII(trimmed);
}

std::string normalizeTrafficIP(std::string_view text) {
  std::string_view h = hostOfHostPort(base::TrimSpace(text));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  // The zone goes before parsing: "[fe80::1%en0]:443" has become "fe80::1%en0" here and ends as
  // "fe80::1".
  if (size_t zone = h.rfind('%'); zone != std::string_view::npos) h = h.substr(0, zone);
  auto ip = base::ParseIP(h);
  if (!ip) return "";
  return canonicalIP(*ip);
}

bool sameLANSourceIPv4(std::string_view address, std::string_view gateway, int prefixLen) {
  auto ip = base::ParseIP(base::TrimSpace(address));
  if (!ip || !ip->To4()) return false;
  auto scope = lan::NewScope(base::TrimSpace(gateway), prefixLen);
  if (!scope) return false;
  auto v4 = *ip->To4();
  if (v4 == scope->Gateway) return false;
  return scope->UsableHost(ip);
}

bool isLoopbackIP(std::string_view text) {
  auto ip = base::ParseIP(text);
  return ip && ip->IsLoopback();
}

std::string metadataString(const mihomo::ConnectionMetadata& metadata, std::string_view key) {
  std::string value = metadata.String(key);
  std::string_view trimmed = base::TrimSpace(value);
  // trimmed points into value, so the shorter text must be copied out before value goes away.
  if (trimmed.size() == value.size()) return value;
  return std::string(trimmed);
}

namespace {

std::string transportOfType(std::string_view rawType) {
  std::string type = base::ToLowerASCII(rawType);
  if (type == "tun") return "tun";
  if (type == "http" || type == "https" || type == "mixed" || type == "socks" || type == "socks4" ||
      type == "socks5")
    return "explicit_proxy";
  return "other";
}

// Also true for an empty text; callers rule that out first.
bool isIPv4Text(const std::string& normalized) { return normalized.find(':') == std::string::npos; }

}  // namespace

connectionFacts connectionFacts::Of(const mihomo::Connection& c) {
  connectionFacts f;
  f.source = normalizeTrafficIP(metadataString(c.Metadata, "sourceIP"));
  f.transport = transportOfType(metadataString(c.Metadata, "type"));
  f.inboundName = metadataString(c.Metadata, "inboundName");
  f.inboundUser = metadataString(c.Metadata, "inboundUser");
  return f;
}

bool connectionFacts::systemTUN() const { return transport == "tun" && inboundName == kSystemTUNInbound; }

// Either mark is enough: the packet listener's name, or a user starting with "device:" on whatever
// inbound.
bool connectionFacts::downstream() const {
  return inboundName == kPacketInbound || inboundUser.starts_with(kDeviceUserPrefix);
}

// Stricter than downstream(): listener, TUN type, IPv6 source and user prefix must all agree. The
// user "device:dev10" yields "dev10".
std::string connectionFacts::packetDevice() const {
  // A normalised IPv6 address always holds a colon, an IPv4 one never does.
  if (inboundName != kPacketInbound || transport != "tun" || source.empty() || isIPv4Text(source)) return "";
  if (!inboundUser.starts_with(kDeviceUserPrefix)) return "";
  return inboundUser.substr(kDeviceUserPrefix.size());
}

std::string localConnectionTransport(const mihomo::Connection& c) {
  return transportOfType(metadataString(c.Metadata, "type"));
}

bool isSystemTUNConnection(const mihomo::Connection& c) { return connectionFacts::Of(c).systemTUN(); }

bool hasDownstreamInboundIdentity(const mihomo::Connection& c) { return connectionFacts::Of(c).downstream(); }

std::string connectionSourceFamily(const mihomo::Connection& c) {
  std::string source = normalizeTrafficIP(metadataString(c.Metadata, "sourceIP"));
  if (source.empty()) return "unknown";
  return isIPv4Text(source) ? "ipv4" : "ipv6";
}

std::string packetTrafficDevice(const mihomo::Connection& c) { return connectionFacts::Of(c).packetDevice(); }

gatewayLocalIdentity newGatewayLocalIdentity(std::string_view gatewayAddress, const mihomo::TUNRuntimeState& tun) {
  gatewayLocalIdentity id;
  id.gatewayIP = normalizeTrafficIP(gatewayAddress);
  id.tunEnabled = tun.Enabled;
  // With the TUN off its listed addresses are ignored, so tunSources stays empty.
  if (!tun.Enabled) return id;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      auto net = base::ParseCIDR(base::TrimSpace(entry));
      if (!net) continue;
      const base::IP& ip = net->ip;
      if (ip.IsUnspecified()) continue;
      // IPv4 multicast is 224 to 239 in the first byte (224 & 0xF0 and 239 & 0xF0 are both 0xE0);
      // IPv6 multicast starts with 0xFF.
      bool multicast = ip.To4() ? ((*ip.To4())[0] & 0xF0) == 0xE0 : ip.bytes[0] == 0xFF;
      if (multicast) continue;
      id.tunSources.insert(canonicalIP(ip));
    }
  };
  add(tun.IPv4Addresses);
  add(tun.IPv6Addresses);
  return id;
}

bool gatewayLocalIdentity::matches(const mihomo::Connection& c) const { return matches(connectionFacts::Of(c)); }

// A LAN device's identity rules a match out before any address is compared. A TUN connection must
// also be on the system inbound with the TUN enabled; if its source is not a TUN address, it can
// still match by LAN address or loopback, as other transports do.
bool gatewayLocalIdentity::matches(const connectionFacts& f) const {
  if (f.downstream() || f.source.empty()) return false;
  if (f.transport == "tun") {
    if (!tunEnabled || !f.systemTUN()) return false;
    if (tunSources.contains(f.source)) return true;
  }
  if (!gatewayIP.empty() && f.source == gatewayIP) return true;
  return isLoopbackIP(f.source);
}

identityResult fetchGatewayLocalIdentity(const base::Context& ctx, const config::Config& cfg,
                                         const mihomo::ConnectionsSnapshot& snapshot,
                                         const FetchTUNRuntimeFunc& fetchTUN) {
  // Starts with the LAN address and no TUN sources; this is what callers get when no TUN reading
  // is needed or when it fails.
  identityResult out{newGatewayLocalIdentity(cfg.Gateway.LANIP, {}), {}};
  bool systemTUN = false;
  for (const mihomo::Connection& c : snapshot.Connections) {
    connectionFacts f = connectionFacts::Of(c);
    if (f.systemTUN() && !f.downstream()) {
      systemTUN = true;
      break;
    }
  }
  if (!systemTUN) return out;
  auto tun = fetchTUN(ctx, cfg);
  if (!tun) {
    out.err = base::Wrap(tun.error(), "read Mac system TUN identity");
    return out;
  }
  out.identity = newGatewayLocalIdentity(cfg.Gateway.LANIP, *tun);
  // An enabled TUN without a usable address is reported, yet the identity is still returned and
  // matches by LAN address and loopback.
  if (out.identity.tunEnabled && out.identity.tunSources.empty())
    out.err = base::New("mihomo runtime did not report system TUN source addresses");
  return out;
}

}  // namespace nimbrel::controlapi
