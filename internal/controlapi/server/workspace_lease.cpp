/*
 * Each public method holds mu_ for its whole body, the runner's and closer's own calls included,
 * so taking and giving up the lease cannot interleave; a non-null closer_ is what marks it as
 * held.
 */
#include "internal/controlapi/server/workspace_lease.h"

namespace nimbrel::controlapi {

base::Status policyWorkspaceLease::hold(const base::Context& ctx, PolicyWorkspaceRunner& runner,
                                        const std::string& configPath) {
  std::lock_guard lock(mu_);
  if (closed_) return base::New("control service is shutting down");
  if (closer_) return {};
  auto taken = runner.HoldPolicyWorkspace(ctx, configPath);
  if (!taken) return taken.error();
  closer_ = std::move(*taken);
  return {};
}

base::Status policyWorkspaceLease::resetLocked() {
  if (!closer_) return {};
  // The member is emptied before Close runs, so a failing Close still leaves no lease held and is
  // not tried twice.
  auto closer = std::move(closer_);
  closer_.reset();
  return closer->Close();
}

base::Status policyWorkspaceLease::reset() {
  std::lock_guard lock(mu_);
  return resetLocked();
}

base::Status policyWorkspaceLease::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return resetLocked();
}

bool policyWorkspaceLease::held() const {
  std::lock_guard lock(mu_);
  return closer_ != nullptr;
}

}  // namespace nimbrel::controlapi
