// The device policy as part of the gateway configuration: attaching the compiled policy to a Config
// and the checks of the policy against the gateway settings.
//
// PrepareDevicePolicy changes only the Config it is given; the attached bundle is shared read-only.
// The validator (load.h) calls validateDevicePolicy right after PrepareDevicePolicy on its own copy.
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/lan/scope.h"

namespace nimbrel::config {

// Attaches the compiled device policy named by device_policy.file (nothing to do when it is blank).
base::Status PrepareDevicePolicy(Config& cfg);

// The device policy checks of the validator, on a Config that PrepareDevicePolicy has prepared.
base::Status validateDevicePolicy(const Config& cfg, const lan::Scope& lan);

// Whether the bundle compiled a device with this id (a device active on the bundle's LAN).
bool bundleHasDevice(const device::PolicyBundle& bundle, std::string_view id);

}  // namespace nimbrel::config
