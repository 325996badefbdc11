/*
 * Reads the resolver entries of a DNS mapping as a flat list of targets, parses their addresses,
 * and keeps the record that ties each target to the source it came from. captureDNSSource takes a
 * stored record or derives one from the profile, and refreshDNSOrigins later brings the origins in
 * line with an edited mapping; both rest on dnsTargets, whose field paths are the keys of the
 * origins. The remaining functions convert records to and from YAML, copy a tree with its aliases
 * expanded, and edit DNS mappings in place.
 */
#include "internal/mihomo/compose/dns_targets.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/yaml/yaml_record.h"

namespace nimbrel::mihomo {

using base::Error;
using base::Errorf;
using base::Json;
using base::Result;
using base::Status;

// ---- Records ----

bool operator==(const dnsReferenceOrigin& a, const dnsReferenceOrigin& b) {
  if (a.Target != b.Target || a.Source != b.Source || a.Digest != b.Digest) return false;
  // Overrides are compared by content: two missing ones are equal, one missing is a difference,
  // and otherwise the comparison recurses.
  if (!a.Overrides || !b.Overrides) return !a.Overrides && !b.Overrides;
  return *a.Overrides == *b.Overrides;
}

// Writes a replaced origin as a nested object of the same form and leaves the key out when there
// is none. An empty digest is still written.
Json dnsReferenceOrigin::ToJson() const {
  Json j = Json::object();
  j["target"] = Target;
  j["source"] = Source;
  j["digest"] = Digest;
  if (Overrides) j["overrides"] = Overrides->ToJson();
  return j;
}

// The key names must stay in step with DecodeOrigin, which reads this mapping back.
yaml::YAMLNodePtr dnsReferenceOrigin::ToYAML() const {
  std::vector<yaml::YAMLNodePtr> c{yaml::stringNode("target"), yaml::textNode(Target),     yaml::stringNode("source"),
                                   yaml::textNode(Source),     yaml::stringNode("digest"), yaml::textNode(Digest)};
  if (Overrides) {
    c.push_back(yaml::stringNode("overrides"));
    c.push_back(Overrides->ToYAML());
  }
  return yaml::mappingNode(std::move(c));
}

Json DNSServiceDeclaration::ToJson() const {
  Json j = Json::object();
  j["field"] = Field;
  j["target"] = Target;
  j["service"] = Service;
  return j;
}

// Read back by DecodeServices, so a renamed key has to change in both.
yaml::YAMLNodePtr DNSServiceDeclaration::ToYAML() const {
  return yaml::mappingNode({yaml::stringNode("field"), yaml::textNode(Field), yaml::stringNode("target"),
                            yaml::textNode(Target), yaml::stringNode("service"), yaml::textNode(Service)});
}

yaml::YAMLNodePtr dnsSourceMetadata::ToYAML() const {
  std::vector<yaml::YAMLNodePtr> origins;
  // Origins are written in the map's key order, which is by text: "dns.nameserver[10]" comes
  // before "dns.nameserver[2]". The output is therefore the same for equal records.
  for (const auto& [path, origin] : Origins) {
    origins.push_back(yaml::textNode(path));
    origins.push_back(origin.ToYAML());
  }
  std::vector<yaml::YAMLNodePtr> c{yaml::stringNode("version"),
                             yaml::intNode(Version),
                             yaml::stringNode("source-digest"),
                             yaml::textNode(SourceDigest),
                             yaml::stringNode("enabled"),
                             yaml::boolNode(Enabled),
                             yaml::stringNode("listen"),
                             yaml::textNode(Listen),
                             yaml::stringNode("origins"),
                             yaml::mappingNode(std::move(origins))};
  // "services" appears only when there are declarations, while "origins" is written even when
  // empty.
  if (!Services.empty()) {
    std::vector<yaml::YAMLNodePtr> items;
    for (const auto& s : Services) items.push_back(s.ToYAML());
    c.push_back(yaml::stringNode("services"));
    c.push_back(yaml::sequenceNode(std::move(items)));
  }
  return yaml::mappingNode(std::move(c));
}

// ---- Lookup and targets ----

yaml::YAMLNodePtr dnsValue(const yaml::YAMLNodePtr& mapping, std::string_view key) {
  // Null stands for a missing key as well as for an alias that resolves to nothing; callers that
  // must tell these apart ask for the index themselves.
  int i = yaml::mappingValueIndex(mapping, key);
  if (i < 0) return nullptr;
  return yaml::resolveAlias(mapping->content[static_cast<size_t>(i)]);
}

namespace {

// Accepts one resolver or a list of them. A single string keeps the path as given, such as
// dns.nameserver, and list items add their index, as in dns.nameserver[0]. The stored node is the
// resolved one, shared with other aliases of it, so rewriting it in place changes those places too
// unless the tree was expanded with copyDNSNode first.
Status ReadResolvers(const yaml::YAMLNodePtr& value, const std::string& path, std::string_view purpose,
                     std::vector<dnsTarget>& out) {
  yaml::YAMLNodePtr v = yaml::resolveAlias(value);
  if (!v) return Errorf("{} must contain DNS resolver strings", path);
  if (yaml::isStringScalar(v)) {
    out.push_back({path, std::string(purpose), v});
    return {};
  }
  if (v->kind == yaml::YAMLKind::kSequence) {
    for (size_t i = 0; i < v->content.size(); i++) {
      yaml::YAMLNodePtr item = yaml::resolveAlias(v->content[i]);
      // Lists are one level deep: a nested list or a number is an error that names the item's
      // index.
      if (!yaml::isStringScalar(item)) return Errorf("{}[{}] must be a DNS resolver string", path, i);
      out.push_back({fmt::format("{}[{}]", path, i), std::string(purpose), item});
    }
    return {};
  }
  return Errorf("{} must be a resolver string or sequence", path);
}

}  // namespace

// Targets come out in the order of kDNSResolverFields, not of the document. A null mapping means
// no DNS section and gives an empty list, while another kind of node is an error. The node itself
// is not resolved here, so callers pass it through dnsValue.
Result<std::vector<dnsTarget>> dnsTargets(const yaml::YAMLNodePtr& dns) {
  std::vector<dnsTarget> out;
  if (!dns) return out;
  if (dns->kind != yaml::YAMLKind::kMapping) return base::New("dns must be a mapping");
  for (std::string_view field : kDNSResolverFields) {
    yaml::YAMLNodePtr value = dnsValue(dns, field);
    if (!value) continue;
    // Policy fields have one more level, a mapping from domain pattern to resolvers, so the
    // pattern becomes part of the path.
    if (field.ends_with("-policy")) {
      if (value->kind != yaml::YAMLKind::kMapping) return Errorf("dns.{} must be a mapping", field);
      const auto& c = value->content;
      for (size_t i = 0; i + 1 < c.size(); i += 2) {
        yaml::YAMLNodePtr key = yaml::resolveAlias(c[i]);
        if (!yaml::isStringScalar(key)) return Errorf("dns.{} policy key must be a string", field);
        // Quoting keeps brackets or dots in a pattern apart from the path's own. The first
        // resolver listed for +.lan is dns.nameserver-policy["+.lan"][0].
        std::string path = fmt::format("dns.{}[{}]", field, base::Quote(key->value));
        NIMBREL_TRY(ReadResolvers(c[i + 1], path, field, out));
      }
      continue;
    }
    NIMBREL_TRY(ReadResolvers(value, fmt::format("dns.{}", field), field, out));
  }
  return out;
}

// ---- Addresses ----

namespace {

// The cast matters because the character functions are undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character IsHex accepted. 'F' is lowered to 'f' and gives 15.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Percent-decoding as URL parsing does it; nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both digits must lie within the text: in "a%2" the percent sign is at 1 and the size is 3,
      // so the escape is broken.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The two digits are then skipped, with the loop's
      // own step passing the last of the three characters.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Bytes from 0x80 up are accepted, so host names in UTF-8 pass. The percent sign is missing here
// because ParseURL lets it through separately and leaves it to Unescape.
bool ValidHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// True for empty text as well. ParseURL relies on that to accept "host:" with an empty port; where
// a number is needed, the caller tests for empty first.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The three flags record just that a part was present. Its text is dropped, since parseDNSAddress
// needs the presence alone to decide whether a target is simple.
struct ParsedURL {
  std::string scheme, host, port, path;
  bool user = false, query = false, fragment = false;
};

// URL reading with the rules the resolver texts are written for: scheme "://" [userinfo "@"] host
// [":" port] [path] ["?" query] ["#" fragment]; brackets around IPv6 hosts, "%25" before a zone.
std::optional<ParsedURL> ParseURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  ParsedURL u;
  size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = true;
    if (!Unescape(s.substr(hash + 1))) return std::nullopt;
    s = s.substr(0, hash);
  }
  size_t sep = s.find("://");
  // An empty scheme is refused here, which also guarantees the first character read below.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  u.scheme = scheme;
  std::string_view rest = s.substr(sep + 3);
  // The query goes before the path and authority are split, because it may contain slashes or an
  // at sign.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = true;
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  // Without a slash the position is npos and the authority is the whole rest.
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    auto path = Unescape(rest.substr(slash));
    if (!path) return std::nullopt;
    u.path = *path;
  }
  // The last at sign separates, so an earlier one stays part of the user information.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.user = true;
    if (!Unescape(authority.substr(0, at))) return std::nullopt;
    authority = authority.substr(at + 1);
  }
  std::string_view hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      // After the bracket comes a port or nothing: "[::1]:53" passes and "[::1]53" is refused.
      if (after[0] != ':' || !AllDigits(after.substr(1))) return std::nullopt;
      u.port = after.substr(1);
    }
    std::string_view inside = hostport.substr(1, close - 1);
    // "[fe80::1%25en0]" yields the host "fe80::1%en0"; the decoded zone is joined with a single
    // percent sign, which parseDNSAddress splits on again.
    size_t zone = inside.find("%25");
    std::string host;
    if (zone != std::string_view::npos) {
      auto z = Unescape(inside.substr(zone + 3));
      if (!z) return std::nullopt;
      host = std::string(inside.substr(0, zone)) + "%" + *z;
    } else {
      if (inside.find('%') != std::string_view::npos) return std::nullopt;
      host = inside;
    }
    u.host = host;
    return u;
  }
  // An IPv6 host needs brackets. In a bare "::1" the last colon is taken as the port separator,
  // leaving the host ":" and the port "1".
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(hostport.substr(colon + 1))) return std::nullopt;
    u.port = hostport.substr(colon + 1);
    hostport = hostport.substr(0, colon);
  }
  for (char c : hostport) {
    // Characters are checked before decoding, so an escaped one is judged by its escape and not by
    // what it stands for.
    if (c != '%' && !ValidHostChar(c)) return std::nullopt;
  }
  auto host = Unescape(hostport);
  if (!host) return std::nullopt;
  u.host = *host;
  return u;
}

}  // namespace

