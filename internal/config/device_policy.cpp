#include "internal/config/device_policy.h"

#include "internal/base/text.h"

namespace nimbrel::config {

// Until the policy compiler is linked in, a configuration that names a policy file is refused rather
// than run without its policy.
base::Status PrepareDevicePolicy(Config& cfg) {
  if (base::IsBlank(cfg.DevicePolicy.File)) return {};
  return base::New("device_policy.file: device policy is not supported yet");
}

base::Status validateDevicePolicy(const Config& cfg, const lan::Scope&) {
  if (base::IsBlank(cfg.DevicePolicy.File)) {
    if (!cfg.DevicePolicy.ProtectedIPv4.empty()) {
      return base::New("device_policy.protected_ipv4 requires device_policy.file");
    }
    return {};
  }
  return base::New("device_policy.file: device policy is not supported yet");
}

// No bundle is ever attached until the compiler is linked in.
bool bundleHasDevice(const device::PolicyBundle&, std::string_view) { return false; }

}  // namespace nimbrel::config
