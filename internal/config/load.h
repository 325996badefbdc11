// Loading the gateway configuration at its four strengths, and validation.
//
//   LoadEditable  (file.h) the file as it is, for editing
//   LoadRecovery  the file, requiring runtime.dir and mihomo.config (stop, network recovery)
//   LoadRuntime   the file, validated without the device policy checks; no bundle attached
//   Load          the file, device policy prepared and attached, fully validated (start, reload)
//
// Each returns the first failure unchanged; validation stops at its first failing check and reports
// that one alone, in the user's words ("dhcp.range_start must be a valid IPv4 address"). Nothing is
// written and nothing is logged.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/config/file.h"
#include "internal/lan/scope.h"

namespace nimbrel::config {

base::Result<Config> LoadRecovery(const std::string& path);
base::Result<Config> LoadRuntime(const std::string& path);
base::Result<Config> Load(const std::string& path);

// Full validation (device policy checks included) on a copy of cfg; a bundle attached on the way is
// not returned.
base::Status Validate(const Config& cfg);

// The validation steps in order. With device_policy, PrepareDevicePolicy runs on cfg itself (the
// caller's copy) before the device policy checks.
base::Status validateConfig(Config& cfg, bool device_policy);

// SHA-256 (lowercase hex) of the imported profile file; empty unless the profile mode is "imported"
// and a profile is named.
base::Result<std::string> MihomoProfileDigest(const Config& cfg);

// Checks of single values shared by the validators.
bool hasControlChar(std::string_view s);     // a byte below 32 or 127
bool validRuleToken(std::string_view s);     // non-empty; no white space at the ends, comma, space or control
bool validDomainRule(std::string_view s);    // a rule token without "/" or ":"
bool validDNSLabel(std::string_view s);      // 1-63 of a-z 0-9 "-", not starting or ending with "-"
bool isIPv4Address(std::string_view s);      // parses as an IP whose value is IPv4
// The kernel's limit (IFNAMSIZ less its terminating NUL) on both platforms.
inline constexpr size_t kMaxInterfaceNameBytes = 15;
// 1 to 15 of A-Z a-z 0-9 . - _: what macOS names its interfaces with, and nothing a dnsmasq option,
// a pf rule or a YAML plain scalar reads as syntax.
bool validInterfaceName(std::string_view s);

base::Status validateTailscale(const Config& cfg, const lan::Scope& lan, bool device_policy);
base::Status validateUpstreamProxy(const UpstreamProxyConfig& proxy);

}  // namespace nimbrel::config