// Splits a resolver text into scheme, host, port and, for a literal address, IP and zone.
// Unreadable text gives a default address without an IP, not an error, so callers test the parts
// they need.
dnsAddress parseDNSAddress(std::string_view text) {
  std::string s(text);
  if (s.find("://") == std::string::npos) s = "udp://" + s;
  auto u = ParseURL(s);
  if (!u) return {};
  dnsAddress a;
  a.host = u->host;
  a.scheme = u->scheme;
  a.port = u->port;
  if (a.port.empty()) {
    if (a.scheme == "tcp" || a.scheme == "udp") a.port = "53";
    else if (a.scheme == "tls" || a.scheme == "quic") a.port = "853";
    else if (a.scheme == "http") a.port = "80";
    else if (a.scheme == "https") a.port = "443";
  }
  std::string_view host = a.host;
  std::string zone;
  size_t pct = host.find('%');
  if (pct != std::string_view::npos) {
    zone = host.substr(pct + 1);
    host = host.substr(0, pct);
  }
  auto ip = base::ParseIP(host);
  // A zone belongs to IPv6 addresses only, and must not be empty.
  if (ip && (pct == std::string_view::npos || (!zone.empty() && host.find(':') != std::string_view::npos))) {
    a.ip = ip;
    a.zone = zone;
  }
  bool port_ok = false;
  // The length limit comes before the conversion, so std::stoi cannot overflow; "70000" then fails
  // the range test.
  if (!a.port.empty() && a.port.size() <= 5 && AllDigits(a.port)) {
    int p = std::stoi(a.port);
    port_ok = p >= 1 && p <= 65535;
  }
  a.simple = port_ok && !u->user && !u->query && !u->fragment && u->path.empty() &&
             (a.scheme == "udp" || a.scheme == "tcp") && a.ip && a.zone.empty();
  return a;
}

