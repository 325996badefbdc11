/*
 * Lays a custom DNS document over a parsed profile and renders the result with that document
 * recorded inside it. ComposeCustomDNS drives the path: it drops an old record, returns early for
 * a disabled document, then edits the parsed trees in place, validates, renders and inspects. The
 * merge helpers mutate the nodes they are handed and append to shared change and warning lists, so
 * the old text of a field has to be taken before it is written. The import path turns a hosts file
 * or YAML into the same document shape and normalises the combined result again. The remaining
 * functions only read documents and profiles, for counts, section text and differences.
 */
#include "internal/mihomo/compose/custom_dns_compose.h"

#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/custom_dns_checks.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"

namespace nimbrel::mihomo {

namespace {

constexpr std::string_view kCustomSource = "custom-dns";

// The YAML text of a value, "" for none.
std::string yamlText(const yaml::YAMLNodePtr& node) {
  // An encoding failure also gives "", so a caller cannot tell it from a missing value. Real
  // values end in a newline, as in "true\n".
  if (!node) return "";
  auto text = yaml::encodeYAMLNode(node);
  return text.ok() ? *text : "";
}

// Lists, mappings and null all read as "", so comparing the result with "false" or a mode name
// needs no kind check first.
std::string scalarText(const yaml::YAMLNodePtr& node) {
  return node && node->kind == yaml::YAMLKind::kScalar ? node->value : "";
}

// Only A to Z change. Other bytes pass through untouched, whatever the locale.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty "hosts: {}" counts as no entries, so it neither touches the profile's hosts nor forces
// use-hosts.
bool hasEntries(const yaml::YAMLNodePtr& mapping) {
  return mapping && mapping->kind == yaml::YAMLKind::kMapping && !mapping->content.empty();
}

// Sets domain entries of `from` into `into` by normalised key: a matching key takes the custom
// spelling and value, anything else is appended. Records one change per entry.
void mergeDomainEntries(const yaml::YAMLNodePtr& into, const yaml::YAMLNodePtr& from, const std::string& prefix,
                        std::vector<CustomDNSChange>& changes) {
  // The index holds positions of values, with each key one slot before. For NAS.Home.Test at slot
  // 0 and its address at slot 1, the map says nas.home.test -> 1, and both slots are rewritten.
  auto index = customDomainIndices(into);
  for (size_t i = 0; i + 1 < from->content.size(); i += 2) {
    // Keys of `from` are looked up as they stand, so the caller must pass a tree whose keys are
    // already normalised. Only the keys of `into` are normalised for the match.
    const std::string& key = from->content[i]->value;
    const auto& value = from->content[i + 1];
    yaml::YAMLNodePtr before;
    if (auto it = index.find(key); it != index.end()) {
      // Keeps hold of the old node, since the slot is overwritten two lines on and its text is
      // still needed for the change.
      before = into->content[it->second];
      into->content[it->second - 1]->value = key;
      into->content[it->second] = value;
    } else {
      into->content.push_back(yaml::stringNode(key));
      into->content.push_back(value);
      // Keeps the index in step with the appended pair, so the same key met again in `from`
      // replaces it. Appending to two nodes makes four, and the new value sits at 3.
      index[key] = into->content.size() - 1;
    }
    changes.push_back({prefix + key, yamlText(before), yamlText(value), std::string(kCustomSource)});
  }
}

// The host of a URL without port, "" when it has none.
std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host holds colons of its own, so it must be cut at the bracket and not at the
  // first colon. In "[::1]:443" the bracket closes at 4, which leaves the three characters from
  // index 1. An unclosed bracket gives "".
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Checks one custom item, and in the domain modes also rewrites it in place to its normalised
// form. `last` refers to the custom list alone: inherited rules may still follow it after the
// merge.
base::Status checkFakeIPFilterItem(const yaml::YAMLNodePtr& item, bool last, std::string_view mode) {
  constexpr std::string_view field = "dns.fake-ip-filter";
  if (mode == "rule") {
    auto st = validateCustomFilterRule(item->value);
    if (!st.ok()) return customError(field, item->line, st.error().Message());
    if (item->value.starts_with("MATCH,") && !last) {
      return customError(field, item->line, "MATCH must be the last custom rule");
    }
    return base::Ok();
  }
  auto norm = normalizeCustomDomain(item->value, true);
  if (!norm.ok()) return customError(field, item->line, norm.error().Message());
  // The merge drops duplicates by exact text, so the item must carry its normalised spelling by
  // then: "C.test" is stored as "c.test".
  item->value = std::move(norm).value();
  return base::Ok();
}

// Merges the custom fake-ip-filter into the working "dns" mapping by the filter mode.
base::Status mergeFakeIPFilter(const yaml::YAMLNodePtr& working, const yaml::YAMLNodePtr& customList,
                               const std::string& inheritedMode, const std::string& customMode,
                               std::vector<CustomDNSChange>& changes,
                               std::vector<std::string>& warnings) {
  // All items are checked before anything is merged, so a bad one returns an error with `working`
  // still unchanged.
  for (size_t i = 0; i < customList->content.size(); ++i) {
    NIMBREL_TRY(checkFakeIPFilterItem(customList->content[i], i + 1 == customList->content.size(),
                                      customMode));
  }
  auto inherited = customValue(working, "fake-ip-filter");
  std::vector<yaml::YAMLNodePtr> merged;
  // Two lists can be joined only when both are read under the same mode. The other branch discards
  // the inherited list, so its kind does not matter there.
  if (customMode == inheritedMode) {
    if (inherited && inherited->kind != yaml::YAMLKind::kSequence) {
      return base::New("inherited dns.fake-ip-filter must be a list");
    }
    std::vector<yaml::YAMLNodePtr> inheritedItems = inherited ? inherited->content : std::vector<yaml::YAMLNodePtr>{};
    bool rule = customMode == "rule";
    // Rules are tried in order, so custom rules go first to take precedence. Domain lists keep the
    // inherited order and gain the custom items at the end: [a.test, b.test] with [b.test, c.test]
    // gives a, b, c.
    std::vector<yaml::YAMLNodePtr> ordered = rule ? customList->content : inheritedItems;
    const auto& second = rule ? inheritedItems : customList->content;
    ordered.insert(ordered.end(), second.begin(), second.end());
    std::set<std::string> seen;
    for (const auto& item : ordered) {
      auto [text, isText] = yaml::scalarStringValue(item);
      // The first occurrence stays, which in rule mode is the custom one. Items that are not text
      // are kept without comparison, and inherited items are compared as written, so a different
      // letter case there is no duplicate.
      if (isText && !seen.insert(text).second) continue;
      merged.push_back(item);
    }
    // With no inherited rules there is nothing to shadow. At most one warning results, since the
    // check above allows MATCH only as the last custom item.
    if (rule && !inheritedItems.empty()) {
      for (const auto& item : customList->content) {
        if (item->value.starts_with("MATCH,")) {
          warnings.push_back("custom MATCH shadows inherited fake-ip-filter rules");
        }
      }
    }
  } else {
    merged = customList->content;
    warnings.push_back("fake-ip-filter mode changed: inherited mode and filter list are replaced");
  }
  auto list = yaml::sequenceNode(std::move(merged));
  // The change is listed even when the merged list equals the inherited one.
  changes.push_back({"dns.fake-ip-filter", yamlText(inherited), yamlText(list), std::string(kCustomSource)});
  setCustomNode(working, "fake-ip-filter", list);
  return base::Ok();
}

// The index found is that of the value, so the pair starts one earlier: a value at 5 erases slots
// 4 and 5. Anything below 1 cannot have a key before it and means there is nothing to remove.
void removeRecord(const yaml::YAMLNodePtr& root) {
  int i = yaml::mappingValueIndex(root, kCustomDNSRecordKey);
  if (i < 1) return;
  root->content.erase(root->content.begin() + (i - 1), root->content.begin() + i + 1);
}

}  // namespace

base::Json CustomDNSChangeToJson(const CustomDNSChange& change) {
  base::Json j = base::Json::object();
  j["field"] = change.Field;
  j["before"] = change.Before;
  j["after"] = change.After;
  j["source"] = change.Source;
  return j;
}

void setCustomNode(const yaml::YAMLNodePtr& mapping, std::string_view key, yaml::YAMLNodePtr node) {
  yaml::setPreparedField(mapping, key, std::move(node));
}

// Maps each normalised domain to the position of its value, which is odd because keys and values
// alternate. Anything but a mapping gives an empty map.
std::map<std::string, size_t> customDomainIndices(const yaml::YAMLNodePtr& mapping) {
  std::map<std::string, size_t> out;
  if (!mapping || mapping->kind != yaml::YAMLKind::kMapping) return out;
  for (size_t i = 0; i + 1 < mapping->content.size(); i += 2) {
    auto norm = normalizeCustomDomain(mapping->content[i]->value, true);
    // A key that does not normalise is left out, so a merge never matches it and leaves it in
    // place. Of two spellings of one domain the later wins: A.test at 0 and a.test at 2 give
    // a.test -> 3.
    if (norm.ok()) out[*norm] = i + 1;
  }
  return out;
}

// Tells which proxy servers and provider hosts would be resolved by a custom hosts entry. Sections
// that are missing or of an unexpected kind are passed over, so this step adds warnings but does
// not fail the composition.
std::vector<std::string> customDNSNodeWarnings(const importedProfile& profile,
                                               const yaml::YAMLNodePtr& customHosts) {
  std::vector<std::string> out;
  if (!hasEntries(customHosts)) return out;
  auto check = [&](std::string_view kind, const std::string& name, const std::string& server) {
    if (server.empty()) return;
    // The comparison uses lower case to fit the normalised custom keys, while the message shows
    // the server as the profile spells it.
    std::string lower = lowerASCII(server);
    for (size_t i = 0; i + 1 < customHosts->content.size(); i += 2) {
      const std::string& key = customHosts->content[i]->value;
      if (customDomainRank(key, lower).empty()) continue;
      out.push_back(fmt::format("custom hosts {} matches {} {} ({})", base::Quote(key), kind,
                                base::Quote(name), server));
      // One warning per server is enough. It names the first matching entry in document order,
      // which need not be the most specific one.
      return;
    }
  };
  if (auto it = profile.sections.find("proxies"); it != profile.sections.end()) {
    auto proxies = yaml::resolveAlias(it->second);
    if (proxies && proxies->kind == yaml::YAMLKind::kSequence) {
      for (const auto& item : proxies->content) {
        auto entry = yaml::resolveAlias(item);
        auto [name, hasName] = yaml::mappingScalar(entry, "name");
        auto [server, hasServer] = yaml::mappingScalar(entry, "server");
        if (hasName && hasServer) check("node", name, server);
      }
    }
  }
  if (auto it = profile.sections.find("proxy-providers"); it != profile.sections.end()) {
    auto providers = yaml::resolveAlias(it->second);
    if (providers && providers->kind == yaml::YAMLKind::kMapping) {
      for (size_t i = 0; i + 1 < providers->content.size(); i += 2) {
        auto [url, hasURL] = yaml::mappingScalar(yaml::resolveAlias(providers->content[i + 1]), "url");
        if (!hasURL) continue;
        // A URL without a host yields "", which `check` ignores.
        check("provider", providers->content[i]->value, urlHost(url));
      }
    }
  }
  return out;
}

base::Result<CustomDNSComposition> ComposeCustomDNS(std::string_view profile,
                                                    const CustomDNSDocument& document) {
  // Runs before the Enabled test, so an invalid document is an error even when it is switched off.
  auto doc = NIMBREL_TRY(NormalizeCustomDNS(document));
  auto root = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(profile));
  std::string input(profile);
  // Without an old record the input text is kept byte for byte. Only removing a record makes it
  // necessary to encode the profile anew, and removing it first keeps a repeated composition from
  // carrying the previous record along.
  if (yaml::mappingValueIndex(root, kCustomDNSRecordKey) >= 0) {
    removeRecord(root);
    input = NIMBREL_TRY(yaml::encodeYAMLNode(root));
  }

