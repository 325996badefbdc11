// The device policy as part of the gateway configuration: attaching the compiled policy to a Config
// and the checks of the policy against the gateway settings.
//
// PrepareDevicePolicy changes only the Config it is given; the attached bundle is shared read-only and
// never changed (a new one replaces the reference). The validator (load.h) calls validateDevicePolicy
// right after PrepareDevicePolicy on its own copy. Devices listed without a MAC address take part
// exactly when gateway.mode is same_lan.
#pragma once

#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/device/bundle.h"
#include "internal/lan/scope.h"

namespace nimbrel::config {

// Attaches the compiled device policy named by device_policy.file (nothing to do when it is blank),
// compiled for the configuration's LAN. A bundle already attached for this LAN and mode is kept; one
// for another LAN or mode is compiled again from the policy it holds, without reading the file.
base::Status PrepareDevicePolicy(Config& cfg);

// The device policy checks of the validator, on a Config that PrepareDevicePolicy has prepared.
base::Status validateDevicePolicy(const Config& cfg, const lan::Scope& lan);

// Whether the bundle compiled a device with this id (a device active on the bundle's LAN).
bool bundleHasDevice(const device::PolicyBundle& bundle, std::string_view id);

// Checks a policy that is not saved yet against a configuration: the whole configuration is
// validated as if the policy were its device policy file.
base::Status ValidateDevicePolicyCandidate(const Config& cfg, const device::PolicySet& policy);

// True when device policy devices without a MAC address take part under this configuration.
bool ipOnlyDevicesActive(const Config& cfg);

}  // namespace nimbrel::config
