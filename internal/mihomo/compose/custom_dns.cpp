/*
 * Turns user-written hosts and dns YAML into a checked document in normal form, and reads such a
 * document back out of a profile. NormalizeCustomDNS drives the path: parseCustomDNS decodes the
 * text, customNode copies the tree with its aliases expanded, the validators check that copy, and
 * the result is encoded again. The validators also rewrite values in place, so the encoded text
 * carries their normalized forms, and they must run after customNode. Field names are checked
 * against fixed lists, and an unlisted one is refused.
 */
#include "internal/mihomo/compose/custom_dns.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace nimbrel::mihomo {

namespace {

// A null tag is not in this list, so a key with nothing after it, such as "nameserver:", is
// refused rather than read as an empty list.
constexpr std::array<std::string_view, 6> kAllowedTags = {"!!map", "!!seq", "!!str",
                                                          "!!bool", "!!int", "!!float"};

constexpr std::array<std::string_view, 5> kBooleanFields = {
    "prefer-h3", "use-hosts", "respect-rules", "use-system-hosts", "direct-nameserver-follow-policy"};
constexpr std::array<std::string_view, 5> kResolverListFields = {
    "default-nameserver", "nameserver", "fallback", "proxy-server-nameserver", "direct-nameserver"};
constexpr std::array<std::string_view, 2> kPolicyFields = {"nameserver-policy",
                                                           "proxy-server-nameserver-policy"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty input gives one empty piece.
// The domain check relies on this to catch doubled dots, and the result has at least one element
// for front() and back(). The pieces are views into s, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The tag a node counts with: nodes built in code may carry none.
std::string_view effectiveTag(const yaml::YAMLNode& n) {
  if (!n.tag.empty()) return n.tag;
  switch (n.kind) {
    case yaml::YAMLKind::kMapping: return "!!map";
    case yaml::YAMLKind::kSequence: return "!!seq";
    // Aliases would land here as well, but customNode follows them before it asks for a tag.
    default: return yaml::resolvePlainScalarTag(n.value);
  }
}

// An IP address without zone in canonical text, or none.
std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = base::ParseIP(text);
  if (!ip) return std::nullopt;
  return ip->String();
}

// The error has no field or line; the callers add these.
base::Status checkBoolean(const yaml::YAMLNodePtr& v, std::string_view message) {
  if (v->kind != yaml::YAMLKind::kScalar || v->tag != "!!bool") return base::New(std::string(message));
  return base::Ok();
}

// Expects a mapping, which validateCustomDNSFields has checked, with keys that customNode has
// found to be unique strings. The domain list is normalized in place; the other members keep their
// text.
base::Status validateFallbackFilter(const yaml::YAMLNodePtr& value, std::string_view field) {
  for (size_t i = 0; i + 1 < value->content.size(); i += 2) {
    const auto& key = value->content[i];
    const auto& v = value->content[i + 1];
    std::string member = std::string(field) + "." + key->value;
    auto fail = [&](std::string_view msg) { return customError(member, v->line, msg); };
    if (key->value == "geoip") {
      if (!checkBoolean(v, "").ok()) return fail("geoip must be boolean");
    } else if (key->value == "geoip-code") {
      if (!yaml::isStringScalar(v) || v->value.size() != 2) return fail("geoip-code must have two letters");
    } else if (key->value == "domain") {
      auto st = customStrings(v, member, false, [](std::string_view item) {
        return normalizeCustomDomain(item, true);
      });
      if (!st.ok()) return fail(st.error().Message());
    } else if (key->value == "ipcidr") {
      // The item is returned as it was written, so the list keeps the user's spelling of the
      // range, unlike the domain list above.
      auto st = customStrings(v, member, false, [](std::string_view item) -> base::Result<std::string> {
        if (!base::ParseCIDR(item)) return base::Errorf("invalid CIDR address: {}", item);
        return std::string(item);
      });
      if (!st.ok()) return fail(st.error().Message());
    } else {
      return fail(fmt::format(
          "unsupported fallback-filter field {}; geosite/provider dependencies are not supported",
          base::Quote(key->value)));
    }
  }
  return base::Ok();
}

base::Status validatePolicyField(const yaml::YAMLNodePtr& value, std::string_view field) {
  // The keys are normalized before the loop, so the names built from them for error messages show
  // the final form. Each policy value may be one resolver or a list of them.
  NIMBREL_TRY(normalizeCustomKeys(value, field));
  for (size_t i = 0; i + 1 < value->content.size(); i += 2) {
    std::string name = std::string(field) + "." + value->content[i]->value;
    NIMBREL_TRY(customStrings(value->content[i + 1], name, true, validateCustomResolver));
  }
  return base::Ok();
}

}  // namespace