  CustomDNSComposition out;
  // A disabled document changes nothing, yet the profile is still inspected, so a profile that
  // fails inspection is refused here too.
  if (!doc.Enabled) {
    out.ProfileYAML = input;
    out.Inspection = NIMBREL_TRY(InspectImportedProfile(input));
    out.Digest = base::Sha256Hex(input);
    return out;
  }

  auto prof = NIMBREL_TRY(parseImportedProfile(input));
  auto custom = NIMBREL_TRY(parseCustomDNS(doc.YAML));
  // Copies the pointer and not the tree: the edits below act on the resolver tree that `prof`
  // holds.
  yaml::YAMLNodePtr working = prof.dnsResolverTree;
  auto customHosts = customValue(custom, "hosts");
  auto customDNS = customValue(custom, "dns");

  if (hasEntries(customHosts)) {
    auto hosts = yaml::resolveAlias(ensureImportedSection(prof, "hosts", yaml::YAMLKind::kMapping, "!!map"));
    // Merging into a list or a scalar would produce nonsense; refuse it.
    if (!hosts || hosts->kind != yaml::YAMLKind::kMapping) {
      return base::New("inherited hosts must be a mapping");
    }
    mergeDomainEntries(hosts, customHosts, "hosts.", out.Changes);
  }

  if (customDNS) {
    // Both modes are settled before `working` is edited, because the field loop below may
    // overwrite fake-ip-filter-mode.
    std::string inheritedMode = scalarText(customValue(working, "fake-ip-filter-mode"));
    // Only an absent mode defaults to blacklist. A mode that is present but not a scalar stays "".
    if (!customValue(working, "fake-ip-filter-mode")) inheritedMode = "blacklist";
    std::string customMode = inheritedMode;
    if (auto m = customValue(customDNS, "fake-ip-filter-mode")) customMode = scalarText(m);
    auto customFilter = customValue(customDNS, "fake-ip-filter");
    // The same list means something else under another mode, for example domains to exclude
    // against domains to include, so the inherited list cannot be carried over.
    if (customMode != inheritedMode && !customFilter) {
      return base::New("dns.fake-ip-filter: changing mode requires an explicit complete filter list");
    }
    if (customFilter) {
      NIMBREL_TRY(mergeFakeIPFilter(working, customFilter, inheritedMode, customMode, out.Changes,
                                    out.Warnings));
    }
    for (size_t i = 0; i + 1 < customDNS->content.size(); i += 2) {
      const std::string& key = customDNS->content[i]->value;
      // This list was merged above. Without the skip, the loop would replace the merged list with
      // the custom one alone.
      if (key == "fake-ip-filter") continue;
      const auto& value = customDNS->content[i + 1];
      auto current = customValue(working, key);
      // Taken now because a mapping is merged in place, after which `current` holds the new
      // content.
      std::string before = yamlText(current);
      if (current && current->kind == yaml::YAMLKind::kMapping && value->kind == yaml::YAMLKind::kMapping) {
        // Policies are keyed by domain and need the normalised match, so that +.Corp.test and
        // +.corp.test do not end up side by side. They yield one change per domain and then one
        // for the whole field.
        if (key == "nameserver-policy" || key == "proxy-server-nameserver-policy") {
          mergeDomainEntries(current, value, "dns." + key + ".", out.Changes);
        } else {
          yaml::deepMergeYAMLMapping(current, value);
        }
      } else {
        setCustomNode(working, key, value);
      }
      out.Changes.push_back(
          {"dns." + key, before, yamlText(customValue(working, key)), std::string(kCustomSource)});
    }
  }

