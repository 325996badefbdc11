// The runners: the six small interfaces through which the control service reaches privileged work.
//
// Two implementations offer all six: HelperClient (helper_client.h) carries every call to the root
// helper over its Unix socket, DirectRunner (direct_runner.h) does the work in the calling process and
// needs root (the control service's "direct-root" mode, and the root helper itself). Callers hold one
// reference per interface; with the built-in implementations the six are the same object.
//
// Every operation takes a context first; the configuration path is the control service's absolute
// path of the gateway configuration file. Implementations keep no state between calls and are safe to
// call from any number of threads at once. The leases they hand out carry their own state.
//
// The records the policy workspace, the custom DNS preview and the configuration transactions pass
// through here are defined here too, with their JSON forms, until their own subsystems grow around
// them; fields whose structure belongs to those subsystems travel as JSON values unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/api/rest_client.h"

namespace nimbrel::controlapi {

using base::Context;
using base::Error;
using base::Json;
using base::Result;
using base::Status;

// ---- Records -------------------------------------------------------------------------------------

// A policy-workspace action: "read", "test" or "select".
struct PolicyWorkspaceRequest {
  std::string Action;
  std::string Group;               // "select": the group to switch
  std::string Policy;              // "select": the member to choose
  std::vector<std::string> Names;  // "test": the nodes to test
  friend bool operator==(const PolicyWorkspaceRequest&, const PolicyWorkspaceRequest&) = default;
};

// A policy-workspace request or snapshot: what the helper needs to rebuild the candidate configuration.
struct PolicyWorkspaceInput {
  PolicyWorkspaceRequest Request;
  std::string Revision;
  std::string ExpectedGatewayState;  // "running" or "stopped"
  std::string Source;                // raw bytes (base64 in JSON)
  std::string Overlay;               // raw bytes (base64 in JSON)
  std::optional<mihomo::CustomDNSDocument> CustomDNS;
  friend bool operator==(const PolicyWorkspaceInput&, const PolicyWorkspaceInput&) = default;
};

// The result of a policy-workspace run.
struct PolicyWorkspaceResponse {
  int64_t SchemaVersion = 1;
  std::string Mode;  // "running" or "prepared"
  std::string Revision;
  Json Groups = Json::array();  // list of proxy groups, never null
  Json Health = Json::object();  // {"test_url", "proxies"}
  std::vector<mihomo::ProxyDelayResult> Results;
};

// The result of the custom DNS preview. Lists are arrays, never null.
struct CustomDNSPreview {
  Json Changes = Json::array();
  std::vector<std::string> Warnings;
  std::vector<std::string> Blockers;
  std::string FinalYAML;
  std::string BaseYAML;
  std::string OverlayYAML;
  std::string CustomYAML;
  Json ManagedChanges = Json::array();
  bool MacReady = false;
  bool DownstreamReady = false;
  Json DNSReferences = Json::array();
};

// What restoring after a failed reload of a transaction did.
struct ConfigurationRollback {
  bool ConfigRestored = false;
  bool RestartAttempted = false;
  std::string GatewayState;
  bool PreviousGatewayReady = false;
  friend bool operator==(const ConfigurationRollback&, const ConfigurationRollback&) = default;
};

// The result of a profile or Tailscale transaction.
struct ProfileApplyResult {
  std::string Revision;
  bool Reloaded = false;
  std::optional<ConfigurationRollback> Rollback;
  friend bool operator==(const ProfileApplyResult&, const ProfileApplyResult&) = default;
};

// A result that is meaningful also beside a failure: a failed transaction still reports its revision,
// reload and rollback, a failed probe the servers it saw.
template <class T>
struct Outcome {
  T value{};
  Error err;
  bool ok() const { return err.IsNil(); }
};

// JSON forms (keys and omissions as the helper socket and the control API write them). The readers
// check types and ignore keys they do not know.
Json ToJson(const PolicyWorkspaceRequest& r);
Json ToJson(const PolicyWorkspaceInput& in);
Json ToJson(const PolicyWorkspaceResponse& r);
Json ToJson(const CustomDNSPreview& p);
Json ToJson(const ConfigurationRollback& r);
Result<PolicyWorkspaceRequest> PolicyWorkspaceRequestFromJson(const Json& j);
Result<PolicyWorkspaceInput> PolicyWorkspaceInputFromJson(const Json& j);
Result<PolicyWorkspaceResponse> PolicyWorkspaceResponseFromJson(const Json& j);
Result<CustomDNSPreview> CustomDNSPreviewFromJson(const Json& j);
Result<ConfigurationRollback> ConfigurationRollbackFromJson(const Json& j);
Result<mihomo::ProxyDelayResult> ProxyDelayResultFromJson(const Json& j);

// Standard padded base64, the form byte lists take in JSON; decoding refuses anything else.
std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

// ---- Context values ------------------------------------------------------------------------------

// The per-node delay-result reporter of a policy test. Calls through the context are serialised.
using PolicyResultFunc = std::function<void(const mihomo::ProxyDelayResult&)>;
Context withPolicyWorkspaceResults(const Context& ctx, PolicyResultFunc reporter);
// Calls the context's reporter, if any, one call at a time; false when the context carries none.
bool reportPolicyWorkspaceResult(const Context& ctx, const mihomo::ProxyDelayResult& result);
bool hasPolicyWorkspaceResults(const Context& ctx);

// ---- Leases --------------------------------------------------------------------------------------

// A queue that holds at most one error and is then closed: Done() of a lease. Deliver() and Close()
// may be called from any thread; waiting ends at the first delivery or close.
class LeaseDone {
 public:
  void Deliver(Error err);  // puts the error (nil for "no error") and closes; later calls do nothing
  void Close();             // closes without a value
  void Wait() const;
  // False when the time passed before the queue delivered or closed.
  bool WaitFor(std::chrono::milliseconds d) const;
  bool Closed() const;
  // The delivered error; nil when none was delivered (or not yet).
  Error Value() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  Error value_;
};

// Something held open until closed: a policy-workspace hold. Close is idempotent.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

// Held sleep prevention. Close ends it (the first call does the work; later calls give no error);
// Done delivers one error when the lease ends, then is closed.
class SleepPreventionLease {
 public:
  virtual ~SleepPreventionLease() = default;
  virtual Status Close() = 0;
  virtual const LeaseDone& Done() const = 0;
};

// ---- The six interfaces --------------------------------------------------------------------------

class ActionRunner {
 public:
  virtual ~ActionRunner() = default;
  // "start", "stop", "reload", "restart-mihomo".
  virtual Status Run(const Context& ctx, std::string_view action, const std::string& configPath) = 0;
  // Gateway start from a read-only policy-workspace snapshot.
  virtual Status StartPolicyWorkspace(const Context& ctx, const std::string& configPath,
                                      const PolicyWorkspaceInput& input) = 0;
};

class NetworkRunner {
 public:
  virtual ~NetworkRunner() = default;
  virtual Outcome<std::vector<std::string>> ProbeDHCP(const Context& ctx, const std::string& configPath,
                                                      const std::string& iface,
                                                      std::chrono::nanoseconds timeout) = 0;
  virtual Status SetDHCP(const Context& ctx, const std::string& configPath, const std::string& service) = 0;
  virtual Status SetManual(const Context& ctx, const std::string& configPath,
                           const macosnetwork::ManualConfig& manual) = 0;
};

class ConfigurationRunner {
 public:
  virtual ~ConfigurationRunner() = default;
  virtual Outcome<std::string> ApplyControlConfig(const Context& ctx, const std::string& configPath,
                                                  const std::string& revision, const std::string& payload) = 0;
  virtual Outcome<std::string> ApplyDevicePolicy(const Context& ctx, const std::string& configPath,
                                                 const std::string& revision, const std::string& payload) = 0;
  virtual Outcome<ProfileApplyResult> ApplyProfile(const Context& ctx, const std::string& configPath,
                                                   const std::string& revision, const std::string& payload,
                                                   const std::string& sourceDigest,
                                                   const std::string& overlayDigest) = 0;
  virtual Outcome<ProfileApplyResult> ApplyTailscale(const Context& ctx, const std::string& configPath,
                                                     const std::string& revision, const std::string& payload) = 0;
  virtual Outcome<std::string> ForgetTailscaleIdentity(const Context& ctx, const std::string& configPath,
                                                       const std::string& revision) = 0;
};

class PolicyWorkspaceRunner {
 public:
  virtual ~PolicyWorkspaceRunner() = default;
  virtual Result<std::shared_ptr<Closer>> HoldPolicyWorkspace(const Context& ctx, const std::string& configPath) = 0;
  virtual Result<PolicyWorkspaceResponse> PolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                          const PolicyWorkspaceInput& input) = 0;
};

class CustomDNSPreviewRunner {
 public:
  virtual ~CustomDNSPreviewRunner() = default;
  virtual Result<CustomDNSPreview> PreviewCustomDNS(const Context& ctx, const std::string& configPath,
                                                    const PolicyWorkspaceInput& input) = 0;
};

class SleepPreventionRunner {
 public:
  virtual ~SleepPreventionRunner() = default;
  virtual Result<std::shared_ptr<SleepPreventionLease>> AcquireSleepPrevention(const Context& ctx,
                                                                                const std::string& configPath) = 0;
};

// All six at once: what HelperClient and DirectRunner are.
class Runners : public ActionRunner,
                public NetworkRunner,
                public ConfigurationRunner,
                public PolicyWorkspaceRunner,
                public CustomDNSPreviewRunner,
                public SleepPreventionRunner {};

}  // namespace nimbrel::controlapi
