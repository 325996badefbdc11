// The helper socket protocol, shared by both ends: the request the control service sends (exactly one
// per connection, first) and the replies the root helper sends back (progress and delay-result
// messages, then one final reply or a hold's answer), each one compact JSON object and a newline.
//
// Optional keys are left out when empty. Readers check the types of the keys they know and ignore
// keys they do not know, so either side may learn a new optional key without breaking the other; the
// messages carry no version. Byte lists travel as padded base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/gateway/gateway.h"
#include "internal/macosnetwork/ipv4.h"

namespace nimbrel::controlapi {

inline constexpr std::string_view kDefaultHelperSocketPath = "/var/run/nimbrel/helper.sock";

// Limits of the exchange, both sides.
inline constexpr auto kHelperDialTimeout = std::chrono::seconds(2);
inline constexpr auto kHelperExchangeTimeout = std::chrono::seconds(120);
inline constexpr auto kHelperHoldHandshakeTimeout = std::chrono::seconds(10);
inline constexpr int64_t kHelperRequestLimit = int64_t{32} << 20;  // 33,554,432 bytes

// The action names, exactly: the sixteen that act, and "pf-anchor-status", which only reads.
namespace helperaction {
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kReload = "reload";
inline constexpr std::string_view kRestartMihomo = "restart-mihomo";
inline constexpr std::string_view kNetworkSetManual = "network-set-manual";
inline constexpr std::string_view kNetworkSetDHCP = "network-set-dhcp";
inline constexpr std::string_view kDHCPProbe = "dhcp-probe";
inline constexpr std::string_view kConfigApplyProfile = "config-apply-profile";
inline constexpr std::string_view kConfigApplyDevicePolicy = "config-apply-device-policy";
inline constexpr std::string_view kConfigApplyControl = "config-apply-control";
inline constexpr std::string_view kConfigApplyTailscale = "config-apply-tailscale";
inline constexpr std::string_view kConfigForgetTailscaleIdentity = "config-forget-tailscale-identity";
inline constexpr std::string_view kPolicyWorkspace = "policy-workspace";
inline constexpr std::string_view kCustomDNSPreview = "custom-dns-preview";
inline constexpr std::string_view kPolicyWorkspaceHold = "policy-workspace-hold";
inline constexpr std::string_view kSleepPreventionHold = "sleep-prevention-hold";
// Whether the configuration's pf anchor is loaded: pfctl needs root, so the status of the
// user-level control service asks the helper.
inline constexpr std::string_view kPFAnchorStatus = "pf-anchor-status";
}  // namespace helperaction

struct HelperRequest {
  std::string Action;
  std::string ConfigPath;
  std::optional<macosnetwork::ManualConfig> Manual;
  std::string NetworkService;
  std::string Interface;
  int64_t TimeoutMillis = 0;
  std::string Revision;
  std::string Payload;  // raw bytes
  std::string SourceDigest;
  std::string OverlayDigest;
  bool WatchProgress = false;
  bool WatchPolicyResults = false;
  std::optional<PolicyWorkspaceInput> Workspace;
};

struct HelperResponse {
  bool OK = false;
  std::string Error;
  std::vector<std::string> DHCPServers;
  std::string Revision;
  bool Reloaded = false;
  std::string ReloadPhase;
  std::optional<ConfigurationRollback> Rollback;
  std::optional<gateway::Progress> Progress;
  std::optional<PolicyWorkspaceResponse> Workspace;
  std::optional<CustomDNSPreview> DNSPreview;
  std::optional<mihomo::ProxyDelayResult> PolicyResult;
  std::optional<bool> PFAnchorLoaded;
};

Json ToJson(const HelperRequest& r);
Json ToJson(const HelperResponse& r);
Result<HelperRequest> HelperRequestFromJson(const Json& j);
Result<HelperResponse> HelperResponseFromJson(const Json& j);

// Decodes the one request of a connection from the bytes of its first JSON value (see
// FirstJsonValueEnd). The same decoder the helper uses on the socket; the fuzz target drives it.
Result<HelperRequest> DecodeHelperRequest(std::string_view bytes);

// Where the first JSON value of `data` ends (the offset just past it), when `data` holds all of it;
// nullopt while it may still go on. Leading white space is skipped; a top-level number or literal
// ends at the first byte that cannot continue it, or counts as complete at `at_eof`.
std::optional<size_t> FirstJsonValueEnd(std::string_view data, bool at_eof);

// The same scan resumed where the last call on the same growing buffer stopped, so reading a large
// value in pieces costs time in proportion to its size.
struct JsonScanState {
  size_t pos = 0;
  bool started = false;
  bool scalar = false;
  bool in_string = false;
  bool escape = false;
  int depth = 0;
  bool done = false;  // the value's end was found (not merely the end of the input)
};
std::optional<size_t> ScanJsonValue(std::string_view data, bool at_eof, JsonScanState& state);

// The error of a failed final reply that names a reload phase. Its text is the helper's message; in
// its chain sits a gateway ReloadError of that phase whose cause has the same text, so callers that
// look for a ReloadError find the phase of a reload that failed inside the helper.
struct helperReloadError {
  std::string message;
  std::string phase;
};
Error NewHelperReloadError(std::string message, std::string phase);

}  // namespace nimbrel::controlapi

#include "internal/controlapi/helperclient/unix_conn.h"

namespace nimbrel::controlapi {

// Reads one JSON value at a time from a connection (white space between values skipped). A value
// that grows past `limit` bytes fails with `too_large`'s text; end of stream before a value is "EOF",
// in the middle of one "unexpected EOF".
class JsonValueReader {
 public:
  JsonValueReader(std::shared_ptr<UnixConn> conn, int64_t limit, std::string too_large)
      : conn_(std::move(conn)), limit_(limit), too_large_(std::move(too_large)) {}
  // The raw bytes of the next value.
  Result<std::string> NextRaw();
  Result<Json> Next();

 private:
  std::shared_ptr<UnixConn> conn_;
  int64_t limit_;
  std::string too_large_;
  std::string buf_;
  JsonScanState scan_;
};

// "EOF": the other side closed before a value began.
const Error& ErrEOF();

}  // namespace nimbrel::controlapi