  if (hasEntries(customHosts)) {
    // Only a false in the custom document is a conflict. An inherited false is overwritten below,
    // which is why this block runs after the field loop.
    if (scalarText(customValue(customDNS, "use-hosts")) == "false") {
      return base::New("dns.use-hosts: false conflicts with custom hosts");
    }
    auto yes = yaml::boolNode(true);
    out.Changes.push_back({"dns.use-hosts", yamlText(customValue(working, "use-hosts")), yamlText(yes),
                           std::string(kCustomSource)});
    setCustomNode(working, "use-hosts", yes);
    out.Warnings.push_back(
        "hosts is evaluated before upstream policy; more specific inherited domains can override custom "
        "wildcards; hosts also affects node/provider resolution");
  }

  // Only a list with items: a lone string is no list of nameservers.
  if (auto direct = customValue(working, "direct-nameserver");
      direct && direct->kind == yaml::YAMLKind::kSequence && !direct->content.empty()) {
    // Looks at the merged tree, so an inherited direct-nameserver brings the warning as well. An
    // absent follow setting is reported as false.
    auto follow = customValue(working, "direct-nameserver-follow-policy");
    out.Warnings.push_back("direct-nameserver may resolve again when connecting; "
                           "direct-nameserver-follow-policy=" +
                           (follow ? scalarText(follow) : std::string("false")));
  }

