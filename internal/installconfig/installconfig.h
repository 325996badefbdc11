// The installer's configuration work, run as root by the installation package.
//
// Prepare builds the install tree below an install root from a seed gateway configuration: the
// folders "bin", "data" and "runtime" (0700), private copies of the imported profile and of the
// device policy file in "data", and a configuration whose program and runtime paths point into the
// tree; Write renders it to its destination. EnableDevicePolicy switches device policy on in an
// installed configuration; ValidatePackageSource checks that a seed can ship in a package.
//
// Nothing of the tree is reached through a symbolic link: a link planted where a folder or file of
// the tree belongs is refused, never followed or replaced. Files come into place whole, through a
// ".nimbrel-install-*" temporary file in the destination's folder that is gone on every way out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::installconfig {

inline constexpr std::string_view kDefaultRoot = "/Library/Application Support/Nimbrel";

inline constexpr std::string_view kMessageSeedPolicyFile =
    "installer seed config must not reference a device policy file; installation creates the managed policy";
inline constexpr std::string_view kMessageSeedNotManaged =
    "installer seed config must use a managed profile; import profiles after installation";
inline constexpr std::string_view kMessageNotRegular = "source is not a regular file";

// The prepared configuration for `root` (made absolute), with the tree made and its files copied.
// A failure can leave folders made and files copied; only an empty device policy file that this
// call created is taken away again.
base::Result<config::Config> Prepare(const std::string& seedPath, const std::string& root);

// Renders cfg and writes it with writePrivateFile.
base::Status Write(const config::Config& cfg, const std::string& destination);

// Names "data/device-policy.json" beside the configuration file as its device policy (created empty
// when missing) unless the configuration already names one. On failure the configuration is
// unchanged and a policy file is removed only when this call created it.
base::Status EnableDevicePolicy(const std::string& configPath);

// A seed fit to ship: managed profile mode, no profile, no device policy file.
base::Status ValidatePackageSource(const std::string& seedPath);

// Copies a regular file (the source's links followed) into place with mode 0600. The destination's
// folder must exist.
base::Status copyPrivateFile(const std::string& source, const std::string& destination);
// Writes `data` into place with mode 0600, creating the destination's missing folders (0700).
base::Status writePrivateFile(const std::string& destination, std::string_view data);

// The step both share: `fill` writes the bytes to the temporary file (descriptor, path), which then
// gets mode 0600 and is renamed onto the destination relative to its folder's descriptor.
base::Status placePrivateFile(const std::string& destination,
                              const std::function<base::Status(int, const std::string&)>& fill);

// Removes the temporary file being filled at this moment, if any. Async-signal-safe: the program's
// handlers of the terminating signals call it, so an interrupted run leaves no temporary file.
void removeTemporaryOnSignal();

}  // namespace nimbrel::installconfig
