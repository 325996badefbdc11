// The automatic proxy-core recovery state machine. The monitor loop feeds it one observation per
// evaluation; it decides when a restart should start, claims that restart once per episode and follows
// the restart operations the user orders too, so clients see one recovery state whichever side
// restarted the core.
//
// Every method takes the controller's mutex for its whole body and never calls out while holding it;
// any thread may call any method.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

inline constexpr std::string_view kRecoveryProcessMissing = "process_missing";
inline constexpr std::string_view kRecoveryControllerRefused = "controller_refused";

// What clients see: "state" always, "reason" and "error" when set.
struct MihomoRecoveryStatus {
  std::string State;
  std::string Reason;
  std::string Error;
  friend bool operator==(const MihomoRecoveryStatus&, const MihomoRecoveryStatus&) = default;
};
base::Json ToJson(const MihomoRecoveryStatus& s);

class mihomoRecoveryController {
 public:
  MihomoRecoveryStatus snapshot() const;
  void observeHealthy();
  void observeUnknown();
  // True when a restart should start now.
  bool observeFailure(std::string_view reason);
  // True when this call claimed the automatic restart.
  bool begin(std::string_view reason);
  void beginManual();
  void finishAutomatic(const base::Error& err);
  void finishManual(const base::Error& err);

 private:
  mutable std::mutex mu_;
  std::string state_ = "idle";
  std::string reason_;
  std::string error_;
  int refusedCount_ = 0;
  int healthyCount_ = 0;
  bool attempted_ = false;
  bool operationActive_ = false;
};

// "process_missing" when the core process is not running, "controller_refused" when it runs but its
// controller refuses connections, empty when healthy.
std::string mihomoFailureReason(const gateway::Status& status);
bool connectionRefused(std::string_view value);

}  // namespace nimbrel::controlapi
