/*
 * Turns one gateway configuration into the proxy core's YAML text in stages. newTemplateData works
 * on a copy of the configuration, takes DNS fields from the imported profile or the built-in
 * defaults, passes them through coordination, binding and loop checks, and collects the template
 * values. executeConfigTemplate then concatenates those values into a fixed frame without further
 * checks. renderWithProbe attaches the DNS reference bindings and, if needed, a readiness probe,
 * and RenderConfig records the probe before returning the text. A failure in a preparing or
 * encoding step ends the render with an error instead of partial text.
 */
#include "internal/mihomo/compose/renderer.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/compose/custom_dns_checks.h"
#include "internal/mihomo/compose/dns_coordination.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/mihomo/compose/rule_builders.h"
#include "internal/mihomo/compose/selections.h"
#include "internal/mihomo/compose/tun_routes.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// A configuration text written as a template value: as it stands when it reads back as the same
// string, double-quoted otherwise, so that a value with " #" or ": " cannot cut itself short or turn
// into a mapping, and a secret "~", "true" or "0x10" is not read by the core as null, a boolean or a
// number. The type is decided by the reader's own resolver.
std::string TemplateText(std::string_view text) {
  // The tag test judges the text only as one scalar; the decode below catches text that YAML
  // syntax would split or shorten.
  if (yaml::resolvePlainScalarTag(text) != yaml::kStrTag) return yamlQuote(text);
  auto root = yaml::decodeSingleYAMLMapping("k: " + std::string(text) + "\n");
  // Two children mean exactly one key and one value. A text such as "a", a line break and "b: c"
  // would add a second pair and is therefore quoted.
  if (root.ok() && (*root)->content.size() == 2) {
    const yaml::YAMLNodePtr& v = (*root)->content[1];
    // Comparing with the original catches silent loss: "a #b" reads back as "a", so it differs and
    // gets quoted.
    if (v->IsScalar() && v->style == 0 && v->value == text && v->anchor.empty()) return std::string(text);
  }
  return yamlQuote(text);
}

// An absolute path is only cleaned. Any other path, including an empty one, is joined to the
// working directory of this process, and the path need not exist.
base::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return base::CleanPath(path);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return base::Errorf("getwd: {}", base::ErrnoName(errno));
  }
  // getcwd leaves a terminated string in the 4096-byte buffer. Without this cut the unused zero
  // bytes would stay in the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return base::JoinPath({cwd, path});
}

// A profile composed before DNS source records existed may have pointed at its own listener; without
// the record that cannot be bound safely.
base::Status CheckLegacyDNSMetadata(const config::Config& cfg, const importedProfile& profile,
                                    const std::string& fields) {
  // Only a composed profile, one with an overlay digest, that lacks its stored DNS source is
  // examined; others pass at once.
  if (cfg.Mihomo.ProfileOverlayDigest.empty() || profile.dnsSourceStored) return {};
  auto root = yaml::decodeSingleYAMLMapping(fields);
  // Fields that do not decode, or whose targets cannot be listed, pass here, because this check
  // refuses only loopback targets it can actually find.
  if (!root.ok()) return {};
  auto targets = dnsTargets(*root);
  if (!targets.ok()) return {};
  for (const auto& t : *targets) {
    dnsAddress addr = parseDNSAddress(t.node->value);
    if ((addr.ip && addr.ip->IsLoopback()) || base::EqualFoldASCII(addr.host, "localhost")) {
      return base::Errorf(
          "{}: original DNS listener metadata is unavailable in this legacy composed profile; reselect its saved raw "
          "source to rebuild DNS references",
          t.field);
    }
  }
  return {};
}

}  // namespace

// The result has no final line break, so the caller ends the block. With a two-space indent,
// "a\n\nb\n" becomes "  a\n  \n  b", and empty text becomes the indent alone.
std::string indentYAMLBlock(std::string_view text, std::string_view indent) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    out += indent;
    if (end == std::string_view::npos) {
      out += text.substr(start);
      break;
    }
    out += text.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
  return out;
}

