// The part of a proxy core configuration the stand-in acts on, read from the YAML file, with the
// checks a real core makes before it runs one: the document parses, names are unique, every group
// member, provider, rule target and rule set exists, listeners are of a known type with known keys.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::stubcore {

struct ProxyDef {
  std::string name;
  std::string type;  // as configured ("ss", "direct", ...)
  bool udp = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // "select", "url-test", ...
  std::vector<std::string> proxies;
  std::vector<std::string> use;
  bool include_all_proxies = false;    // include-all or include-all-proxies
  bool include_all_providers = false;  // include-all or include-all-providers
};

struct ProviderDef {
  std::string name;
  std::string type;  // "http", "file", "inline"
  std::string behavior;
  std::string test_url;
  std::vector<ProxyDef> payload;  // inline proxies
  int rule_count = 0;              // inline rules
  std::vector<std::string> rules;  // inline rule lines, as written
};

struct ListenerDef {
  std::string name;
  std::string type;
  std::string socket;
  int mtu = 0;
};

struct CoreConfig {
  std::string controller;
  std::string secret;
  int mixed_port = 0;
  bool allow_lan = false;
  bool ipv6 = false;
  std::string mode = "rule";
  std::string log_level = "info";
  bool store_selected = false;
  bool dns_enable = false;
  std::string dns_listen;
  std::set<std::string> dns_success_names;  // lower case, no trailing dot
  bool tun_enable = false;
  std::string tun_device;
  std::string tun_stack;
  bool tun_auto_route = false;
  bool tun_auto_detect_interface = false;
  std::vector<std::string> tun_inet6;
  std::vector<ListenerDef> listeners;
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<ProviderDef> proxy_providers;
  std::vector<ProviderDef> rule_providers;
  std::vector<std::string> rules;
};

base::Result<CoreConfig> ParseCoreConfig(std::string_view yaml);
base::Result<CoreConfig> LoadCoreConfig(const std::string& path);

// Splits a rule at the commas outside parentheses ("AND,((A,x),(B,y)),T" gives three fields).
std::vector<std::string> RuleFields(std::string_view rule);

// The targets every core offers without configuration.
bool IsBuiltinProxy(std::string_view name);

}  // namespace nimbrel::stubcore
