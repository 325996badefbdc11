// What the control service is doing right now: the running operations and policy workspaces,
// kept in memory for the gateway presentation. Operation records themselves live in the store; the
// activity holds copies of the running ones (without notices) and a generation that moves whenever
// the set of running work changes, so a reader can tell that its reading raced with a change.
// Safe from any thread; the lock is held only inside each call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/controlapi/store/store.h"

namespace nimbrel::controlapi {

struct gatewayActivitySnapshot {
  uint64_t generation = 0;
  bool known = false;                // running operations or policy workspaces exist
  std::optional<Operation> operation;  // the newest running operation that shows as a gateway state
};

// The gateway state an operation of this kind shows while it runs, empty when it shows none.
std::string operationGatewayState(const Operation& op);

class gatewayActivity {
 public:
  // Records a running operation (a copy without notices) or drops a finished one.
  void update(const Operation& op);
  // Counts a policy workspace in; the function given counts it out again.
  std::function<void()> beginPolicyWorkspace();
  gatewayActivitySnapshot snapshot() const;
  uint64_t generation() const;

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::string, Operation> active_;
  int policyWorkspaces_ = 0;
};

}  // namespace nimbrel::controlapi
