#include "internal/controlapi/helperclient/control_config.h"

#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/device/policy.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using base::Json;

namespace {

// Reads one object of the record strictly: every key must be one asked for, in encoding/json's words.
class strictObject {
 public:
  strictObject(const Json& obj, std::string type, std::string path) : obj_(obj), type_(std::move(type)), path_(std::move(path)) {}

  base::Status Check(std::initializer_list<std::string_view> known) const {
    return base::ObjectFields(obj_, known, "Go value of type controlapi." + type_);
  }
  void Text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (!v->is_string()) return fail(*v, key, "string");
      out = v->get<std::string>();
    }
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (!v->is_boolean()) return fail(*v, key, "bool");
      out = v->get<bool>();
    }
  }
  void OptBool(const char* key, std::optional<bool>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_boolean()) return fail(*v, key, "bool");
      out = v->get<bool>();
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const Json* v = find(key)) {
      if (!v->is_number_integer()) return fail(*v, key, "int");
      out = v->get<int64_t>();
    }
  }
  void Texts(const char* key, std::vector<std::string>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_array()) return fail(*v, key, "[]string");
      std::vector<std::string> items;
      for (const Json& e : *v) {
        if (!e.is_string()) return fail(e, key, "string");
        items.push_back(e.get<std::string>());
      }
      out = std::move(items);
    }
  }
  // A nested object, or nullptr when missing or null; a failure when it is something else.
  const Json* Object(const char* key, std::string_view type) {
    const Json* v = find(key);
    if (v && !v->is_object()) {
      fail(*v, key, "controlapi." + std::string(type));
      return nullptr;
    }
    return v;
  }
  void Keep(const base::Status& st) {
    if (!err_ && !st) err_ = st.error();
  }
  base::Status status() const { return err_; }

 private:
  const Json* find(const char* key) const {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const Json& v, std::string_view key, std::string_view want) {
    if (err_) return;
    std::string field = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    err_ = base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JsonKind(v), type_,
                        field, want);
  }

  const Json& obj_;
  std::string type_;
  std::string path_;
  base::Error err_;
};

template <class F>
base::Status nested(strictObject& parent, const char* key, std::string_view type, F&& fill) {
  const Json* v = parent.Object(key, type);
  if (!v) return parent.status();
  strictObject o(*v, std::string(type), key);
  fill(o);
  return o.status();
}

Json texts(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

}  // namespace

Json ToJson(const ControlConfig& c) {
  Json j = Json::object();
  j["schema_version"] = c.SchemaVersion;
  j["revision"] = c.Revision;
  Json& g = j["gateway"] = Json::object();
  g["mode"] = c.Gateway.Mode;
  g["interface"] = c.Gateway.Interface;
  g["lan_ip"] = c.Gateway.LANIP;
  g["lan_prefix_len"] = c.Gateway.LANPrefixLen;
  g["upstream_interface"] = c.Gateway.UpstreamInterface;
  Json& d = j["dhcp"] = Json::object();
  d["enabled"] = c.DHCP.Enabled;
  d["range_start"] = c.DHCP.RangeStart;
  d["range_end"] = c.DHCP.RangeEnd;
  d["lease_time"] = c.DHCP.LeaseTime;
  d["domain"] = c.DHCP.Domain;
  d["bypass_gateway"] = c.DHCP.BypassGateway;
  d["bypass_dns"] = texts(c.DHCP.BypassDNS);
  Json& dns = j["dns"] = Json::object();
  dns["listen"] = c.DNS.Listen;
  dns["upstream"] = c.DNS.Upstream;
  dns["ipv6"] = c.DNS.IPv6;
  Json& m = j["mihomo"] = Json::object();
  if (c.Mihomo.StoreFakeIP) m["store_fake_ip"] = *c.Mihomo.StoreFakeIP;
  if (c.Mihomo.SnifferEnabled) m["sniffer_enabled"] = *c.Mihomo.SnifferEnabled;
  Json& t = j["transparent"] = Json::object();
  if (c.Transparent.MacTUNIPv6) t["mac_tun_ipv6"] = *c.Transparent.MacTUNIPv6;
  t["mode"] = c.Transparent.Mode;
  t["strict_route"] = c.Transparent.StrictRoute;
  t["tun_ipv6"] = c.Transparent.TUNIPv6;
  t["ipv6_shared_l2_ready"] = c.Transparent.IPv6SharedL2Ready;
  j["local_system_proxy"] = Json{{"enabled", c.LocalSystemProxy.Enabled}};
  if (c.LocalSystemDNS) j["local_system_dns"] = Json{{"enabled", c.LocalSystemDNS->Enabled}};
  Json& p = j["device_policy"] = Json::object();
  p["enabled"] = c.DevicePolicy.Enabled;
  p["protected_ipv4"] = texts(c.DevicePolicy.ProtectedIPv4);
  return j;
}

