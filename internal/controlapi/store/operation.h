// Operation: the record of one piece of long or privileged work of the control service, as served by
// the operations endpoints and as stored by the Store in "operations/<id>.json".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi {

struct Operation {
  int64_t SchemaVersion = 0;
  std::string ID;
  std::string Kind;
  std::string State;  // "running", "succeeded" or "failed"
  std::string Error;  // only in state "failed"
  std::string Phase;  // lower_snake_case
  base::Time PhaseStartedAt = base::kZeroTime;
  std::vector<std::string> Notices;  // distinct, in order of first arrival
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;

  friend bool operator==(const Operation&, const Operation&) = default;
};

// A running operation of that id and kind in phase "waiting_helper", all three times now (UTC).
Operation newOperation(std::string id, std::string kind);

// 1 to 128 characters, each an ASCII letter, a digit, "-" or "_". Such an id is safe as a file name.
bool validOperationID(std::string_view id);

base::Json ToJson(const Operation& op);
// Decodes over `op` (stored-record rules of record_json.h).
base::Status FromJson(const base::Json& j, Operation& op);

}  // namespace nimbrel::controlapi