// Keys and users are both quoted, and the six spaces place them below the four-space
// "device-users" key. If two devices share a MAC, the map keeps the later one.
std::string renderIPv6DeviceUsers(const config::Config& cfg) {
  std::map<std::string, std::string> users;  // sorted by MAC in byte order
  if (const auto& bundle = cfg.DevicePolicy.Bundle) {
    for (const auto& d : bundle->Compiled.Devices) {
      if (!d.MAC.empty()) users[d.MAC] = DeviceInboundUser(d.ID);
    }
  }
  // An explicit empty mapping is needed because a key with nothing below it would read as null.
  if (users.empty()) return "      {}";
  std::string out;
  for (const auto& [mac, user] : users) {
    if (!out.empty()) out += '\n';
    out += "      " + yamlQuote(mac) + ": " + yamlQuote(user);
  }
  return out;
}

base::Result<templateData> newTemplateData(const config::Config& input) {
  config::Config cfg = input;
  NIMBREL_TRY(config::PrepareDevicePolicy(cfg));
  std::string lan_prefix = NIMBREL_TRY(cfg.LANPrefix());

  // Stays empty for every mode other than "imported"; the policy steps below then receive a null
  // profile pointer.
  std::optional<importedProfile> profile;
  std::string fields;
  if (cfg.Mihomo.ProfileMode == "imported") {
    // With a custom DNS digest, the size check comes before the read, the read itself is bounded,
    // and the bytes must validate before the profile is loaded.
    if (!cfg.Mihomo.ProfileCustomDNSDigest.empty()) {
      NIMBREL_TRY(checkImportedProfileSize(cfg.Mihomo.Profile));
      std::string bytes = NIMBREL_TRY(base::ReadFile(cfg.Mihomo.Profile, yaml::kMaxYAMLInputBytes));
      NIMBREL_TRY(ValidateCustomDNSCandidate(bytes, cfg));
    }
    profile = NIMBREL_TRY(loadImportedProfile(cfg.Mihomo.Profile));
    fields = profile->dnsResolverFields;
    NIMBREL_TRY(CheckLegacyDNSMetadata(cfg, *profile, fields));
  } else {
    fields = std::string(kDefaultDNSResolverFields) + "\n";
  }

  // Runs before DNS coordination and policy rendering, which both take this same working copy of
  // the configuration.
  NIMBREL_TRY(resolveDevicePolicy(cfg, profile ? &*profile : nullptr));

  // From here on each step takes the fields the previous one returned, so the order matters:
  // references are bound in the coordinated text, and the loop check sees the bound text.
  fields = NIMBREL_TRY(coordinateDNSResolvers(fields, cfg));

  templateData data;
  if (profile) {
    // A profile without a source record is bound against a default-constructed one.
    dnsSourceMetadata record = profile->dnsSource ? *profile->dnsSource : dnsSourceMetadata{};
    boundDNSFields bound = NIMBREL_TRY(bindDNSReferences(fields, record));
    fields = std::move(bound.fields);
    data.DNSReferences = std::move(bound.references);
  }
  NIMBREL_TRY(validateCustomDNSForwardingLoops(fields, cfg));

  data.PolicySections = NIMBREL_TRY(renderPolicySections(cfg, profile ? &*profile : nullptr));

  auto socket = AbsolutePath(cfg.RuntimePath(kIPv6PacketSocketName));
  if (!socket.ok()) return base::Wrap(socket.error(), "resolve IPv6 packet socket");

  const auto& t = cfg.Transparent;
  data.Mihomo = cfg.Mihomo;
  data.TUNEnabled = t.TUNEnabled();
  data.TUNDevice = t.TUNDevice;
  data.TUNStack = t.TUNStack;
  data.TUNAutoRoute = t.TUNAutoRoute;
  data.TUNAutoDetectInterface = t.TUNAutoDetectInterface;
  data.TUNStrictRoute = t.TUNStrictRoute;
  data.TUNRouteAddresses = renderTUNRouteAddresses(lan_prefix, cfg);
  // The core's general IPv6 switch is also on whenever TUN is enabled, even if neither DNS IPv6
  // nor TUN IPv6 was requested.
  data.IPv6Enabled = cfg.DNS.IPv6 || t.TUNEnabled();
  data.MacTUNIPv6Enabled = t.MacTUNIPv6Enabled();
  data.TUNIPv6Enabled = t.IPv6Requested();
  data.TUNIPv6Address = std::string(kTUNIPv6Address);
  data.UpstreamInterface = cfg.Gateway.UpstreamInterface;
  data.LANPrefix = lan_prefix;
  data.DNSIPv6 = cfg.DNS.IPv6;
  data.FakeIPv6Range = std::string(kFakeIPv6Range);
  data.IPv6PacketListenerName = std::string(kIPv6PacketListenerName);
  // Quoted here, so the template must insert it as it stands; passing it through TemplateText
  // would quote it a second time.
  data.IPv6PacketSocket = yamlQuote(*socket);
  data.IPv6PacketMTU = t.IPv6PacketMTU;
  data.IPv6DeviceUsers = renderIPv6DeviceUsers(cfg);
  data.DNSListen = CoreDNSListen(cfg);
  data.DNSResolverFields = indentYAMLBlock(fields, "  ");
  return data;
}