base::Error customError(std::string_view field, int line, std::string_view message) {
  return base::Errorf("{} (line {}): {}", field, line, message);
}

// Both sections are written out although they are empty, because parseCustomDNS refuses a mapping
// without any key. This text therefore passes NormalizeCustomDNS.
CustomDNSDocument EmptyCustomDNSDocument() { return {1, false, "hosts: {}\ndns: {}\n"}; }

base::Json CustomDNSDocumentToJson(const CustomDNSDocument& doc) {
  base::Json j = base::Json::object();
  j["schema_version"] = doc.SchemaVersion;
  j["enabled"] = doc.Enabled;
  j["yaml"] = doc.YAML;
  return j;
}

// A field that is absent or null keeps the default of CustomDNSDocument; a value of another type
// is an error, and so is a number with a fraction for the version. Neither the version nor the
// YAML is judged here: that is left to NormalizeCustomDNS.
base::Result<CustomDNSDocument> CustomDNSDocumentFromJson(const base::Json& j) {
  NIMBREL_TRY(base::ObjectFields(j, {"schema_version", "enabled", "yaml"}, "mihomo.CustomDNSDocument"));
  CustomDNSDocument doc;
  if (auto it = j.find("schema_version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field CustomDNSDocument.schema_version of type int",
                          base::JsonKind(*it));
    }
    doc.SchemaVersion = it->get<int64_t>();
  }
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field CustomDNSDocument.enabled of type bool",
                          base::JsonKind(*it));
    }
    doc.Enabled = it->get<bool>();
  }
  if (auto it = j.find("yaml"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field CustomDNSDocument.yaml of type string",
                          base::JsonKind(*it));
    }
    doc.YAML = it->get<std::string>();
  }
  return doc;
}

// Copies the tree depth first and puts a fresh copy wherever an alias stood, so later edits to one
// use of an anchor do not touch another. The path set holds the nodes between the root and this
// one, and the budget is shared by the whole walk.
base::Result<yaml::YAMLNodePtr> customNode(const yaml::YAMLNodePtr& node, std::set<const yaml::YAMLNode*>& path,
                                     int64_t& budget, int depth) {
  // Each visit costs one, including the alias node itself and every repeated visit to its target.
  // This bounds short inputs that grow hugely through nested aliases, which a limit on the input
  // size would not catch. The depth limit bounds the recursion.
  if (--budget < 0 || depth > kCustomDNSMaxDepth) {
    return base::New("custom DNS YAML is too complex");
  }
  // Just the current path is searched, not all nodes seen so far, so two siblings may use the same
  // anchor. With "a: &x {b: *x}" the alias leads back to x while x is still on the path, and is
  // refused. An alias without a target gets the same message.
  if (!node || path.contains(node.get())) return base::New("custom DNS YAML contains a cyclic alias");
  path.insert(node.get());
  // The destructor takes the node off the path on every return, including the early ones inside
  // NIMBREL_TRY.
  struct Leave {
    std::set<const yaml::YAMLNode*>& path;
    const yaml::YAMLNode* n;
    ~Leave() { path.erase(n); }
  } leave{path, node.get()};

  if (node->kind == yaml::YAMLKind::kAlias) return customNode(node->AliasTarget(), path, budget, depth + 1);

  std::string_view tag = effectiveTag(*node);
  if (!contains(kAllowedTags, tag)) {
    return customError("yaml", node->line, "unsupported tag or null value");
  }
  auto copy = std::make_shared<yaml::YAMLNode>();
  copy->kind = node->kind;
  copy->style = node->style;
  copy->tag = std::string(tag);
  // "True" and "TRUE" become "true", so that equal settings are encoded alike.
  copy->value = tag == "!!bool" ? lowerASCII(node->value) : node->value;
  copy->line = node->line;
  copy->column = node->column;
  copy->content.reserve(node->content.size());
  if (node->kind == yaml::YAMLKind::kMapping) {
    std::set<std::string> seen;
    for (size_t i = 0; i < node->content.size(); i += 2) {
      auto key = NIMBREL_TRY(customNode(node->content[i], path, budget, depth + 1));
      // The copied key is tested, not the original, so a key given through an alias is judged by
      // what it points to.
      if (!yaml::isStringScalar(key) || key->value.empty() || key->value == "<<") {
        return customError("yaml", key->line,
                           "mapping keys must be non-empty strings; merge keys are unsupported");
      }
      // This compares the keys exactly as written. Names that become equal only after normalizing
      // are caught later by normalizeCustomKeys.
      if (!seen.insert(key->value).second) return customError(key->value, key->line, "duplicate key");
      copy->content.push_back(std::move(key));
      if (i + 1 < node->content.size()) {
        copy->content.push_back(NIMBREL_TRY(customNode(node->content[i + 1], path, budget, depth + 1)));
      }
    }
  } else {
    for (const auto& child : node->content) {
      copy->content.push_back(NIMBREL_TRY(customNode(child, path, budget, depth + 1)));
    }
  }
  return copy;
}

