/*
 * Decides for each resolver address in a set of DNS fields whether it points back at the original
 * DNS listener or at another service. bindDNSReferences weighs the listener address and any
 * declared service, replaces self targets with the gateway's listener and returns the new fields
 * with one reference per target. The references can be written to YAML and read back, which is how
 * finalDNSProbeName learns from a rendered configuration whether a readiness probe is required.
 */
#include "internal/mihomo/compose/dns_bindings.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/error.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/yaml/yaml_record.h"

namespace nimbrel::mihomo {

using base::Json;
using base::Result;
using base::Status;

namespace {

// An IP address read from a host text, with its family as written and its zone.
struct hostIP {
  base::IP ip;
  bool v6 = false;  // written as IPv6 (an IPv4-mapped address counts as IPv6)
  std::string zone;
};

std::optional<hostIP> ParseHostIP(std::string_view host) {
  hostIP h;
  size_t pct = host.find('%');
  std::string_view addr = host;
  if (pct != std::string_view::npos) {
    h.zone = std::string(host.substr(pct + 1));
    addr = host.substr(0, pct);
    // Only IPv6 addresses carry a zone, and an empty zone is not one.
    if (h.zone.empty() || addr.find(':') == std::string_view::npos) return std::nullopt;
  }
  auto ip = base::ParseIP(addr);
  if (!ip) return std::nullopt;
  h.ip = *ip;
  h.v6 = addr.find(':') != std::string_view::npos;
  return h;
}

// host:port with the rules of Go's net.SplitHostPort (an IPv6 host in brackets).
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  std::string_view h, p;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    h = hostport.substr(1, end - 1);
    p = hostport.substr(end + 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    // The last colon divides host and port, so :53 gives an empty host and port 53. For ::1:53 the
    // host would be ::1, which still contains a colon and is refused; [::1]:53 is the accepted
    // spelling.
    size_t i = hostport.rfind(':');
    if (i == std::string_view::npos) return false;
    h = hostport.substr(0, i);
    p = hostport.substr(i + 1);
    if (h.find(':') != std::string_view::npos) return false;
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  }
  // The outputs are written only after this last check, so a failed call leaves them unchanged.
  // The port may be empty or not a number.
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  *host = std::string(h);
  *port = std::string(p);
  return true;
}

bool SameAddress(const hostIP& a, const hostIP& b) { return a.v6 == b.v6 && a.ip == b.ip && a.zone == b.zone; }

bool IsLocalTarget(const dnsAddress& addr) {
  if (addr.ip && (addr.ip->IsLoopback() || addr.ip->IsUnspecified())) return true;
  return base::EqualFoldASCII(addr.host, "localhost");
}

// An origin counts only while its recorded target equals the present text, so an edited address
// loses its old source. Call this before the node is rewritten. The returned pointer leads into
// record.
const dnsReferenceOrigin* OriginFor(const dnsSourceMetadata& record, const dnsTarget& t) {
  auto it = record.Origins.find(t.field);
  if (it == record.Origins.end() || it->second.Target != t.node->value) return nullptr;
  return &it->second;
}

// If several declarations fit, the last one wins. An empty result means that none does.
std::string DeclaredService(const dnsSourceMetadata& record, const dnsTarget& t) {
  std::string service;
  for (const auto& d : record.Services) {
    if (d.Field == t.field && d.Target == t.node->value) service = d.Service;
  }
  return service;
}

}  // namespace

bool operator==(const DNSReference& a, const DNSReference& b) {
  if (a.Field != b.Field || a.Target != b.Target || a.Effective != b.Effective || a.Source != b.Source ||
      a.SourceDigest != b.SourceDigest || a.Purpose != b.Purpose || a.Service != b.Service) {
    return false;
  }
  // Overrides are compared by content, not by pointer, so two separately decoded references can be
  // equal.
  if (!a.Overrides || !b.Overrides) return !a.Overrides && !b.Overrides;
  return *a.Overrides == *b.Overrides;
}

Json DNSReference::ToJson() const {
  Json j = Json::object();
  j["field"] = Field;
  j["target"] = Target;
  j["effective"] = Effective;
  j["source"] = Source;
  j["source_digest"] = SourceDigest;
  j["purpose"] = Purpose;
  j["service"] = Service;
  if (Overrides) j["overrides"] = Overrides->ToJson();
  return j;
}

yaml::YAMLNodePtr DNSReference::ToYAML() const {
  // A flat list in which each key is followed by its value. decodeDNSMetadata spells out the same
  // keys, so a new field needs an entry in both.
  std::vector<yaml::YAMLNodePtr> c{
      yaml::stringNode("field"),    yaml::textNode(Field),         yaml::stringNode("target"),
      yaml::textNode(Target),       yaml::stringNode("effective"), yaml::textNode(Effective),
      yaml::stringNode("source"),   yaml::textNode(Source),        yaml::stringNode("source-digest"),
      yaml::textNode(SourceDigest), yaml::stringNode("purpose"),   yaml::textNode(Purpose),
      yaml::stringNode("service"),  yaml::textNode(Service)};
  if (Overrides) {
    c.push_back(yaml::stringNode("overrides"));
    c.push_back(Overrides->ToYAML());
  }
  return yaml::mappingNode(std::move(c));
}

