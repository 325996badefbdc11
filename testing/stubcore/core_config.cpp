/*
 * Turns YAML text into a CoreConfig in two passes. The first copies the fields through Reader,
 * which gathers type errors instead of stopping at one; Reader::Finish then reports them together.
 * The second pass checks listeners, names, group members and rules in that order and returns the
 * first failure. LoadCoreConfig only adds reading the file. The order matters, because a name
 * check on a value that failed to convert would hide the real complaint.
 */
#include "testing/stubcore/core_config.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/yaml/yaml_node.h"
#include "internal/yaml/yaml_record.h"

namespace nimbrel::stubcore {
namespace {

using base::Errorf;
using base::Result;
using yaml::YAMLNodePtr;

// Reads the configuration as the real core's YAML decoder does: merge keys of every form (an alias, an
// anchored mapping, a list of either), anchors on any node, and scalars converted by their resolved
// type, so that a wrong type is refused with its line instead of read as an empty value.
class Reader {
 public:
  using Fields = std::map<std::string, YAMLNodePtr, std::less<>>;
  using Pairs = std::vector<std::pair<std::string, YAMLNodePtr>>;

  // Keeps the pairs in the order the decoder delivers them, repeats included, for callers that
  // care about order; Map below reduces them to one value per name.
  Pairs Entries(const YAMLNodePtr& node, std::string_view type) {
    Pairs out;
    d_.Map(node, type, [&](const std::string& key, const YAMLNodePtr& value) { out.emplace_back(key, value); });
    return out;
  }
  // Explicit keys come before merged ones, so the first of a name is the one that counts.
  Fields Map(const YAMLNodePtr& node, std::string_view type = "map[string]any") {
    Fields out;
    for (auto& [key, value] : Entries(node, type)) out.emplace(key, value);
    return out;
  }
  // Returns null for a missing key, and the readers below hand that straight to the decoder, so an
  // optional key needs no check at the call site.
  static YAMLNodePtr Get(const Fields& f, std::string_view key) {
    auto it = f.find(key);
    return it == f.end() ? nullptr : it->second;
  }
  std::string Text(const Fields& f, std::string_view key) {
    std::string out;
    d_.String(Get(f, key), &out);
    return out;
  }
  bool Bool(const Fields& f, std::string_view key, bool fallback = false) {
    // The result stays at the fallback unless the decoder writes a value into it.
    bool out = fallback;
    d_.Bool(Get(f, key), &out);
    return out;
  }
  int Int(const Fields& f, std::string_view key) {
    int64_t out = 0;
    d_.Int(Get(f, key), &out);
    return static_cast<int>(out);
  }
  std::vector<YAMLNodePtr> Items(const YAMLNodePtr& node) {
    std::vector<YAMLNodePtr> out;
    d_.Sequence(node, [&](const YAMLNodePtr& item) { out.push_back(item); });
    return out;
  }
  // Text lists are read outside the decoder's expansion budget, which counts every node it enters: a
  // profile's rule list alone can be longer than the budget, and the core takes it.
  std::vector<std::string> Texts(const YAMLNodePtr& node) {
    std::vector<std::string> out;
    for (const auto& item : Items(node)) {
      YAMLNodePtr n = yaml::resolveAlias(item);
      if (n && n->IsScalar()) {
        // An item without a tag is judged by its text. A null item becomes an empty string rather
        // than being dropped, so later items keep their index, which the rule errors print. Other
        // scalars keep their text as written, numbers included.
        std::string_view tag = n->tag.empty() ? yaml::resolvePlainScalarTag(n->value) : std::string_view(n->tag);
        out.push_back(tag == yaml::kNullTag ? "" : n->value);
      } else if (n) {
        // Noted here because the decoder doesn't see the items of a text list; Finish adds these
        // to its report. The line is that of the resolved node, so for an alias it points at the
        // anchored value.
        errors_.push_back(fmt::format("line {}: cannot unmarshal {} into string", n->line,
                                      n->IsMapping() ? yaml::kMapTag : yaml::kSeqTag));
      }
    }
    return out;
  }
  static bool IsMapping(const YAMLNodePtr& node) {
    YAMLNodePtr n = yaml::resolveAlias(node);
    return n && n->IsMapping();
  }
  // Returns an empty string for a list or mapping and records no error, for places where other
  // shapes are allowed.
  static std::string ScalarOf(const YAMLNodePtr& node) {
    YAMLNodePtr n = yaml::resolveAlias(node);
    return n && n->IsScalar() ? n->value : "";
  }