  for (auto& w : customDNSNodeWarnings(prof, customHosts)) out.Warnings.push_back(std::move(w));

  // The break ends one mapping only, so the warning can appear once for each of the three. Both
  // "local" and "printer.local" count, but "mylocal" does not.
  for (const auto& mapping : {customHosts, customValue(customDNS, "nameserver-policy"),
                              customValue(customDNS, "proxy-server-nameserver-policy")}) {
    if (!hasEntries(mapping)) continue;
    for (size_t i = 0; i < mapping->content.size(); i += 2) {
      const std::string& key = mapping->content[i]->value;
      if (key == "local" || key.ends_with(".local")) {
        out.Warnings.push_back(
            ".local names may use macOS mDNS and bypass unicast DNS; this feature does not manage mDNS");
        break;
      }
    }
  }

  auto merged = prof.sections.find("hosts");
  // Checks the merged hosts, since a cycle can need both sides: an inherited b.test -> a.test
  // closes a loop only once a custom a.test -> b.test joins it.
  NIMBREL_TRY(validateCustomAliasChains(merged == prof.sections.end() ? nullptr : yaml::resolveAlias(merged->second),
                                        customHosts, config::Config{}));
  NIMBREL_TRY(refreshDNSOrigins(*prof.dnsSource, working, kCustomSource, CustomDNSDigest(doc)));

