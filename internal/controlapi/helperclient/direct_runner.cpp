/*
 * Carries out the runner operations in the calling process by routing them through one table of
 * function objects that is fixed once the runner exists. All of them refuse at once unless the
 * effective user id is 0, except StartPolicyWorkspace, which hands the user id function on, and
 * HoldPolicyWorkspace. The configuration transactions run their work as a body inside
 * withConfigurationLock and carry the result out through a captured variable, so a lock failure
 * and a body failure are told apart afterwards. Leases and holds share the table with the runner,
 * so they can still undo their effect after the runner is gone.
 */
#include "internal/controlapi/helperclient/direct_runner.h"

#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/runtime/lock.h"
#include "internal/controlapi/helperclient/sleep_prevention.h"
#include "internal/controlapi/helperclient/transactions.h"
#include "internal/controlapi/helperclient/tailscale_transactions.h"
#include "internal/controlapi/helperclient/custom_dns_preview.h"
#include "internal/controlapi/helperclient/workspace_candidate.h"
#include "internal/controlapi/helperclient/workspace_run.h"
#include "internal/gateway/gateway.h"
#include "internal/macosnetwork/dhcp_probe.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/mihomo/core/prepared.h"

namespace nimbrel::controlapi {

namespace {

const char* kHelperRequired = "privileged helper is required";

// In direct mode the lease is the power setting itself: closing it turns sleep back on.
class directSleepPreventionLease : public SleepPreventionLease {
 public:
  explicit directSleepPreventionLease(std::shared_ptr<const directRunnerOps> ops) : ops_(std::move(ops)) {}
  // An owner that drops its last reference without calling Close still gets sleep turned back on;
  // after an explicit Close this call finds once_ spent and does nothing.
  ~directSleepPreventionLease() override { (void)Close(); }

  Status Close() override {
    Error err;
    // Concurrent closers wait here for the one doing the work, so the setting is switched a single
    // time. err is local to each call: a repeated Close returns an empty error, and the outcome of
    // the first is what done_ was given.
    std::call_once(once_, [&] {
      // Independent of any caller: turning sleep back on must not be cut short by a request.
      auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
      err = ops_->setSystemSleepDisabled(ctx, false).error();
      cancel();
      // Delivered on failure as well as on success, so a holder of Done learns that the lease is
      // over either way.
      done_.Deliver(err);
    });
    return Status(err);
  }
  const LeaseDone& Done() const override { return done_; }

 private:
  std::shared_ptr<const directRunnerOps> ops_;
  std::once_flag once_;
  LeaseDone done_;
};

// Closing a direct hold stops the configuration's prepared proxy core under the lifecycle lock.
class directPolicyHold : public Closer {
 public:
  // Only Close stops the core. There is no destructor to do it, so the owner has to call Close
  // before letting the hold go.
  directPolicyHold(std::shared_ptr<const directRunnerOps> ops, config::Config cfg)
      : ops_(std::move(ops)), cfg_(std::move(cfg)) {}
  Status Close() override {
    Error err;
    std::call_once(once_, [&] { err = ops_->stopPrepared(cfg_).error(); });
    return Status(err);
  }