// ---- Expanding copy ----

namespace {

// The counter runs over the whole copy, repeated visits through aliases included, while the path
// holds just the nodes between the root and the current one.
struct DNSCopier {
  size_t entered = 0;
  std::vector<const yaml::YAMLNode*> path;

  Result<yaml::YAMLNodePtr> Copy(const yaml::YAMLNodePtr& node) {
    if (!node) return yaml::YAMLNodePtr();
    // Aliases that point to lists of further aliases can make a small document expand
    // exponentially, so the total is limited as well as the depth.
    if (++entered > yaml::kMaxYAMLExpandedNodes || path.size() > static_cast<size_t>(yaml::kMaxYAMLDepth)) {
      return base::New("DNS YAML alias expansion exceeds the supported limit");
    }
    // A node is recursive only when it is its own ancestor. The same anchor used twice side by
    // side is fine and gets copied twice.
    if (std::find(path.begin(), path.end(), node.get()) != path.end()) {
      return base::New("recursive DNS YAML alias is not supported");
    }
    path.push_back(node.get());
    // Takes the node off the path on each way out, the early error returns included. Otherwise a
    // sibling using the same anchor would look recursive.
    struct Pop {
      std::vector<const yaml::YAMLNode*>& p;
      ~Pop() { p.pop_back(); }
    } pop{path};
    // The alias is replaced by a copy of its target, so the result holds no aliases and its nodes
    // can be edited one by one.
    if (node->kind == yaml::YAMLKind::kAlias) return Copy(node->AliasTarget());
    auto copy = std::make_shared<yaml::YAMLNode>();
    copy->kind = node->kind;
    copy->style = node->style;
    copy->tag = node->tag;
    copy->value = node->value;
    copy->line = node->line;
    copy->column = node->column;
    copy->comments = node->comments;
    copy->content.reserve(node->content.size());
    for (const auto& c : node->content) {
      auto cc = Copy(c);
      if (!cc.ok()) return cc.error();
      copy->content.push_back(*cc);
    }
    return copy;
  }
};

}  // namespace

