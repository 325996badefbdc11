/*
 * Turns JSON request bodies into the typed records of the network handlers and builds small pieces
 * of their answers. Each JsonFields table pairs the keys of one request type with its members, and
 * the matching DecodeRecord overload reads a body with the shared strict options. The remaining
 * helpers make JSON lists and action responses, add to the recovery notes and compute the file
 * digest that serves as the config revision. They hold no state of their own.
 */
#include "internal/controlapi/network/records.h"

#include "internal/base/files.h"
#include "internal/base/json_fields.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi::netroom {

using base::Json;

using base::Field;

// The type_identity argument carries only a type, so the right table is picked by overload without
// building a request. A new member needs an entry here, or its key is refused as unknown.
constexpr auto JsonFields(std::type_identity<GatewayPlanRequest>) {
  return base::RecordFields("controlapi.GatewayPlanRequest",
                            Field("network_service", &GatewayPlanRequest::NetworkService),
                            Field("router_dhcp_disabled", &GatewayPlanRequest::RouterDHCPDisabled));
}

constexpr auto JsonFields(std::type_identity<RecoveryUpdate>) {
  return base::RecordFields("controlapi.RecoveryUpdate",
                            Field("stage", &RecoveryUpdate::Stage),
                            Field("network_service", &RecoveryUpdate::NetworkService),
                            Field("original_ipv4", &RecoveryUpdate::OriginalIPv4),
                            Field("original_router", &RecoveryUpdate::OriginalRouter),
                            Field("recovery_notes", &RecoveryUpdate::RecoveryNotes));
}

constexpr auto JsonFields(std::type_identity<PrepareRequest>) {
  return base::RecordFields("controlapi.recoveryPrepareRequest",
                            Field("network_service", &PrepareRequest::NetworkService));
}

constexpr auto JsonFields(std::type_identity<ClientAcceptanceRequest>) {
  using R = ClientAcceptanceRequest;
  return base::RecordFields("controlapi.ClientAcceptanceRequest",
                            Field("client_ipv4", &R::ClientIPv4),
                            Field("gateway_dns_confirmed", &R::GatewayDNSConfirmed),
                            Field("no_explicit_proxy_confirmed", &R::NoExplicitProxyConfirmed),
                            Field("ipv6_bypass_warning_confirmed", &R::IPv6BypassWarningConfirmed));
}

constexpr auto JsonFields(std::type_identity<ClientValidationSkipRequest>) {
  return base::RecordFields("controlapi.ClientValidationSkipRequest",
                            Field("skip_confirmed", &ClientValidationSkipRequest::SkipConfirmed));
}

constexpr auto JsonFields(std::type_identity<ManualRecoveryFinishRequest>) {
  return base::RecordFields(
      "controlapi.ManualRecoveryFinishRequest",
      Field("router_dhcp_restored_confirmed", &ManualRecoveryFinishRequest::RouterDHCPRestoredConfirmed));
}

constexpr auto JsonFields(std::type_identity<KeepStaticFinishRequest>) {
  return base::RecordFields("controlapi.KeepStaticFinishRequest",
                            Field("keep_static_confirmed", &KeepStaticFinishRequest::KeepStaticConfirmed));
}

// Request bodies name every key they may hold.
constexpr base::ReadOptions kRequestBody{.refuseUnknown = true};

// Strict reading turns a misspelled key into an error. A plan body with "router_dhcp_disable"
// fails instead of leaving the flag at its default and skipping the DHCP probe unnoticed.
base::Status DecodeRecord(const Json& j, GatewayPlanRequest& r) { return base::ReadRecord(j, r, kRequestBody); }
base::Status DecodeRecord(const Json& j, RecoveryUpdate& r) { return base::ReadRecord(j, r, kRequestBody); }
base::Status DecodeRecord(const Json& j, PrepareRequest& r) { return base::ReadRecord(j, r, kRequestBody); }
base::Status DecodeRecord(const Json& j, ClientAcceptanceRequest& r) { return base::ReadRecord(j, r, kRequestBody); }
base::Status DecodeRecord(const Json& j, ClientValidationSkipRequest& r) {
  return base::ReadRecord(j, r, kRequestBody);
}
base::Status DecodeRecord(const Json& j, ManualRecoveryFinishRequest& r) {
  return base::ReadRecord(j, r, kRequestBody);
}
base::Status DecodeRecord(const Json& j, KeepStaticFinishRequest& r) { return base::ReadRecord(j, r, kRequestBody); }

// Starting from an array value makes an empty input come out as [] and not null.
Json textList(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const std::string& s : items) a.push_back(s);
  return a;
}

// Here dhcp_servers is left out when there are none, while the gateway plan sends an empty list,
// so readers must accept a missing key.
Json actionResponse(const RecoveryState& recovery, const std::vector<std::string>& servers) {
  Json j = Json::object();
  j["schema_version"] = 1;
  j["recovery"] = ToJson(recovery);
  if (!servers.empty()) j["dhcp_servers"] = textList(servers);
  return j;
}

// Notes gather in one string: "a" followed by "b" gives "a; b". Only the state in memory changes,
// so the caller has to save it.
void appendNote(RecoveryState& state, std::string_view note) {
  if (!state.RecoveryNotes.empty()) state.RecoveryNotes += "; ";
  state.RecoveryNotes += note;
}

// The digest covers the raw bytes, so even a change of whitespace or a comment gives a new
// revision. A failed read returns an empty string, which putControlConfig never accepts as a
// match.
std::string digestOf(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return "";
  return base::Sha256Hex(*data);
}

}  // namespace nimbrel::controlapi::netroom
