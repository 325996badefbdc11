/*
 * Turns text lists and the upstream proxy record into JSON and back, derives answers from the raw
 * settings, and builds the default configuration. The readers fill a local value and return at the
 * first wrong kind, so a caller gets either a complete record or an error. The derived methods
 * cache nothing: each call works from the current fields, and LANPrefix builds on LANScope.
 */
#include "internal/config/config.h"

#include <limits>

#include "internal/base/text.h"

namespace nimbrel::config {

using base::Json;
using base::Result;

// Tests presence, not emptiness, so that null and [] each survive a write and a read. Equality
// compares the items only and would not notice if the two were mixed up.
Json TextList::ToJson() const {
  if (!present_) return Json(nullptr);
  Json arr = Json::array();
  for (const std::string& s : items_) arr.push_back(s);
  return arr;
}

Result<TextList> TextList::FromJson(const Json& j) {
  if (j.is_null()) return TextList();
  if (!j.is_array()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type []string", base::JsonKind(j));
  }
  std::vector<std::string> items;
  for (const Json& e : j) {
    if (!e.is_string()) {
      return base::Errorf("json: cannot unmarshal {} into Go value of type string", base::JsonKind(e));
    }
    items.push_back(e.get<std::string>());
  }
  // An empty array also ends here, and this constructor marks the list present, so [] does not
  // turn into null.
  return TextList(std::move(items));
}

bool GatewayConfig::SameLAN() const { return Mode == "same_lan" || Mode == "same_wifi_dhcp"; }

bool TransparentConfig::TUNEnabled() const { return Mode == "tun"; }
bool TransparentConfig::MacTUNIPv6Enabled() const { return TUNEnabled() && MacTUNIPv6; }
// The empty text of a default-constructed record also counts as requested; Default() sets "off".
// Mode plays no part here.
bool TransparentConfig::IPv6Requested() const { return TUNIPv6 != "off"; }

Json UpstreamProxyConfig::ToJson() const {
  Json j = Json::object();
  j["Enabled"] = Enabled;
  j["Name"] = Name;
  j["Type"] = Type;
  j["Server"] = Server;
  j["Port"] = Port;
  j["Username"] = Username;
  j["Password"] = Password;
  j["MatchDomain"] = MatchDomain;
  return j;
}

// A missing or null field keeps the member default, not the value from Default(): without a "Name"
// key the name is empty, not "real-device-egress". Only the JSON kind is checked, so a port of -1
// passes here.
Result<UpstreamProxyConfig> UpstreamProxyConfig::FromJson(const Json& j) {
  UpstreamProxyConfig out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type config.UpstreamProxyConfig",
                        base::JsonKind(j));
  }
  // Go's decoder matches field names without regard to case and skips unknown keys.
  auto field = [&](std::string_view name) -> const Json* {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      // The loop below indexes name by the length of k, so unequal lengths must be ruled out
      // first.
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) {
        // tolower is undefined for negative values, which bytes above 0x7F can be in a plain char.
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return &*it;
    }
    return nullptr;
  };
  auto text = [&](std::string_view name, std::string& dst) -> base::Status {
    const Json* v = field(name);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field UpstreamProxyConfig.{} of type string",
                          base::JsonKind(*v), name);
    }
    dst = v->get<std::string>();
    return {};
  };
  if (const Json* v = field("Enabled"); v && !v->is_null()) {
    if (!v->is_boolean()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field UpstreamProxyConfig.Enabled of type bool",
                          base::JsonKind(*v));
    }
    out.Enabled = v->get<bool>();
  }
  if (const Json* v = field("Port"); v && !v->is_null()) {
    if (!v->is_number_integer()) {
      return base::Errorf("json: cannot unmarshal {} into Go struct field UpstreamProxyConfig.Port of type int",
                          base::JsonKind(*v));
    }
    out.Port = v->get<int64_t>();
  }
  // The order of the checks decides which error is reported when several fields are wrong:
  // Enabled, then Port, then these.
  NIMBREL_TRY(text("Name", out.Name));
  NIMBREL_TRY(text("Type", out.Type));
  NIMBREL_TRY(text("Server", out.Server));
  NIMBREL_TRY(text("Username", out.Username));
  NIMBREL_TRY(text("Password", out.Password));
  NIMBREL_TRY(text("MatchDomain", out.MatchDomain));
  return out;
}

bool Config::ManageSystemDNS() const {
  return LocalSystemDNS.Enabled && Transparent.Mode == "tun" && Transparent.TUNAutoRoute;
}

