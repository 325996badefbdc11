/*
 * Converts between the gateway configuration, the ControlConfig record and the record's JSON, and
 * carries a save back into the configuration file. For display, controlConfigFrom fills the record
 * from a loaded configuration and ToJson encodes it. For a save, applyControlConfig decodes the
 * payload with DecodeRecord, copies it over the configuration read from disk, then validates,
 * renders and replaces the file. configRevision ties the two together: the digest shown with a
 * view must still match the file when the save arrives, and a save returns the next one.
 */
#include "internal/controlapi/helperclient/control_config.h"

#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/device/policy.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using base::Json;

namespace {

// One nested object of the record, read strictly: every key must be one it names. Go names a failing
// field of it by the nested record's type and the key path ("GatewayConfigInput.gateway.lan_ip").
template <class F>
void nested(base::RecordReader& parent, std::string_view key, std::string_view type,
            std::initializer_list<std::string_view> known, F&& fill) {
  std::string goType = "controlapi." + std::string(type);
  const Json* v = parent.Object(key, goType);
  if (!v) return;
  base::RecordReader o(*v, goType, base::RecordReader::Keys::Exact, key);
  // Unknown keys end the section before fill runs, so no field of it is taken. Keep passes the
  // failure to the parent, whose status DecodeRecord returns in the end.
  if (o.Known(known).err()) return parent.Keep(o.status());
  fill(o);
  parent.Keep(o.status());
}

Json texts(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

}  // namespace

// Each section reference is used up before the next key is added to j, in case an insertion moves
// the values already there. Keep that order when adding a section.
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
  // An unset switch gets no key, but the mihomo object itself is written even when it ends up as
  // {}; DecodeRecord then leaves both switches unset, so the record survives a round trip.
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

// Fields are written straight into c as they are read, and a later failure does not roll them
// back, so the caller must discard c on an error. A key added to ToJson must be listed here too,
// or the record's own encoding is refused.
base::Status DecodeRecord(const Json& j, ControlConfig& c) {
  if (j.is_null()) return {};
  base::RecordReader top(j, "controlapi.ControlConfig");
  if (top.Known({"schema_version", "revision", "gateway", "dhcp", "dns", "mihomo", "transparent", "local_system_proxy",
                 "local_system_dns", "device_policy"})
          .err())
    return top.status();
  top.Int("schema_version", c.SchemaVersion, "int");
  top.Text("revision", c.Revision);
  nested(top, "gateway", "GatewayConfigInput", {"mode", "interface", "lan_ip", "lan_prefix_len", "upstream_interface"}, [&](base::RecordReader& o) {
    o.Text("mode", c.Gateway.Mode);
    o.Text("interface", c.Gateway.Interface);
    o.Text("lan_ip", c.Gateway.LANIP);
    o.Int("lan_prefix_len", c.Gateway.LANPrefixLen, "int");
    o.Text("upstream_interface", c.Gateway.UpstreamInterface);
  });
  nested(top, "dhcp", "DHCPConfigInput", {"enabled", "range_start", "range_end", "lease_time", "domain", "bypass_gateway", "bypass_dns"}, [&](base::RecordReader& o) {
    o.Bool("enabled", c.DHCP.Enabled);
    o.Text("range_start", c.DHCP.RangeStart);
    o.Text("range_end", c.DHCP.RangeEnd);
    o.Text("lease_time", c.DHCP.LeaseTime);
    o.Text("domain", c.DHCP.Domain);
    o.Text("bypass_gateway", c.DHCP.BypassGateway);
    o.Texts("bypass_dns", c.DHCP.BypassDNS);
  });
  nested(top, "dns", "DNSConfigInput", {"listen", "upstream", "ipv6"}, [&](base::RecordReader& o) {
    o.Text("listen", c.DNS.Listen);
    o.Text("upstream", c.DNS.Upstream);
    o.Bool("ipv6", c.DNS.IPv6);
  });
  nested(top, "mihomo", "MihomoConfigInput", {"store_fake_ip", "sniffer_enabled"}, [&](base::RecordReader& o) {
    o.Bool("store_fake_ip", c.Mihomo.StoreFakeIP);
    o.Bool("sniffer_enabled", c.Mihomo.SnifferEnabled);
  });
  nested(top, "transparent", "TransparentConfigInput", {"mac_tun_ipv6", "mode", "strict_route", "tun_ipv6", "ipv6_shared_l2_ready"}, [&](base::RecordReader& o) {
    o.Bool("mac_tun_ipv6", c.Transparent.MacTUNIPv6);
    o.Text("mode", c.Transparent.Mode);
    o.Bool("strict_route", c.Transparent.StrictRoute);
    o.Text("tun_ipv6", c.Transparent.TUNIPv6);
    o.Bool("ipv6_shared_l2_ready", c.Transparent.IPv6SharedL2Ready);
  });
  nested(top, "local_system_proxy", "LocalSystemProxyConfigInput", {"enabled"}, [&](base::RecordReader& o) {
    o.Bool("enabled", c.LocalSystemProxy.Enabled);
  });
  nested(top, "local_system_dns", "LocalSystemDNSConfigInput", {"enabled"}, [&](base::RecordReader& o) {
    // The section exists in the record only when the client sent an object: leaving it out keeps
    // the stored setting in applyControlConfig, while {} arrives as present with enabled false and
    // switches it off.
    if (!c.LocalSystemDNS) c.LocalSystemDNS.emplace();
    o.Bool("enabled", c.LocalSystemDNS->Enabled);
  });
  nested(top, "device_policy", "DevicePolicyConfigInput", {"enabled", "protected_ipv4"}, [&](base::RecordReader& o) {
    o.Bool("enabled", c.DevicePolicy.Enabled);
    o.Texts("protected_ipv4", c.DevicePolicy.ProtectedIPv4);
  });
  return top.status();
}

// The braces below fill the structs by position, so their order must follow the field order in the
// header; two swapped strings would still compile.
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
  // The empty check is needed because configRevision also answers with an empty string for an
  // unreadable file, and two empty strings would match. The revision compared is the argument, not
  // the one inside the payload.
  if (revision.empty() || revision != configRevision(configPath)) return base::New("config revision conflict");
  auto doc = base::DecodeStrict(payload);
  if (!doc) return doc.error();
  ControlConfig in;
  NIMBREL_TRY(DecodeRecord(*doc, in));
  // The stored configuration is the base, so settings the record does not carry survive the save.
  config::Config cfg = NIMBREL_TRY(config::LoadRecovery(configPath));
  auto state = NIMBREL_TRY(runtime::LoadState(runtime::NewPaths(cfg).StateFile));
  if (state.found) return base::New("gateway must be stopped before editing network configuration");