// Lowers ASCII letters, drops one final dot and checks each label, so "Example.COM." becomes
// "example.com". With pattern set, a leading "+." or "." and labels that are just "*" are accepted
// too: "*.example.com" passes, while "a*.example.com" does not. Non-ASCII names must be given as
// punycode.
base::Result<std::string> normalizeCustomDomain(std::string_view value, bool pattern) {
  std::string lower = lowerASCII(value);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  // The length is taken after the final dot is gone, and it includes a wildcard prefix.
  if (lower.empty() || lower.size() > 253) return base::New("invalid domain name");
  // The prefixes are cut from this view alone; the returned string still has them. A bare "+."
  // leaves an empty view, which splits into one empty label and is refused.
  std::string_view labels = lower;
  if (pattern) {
    if (labels.starts_with("+.")) labels.remove_prefix(2);
    if (labels.starts_with(".")) labels.remove_prefix(1);
  }
  for (std::string_view label : splitOn(labels, '.')) {
    if (pattern && label == "*") continue;
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return base::Errorf("invalid domain name {}", base::Quote(lower));
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) {
        return base::Errorf("use ASCII/punycode domain names and whole-label wildcards: {}",
                            base::Quote(lower));
      }
    }
  }
  return lower;
}

// Refuses white space, a leading slash and "file:" anywhere in the value, so "/etc/resolv.conf"
// does not pass. The rest is returned unchanged: no scheme or host is checked here.
base::Result<std::string> validateCustomResolver(std::string_view value) {
  if (value.find_first_of(" \t\r\n") != std::string_view::npos || value.starts_with("/") ||
      value.find("file:") != std::string_view::npos) {
    return base::New("expected a DNS resolver, not a file or directive");
  }
  return std::string(value);
}

base::Status validateCustomFilterRule(std::string_view value) {
  auto parts = splitOn(value, ',');
  // The last part is the action and the first is the kind, both matched with their exact case.
  // MATCH takes no argument and so has two parts, as in "MATCH,real-ip"; the others have three, as
  // in "DOMAIN-SUFFIX,example.com,fake-ip".
  if (parts.size() >= 2 && (parts.back() == "fake-ip" || parts.back() == "real-ip")) {
    std::string_view kind = parts.front();
    if (kind == "MATCH" && parts.size() == 2) return base::Ok();
    if ((kind == "DOMAIN" || kind == "DOMAIN-SUFFIX") && parts.size() == 3) {
      // The normalized name is used for the check alone, and wildcards are not allowed inside a
      // rule. The rule keeps its own text.
      auto d = normalizeCustomDomain(parts[1], false);
      if (!d.ok()) return d.error();
      return base::Ok();
    }
    // A keyword is a fragment of a name and need not be a valid domain, so it is checked just for
    // being non-empty and free of blanks, colons and slashes.
    if (kind == "DOMAIN-KEYWORD" && parts.size() == 3 && !parts[1].empty() &&
        parts[1].find_first_of(" \t\r\n:/") == std::string_view::npos) {
      return base::Ok();
    }
    return base::Errorf("unsupported fake-ip-filter rule {}", base::Quote(value));
  }
  return base::New(
      "expected a domain filter or DOMAIN/DOMAIN-SUFFIX/DOMAIN-KEYWORD/MATCH rule with real-ip or "
      "fake-ip");
}