// Uses a new copier per call, so the limit applies to one tree at a time. A null node copies to
// null without an error.
Result<yaml::YAMLNodePtr> copyDNSNode(const yaml::YAMLNodePtr& node) {
  DNSCopier c;
  return c.Copy(node);
}

// ---- Stored record ----

namespace {

// Errors gather in the decoder and surface when the caller finishes it, so nothing is returned
// here.
void DecodeOrigin(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, dnsReferenceOrigin* o, int depth) {
  d.Record(node, "dnsReferenceOrigin",
           {{"target", [&](const yaml::YAMLNodePtr& v) { d.String(v, &o->Target); }},
            {"source", [&](const yaml::YAMLNodePtr& v) { d.String(v, &o->Source); }},
            {"digest", [&](const yaml::YAMLNodePtr& v) { d.String(v, &o->Digest); }},
            {"overrides", [&](const yaml::YAMLNodePtr& v) {
               // Stops the recursion at the depth limit, which also ends an origin that reaches
               // itself through an alias. A null value leaves the origin without overrides.
               if (depth > yaml::kMaxYAMLDepth || !yaml::resolveAlias(v)) return;
               auto inner = std::make_shared<dnsReferenceOrigin>();
               DecodeOrigin(d, v, inner.get(), depth + 1);
               o->Overrides = inner;
             }}});
}

void DecodeServices(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node,
                    std::vector<DNSServiceDeclaration>* out) {
  // Clearing first makes the decoded list replace earlier declarations instead of adding to them.
  out->clear();
  d.Sequence(node, [&](const yaml::YAMLNodePtr& item) {
    DNSServiceDeclaration s;
    d.Record(item, "DNSServiceDeclaration",
             {{"field", [&](const yaml::YAMLNodePtr& v) { d.String(v, &s.Field); }},
              {"target", [&](const yaml::YAMLNodePtr& v) { d.String(v, &s.Target); }},
              {"service", [&](const yaml::YAMLNodePtr& v) { d.String(v, &s.Service); }}});
    out->push_back(std::move(s));
  });
}

}  // namespace

// Starts the nesting count at zero; nested origins are handled by DecodeOrigin itself.
void decodeDNSReferenceOrigin(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, dnsReferenceOrigin* o) {
  DecodeOrigin(d, node, o, 0);
}

