// DNS reference binding: which resolver targets of an imported profile meant the profile's own DNS
// service ("self") and which another one ("independent").
//
// In the gateway the source profile's DNS listener is gone; the rendered configuration listens on port
// 1053 instead. bindDNSReferences rewrites every self target to that listener, refuses combinations
// that cannot be made safe, and returns one reference per target. The renderer stores them under
// "x-nimbrel-dns-bindings" (plus "x-nimbrel-dns-probe" when one is self); DNSReferenceBindings and
// finalDNSProbeName read both back from a rendered configuration for the proxy core supervisor, the
// prepared core and the previews. Pure functions; each call works on its own decoded copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

inline constexpr std::string_view kDNSBindingsKey = "x-nimbrel-dns-bindings";
inline constexpr std::string_view kDNSProbeKey = "x-nimbrel-dns-probe";
// Where self targets go: the rendered configuration's DNS listener.
inline constexpr std::string_view kGatewayDNSListener = "127.0.0.1:1053";

inline constexpr std::string_view kDNSServiceSelf = "self";
inline constexpr std::string_view kDNSServiceIndependent = "independent";

struct DNSReference {
  std::string Field;         // the target's field path
  std::string Target;        // the resolver text as found
  std::string Effective;     // the resolver text written into the rendered configuration
  std::string Source;        // origin label
  std::string SourceDigest;  // the origin's digest
  std::string Purpose;       // the resolver field the target belongs to
  std::string Service;       // "self" or "independent"
  std::shared_ptr<const dnsReferenceOrigin> Overrides;  // the origin the target's origin replaced

  // "field", "target", "effective", "source", "source_digest", "purpose", "service", "overrides"
  // (left out when none).
  base::Json ToJson() const;
  // The same with the YAML key "source-digest".
  yaml::YAMLNodePtr ToYAML() const;
  friend bool operator==(const DNSReference& a, const DNSReference& b);
};

// The sequence stored under "x-nimbrel-dns-bindings".
yaml::YAMLNodePtr dnsReferencesYAML(const std::vector<DNSReference>& refs);

struct boundDNSFields {
  std::string fields;  // the resolver fields, aliases expanded and self targets rewritten
  std::vector<DNSReference> references;  // in target order
};
base::Result<boundDNSFields> bindDNSReferences(std::string_view fields, const dnsSourceMetadata& record);

// The references stored in a rendered configuration; empty when it has none.
base::Result<std::vector<DNSReference>> DNSReferenceBindings(std::string_view rendered);
// The DNS readiness probe name of a rendered configuration; empty when no reference is self.
base::Result<std::string> finalDNSProbeName(std::string_view rendered);
bool hasSelfDNSReference(const std::vector<DNSReference>& refs);

// Strict reading of a reference list (unknown keys refused, the reader's error unchanged).
base::Status decodeDNSMetadata(const yaml::YAMLNodePtr& node, std::vector<DNSReference>* out);

}  // namespace nimbrel::mihomo