// Checks a list of strings, or one string where singleAllowed is set, and stores what check
// returns back into the nodes. An empty list is accepted. Without a check, the items are tested
// just for being non-empty and trimmed.
base::Status customStrings(const yaml::YAMLNodePtr& node, std::string_view field, bool singleAllowed,
                           const customItemCheck& check) {
  std::vector<yaml::YAMLNodePtr> single;
  const std::vector<yaml::YAMLNodePtr>* items = nullptr;
  if (singleAllowed && yaml::isStringScalar(node)) {
    // The vector shares the node with the tree, so the rewrite below reaches the tree for a single
    // string as well. The value stays a scalar and is not turned into a list.
    single.push_back(node);
    items = &single;
  } else if (node && node->kind == yaml::YAMLKind::kSequence) {
    items = &node->content;
  } else {
    return customError(field, node ? node->line : 0, "must be a list of strings");
  }
  for (const auto& item : *items) {
    if (!yaml::isStringScalar(item) || item->value.empty() || base::TrimSpace(item->value) != item->value) {
      return customError(field, item ? item->line : 0, "expected a non-empty trimmed string");
    }
    if (check) {
      auto r = check(item->value);
      if (!r.ok()) return customError(field, item->line, r.error().Message());
      item->value = std::move(r).value();
    }
  }
  return base::Ok();
}

// Rewrites the keys of a mapping as domain patterns; the caller must pass a mapping. "Example.com"
// and "example.com." differ as written, but both become "example.com", so the second is reported
// as a duplicate instead of leaving two equal keys in the output.
base::Status normalizeCustomKeys(const yaml::YAMLNodePtr& mapping, std::string_view field) {
  std::set<std::string> seen;
  for (size_t i = 0; i < mapping->content.size(); i += 2) {
    const auto& key = mapping->content[i];
    auto norm = normalizeCustomDomain(key->value, true);
    if (!norm.ok()) return customError(field, key->line, norm.error().Message());
    if (!seen.insert(*norm).second) {
      return customError(std::string(field) + "." + *norm, key->line, "duplicate normalized domain");
    }
    key->value = std::move(norm).value();
  }
  return base::Ok();
}

// A host maps to one IP address, one domain alias or a non-empty list of IP addresses; aliases are
// not accepted inside a list. Addresses are stored in canonical text and names in normalized form.
base::Status validateCustomHosts(const yaml::YAMLNodePtr& hosts) {
  NIMBREL_TRY(normalizeCustomKeys(hosts, "hosts"));
  for (size_t i = 0; i + 1 < hosts->content.size(); i += 2) {
    std::string field = "hosts." + hosts->content[i]->value;
    const auto& v = hosts->content[i + 1];
    if (v->kind == yaml::YAMLKind::kSequence) {
      if (v->content.empty()) return customError(field, v->line, "IP list cannot be empty");
      std::vector<yaml::YAMLNodePtr> kept;
      std::set<std::string> seen;
      for (const auto& item : v->content) {
        if (!yaml::isStringScalar(item)) {
          return customError(field, item->line, "expected an IP address or a domain alias");
        }
        auto ip = canonicalIP(item->value);
        if (!ip) return customError(field, item->line, "arrays may contain only IP addresses");
        item->value = *ip;
        // Duplicates are compared in canonical text, so two spellings of one address count as the
        // same. The first one stays, and the order is kept.
        if (seen.insert(*ip).second) kept.push_back(item);
      }
      // The list is replaced after the loop, because the loop is still walking v->content.
      v->content = std::move(kept);
    } else if (yaml::isStringScalar(v)) {
      // The address test comes first because an IPv6 address contains colons, which the domain
      // check would refuse.
      if (auto ip = canonicalIP(v->value)) {
        v->value = *ip;
        continue;
      }
      auto name = normalizeCustomDomain(v->value, false);
      if (!name.ok()) return customError(field, v->line, name.error().Message());
      v->value = std::move(name).value();
    } else {
      return customError(field, v->line, "expected an IP address or a domain alias");
    }
  }
  return base::Ok();
}

