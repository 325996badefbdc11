// The proxy core configuration renderer: one gateway configuration in, the complete YAML configuration
// of the proxy core out.
//
// The frame (ports, controller, sniffer, geo-database addresses, the gateway's part of "dns", "tun"
// and the IPv6 packet listener) is a fixed template here; everything that varies with profiles and
// devices comes in as finished text from the other composer steps (DNS resolver fields, TUN routes,
// policy sections). After rendering, the DNS reference bindings and, when the profile referenced its
// own DNS service, a DNS readiness probe are attached.
//
// RenderConfig writes nothing. It reads the device policy file, the imported profile file and, through
// the device policy resolution, the current device selections. Safe to call from any thread; each
// call works on its own copy of the configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/dns_bindings.h"

namespace nimbrel::mihomo {

inline constexpr std::string_view kTUNIPv6Address = "fdfe:dcba:9877::1/126";
inline constexpr std::string_view kFakeIPv6Range = "fdfe:dcba:9876::/64";
inline constexpr std::string_view kIPv6PacketListenerName = "nimbrel-ipv6";
inline constexpr std::string_view kIPv6PacketSocketName = "ipv6-packet.sock";

// The values the template reads.
struct templateData {
  config::MihomoConfig Mihomo;
  bool TUNEnabled = false;
  std::string TUNDevice;
  std::string TUNStack;
  bool TUNAutoRoute = false;
  bool TUNAutoDetectInterface = false;
  bool TUNStrictRoute = false;
  std::string TUNRouteAddresses;
  bool IPv6Enabled = false;
  bool MacTUNIPv6Enabled = false;
  bool TUNIPv6Enabled = false;
  std::string TUNIPv6Address;
  std::string UpstreamInterface;
  std::string LANPrefix;
  bool DNSIPv6 = false;
  std::string FakeIPv6Range;
  std::string IPv6PacketListenerName;
  std::string IPv6PacketSocket;  // already a double-quoted scalar
  int64_t IPv6PacketMTU = 0;
  std::string IPv6DeviceUsers;
  std::string DNSListen;
  std::string DNSResolverFields;  // every line indented by two spaces
  std::vector<DNSReference> DNSReferences;
  std::string PolicySections;
};

// Where the core's DNS listener binds: the loopback address, which dnsmasq forwards to, unless
// "dns.upstream" sends dnsmasq to the core's port on another address of the Mac ("0.0.0.0:1053").
std::string CoreDNSListen(const config::Config& cfg);

// The complete proxy core configuration text of a gateway configuration.
base::Result<std::string> RenderConfig(const config::Config& cfg);

base::Result<templateData> newTemplateData(const config::Config& cfg);
// The text of the fixed template filled with the data.
std::string executeConfigTemplate(const templateData& data);
// The "device-users" lines: each compiled device with a MAC, sorted by MAC, or "{}".
std::string renderIPv6DeviceUsers(const config::Config& cfg);
// Trailing line breaks removed, the indent in front of every line (empty lines too).
std::string indentYAMLBlock(std::string_view text, std::string_view indent);

}  // namespace nimbrel::mihomo
