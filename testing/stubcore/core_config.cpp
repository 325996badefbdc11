#include "testing/stubcore/core_config.h"

#include <libfyaml.h>

#include <algorithm>
#include <map>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::stubcore {
namespace {

using base::Errorf;
using base::Result;

std::string Scalar(fy_node* n) {
  if (!n || fy_node_get_type(n) != FYNT_SCALAR) return "";
  size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s ? std::string(s, len) : "";
}

fy_node* Get(fy_node* map, const char* key) {
  if (!map || fy_node_get_type(map) != FYNT_MAPPING) return nullptr;
  return fy_node_mapping_lookup_by_string(map, key, FY_NT);
}

std::string Text(fy_node* map, const char* key) { return Scalar(Get(map, key)); }

bool Bool(fy_node* map, const char* key, bool fallback = false) {
  std::string s = Text(map, key);
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return fallback;
}

int Int(fy_node* map, const char* key) {
  auto v = base::ParseInt(Text(map, key));
  return v.ok() ? static_cast<int>(*v) : 0;
}

std::vector<fy_node*> Items(fy_node* seq) {
  std::vector<fy_node*> out;
  if (!seq || fy_node_get_type(seq) != FYNT_SEQUENCE) return out;
  void* it = nullptr;
  while (fy_node* n = fy_node_sequence_iterate(seq, &it)) out.push_back(n);
  return out;
}

std::vector<std::pair<std::string, fy_node*>> Pairs(fy_node* map) {
  std::vector<std::pair<std::string, fy_node*>> out;
  if (!map || fy_node_get_type(map) != FYNT_MAPPING) return out;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(map, &it)) {
    out.emplace_back(Scalar(fy_node_pair_key(p)), fy_node_pair_value(p));
  }
  return out;
}

std::vector<std::string> Texts(fy_node* seq) {
  std::vector<std::string> out;
  for (fy_node* n : Items(seq)) out.push_back(Scalar(n));
  return out;
}

ProxyDef ReadProxy(fy_node* n) { return {Text(n, "name"), Text(n, "type"), Bool(n, "udp")}; }

}  // namespace

std::vector<std::string> RuleFields(std::string_view rule) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (char c : rule) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  for (auto& f : out) f = std::string(base::TrimSpace(f));
  return out;
}

namespace {

struct DiagSink {
  std::string text;
  static void Output(fy_diag*, void* user, const char* buf, size_t len) {
    static_cast<DiagSink*>(user)->text.append(buf, len);
  }
};

}  // namespace

bool IsBuiltinProxy(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" || name == "COMPATIBLE" ||
         name == "GLOBAL";
}

