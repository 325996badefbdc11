/*
 * Turns rendered gateway YAML into the prepared core's YAML by picking top-level keys from an
 * allow-list and then adding fixed values. renderPreparedConfig checks the controller address and
 * secret before it parses, filters, adds the overrides, hands the new mapping to bindPreparedDNS
 * and checks aliases last. bindPreparedDNS reads its references from the rendered text but edits
 * nodes under the new mapping, so both must describe the same dns section. Kept nodes are shared
 * with the parsed source, not cloned.
 */
#include "internal/mihomo/core/prepared_config.h"

#include <array>
#include <map>

#include "internal/base/text.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/compose/dns_targets.h"

namespace nimbrel::mihomo {
namespace {

using base::Error;
using base::Result;
using base::Status;

// A top-level key missing here never reaches the prepared core, so a new gateway option stays out
// until it is added. The array size must match the list: with too few entries the rest are empty
// views, and Kept would then accept an empty key.
constexpr std::array<std::string_view, 22> kKeptKeys = {
    "mode",         "log-level",         "ipv6",           "proxies",
    "proxy-groups", "proxy-providers",   "rules",          "rule-providers",
    "sub-rules",    "dns",               "hosts",          "profile",
    "geodata-mode", "geodata-loader",    "geox-url",       "global-client-fingerprint",
    "global-ua",    "unified-delay",     "tcp-concurrent", "keep-alive-interval",
    "keep-alive-idle", "disable-keep-alive",
};

bool Kept(std::string_view key) {
  for (std::string_view k : kKeptKeys)
    if (k == key) return true;
  return false;
}

// host and decimal port of "host:port"; false when it is not of that form.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon splits, so "[::1]:53" gives "::1" and "53". An empty host still passes, and the
  // port is checked for digits only, not for range.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Result<bool> preparedNeedsDNS(std::string_view rendered) {
  std::vector<DNSReference> refs = NIMBREL_TRY(DNSReferenceBindings(rendered));
  return hasSelfDNSReference(refs);
}

Status bindPreparedDNS(const yaml::YAMLNodePtr& top, std::string_view rendered, std::string_view dns_addr,
                       std::string_view probe_name) {
  std::vector<DNSReference> refs = NIMBREL_TRY(DNSReferenceBindings(rendered));
  bool needed = hasSelfDNSReference(refs);
  int dns_index = yaml::mappingValueIndex(top, "dns");
  if (dns_index < 0) {
    if (needed) return base::New("self DNS binding has no DNS section");
    return {};
  }
  yaml::YAMLNodePtr dns = yaml::resolveAlias(top->content[static_cast<size_t>(dns_index)]);
  if (!dns || !dns->IsMapping()) return base::New("prepared dns must be a mapping");
  if (!needed) {
    yaml::setPreparedField(dns, "listen", yaml::stringNode(""));
    return {};
  }
  yaml::setPreparedField(dns, "listen", yaml::stringNode(""));

  yaml::YAMLNodePtr enable = dnsValue(dns, "enable");
  if (!enable || !enable->IsScalar() || enable->tag != yaml::kBoolTag || enable->value != "true") {
    return base::New("self DNS binding requires the managed DNS resolver to be enabled");
  }
  std::string host, port;
  bool port_ok = false;
  if (SplitHostPort(dns_addr, host, port) && host == "127.0.0.1") {
    auto p = base::ParseInt(port);
    port_ok = p && *p >= 1024 && *p <= 65535;
  }
  if (!port_ok || probe_name.empty()) {
    return base::New("self DNS references require an allocated private loopback DNS endpoint and probe identity");
  }
  if (!probe_name.starts_with("nimbrel-ready-") || !probe_name.ends_with(".invalid")) {
    return base::New("invalid prepared DNS probe identity");
  }

  // The copy goes into top before it is edited, since top is what gets encoded; from here on,
  // edits must go to copy and not to dns.
  yaml::YAMLNodePtr copy = NIMBREL_TRY(copyDNSNode(dns));
  top->content[static_cast<size_t>(dns_index)] = copy;

  std::vector<dnsTarget> targets = NIMBREL_TRY(dnsTargets(copy));
  std::map<std::string, size_t> by_path;
  for (size_t i = 0; i < targets.size(); ++i) by_path.emplace(targets[i].field, i);
  std::map<std::string, bool> bound;
  for (const DNSReference& ref : refs) {
    if (ref.Service != "self") continue;
    Error stale = base::Errorf("stale or invalid DNS self binding for {}", ref.Field);
    auto it = by_path.find(ref.Field);
    // Reading bound adds a false entry, so the first reference to a field passes and a second one
    // to the same field is stale.
    if (it == by_path.end() || bound[ref.Field]) return stale;
    const dnsTarget& target = targets[it->second];
    if (target.node->value != ref.Effective || target.purpose != ref.Purpose) return stale;
    dnsAddress addr = parseDNSAddress(ref.Effective);
    if (!addr.simple || !addr.ip || addr.ip->String() != "127.0.0.1" || addr.host != "127.0.0.1" ||
        addr.port != "1053") {
      return stale;
    }
    if (ref.Purpose != "proxy-server-nameserver" && ref.Purpose != "proxy-server-nameserver-policy") return stale;
    bound[ref.Field] = true;
    target.node->value = ref.Effective.find("://") != std::string::npos
                             ? addr.scheme + "://" + std::string(dns_addr)
                             : std::string(dns_addr);
  }
  yaml::setPreparedField(copy, "listen", yaml::stringNode(dns_addr));

  std::string gateway_probe = NIMBREL_TRY(finalDNSProbeName(rendered));
  yaml::YAMLNodePtr policy = dnsValue(copy, "nameserver-policy");
  if (policy && policy->IsMapping()) {
    int idx = yaml::mappingValueIndex(policy, gateway_probe);
    // idx is the value's position and its key sits just before it, so idx 3 erases elements 2 and
    // 3. The gateway's probe entry goes before this core's own is added.
    if (idx > 0) policy->content.erase(policy->content.begin() + (idx - 1), policy->content.begin() + idx + 1);
  }
  return addDNSReadinessProbe(copy, probe_name);
}

Result<std::string> renderPreparedConfig(std::string_view rendered, std::string_view controller_addr,
                                         std::string_view secret, std::string_view dns_addr,
                                         std::string_view probe_name) {
  std::string host, port;
  if (!SplitHostPort(controller_addr, host, port) || host != "127.0.0.1" || base::IsBlank(secret)) {
    return base::New("prepared controller requires authenticated IPv4 loopback");
  }
  auto doc = yaml::decodeSingleYAMLMapping(rendered);
  if (!doc) return base::Wrap(doc.error(), "decode final prepared policy");
  yaml::YAMLNodePtr source = *doc;
  NIMBREL_TRY(yaml::validateMappingKeys(source));

  std::vector<yaml::YAMLNodePtr> content;
  for (size_t i = 0; i + 1 < source->content.size(); i += 2) {
    const yaml::YAMLNodePtr& key = source->content[i];
    if (yaml::isStringScalar(key) && Kept(key->value)) {
      content.push_back(key);
      content.push_back(source->content[i + 1]);
    }
  }
  yaml::YAMLNodePtr top = yaml::mappingNode(std::move(content));

  // None of the names set from here to "tunnels" is on the allow-list, so whatever the gateway had
  // for them is already gone.
  yaml::setPreparedField(top, "external-controller", yaml::stringNode(controller_addr));
  yaml::setPreparedField(top, "secret", yaml::quotedStringNode(secret));
  yaml::setPreparedField(top, "allow-lan", yaml::boolNode(false));
  yaml::setPreparedField(top, "bind-address", yaml::quotedStringNode("127.0.0.1"));
  for (std::string_view key : {"port", "socks-port", "mixed-port", "redir-port", "tproxy-port"}) {
    yaml::setPreparedField(top, key, yaml::intNode(0));
  }
  yaml::setPreparedField(top, "tun",
                         yaml::mappingNode({yaml::stringNode("auto-route"), yaml::boolNode(false),
                                            yaml::stringNode("enable"), yaml::boolNode(false)}));
  yaml::setPreparedField(top, "listeners", yaml::sequenceNode({}));
  yaml::setPreparedField(top, "tunnels", yaml::sequenceNode({}));

  NIMBREL_TRY(bindPreparedDNS(top, rendered, dns_addr, probe_name));
  // Dropping sections can drop an anchor that a kept section still refers to, so aliases are
  // checked after the last edit and before encoding.
  NIMBREL_TRY(yaml::validateNodeAliases(top));
  return yaml::encodeYAMLNode(top);
}

}  // namespace nimbrel::mihomo
