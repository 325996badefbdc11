/*
 * Converts a profile overlay between YAML text, a JSON form and the ProfileOverlayDocument struct,
 * and checks what an overlay may change. Reading YAML decodes the text into the struct, normalizes
 * it and then validates it; rendering normalizes and validates before it builds a node tree and
 * encodes that. The JSON reader checks only shapes and types, so its result still has to pass
 * ValidateProfileOverlay, which rendering does by itself. Normalizing makes DNS.Merge an object,
 * which the later steps build on. Functions return the first error they meet, except that the YAML
 * decoding helpers return nothing and leave their errors to the record decoder's Finish.
 */
#include "internal/mihomo/compose/profile_overlay.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/yaml/yaml_node.h"
#include "internal/yaml/yaml_record.h"

namespace nimbrel::mihomo {

using base::Errorf;
using base::Json;
using base::Result;
using base::Status;

namespace {

// Clears the target, then adds one object for each item the decoder visits, in document order. The
// helper has no return value, so a caller learns of a bad item only from d.Finish() and must not
// use the list before that check.
void DecodeEntries(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, std::vector<Json>* out) {
  out->clear();
  d.Sequence(node, [&](const yaml::YAMLNodePtr& item) {
    Json j = Json::object();
    d.Mapping(item, &j);
    out->push_back(std::move(j));
  });
}

// The target is a std::map, so the bodies end up ordered by name and their order in the document
// is not kept.
void DecodeBodies(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, std::map<std::string, Json>* out) {
  out->clear();
  d.Map(node, "map[string]map[string]interface {}", [&](const std::string& key, const yaml::YAMLNodePtr& value) {
    Json j = Json::object();
    d.Mapping(value, &j);
    (*out)[key] = std::move(j);
  });
}

void DecodeMappingOps(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, ProfileOverlayMappingOps* ops) {
  d.Record(node, "ProfileOverlayMappingOps",
           {{"add", [&](const yaml::YAMLNodePtr& v) { DecodeBodies(d, v, &ops->Add); }},
            {"replace", [&](const yaml::YAMLNodePtr& v) { DecodeBodies(d, v, &ops->Replace); }}});
}

// Walks the document as nested tables that pair a key with the handler that stores its value. A
// field is written only by its own handler, so one whose handler does not run keeps the struct's
// default. A new field needs an entry here, in DocumentNode and in both JSON functions, or it is
// lost in one of the conversions. Keys are hyphenated here and use underscores in the JSON form.
void DecodeDocument(yaml::YAMLRecordDecoder& d, const yaml::YAMLNodePtr& node, ProfileOverlayDocument* doc) {
  d.Record(
      node, "ProfileOverlayDocument",
      {{"schema-version", [&](const yaml::YAMLNodePtr& v) { d.Int(v, &doc->SchemaVersion); }},
       {"enabled", [&](const yaml::YAMLNodePtr& v) { d.Bool(v, &doc->Enabled); }},
       {"rules",
        [&](const yaml::YAMLNodePtr& v) {
          d.Record(v, "ProfileOverlayRuleOps",
                   {{"prepend", [&](const yaml::YAMLNodePtr& x) { d.Strings(x, &doc->Rules.Prepend); }},
                    {"append-before-match",
                     [&](const yaml::YAMLNodePtr& x) { d.Strings(x, &doc->Rules.AppendBeforeMatch); }}});
        }},
       {"proxies",
        [&](const yaml::YAMLNodePtr& v) {
          d.Record(v, "ProfileOverlaySequenceOps",
                   {{"add", [&](const yaml::YAMLNodePtr& x) { DecodeEntries(d, x, &doc->Proxies.Add); }},
                    {"replace", [&](const yaml::YAMLNodePtr& x) { DecodeEntries(d, x, &doc->Proxies.Replace); }}});
        }},
       {"proxy-providers", [&](const yaml::YAMLNodePtr& v) { DecodeMappingOps(d, v, &doc->ProxyProviders); }},
       {"proxy-groups",
        [&](const yaml::YAMLNodePtr& v) {
          auto& g = doc->ProxyGroups;
          d.Record(v, "ProfileOverlayGroupOps",
                   {{"add", [&](const yaml::YAMLNodePtr& x) { DecodeEntries(d, x, &g.Add); }},
                    {"replace", [&](const yaml::YAMLNodePtr& x) { DecodeEntries(d, x, &g.Replace); }},
                    {"patch", [&](const yaml::YAMLNodePtr& x) {
                       g.Patch.clear();
                       d.Sequence(x, [&](const yaml::YAMLNodePtr& item) {
                         // The handlers below fill p by reference, so it may be moved into the
                         // list only after Record has returned. A fresh p for each item keeps the
                         // values of one patch from leaking into the next.
                         ProfileOverlayGroupPatch p;
                         d.Record(
                             item, "ProfileOverlayGroupPatch",
                             {{"name", [&](const yaml::YAMLNodePtr& y) { d.String(y, &p.Name); }},
                              {"append-proxies", [&](const yaml::YAMLNodePtr& y) { d.Strings(y, &p.AppendProxies); }},
                              {"append-use", [&](const yaml::YAMLNodePtr& y) { d.Strings(y, &p.AppendUse); }}});
                         g.Patch.push_back(std::move(p));
                       });
                     }}});
        }},
       {"rule-providers", [&](const yaml::YAMLNodePtr& v) { DecodeMappingOps(d, v, &doc->RuleProviders); }},
       {"dns", [&](const yaml::YAMLNodePtr& v) {
          d.Record(v, "ProfileOverlayDNSOps",
                   {{"merge", [&](const yaml::YAMLNodePtr& x) { d.Mapping(x, &doc->DNS.Merge); }},
                    {"append", [&](const yaml::YAMLNodePtr& x) {
                       doc->DNS.Append.clear();
                       d.Map(x, "map[string][]interface {}",
                             [&](const std::string& key, const yaml::YAMLNodePtr& value) {
                               // Appended dns values may be of any type, so they are kept as Json,
                               // unlike the proxy and provider names of a group patch, which are
                               // plain strings.
                               std::vector<Json> values;
                               d.Sequence(value, [&](const yaml::YAMLNodePtr& item) {
                                 Json j;
                                 d.Value(item, &j);
                                 values.push_back(std::move(j));
                               });
                               doc->DNS.Append[key] = std::move(values);
                             });
                     }}});
        }}});
}

// Some names are reserved by prefix and two by exact match: "nimbrel/mac-1" and "device/x" are
// refused because of how they begin, while "nimbrel/tailscale-2" passes, since it equals neither
// of the two tailscale names. The comparison is case-sensitive.
bool IsReserved(std::string_view name) {
  return name.starts_with("nimbrel/mac-") || name == "nimbrel/tailscale" || name == "nimbrel/tailscale-exit" ||
         name.starts_with("device/") || name.starts_with("nimbrel-ruleset-");
}

bool IsOverlayDNSField(std::string_view name) {
  return std::find(std::begin(profileOverlayDNSFields), std::end(profileOverlayDNSFields), name) !=
         std::end(profileOverlayDNSFields);
}

// Takes the bare field name, without "dns.". Fields owned by the gateway are tested first so that
// they get their own message; whatever remains must be on the list of supported fields, so an
// unknown name is refused rather than passed through.
Status CheckDNSField(std::string_view name) {
  if (isGatewayOwnedDNSField(name)) {
    return Errorf("dns.{} is managed by Nimbrel and cannot be changed by a profile overlay", name);
  }
  if (!IsOverlayDNSField(name)) return Errorf("dns.{} is not a supported resolver or filtering field for a profile overlay", name);
  return {};
}

// ---- Writing ----

yaml::YAMLNodePtr Strings(const std::vector<std::string>& values) {
  // The order of the values is kept, and an empty list becomes an empty sequence rather than a
  // missing key.
  std::vector<yaml::YAMLNodePtr> items;
  for (const auto& v : values) items.push_back(*yaml::encodeYAMLValue(Json(v)));
  return yaml::sequenceNode(std::move(items));
}

// Encodes with sorted keys, so the order in which an entry's keys were given does not alter the
// written text. The entries themselves keep their order. The first value that cannot be encoded
// ends the work with its error.
Result<yaml::YAMLNodePtr> Values(const std::vector<Json>& values) {
  std::vector<yaml::YAMLNodePtr> items;
  for (const auto& v : values) {
    auto n = yaml::encodeYAMLValue(v, yaml::YAMLKeyOrder::kSorted);
    if (!n.ok()) return n.error();
    items.push_back(*n);
  }
  return yaml::sequenceNode(std::move(items));
}

// mappingNode takes keys and values in one flat list, so each body adds two items: {a: X, b: Y}
// becomes a, X, b, Y. The key must be pushed directly before its value, or every later pair would
// shift.
Result<yaml::YAMLNodePtr> Bodies(const std::map<std::string, Json>& bodies) {
  std::vector<yaml::YAMLNodePtr> c;
  for (const auto& [k, v] : bodies) {
    auto n = yaml::encodeYAMLValue(v, yaml::YAMLKeyOrder::kSorted);
    if (!n.ok()) return n.error();
    c.push_back(*yaml::encodeYAMLValue(Json(k)));
    c.push_back(*n);
  }
  return yaml::mappingNode(std::move(c));
}

// Writes the sections in a fixed order and includes the empty ones, so a rendered overlay shows
// the whole schema. The hyphenated keys must stay the same as those in DecodeDocument, or a
// rendered overlay could not be read back.
Result<yaml::YAMLNodePtr> DocumentNode(const ProfileOverlayDocument& d) {
  auto key = [](std::string_view k) { return yaml::stringNode(k); };
  // NIMBREL_TRY returns an error from the function that encloses it, here the lambda. That is why
  // the lambda states a Result type and why its calls below are wrapped in NIMBREL_TRY again.
  auto mapping_ops = [&](const ProfileOverlayMappingOps& ops) -> Result<yaml::YAMLNodePtr> {
    return yaml::mappingNode(
        {key("add"), NIMBREL_TRY(Bodies(ops.Add)), key("replace"), NIMBREL_TRY(Bodies(ops.Replace))});
  };
  std::vector<yaml::YAMLNodePtr> patches;
  for (const auto& p : d.ProxyGroups.Patch) {
    patches.push_back(yaml::mappingNode({key("name"), *yaml::encodeYAMLValue(Json(p.Name)), key("append-proxies"),
                                   Strings(p.AppendProxies), key("append-use"), Strings(p.AppendUse)}));
  }
  std::vector<yaml::YAMLNodePtr> appends;
  for (const auto& [field, values] : d.DNS.Append) {
    appends.push_back(*yaml::encodeYAMLValue(Json(field)));
    appends.push_back(NIMBREL_TRY(Values(values)));
  }
  // A null Merge is written as an empty mapping. No key order is requested here, so this mapping
  // follows the encoder's default order, unlike the entries and bodies, which are sorted.
  yaml::YAMLNodePtr merge = NIMBREL_TRY(yaml::encodeYAMLValue(d.DNS.Merge.is_null() ? Json::object() : d.DNS.Merge));
  return yaml::mappingNode({
      key("schema-version"), yaml::intNode(d.SchemaVersion),
      key("enabled"), yaml::boolNode(d.Enabled),
      key("rules"), yaml::mappingNode({key("prepend"), Strings(d.Rules.Prepend), key("append-before-match"),
                                 Strings(d.Rules.AppendBeforeMatch)}),
      key("proxies"), yaml::mappingNode({key("add"), NIMBREL_TRY(Values(d.Proxies.Add)), key("replace"),
                                   NIMBREL_TRY(Values(d.Proxies.Replace))}),
      key("proxy-providers"), NIMBREL_TRY(mapping_ops(d.ProxyProviders)),
      key("proxy-groups"), yaml::mappingNode({key("add"), NIMBREL_TRY(Values(d.ProxyGroups.Add)), key("replace"),
                                        NIMBREL_TRY(Values(d.ProxyGroups.Replace)), key("patch"),
                                        yaml::sequenceNode(std::move(patches))}),
      key("rule-providers"), NIMBREL_TRY(mapping_ops(d.RuleProviders)),
      key("dns"), yaml::mappingNode({key("merge"), merge, key("append"), yaml::mappingNode(std::move(appends))}),
  });
}

}  // namespace

// ---- Reading ----

Result<ProfileOverlayDocument> ParseProfileOverlay(std::string_view bytes) {
  if (base::IsBlank(bytes)) return base::New("profile overlay is empty");
  // The text is decoded twice. This pass is limited to one document, so problems in the first
  // document are reported before anything that follows it is considered. The second pass allows
  // two, which is enough to tell that there is more than one.
  auto first = yaml::decodeYAMLDocuments(bytes, 1);
  if (!first.ok()) return base::Wrap(first.error(), "parse profile overlay");
  // Text that is not blank can still contain no document, for example when it holds only comments,
  // and taking element 0 below would then be out of range.
  if (first->empty()) return base::New("parse profile overlay: EOF");
  ProfileOverlayDocument doc;
  yaml::YAMLRecordDecoder d;
  DecodeDocument(d, (*first)[0], &doc);
  // Errors met by the handlers come out here, so doc must not be used before this check.
  Status st = d.Finish();
  if (!st.ok()) return base::Wrap(st.error(), "parse profile overlay");
  auto both = yaml::decodeYAMLDocuments(bytes, 2);
  if (!both.ok()) return base::Wrap(both.error(), "parse profile overlay");
  if (both->size() > 1) return base::New("profile overlay must contain exactly one YAML document");
  // Normalizing comes first so that the checks, and the caller, see DNS.Merge as an object even
  // when the overlay has no dns section.
  doc = normalizeProfileOverlayDocument(std::move(doc));
  NIMBREL_TRY(ValidateProfileOverlay(doc));
  return doc;
}

// Replaces a DNS.Merge that is not an object, such as the null of an overlay without one, by an
// empty object. Running it again changes nothing, so callers need not know whether it was done
// before.
ProfileOverlayDocument normalizeProfileOverlayDocument(ProfileOverlayDocument doc) {
  if (!doc.DNS.Merge.is_object()) doc.DNS.Merge = Json::object();
  return doc;
}

// Sets version 1 because ValidateProfileOverlay accepts no other. The other fields, Enabled among
// them, keep the struct's defaults.
ProfileOverlayDocument DefaultProfileOverlayDocument() {
  ProfileOverlayDocument d;
  d.SchemaVersion = 1;
  return normalizeProfileOverlayDocument(std::move(d));
}

// Works on a normalized copy and leaves the caller's document as it is. Validation runs before any
// text is made, so an overlay that ParseProfileOverlay would refuse for its values is not written
// either.
Result<std::string> RenderProfileOverlay(const ProfileOverlayDocument& doc) {
  ProfileOverlayDocument d = normalizeProfileOverlayDocument(doc);
  NIMBREL_TRY(ValidateProfileOverlay(d));
  auto node = DocumentNode(d);
  if (!node.ok()) return base::Wrap(node.error(), "render profile overlay");
  auto text = yaml::encodeYAMLNode(*node);
  if (!text.ok()) return base::Wrap(text.error(), "render profile overlay");
  return text;
}

// The digest covers the exact bytes, not the meaning: a changed comment or space gives another
// digest even though the overlay parses to the same document. Compare only digests taken from the
// stored text itself.
std::string ProfileOverlayDigest(std::string_view bytes) { return base::Sha256Hex(bytes); }

// ---- Checks ----

Status validateOverlayTargetName(std::string_view section, std::string_view name) {
  // Comparing the name with its trimmed form refuses outer whitespace instead of quietly removing
  // it: " hk" trims to "hk", which differs, so it is an error. The section is used only for the
  // message.
  if (name.empty() || base::TrimSpace(name) != name) {
    return Errorf("{} target name must be a non-empty trimmed string", section);
  }
  if (IsReserved(name)) return Errorf("{} target {} uses a reserved Nimbrel namespace", section, base::Quote(name));
  return {};
}

// Checks each value for outer whitespace and for repeats, comparing exactly. An empty list passes;
// whether one is acceptable is left to the caller.
Status validateOverlayStringList(std::string_view label, const std::vector<std::string>& values) {
  std::set<std::string> seen;
  for (const auto& v : values) {
    if (v.empty() || base::TrimSpace(v) != v) return Errorf("{} values must be non-empty trimmed strings", label);
    if (!seen.insert(v).second) return Errorf("{} contains duplicate value {}", label, base::Quote(v));
  }
  return {};
}

// One map covers both lists, so a name may occur only once in the whole section: it is refused
// when it is in add and replace, and also when it occurs twice in the same list.
Status validateOverlaySequenceOps(std::string_view section, const std::vector<Json>& add,
                                  const std::vector<Json>& replace) {
  std::map<std::string, std::string> seen;  // name -> list it was first seen in
  // The pairs hold pointers, so the lists are not copied. Add comes first: with "a" in both lists,
  // "a" is stored with "add", the emplace for replace then fails, and the message names add and
  // replace.
  for (const auto& [list, entries] : {std::pair{"add", &add}, std::pair{"replace", &replace}}) {
    for (const auto& entry : *entries) {
      // The null pointer stands for both an entry that is not an object and one without a name.
      // The tests on the next line depend on their order, since the value may be read as a string
      // only once it is known to be one.
      const Json* name = entry.is_object() && entry.contains("name") ? &entry.at("name") : nullptr;
      if (!name || !name->is_string() || base::IsBlank(name->get<std::string>())) {
        return Errorf("{}.{} entry requires a non-empty string name", section, list);
      }
      std::string n = name->get<std::string>();
      NIMBREL_TRY(validateOverlayTargetName(section, n));
      auto [it, inserted] = seen.emplace(n, list);
      if (!inserted) {
        return Errorf("{} target {} appears in both {} and {} operations", section, base::Quote(n), it->second, list);
      }
    }
  }
  return {};
}

// Map keys are unique, so a repeat within one list cannot occur and only the overlap between the
// lists needs a test. Looking up each added name in Replace finds every overlap, so the second
// loop checks just the names.
Status validateOverlayMappingOps(std::string_view section, const ProfileOverlayMappingOps& ops) {
  for (const auto& [name, body] : ops.Add) {
    NIMBREL_TRY(validateOverlayTargetName(section, name));
    if (ops.Replace.contains(name)) {
      return Errorf("{} target {} appears in both add and replace operations", section, base::Quote(name));
    }
  }
  for (const auto& [name, body] : ops.Replace) NIMBREL_TRY(validateOverlayTargetName(section, name));
  return {};
}

// Checks the overlay by itself, without the imported profile, so it cannot tell whether a replaced
// or patched target exists. It stops at the first problem, and the order of the checks decides
// which message the user sees.
Status ValidateProfileOverlay(const ProfileOverlayDocument& doc) {
  if (doc.SchemaVersion != 1) return Errorf("profile overlay schema-version must be {}", 1);
  for (const auto* list : {&doc.Rules.Prepend, &doc.Rules.AppendBeforeMatch}) {
    for (const auto& rule : *list) {
      if (base::IsBlank(rule)) return base::New("profile overlay rules must not contain empty entries");
      // Rules are tried from the top and MATCH accepts all traffic, so one that is prepended would
      // hide the imported rules, and one appended before the imported MATCH would hide that.
      if (isTerminalMatchValue(rule)) {
        return base::New("profile overlay rules must not add MATCH; Nimbrel preserves the imported terminal MATCH");
      }
    }
  }
  NIMBREL_TRY(validateOverlaySequenceOps("proxies", doc.Proxies.Add, doc.Proxies.Replace));
  NIMBREL_TRY(validateOverlaySequenceOps("proxy-groups", doc.ProxyGroups.Add, doc.ProxyGroups.Replace));
  NIMBREL_TRY(validateOverlayMappingOps("proxy-providers", doc.ProxyProviders));
  NIMBREL_TRY(validateOverlayMappingOps("rule-providers", doc.RuleProviders));
  // A group may be patched only once, so all additions to it belong in a single entry. The set is
  // separate from the names in add and replace, so a patch may name a group that is also listed
  // there.
  std::set<std::string> patched;
  for (const auto& p : doc.ProxyGroups.Patch) {
    // These two tests repeat part of validateOverlayTargetName in order to give clearer messages.
    // What that call adds for a patch is the check for reserved names.
    if (base::IsBlank(p.Name)) return base::New("proxy-groups.patch entry requires name");
    if (base::TrimSpace(p.Name) != p.Name) return base::New("proxy-groups.patch target name must be a trimmed string");
    NIMBREL_TRY(validateOverlayTargetName("proxy-groups.patch", p.Name));
    if (!patched.insert(p.Name).second) {
      return Errorf("proxy-groups.patch contains duplicate group {}", base::Quote(p.Name));
    }
    // One of the two lists is enough, but a patch with neither would change nothing and is
    // refused.
    if (p.AppendProxies.empty() && p.AppendUse.empty()) {
      return Errorf("proxy-groups.patch {} must append proxies or providers", base::Quote(p.Name));
    }
    NIMBREL_TRY(validateOverlayStringList("proxy-groups.patch " + p.Name + " append-proxies", p.AppendProxies));
    NIMBREL_TRY(validateOverlayStringList("proxy-groups.patch " + p.Name + " append-use", p.AppendUse));
  }
  // Tolerates a Merge that is not an object, so the function can also be called on a document that
  // was not normalized. Only the top-level field names are checked, not their values.
  if (doc.DNS.Merge.is_object()) {
    for (auto it = doc.DNS.Merge.begin(); it != doc.DNS.Merge.end(); ++it) NIMBREL_TRY(CheckDNSField(it.key()));
  }
  for (const auto& [field, values] : doc.DNS.Append) {
    NIMBREL_TRY(CheckDNSField(field));
    // An empty list gets here from "fallback: []" in YAML, and from the JSON reader, which turns a
    // null value into an empty list.
    if (values.empty()) return Errorf("dns.append.{} must contain at least one value", field);
  }
  return {};
}

// ---- JSON form ----

Json ProfileOverlayToJson(const ProfileOverlayDocument& in) {
  // Does not validate, so a document with mistakes can still be turned into JSON. Normalizing
  // guarantees that dns.merge is an object in the output.
  ProfileOverlayDocument d = normalizeProfileOverlayDocument(in);
  auto list = [](const std::vector<Json>& v) { return Json(v); };
  // Starting from an explicit object keeps an empty map as {} instead of null. The patches and dns
  // appends below start from an explicit array and object for the same reason.
  auto bodies = [](const std::map<std::string, Json>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  Json patches = Json::array();
  for (const auto& p : d.ProxyGroups.Patch) {
    patches.push_back(Json{{"name", p.Name}, {"append_proxies", p.AppendProxies}, {"append_use", p.AppendUse}});
  }
  Json append = Json::object();
  for (const auto& [k, v] : d.DNS.Append) append[k] = v;
  Json j = Json::object();
  j["schema_version"] = d.SchemaVersion;
  j["enabled"] = d.Enabled;
  j["rules"] = Json{{"prepend", d.Rules.Prepend}, {"append_before_match", d.Rules.AppendBeforeMatch}};
  j["proxies"] = Json{{"add", list(d.Proxies.Add)}, {"replace", list(d.Proxies.Replace)}};
  j["proxy_providers"] = Json{{"add", bodies(d.ProxyProviders.Add)}, {"replace", bodies(d.ProxyProviders.Replace)}};
  j["proxy_groups"] = Json{{"add", list(d.ProxyGroups.Add)}, {"replace", list(d.ProxyGroups.Replace)}, {"patch", patches}};
  j["rule_providers"] = Json{{"add", bodies(d.RuleProviders.Add)}, {"replace", bodies(d.RuleProviders.Replace)}};
  j["dns"] = Json{{"merge", d.DNS.Merge}, {"append", append}};
  return j;
}

namespace {

// Null counts as absent and leaves out untouched, but a null inside the array is an error. Values
// before a bad element have already been appended by then, so on failure the caller has to discard
// the target, as ProfileOverlayFromJson does by returning the error in place of its document.
Status JsonStrings(const Json& j, std::string_view what, std::vector<std::string>* out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(j), what);
  for (const auto& v : j) {
    if (!v.is_string()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(v), what);
    out->push_back(v.get<std::string>());
  }
  return {};
}

// Follows the same rules as JsonStrings for lists of objects. The content of the objects is not
// looked at, so a proxy without a name passes here and is caught by validateOverlaySequenceOps.
Status JsonObjects(const Json& j, std::string_view what, std::vector<Json>* out) {
  if (j.is_null()) return {};
  if (!j.is_array()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(j), what);
  for (const auto& v : j) {
    if (!v.is_object()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(v), what);
    out->push_back(v);
  }
  return {};
}

Status JsonBodies(const Json& j, std::string_view what, std::map<std::string, Json>* out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(j), what);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_object()) return Errorf("json: cannot unmarshal {} into {}", base::JsonKind(it.value()), what);
    (*out)[it.key()] = it.value();
  }
  return {};
}

