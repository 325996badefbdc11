// ControlConfig: the editable network settings of the gateway configuration file, as the control API
// shows them and as a save hands them to the privileged transaction; and that transaction's body.
//
// The record lives beside the runners because both ends of the helper socket need it: the control
// service encodes it, the root helper (or the in-process runner) decodes and applies it. The optional
// switches keep whether the client sent them, so a save that leaves one out keeps the stored value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::controlapi {

struct GatewayConfigInput {
  std::string Mode;
  std::string Interface;
  std::string LANIP;
  int64_t LANPrefixLen = 0;
  std::string UpstreamInterface;
  friend bool operator==(const GatewayConfigInput&, const GatewayConfigInput&) = default;
};

struct DHCPConfigInput {
  bool Enabled = false;
  std::string RangeStart;
  std::string RangeEnd;
  std::string LeaseTime;
  std::string Domain;
  std::string BypassGateway;
  std::vector<std::string> BypassDNS;
  friend bool operator==(const DHCPConfigInput&, const DHCPConfigInput&) = default;
};

struct DNSConfigInput {
  std::string Listen;
  std::string Upstream;
  bool IPv6 = false;
  friend bool operator==(const DNSConfigInput&, const DNSConfigInput&) = default;
};

struct MihomoConfigInput {
  std::optional<bool> StoreFakeIP;
  std::optional<bool> SnifferEnabled;
  friend bool operator==(const MihomoConfigInput&, const MihomoConfigInput&) = default;
};

struct TransparentConfigInput {
  std::optional<bool> MacTUNIPv6;
  std::string Mode;
  bool StrictRoute = false;
  std::string TUNIPv6;
  bool IPv6SharedL2Ready = false;
  friend bool operator==(const TransparentConfigInput&, const TransparentConfigInput&) = default;
};

struct LocalSystemProxyConfigInput {
  bool Enabled = false;
  friend bool operator==(const LocalSystemProxyConfigInput&, const LocalSystemProxyConfigInput&) = default;
};

struct LocalSystemDNSConfigInput {
  bool Enabled = false;
  friend bool operator==(const LocalSystemDNSConfigInput&, const LocalSystemDNSConfigInput&) = default;
};

struct DevicePolicyConfigInput {
  bool Enabled = false;
  std::vector<std::string> ProtectedIPv4;
  friend bool operator==(const DevicePolicyConfigInput&, const DevicePolicyConfigInput&) = default;
};

struct ControlConfig {
  int64_t SchemaVersion = 0;
  std::string Revision;
  GatewayConfigInput Gateway;
  DHCPConfigInput DHCP;
  DNSConfigInput DNS;
  MihomoConfigInput Mihomo;
  TransparentConfigInput Transparent;
  LocalSystemProxyConfigInput LocalSystemProxy;
  std::optional<LocalSystemDNSConfigInput> LocalSystemDNS;
  DevicePolicyConfigInput DevicePolicy;
  friend bool operator==(const ControlConfig&, const ControlConfig&) = default;
};

// The record in its JSON key order; absent optional switches are left out.
base::Json ToJson(const ControlConfig& c);
// Strict: unknown keys at any level and values of the wrong kind are refused in encoding/json's words;
// null leaves a field as it was.
base::Status DecodeRecord(const base::Json& j, ControlConfig& c);

// The view GET /api/v1/config shows: every switch present, prefix 0 shown as 24, a blank DNS upstream
// shown as the proxy core's resolver.
ControlConfig controlConfigFrom(const std::string& revision, const config::Config& cfg);

// The revision of a configuration file: lowercase hexadecimal SHA-256 of its bytes, empty when it
// cannot be read.
std::string configRevision(const std::string& configPath);

// The network settings save. The caller holds the gateway lifecycle lock, so the revision check and
// the write below are one step against every other writer of the file: a stale or empty revision is
// "config revision conflict"; a recorded runtime state is "gateway must be stopped before editing
// network configuration"; the candidate must pass the full validation before the file is replaced
// (atomically, 0640). Returns the new revision.
base::Result<std::string> applyControlConfig(const std::string& configPath, const std::string& revision,
                                             const std::string& payload);

}  // namespace nimbrel::controlapi
