// The device views (desired and applied policy joined with the DHCP leases), the selection check of
// policy-select and device-policy-select, and the text of the policy and local routing views.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "cmd/nimctl/nimctl.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/runtime/state.h"

namespace nimbrel::nimctl {

namespace {

// Names and values from the core, the lease file and the policy file, as a text view shows them.
std::string text(const std::string& s) { return base::QuoteUnprintable(s); }

}  // namespace

// The desired policy. A file name must be configured even when a bundle is already in memory; that
// bundle is then returned without touching the file. Otherwise the file is loaded against the LAN
// scope.
base::Result<device::PolicyBundle> loadConfiguredPolicyBundle(const config::Config& cfg) {
  if (base::IsBlank(cfg.DevicePolicy.File)) return base::New("device_policy.file is not configured");
  if (cfg.DevicePolicy.Bundle) return *cfg.DevicePolicy.Bundle;
  lan::Scope scope = NIMBREL_TRY(cfg.LANScope());
  return device::LoadPolicyBundleForLAN(cfg.DevicePolicy.File, scope, cfg.Gateway.Mode == "same_lan");
}

// The policy the gateway last applied. It counts only if the runtime state names a digest and the
// saved snapshot carries the same one, so a snapshot left from a different application is refused.
base::Result<device::PolicyBundle> loadAppliedPolicyBundle(const config::Config& cfg) {
  runtime::Paths paths = runtime::NewPaths(cfg);
  runtime::LoadedState loaded = NIMBREL_TRY(runtime::LoadState(paths.StateFile));
  // No state file and a state without a digest mean the same here: nothing is applied.
  if (!loaded.found || loaded.state.DevicePolicyDigest.empty()) {
    return base::New("no applied device policy is active; start the gateway before selecting a device policy");
  }
  auto bundle = device::LoadPolicyBundleSnapshot(paths.DevicePolicyApplied);
  if (!bundle) return base::Wrap(bundle.error(), "load applied device policy");
  if (bundle->Digest != loaded.state.DevicePolicyDigest) {
    return base::New("applied device policy digest does not match runtime state");
  }
  return bundle;
}

// Builds one JSON object per device by joining the policy with the leases. An applied policy takes
// precedence over the desired one, which then serves only to detect drift.
base::Result<std::vector<base::Json>> configuredDevices(const config::Config& cfg) {
  // The error is kept and not returned at once: with an applied policy in place, an unreadable
  // desired file is reported per device instead of hiding the view.
  auto desired = loadConfiguredPolicyBundle(cfg);
  runtime::Paths paths = runtime::NewPaths(cfg);
  runtime::LoadedState loaded = NIMBREL_TRY(runtime::LoadState(paths.StateFile));

  device::PolicyBundle chosen;
  std::string source;
  bool applied = false;
  if (loaded.found && !loaded.state.DevicePolicyDigest.empty()) {
    // An applied policy that cannot be loaded fails the whole call; falling back to the desired
    // one would present it as something in force.
    chosen = NIMBREL_TRY(loadAppliedPolicyBundle(cfg));
    source = "applied";
    applied = true;
  } else {
    if (!desired) return desired.error();
    chosen = *desired;
    source = "desired";
  }

  device::Leases leases = device::LoadLeases(paths.LeaseFile);
  if (leases.error) return leases.error;
  std::map<std::string, std::vector<device::Client>> byMAC;
  // Keys are lower case, and the lookup below uses d.MAC unchanged, so policy MACs must be lower
  // case to match. One MAC can hold several leases.
  for (const auto& c : leases.clients) byMAC[base::ToLowerASCII(c.MAC)].push_back(c);

  const std::string desiredDigest = desired ? desired->Digest : std::string();
  // Applied and desired with equal digests give false; an applied policy with an unreadable
  // desired file gives true. With nothing applied there is nothing to drift from, so the result is
  // false.
  const bool drift = applied && (!desired || desired->Digest != chosen.Digest);
  std::vector<base::Json> out;
  for (const auto& d : chosen.Compiled.Devices) {
    base::Json j;
    j["id"] = d.ID;
    j["mac"] = d.MAC;
    j["ipv4"] = d.IPv4;
    j["expected_ip"] = d.IPv4;
    j["profile"] = d.Profile;
    j["gateway_target"] = d.GatewayTarget;
    j["egress_mode"] = d.EgressMode;
    // The key is present only when true, so readers must take its absence as false.
    if (cfg.Transparent.TUNIPv6 != "off" && d.GatewayTarget == "upstream_router") j["ipv6_blocked"] = true;
    base::Json groups = base::Json::object();
    for (const auto& [slot, group] : d.Groups) groups[slot] = group;
    j["groups"] = groups;
    j["policy_source"] = source;
    j["desired_digest"] = desiredDigest;
    if (!desired) j["desired_error"] = desired.error().Message();
    if (applied && !chosen.Digest.empty()) j["applied_digest"] = chosen.Digest;
    j["drift"] = drift;
    j["applied"] = applied;
    j["reservation_in_dynamic_pool"] = ipv4InDHCPRange(d.IPv4, cfg.DHCP.RangeStart, cfg.DHCP.RangeEnd);
    std::optional<device::Client> lease;
    // A list found in byMAC has at least one lease, so lease stays empty only when the MAC is
    // unknown.
    if (auto it = byMAC.find(d.MAC); it != byMAC.end()) lease = selectLease(it->second, d.IPv4);
    if (lease && !lease->Hostname.empty()) j["hostname"] = lease->Hostname;
    j["lease_mac_match"] = lease.has_value();
    if (lease && !lease->IP.empty()) j["lease_ip"] = lease->IP;
    const bool ipMatch = lease && lease->IP == d.IPv4;
    j["lease_ip_match"] = ipMatch;
    if (lease) j["lease_expires_at"] = device::FormatLocalRFC3339(lease->ExpiresAt);
    const bool active = lease && lease->Online;
    j["lease_active"] = active;
    const bool match = lease && ipMatch && active;
    j["lease_match"] = match;
    // The strictest flag: an online lease on the expected address is not enough while the policy
    // is merely desired.
    j["policy_identity_ready"] = match && applied;
    out.push_back(std::move(j));
  }
  return out;
}

// Picks one lease for a device: the expected address wins, and among leases for the same address
// the one lasting longest. With .5 expiring at 100, .9 at 50 and .9 at 80, and .9 expected, the
// result is .9 at 80. If no lease has the expected address, the first lease's address is kept. The
// result is a copy, independent of the list.
std::optional<device::Client> selectLease(const std::vector<device::Client>& leases, const std::string& expected) {
  if (leases.empty()) return std::nullopt;
  const device::Client* best = &leases.front();
  for (const auto& l : leases) {
    // Once best has the expected address it cannot lose it, because the other branch accepts only
    // leases with the same address.
    if (l.IP == expected && best->IP != expected) {
      best = &l;
    } else if (l.IP == best->IP && !device::NeverExpires(*best) &&
               (device::NeverExpires(l) || l.ExpiresAt > best->ExpiresAt)) {
      best = &l;
    }
  }
  return *best;
}

uint32_t parseIPv4Uint32(const std::string& text) {
  uint32_t value = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = text.find('.', start);
    // The fourth field must reach the end of the text, so "1.2.3.4.5" is refused. In "1.2.3." that
    // field is empty and is refused below.
    if (part == 3) {
      if (end != std::string::npos) return 0;
      end = text.size();
    } else if (end == std::string::npos) {
      return 0;
    }
    std::string_view field(text.data() + start, end - start);
    // A decimal number, leading zeros and all ("0001" is 1), stopped as soon as it passes 255.
    if (field.empty()) return 0;
    uint32_t n = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<uint32_t>(c - '0');
      // Checking after each digit keeps n at 2559 or less, so a long run of digits cannot overflow
      // it.
      if (n > 255) return 0;
    }
    value = (value << 8) | n;
    start = end + 1;
  }
  return value;
}

