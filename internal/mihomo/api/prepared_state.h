// The prepared proxy core's record ("state.json" in the "prepared-mihomo" folder of the runtime
// directory) as far as other packages read it: loading it, and a configuration that addresses the
// prepared core's controller instead of the gateway's.
#pragma once

#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/device/resolution.h"

namespace nimbrel::mihomo {

struct PreparedState {
  int64_t PID = 0;
  std::string ProcessFingerprint;
  std::string BootSessionID;
  base::Time StartedAt = base::kZeroTime;
  std::string ConfigDigest;
  std::string ConfigDirectory;
  std::string APIAddr;
  std::string Secret;
  std::string DNSAddr;
  std::string DNSProbeName;
  std::optional<device::PolicyResolution> DevicePolicyResolution;
};

base::Json ToJson(const PreparedState& s);
// Unknown keys are ignored and missing keys stay empty; a value of the wrong kind fails.
base::Result<PreparedState> PreparedStateFromJson(const base::Json& j);

// The path of the record for a configuration.
std::string preparedStatePath(const config::Config& cfg);

struct LoadedPrepared {
  PreparedState state;
  bool found = false;
};

// A missing record is not found and no error. A record without boot ownership (no boot session id
// and no start time) is refused, so nothing acts on a core it cannot tell apart from another.
base::Result<LoadedPrepared> LoadPrepared(const config::Config& cfg);

// A copy of the configuration whose controller address and secret are the prepared core's.
config::Config PreparedConfig(const config::Config& cfg, const PreparedState& state);

}  // namespace nimbrel::mihomo