std::string CoreDNSListen(const config::Config& cfg) {
  std::string_view up = base::TrimSpace(cfg.DNS.Upstream);
  size_t hash = up.find('#');
  std::string_view host = up.substr(0, hash);
  std::string_view port = hash == std::string_view::npos ? std::string_view("53") : up.substr(hash + 1);
  // Nothing but dnsmasq and the core itself asks this listener; only a forward to the core's port on
  // a non-loopback address needs more than loopback.
  if (port == "1053" && !host.empty() && !host.starts_with("127.")) return "0.0.0.0:1053";
  return "127.0.0.1:1053";
}

// Free text from the configuration goes through TemplateText. DNS resolver fields, TUN routes,
// device users and policy sections are inserted verbatim, so they must arrive as valid YAML with
// their indentation already in place.
std::string executeConfigTemplate(const templateData& d) {
  const auto& m = d.Mihomo;
  std::string o;
  o += fmt::format("mixed-port: {}\n", m.MixedPort);
  o += "allow-lan: true\n";
  o += "bind-address: \"*\"\n";
  o += "mode: rule\n";
  o += "log-level: info\n";
  o += fmt::format("ipv6: {}\n", Bool(d.IPv6Enabled));
  if (d.TUNEnabled) o += fmt::format("interface-name: {}\n", TemplateText(d.UpstreamInterface));
  o += fmt::format("external-controller: {}\n", TemplateText(m.APIAddr));
  if (!m.Secret.empty()) o += fmt::format("secret: {}\n", TemplateText(m.Secret));
  o += "\n";
  o += "profile:\n";
  o += "  store-selected: true\n";
  o += fmt::format("  store-fake-ip: {}\n", Bool(m.StoreFakeIP));
  o += "\n";
  o += "sniffer:\n";
  o += fmt::format("  enable: {}\n", Bool(m.SnifferEnabled));
  if (m.SnifferEnabled) {
    o += "  force-dns-mapping: true\n";
    o += "  parse-pure-ip: true\n";
    o += "  override-destination: false\n";
    o += "  sniff:\n";
    o += "    HTTP:\n";
    o += "      ports: [80, 8080-8880]\n";
    o += "      override-destination: false\n";
    o += "    TLS:\n";
    o += "      ports: [443, 8443]\n";
    o += "    QUIC:\n";
    o += "      ports: [443]\n";
  }
  o += "\n";
  o += "# Geo databases come from documented mirror addresses instead of the addresses built into the core,\n";
  o += "# so that validating an imported profile with GEOIP, GEOSITE or GEOASN rules does not wait for a\n";
  o += "# slow download.\n";
  o += "geox-url:\n";
  o += "  geoip: https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geoip.dat\n";
  o += "  geosite: https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/geosite.dat\n";
  o += "  mmdb: https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/country.mmdb\n";
  o += "  asn: https://testingcf.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/GeoLite2-ASN.mmdb\n";
  o += "\n";
  o += "dns:\n";
  o += "  enable: true\n";
  o += fmt::format("  listen: {}\n", d.DNSListen);
  o += fmt::format("  ipv6: {}\n", Bool(d.DNSIPv6));
  o += "  enhanced-mode: fake-ip\n";
  o += "  fake-ip-range: 198.18.0.1/16\n";
  if (d.DNSIPv6) o += fmt::format("  fake-ip-range6: {}\n", d.FakeIPv6Range);
  // Continues the "dns" mapping opened above, which is why these lines carry a two-space indent.
  // They have no final line break, so the next append closes the line and leaves a blank one.
  o += d.DNSResolverFields;
  o += "\n\n";
  if (d.TUNEnabled) {
    o += "tun:\n";
    o += "  enable: true\n";
    o += fmt::format("  stack: {}\n", TemplateText(d.TUNStack));
    o += fmt::format("  device: {}\n", TemplateText(d.TUNDevice));
    o += fmt::format("  auto-route: {}\n", Bool(d.TUNAutoRoute));
    o += fmt::format("  auto-detect-interface: {}\n", Bool(d.TUNAutoDetectInterface));
    o += fmt::format("  strict-route: {}\n", Bool(d.TUNStrictRoute));
    if (d.MacTUNIPv6Enabled) {
      o += "  inet6-address:\n";
      o += fmt::format("    - {}\n", d.TUNIPv6Address);
    } else {
      o += "  inet6-address: []\n";
    }
    o += "  dns-hijack:\n";
    o += "    - any:53\n";
    o += "    - tcp://any:53\n";
    o += "  route-address:\n";
    o += d.TUNRouteAddresses;
    o += "\n\n";
  }
  // Depends on its own flag and stands outside the "tun" block, since "listeners" is a top-level
  // key.
  if (d.TUNIPv6Enabled) {
    o += "listeners:\n";
    o += fmt::format("  - name: {}\n", d.IPv6PacketListenerName);
    o += "    type: nimbrel-packet\n";
    o += fmt::format("    socket: {}\n", d.IPv6PacketSocket);
    o += fmt::format("    mtu: {}\n", d.IPv6PacketMTU);
    o += "    device-users:\n";
    o += d.IPv6DeviceUsers;
    o += "\n\n";
  }
  o += d.PolicySections;
  return o;
}