base::Status DecodeRecord(const Json& j, ControlConfig& c) {
  if (j.is_null()) return {};
  strictObject top(j, "ControlConfig", "");
  NIMBREL_TRY(top.Check({"schema_version", "revision", "gateway", "dhcp", "dns", "mihomo", "transparent",
                         "local_system_proxy", "local_system_dns", "device_policy"}));
  top.Int("schema_version", c.SchemaVersion);
  top.Text("revision", c.Revision);
  top.Keep(nested(top, "gateway", "GatewayConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"mode", "interface", "lan_ip", "lan_prefix_len", "upstream_interface"}));
    o.Text("mode", c.Gateway.Mode);
    o.Text("interface", c.Gateway.Interface);
    o.Text("lan_ip", c.Gateway.LANIP);
    o.Int("lan_prefix_len", c.Gateway.LANPrefixLen);
    o.Text("upstream_interface", c.Gateway.UpstreamInterface);
  }));
  top.Keep(nested(top, "dhcp", "DHCPConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"enabled", "range_start", "range_end", "lease_time", "domain", "bypass_gateway", "bypass_dns"}));
    o.Bool("enabled", c.DHCP.Enabled);
    o.Text("range_start", c.DHCP.RangeStart);
    o.Text("range_end", c.DHCP.RangeEnd);
    o.Text("lease_time", c.DHCP.LeaseTime);
    o.Text("domain", c.DHCP.Domain);
    o.Text("bypass_gateway", c.DHCP.BypassGateway);
    o.Texts("bypass_dns", c.DHCP.BypassDNS);
  }));
  top.Keep(nested(top, "dns", "DNSConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"listen", "upstream", "ipv6"}));
    o.Text("listen", c.DNS.Listen);
    o.Text("upstream", c.DNS.Upstream);
    o.Bool("ipv6", c.DNS.IPv6);
  }));
  top.Keep(nested(top, "mihomo", "MihomoConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"store_fake_ip", "sniffer_enabled"}));
    o.OptBool("store_fake_ip", c.Mihomo.StoreFakeIP);
    o.OptBool("sniffer_enabled", c.Mihomo.SnifferEnabled);
  }));
  top.Keep(nested(top, "transparent", "TransparentConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"mac_tun_ipv6", "mode", "strict_route", "tun_ipv6", "ipv6_shared_l2_ready"}));
    o.OptBool("mac_tun_ipv6", c.Transparent.MacTUNIPv6);
    o.Text("mode", c.Transparent.Mode);
    o.Bool("strict_route", c.Transparent.StrictRoute);
    o.Text("tun_ipv6", c.Transparent.TUNIPv6);
    o.Bool("ipv6_shared_l2_ready", c.Transparent.IPv6SharedL2Ready);
  }));
  top.Keep(nested(top, "local_system_proxy", "LocalSystemProxyConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"enabled"}));
    o.Bool("enabled", c.LocalSystemProxy.Enabled);
  }));
  top.Keep(nested(top, "local_system_dns", "LocalSystemDNSConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"enabled"}));
    if (!c.LocalSystemDNS) c.LocalSystemDNS.emplace();
    o.Bool("enabled", c.LocalSystemDNS->Enabled);
  }));
  top.Keep(nested(top, "device_policy", "DevicePolicyConfigInput", [&](strictObject& o) {
    o.Keep(o.Check({"enabled", "protected_ipv4"}));
    o.Bool("enabled", c.DevicePolicy.Enabled);
    o.Texts("protected_ipv4", c.DevicePolicy.ProtectedIPv4);
  }));
  return top.status();
}

ControlConfig controlConfigFrom(const std::string& revision, const config::Config& cfg) {
  ControlConfig c;
  c.SchemaVersion = 1;
  c.Revision = revision;
  c.Gateway = {cfg.Gateway.Mode, cfg.Gateway.Interface, cfg.Gateway.LANIP,
               cfg.Gateway.LANPrefixLen == 0 ? 24 : cfg.Gateway.LANPrefixLen, cfg.Gateway.UpstreamInterface};
  c.DHCP = {cfg.DHCP.Enabled, cfg.DHCP.RangeStart, cfg.DHCP.RangeEnd, cfg.DHCP.LeaseTime,
            cfg.DHCP.Domain,  cfg.DHCP.BypassGateway, cfg.DHCP.BypassDNS.items()};
  std::string upstream(base::TrimSpace(cfg.DNS.Upstream));
  if (upstream.empty()) upstream = "127.0.0.1#1053";
  c.DNS = {cfg.DNS.Listen, upstream, cfg.DNS.IPv6};
  c.Mihomo = {cfg.Mihomo.StoreFakeIP, cfg.Mihomo.SnifferEnabled};
  c.Transparent = {cfg.Transparent.MacTUNIPv6, cfg.Transparent.Mode, cfg.Transparent.TUNStrictRoute,
                   cfg.Transparent.TUNIPv6, cfg.Transparent.IPv6SharedL2Ready};
  c.LocalSystemProxy = {cfg.LocalSystemProxy.Enabled};
  c.LocalSystemDNS = LocalSystemDNSConfigInput{cfg.LocalSystemDNS.Enabled};
  c.DevicePolicy = {!cfg.DevicePolicy.File.empty(), cfg.DevicePolicy.ProtectedIPv4.items()};
  return c;
}

