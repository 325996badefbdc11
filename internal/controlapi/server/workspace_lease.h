// The policy workspace's lease: one hold on the privileged side (over the helper socket, the open
// connection; in "direct-root" mode an in-process closer) that keeps the prepared proxy core alive
// across workspace requests while the gateway is stopped.
//
// The first workspace request takes the hold and later ones reuse it; a failed run gives it up
// (reset) so the next request takes a fresh one, and the service's shutdown closes it for good. All
// three methods are safe against each other from any thread; the lock is taken after the service's
// lifecycle mutex, never before it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi {

class policyWorkspaceLease {
 public:
  // Keeps the held lease, or takes one from the runner; refused once closed.
  base::Status hold(const base::Context& ctx, PolicyWorkspaceRunner& runner, const std::string& configPath);
  // Gives up the hold, if any; a later hold takes a new one.
  base::Status reset();
  // Gives up the hold and refuses every later one.
  base::Status Close();
  bool held() const;

 private:
  base::Status resetLocked();

  mutable std::mutex mu_;
  std::shared_ptr<Closer> closer_;
  bool closed_ = false;
};

}  // namespace nimbrel::controlapi