// Both ends belong to the range. An address that does not parse, or a range whose end lies before
// its start, gives false and not an error.
bool ipv4InDHCPRange(const std::string& ip, const std::string& first, const std::string& last) {
  uint32_t a = parseIPv4Uint32(ip), lo = parseIPv4Uint32(first), hi = parseIPv4Uint32(last);
  return a != 0 && lo != 0 && hi != 0 && hi >= lo && a >= lo && a <= hi;
}

base::Status validateSelectionArguments(const std::string& group, const std::string& policy) {
  if (base::IsBlank(group)) return base::New("policy group is required");
  if (base::IsBlank(policy)) return base::New("selected policy is required");
  return {};
}

// Checks a choice against the groups the caller fetched. Names must match exactly, and the first
// group with the name decides. Both failures list the available names, so the user can correct the
// command.
base::Status validatePolicySelection(const std::vector<mihomo::ProxyGroup>& groups, const std::string& group,
                                     const std::string& policy) {
  NIMBREL_TRY(validateSelectionArguments(group, policy));
  for (const auto& g : groups) {
    if (g.Name != group) continue;
    if (std::find(g.Options.begin(), g.Options.end(), policy) != g.Options.end()) return {};
    return base::Errorf("policy {} is not a member of group {} (available: {})", base::Quote(policy),
                        base::Quote(group), fmt::join(g.Options, ", "));
  }
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.Name);
  return base::Errorf("policy group {} not found (available: {})", base::Quote(group), fmt::join(names, ", "));
}