yaml::YAMLNodePtr dnsReferencesYAML(const std::vector<DNSReference>& refs) {
  std::vector<yaml::YAMLNodePtr> items;
  items.reserve(refs.size());
  for (const auto& r : refs) items.push_back(r.ToYAML());
  return yaml::sequenceNode(std::move(items));
}

bool hasSelfDNSReference(const std::vector<DNSReference>& refs) {
  for (const auto& r : refs) {
    if (r.Service == kDNSServiceSelf) return true;
  }
  return false;
}

// Decoding errors come back from Finish, after items have been added to out, so its contents count
// only when the status is ok. If rereading the node fails, out is not even cleared.
Status decodeDNSMetadata(const yaml::YAMLNodePtr& node, std::vector<DNSReference>* out) {
  auto n = yaml::rereadYAMLNode(node);
  if (!n.ok()) return n.error();
  out->clear();
  yaml::YAMLRecordDecoder d;
  d.Sequence(*n, [&](const yaml::YAMLNodePtr& item) {
    DNSReference r;
    d.Record(item, "DNSReference",
             {{"field", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Field); }},
              {"target", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Target); }},
              {"effective", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Effective); }},
              {"source", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Source); }},
              {"source-digest", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.SourceDigest); }},
              {"purpose", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Purpose); }},
              {"service", [&](const yaml::YAMLNodePtr& v) { d.String(v, &r.Service); }},
              {"overrides", [&](const yaml::YAMLNodePtr& v) {
                 if (!yaml::resolveAlias(v)) return;
                 auto o = std::make_shared<dnsReferenceOrigin>();
                 decodeDNSReferenceOrigin(d, v, o.get());
                 r.Overrides = o;
               }}});
    out->push_back(std::move(r));
  });
  return d.Finish();
}

namespace {

Result<std::vector<DNSReference>> BindingsOf(const yaml::YAMLNodePtr& root) {
  std::vector<DNSReference> refs;
  yaml::YAMLNodePtr value = dnsValue(root, kDNSBindingsKey);
  if (!value) return refs;
  NIMBREL_TRY(decodeDNSMetadata(value, &refs));
  return refs;
}

}  // namespace

Result<std::vector<DNSReference>> DNSReferenceBindings(std::string_view rendered) {
  yaml::YAMLNodePtr root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(rendered));
  return BindingsOf(root);
}

Result<std::string> finalDNSProbeName(std::string_view rendered) {
  // The text rendered last in a reuse scope (a reload's start of the file it has just written) is
  // known without reading it back.
  if (std::optional<std::string> known = renderedProbeFor(rendered)) return *known;
  // One read of the whole configuration serves the bindings and the probe: it can be megabytes.
  yaml::YAMLNodePtr root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(rendered));
  auto refs = NIMBREL_TRY(BindingsOf(root));
  if (!hasSelfDNSReference(refs)) return std::string();
  yaml::YAMLNodePtr probe = dnsValue(root, kDNSProbeKey);
  // A self reference requires a name of the managed form: nimbrel-ready-1.invalid passes,
  // example.invalid does not. The .invalid domain is reserved and does not exist in public DNS.
  if (yaml::isStringScalar(probe)) {
    const std::string& name = probe->value;
    if (name.starts_with("nimbrel-ready-") && name.ends_with(".invalid")) return name;
  }
  return base::New("self DNS configuration lacks a managed readiness probe");
}