std::string configRevision(const std::string& configPath) {
  auto data = base::ReadFile(configPath);
  if (!data) return "";
  return base::Sha256Hex(*data);
}

base::Result<std::string> applyControlConfig(const std::string& configPath, const std::string& revision,
                                             const std::string& payload) {
  if (revision.empty() || revision != configRevision(configPath)) return base::New("config revision conflict");
  auto doc = base::DecodeStrict(payload);
  if (!doc) return doc.error();
  ControlConfig in;
  NIMBREL_TRY(DecodeRecord(*doc, in));
  config::Config cfg = NIMBREL_TRY(config::LoadRecovery(configPath));
  auto state = NIMBREL_TRY(runtime::LoadState(runtime::NewPaths(cfg).StateFile));
  if (state.found) return base::New("gateway must be stopped before editing network configuration");

  cfg.Gateway.Mode = in.Gateway.Mode;
  cfg.Gateway.Interface = in.Gateway.Interface;
  cfg.Gateway.LANIP = in.Gateway.LANIP;
  cfg.Gateway.LANPrefixLen = in.Gateway.LANPrefixLen == 0 ? 24 : in.Gateway.LANPrefixLen;
  cfg.Gateway.UpstreamInterface = in.Gateway.UpstreamInterface;
  cfg.DHCP.Enabled = in.DHCP.Enabled;
  cfg.DHCP.RangeStart = in.DHCP.RangeStart;
  cfg.DHCP.RangeEnd = in.DHCP.RangeEnd;
  cfg.DHCP.LeaseTime = in.DHCP.LeaseTime;
  cfg.DHCP.Domain = in.DHCP.Domain;
  cfg.DHCP.BypassGateway = in.DHCP.BypassGateway;
  cfg.DHCP.BypassDNS = config::TextList(in.DHCP.BypassDNS);
  cfg.DNS.Listen = in.DNS.Listen;
  cfg.DNS.Upstream = in.DNS.Upstream;
  cfg.DNS.IPv6 = in.DNS.IPv6;
  if (in.Mihomo.StoreFakeIP) cfg.Mihomo.StoreFakeIP = *in.Mihomo.StoreFakeIP;
  if (in.Mihomo.SnifferEnabled) cfg.Mihomo.SnifferEnabled = *in.Mihomo.SnifferEnabled;
  cfg.Transparent.Mode = in.Transparent.Mode;
  cfg.Transparent.TUNStrictRoute = in.Transparent.StrictRoute;
  if (in.Transparent.MacTUNIPv6) cfg.Transparent.MacTUNIPv6 = *in.Transparent.MacTUNIPv6;
  cfg.Transparent.TUNIPv6 = in.Transparent.TUNIPv6.empty() ? "off" : in.Transparent.TUNIPv6;
  cfg.Transparent.IPv6SharedL2Ready = in.Transparent.IPv6SharedL2Ready;
  cfg.LocalSystemProxy.Enabled = in.LocalSystemProxy.Enabled;
  if (in.LocalSystemDNS) cfg.LocalSystemDNS.Enabled = in.LocalSystemDNS->Enabled;
  cfg.DevicePolicy.ProtectedIPv4 = config::TextList(in.DevicePolicy.ProtectedIPv4);

  std::string createdPolicy;
  if (cfg.DevicePolicy.File.empty()) {
    std::string policy = base::JoinPath({base::DirName(configPath), "data", "device-policy.json"});
    NIMBREL_TRY(base::MkdirAll(base::DirName(policy), 0700));
    bool created = NIMBREL_TRY(device::CreateEmptyPolicyFile(policy));
    if (created) createdPolicy = policy;
    cfg.DevicePolicy.File = policy;
  }
  auto undoPolicy = [&] {
    if (!createdPolicy.empty()) ::unlink(createdPolicy.c_str());
  };
  cfg.DevicePolicy.Bundle.reset();
  if (base::Status st = config::Validate(cfg); !st) {
    undoPolicy();
    return st.error();
  }
  std::string text = config::Render(cfg);
  if (base::Status st = base::WriteFileAtomic(configPath, text, 0640); !st) {
    undoPolicy();
    return st.error();
  }
  return base::Sha256Hex(text);
}

}  // namespace nimbrel::controlapi