// Keys missing from the stored record keep the values the output had before, which lets
// captureDNSSource set its defaults first. After an error the output may be partly filled and
// should be dropped.
Status decodeDNSMetadata(const yaml::YAMLNodePtr& node, dnsSourceMetadata* out) {
  auto n = yaml::rereadYAMLNode(node);
  if (!n.ok()) return n.error();
  yaml::YAMLRecordDecoder d;
  d.Record(*n, "dnsSourceMetadata",
           {{"version", [&](const yaml::YAMLNodePtr& v) { d.Int(v, &out->Version); }},
            {"source-digest", [&](const yaml::YAMLNodePtr& v) { d.String(v, &out->SourceDigest); }},
            {"enabled", [&](const yaml::YAMLNodePtr& v) { d.Bool(v, &out->Enabled); }},
            {"listen", [&](const yaml::YAMLNodePtr& v) { d.String(v, &out->Listen); }},
            {"origins",
             [&](const yaml::YAMLNodePtr& v) {
               out->Origins.clear();
               d.Map(v, "map[string]dnsReferenceOrigin", [&](const std::string& key, const yaml::YAMLNodePtr& value) {
                 dnsReferenceOrigin o;
                 decodeDNSReferenceOrigin(d, value, &o);
                 out->Origins[key] = std::move(o);
               });
             }},
            {"services", [&](const yaml::YAMLNodePtr& v) { DecodeServices(d, v, &out->Services); }}});
  return d.Finish();
}

Status decodeDNSServices(const yaml::YAMLNodePtr& node, std::vector<DNSServiceDeclaration>* out) {
  auto n = yaml::rereadYAMLNode(node);
  if (!n.ok()) return n.error();
  yaml::YAMLRecordDecoder d;
  DecodeServices(d, *n, out);
  return d.Finish();
}

// The form of a SHA-256 digest in lowercase hex; uppercase digits are refused.
bool validDNSDigest(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<capturedDNSSource> captureDNSSource(const yaml::YAMLNodePtr& root, std::string_view raw,
                                           std::string_view raw_digest) {
  capturedDNSSource out;
  dnsSourceMetadata& rec = out.record;
  rec.Version = 1;
  // Hashes the raw text unless the caller already has a digest for it.
  rec.SourceDigest = raw_digest.empty() ? base::Sha256Hex(raw) : std::string(raw_digest);
  // A stored record takes precedence: the DNS section is then not read at all, because it may no
  // longer show the source's original settings.
  if (yaml::YAMLNodePtr stored = dnsValue(root, kDNSSourceKey)) {
    Status st = decodeDNSMetadata(stored, &rec);
    if (!st.ok()) return base::Wrap(st.error(), "DNS source metadata");
    if (rec.Version != 1 || !validDNSDigest(rec.SourceDigest)) {
      return base::New("invalid DNS source metadata version or digest");
    }
    out.stored = true;
  } else if (yaml::YAMLNodePtr dns = dnsValue(root, "dns")) {
    if (yaml::YAMLNodePtr enable = dnsValue(dns, "enable")) {
      yaml::YAMLRecordDecoder d;
      d.Bool(enable, &rec.Enabled);
      Status st = d.Finish();
      if (!st.ok()) return base::Wrap(st.error(), "dns.enable");
    }
    // Asks for the index so that a missing listener, which is fine, differs from one that is
    // present but not a string.
    if (yaml::mappingValueIndex(dns, "listen") >= 0) {
      auto [listen, ok] = yaml::scalarStringValue(dnsValue(dns, "listen"));
      if (!ok) return base::New("dns.listen must be a string");
      rec.Listen = listen;
    }
    NIMBREL_TRY(refreshDNSOrigins(rec, dns, kOriginSubscription, rec.SourceDigest));
  }
  // Declarations written at the profile's top level are merged into a record derived from the DNS
  // section. Beside a stored record they are refused, so there is one place to look for them.
  if (yaml::YAMLNodePtr services = dnsValue(root, kDNSServicesKey)) {
    if (out.stored) {
      return base::New("DNS declarations must be stored in either the original source or its metadata, not both");
    }
    Status st = decodeDNSServices(services, &rec.Services);
    if (!st.ok()) return base::Wrap(st.error(), kDNSServicesKey);
  }
  // Applies to declarations from both places. The pair of field and target must be unique; the
  // same field with two different targets is allowed.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : rec.Services) {
    if (!s.Field.starts_with("dns.") || s.Target.empty() || (s.Service != "self" && s.Service != "independent") ||
        !seen.emplace(s.Field, s.Target).second) {
      return Errorf("invalid or duplicate DNS service declaration for {}", s.Field);
    }
  }
  return out;
}