  auto composed = NIMBREL_TRY(renderComposedProfileSource(prof, working));
  auto tree = NIMBREL_TRY(yaml::decodeSingleYAMLMapping(composed));
  // The record holds the normalised document and is set after rendering, so it is part of the
  // inspected tree and of the digest. Two documents with the same effect but different text
  // therefore give different digests.
  base::Json record = base::Json::object();
  record["schema-version"] = doc.SchemaVersion;
  record["enabled"] = doc.Enabled;
  record["yaml"] = doc.YAML;
  yaml::setPreparedField(tree, kCustomDNSRecordKey, record);
  out.ProfileYAML = NIMBREL_TRY(yaml::encodeYAMLNode(tree));
  // The tree is the text's own reading, with one record set on it: the checks run on it as it is.
  out.Inspection = NIMBREL_TRY(InspectImportedProfileTree(tree, out.ProfileYAML));
  out.Digest = base::Sha256Hex(out.ProfileYAML);
  return out;
}

// Turns hosts file text into a document with the single key "hosts", keeping names in the order
// they first appear. The first bad line ends the import with its number, counting from 1 and
// including blank and comment lines.
base::Result<yaml::YAMLNodePtr> importCustomHosts(std::string_view data) {
  if (data.size() > kCustomDNSMaxBytes) return base::New("hosts file exceeds 2 MiB");
  if (!base::ValidUTF8(data)) return base::New("hosts file must be UTF-8");
  // A byte order mark would otherwise stick to the first address and make it unreadable as an IP.
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  auto hosts = yaml::mappingNode({});
  std::map<std::string, yaml::YAMLNodePtr> entries;
  size_t lineNo = 0;
  size_t start = 0;
  // The <= lets empty input and the empty stretch after a final newline run as one blank line. The
  // break at the bottom ends the loop at the end of the data.
  while (start <= data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    // A comment starts at any '#', even inside a word: "b.test#x" leaves "b.test".
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      // Carriage return counts as a separator, so files with CRLF line ends need no special care.
      size_t b = line.find_first_not_of(" \t\r\v\f", i);
      if (b == std::string_view::npos) break;
      size_t e = line.find_first_of(" \t\r\v\f", b);
      if (e == std::string_view::npos) e = line.size();
      fields.push_back(line.substr(b, e - b));
      i = e;
    }
    if (fields.empty()) continue;
    if (fields.size() == 1) {
      return base::Errorf("hosts line {}: expected IP and one or more names", lineNo);
    }
    auto ip = base::ParseIP(fields[0]);
    if (!ip) return base::Errorf("hosts line {}: expected literal IPv4 or IPv6", lineNo);
    // The parser's own printed form is what gets stored and what repeated addresses are compared
    // with.
    std::string address = ip->String();
    for (size_t f = 1; f < fields.size(); ++f) {
      // Wildcards are not accepted here, unlike in the filter list: "*.test" is refused.
      auto name = normalizeCustomDomain(fields[f], false);
      if (!name.ok()) return base::Wrap(name.error(), fmt::format("hosts line {}", lineNo));
      auto it = entries.find(*name);
      if (it == entries.end()) {
        auto value = yaml::stringNode(address);
        hosts->content.push_back(yaml::stringNode(*name));
        hosts->content.push_back(value);
        // The map and the tree hold the same node, so a list extended through the map later shows
        // up in the tree.
        entries.emplace(*name, value);
        continue;
      }
      // A name met again gets a list of its addresses.
      auto& value = it->second;
      // The second sighting turns the scalar into a list, even when the address is the same one;
      // the list then has a single item.
      if (value->kind == yaml::YAMLKind::kScalar) {
        auto list = yaml::sequenceNode({yaml::stringNode(value->value)});
        for (size_t i = 1; i < hosts->content.size(); i += 2) {
          // Finds the slot by node identity. This must happen before `value` is reassigned,
          // because the old pointer is what it compares with.
          if (hosts->content[i] == value) hosts->content[i] = list;
        }
        value = list;
      }
      bool present = std::any_of(value->content.begin(), value->content.end(),
                                 [&](const yaml::YAMLNodePtr& n) { return n->value == address; });
      if (!present) value->content.push_back(yaml::stringNode(address));
    }
    if (end == data.size()) break;
  }
  // Text with no entries still yields "hosts: {}", so importing it empties the current hosts.
  return yaml::mappingNode({yaml::stringNode("hosts"), hosts});
}