// The star marks the option equal to the selected one. If the selected name is not among the
// options, no line is starred.
std::string formatProxyGroups(const std::vector<mihomo::ProxyGroup>& groups) {
  if (groups.empty()) return "No mihomo policy groups found.\n";
  std::string out;
  for (const auto& g : groups) {
    out += fmt::format("{} ({}): {}\n", text(g.Name), text(g.Type), text(g.Selected));
    for (const auto& o : g.Options) out += fmt::format("  {} {}\n", o == g.Selected ? "*" : " ", text(o));
  }
  return out;
}

std::string formatConfiguredDevices(const std::vector<base::Json>& devices) {
  if (devices.empty()) return "No configured device policies found.\n";
  std::string out;
  for (const auto& d : devices) {
    // Tested from strongest to weakest: a ready device also has an active lease, so the reverse
    // order would never show it as ready.
    std::string state = d.value("policy_identity_ready", false) ? "policy identity ready"
                        : d.value("lease_active", false)        ? "lease active"
                                                                : "lease inactive";
    out += fmt::format("{} {} {} ({}, {}, {}, {})\n", text(d.value("id", "")), text(d.value("ipv4", "")),
                       text(d.value("mac", "")), text(d.value("profile", "")), text(d.value("egress_mode", "")),
                       d.value("policy_source", ""), state);
    // The key exists only when the lease had a host name, so it is tested before being read.
    if (d.contains("hostname")) out += "  hostname: " + text(d["hostname"].get<std::string>()) + "\n";
    // The groups object was filled from an ordered map, so its slots are already in byte order.
    std::vector<std::pair<std::string, std::string>> slots;
    for (const auto& [slot, group] : d["groups"].items()) slots.emplace_back(slot, group.get<std::string>());
    std::sort(slots.begin(), slots.end());
    for (const auto& [slot, group] : slots) out += "  " + text(slot) + ": " + text(group) + "\n";
  }
  return out;
}

// The global policy, new-connections and warning lines appear only when the snapshot has something
// to say for them.
std::string formatLocalRouting(const mihomo::LocalRoutingSnapshot& s) {
  std::string out = "Mac local traffic mode: " + text(s.Mode) + "\n";
  if (s.GlobalGroup) out += "Global policy: " + text(s.GlobalGroup->Selected) + "\n";
  out += "UDP behavior: " + text(s.UDPBehavior) + "\n";
  std::vector<std::string> transports;
  // Each transport is quoted before joining, because the join writes its items as they are.
  for (const auto& t : s.Transports) transports.push_back(text(t));
  out += fmt::format("Transports: {}\n", fmt::join(transports, ", "));
  if (s.NewConnectionsOnly) out += "Applies to: new connections\n";
  if (!s.Warning.empty()) out += "Warning: " + text(s.Warning) + "\n";
  return out;
}

}  // namespace nimbrel::nimctl