Result<CoreConfig> ParseCoreConfig(std::string_view yaml) {
  if (base::IsBlank(yaml)) return CoreConfig{};
  DiagSink sink;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = &DiagSink::Output;
  dcfg.user = &sink;
  dcfg.colorize = false;
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&dcfg), &fy_diag_destroy);
  fy_parse_cfg pcfg{};
  pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_RESOLVE_DOCUMENT);
  pcfg.diag = diag.get();
  std::unique_ptr<fy_document, decltype(&fy_document_destroy)> doc(
      fy_document_build_from_string(&pcfg, yaml.data(), yaml.size()), &fy_document_destroy);
  if (!doc) {
    std::string why(base::TrimSpace(sink.text));
    return Errorf("yaml: {}", why.empty() ? "invalid document" : why.substr(0, why.find('\n')));
  }
  fy_node* root = fy_document_root(doc.get());
  if (!root) return CoreConfig{};
  if (fy_node_get_type(root) != FYNT_MAPPING) return base::New("yaml: the configuration is not a mapping");

  CoreConfig c;
  c.controller = Text(root, "external-controller");
  c.secret = Text(root, "secret");
  c.mixed_port = Int(root, "mixed-port");
  c.allow_lan = Bool(root, "allow-lan");
  c.ipv6 = Bool(root, "ipv6", true);
  if (auto m = Text(root, "mode"); !m.empty()) c.mode = m;
  if (auto l = Text(root, "log-level"); !l.empty()) c.log_level = l;
  c.store_selected = Bool(Get(root, "profile"), "store-selected");

  if (fy_node* dns = Get(root, "dns")) {
    c.dns_enable = Bool(dns, "enable");
    c.dns_listen = Text(dns, "listen");
    for (const auto& [name, value] : Pairs(Get(dns, "nameserver-policy"))) {
      if (Scalar(value) == "rcode://success") {
        std::string n = base::ToLowerASCII(name);
        while (n.ends_with(".")) n.pop_back();
        c.dns_success_names.insert(n);
      }
    }
  }
  if (fy_node* tun = Get(root, "tun")) {
    c.tun_enable = Bool(tun, "enable");
    c.tun_device = Text(tun, "device");
    c.tun_stack = Text(tun, "stack");
    c.tun_auto_route = Bool(tun, "auto-route");
    c.tun_auto_detect_interface = Bool(tun, "auto-detect-interface");
    c.tun_inet6 = Texts(Get(tun, "inet6-address"));
  }

  static const std::set<std::string> kListenerTypes = {"mixed", "http", "socks", "redir", "tproxy", "tunnel",
                                                       "tun", "shadowsocks", "vmess", "nimbrel-packet"};
  for (fy_node* n : Items(Get(root, "listeners"))) {
    ListenerDef l{Text(n, "name"), Text(n, "type"), Text(n, "socket"), Int(n, "mtu")};
    if (l.name.empty()) return base::New("listener: name is required");
    if (!kListenerTypes.contains(l.type)) return Errorf("listener {}: unknown type {}", l.name, base::Quote(l.type));
    if (l.type == "nimbrel-packet") {
      for (const auto& [key, value] : Pairs(n)) {
        if (key != "name" && key != "type" && key != "socket" && key != "mtu" && key != "device-users") {
          return Errorf("listener {}: unknown key {}", l.name, base::Quote(key));
        }
      }
      if (l.socket.empty()) return Errorf("listener {}: socket is required", l.name);
      fy_node* users = Get(n, "device-users");
      if (users && fy_node_get_type(users) != FYNT_MAPPING) {
        return Errorf("listener {}: device-users must be a mapping", l.name);
      }
    }
    c.listeners.push_back(std::move(l));
  }

  std::set<std::string> names;
  for (fy_node* n : Items(Get(root, "proxies"))) {
    ProxyDef p = ReadProxy(n);
    if (p.name.empty()) return base::New("proxy: missing name");
    if (IsBuiltinProxy(p.name) || !names.insert(p.name).second) return Errorf("proxy {} is the duplicate name", p.name);
    c.proxies.push_back(std::move(p));
  }
  for (const auto& [name, n] : Pairs(Get(root, "proxy-providers"))) {
    ProviderDef p{name, Text(n, "type"), "", Text(Get(n, "health-check"), "url"), {}, 0, {}};
    for (fy_node* x : Items(Get(n, "payload"))) p.payload.push_back(ReadProxy(x));
    c.proxy_providers.push_back(std::move(p));
  }
  for (const auto& [name, n] : Pairs(Get(root, "rule-providers"))) {
    ProviderDef p{name, Text(n, "type"), Text(n, "behavior"), "", {}, 0, {}};
    p.rules = Texts(Get(n, "payload"));
    p.rule_count = static_cast<int>(p.rules.size());
    c.rule_providers.push_back(std::move(p));
  }
  for (fy_node* n : Items(Get(root, "proxy-groups"))) {
    GroupDef g{Text(n, "name"), Text(n, "type"), Texts(Get(n, "proxies")), Texts(Get(n, "use"))};
    g.include_all_proxies = Bool(n, "include-all") || Bool(n, "include-all-proxies");
    g.include_all_providers = Bool(n, "include-all") || Bool(n, "include-all-providers");
    if (g.name.empty()) return base::New("proxy group: missing name");
    if (IsBuiltinProxy(g.name) || !names.insert(g.name).second) {
      return Errorf("proxy group {}: the duplicate name", g.name);
    }
    c.groups.push_back(std::move(g));
  }
  auto provider_exists = [&](const std::string& name) {
    return std::any_of(c.proxy_providers.begin(), c.proxy_providers.end(), [&](const auto& p) { return p.name == name; });
  };
  for (const auto& g : c.groups) {
    if (g.proxies.empty() && g.use.empty() && !g.include_all_proxies && !g.include_all_providers) {
      return Errorf("proxy group {}: `use` or `proxies` missing", g.name);
    }
    for (const auto& m : g.proxies) {
      if (!names.contains(m) && !IsBuiltinProxy(m)) return Errorf("proxy group {}: proxy '{}' not found", g.name, m);
    }
    for (const auto& u : g.use) {
      if (!provider_exists(u)) return Errorf("proxy group {}: provider '{}' not found", g.name, u);
    }
  }

  std::set<std::string> sub_rules;
  for (const auto& [name, n] : Pairs(Get(root, "sub-rules"))) sub_rules.insert(name);
  fy_node* rules = Get(root, "rules");
  c.rules = Texts(rules);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    const std::string& rule = c.rules[i];
    auto fields = RuleFields(rule);
    std::string type = fields[0];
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
      continue;
    }
    if (type == "RULE-SET") {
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
