// Device policy selections: which member the user chose in each device selector group ("device/..."),
// read from the running gateway's proxy core, the prepared proxy core or the core's selection cache
// file, and the resolution of the attached device policy against the targets a configuration offers.
//
// Reading never fails: every source that cannot be read just contributes nothing, and only a failed
// cache-file read is reported (as "unavailable"). Precedence, lowest first: the applied policy
// snapshot, the prepared core's record, then either the live core or the cache file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::mihomo {

struct importedProfile;

using Selections = std::map<std::string, std::string>;

struct SelectionsRead {
  Selections selections;
  bool unavailable = false;
};

// The "device/" entries of the "selected" bucket of a cache file. An empty path, a missing file or a
// missing bucket give no entries and no error; the file is opened read-only and its lock waited for
// at most 50 ms.
base::Result<Selections> readDevicePolicySelections(const std::string& path);

// The current selections of the device groups for a configuration.
SelectionsRead devicePolicySelections(const config::Config& cfg);

// The sorted, distinct targets a configuration offers to device groups: the imported profile's
// target names when given (nullptr in the other profile modes), else the upstream proxy; plus the
// Tailscale outbounds when an exit node is set.
std::vector<std::string> availableDeviceTargets(const config::Config& cfg, const std::vector<std::string>* imported);

// Replaces the attached device policy bundle by one resolved against the available targets, when it
// is not resolved against them already. Selections are read only when some device group names a
// target that is missing. On failure the configuration keeps its bundle. The profile is the loaded
// imported profile, or nullptr in the other profile modes.
base::Status resolveDevicePolicy(config::Config& cfg, const importedProfile* profile);
// The same with the imported profile's target names given directly.
base::Status resolveDevicePolicyTargets(config::Config& cfg, const std::vector<std::string>* imported_targets);

// Reads the target names (proxies and proxy groups) of the imported profile a configuration names.
using ImportedTargetsLoader = std::function<base::Result<std::vector<std::string>>(const config::Config&)>;

// Attaches the device policy (config::PrepareDevicePolicy) and resolves it against the current
// profile: the managed targets, or in "imported" mode those of the profile named by mihomo.profile
// (its loading error is returned unchanged). Run before a gateway or a prepared core starts. On
// failure the configuration keeps the bundle it had before resolving.
base::Status PrepareDevicePolicy(config::Config& cfg);
// The same with the imported profile read by the given loader.
base::Status PrepareDevicePolicy(config::Config& cfg, const ImportedTargetsLoader& load_imported);

}  // namespace nimbrel::mihomo