// Goes through the dns mapping and picks the check by field name. A field that matches no branch
// is an error, so a new setting must be added here before users can write it.
base::Status validateCustomDNSFields(const yaml::YAMLNodePtr& dns) {
  for (size_t i = 0; i + 1 < dns->content.size(); i += 2) {
    const auto& key = dns->content[i];
    const auto& value = dns->content[i + 1];
    const std::string& name = key->value;
    std::string field = "dns." + name;
    // Adds the field and the line of its value to an error and passes success through.
    auto wrap = [&](const base::Status& st) -> base::Status {
      if (st.ok()) return st;
      return customError(field, value->line, st.error().Message());
    };
    if (contains(kBooleanFields, name)) {
      NIMBREL_TRY(wrap(checkBoolean(value, "must be true or false")));
    } else if (name == "cache-algorithm") {
      if (!yaml::isStringScalar(value) || (value->value != "lru" && value->value != "arc")) {
        return wrap(base::New("must be lru or arc"));
      }
    } else if (name == "fake-ip-filter-mode") {
      if (!yaml::isStringScalar(value) ||
          (value->value != "blacklist" && value->value != "whitelist" && value->value != "rule")) {
        return wrap(base::New("must be blacklist, whitelist or rule"));
      }
    } else if (contains(kResolverListFields, name)) {
      NIMBREL_TRY(wrap(customStrings(value, field, false, validateCustomResolver)));
    } else if (name == "fake-ip-filter") {
      // There is no item check here because an entry may be either a domain pattern or a rule; the
      // loop below tries both.
      NIMBREL_TRY(wrap(customStrings(value, field, false, nullptr)));
      for (const auto& item : value->content) {
        // The result is dropped, so a domain in this list keeps the user's spelling, unlike the
        // keys of a policy. A rule contains commas, which no domain label may, so it fails this
        // test and goes on to the rule check.
        if (normalizeCustomDomain(item->value, true).ok()) continue;
        auto rule = validateCustomFilterRule(item->value);
        if (!rule.ok()) return customError(field, item->line, rule.error().Message());
      }
    } else if (contains(kPolicyFields, name)) {
      if (value->kind != yaml::YAMLKind::kMapping) return wrap(base::New("must be a mapping"));
      NIMBREL_TRY(validatePolicyField(value, field));
    } else if (name == "fallback-filter") {
      if (value->kind != yaml::YAMLKind::kMapping) return wrap(base::New("must be a mapping"));
      NIMBREL_TRY(validateFallbackFilter(value, field));
    } else {
      return customError(field, key->line, "unsupported or gateway-owned field");
    }
  }
  return base::Ok();
}

// The returned tree is customNode's copy, with its aliases expanded and its values normalized by
// the validators. Size and encoding are checked on the raw bytes, before any YAML work is done on
// them.
base::Result<yaml::YAMLNodePtr> parseCustomDNS(std::string_view bytes) {
  if (bytes.size() > kCustomDNSMaxBytes) return base::New("custom DNS exceeds 2 MiB");
  if (!base::ValidUTF8(bytes)) return base::New("custom DNS must be UTF-8");
  // A leading UTF-8 byte order mark is dropped so that it does not reach the YAML decoder.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  auto root = yaml::decodeSingleYAMLMapping(bytes);
  if (!root.ok()) return base::Wrap(root.error(), "custom DNS");
  std::set<const yaml::YAMLNode*> path;
  int64_t budget = kCustomDNSNodeBudget;
  auto tree = NIMBREL_TRY(customNode(*root, path, budget, 0));
  // The document needs one of the two keys, but an empty mapping under it is enough: "hosts: {}"
  // is accepted, "{}" is not.
  if (tree->content.empty()) return base::New("custom DNS requires hosts or dns");
  for (size_t i = 0; i + 1 < tree->content.size(); i += 2) {
    const auto& key = tree->content[i];
    const auto& value = tree->content[i + 1];
    if (key->value != "hosts" && key->value != "dns") {
      return customError(key->value, key->line, "only hosts and dns are supported");
    }
    if (value->kind != yaml::YAMLKind::kMapping) return customError(key->value, value->line, "must be a mapping");
    if (key->value == "hosts") {
      NIMBREL_TRY(validateCustomHosts(value));
    } else {
      NIMBREL_TRY(validateCustomDNSFields(value));
    }
  }
  return tree;
}

