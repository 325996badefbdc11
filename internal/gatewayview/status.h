// The gateway presentation: one gateway state in a few words, with the reason, the operation shown
// and whether anything is busy. The control service derives it on every read and the desktop
// application reads it back from the control API; neither stores it. A plain value.
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::gatewayview {

struct Status {
  std::string State;        // "running", "stopped", "starting", "degraded", "unknown", ...
  std::string Reason;       // lower_snake_case; empty when the state says it all
  std::string Phase;        // progress phase of the operation shown
  std::string OperationID;  // identifier of the operation shown
  bool Busy = false;
  bool ConfigPending = false;
  bool DiagnosisWarning = false;

  friend bool operator==(const Status&, const Status&) = default;
};

// "state", "reason", "phase", "operation_id" (each text left out when empty), "busy",
// "config_pending", "diagnosis_warning".
base::Json ToJson(const Status& s);
// Reads what ToJson writes; unknown keys are ignored, a key of the wrong type fails.
base::Result<Status> StatusFromJson(const base::Json& j);

}  // namespace nimbrel::gatewayview
