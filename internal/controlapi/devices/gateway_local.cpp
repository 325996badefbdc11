#include "internal/base/netaddr.h"
#include "internal/controlapi/devices/traffic.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/lan/scope.h"

namespace nimbrel::controlapi {
namespace {

constexpr std::string_view kSystemTUNInbound = "DEFAULT-TUN";
constexpr std::string_view kPacketInbound = "nimbrel-ipv6";
constexpr std::string_view kDeviceUserPrefix = "device:";

std::string canonicalIP(const base::IP& ip) {
  if (auto v4 = ip.To4()) return base::IP::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]).String();
  return ip.String();
}

}  // namespace

std::string normalizeTrafficIP(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  std::string host(s);
  if (auto split = splitHostPort(s)) host = split->first;
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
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

std::string metadataString(const base::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

std::string localConnectionTransport(const mihomo::Connection& c) {
  std::string type = base::ToLowerASCII(metadataString(c.Metadata, "type"));
  if (type == "tun") return "tun";
  if (type == "http" || type == "https" || type == "mixed" || type == "socks" || type == "socks4" ||
      type == "socks5")
    return "explicit_proxy";
  return "other";
}

bool isSystemTUNConnection(const mihomo::Connection& c) {
  return localConnectionTransport(c) == "tun" && metadataString(c.Metadata, "inboundName") == kSystemTUNInbound;
}

bool hasDownstreamInboundIdentity(const mihomo::Connection& c) {
  return metadataString(c.Metadata, "inboundName") == kPacketInbound ||
         metadataString(c.Metadata, "inboundUser").starts_with(kDeviceUserPrefix);
}

std::string connectionSourceFamily(const mihomo::Connection& c) {
  std::string source = normalizeTrafficIP(metadataString(c.Metadata, "sourceIP"));
  if (source.empty()) return "unknown";
  auto ip = base::ParseIP(source);
  return ip && ip->To4() ? "ipv4" : "ipv6";
}

std::string packetTrafficDevice(const mihomo::Connection& c) {
  if (metadataString(c.Metadata, "inboundName") != kPacketInbound) return "";
  if (localConnectionTransport(c) != "tun" || connectionSourceFamily(c) != "ipv6") return "";
  std::string user = metadataString(c.Metadata, "inboundUser");
  if (!user.starts_with(kDeviceUserPrefix)) return "";
  return user.substr(kDeviceUserPrefix.size());
}

gatewayLocalIdentity newGatewayLocalIdentity(std::string_view gatewayAddress, const mihomo::TUNRuntimeState& tun) {
  gatewayLocalIdentity id;
  id.gatewayIP = normalizeTrafficIP(gatewayAddress);
  id.tunEnabled = tun.Enabled;
  if (!tun.Enabled) return id;
  auto add = [&](const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
      auto net = base::ParseCIDR(base::TrimSpace(entry));
      if (!net) continue;
      const base::IP& ip = net->ip;
      if (ip.IsUnspecified()) continue;
      bool multicast = ip.To4() ? ((*ip.To4())[0] & 0xF0) == 0xE0 : ip.bytes[0] == 0xFF;
      if (multicast) continue;
      id.tunSources.insert(canonicalIP(ip));
    }
  };
  add(tun.IPv4Addresses);
  add(tun.IPv6Addresses);
  return id;
}

bool gatewayLocalIdentity::matches(const mihomo::Connection& c) const {
  if (hasDownstreamInboundIdentity(c)) return false;
  std::string source = normalizeTrafficIP(metadataString(c.Metadata, "sourceIP"));
  if (source.empty()) return false;
  if (localConnectionTransport(c) == "tun") {
    if (!tunEnabled || !isSystemTUNConnection(c)) return false;
    if (tunSources.contains(source)) return true;
  }
  if (!gatewayIP.empty() && source == gatewayIP) return true;
  return isLoopbackIP(source);
}

identityResult fetchGatewayLocalIdentity(const base::Context& ctx, const config::Config& cfg,
                                         const mihomo::ConnectionsSnapshot& snapshot,
                                         const FetchTUNRuntimeFunc& fetchTUN) {
  identityResult out{newGatewayLocalIdentity(cfg.Gateway.LANIP, {}), {}};
  bool systemTUN = false;
  for (const mihomo::Connection& c : snapshot.Connections) {
    if (isSystemTUNConnection(c) && !hasDownstreamInboundIdentity(c)) {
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
  if (out.identity.tunEnabled && out.identity.tunSources.empty())
    out.err = base::New("mihomo runtime did not report system TUN source addresses");
  return out;
}

}  // namespace nimbrel::controlapi
