// Trusted-input checks of the root helper: before any action it proves that the configuration file
// and everything the action will read, run or write are controlled by root and lie below the allowed
// root, and that network targets named in a request are the configured gateway interface.
//
// Paths are compared by whole components after resolving symbolic links (the allowed root always;
// the inspected files and folders too), so "/x/Nimbrel2" is not below "/x/Nimbrel" and a link inside
// the root that points out of it is refused. Every folder above a resolved file, up to "/", must be
// root-owned and not writable by group or others: then nobody but root can swap a file between its
// check and its use. Pure checks: they read metadata and the Mac's service list and change nothing.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/macosnetwork/ipv4.h"

namespace nimbrel::helper {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// A file or folder owned by user 0 with neither group- nor other-write (mask 0022).
Status requireRootOwnedMode(const struct stat& st);

// Every folder from `resolved`'s parent up to "/" has root-owned mode.
Status requireRootOwnedAncestors(const std::string& resolved);

// The configuration file's path below the allowed root, both resolved; the resolved path. A file
// that does not exist is compared as written (the following inspection then reports it).
Result<std::string> configWithinRoot(const std::string& configPath, const std::string& allowedRoot);

// The configuration file: a regular file (links followed), root-owned mode, trusted ancestors.
Status requireRootOwnedConfig(const std::string& path);

// `path` made absolute and clean (its own links not resolved) lies within the resolved root.
Result<std::string> trustedPathWithinRoot(const std::string& path, const std::string& allowedRoot);
// `path` (absolute) with all its links resolved lies within the resolved root; the resolved path.
Result<std::string> trustedResolvedPath(const std::string& path, const std::string& allowedRoot);

Status requireTrustedDirectory(const std::string& path, const std::string& allowedRoot);
Status requireTrustedFile(const std::string& path, const std::string& allowedRoot, bool executable);
Status requireTrustedOutputPath(const std::string& path, const std::string& allowedRoot);

Status requireTrustedRuntime(const std::string& allowedRoot, const config::Config& cfg);
Status requireTrustedStartInputs(const std::string& allowedRoot, const config::Config& cfg);
Status requireTrustedRestartInputs(const std::string& allowedRoot, const config::Config& cfg);
Status requireTrustedPreparedInputs(const config::Config& cfg, const std::string& allowedRoot);
Status requireTrustedProfileInputs(const std::string& allowedRoot, const config::Config& cfg);

// The device of a Mac network service (ServiceInterface); replaceable for tests.
using ServiceInterfaceFunc = std::function<Result<std::string>(const Context&, std::string_view service)>;
ServiceInterfaceFunc defaultServiceInterface();

Status validateHelperNetworkTarget(const Context& ctx, const config::Config& cfg, const std::string& service,
                                   const std::string& interfaceName, const ServiceInterfaceFunc& lookup);
Status validateHelperDHCPProbe(const config::Config& cfg, const std::string& interfaceName);
Status validateHelperManualNetwork(const Context& ctx, const config::Config& cfg,
                                   const macosnetwork::ManualConfig& manual, const ServiceInterfaceFunc& lookup);

// Whether `path` equals `root` or lies below it, by whole components (both absolute and clean).
bool pathWithin(std::string_view root, std::string_view path);

}  // namespace nimbrel::helper