Result<boundDNSFields> bindDNSReferences(std::string_view fields, const dnsSourceMetadata& record) {
  yaml::YAMLNodePtr decoded = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(fields));
  yaml::YAMLNodePtr copy = NIMBREL_TRY(copyDNSNode(decoded));
  // Targets are taken from copy because self targets are changed through these nodes and copy is
  // the tree encoded at the end.
  std::vector<dnsTarget> targets = NIMBREL_TRY(dnsTargets(copy));

  std::string listen_host, listen_port;
  bool listen_split = SplitHostPort(record.Listen, &listen_host, &listen_port);
  std::optional<hostIP> listen_ip;
  if (listen_split) listen_ip = ParseHostIP(listen_host);
  bool listen_open = listen_split && (listen_host.empty() || base::EqualFoldASCII(listen_host, "localhost") ||
                                      (listen_ip && listen_ip->ip.IsUnspecified()));

  bool respect_rules = false;
  if (yaml::YAMLNodePtr rr = dnsValue(copy, "respect-rules"); rr && rr->IsScalar()) respect_rules = rr->value == "true";

  boundDNSFields out;
  for (const auto& t : targets) {
    // A copy, since the node's value may be replaced below while the reference keeps the original
    // text.
    const std::string text = t.node->value;
    dnsAddress addr = parseDNSAddress(text);
    std::optional<hostIP> target_ip;
    if (addr.ip) target_ip = hostIP{*addr.ip, addr.host.find(':') != std::string::npos, addr.zone};

    DNSReference ref;
    ref.Field = t.field;
    ref.Target = text;
    ref.Purpose = t.purpose;
    if (const auto* origin = OriginFor(record, t)) {
      ref.Source = origin->Source;
      ref.SourceDigest = origin->Digest;
      ref.Overrides = origin->Overrides;
    } else {
      ref.Source = std::string(kOriginManaged);
    }
    std::string declared = DeclaredService(record, t);

    bool local = IsLocalTarget(addr);
    // A listener that cannot be split offers no host or port to compare, so a local target might
    // be the same service. Only a declaration of independence gets past this; declaring self does
    // not.
    if (local && record.Enabled && !record.Listen.empty() && !listen_split && declared != kDNSServiceIndependent) {
      return base::Errorf(
          "{} has an unsupported original DNS listener {}; declare an independent service or restore a literal "
          "listener address",
          t.field, base::Quote(record.Listen));
    }
    bool covered = false;
    if (listen_ip && target_ip && addr.ip->IsLoopback() && target_ip->v6 == listen_ip->v6) {
      covered = listen_ip->ip.IsUnspecified() || SameAddress(*listen_ip, *target_ip);
    }
    bool port_match = record.Enabled && listen_split && listen_port == addr.port;
    bool ambiguous = port_match && local && !covered && listen_open;
    bool self = covered && port_match;

    // A declaration outranks the comparison: self holds even if the ports differ. It still needs a
    // loopback literal, so localhost is not enough.
    if (declared == kDNSServiceSelf) {
      if (!record.Enabled || !addr.ip || !addr.ip->IsLoopback()) {
        return base::Errorf(
            "{} ({}): self DNS declaration requires an enabled original DNS and a literal loopback target", t.field,
            ref.Source);
      }
      self = true;
    } else if (declared == kDNSServiceIndependent) {
      // Clears both findings, so even an exact match with the listener stays as written.
      self = false;
      ambiguous = false;
    }
    if (ambiguous && declared.empty()) {
      return base::Errorf("{} ({}) target {} is ambiguous against original DNS listener {}; declare self or "
                          "independent in {}",
                          t.field, ref.Source, base::Quote(text), base::Quote(record.Listen), kDNSServicesKey);
    }
    if (self) {
      if (!addr.simple) {
        return base::Errorf("{} ({}) self DNS target {} uses an unsupported protocol, alias or URL parameter; use a "
                            "literal UDP/TCP endpoint",
                            t.field, ref.Source, base::Quote(text));
      }
      // Self targets are sent to the gateway's own DNS. An ordinary nameserver doing so would send
      // its queries back to itself, so only the two purposes that resolve proxy servers are
      // allowed.
      if (t.purpose != "proxy-server-nameserver" && t.purpose != "proxy-server-nameserver-policy") {
        return base::Errorf("{} ({}) cannot reference the same DNS service: recursive or unsupported resolver dependency",
                            t.field, ref.Source);
      }
      if (respect_rules) {
        return base::Errorf(
            "{} self DNS with respect-rules may bootstrap through the unresolved proxy; this combination is not "
            "supported",
            t.field);
      }
      ref.Service = std::string(kDNSServiceSelf);
      ref.Effective = text.find("://") == std::string::npos
                          ? std::string(kGatewayDNSListener)
                          : fmt::format("{}://{}", addr.scheme, kGatewayDNSListener);
      t.node->value = ref.Effective;
    } else {
      ref.Service = std::string(kDNSServiceIndependent);
      ref.Effective = text;
      if (local && addr.port == "1053" && (addr.scheme == "udp" || addr.scheme == "tcp")) {
        return base::Errorf("{} ({}) independent target {} conflicts with Nimbrel DNS port 1053; restore the original "
                            "source metadata or choose an independent endpoint",
                            t.field, ref.Source, base::Quote(text));
      }
    }
    out.references.push_back(std::move(ref));
  }
  if (hasSelfDNSReference(out.references)) {
    for (const auto& r : out.references) {
      if (r.Service == kDNSServiceSelf) continue;
      if (r.Target.find('#') != std::string::npos && !r.Target.ends_with("#DIRECT")) {
        return base::Errorf("{} uses an unverified proxy/interface DNS parameter alongside a self reference; cannot "
                            "establish bootstrap independence",
                            r.Field);
      }
    }
  }
  out.fields = NIMBREL_TRY(yaml::encodeYAMLNode(copy));
  return out;
}

}  // namespace nimbrel::mihomo