// Makes a missing key and an explicit null look the same to callers. The null is static so that
// the returned reference stays valid after the call; otherwise the reference points into j, so j
// must outlive it and must not be a temporary.
const Json& Member(const Json& j, const char* key) {
  static const Json kNull;
  return j.is_object() && j.contains(key) ? j.at(key) : kNull;
}

// An absent or null section is accepted and leaves both maps as they were, so the null test has to
// come before the fields are checked.
Status JsonMappingOps(const Json& j, ProfileOverlayMappingOps* ops) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"add", "replace"}, "mihomo.ProfileOverlayMappingOps"));
  NIMBREL_TRY(JsonBodies(Member(j, "add"), "map[string]map[string]interface {}", &ops->Add));
  NIMBREL_TRY(JsonBodies(Member(j, "replace"), "map[string]map[string]interface {}", &ops->Replace));
  return {};
}

}  // namespace

// Fills the struct from the underscore-style JSON form. Absent or null members keep their
// defaults, and a wrong type ends the conversion with an error. Reserved names, duplicates, the
// version number and dns field names are not examined here, so the caller has to validate the
// result or pass it to RenderProfileOverlay, which does.
Result<ProfileOverlayDocument> ProfileOverlayFromJson(const Json& j) {
  ProfileOverlayDocument d;
  NIMBREL_TRY(base::ObjectFields(j, {"schema_version", "enabled", "rules", "proxies", "proxy_providers",
                                     "proxy_groups", "rule_providers", "dns"},
                                 "mihomo.ProfileOverlayDocument"));
  const Json& version = Member(j, "schema_version");
  if (!version.is_null()) {
    // Requires an integer, so 1.0 is refused even though its value is whole. Whether the number is
    // a supported version is left to ValidateProfileOverlay.
    if (!version.is_number_integer()) return Errorf("json: cannot unmarshal {} into int", base::JsonKind(version));
    d.SchemaVersion = version.get<int64_t>();
  }
  const Json& enabled = Member(j, "enabled");
  if (!enabled.is_null()) {
    if (!enabled.is_boolean()) return Errorf("json: cannot unmarshal {} into bool", base::JsonKind(enabled));
    d.Enabled = enabled.get<bool>();
  }
  if (const Json& r = Member(j, "rules"); !r.is_null()) {
    NIMBREL_TRY(base::ObjectFields(r, {"prepend", "append_before_match"}, "mihomo.ProfileOverlayRuleOps"));
    NIMBREL_TRY(JsonStrings(Member(r, "prepend"), "[]string", &d.Rules.Prepend));
    NIMBREL_TRY(JsonStrings(Member(r, "append_before_match"), "[]string", &d.Rules.AppendBeforeMatch));
  }
  if (const Json& p = Member(j, "proxies"); !p.is_null()) {
    NIMBREL_TRY(base::ObjectFields(p, {"add", "replace"}, "mihomo.ProfileOverlaySequenceOps"));
    NIMBREL_TRY(JsonObjects(Member(p, "add"), "map[string]interface {}", &d.Proxies.Add));
    NIMBREL_TRY(JsonObjects(Member(p, "replace"), "map[string]interface {}", &d.Proxies.Replace));
  }
  NIMBREL_TRY(JsonMappingOps(Member(j, "proxy_providers"), &d.ProxyProviders));
  if (const Json& g = Member(j, "proxy_groups"); !g.is_null()) {
    NIMBREL_TRY(base::ObjectFields(g, {"add", "replace", "patch"}, "mihomo.ProfileOverlayGroupOps"));
    NIMBREL_TRY(JsonObjects(Member(g, "add"), "map[string]interface {}", &d.ProxyGroups.Add));
    NIMBREL_TRY(JsonObjects(Member(g, "replace"), "map[string]interface {}", &d.ProxyGroups.Replace));
    const Json& patches = Member(g, "patch");
    if (!patches.is_null()) {
      if (!patches.is_array()) return Errorf("json: cannot unmarshal {} into []mihomo.ProfileOverlayGroupPatch", base::JsonKind(patches));
      for (const auto& pj : patches) {
        NIMBREL_TRY(base::ObjectFields(pj, {"name", "append_proxies", "append_use"}, "mihomo.ProfileOverlayGroupPatch"));
        ProfileOverlayGroupPatch p;
        const Json& name = Member(pj, "name");
        // A patch without a name is let through with an empty Name, which ValidateProfileOverlay
        // then refuses.
        if (!name.is_null()) {
          if (!name.is_string()) return Errorf("json: cannot unmarshal {} into string", base::JsonKind(name));
          p.Name = name.get<std::string>();
        }
        NIMBREL_TRY(JsonStrings(Member(pj, "append_proxies"), "[]string", &p.AppendProxies));
        NIMBREL_TRY(JsonStrings(Member(pj, "append_use"), "[]string", &p.AppendUse));
        d.ProxyGroups.Patch.push_back(std::move(p));
      }
    }
  }
  NIMBREL_TRY(JsonMappingOps(Member(j, "rule_providers"), &d.RuleProviders));
  if (const Json& dns = Member(j, "dns"); !dns.is_null()) {
    NIMBREL_TRY(base::ObjectFields(dns, {"merge", "append"}, "mihomo.ProfileOverlayDNSOps"));
    const Json& merge = Member(dns, "merge");
    if (!merge.is_null()) {
      // The doubled braces are format escapes, so the message ends in "map[string]interface {}".
      // The messages below for dns.append need the same escape.
      if (!merge.is_object()) return Errorf("json: cannot unmarshal {} into map[string]interface {{}}", base::JsonKind(merge));
      d.DNS.Merge = merge;
    }
    const Json& append = Member(dns, "append");
    if (!append.is_null()) {
      if (!append.is_object()) return Errorf("json: cannot unmarshal {} into map[string][]interface {{}}", base::JsonKind(append));
      for (auto it = append.begin(); it != append.end(); ++it) {
        if (!it.value().is_array() && !it.value().is_null()) {
          return Errorf("json: cannot unmarshal {} into []interface {{}}", base::JsonKind(it.value()));
        }
        // A null value keeps its key with an empty list: {"fallback": null} becomes an entry
        // "fallback" with no values, which ValidateProfileOverlay refuses by name instead of the
        // field silently disappearing.
        std::vector<Json> values;
        if (it.value().is_array()) values.assign(it.value().begin(), it.value().end());
        d.DNS.Append[it.key()] = std::move(values);
      }
    }
  }
  // Gives DNS.Merge its empty object when the JSON had no dns section or no merge, so the result
  // has the same form as one read from YAML.
  return normalizeProfileOverlayDocument(std::move(d));
}

}  // namespace nimbrel::mihomo