namespace {

// The text and the probe name it carries: the name finalDNSProbeName reads back from the text.
base::Result<std::pair<std::string, std::string>> renderWithProbe(const config::Config& cfg) {
  templateData data = NIMBREL_TRY(newTemplateData(cfg));
  std::string text = executeConfigTemplate(data);
  // Without references the template text is returned unchanged, and the empty probe name means
  // there is no probe.
  if (data.DNSReferences.empty()) return std::pair{std::move(text), std::string()};

  if (hasSelfDNSReference(data.DNSReferences)) {
    yaml::YAMLNodePtr root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(text));
    // The hash covers the text before the probe is inserted, so the name does not depend on
    // itself: equal text gives an equal name, changed text a new one. The first label has 14 + 32
    // = 46 characters, within the DNS limit of 63, and ".invalid" is a reserved domain that public
    // DNS does not delegate.
    std::string probe = "nimbrel-ready-" + base::Sha256Hex(text).substr(0, 32) + ".invalid";
    // The probe is added through this node and must end up in root, because root is what gets
    // encoded below.
    yaml::YAMLNodePtr dns = dnsValue(root, "dns");
    NIMBREL_TRY(addDNSReadinessProbe(dns, probe));
    yaml::setPreparedField(root, kDNSProbeKey, yaml::stringNode(probe));
    yaml::setPreparedField(root, kDNSBindingsKey, dnsReferencesYAML(data.DNSReferences));
    std::string encoded = NIMBREL_TRY(yaml::encodeYAMLNode(root));
    return std::pair{std::move(encoded), std::move(probe)};
  }
  // No probe is needed here, so the rendered text is kept byte for byte and the bindings follow as
  // one more top-level key. The line break in front keeps that key off the last line of the policy
  // sections.
  yaml::YAMLNodePtr bindings =
      yaml::mappingNode({yaml::stringNode(kDNSBindingsKey), dnsReferencesYAML(data.DNSReferences)});
  std::string encoded = NIMBREL_TRY(yaml::encodeYAMLNode(bindings));
  return std::pair{text + "\n" + encoded, std::string()};
}

}  // namespace

base::Result<std::string> RenderConfig(const config::Config& cfg) {
  auto [text, probe] = NIMBREL_TRY(renderWithProbe(cfg));
  // Must come before the return, which moves the text away. A render without a probe is passed on
  // too, with an empty name.
  rememberRenderedProbe(text, probe);
  return std::move(text);
}

}  // namespace nimbrel::mihomo