  base::Status Finish() const {
    base::Status st = d_.Finish();
    if (errors_.empty()) return st;
    if (!st.ok() && !st.error().Message().starts_with("yaml: unmarshal errors:")) return st;
    std::string text = st.ok() ? "yaml: unmarshal errors:" : st.error().Message();
    for (const auto& e : errors_) text += "\n  " + e;
    return base::New(std::move(text));
  }

 private:
  yaml::YAMLRecordDecoder d_;
  std::vector<std::string> errors_;
};

// Shared by the top-level proxies and the payload of proxy providers, so both accept the same
// fields.
ProxyDef ReadProxy(Reader& r, const YAMLNodePtr& node) {
  Reader::Fields f = r.Map(node);
  return {r.Text(f, "name"), r.Text(f, "type"), r.Bool(f, "udp")};
}

}  // namespace

std::vector<std::string> RuleFields(std::string_view rule) {
  // Starts with one field, so even an empty rule yields one and callers may read field 0
  // unchecked.
  std::vector<std::string> out(1);
  int depth = 0;
  for (char c : rule) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // In "AND,((IN-TYPE,SOCKS/HTTP),(NETWORK,TCP)),T" the depth is 2 at the comma after IN-TYPE
    // and 1 at the one between the two conditions, so neither splits. Only the commas after AND
    // and before T are met at depth 0.
    if (c == ',' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  // Spaces around a field don't count, so "MATCH, Auto" names the target Auto.
  for (auto& f : out) f = std::string(base::TrimSpace(f));
  return out;
}

// Case matters here. The same names are also reserved: ParseCoreConfig refuses a proxy or group
// that uses one.
bool IsBuiltinProxy(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" || name == "COMPATIBLE" ||
         name == "GLOBAL";
}

Result<CoreConfig> ParseCoreConfig(std::string_view text) {
  if (base::IsBlank(text)) return CoreConfig{};
  auto docs = yaml::decodeYAMLDocuments(text, 1);
  if (!docs.ok()) return docs.error();
  if (docs->empty() || (*docs)[0]->content.empty()) return CoreConfig{};
  YAMLNodePtr root = (*docs)[0]->content[0];
  // A document holding only a null value counts as empty and gives the defaults.
  if (!root || (root->IsScalar() && yaml::resolvePlainScalarTag(root->value) == yaml::kNullTag)) return CoreConfig{};
  if (!root->IsMapping()) return Errorf("yaml: line {}: the configuration is not a mapping", root->line);
  // Done before Reader runs, as its Map keeps the first of two equal names and drops the other
  // without an error.
  if (auto keys = yaml::validateMappingKeys(root); !keys.ok()) return Errorf("yaml: {}", keys.error().Message());

  Reader r;
  CoreConfig c;
  const Reader::Fields top = r.Map(root, "config.RawConfig");
  c.controller = r.Text(top, "external-controller");
  c.secret = r.Text(top, "secret");
  c.mixed_port = r.Int(top, "mixed-port");
  c.allow_lan = r.Bool(top, "allow-lan");
  // A mapping without this key reads as true, unlike the other switches here.
  c.ipv6 = r.Bool(top, "ipv6", true);
  // An absent or empty value leaves the default from CoreConfig in place, "rule" here and "info"
  // for the log level.
  if (auto m = r.Text(top, "mode"); !m.empty()) c.mode = m;
  if (auto l = r.Text(top, "log-level"); !l.empty()) c.log_level = l;
  c.store_selected = r.Bool(r.Map(Reader::Get(top, "profile")), "store-selected");

  if (YAMLNodePtr dns_node = Reader::Get(top, "dns")) {
    const Reader::Fields dns = r.Map(dns_node, "config.RawDNS");
    c.dns_enable = r.Bool(dns, "enable");
    c.dns_listen = r.Text(dns, "listen");
    for (const auto& [name, value] : r.Entries(Reader::Get(dns, "nameserver-policy"), "map[string]any")) {
      // Only names answered with this exact value are kept; a policy that names a server, or a
      // list of them, is passed over.
      if (Reader::ScalarOf(value) == "rcode://success") {
        // Stored in one form, so "Ready.Invalid." becomes "ready.invalid" and a lookup has to use
        // the same form.
        std::string n = base::ToLowerASCII(name);
        while (n.ends_with(".")) n.pop_back();
        c.dns_success_names.insert(n);
      }
    }
  }
  if (YAMLNodePtr tun_node = Reader::Get(top, "tun")) {
    const Reader::Fields tun = r.Map(tun_node, "config.RawTun");
    c.tun_enable = r.Bool(tun, "enable");
    c.tun_device = r.Text(tun, "device");
    c.tun_stack = r.Text(tun, "stack");
    c.tun_auto_route = r.Bool(tun, "auto-route");
    c.tun_auto_detect_interface = r.Bool(tun, "auto-detect-interface");
    c.tun_inet6 = r.Texts(Reader::Get(tun, "inet6-address"));
  }

  // Everything is read before anything is checked: a value of the wrong type is the core's first
  // complaint, before any check of names.
  std::vector<std::vector<std::string>> listener_keys;
  // Runs parallel to listener_keys and c.listeners: each pass of the loop adds one entry to all
  // three, and the checks further down share one index.
  std::vector<bool> listener_users_ok;
  for (const YAMLNodePtr& n : r.Items(Reader::Get(top, "listeners"))) {
    const Reader::Fields f = r.Map(n);
    ListenerDef l{r.Text(f, "name"), r.Text(f, "type"), r.Text(f, "socket"), r.Int(f, "mtu")};
    std::vector<std::string> keys;
    for (const auto& [key, value] : f) keys.push_back(key);
    YAMLNodePtr users = Reader::Get(f, "device-users");
    // An absent key is fine, but one that is present has to hold a mapping or an alias to one; an
    // empty value fails too. The verdict is used only for the nimbrel-packet type.
    listener_users_ok.push_back(!users || Reader::IsMapping(users));
    listener_keys.push_back(std::move(keys));
    c.listeners.push_back(std::move(l));
  }
  for (const YAMLNodePtr& n : r.Items(Reader::Get(top, "proxies"))) c.proxies.push_back(ReadProxy(r, n));
  for (const auto& [name, n] : r.Entries(Reader::Get(top, "proxy-providers"), "map[string]map[string]any")) {
    const Reader::Fields f = r.Map(n);
    // Filled by position in ProviderDef: the empty string is the behavior, which only rule
    // providers have. Those in turn leave the test URL empty.
    ProviderDef p{name, r.Text(f, "type"), "", r.Text(r.Map(Reader::Get(f, "health-check")), "url"), {}, 0, {}};
    for (const YAMLNodePtr& x : r.Items(Reader::Get(f, "payload"))) p.payload.push_back(ReadProxy(r, x));
    c.proxy_providers.push_back(std::move(p));
  }
  for (const auto& [name, n] : r.Entries(Reader::Get(top, "rule-providers"), "map[string]map[string]any")) {
    const Reader::Fields f = r.Map(n);
    ProviderDef p{name, r.Text(f, "type"), r.Text(f, "behavior"), "", {}, 0, {}};
    p.rules = r.Texts(Reader::Get(f, "payload"));
    // Counts inline rules only, so a provider without a payload has 0.
    p.rule_count = static_cast<int>(p.rules.size());
    c.rule_providers.push_back(std::move(p));
  }
  for (const YAMLNodePtr& n : r.Items(Reader::Get(top, "proxy-groups"))) {
    const Reader::Fields f = r.Map(n);
    GroupDef g{r.Text(f, "name"), r.Text(f, "type"), r.Texts(Reader::Get(f, "proxies")),
               r.Texts(Reader::Get(f, "use"))};
    // include-all turns on both flags, while each longer key turns on just its own.
    g.include_all_proxies = r.Bool(f, "include-all") || r.Bool(f, "include-all-proxies");
    g.include_all_providers = r.Bool(f, "include-all") || r.Bool(f, "include-all-providers");
    c.groups.push_back(std::move(g));
  }
  std::set<std::string> sub_rules;
  // Only the names are kept, as SUB-RULE targets are checked against them; the rules inside are
  // not examined.
  for (const auto& [name, n] : r.Entries(Reader::Get(top, "sub-rules"), "map[string][]string")) sub_rules.insert(name);
  c.rules = r.Texts(Reader::Get(top, "rules"));
  // Returns here if any value read above had the wrong type, so the checks below work on converted
  // values.
  NIMBREL_TRY(r.Finish());

  static const std::set<std::string> kListenerTypes = {"mixed", "http", "socks", "redir", "tproxy", "tunnel",
                                                       "tun", "shadowsocks", "vmess", "nimbrel-packet"};
  for (size_t i = 0; i < c.listeners.size(); ++i) {
    const ListenerDef& l = c.listeners[i];
    if (l.name.empty()) return base::New("listener: name is required");
    if (!kListenerTypes.contains(l.type)) return Errorf("listener {}: unknown type {}", l.name, base::Quote(l.type));
    // The key, socket and device-users checks apply to this one type; other known types pass with
    // any keys.
    if (l.type != "nimbrel-packet") continue;
    // The keys come from a sorted map, so with several unknown ones the alphabetically first is
    // named, not the first in the file.
    for (const auto& key : listener_keys[i]) {
      if (key != "name" && key != "type" && key != "socket" && key != "mtu" && key != "device-users") {
        return Errorf("listener {}: unknown key {}", l.name, base::Quote(key));
      }
    }
    if (l.socket.empty()) return Errorf("listener {}: socket is required", l.name);
    if (!listener_users_ok[i]) return Errorf("listener {}: device-users must be a mapping", l.name);
  }
  // One set for proxies and groups, so a group can't take a proxy's name either. The insert both
  // tests and registers: with two proxies called A, the second insert fails.
  std::set<std::string> names;
  for (const auto& p : c.proxies) {
    if (p.name.empty()) return base::New("proxy: missing name");
    if (IsBuiltinProxy(p.name) || !names.insert(p.name).second) return Errorf("proxy {} is the duplicate name", p.name);
  }
  for (const auto& g : c.groups) {
    if (g.name.empty()) return base::New("proxy group: missing name");
    if (IsBuiltinProxy(g.name) || !names.insert(g.name).second) {
      return Errorf("proxy group {}: the duplicate name", g.name);
    }
  }
  auto provider_exists = [&](const std::string& name) {
    return std::any_of(c.proxy_providers.begin(), c.proxy_providers.end(), [&](const auto& p) { return p.name == name; });
  };
  // A separate loop, run once every group name is registered, so a group may list one that is
  // defined after it.
  for (const auto& g : c.groups) {
    if (g.proxies.empty() && g.use.empty() && !g.include_all_proxies && !g.include_all_providers) {
      return Errorf("proxy group {}: `use` or `proxies` missing", g.name);
    }
    for (const auto& m : g.proxies) {
      // Proxies from a provider's payload are not in names, so a group reaches them through the
      // provider, not by listing them.
      if (!names.contains(m) && !IsBuiltinProxy(m)) return Errorf("proxy group {}: proxy '{}' not found", g.name, m);
    }
    for (const auto& u : g.use) {
      if (!provider_exists(u)) return Errorf("proxy group {}: provider '{}' not found", g.name, u);
    }
  }

  for (size_t i = 0; i < c.rules.size(); ++i) {
    const std::string& rule = c.rules[i];
    auto fields = RuleFields(rule);
    std::string type = fields[0];
    // Only the type is upper-cased: "match,Auto" is accepted, but the target has to match its name
    // exactly.
    for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string target;
    if (type == "MATCH" || type == "FINAL") {
      if (fields.size() < 2) return Errorf("rules[{}] [{}] error: format invalid", i, rule);
      target = fields[1];
    } else {
      if (fields.size() < 3) return Errorf("rules[{}] [{}] error: format invalid", i, rule);
      target = fields[2];
    }
    if (type == "SUB-RULE") {
      if (!sub_rules.contains(target)) return Errorf("rules[{}] [{}] error: sub-rule [{}] not found", i, rule, target);
      // The target names a sub-rule rather than a proxy, so the proxy check at the end has to be
      // skipped.
      continue;
    }
    if (type == "RULE-SET") {
      // Checks the set's name in field 1, then goes on to the target check, as a RULE-SET rule
      // needs both to exist.
      bool found = std::any_of(c.rule_providers.begin(), c.rule_providers.end(),
                               [&](const auto& p) { return p.name == fields[1]; });
      if (!found) return Errorf("rules[{}] [{}] error: rule set [{}] not found", i, rule, fields[1]);
    }
    if (!names.contains(target) && !IsBuiltinProxy(target)) {
      return Errorf("rules[{}] [{}] error: proxy [{}] not found", i, rule, target);
    }
  }
  return c;
}

Result<CoreConfig> LoadCoreConfig(const std::string& path) {
  std::string data = NIMBREL_TRY(base::ReadFile(path));
  return ParseCoreConfig(data);
}

}  // namespace nimbrel::stubcore