base::Result<CustomDNSImport> ImportCustomDNS(const CustomDNSDocument& current, std::string_view format,
                                              std::string_view data) {
  auto cur = NIMBREL_TRY(NormalizeCustomDNS(current));
  yaml::YAMLNodePtr imported;
  if (format == "yaml") {
    imported = NIMBREL_TRY(parseCustomDNS(data));
  } else if (format == "hosts") {
    imported = NIMBREL_TRY(importCustomHosts(data));
  } else {
    return base::New("import format must be hosts or yaml");
  }
  auto tree = NIMBREL_TRY(parseCustomDNS(cur.YAML));
  CustomDNSImport out;
  for (size_t i = 0; i + 1 < imported->content.size(); i += 2) {
    const std::string& key = imported->content[i]->value;
    // A section is replaced as a whole, not merged, and sections absent from the import stay as
    // they are.
    setCustomNode(tree, key, imported->content[i + 1]);
    out.Sections.push_back(key);
  }
  auto text = NIMBREL_TRY(yaml::encodeYAMLNode(tree));
  // The combined text is checked and normalised like any other document. The enabled state is
  // carried over, so an import does not switch the feature on or off.
  out.Document = NIMBREL_TRY(NormalizeCustomDNS({1, cur.Enabled, std::move(text)}));
  return out;
}

std::pair<int, int> CustomDNSCounts(const CustomDNSDocument& doc) {
  auto tree = parseCustomDNS(doc.YAML);
  if (!tree.ok()) return {0, 0};
  // Keys and values alternate, so four nodes are two entries. A missing field or one that is not a
  // mapping counts as 0.
  auto count = [](const yaml::YAMLNodePtr& m) {
    return m && m->kind == yaml::YAMLKind::kMapping ? static_cast<int>(m->content.size() / 2) : 0;
  };
  auto dns = customValue(*tree, "dns");
  return {count(customValue(*tree, "hosts")),
          count(customValue(dns, "nameserver-policy")) + count(customValue(dns, "proxy-server-nameserver-policy"))};
}

std::string CustomDNSProfileSection(std::string_view profile) {
  auto root = yaml::decodeSingleYAMLMapping(profile);
  if (!root.ok()) return "";
  auto out = yaml::mappingNode({});
  // The order is fixed, whatever order the profile has. A profile with neither section gives
  // "{}\n", which differs from the "" of one that does not decode.
  for (std::string_view key : {"hosts", "dns"}) {
    if (auto v = customValue(*root, key)) {
      out->content.push_back(yaml::stringNode(key));
      out->content.push_back(v);
    }
  }
  return yamlText(out);
}

std::vector<CustomDNSChange> CustomDNSSectionChanges(std::string_view before, std::string_view after,
                                                     std::string_view source) {
  std::vector<CustomDNSChange> out;
  auto a = yaml::decodeSingleYAMLMapping(after);
  // The two sides fail differently: an unreadable `after` gives no changes, while an unreadable
  // `before` counts as empty, so the entries of `after` are listed as new.
  if (!a.ok()) return out;
  auto b = yaml::decodeSingleYAMLMapping(before);
  yaml::YAMLNodePtr beforeRoot = b.ok() ? *b : nullptr;
  for (std::string_view section : {"hosts", "dns"}) {
    auto afterSection = customValue(*a, section);
    if (!afterSection || afterSection->kind != yaml::YAMLKind::kMapping) continue;
    auto beforeSection = customValue(beforeRoot, section);
    for (size_t i = 0; i + 1 < afterSection->content.size(); i += 2) {
      auto [key, isKey] = yaml::scalarStringValue(afterSection->content[i]);
      if (!isKey) continue;
      std::string was = yamlText(customValue(beforeSection, key));
      std::string now = yamlText(yaml::resolveAlias(afterSection->content[i + 1]));
      // The comparison is between encoded texts, so a value written in another YAML style can
      // count as changed.
      if (was != now) out.push_back({std::string(section) + "." + key, was, now, std::string(source)});
    }
  }
  return out;
}

}  // namespace nimbrel::mihomo
