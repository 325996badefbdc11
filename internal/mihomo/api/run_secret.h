// The proxy core's REST secret for a gateway run whose configuration leaves "mihomo.secret" empty.
//
// Without a secret the core's controller answers every local user of the Mac. So a start makes a
// fresh random secret for the run and keeps it in the runtime folder, readable by root and the
// Mac's "admin" group only (the group the root helper's socket admits, whose members drive the
// gateway anyway; the control service runs as one of them). Every caller that renders the core's
// configuration or calls its REST API takes ControllerSecret, so a configured secret is used as it
// is and an empty one is the run's. The secret is never logged or shown.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::mihomo {

// <runtime.dir>/mihomo-secret
std::string RunSecretPath(const config::Config& cfg);

// Makes a new run secret (64 lowercase hexadecimal characters) and writes it to RunSecretPath,
// replacing one a former run left; mode 0640 with group "admin", or 0600 where that group does not
// exist. The runtime folder must exist.
base::Result<std::string> CreateRunSecret(const config::Config& cfg);

// Removes the run's secret once its core is gone; a missing file is no error.
base::Status RemoveRunSecret(const config::Config& cfg);

// The configured secret, or, when that is empty, the run's; empty when there is none (no run, or
// the file is not readable by this process).
std::string ControllerSecret(const config::Config& cfg);

// A copy of `cfg` whose "mihomo.secret" is ControllerSecret(cfg).
config::Config WithControllerSecret(const config::Config& cfg);

}  // namespace nimbrel::mihomo
