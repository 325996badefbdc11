#include "internal/controlapi/network/records.h"

#include "internal/base/files.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi::netroom {

using base::Json;

requestFields::requestFields(const Json& j, std::string_view record, std::initializer_list<std::string_view> known)
    : j_(j), record_(record) {
  if (j.is_null()) return;
  if (base::Status st = base::ObjectFields(j, known, "Go value of type controlapi." + record_); !st) err_ = st.error();
}

void requestFields::Text(const char* key, std::string& out) {
  if (err_ || j_.is_null()) return;
  if (base::Status st = stringField(j_, key, record_, out); !st) err_ = st.error();
}

void requestFields::Bool(const char* key, bool& out) {
  if (err_ || j_.is_null()) return;
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return;
  if (!it->is_boolean()) {
    err_ = fieldTypeError(*it, record_, key, "bool");
    return;
  }
  out = it->get<bool>();
}

base::Status DecodeRecord(const Json& j, GatewayPlanRequest& r) {
  requestFields f(j, "GatewayPlanRequest", {"network_service", "router_dhcp_disabled"});
  f.Text("network_service", r.NetworkService);
  f.Bool("router_dhcp_disabled", r.RouterDHCPDisabled);
  return f.status();
}

base::Status DecodeRecord(const Json& j, RecoveryUpdate& r) {
  requestFields f(j, "RecoveryUpdate", {"stage", "network_service", "original_ipv4", "original_router", "recovery_notes"});
  f.Text("stage", r.Stage);
  f.Text("network_service", r.NetworkService);
  f.Text("original_ipv4", r.OriginalIPv4);
  f.Text("original_router", r.OriginalRouter);
  f.Text("recovery_notes", r.RecoveryNotes);
  return f.status();
}

base::Status DecodeRecord(const Json& j, PrepareRequest& r) {
  requestFields f(j, "recoveryPrepareRequest", {"network_service"});
  f.Text("network_service", r.NetworkService);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ClientAcceptanceRequest& r) {
  requestFields f(j, "ClientAcceptanceRequest",
                  {"client_ipv4", "gateway_dns_confirmed", "no_explicit_proxy_confirmed", "ipv6_bypass_warning_confirmed"});
  f.Text("client_ipv4", r.ClientIPv4);
  f.Bool("gateway_dns_confirmed", r.GatewayDNSConfirmed);
  f.Bool("no_explicit_proxy_confirmed", r.NoExplicitProxyConfirmed);
  f.Bool("ipv6_bypass_warning_confirmed", r.IPv6BypassWarningConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ClientValidationSkipRequest& r) {
  requestFields f(j, "ClientValidationSkipRequest", {"skip_confirmed"});
  f.Bool("skip_confirmed", r.SkipConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, ManualRecoveryFinishRequest& r) {
  requestFields f(j, "ManualRecoveryFinishRequest", {"router_dhcp_restored_confirmed"});
  f.Bool("router_dhcp_restored_confirmed", r.RouterDHCPRestoredConfirmed);
  return f.status();
}

base::Status DecodeRecord(const Json& j, KeepStaticFinishRequest& r) {
  requestFields f(j, "KeepStaticFinishRequest", {"keep_static_confirmed"});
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
