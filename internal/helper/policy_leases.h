// The root helper's policy-workspace holds: a prepared proxy core stays alive while at least one
// "policy-workspace-hold" connection for its runtime folder is open, "policy-workspace" runs only
// under such a hold, and the last hold's end stops the prepared core.
//
// `mu` also serialises, across connections, the configuration actions, the custom DNS preview, the
// lifecycle actions and the workspace runs (lockActions). Stopping a prepared core may take up to
// 120 tries of several seconds each, so the stop runs outside `mu`: while one attempt runs, its
// folder is marked as stopping and lockActions and run wait for that one attempt (not the whole
// retry loop), because they would otherwise meet the stop on the gateway lifecycle lock and fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::helper {

class helperPolicyLeases {
 public:
  using StopFunc = std::function<base::Status(const config::Config&)>;
  explicit helperPolicyLeases(StopFunc stop, std::chrono::milliseconds pause = std::chrono::milliseconds(250),
                              int attempts = 120);

  void acquire(const config::Config& cfg);
  void release(const config::Config& cfg);
  base::Result<controlapi::PolicyWorkspaceResponse> run(
      const config::Config& cfg, const std::function<base::Result<controlapi::PolicyWorkspaceResponse>()>& fn);

  // The action lock: held by the caller until its final reply is written.
  std::unique_lock<std::mutex> lockActions();

  int holders(const std::string& runtimeDir) const;

 private:
  bool anyStoppingLocked() const;

  struct Entry {
    int holders = 0;
    bool stopping = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  StopFunc stop_;
  std::chrono::milliseconds pause_;
  int attempts_;
};

}  // namespace nimbrel::helper