 private:
  std::shared_ptr<const directRunnerOps> ops_;
  // A copy taken when the hold was made: later edits of the configuration file do not change which
  // prepared core is stopped.
  config::Config cfg_;
  std::once_flag once_;
};

}  // namespace

// The short form passes false as the middle argument, and ApplyControlConfig uses it. The other
// transactions in this class call the three-argument form with true.
Status withConfigurationLock(const std::string& configPath, const std::function<Status()>& body) {
  return withConfigurationLock(configPath, false, body);
}

// workspaceRunDeps and transactionDeps stay empty here on purpose of their readers:
// PolicyWorkspace and transactionDeps() test for an empty function and build the defaults at the
// time of the call.
directRunnerOps defaultDirectRunnerOps() {
  directRunnerOps o;
  o.geteuid = [] { return int(::geteuid()); };
  o.startConfig = gateway::StartConfig;
  o.stopConfig = gateway::StopConfig;
  o.reloadConfig = gateway::ReloadConfig;
  o.restartMihomoConfig = gateway::RestartMihomoConfig;
  o.setManual = [](const Context& ctx, const macosnetwork::ManualConfig& m) { return macosnetwork::SetManual(ctx, m); };
  o.setDHCP = [](const Context& ctx, const std::string& s) { return macosnetwork::SetDHCP(ctx, s); };
  o.probeDHCP = [](const Context& ctx, const std::string& iface, std::chrono::nanoseconds timeout) {
    return macosnetwork::ProbeDHCPServers(ctx, iface, timeout);
  };
  o.setSystemSleepDisabled = [](const Context& ctx, bool disabled) { return setSystemSleepDisabled(ctx, disabled); };
  o.loadRuntime = config::LoadRuntime;
  o.stopPrepared = mihomo::StopPrepared;
  o.startCandidateLocked = defaultPolicyWorkspaceStartDeps().startLocked;
  return o;
}

DirectRunner::DirectRunner() : DirectRunner(defaultDirectRunnerOps()) {}
// The table becomes const and shared at construction. Nothing can replace an entry afterwards, so
// simultaneous calls read it without a lock, and each lease made later holds its own reference.
DirectRunner::DirectRunner(directRunnerOps ops) : ops_(std::make_shared<const directRunnerOps>(std::move(ops))) {}

// The user id is checked before the action name, so a caller without root gets the same message
// for a known and an unknown action. Names must match exactly; "Start", for example, falls through
// to the last line and is returned quoted in the error.
Status DirectRunner::Run(const Context& ctx, std::string_view action, const std::string& configPath) {
  if (ops_->geteuid() != 0) return base::New("privileged helper is not installed or reachable");
  if (action == "start") return ops_->startConfig(ctx, configPath);
  if (action == "reload") return ops_->reloadConfig(ctx, configPath);
  if (action == "restart-mihomo") return ops_->restartMihomoConfig(ctx, configPath);
  if (action == "stop") return ops_->stopConfig(ctx, configPath);
  return base::Errorf("unsupported privileged action {}", base::Quote(action));
}

Status DirectRunner::StartPolicyWorkspace(const Context& ctx, const std::string& configPath,
                                          const PolicyWorkspaceInput& input) {
  // There is no user id check in this method; the table's geteuid goes along with the start
  // function, so a replaced table governs both.
  return startPolicyWorkspace(ctx, configPath, input, {.geteuid = ops_->geteuid, .startLocked = ops_->startCandidateLocked});
}

Outcome<std::vector<std::string>> DirectRunner::ProbeDHCP(const Context& ctx, const std::string&,
                                                          const std::string& iface, std::chrono::nanoseconds timeout) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  auto servers = ops_->probeDHCP(ctx, iface, timeout);
  if (!servers) return {{}, servers.error()};
  return {std::move(*servers), Error()};
}

Status DirectRunner::SetDHCP(const Context& ctx, const std::string&, const std::string& service) {
  if (ops_->geteuid() != 0) return base::New(kHelperRequired);
  return ops_->setDHCP(ctx, service);
}

Status DirectRunner::SetManual(const Context& ctx, const std::string&, const macosnetwork::ManualConfig& manual) {
  if (ops_->geteuid() != 0) return base::New(kHelperRequired);
  return ops_->setManual(ctx, manual);
}

// The context is not used, so cancelling the request does not interrupt this transaction once it
// has been called.
Outcome<std::string> DirectRunner::ApplyControlConfig(const Context&, const std::string& configPath,
                                                      const std::string& revision, const std::string& payload) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  std::string applied;
  // The body moves the new revision into applied only when applyControlConfig succeeds, and
  // returns its error otherwise, so one status covers both the lock and the work.
  Status st = withConfigurationLock(configPath, [&]() -> Status {
    auto r = applyControlConfig(configPath, revision, payload);
    if (!r) return r.error();
    applied = std::move(*r);
    return {};
  });
  // Any failure, including one reported by the lock after a good body, returns an empty revision.
  // ApplyDevicePolicy differs: it keeps the value its body produced beside the error.
  if (!st) return {{}, st.error()};
  return {std::move(applied), Error()};
}

Outcome<std::string> DirectRunner::ApplyDevicePolicy(const Context& ctx, const std::string& configPath,
                                                     const std::string& revision, const std::string& payload) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  // Filled inside the body and read after the lock call returns. If the lock is refused the body
  // never runs and this stays empty without an error, which is why the lock's own error is merged
  // in below.
  Outcome<std::string> out;
  Error err = withConfigurationLock(configPath, true, [&]() -> Status {
    out = applyDevicePolicy(ctx, configPath, revision, payload, transactionDeps());
    return Status(out.err);
  }).error();
  // The body's own error stays as it is; a lock or release failure around a good body still fails.
  if (err && out.ok()) out.err = err;
  return out;
}

