/*
 * Attaches a compiled device policy to a Config and checks it against the gateway settings.
 * PrepareDevicePolicy keeps, recompiles or loads the bundle; validateDevicePolicy then tests
 * router bypass and address conflicts on it, loading a bundle of its own when none is attached.
 * ValidateDevicePolicyCandidate compiles a policy held in memory, attaches it to a copy and sends
 * that through the full Validate. The LAN scope and the same_lan flag go into each compilation, so
 * a bundle fits only the pair it was built for.
 */
#include "internal/config/device_policy.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/config/load.h"

namespace nimbrel::config {
namespace {

using base::Status;

constexpr std::string_view kUpstreamRouter = "upstream_router";

// The policy file at cfg's path, read, validated and compiled for the LAN.
base::Result<std::shared_ptr<const device::PolicyBundle>> LoadBundle(const Config& cfg, const lan::Scope& lan) {
  const std::string& path = cfg.DevicePolicy.File;
  // Errors leave here without the setting's name; both callers add the "device_policy.file"
  // prefix.
  if (hasControlChar(path)) return base::New("must not contain control characters");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  // stat follows symbolic links, so a link to a directory is refused as well.
  if (S_ISDIR(st.st_mode)) return base::New("must not be a directory");
  device::PolicyBundle bundle = NIMBREL_TRY(device::LoadPolicyBundleForLAN(path, lan, ipOnlyDevicesActive(cfg)));
  return std::make_shared<const device::PolicyBundle>(std::move(bundle));
}

std::optional<uint32_t> IPv4Value(std::string_view s) {
  auto ip = base::ParseIP(s);
  if (!ip) return std::nullopt;
  return ip->V4Uint();
}

// A device that gets the upstream router as its gateway needs a configuration that can serve it.
Status RouterBypassChecks(const Config& cfg, const lan::Scope& lan, const device::PolicySet& active) {
  // Only devices active on this LAN are searched. When none of them targets the upstream router,
  // the dhcp.bypass_* settings are not looked at.
  bool any = false;
  for (const device::ManagedDevice& d : active.Devices) {
    if (device::EffectiveGatewayTarget(d.GatewayTarget) == kUpstreamRouter) {
      any = true;
      break;
    }
  }
  if (!any) return {};
  const std::string target = base::Quote(kUpstreamRouter);
  // Must come before the DHCP checks: same_lan passes with no bypass gateway or bypass DNS
  // configured.
  if (cfg.Gateway.Mode == "same_lan") return {};
  if (cfg.Gateway.Mode != "same_wifi_dhcp") {
    return base::Errorf("gateway_target {} requires gateway.mode same_wifi_dhcp or same_lan", target);
  }
  std::string_view bypass_text = TrimUnicodeSpace(cfg.DHCP.BypassGateway);
  auto bypass = base::ParseIP(bypass_text);
  // Refusing IPv6 here is what allows V4Uint to be dereferenced without a test further down.
  if (!bypass || !bypass->IsV4()) return base::Errorf("gateway_target {} requires dhcp.bypass_gateway", target);
  if (cfg.DHCP.BypassDNS.empty()) {
    return base::Errorf("gateway_target {} requires at least one dhcp.bypass_dns address", target);
  }
  if (!lan.Contains(bypass)) {
    return base::Errorf("dhcp.bypass_gateway {} must remain in gateway LAN {}", bypass->String(), lan.String());
  }
  // lan.Gateway is formatted to text so that it compares with the parsed address, whatever
  // spelling the setting used. In a /24 a bypass gateway ending in .255 fails as the broadcast
  // address.
  if (!lan.UsableHost(bypass) || bypass->String() == lan::FormatIPv4(lan.Gateway)) {
    return base::New("dhcp.bypass_gateway must be a usable host address different from gateway.lan_ip");
  }
  auto start = IPv4Value(cfg.DHCP.RangeStart);
  auto end = IPv4Value(cfg.DHCP.RangeEnd);
  uint32_t value = *bypass->V4Uint();
  // Both ends belong to the range. If either end does not parse, this test is skipped and the
  // bypass gateway passes.
  if (start && end && value >= *start && value <= *end) {
    return base::New("dhcp.bypass_gateway must not be inside the DHCP range");
  }
  return {};
}

}  // namespace

bool ipOnlyDevicesActive(const Config& cfg) { return cfg.Gateway.Mode == "same_lan"; }

Status PrepareDevicePolicy(Config& cfg) {
  if (base::IsBlank(cfg.DevicePolicy.File)) return {};
  // Filled in before the LAN is checked, so the path is set even when this call fails later. A
  // path already present is kept. With an imported profile /profiles/home/profile.yaml the result
  // is /profiles/home/cache.db; otherwise the folder of mihomo.config is used.
  if (cfg.DevicePolicy.SelectionCachePath.empty()) {
    bool imported = cfg.Mihomo.ProfileMode == "imported" && !cfg.Mihomo.Profile.empty();
    std::string folder = base::DirName(imported ? cfg.Mihomo.Profile : cfg.Mihomo.Config);
    cfg.DevicePolicy.SelectionCachePath = base::JoinPath({folder, "cache.db"});
  }
  lan::Scope lan = NIMBREL_TRY(cfg.LANScope());
  bool ip_only = ipOnlyDevicesActive(cfg);
  const auto& attached = cfg.DevicePolicy.Bundle;
  if (attached) {
    // Both values must match, because either one changes which devices are compiled. While a
    // bundle is attached the policy file is not read again; reset Bundle to have it read.
    if (attached->IPOnlyDevicesActive == ip_only && attached->ActiveLAN == lan.String()) return {};
    // Compiled into a local first: on failure the old bundle stays attached, and other holders of
    // it see no change.
    device::PolicyBundle again =
        NIMBREL_TRY_WRAP(device::CompilePolicyBundleForLAN(attached->Policy, lan, ip_only), "device_policy.file");
    cfg.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(std::move(again));
    return {};
  }
  cfg.DevicePolicy.Bundle = NIMBREL_TRY_WRAP(LoadBundle(cfg, lan), "device_policy.file");
  return {};
}

Status validateDevicePolicy(const Config& cfg, const lan::Scope& lan) {
  if (base::IsBlank(cfg.DevicePolicy.File)) {
    if (!cfg.DevicePolicy.ProtectedIPv4.empty()) {
      return base::New("device_policy.protected_ipv4 requires device_policy.file");
    }
    return {};
  }
  std::shared_ptr<const device::PolicyBundle> bundle = cfg.DevicePolicy.Bundle;
  // cfg is const, so a bundle loaded here lives only for this call and is not attached.
  if (!bundle) bundle = NIMBREL_TRY_WRAP(LoadBundle(cfg, lan), "device_policy.file");
  device::PolicySet active = device::ActivePolicySetForLAN(bundle->Policy, lan);
  NIMBREL_TRY_WRAP(RouterBypassChecks(cfg, lan, active), "device_policy.file");
  std::vector<std::string> protect = cfg.DevicePolicy.ProtectedIPv4.items();
  // The bypass router's address joins the protected ones, so a device reserving the same IPv4 is
  // reported as a conflict. RouterBypassChecks has to run first, as it vets that address.
  if (cfg.Gateway.Mode == "same_wifi_dhcp" && device::UsesUpstreamRouter(active)) {
    protect.push_back(cfg.DHCP.BypassGateway);
  }
  // Takes the whole policy, not just the active subset used for the router checks.
  NIMBREL_TRY_WRAP(device::ValidatePolicySetForLAN(bundle->Policy, lan, protect, ipOnlyDevicesActive(cfg)),
                   "device_policy.file");
  return {};
}

// Searches the compiled devices, not the policy: a device listed in the file but outside the LAN
// gives false.
bool bundleHasDevice(const device::PolicyBundle& bundle, std::string_view id) {
  for (const device::CompiledDevice& d : bundle.Compiled.Devices) {
    if (d.ID == id) return true;
  }
  return false;
}

Status ValidateDevicePolicyCandidate(const Config& cfg, const device::PolicySet& policy) {
  lan::Scope lan = NIMBREL_TRY(cfg.LANScope());
  // A failure here is returned without the "device_policy.file" prefix, unlike one found later by
  // Validate.
  device::PolicyBundle bundle = NIMBREL_TRY(device::CompilePolicyBundleForLAN(policy, lan, ipOnlyDevicesActive(cfg)));
  Config copy = cfg;
  // A blank file name would make the device policy checks return early. The placeholder is not
  // opened, since the bundle attached below already matches this LAN and mode.
  if (base::IsBlank(copy.DevicePolicy.File)) copy.DevicePolicy.File = "<candidate>";
  copy.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(std::move(bundle));
  return Validate(copy);
}

}  // namespace nimbrel::config