  cfg.Gateway.Mode = in.Gateway.Mode;
  cfg.Gateway.Interface = in.Gateway.Interface;
  cfg.Gateway.LANIP = in.Gateway.LANIP;
  // Zero means the default prefix here as in controlConfigFrom, so a client that omits it stores
  // 24 and sees 24.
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
  // An unset switch keeps the stored value, while a sent false overwrites it. With true on disk,
  // an empty mihomo object leaves true and store_fake_ip false stores false.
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
  // Without a configured policy file the save sets one up beside the configuration:
  // /srv/gw/gateway.yaml leads to /srv/gw/data/device-policy.json. createdPolicy is set only when
  // this call made the file, so one that was already there is not removed on failure.
  if (cfg.DevicePolicy.File.empty()) {
    std::string policy = base::JoinPath({base::DirName(configPath), "data", "device-policy.json"});
    NIMBREL_TRY(base::MkdirAll(base::DirName(policy), 0700));
    bool created = NIMBREL_TRY(device::CreateEmptyPolicyFile(policy));
    if (created) createdPolicy = policy;
    cfg.DevicePolicy.File = policy;
  }
  // Every failure exit from here on must call this first, or a refused save would leave behind a
  // policy file that the stored configuration does not name.
  auto undoPolicy = [&] {
    if (!createdPolicy.empty()) ::unlink(createdPolicy.c_str());
  };
  cfg.DevicePolicy.Bundle.reset();
  if (base::Status st = config::Validate(cfg); !st) {
    undoPolicy();
    return st.error();
  }
  auto text = config::Render(cfg);
  if (!text) {
    undoPolicy();
    return text.error();
  }
  // The control service reads the file through its group: owner, group and mode stay.
  auto mode = base::FileModeOr(configPath, 0640);
  // A failed mode read is turned into the same status as a failed write, so one branch undoes the
  // policy file for both.
  base::Status written = mode ? base::ReplaceFileAtomic(configPath, *text, *mode) : base::Status(mode.error());
  if (!written) {
    undoPolicy();
    return written.error();
  }
  // The rendered text is what was written, so its digest equals what configRevision would give for
  // the new file and can serve as the revision of the next save.
  return base::Sha256Hex(*text);
}

}  // namespace nimbrel::controlapi
