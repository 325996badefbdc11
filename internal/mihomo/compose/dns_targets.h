// DNS resolver targets of a proxy core "dns" mapping and the DNS source record.
//
// A profile names resolvers in seven fields of its "dns" section; some may point at the profile's own
// DNS listener, which the gateway replaces. The DNS source record, stored under the top-level key
// "x-nimbrel-dns-source" of every composed profile, remembers the source's listener and where each
// resolver target came from ("subscription", "managed", "global-overlay", "custom-dns"), so that such
// references can be bound correctly later. This header also holds the small "dns" editing steps the
// composer shares with the proxy core supervisor (`dnsField`, `addDNSReadinessProbe`).
// Pure functions on trees and records the caller owns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/result.h"
#include "internal/yaml/yaml_node.h"
#include "internal/yaml/yaml_record.h"

namespace nimbrel::mihomo {

// The seven resolver fields in listing order.
inline constexpr std::string_view kDNSResolverFields[] = {
    "nameserver",          "default-nameserver",      "fallback",
    "direct-nameserver",   "proxy-server-nameserver", "nameserver-policy",
    "proxy-server-nameserver-policy",
};

// Origin labels.
inline constexpr std::string_view kOriginSubscription = "subscription";
inline constexpr std::string_view kOriginManaged = "managed";
inline constexpr std::string_view kOriginGlobalOverlay = "global-overlay";
inline constexpr std::string_view kOriginCustomDNS = "custom-dns";

inline constexpr std::string_view kDNSSourceKey = "x-nimbrel-dns-source";
inline constexpr std::string_view kDNSServicesKey = "x-nimbrel-dns-services";

// One resolver target: its field path (dns.fallback[1], dns.nameserver-policy["geosite:cn"][0]), the
// resolver field it belongs to, and the scalar holding the text (rewritable in place).
struct dnsTarget {
  std::string field;
  std::string purpose;
  yaml::YAMLNodePtr node;
};

// A resolver text read as an address.
struct dnsAddress {
  std::string host;
  std::string port;
  std::string scheme;
  std::optional<base::IP> ip;  // the host as an IP address, when it is one
  std::string zone;            // IPv6 zone of ip, if any
  bool simple = false;         // a literal UDP or TCP endpoint
};

struct dnsReferenceOrigin {
  std::string Target;
  std::string Source;
  std::string Digest;
  std::shared_ptr<const dnsReferenceOrigin> Overrides;  // the origin this one replaced, if any

  base::Json ToJson() const;  // "target", "source", "digest", "overrides" (left out when none)
  yaml::YAMLNodePtr ToYAML() const;
  friend bool operator==(const dnsReferenceOrigin& a, const dnsReferenceOrigin& b);
};

// Reads the record written by ToYAML into *o, its chain of replaced origins included.
void decodeDNSReferenceOrigin(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, dnsReferenceOrigin* o);

struct DNSServiceDeclaration {
  std::string Field;
  std::string Target;
  std::string Service;  // "self" or "independent"

  base::Json ToJson() const;  // "field", "target", "service"
  yaml::YAMLNodePtr ToYAML() const;
  friend bool operator==(const DNSServiceDeclaration&, const DNSServiceDeclaration&) = default;
};

struct dnsSourceMetadata {
  int64_t Version = 0;
  std::string SourceDigest;
  bool Enabled = false;
  std::string Listen;
  std::map<std::string, dnsReferenceOrigin> Origins;  // by field path (written in sorted order)
  std::vector<DNSServiceDeclaration> Services;

  // The YAML mapping stored under "x-nimbrel-dns-source": version, source-digest, enabled, listen,
  // origins, services (left out when empty).
  yaml::YAMLNodePtr ToYAML() const;
};

// The value (alias-resolved) of the first plain-string key equal to key; nullptr when none.
yaml::YAMLNodePtr dnsValue(const yaml::YAMLNodePtr& mapping, std::string_view key);
// Every resolver target of a "dns" mapping, in field order.
base::Result<std::vector<dnsTarget>> dnsTargets(const yaml::YAMLNodePtr& dns);
// Never fails: an unreadable text gives the empty address.
dnsAddress parseDNSAddress(std::string_view text);
// A copy with aliases expanded and anchors dropped, bounded against alias bombs and cycles.
base::Result<yaml::YAMLNodePtr> copyDNSNode(const yaml::YAMLNodePtr& node);
// Strict reading of a stored record (or of a service declaration list) from a node.
base::Status decodeDNSMetadata(const yaml::YAMLNodePtr& node, dnsSourceMetadata* out);
base::Status decodeDNSServices(const yaml::YAMLNodePtr& node, std::vector<DNSServiceDeclaration>* out);
// The record of a source profile, and whether it was stored in the profile itself. raw_digest is the
// SHA-256 of raw in hex when the caller has worked it out already (a large text is not hashed twice).
struct capturedDNSSource {
  dnsSourceMetadata record;
  bool stored = false;
};
base::Result<capturedDNSSource> captureDNSSource(const yaml::YAMLNodePtr& root, std::string_view raw,
                                                 std::string_view raw_digest = {});
// Re-derives the origins from a "dns" mapping: unchanged targets keep their origin, others get
// {target, label, digest} overriding the previous one.
base::Status refreshDNSOrigins(dnsSourceMetadata& record, const yaml::YAMLNodePtr& dns, std::string_view label,
                               std::string_view digest);
// Whether a profile lacks the record while one of its resolvers points at a loopback address.
bool NeedsDNSSourceRecovery(std::string_view profile);
// Lowercase hexadecimal, 64 characters.
bool validDNSDigest(std::string_view digest);

// New DNS nodes: a plain "!!str" scalar; a block "!!seq" holding one such scalar per text, in order;
// an empty block "!!map".
yaml::YAMLNodePtr dnsString(std::string_view text);
yaml::YAMLNodePtr dnsSequence(const std::vector<std::string>& texts);
yaml::YAMLNodePtr dnsMapping();

// The value of the first plain-string key equal to key, as it stands; when none, appends the key and a
// new empty value of the given kind and tag and returns that. A non-mapping has no keys.
yaml::YAMLNodePtr dnsField(const yaml::YAMLNodePtr& mapping, std::string_view key, yaml::YAMLKind kind,
                           std::string_view tag);
// Adds `probe: "rcode://success"` to the "nameserver-policy" of a "dns" mapping.
base::Status addDNSReadinessProbe(const yaml::YAMLNodePtr& dns, std::string_view probe);

}  // namespace nimbrel::mihomo
