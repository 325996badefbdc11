// The room's request records and the small pieces its handlers share. Private to the room.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controlapi/store/recovery.h"

namespace nimbrel::controlapi::netroom {

inline constexpr size_t kSmallBodyLimit = 64 << 10;
inline constexpr size_t kConfigBodyLimit = 256 << 10;
inline constexpr std::chrono::seconds kProbeTimeout{3};

struct GatewayPlanRequest {
  std::string NetworkService;
  bool RouterDHCPDisabled = false;
};
struct RecoveryUpdate {
  std::string Stage, NetworkService, OriginalIPv4, OriginalRouter, RecoveryNotes;
};
struct PrepareRequest {
  std::string NetworkService;
};
struct ClientAcceptanceRequest {
  std::string ClientIPv4;
  bool GatewayDNSConfirmed = false;
  bool NoExplicitProxyConfirmed = false;
  bool IPv6BypassWarningConfirmed = false;
};
struct ClientValidationSkipRequest {
  bool SkipConfirmed = false;
};
struct ManualRecoveryFinishRequest {
  bool RouterDHCPRestoredConfirmed = false;
};
struct KeepStaticFinishRequest {
  bool KeepStaticConfirmed = false;
};

base::Status DecodeRecord(const base::Json& j, GatewayPlanRequest& r);
base::Status DecodeRecord(const base::Json& j, RecoveryUpdate& r);
base::Status DecodeRecord(const base::Json& j, PrepareRequest& r);
base::Status DecodeRecord(const base::Json& j, ClientAcceptanceRequest& r);
base::Status DecodeRecord(const base::Json& j, ClientValidationSkipRequest& r);
base::Status DecodeRecord(const base::Json& j, ManualRecoveryFinishRequest& r);
base::Status DecodeRecord(const base::Json& j, KeepStaticFinishRequest& r);

// NetworkActionResponse: {schema_version 1, recovery, dhcp_servers (left out when empty)}.
base::Json actionResponse(const RecoveryState& recovery, const std::vector<std::string>& servers = {});

// Appends a note: "; " between the earlier notes and the new text.
void appendNote(RecoveryState& state, std::string_view note);

// Lowercase hexadecimal SHA-256 of the file's bytes; empty when it cannot be read.
std::string digestOf(const std::string& path);

base::Json textList(const std::vector<std::string>& items);

}  // namespace nimbrel::controlapi::netroom
