// The device policy compiler: a valid PolicySet becomes DHCP reservations, per-device selector groups,
// rule providers and proxy-core rule texts, plus the per-device records the control service shows.
// Deterministic: the same set, flag and resolution give the same output in the same order. With a
// resolution it leaves out or narrows what the proxy core cannot serve, reporting each change as a
// PolicyAdjustment; that is never a failure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/device/policy.h"
#include "internal/device/resolution.h"

namespace nimbrel::device {

struct Reservation {
  std::string ID;
  std::string MAC;   // lower-case, colon-separated
  std::string IPv4;  // canonical dotted form
  std::string GatewayTarget;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

struct SelectorGroup {
  std::string Name;
  List<std::string> Policies;
  friend bool operator==(const SelectorGroup&, const SelectorGroup&) = default;
};

struct RuleProvider {
  std::string Name;
  std::string Type;
  std::string Behavior;
  std::string Format;
  std::string URL;
  int64_t Interval = 0;
  std::vector<std::string> Payload;
  friend bool operator==(const RuleProvider&, const RuleProvider&) = default;
};

struct CompiledDevice {
  std::string ID;
  std::string MAC;
  std::string IPv4;
  std::string Profile;
  std::string GatewayTarget;
  std::string EgressMode;
  std::string ConfiguredEgressMode;
  std::vector<PolicyAdjustment> PolicyAdjustments;
  bool IPv6Blocked = false;
  std::map<std::string, std::string> Groups;  // slot -> group name
  std::map<std::string, RuleMatch> RuleMatches;
  friend bool operator==(const CompiledDevice&, const CompiledDevice&) = default;
};

struct CompiledPolicy {
  List<Reservation> Reservations;
  List<SelectorGroup> SelectorGroups;
  List<RuleProvider> RuleProviders;
  List<std::string> OverrideRules;
  List<std::string> DedicatedRules;
  List<std::string> DefaultRules;
  List<CompiledDevice> Devices;
  List<std::string> SelectorTargets;
  List<std::string> ActionTargets;
  friend bool operator==(const CompiledPolicy&, const CompiledPolicy&) = default;
};

// Devices without a MAC take part, no resolution.
base::Result<CompiledPolicy> CompilePolicySet(const PolicySet& set);
base::Result<CompiledPolicy> CompilePolicySetForIPOnlyMode(const PolicySet& set, bool ip_only_devices_active);
base::Result<CompiledPolicy> compilePolicySet(const PolicySet& set, bool ip_only_devices_active,
                                              const PolicyResolution* resolution);

base::Result<std::string> DeviceGroupFromCompiled(const CompiledPolicy& compiled, std::string_view device_id,
                                                  std::string_view slot);

std::string RuleSetProviderName(std::string_view rule_set_id);
std::string EffectiveEgressMode(std::string_view mode);
bool actionCanFallThrough(std::string_view target);

struct RuleVariants {
  std::vector<std::vector<std::string>> variants;  // each one proxy-core rule's conditions
  std::vector<std::string> rule_sets_used;         // with repeats
};
base::Result<RuleVariants> ruleVariants(const RuleMatch& match, const std::map<std::string, const RuleSet*>& rule_sets,
                                        const std::map<std::string, const Template*>& templates);
std::string composeRule(const std::vector<std::string>& payloads, std::string_view target);

base::Json ToJson(const Reservation& r);
base::Json ToJson(const SelectorGroup& g);
base::Json ToJson(const RuleProvider& p);
base::Json ToJson(const CompiledDevice& d);
base::Json ToJson(const CompiledPolicy& c);

}  // namespace nimbrel::device
