// RecoveryState: the same-LAN DHCP recovery record ("recovery.json" of the store). The stage machine
// that moves it lives with the recovery endpoints; the store reads and writes the record whole.
#pragma once

#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::controlapi {

struct RecoveryState {
  int64_t SchemaVersion = 0;
  std::string Stage;  // "idle", "prepared", "mac_static", ... "complete_static"
  std::string Topology;
  std::string NetworkService;
  std::string OriginalIPv4;
  std::string OriginalRouter;
  std::string RecoveryNotes;
  std::optional<macosnetwork::Snapshot> NetworkSnapshot;
  bool ClientValidationSkipped = false;
  bool Required = false;
  base::Time UpdatedAt = base::kZeroTime;

  friend bool operator==(const RecoveryState&, const RecoveryState&) = default;
};

base::Json ToJson(const RecoveryState& state);
base::Status FromJson(const base::Json& j, RecoveryState& state);

}  // namespace nimbrel::controlapi
