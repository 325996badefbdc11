/*
 * Turns a policy into reservations, selector groups, rule providers and rule texts for the proxy
 * core. compilePolicySet validates first, then takes the devices in order: it resolves the
 * profile, asks the Resolver which targets remain for a slot, and lets ruleVariants expand each
 * match into combinations of conditions. Rules keep the order of the devices and of their
 * profile's rules, with a REJECT companion directly behind the rule it belongs to. The ToJson
 * functions write the result for the snapshot and keep null lists apart from empty ones.
 */
#include "internal/device/compile.h"

#include <set>

#include "internal/base/json_fields.h"
#include "internal/base/text.h"

namespace nimbrel::device {
namespace {

using base::Json;
using base::Quote;

// Everything of a rule text but its target, so a rule and its REJECT companion share the work.
std::string ComposeBody(const std::vector<std::string>& payloads) {
  if (payloads.size() == 1) return payloads.front() + ",";
  // The 6 is "AND,(" and ")," less the comma that the first payload lacks; the 3 is a payload's
  // two parentheses and its comma. The 16 added below leaves room for a short target.
  size_t size = 6;
  for (const std::string& p : payloads) size += p.size() + 3;
  std::string out;
  out.reserve(size + 16);
  out += "AND,(";
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) out += ',';
    out += '(';
    out += payloads[i];
    out += ')';
  }
  out += "),";
  return out;
}

// Changes A to Z only, whatever the locale, so the bytes of non-ASCII text pass through untouched.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Multiplies the variants by one more kind of condition: two domains and then two ports give four
// variants, with the ports changing fastest. An empty list means no restriction and must leave the
// variants alone; multiplying by it would delete them all.
void AppendDimension(std::vector<std::vector<std::string>>& variants, const std::vector<std::string>& conditions) {
  if (conditions.empty()) return;
  std::vector<std::vector<std::string>> next;
  next.reserve(variants.size() * conditions.size());
  for (const auto& old : variants) {
    for (const std::string& c : conditions) {
      std::vector<std::string> v;
      v.reserve(old.size() + 1);
      v = old;
      v.push_back(c);
      next.push_back(std::move(v));
    }
  }
  variants = std::move(next);
}

Json Strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

Json NullableStrings(const List<std::string>& list) { return list.IsNull() ? Json(nullptr) : Strings(list); }

