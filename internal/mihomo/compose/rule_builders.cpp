/*
 * Turns a compiled device policy into rule lists for the proxy core and writes rules as YAML list
 * items. loadPolicySections comes first: it copies the compiled lists and, with IPv6 on, adds
 * rules that know a device by its inbound user instead of its IPv4 address. The builders that take
 * the sections then go back to the bundle's devices for further per-device rules.
 * DeviceInboundUser is the one source of the user name in all these rules, and writeRuleLines
 * quotes whatever YAML would not read back as the same string.
 */
#include "internal/mihomo/compose/rule_builders.h"

#include <algorithm>
#include <cctype>

#include "internal/base/text.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop would not end.
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

// A bundle passed in wins over the file; scope and ipOnlyDevices matter only when the file is
// loaded. With neither, the sections come back empty and without a bundle, which the builders
// below check for.
base::Result<policySections> loadPolicySections(std::shared_ptr<const device::PolicyBundle> bundle,
                                                const std::string& file, const lan::Scope& scope,
                                                bool ipOnlyDevices, bool ipv6) {
  if (!bundle && base::IsBlank(file)) return policySections{};
  if (!bundle) {
    auto loaded = device::LoadPolicyBundleForLAN(file, scope, ipOnlyDevices);
    if (!loaded.ok()) return loaded.error();
    bundle = std::make_shared<const device::PolicyBundle>(std::move(loaded).value());
  }
  const auto& compiled = bundle->Compiled;
  policySections out;
  out.bundle = bundle;
  out.groups = compiled.SelectorGroups;
  out.providers = compiled.RuleProviders;
  out.preRules = compiled.OverrideRules;
  out.dedicated = compiled.DedicatedRules;
  out.defaults = compiled.DefaultRules;
  out.ipv6 = ipv6;
  if (ipv6) {
    // Only the three rule lists get twins; groups and providers are copied unchanged.
    out.preRules = addIPv6IdentityRules(out.preRules, compiled.Devices);
    out.dedicated = addIPv6IdentityRules(out.dedicated, compiled.Devices);
    out.defaults = addIPv6IdentityRules(out.defaults, compiled.Devices);
  }
  return out;
}

std::vector<std::string> addIPv6IdentityRules(const std::vector<std::string>& rules,
                                              const std::vector<device::CompiledDevice>& devices) {
  if (rules.empty() || devices.empty()) return rules;
  // The source condition of every device with a MAC, computed once: with hundreds of devices and
  // thousands of rules the naive form spends its time building these strings.
  std::vector<std::pair<std::string, const device::CompiledDevice*>> sources;
  sources.reserve(devices.size());
  // Must stay a reference: the address of d is kept in sources and has to point into devices.
  for (const auto& d : devices) {
    if (d.MAC.empty()) continue;
    sources.emplace_back("SRC-IP-CIDR," + d.IPv4 + "/32", &d);
  }
  std::vector<std::string> out;
  out.reserve(rules.size() * 2);
  for (const auto& rule : rules) {
    out.push_back(rule);
    for (const auto& [source, dev] : sources) {
      // A substring search, so a condition nested inside an AND rule is found as well.
      if (rule.find(source) == std::string::npos) continue;
      std::string twin = rule;
      replaceAll(twin, source, "IN-USER," + DeviceInboundUser(dev->ID));
      out.push_back(std::move(twin));
      // The first matching device ends the search, so a rule gets one twin at most and the reserve
      // above suffices.
      break;
    }
  }
  return out;
}

// Rejects TUN traffic identified as a device whose gateway target is the upstream router. Without
// IPv6 or a bundle there is nothing to reject.
std::vector<std::string> routerBypassIPv6RejectRules(const policySections& sections) {
  std::vector<std::string> out;
  if (!sections.bundle || !sections.ipv6) return out;
  for (const auto& d : sections.bundle->Compiled.Devices) {
    if (d.GatewayTarget != "upstream_router" || d.MAC.empty()) continue;
    out.push_back("AND,((IN-TYPE,TUN),(IN-USER," + DeviceInboundUser(d.ID) + ")),REJECT");
  }
  return out;
}

// The core takes the first rule that matches, so the order counts: local ranges of dedicated
// devices go DIRECT before the override rules, and the dedicated rules come last. Default rules
// are left out and remain in the sections for the caller.
std::vector<std::string> orderedDevicePreRules(const policySections& sections) {
  std::vector<std::string> out;
  if (sections.bundle) {
    for (const auto& d : sections.bundle->Compiled.Devices) {
      if (d.EgressMode != "dedicated") continue;
      for (std::string_view cidr : dedicatedLocalCIDRs) {
        out.push_back("AND,((SRC-IP-CIDR," + d.IPv4 + "/32),(IP-CIDR," + std::string(cidr) +
                      ")),DIRECT");
      }
      // The IPv6 form needs the inbound user, so a device without a MAC gets the IPv4 rules only.
      if (sections.ipv6 && !d.MAC.empty()) {
        for (std::string_view cidr : kDedicatedIPv6LocalCIDRs) {
          out.push_back("AND,((IN-USER," + DeviceInboundUser(d.ID) + "),(IP-CIDR6," +
                        std::string(cidr) + ")),DIRECT");
        }
      }
    }
  }
  out.insert(out.end(), sections.preRules.begin(), sections.preRules.end());
  out.insert(out.end(), sections.dedicated.begin(), sections.dedicated.end());
  return out;
}

// "MATCH,DIRECT" stays plain, while a rule naming a group with an emoji is quoted because its
// bytes lie outside printable ASCII.
std::string yamlRuleScalar(std::string_view rule) {
  auto plain = [&] {
    // Keeps out leading YAML indicators such as "*", "&" or "["; the empty check must come first
    // because front() and back() need a character.
    if (rule.empty() || !std::isalnum(static_cast<unsigned char>(rule.front()))) return false;
    // A reader drops a trailing space and takes a trailing colon for a mapping key.
    if (rule.back() == ' ' || rule.back() == ':') return false;
    // Every proxy core rule has a comma; without one the text could read back as a number, a
    // boolean or null. The reader's own resolver has the last word.
    if (rule.find(',') == std::string_view::npos) return false;
    if (yaml::resolvePlainScalarTag(rule) != yaml::kStrTag) return false;
    // Inside a plain scalar, ": " starts a mapping value and " #" a comment.
    if (rule.find(": ") != std::string_view::npos || rule.find(" #") != std::string_view::npos) {
      return false;
    }
    for (unsigned char c : rule) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
  };
  return plain() ? std::string(rule) : yamlQuote(rule);
}

// Appends items only; the key above them is the caller's to write, and an empty list adds nothing.
void writeRuleLines(std::string& out, const std::vector<std::string>& rules) {
  for (const auto& rule : rules) {
    out += "  - ";
    out += yamlRuleScalar(rule);
    out += '\n';
  }
}

std::string yamlQuote(std::string_view text) { return base::Quote(text); }

std::string DeviceInboundUser(std::string_view deviceID) {
  return "device:" + std::string(deviceID);
}

// Compares the whole name without regard to case, so "direct" counts but "DIRECT " with a space
// does not.
bool builtinPolicyTarget(std::string_view target) {
  std::string u = upper(target);
  return u == "DIRECT" || u == "REJECT" || u == "REJECT-DROP" || u == "REJECT-TINYGIF";
}

base::Error tailscaleExitNodeStillSelectedError() {
  return base::New(
      "a device route still selects the Tailscale Exit Node; choose another route for that device "
      "before disabling Tailscale or removing its Exit Node");
}

}  // namespace nimbrel::mihomo