// The version is checked before the YAML is parsed, and Enabled is carried over without affecting
// the checks, so a disabled document must be valid as well.
base::Result<CustomDNSDocument> NormalizeCustomDNS(const CustomDNSDocument& doc) {
  if (doc.SchemaVersion != 1) {
    return base::Errorf("unsupported custom DNS schema version {}", doc.SchemaVersion);
  }
  auto tree = NIMBREL_TRY(parseCustomDNS(doc.YAML));
  auto text = NIMBREL_TRY(yaml::encodeYAMLNode(tree));
  // The limit is tested a second time because expanded aliases can make the encoded text larger
  // than the input that passed in parseCustomDNS.
  if (text.size() > kCustomDNSMaxBytes) return base::New("custom DNS exceeds 2 MiB");
  return CustomDNSDocument{1, doc.Enabled, std::move(text)};
}

// A disabled document has an empty digest whatever its YAML says, so edits made while it is off do
// not change the result. The YAML is hashed as text: two documents that differ just in layout have
// different digests unless both were normalized first.
std::string CustomDNSDigest(const CustomDNSDocument& doc) {
  if (!doc.Enabled) return "";
  return base::Sha256Hex(base::Marshal(CustomDNSDocumentToJson(doc)));
}

// Works on decoded trees that have not gone through customNode, so the value may still be an alias
// and is resolved here. A null result can mean that node is no mapping or that the key is absent.
yaml::YAMLNodePtr customValue(const yaml::YAMLNodePtr& node, std::string_view key) {
  if (!node || node->kind != yaml::YAMLKind::kMapping) return nullptr;
  for (size_t i = 0; i + 1 < node->content.size(); i += 2) {
    if (yaml::isStringScalar(node->content[i]) && node->content[i]->value == key) {
      return yaml::resolveAlias(node->content[i + 1]);
    }
  }
  return nullptr;
}

base::Result<CustomDNSDocument> CustomDNSFromProfile(std::string_view profile) {
  auto root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(profile));
  auto record = customValue(root, kCustomDNSRecordKey);
  // customValue alone cannot tell an absent record from one whose value is unusable. An absent
  // record means that there is no custom DNS; one that is present but is not a mapping is an
  // error.
  if (yaml::mappingValueIndex(root, kCustomDNSRecordKey) < 0) return EmptyCustomDNSDocument();
  if (!record || record->kind != yaml::YAMLKind::kMapping) {
    return base::Errorf("{} must be a mapping", kCustomDNSRecordKey);
  }
  CustomDNSDocument doc;
  for (size_t i = 0; i + 1 < record->content.size(); i += 2) {
    auto [key, isKey] = yaml::scalarStringValue(record->content[i]);
    // Keys that are not strings are skipped here, and unknown names fall through the branches
    // below without an error. Fields that are not given keep their defaults.
    if (!isKey) continue;
    auto v = yaml::resolveAlias(record->content[i + 1]);
    auto bad = [&](std::string_view want) {
      return base::Errorf("{}.{} (line {}): must be {}", kCustomDNSRecordKey, key, v ? v->line : 0, want);
    };
    if (key == "schema-version") {
      if (!v || v->kind != yaml::YAMLKind::kScalar || v->tag != "!!int") return bad("an integer");
      // The tag alone is not enough: text tagged as an integer can still fail to parse, and it
      // gets the same message.
      auto n = base::ParseInt(v->value, "ParseInt");
      if (!n.ok()) return bad("an integer");
      doc.SchemaVersion = *n;
    } else if (key == "enabled") {
      if (!v || v->kind != yaml::YAMLKind::kScalar || v->tag != "!!bool") return bad("true or false");
      // This tree has not been through customNode, so "True" still has its capital and must be
      // lowered before the comparison.
      doc.Enabled = lowerASCII(v->value) == "true";
    } else if (key == "yaml") {
      if (!yaml::isStringScalar(v)) return bad("a string");
      doc.YAML = v->value;
    }
  }
  // A profile states that custom DNS is off by having no record at all, so a record that is not
  // enabled is refused.
  if (!doc.Enabled) return base::New("invalid disabled custom DNS candidate metadata");
  return NormalizeCustomDNS(doc);
}

}  // namespace nimbrel::mihomo