Outcome<ProfileApplyResult> DirectRunner::ApplyProfile(const Context& ctx, const std::string& configPath,
                                                       const std::string& revision, const std::string& payload,
                                                       const std::string& sourceDigest,
                                                       const std::string& overlayDigest) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  Outcome<ProfileApplyResult> out;
  Error err = withConfigurationLock(configPath, true, [&]() -> Status {
    out = applyProfile(ctx, configPath, revision, payload, sourceDigest, overlayDigest, transactionDeps());
    return Status(out.err);
  }).error();
  // The body's own error stays as it is (its reload phase with it); a lock or release failure around
  // a good body still fails.
  if (err && out.ok()) out.err = err;
  return out;
}

// Builds a fresh set of operations for each transaction. geteuid is overwritten last, so the user
// id check inside a transaction gives the same answer as the one at the method's entry, whichever
// set was chosen.
profileApplyDeps DirectRunner::transactionDeps() const {
  profileApplyDeps d = ops_->transactionDeps ? ops_->transactionDeps() : defaultLockedProfileApplyDeps();
  d.geteuid = ops_->geteuid;
  return d;
}

Outcome<ProfileApplyResult> DirectRunner::ApplyTailscale(const Context& ctx, const std::string& configPath,
                                                         const std::string& revision, const std::string& payload) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  Outcome<ProfileApplyResult> out;
  Error err = withConfigurationLock(configPath, true, [&]() -> Status {
    out = applyTailscale(ctx, configPath, revision, payload, transactionDeps());
    return Status(out.err);
  }).error();
  // Example: with the lock busy, the body has not run, out has no error and err is set, so err is
  // copied. Without this line a refused lock would look like a successful save. If the body
  // failed, out already holds the more exact error and is left alone.
  if (err && out.ok()) out.err = err;
  return out;
}

Outcome<std::string> DirectRunner::ForgetTailscaleIdentity(const Context&, const std::string& configPath,
                                                           const std::string& revision) {
  if (ops_->geteuid() != 0) return {{}, base::New(kHelperRequired)};
  // Only the user id function and the state check are borrowed from the transaction operations;
  // the removal itself is defined here and is not taken from the table.
  const profileApplyDeps tx = transactionDeps();
  forgetTailscaleDeps deps;
  deps.geteuid = tx.geteuid;
  deps.stateExists = tx.stateExists;
  deps.removeAll = [](const std::string& path) -> Status {
    // remove_all takes a link at the path away without following it.
    std::error_code ec;
    // The error_code form reports through ec instead of throwing. A path that does not exist
    // removes nothing and leaves ec clear, so it counts as success.
    std::filesystem::remove_all(path, ec);
    if (ec) return base::Errorf("remove {}: {}", path, ec.message());
    return {};
  };
  Outcome<std::string> out;
  Error err = withConfigurationLock(configPath, true, [&]() -> Status {
    out = forgetTailscaleIdentity(configPath, revision, deps);
    return Status(out.err);
  }).error();
  if (err && out.ok()) out.err = err;
  return out;
}

// Takes no lock and starts nothing: it only loads the configuration and stores it in the hold. A
// configuration that cannot be loaded gives no hold, since there would be nothing to tell
// stopPrepared at the end.
Result<std::shared_ptr<Closer>> DirectRunner::HoldPolicyWorkspace(const Context&, const std::string& configPath) {
  auto cfg = ops_->loadRuntime(configPath);
  if (!cfg) return cfg.error();
  return std::shared_ptr<Closer>(std::make_shared<directPolicyHold>(ops_, std::move(*cfg)));
}

Result<PolicyWorkspaceResponse> DirectRunner::PolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                              const PolicyWorkspaceInput& input) {
  if (ops_->geteuid() != 0) return base::New(kHelperRequired);
  return runPolicyWorkspace(ctx, configPath, input, ops_->workspaceRunDeps ? ops_->workspaceRunDeps() : defaultPolicyWorkspaceRunDeps());
}

Result<CustomDNSPreview> DirectRunner::PreviewCustomDNS(const Context& ctx, const std::string& configPath,
                                                        const PolicyWorkspaceInput& input) {
  if (ops_->geteuid() != 0) return base::New(kHelperRequired);
  return previewCustomDNS(ctx, configPath, input);
}

Result<std::shared_ptr<SleepPreventionLease>> DirectRunner::AcquireSleepPrevention(const Context& ctx,
                                                                                    const std::string&) {
  if (ops_->geteuid() != 0) return base::New("sleep prevention requires the privileged helper");
  // Sleep is disabled before the lease exists. If that fails no lease is returned, and nothing is
  // switched back. The caller's context limits only this step; the lease turns sleep on again
  // under a context of its own.
  if (auto st = ops_->setSystemSleepDisabled(ctx, true); !st) return st.error();
  return std::shared_ptr<SleepPreventionLease>(std::make_shared<directSleepPreventionLease>(ops_));
}

}  // namespace nimbrel::controlapi