Result<lan::Scope> Config::LANScope() const {
  // A prefix beyond int's range must stay invalid rather than wrap into a valid one.
  int prefix = -1;
  // For example, 4294967320 is 2^32 + 24 and a bare cast would make it 24; here it fails the upper
  // bound and prefix stays -1.
  if (Gateway.LANPrefixLen >= std::numeric_limits<int>::min() &&
      Gateway.LANPrefixLen <= std::numeric_limits<int>::max()) {
    prefix = static_cast<int>(Gateway.LANPrefixLen);
  }
  auto scope = lan::NewScope(Gateway.LANIP, prefix);
  if (!scope.ok()) return base::Wrap(scope.error(), "gateway.lan_ip / gateway.lan_prefix_len");
  return *scope;
}

Result<std::string> Config::LANPrefix() const {
  lan::Scope scope = NIMBREL_TRY(LANScope());
  return scope.String();
}

std::optional<base::IP> Config::LANIP() const { return base::ParseIP(Gateway.LANIP); }

// With Dir "./runtime" the name "x.sock" gives "runtime/x.sock". The clean-up also resolves .. in
// name, so "../x" gives "x", outside the directory.
std::string Config::RuntimePath(std::string_view name) const { return base::JoinPath({Runtime.Dir, name}); }

// The designated initializers must follow the order of declaration in config.h. A field left out
// silently takes its member default, so a new setting with another default needs a line here.
Config Default() {
  Config c;
  c.Gateway = GatewayConfig{
      .Mode = "isolated_lan",
      .Interface = "en0",
      .LANIP = "192.168.50.1",
      .LANPrefixLen = 24,
      .UpstreamInterface = "en0",
  };
  c.DHCP = DHCPConfig{
      .Binary = "dnsmasq",
      .Enabled = true,
      .RangeStart = "192.168.50.100",
      .RangeEnd = "192.168.50.200",
      .LeaseTime = "12h",
      .Domain = "lan",
      .BypassGateway = "",
      .BypassDNS = TextList::Empty(),
  };
  c.DevicePolicy = DevicePolicyConfig{};
  c.DNS = DNSConfig{
      .Listen = "192.168.50.1",
      .Port = 53,
      .Upstream = "127.0.0.1#1053",
      .IPv6 = false,
  };
  c.Mihomo = MihomoConfig{
      .Binary = "./bin/mihomo",
      .Config = "./runtime/mihomo.yaml",
      .ProfileMode = "managed",
      .Profile = "",
      .ProfileSourceDigest = "",
      .ProfileOverlayDigest = "",
      .ProfileCustomDNSDigest = "",
      .StoreFakeIP = true,
      .SnifferEnabled = false,
      .MixedPort = 7890,
      .RedirPort = 0,
      .APIAddr = "127.0.0.1:9090",
      .Secret = "",
  };
  // Empty() makes these lists present, so they are written as []; plain {} would make them absent
  // and give null. The URL constant is a string_view, which converts to std::string only
  // explicitly.
  c.Tailscale = TailscaleConfig{
      .Enabled = false,
      .DisplayName = "Tailnet",
      .Hostname = "nimbrel-mac",
      .ControlURL = std::string(kDefaultControlURL),
      .AuthKeyFile = "./data/tailscale-auth-key",
      .StateDir = "./data/tailscale",
      .AcceptRoutes = false,
      .MagicDNSSuffixes = TextList::Empty(),
      .PeerCIDRs = TextList::Empty(),
      .SubnetRoutes = TextList::Empty(),
      .AllowMac = true,
      .AllowAllDevices = false,
      .AllowedDevices = TextList::Empty(),
      .ExitNode = "",
      .ExitNodeAllowLANAccess = false,
  };
  c.PF = PFConfig{.AnchorName = "com.apple/velkor", .RedirectTCPTo = 0};
  // TUNAutoRoute and MacTUNIPv6 are already on while Mode is "off". With LocalSystemDNS enabled
  // below, changing Mode to "tun" alone therefore makes both ManageSystemDNS and MacTUNIPv6Enabled
  // true.
  c.Transparent = TransparentConfig{
      .Mode = "off",
      .TUNDevice = "utun123",
      .TUNStack = "mixed",
      .TUNAutoRoute = true,
      .TUNAutoDetectInterface = false,
      .TUNStrictRoute = false,
      .MacTUNIPv6 = true,
      .TUNIPv6 = "off",
      .IPv6SharedL2Ready = false,
      .IPv6PacketBrokerBinary = "nimbrel-network",
      .IPv6PacketMTU = 1500,
  };
  c.LocalSystemProxy = LocalSystemProxyConfig{.Enabled = false};
  c.LocalSystemDNS = LocalSystemDNSConfig{.Enabled = true, .Resolvers = {}, .Domains = {}};
  c.UpstreamProxy = UpstreamProxyConfig{
      .Enabled = false,
      .Name = "real-device-egress",
      .Type = "http",
      .Server = "127.0.0.1",
      .Port = 0,
      .Username = "",
      .Password = "",
      .MatchDomain = std::string(kDefaultMatchDomain),
  };
  c.Runtime = RuntimeConfig{.Dir = "./runtime"};
  return c;
}

}  // namespace nimbrel::config
