// DirectRunner: the runner that does the privileged work in the calling process. The root helper
// uses it for every action except the two holds, and the control service in its "direct-root" mode,
// so the privileged code is the same in both places. It needs effective user id 0.
//
// It keeps no state: every call stands alone and calls may run at once from any thread; serialisation
// lies in what it calls (the gateway lifecycle lock, and in the helper the helper's own locks). The
// operations record is there for tests; the default binds the real gateway, Mac network and power
// management operations.
//
// The network settings save is here (control_config.h), the profile apply and the device policy
// save in transactions.h, the Tailscale settings save and identity removal in
// tailscale_transactions.h, the workspace start and candidate in workspace_candidate.h, the workspace
// run in workspace_run.h and the custom DNS preview in custom_dns_preview.h.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/transactions.h"
#include "internal/controlapi/helperclient/workspace_run.h"

namespace nimbrel::controlapi {

struct directRunnerOps {
  std::function<int()> geteuid;
  std::function<Status(const Context&, const std::string&)> startConfig;
  std::function<Status(const Context&, const std::string&)> stopConfig;
  std::function<Status(const Context&, const std::string&)> reloadConfig;
  std::function<Status(const Context&, const std::string&)> restartMihomoConfig;
  std::function<Status(const Context&, const macosnetwork::ManualConfig&)> setManual;
  std::function<Status(const Context&, const std::string&)> setDHCP;
  std::function<Result<std::vector<std::string>>(const Context&, const std::string&, std::chrono::nanoseconds)>
      probeDHCP;
  std::function<Status(const Context&, bool)> setSystemSleepDisabled;
  std::function<Result<config::Config>(const std::string&)> loadRuntime;
  std::function<Status(const config::Config&)> stopPrepared;
  // The gateway start with a commit step from a workspace candidate, under the lifecycle lock.
  std::function<Status(const Context&, const std::function<Status()>& commit, const config::Config& candidate)>
      startCandidateLocked;
  // The proxy core operations of a workspace run; unset means the real ones.
  std::function<policyWorkspaceRunDeps()> workspaceRunDeps;
  // The gateway operations of the configuration transactions; unset means the real ones.
  std::function<profileApplyDeps()> transactionDeps;
};
directRunnerOps defaultDirectRunnerOps();

// The configuration transactions' lock: the configuration read leniently, then the gateway lifecycle
// lock of its runtime folder (not waited for), then read again so a runtime folder moved meanwhile is
// refused. `body` runs holding the lock.
Status withConfigurationLock(const std::string& configPath, const std::function<Status()>& body);

class DirectRunner : public Runners {
 public:
  DirectRunner();
  explicit DirectRunner(directRunnerOps ops);

  Status Run(const Context& ctx, std::string_view action, const std::string& configPath) override;
  Status StartPolicyWorkspace(const Context& ctx, const std::string& configPath,
                              const PolicyWorkspaceInput& input) override;

  Outcome<std::vector<std::string>> ProbeDHCP(const Context& ctx, const std::string& configPath,
                                              const std::string& iface, std::chrono::nanoseconds timeout) override;
  Status SetDHCP(const Context& ctx, const std::string& configPath, const std::string& service) override;
  Status SetManual(const Context& ctx, const std::string& configPath, const macosnetwork::ManualConfig& manual) override;

  Outcome<std::string> ApplyControlConfig(const Context& ctx, const std::string& configPath,
                                          const std::string& revision, const std::string& payload) override;
  Outcome<std::string> ApplyDevicePolicy(const Context& ctx, const std::string& configPath,
                                         const std::string& revision, const std::string& payload) override;
  Outcome<ProfileApplyResult> ApplyProfile(const Context& ctx, const std::string& configPath,
                                           const std::string& revision, const std::string& payload,
                                           const std::string& sourceDigest, const std::string& overlayDigest) override;
  Outcome<ProfileApplyResult> ApplyTailscale(const Context& ctx, const std::string& configPath,
                                             const std::string& revision, const std::string& payload) override;
  Outcome<std::string> ForgetTailscaleIdentity(const Context& ctx, const std::string& configPath,
                                               const std::string& revision) override;

  // No root check: loading the configuration is all it needs; closing the hold stops the prepared
  // proxy core of that configuration under the gateway lifecycle lock.
  Result<std::shared_ptr<Closer>> HoldPolicyWorkspace(const Context& ctx, const std::string& configPath) override;
  Result<PolicyWorkspaceResponse> PolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                  const PolicyWorkspaceInput& input) override;

  Result<CustomDNSPreview> PreviewCustomDNS(const Context& ctx, const std::string& configPath,
                                            const PolicyWorkspaceInput& input) override;

  // Disables system sleep until the lease is closed; the configuration path is not used.
  Result<std::shared_ptr<SleepPreventionLease>> AcquireSleepPrevention(const Context& ctx,
                                                                        const std::string& configPath) override;

 private:
  profileApplyDeps transactionDeps() const;
  std::shared_ptr<const directRunnerOps> ops_;
};

}  // namespace nimbrel::controlapi
