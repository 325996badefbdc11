/*
 * Input is checked before networksetup or ping is started, and a command's failure is returned as
 * the runner gave it. ValidateManual gates SetManual; a caller then takes a fresh Snapshot and
 * hands it to VerifyManual, which runs no command itself. SetDHCP undoes both the address and the
 * DNS list that SetManual writes.
 */
#include "internal/macosnetwork/ipv4.h"

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/command.h"
#include "internal/macosnetwork/json_fields.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Errorf;
using base::Json;
using base::Quote;
using base::Result;

std::optional<uint32_t> V4(std::string_view text) {
  auto ip = base::ParseIP(text);
  if (!ip) return std::nullopt;
  return ip->V4Uint();
}

}  // namespace

base::Status ValidateManual(const ManualConfig& cfg) {
  auto ip = V4(cfg.IPv4), mask = V4(cfg.SubnetMask), router = V4(cfg.Router);
  if (!ip || !mask || !router) {
    return base::New("manual network configuration requires valid IPv4, subnet mask, and router");
  }
  uint32_t inverted = ~*mask;
  bool contiguous = (inverted & (inverted + 1)) == 0;
  if (!contiguous || *mask == 0 || *mask == 0xffffffffu) {
    return base::New("manual network configuration requires a contiguous unicast subnet mask");
  }
  if ((*ip & *mask) != (*router & *mask)) return base::New("manual IPv4 and router must share a subnet");
  if (*ip == *router) return base::New("manual IPv4 must differ from router");
  if (base::IsBlank(cfg.NetworkService) || base::IsBlank(cfg.Interface)) {
    return base::New("network service and interface are required");
  }
  // DNS entries only have to parse as an IP address; the V4 conversion used for the other three is
  // not applied here.
  for (const auto& server : cfg.DNS) {
    if (!base::ParseIP(server)) return Errorf("invalid DNS server {}", Quote(server));
  }
  return {};
}

base::Status SetManual(const base::Context& ctx, const ManualConfig& cfg) {
  if (auto st = ValidateManual(cfg); !st) return st;
  // The address goes first, so an error from the DNS command below is returned with the new
  // address already in place.
  auto set = runCommand(ctx, kNetworksetup, {"-setmanual", cfg.NetworkService, cfg.IPv4, cfg.SubnetMask, cfg.Router});
  if (!set) return set.error();
  std::vector<std::string> args = {"-setdnsservers", cfg.NetworkService};
  // networksetup takes the word Empty to clear the list, so an empty cfg.DNS drops servers set
  // earlier rather than keeping them.
  if (cfg.DNS.empty()) args.emplace_back("Empty");
  for (const auto& server : cfg.DNS) args.push_back(server);
  auto dns = runCommand(ctx, kNetworksetup, args);
  if (!dns) return dns.error();
  return {};
}

// Addresses are compared as text, so want must be spelled as the snapshot reports it. DNS is not
// compared.
base::Status VerifyManual(const Snapshot& s, const ManualConfig& want) {
  if (s.NetworkService != want.NetworkService || s.Interface != want.Interface) {
    return base::New("network service or interface changed during fixed IPv4 setup");
  }
  if (s.IPv4Mode == "manual") {
    if (s.IPv4 != want.IPv4) {
      return Errorf("network service {} reports IPv4 {} instead of {}", Quote(want.NetworkService), s.IPv4, want.IPv4);
    }
    if (s.SubnetMask != want.SubnetMask || s.Router != want.Router) {
      return Errorf("network service {} reports an unexpected subnet mask or router", Quote(want.NetworkService));
    }
    return {};
  }
  if (s.IPv4Mode == "dhcp") return Errorf("network service {} still reports DHCP configuration", Quote(want.NetworkService));
  return Errorf("network service {} did not report manual IPv4 configuration", Quote(want.NetworkService));
}

base::Status SetDHCP(const base::Context& ctx, std::string_view service_in) {
  if (base::IsBlank(service_in)) return base::New("network service is required");
  std::string service(service_in);
  auto set = runCommand(ctx, kNetworksetup, {"-setdhcp", service});
  if (!set) return set.error();
  auto dns = runCommand(ctx, kNetworksetup, {"-setdnsservers", service, "Empty"});
  if (!dns) return dns.error();
  return {};
}

base::Status PingRouter(const base::Context& ctx, std::string_view router) {
  if (!V4(router)) return base::New("router must be IPv4");
  // One packet; macOS ping takes -W in milliseconds, so it waits one second for the reply.
  auto out = runCommand(ctx, kPing, {"-c", "1", "-W", "1000", std::string(router)});
  if (!out) return out.error();
  return {};
}

Json ToJson(const ManualConfig& m) {
  Json j = Json::object();
  j["network_service"] = m.NetworkService;
  j["interface"] = m.Interface;
  j["ipv4"] = m.IPv4;
  j["subnet_mask"] = m.SubnetMask;
  j["router"] = m.Router;
  // Present but empty gives [], absent gives null; a filled list is written even if the flag was
  // left false.
  if (m.DNSPresent || !m.DNS.empty()) {
    j["dns"] = Json::array();
    for (const auto& d : m.DNS) j["dns"].push_back(d);
  } else {
    j["dns"] = nullptr;
  }
  return j;
}

Result<ManualConfig> ManualConfigFromJson(const Json& j) {
  if (auto st = detail::RequireObject(j, "ManualConfig"); !st) return st.error();
  ManualConfig m;
  NIMBREL_JSON_FIELD(m.NetworkService, detail::StringField(j, "network_service"));
  NIMBREL_JSON_FIELD(m.Interface, detail::StringField(j, "interface"));
  NIMBREL_JSON_FIELD(m.IPv4, detail::StringField(j, "ipv4"));
  NIMBREL_JSON_FIELD(m.SubnetMask, detail::StringField(j, "subnet_mask"));
  NIMBREL_JSON_FIELD(m.Router, detail::StringField(j, "router"));
  NIMBREL_JSON_FIELD(m.DNS, detail::StringListField(j, "dns"));
  auto it = j.find("dns");
  // StringListField returns an empty list for missing, null and [] alike, so the key is looked up
  // again to tell [] apart.
  m.DNSPresent = it != j.end() && it->is_array();
  return m;
}

}  // namespace nimbrel::macosnetwork