template <class T>
Json NullableRecords(const List<T>& list) {
  if (list.IsNull()) return nullptr;
  Json out = Json::array();
  for (const T& item : list) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// Rule texts and the provider list both take the name from here; if they differed, a RULE-SET
// condition would point at a provider that is not defined.
std::string RuleSetProviderName(std::string_view id) { return "nimbrel-ruleset-" + std::string(id); }

std::string EffectiveEgressMode(std::string_view mode) {
  return mode.empty() ? std::string(kEgressLegacyFallback) : std::string(mode);
}

// Decides on the REJECT companion: a rule with a built-in target gets none, as nothing is expected
// to pass on to the next rule.
bool actionCanFallThrough(std::string_view target) { return !isBuiltinTarget(target); }

std::string composeRule(const std::vector<std::string>& payloads, std::string_view target) {
  std::string out = ComposeBody(payloads);
  out += target;
  return out;
}

// Conditions of one kind are alternatives and become separate variants; different kinds must hold
// together and share a variant. The order within a variant is fixed: domain, address range,
// network, port, rule set. The caller adds the device and rule to an error.
base::Result<RuleVariants> ruleVariants(const RuleMatch& match, const std::map<std::string, const RuleSet*>&,
                                        const std::map<std::string, const Template*>& templates) {
  RuleVariants out;
  const std::vector<std::string>* ids = &match.RuleSets;
  if (!match.Template.empty()) {
    auto it = templates.find(match.Template);
    if (it == templates.end()) return base::Errorf("unknown template {}", Quote(match.Template));
    // A template's rule sets take the place of the match's own list and are not merged with it;
    // the other conditions of the match still apply.
    ids = &it->second->RuleSets;
  }
  auto prefixed = [](std::string_view prefix, const std::vector<std::string>& list, bool lower) {
    std::vector<std::string> conds;
    conds.reserve(list.size());
    for (const std::string& s : list) conds.push_back(std::string(prefix) + (lower ? LowerASCII(s) : s));
    return conds;
  };
  // Starts with one variant without conditions, the neutral element of the product. Starting with
  // none would give none in the end.
  std::vector<std::vector<std::string>> variants(1);
  // Domains and networks are lowered so that spelling does not change the rule text; address
  // ranges and ports go in as written.
  AppendDimension(variants, prefixed("DOMAIN-SUFFIX,", match.Domains, true));
  AppendDimension(variants, prefixed("IP-CIDR,", match.IPCIDRs, false));
  AppendDimension(variants, prefixed("NETWORK,", match.Protocols, true));
  AppendDimension(variants, prefixed("DST-PORT,", match.Ports, false));
  std::vector<std::string> sets;
  sets.reserve(ids->size());
  for (const std::string& id : *ids) {
    sets.push_back("RULE-SET," + RuleSetProviderName(id));
    out.rule_sets_used.push_back(id);
  }
  AppendDimension(variants, sets);
  // If no kind added a condition, the starting variant is still empty. As a rule it would catch
  // all of the device's traffic, so it is an error.
  if (variants.empty() || variants.front().empty()) return base::New("match must not be empty");
  out.variants = std::move(variants);
  return out;
}

// A device without a MAC is left out completely while the IP-only flag is off; with the flag on it
// gets rules but no reservation. Targets that are not available do not fail the compilation: the
// slot or rule is dropped or reduced, and the device's PolicyAdjustments record what the resolver
// reports.
base::Result<CompiledPolicy> compilePolicySet(const PolicySet& set, bool ip_only_devices_active,
                                              const PolicyResolution* resolution) {
  NIMBREL_TRY(ValidatePolicySet(set));
  // The maps point into the caller's policy and live only during this call; the result holds
  // copies.
  std::map<std::string, const Profile*> profiles;
  for (const Profile& p : set.Profiles) profiles.emplace(p.ID, &p);
  std::map<std::string, const Template*> templates;
  for (const Template& t : set.Templates) templates.emplace(t.ID, &t);
  std::map<std::string, RuleSet> normalized;
  std::map<std::string, const RuleSet*> rule_sets;
  for (const RuleSet& s : set.RuleSets) {
    // Providers are written from the normalized copy, not from the rule set as configured.
    normalized.emplace(s.ID, normalizedRuleSet(s));
    rule_sets.emplace(s.ID, &s);
  }

  Resolver resolver(resolution);
  std::map<std::string, Profile> effective_profiles;  // each profile resolved once
  // As a set it yields each provider once and in order of ID, however many devices and rules use
  // it.
  std::set<std::string> used_rule_sets;
  CompiledPolicy out;

  for (const ManagedDevice& d : set.Devices) {
    bool has_mac = !isBlank(d.MAC);
    if (!ip_only_devices_active && !has_mac) continue;

    auto cached = effective_profiles.find(d.Profile);
    if (cached == effective_profiles.end()) {
      auto pit = profiles.find(d.Profile);
      if (pit == profiles.end()) return base::Errorf("device {} references unknown profile {}", Quote(d.ID), Quote(d.Profile));
      Profile resolved = NIMBREL_TRY(resolveProfile(*pit->second, templates));
      cached = effective_profiles.emplace(d.Profile, std::move(resolved)).first;
    }
    // The reference stays valid when later devices add profiles, since a map does not move its
    // entries.
    const Profile& profile = cached->second;

    CompiledDevice dev;
    dev.ID = d.ID;
    if (has_mac) dev.MAC = NIMBREL_TRY(normalizedMAC(d.MAC));
    // Dereferenced without a check, which counts on ValidatePolicySet to have refused an address
    // that does not parse.
    dev.IPv4 = parseIPv4(d.IPv4)->String();
    dev.Profile = d.Profile;
    dev.GatewayTarget = EffectiveGatewayTarget(d.GatewayTarget);
    dev.EgressMode = EffectiveEgressMode(d.EgressMode);

    // Comes before the gateway check: a device sent to the upstream router keeps its reservation
    // and its place in Devices, but gets no groups and no rules here.
    if (has_mac) out.Reservations.push_back(Reservation{dev.ID, dev.MAC, dev.IPv4, dev.GatewayTarget});
    if (dev.GatewayTarget == kGatewayTargetUpstreamRouter) {
      out.Devices.push_back(std::move(dev));
      continue;
    }

    // The /32 limits a rule to this one device. It is the first payload of every rule below.
    const std::string source = "SRC-IP-CIDR," + dev.IPv4 + "/32";

    if (dev.EgressMode != kEgressInheritGlobal) {
      SelectorResolution r = resolver.Resolve(dev.ID, kDefaultSlot, profile.DefaultPolicies);
      if (r.adjustment) dev.PolicyAdjustments.push_back(std::move(*r.adjustment));
      if (!r.members.empty()) {
        std::string name = DeviceGroupName(dev.ID, kDefaultSlot);
        dev.Groups[std::string(kDefaultSlot)] = name;
        // Copied before the next line moves the members into the group.
        out.SelectorTargets.insert(out.SelectorTargets.end(), r.members.begin(), r.members.end());
        out.SelectorGroups.push_back(SelectorGroup{std::move(name), List<std::string>(std::move(r.members))});
      } else {
        // With no member left there is no group, so the device falls back to the global egress.
        // The configured mode is saved before it is overwritten, and the new mode also keeps the
        // block after the rules from naming a group that does not exist.
        dev.ConfiguredEgressMode = dev.EgressMode;
        dev.EgressMode = kEgressInheritGlobal;
      }
    }

    for (const Rule& rule : profile.Rules) {
      // Recorded before any skip, so a rule dropped below still shows its match in the compiled
      // device.
      dev.RuleMatches[rule.ID] = rule.Match;
      // The rule's own setting wins over the profile's, and without either the answer is REJECT.
      std::string_view unsupported = !rule.OnUnsupported.empty()     ? std::string_view(rule.OnUnsupported)
                                     : !profile.OnUnsupported.empty() ? std::string_view(profile.OnUnsupported)
                                                                      : kUnsupportedReject;
      std::string target;
      if (!rule.Policies.empty()) {
        SelectorResolution r = resolver.Resolve(dev.ID, rule.ID, rule.Policies);
        if (r.adjustment) dev.PolicyAdjustments.push_back(std::move(*r.adjustment));
        // Without members the rule gets neither a group nor a rule text, and its traffic is left
        // to the rules that follow.
        if (r.members.empty()) continue;
        target = DeviceGroupName(dev.ID, rule.ID);
        dev.Groups[rule.ID] = target;
        out.SelectorTargets.insert(out.SelectorTargets.end(), r.members.begin(), r.members.end());
        out.SelectorGroups.push_back(SelectorGroup{target, List<std::string>(std::move(r.members))});
      } else {
        // A fixed action has no alternatives to choose from, so if it is unavailable the whole
        // rule is skipped and the adjustment names it.
        if (!resolver.Available(rule.Action)) {
          dev.PolicyAdjustments.push_back(
              PolicyAdjustment{rule.ID, std::string(kEffectSkipRule), List<std::string>({rule.Action}), ""});
          continue;
        }
        target = rule.Action;
        out.ActionTargets.push_back(target);
      }

      auto variants = ruleVariants(rule.Match, rule_sets, templates);
      if (!variants) return base::Wrap(variants.error(), fmt::format("device {} rule {}", Quote(dev.ID), Quote(rule.ID)));
      used_rule_sets.insert(variants->rule_sets_used.begin(), variants->rule_sets_used.end());
      bool companion = unsupported == kUnsupportedReject && actionCanFallThrough(target);
      for (auto& conditions : variants->variants) {
        std::vector<std::string> payloads;
        payloads.reserve(conditions.size() + 1);
        payloads.push_back(source);
        for (std::string& c : conditions) payloads.push_back(std::move(c));
        std::string body = ComposeBody(payloads);
        out.OverrideRules.push_back(body + target);
        // The body is moved only here, after the rule before it has taken its copy.
        if (companion) out.OverrideRules.push_back(std::move(body) + "REJECT");
      }
    }

    // These rules match on the source address alone and would cover the device's override rules
    // too, hence the separate lists. A rule's own OnUnsupported has no say here, only the
    // profile's. Every mode other than dedicated and inherit goes to DefaultRules.
    if (dev.EgressMode != kEgressInheritGlobal) {
      std::string_view unsupported = profile.OnUnsupported.empty() ? kUnsupportedReject : std::string_view(profile.OnUnsupported);
      List<std::string>& into = dev.EgressMode == kEgressDedicated ? out.DedicatedRules : out.DefaultRules;
      into.push_back(source + "," + DeviceGroupName(dev.ID, kDefaultSlot));
      if (unsupported == kUnsupportedReject) into.push_back(source + ",REJECT");
    }
    out.Devices.push_back(std::move(dev));
  }

  for (const std::string& id : used_rule_sets) {
    // at() throws for an unknown ID, so every rule set that a rule or template names must exist by
    // now.
    const RuleSet& s = normalized.at(id);
    out.RuleProviders.push_back(
        RuleProvider{RuleSetProviderName(id), s.Type, s.Behavior, s.Format, s.URL, s.Interval, s.Payload});
  }
  return out;
}

// Compiles everything: devices without a MAC included, and no resolution to narrow the targets.
base::Result<CompiledPolicy> CompilePolicySet(const PolicySet& set) { return compilePolicySet(set, true, nullptr); }

base::Result<CompiledPolicy> CompilePolicySetForIPOnlyMode(const PolicySet& set, bool ip_only_devices_active) {
  return compilePolicySet(set, ip_only_devices_active, nullptr);
}

// Tells an unknown device from a known one without a group for the slot. The latter is also the
// case for a rule with a fixed action, a slot whose members were all unavailable and a device sent
// to the upstream router.
base::Result<std::string> DeviceGroupFromCompiled(const CompiledPolicy& compiled, std::string_view device_id,
                                                  std::string_view slot) {
  for (const CompiledDevice& d : compiled.Devices) {
    if (d.ID != device_id) continue;
    auto it = d.Groups.find(std::string(slot));
    if (it == d.Groups.end()) {
      return base::Errorf("device {} has no selectable policy slot {}", Quote(device_id), Quote(slot));
    }
    return it->second;
  }
  return base::Errorf("unknown device {}", Quote(device_id));
}

constexpr auto JsonFields(std::type_identity<Reservation>) {
  using base::Field;
  return base::RecordFields("device.Reservation",
                            Field("id", &Reservation::ID),
                            Field("mac", &Reservation::MAC),
                            Field("ipv4", &Reservation::IPv4),
                            Field("gateway_target", &Reservation::GatewayTarget));
}

Json ToJson(const Reservation& r) { return base::WriteRecord(r); }

Json ToJson(const SelectorGroup& g) {
  Json out = Json::object();
  out["name"] = g.Name;
  out["policies"] = NullableStrings(g.Policies);
  return out;
}

constexpr auto JsonFields(std::type_identity<RuleProvider>) {
  using base::Field;
  return base::RecordFields("device.RuleProvider",
                            Field("name", &RuleProvider::Name),
                            Field("type", &RuleProvider::Type),
                            Field("behavior", &RuleProvider::Behavior),
                            Field("format", &RuleProvider::Format).OmitEmpty(),
                            Field("url", &RuleProvider::URL).OmitEmpty(),
                            Field("interval", &RuleProvider::Interval).OmitEmpty(),
                            Field("payload", &RuleProvider::Payload).OmitEmpty());
}

Json ToJson(const RuleProvider& p) { return base::WriteRecord(p); }

// "mac" is written even when empty and "groups" even without entries, while the adjustments, the
// configured mode, the IPv6 flag and the rule matches appear only when set.
Json ToJson(const CompiledDevice& d) {
  Json out = Json::object();
  out["id"] = d.ID;
  out["mac"] = d.MAC;
  out["ipv4"] = d.IPv4;
  out["profile"] = d.Profile;
  out["gateway_target"] = d.GatewayTarget;
  out["egress_mode"] = d.EgressMode;
  if (!d.ConfiguredEgressMode.empty()) out["configured_egress_mode"] = d.ConfiguredEgressMode;
  if (!d.PolicyAdjustments.empty()) {
    Json adj = Json::array();
    for (const PolicyAdjustment& a : d.PolicyAdjustments) adj.push_back(ToJson(a));
    out["policy_adjustments"] = std::move(adj);
  }
  if (d.IPv6Blocked) out["ipv6_blocked"] = true;
  Json groups = Json::object();
  for (const auto& [slot, name] : d.Groups) groups[slot] = name;
  out["groups"] = std::move(groups);
  if (!d.RuleMatches.empty()) {
    Json matches = Json::object();
    for (const auto& [id, m] : d.RuleMatches) matches[id] = ToJson(m);
    out["rule_matches"] = std::move(matches);
  }
  return out;
}

// The keys are written in the order given here, and the snapshot layout test pins that order, so
// moving a line changes the file.
Json ToJson(const CompiledPolicy& c) {
  Json out = Json::object();
  out["reservations"] = NullableRecords(c.Reservations);
  out["selector_groups"] = NullableRecords(c.SelectorGroups);
  out["rule_providers"] = NullableRecords(c.RuleProviders);
  out["override_rules"] = NullableStrings(c.OverrideRules);
  out["dedicated_rules"] = NullableStrings(c.DedicatedRules);
  out["default_rules"] = NullableStrings(c.DefaultRules);
  out["devices"] = NullableRecords(c.Devices);
  out["selector_targets"] = NullableStrings(c.SelectorTargets);
  out["action_targets"] = NullableStrings(c.ActionTargets);
  return out;
}

}  // namespace nimbrel::device
