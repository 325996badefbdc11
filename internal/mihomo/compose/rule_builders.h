// The device policy input of the policy sections and the rule builders that the managed and the
// imported composers share: IPv6 identity twins of per-device rules, the IPv6 refusals of devices that
// use the upstream router, the ordered device rules that precede a profile's rules, the built-in proxy
// core targets, the inbound user of a device, the rule-line writer and the YAML quoting that every
// hand-written YAML value uses.
//
// Pure functions over values the caller owns; the compiled bundle is shared read-only and never
// changed. Only loadPolicySections can fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/device/bundle.h"
#include "internal/lan/scope.h"

namespace nimbrel::mihomo {

// The device policy input of both policy-section composers. The default value (no bundle, empty
// lists, ipv6 false) means no device policy.
struct policySections {
  std::shared_ptr<const device::PolicyBundle> bundle;
  std::vector<device::SelectorGroup> groups;
  std::vector<device::RuleProvider> providers;
  std::vector<std::string> preRules;   // override rules, with IPv6 twins when ipv6 is set
  std::vector<std::string> dedicated;  // dedicated default rules, likewise
  std::vector<std::string> defaults;   // legacy fallback default rules, likewise
  bool ipv6 = false;                   // transparent.tun_ipv6 is not exactly "off"
};

// The IPv6 destinations that stay local for a dedicated device, in rule order.
inline constexpr std::string_view kDedicatedIPv6LocalCIDRs[] = {"fdfe:dcba:9878::/64", "fe80::/10",
                                                                 "ff00::/8"};

// Loads the device policy input: from the attached bundle, else from the device policy file compiled
// for the LAN; no bundle and a blank path give the empty input.
base::Result<policySections> loadPolicySections(std::shared_ptr<const device::PolicyBundle> bundle,
                                                const std::string& file, const lan::Scope& scope,
                                                bool ipOnlyDevices, bool ipv6);

// "AND,((IN-TYPE,TUN),(IN-USER,<user>)),REJECT" for every upstream-router device with a MAC, with
// IPv6 on; nothing otherwise.
std::vector<std::string> routerBypassIPv6RejectRules(const policySections& sections);

// The dedicated devices' local DIRECT rules, then the override rules, then the dedicated rules.
std::vector<std::string> orderedDevicePreRules(const policySections& sections);

// Each per-device rule followed by its "IN-USER," twin for the first device with a MAC whose
// "SRC-IP-CIDR,<ipv4>/32" occurs in it.
std::vector<std::string> addIPv6IdentityRules(const std::vector<std::string>& rules,
                                              const std::vector<device::CompiledDevice>& devices);

// Appends "  - <rule>\n" per rule. A rule that would not read back as the same plain string (a " #"
// that would start a comment, a ": " that would make a mapping, a leading quote or indicator) is
// written double-quoted instead, so no target or payload can change what the rule says.
void writeRuleLines(std::string& out, const std::vector<std::string>& rules);

// The rule text as one YAML sequence item value: as it is when it reads back unchanged as a plain
// string, double-quoted otherwise.
std::string yamlRuleScalar(std::string_view rule);

// The double-quoted YAML scalar of a text, escaped as Go's %q.
std::string yamlQuote(std::string_view text);

// "device:" followed by the device id: the proxy core inbound user of a device's IPv6 traffic.
std::string DeviceInboundUser(std::string_view deviceID);

// DIRECT, REJECT, REJECT-DROP or REJECT-TINYGIF in any letter case.
bool builtinPolicyTarget(std::string_view target);

// The refusal of a device route through a Tailscale exit node that is no longer offered.
base::Error tailscaleExitNodeStillSelectedError();

}  // namespace nimbrel::mihomo