// Rebuilds the origins for the current targets and labels changed or new ones with the given
// source. The record is replaced at the very end, so a mapping that cannot be read leaves it
// untouched.
Status refreshDNSOrigins(dnsSourceMetadata& record, const yaml::YAMLNodePtr& dns, std::string_view label,
                         std::string_view digest) {
  auto targets = dnsTargets(dns);
  if (!targets.ok()) return targets.error();
  std::map<std::string, dnsReferenceOrigin> origins;
  for (const auto& t : *targets) {
    // Matching is by path and text, so positions count. If [A, B] becomes [X, A, B], index 1 held
    // B and now holds A, and is treated as changed although A was there before.
    auto old = record.Origins.find(t.field);
    if (old != record.Origins.end() && old->second.Target == t.node->value) {
      origins[t.field] = old->second;
      continue;
    }
    dnsReferenceOrigin o;
    o.Target = t.node->value;
    o.Source = label;
    o.Digest = digest;
    if (old != record.Origins.end()) {
      auto prev = std::make_shared<dnsReferenceOrigin>(old->second);
      // History is one step deep. When an overlay replaces a subscription's value and a later edit
      // replaces the overlay's, the new origin points to the overlay and the subscription is
      // forgotten. The reset acts on a copy, not on the old record.
      prev->Overrides.reset();
      o.Overrides = std::move(prev);
    }
    origins[t.field] = std::move(o);
  }
  record.Origins = std::move(origins);
  return {};
}

// True for a profile that has no stored record but names a loopback resolver, whose meaning
// depends on the lost listener. Text or targets that cannot be read give false rather than an
// error.
bool NeedsDNSSourceRecovery(std::string_view profile) {
  auto root = yaml::decodeSingleYAMLMapping(profile);
  if (!root.ok()) return false;
  if (yaml::mappingValueIndex(*root, kDNSSourceKey) >= 0) return false;
  auto targets = dnsTargets(dnsValue(*root, "dns"));
  if (!targets.ok()) return false;
  for (const auto& t : *targets) {
    dnsAddress a = parseDNSAddress(t.node->value);
    if (a.ip && a.ip->IsLoopback()) return true;
    // "localhost" is a name, so it has no IP to test above; it is compared in lowercase because
    // host names ignore case.
    std::string host = a.host;
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host == "localhost") return true;
  }
  return false;
}

// ---- Editing steps shared with the supervisor ----

yaml::YAMLNodePtr dnsString(std::string_view text) { return yaml::stringNode(text); }

// Builds new nodes on each call, so several entries made from the same texts can be edited
// independently.
yaml::YAMLNodePtr dnsSequence(const std::vector<std::string>& texts) {
  std::vector<yaml::YAMLNodePtr> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(dnsString(t));
  return yaml::sequenceNode(std::move(items));
}

yaml::YAMLNodePtr dnsMapping() { return yaml::mappingNode({}); }

// Finds or creates a field. An existing value is returned whatever its kind, so callers check the
// kind themselves; the one asked for applies just to a new value.
yaml::YAMLNodePtr dnsField(const yaml::YAMLNodePtr& mapping, std::string_view key, yaml::YAMLKind kind,
                           std::string_view tag) {
  if (yaml::YAMLNodePtr v = yaml::mappingValue(mapping, key)) return v;
  // The key can be present even when the lookup above gave nothing. Returning its node avoids
  // writing the same key twice.
  int idx = yaml::mappingValueIndex(mapping, key);
  if (idx >= 0) return mapping->content[static_cast<size_t>(idx)];
  yaml::YAMLNodePtr value = yaml::emptyNode(kind, tag);
  // If the parent is no mapping, the new value is returned unattached and edits to it do not reach
  // the tree.
  if (mapping && mapping->kind == yaml::YAMLKind::kMapping) {
    mapping->content.push_back(dnsString(key));
    mapping->content.push_back(value);
  }
  return value;
}

Status addDNSReadinessProbe(const yaml::YAMLNodePtr& dns, std::string_view probe) {
  yaml::YAMLNodePtr policy = dnsField(dns, "nameserver-policy", yaml::YAMLKind::kMapping, yaml::kMapTag);
  if (!policy || policy->kind != yaml::YAMLKind::kMapping) return base::New("nameserver-policy must be a mapping");
  // An existing entry under the probe's name would be overwritten by the next step, so it is an
  // error instead.
  if (yaml::mappingValueIndex(policy, probe) >= 0) return base::New("managed DNS probe name collision");
  // The core answers this name itself with an empty success reply, so the probe tests the DNS
  // listener without depending on an upstream.
  yaml::setPreparedField(policy, probe, Json("rcode://success"));
  return {};
}

}  // namespace nimbrel::mihomo
