// Local Mac routing: the hidden select groups in the reserved "nimbrel/mac-" namespace that steer the
// Mac's own traffic (rule, global or direct mode, switched by changing their selections), the rules
// that send that traffic to them, and the inbounds by which the Mac's traffic enters the proxy core.
//
// Pure functions of the configuration and the imported profile; none of them can fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/config/config.h"
#include "internal/mihomo/compose/imported_profile.h"

namespace nimbrel::mihomo {

inline constexpr std::string_view kLocalRoutingGlobalGroup = "nimbrel/mac-global";
inline constexpr std::string_view kLocalRoutingModeTCPGroup = "nimbrel/mac-mode-tcp";
inline constexpr std::string_view kLocalRoutingModeUDPGroup = "nimbrel/mac-mode-udp";

// IPv4 destinations that always stay local, for the Mac and for dedicated devices.
inline constexpr std::string_view dedicatedLocalCIDRs[] = {
    "127.0.0.0/8",    "10.0.0.0/8",     "100.64.0.0/10", "169.254.0.0/16",
    "172.16.0.0/12",  "192.168.0.0/16", "224.0.0.0/4",
};

struct localRoutingGeneratedGroup {
  std::string Name;
  std::vector<std::string> Policies;
  std::vector<std::string> Providers;
};

struct localRoutingGeneratedPolicy {
  std::vector<localRoutingGeneratedGroup> Groups;
  std::vector<std::string> Rules;
};

// One way the Mac's traffic enters the proxy core: the rule conditions that identify it.
struct localRoutingInbound {
  std::vector<std::string> match;
  bool ipv6 = false;
};

// IPv6 destinations that always stay local for the Mac's TUN IPv6 traffic.
const std::vector<std::string>& localRoutingIPv6DestinationCIDRs();

// The groups ["nimbrel/mac-global",] "nimbrel/mac-mode-tcp", "nimbrel/mac-mode-udp" and the rules of
// every inbound; profile is the imported profile or null in managed mode.
localRoutingGeneratedPolicy buildLocalRoutingPolicy(const config::Config& cfg,
                                                    const importedProfile* profile);

std::vector<localRoutingInbound> localRoutingInbounds(const config::Config& cfg);

// "AND,((<cond>),...,(<extra>)),<target>".
std::string localRoutingRule(const localRoutingInbound& inbound, std::string_view extra,
                             std::string_view target);

localRoutingInbound localRoutingSystemTUNIPv6Inbound(std::string_view source);

// The proxy core's TUN IPv6 address as a single-address prefix: fdfe:dcba:9877::1/128.
std::string localRoutingHostTUNIPv6Source();

// The address followed by "/32" (IPv4) or "/128" (IPv6).
std::string localRoutingHostPrefix(const base::IP& ip);

// True exactly when the name begins with "nimbrel/mac-".
bool IsLocalRoutingGroup(std::string_view name);

}  // namespace nimbrel::mihomo
