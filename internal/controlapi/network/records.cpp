#include "internal/controlapi/network/records.h"

#include "internal/base/files.h"
#include "internal/base/json_record.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi::netroom {

using base::Json;

base::Status DecodeRecord(const Json& j, GatewayPlanRequest& r) {
  base::RecordReader f(j, "controlapi.GatewayPlanRequest");
  f.Known({"network_service", "router_dhcp_disabled"});
  f.Text("network_service", r.NetworkService);
  f.Bool("router_dhcp_disabled", r.RouterDHCPDisabled);
  return f.status();
}

base::Status DecodeRecord(const Json& j, RecoveryUpdate& r) {
  base::RecordReader f(j, "controlapi.RecoveryUpdate");
  f.Known({"stage", "network_service", "original_ipv4", "original_router", "recovery_notes"});
  f.Text("stage", r.Stage);
  f.Text("network_service", r.NetworkService);
  f.Text("original_ipv4", r.OriginalIPv4);
  f.Text("original_router", r.OriginalRouter);
  f.Text("recovery_notes", r.RecoveryNotes);
  return f.status();
}

base::Status DecodeRecord(const Json& j, PrepareRequest& r) {
  base::RecordReader f(j, "controlapi.recoveryPrepareRequest");
  f.Known({"network_service"});
  f.Text("network_service", r.NetworkService);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ClientAcceptanceRequest& r) {
  base::RecordReader f(j, "controlapi.ClientAcceptanceRequest");
  f.Known({"client_ipv4", "gateway_dns_confirmed", "no_explicit_proxy_confirmed", "ipv6_bypass_warning_confirmed"});
  f.Text("client_ipv4", r.ClientIPv4);
  f.Bool("gateway_dns_confirmed", r.GatewayDNSConfirmed);
  f.Bool("no_explicit_proxy_confirmed", r.NoExplicitProxyConfirmed);
  f.Bool("ipv6_bypass_warning_confirmed", r.IPv6BypassWarningConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ClientValidationSkipRequest& r) {
  base::RecordReader f(j, "controlapi.ClientValidationSkipRequest");
  f.Known({"skip_confirmed"});
  f.Bool("skip_confirmed", r.SkipConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ManualRecoveryFinishRequest& r) {
  base::RecordReader f(j, "controlapi.ManualRecoveryFinishRequest");
  f.Known({"router_dhcp_restored_confirmed"});
  f.Bool("router_dhcp_restored_confirmed", r.RouterDHCPRestoredConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, KeepStaticFinishRequest& r) {
  base::RecordReader f(j, "controlapi.KeepStaticFinishRequest");
  f.Known({"keep_static_confirmed"});
  f.Bool("keep_static_confirmed", r.KeepStaticConfirmed);
  return f.status();
}

Json textList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

Json actionResponse(const RecoveryState& recovery, const std::vector<std::string>& servers) {
  Json j = Json::object();
  j["schema_version"] = 1;
  j["recovery"] = ToJson(recovery);
  if (!servers.empty()) j["dhcp_servers"] = textList(servers);
  return j;
}

void appendNote(RecoveryState& state, std::string_view note) {
  if (!state.RecoveryNotes.empty()) state.RecoveryNotes += "; ";
  state.RecoveryNotes += note;
}

std::string digestOf(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "";
  return base::Sha256Hex(*data);
}

}  // namespace nimbrel::controlapi::netroom
