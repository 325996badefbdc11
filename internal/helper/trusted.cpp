/*
 * Checks the paths and network names given to the helper against an allowed root folder, root
 * ownership and the configuration. requireTrustedFile and requireTrustedDirectory work in layers:
 * resolve the path, compare it with the resolved root, check owner and mode of each folder up to
 * "/", then check the item itself. The start, restart and prepared checks all end in
 * requireTrustedProfileInputs, the last two after switching off parts of a copied configuration.
 * Each check stops at its first failure, and no state is kept between calls.
 */
#include "internal/helper/trusted.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::helper {

namespace {

// A relative path is joined to the working directory: "conf/a" under "/srv" becomes "/srv/conf/a".
// Links are left as they are; resolve deals with those.
Result<std::string> absClean(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof(cwd))) return base::PathError("getwd", ".", errno);
  return base::CleanPath(std::string(cwd) + "/" + path);
}

// filepath.EvalSymlinks: the path with every link resolved; it must exist.
Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return base::PathError("lstat", path, errno);
  return std::string(buf);
}

// Puts the configuration key on the error, since the shared checks return messages such as "must
// be owned by root" that don't say which setting failed.
Error keyed(std::string_view key, const Error& err) { return base::Wrap(err, key); }

}  // namespace

// Compares text only, so both arguments must already be normalised. The character after the prefix
// must be a slash: with root "/opt/nb", "/opt/nb/x" is inside, while "/opt/nbx" has 'x' at index 7
// and is outside. Root "/" is handled first because it already ends in the slash that test looks
// for.
bool pathWithin(std::string_view root, std::string_view path) {
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

Status requireRootOwnedMode(const struct stat& st) {
  if (st.st_uid != 0) return base::New("must be owned by root");
  // 0022 covers the write bits of group and other: mode 0755 gives 0 and passes, 0775 gives 0020
  // and is refused.
  if (st.st_mode & 0022) return base::New("must not be writable by group or other");
  return {};
}

// Starts at the parent, so the item itself is left to the caller. For "/a/b/c" it checks "/a/b",
// "/a" and "/". The path must be absolute, because the loop succeeds only on reaching "/".
Status requireRootOwnedAncestors(const std::string& resolved) {
  std::string dir = base::DirName(resolved);
  for (;;) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return base::PathError("lstat", dir, errno);
    if (st.st_uid != 0 || (st.st_mode & 0022))
      return base::Errorf("folder {} must be owned by root and not writable by group or other", dir);
    if (dir == "/") return {};
    dir = base::DirName(dir);
  }
}

Result<std::string> configWithinRoot(const std::string& configPath, const std::string& allowedRoot) {
  // Failures to normalise or resolve either path share this one message, so the caller doesn't
  // learn which step failed.
  const Error outside = base::New("config path is outside allowed root");
  auto root = absClean(allowedRoot);
  if (!root) return outside;
  auto path = absClean(configPath);
  if (!path) return outside;
  auto resolvedRoot = resolve(*root);
  if (!resolvedRoot) return outside;
  // A missing file cannot be resolved: compare it as written and let the inspection report it.
  std::string candidate = *path;
  // An unresolved path is compared with the root as written, not with the resolved root, so that
  // both sides are in the same form. A resolved path is compared with the resolved root below,
  // which catches a link inside the root that points out of it.
  if (auto resolved = resolve(*path)) candidate = *resolved;
  else if (!pathWithin(*root, *path)) return outside;
  else return *path;
  if (!pathWithin(*resolvedRoot, candidate)) return outside;
  return candidate;
}

Status requireRootOwnedConfig(const std::string& path) {
  struct stat st{};
  // stat follows links, so type, owner and mode are those of the target; the folders checked
  // afterwards are likewise those of the resolved path.
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::New("config path is not a regular file");
  if (st.st_uid != 0) return base::New("helper config must be owned by root");
  if (st.st_mode & 0022) return base::New("helper config must not be writable by group or other");
  auto resolved = resolve(path);
  if (!resolved) return resolved.error();
  return requireRootOwnedAncestors(*resolved);
}

// Only the root has its links resolved; the path is compared as written. If the root "/tmp/x"
// resolves to "/private/tmp/x", then "/private/tmp/x/f" is accepted and "/tmp/x/f" is refused.
// Callers that want links followed must pass a resolved path, as trustedResolvedPath does.
Result<std::string> trustedPathWithinRoot(const std::string& path, const std::string& allowedRoot) {
  auto root = absClean(allowedRoot);
  if (!root) return root.error();
  auto resolvedRoot = resolve(*root);
  if (!resolvedRoot) return resolvedRoot.error();
  auto abs = absClean(path);
  if (!abs) return abs.error();
  if (!pathWithin(*resolvedRoot, *abs)) return base::New("path is outside allowed root");
  return *abs;
}

Result<std::string> trustedResolvedPath(const std::string& path, const std::string& allowedRoot) {
  // Refused up front, because realpath would otherwise resolve a relative path against the working
  // directory.
  if (!base::IsAbsPath(path)) return base::New("must be absolute");
  auto resolved = resolve(path);
  if (!resolved) return resolved.error();
  auto within = trustedPathWithinRoot(*resolved, allowedRoot);
  if (!within) return within.error();
  if (auto st = requireRootOwnedAncestors(*within); !st) return st.error();
  return *within;
}

Status requireTrustedDirectory(const std::string& path, const std::string& allowedRoot) {
  auto resolved = trustedResolvedPath(path, allowedRoot);
  if (!resolved) return resolved.error();
  struct stat st{};
  // The path is already resolved, so lstat describes the directory that a link in the original
  // path led to.
  if (::lstat(resolved->c_str(), &st) != 0) return base::PathError("lstat", *resolved, errno);
  if (!S_ISDIR(st.st_mode)) return base::New("must be a directory");
  return requireRootOwnedMode(st);
}

Status requireTrustedFile(const std::string& path, const std::string& allowedRoot, bool executable) {
  auto resolved = trustedResolvedPath(path, allowedRoot);
  if (!resolved) return resolved.error();
  struct stat st{};
  if (::lstat(resolved->c_str(), &st) != 0) return base::PathError("lstat", *resolved, errno);
  if (!S_ISREG(st.st_mode)) return base::New("must be a regular file");
  if (auto s = requireRootOwnedMode(st); !s) return s;
  // One execute bit of the three is enough: 0700 gives 0100 and passes, 0644 gives 0 and fails.
  if (executable && !(st.st_mode & 0111)) return base::New("must be executable");
  return {};
}

// The output file may not exist yet, so only its parent directory is inspected, and that directory
// must itself lie within the root.
Status requireTrustedOutputPath(const std::string& path, const std::string& allowedRoot) {
  if (!base::IsAbsPath(path)) return base::New("must be absolute");
  auto within = trustedPathWithinRoot(path, allowedRoot);
  if (!within) return within.error();
  return requireTrustedDirectory(base::DirName(*within), allowedRoot);
}

Status requireTrustedRuntime(const std::string& allowedRoot, const config::Config& cfg) {
  if (auto st = requireTrustedDirectory(cfg.Runtime.Dir, allowedRoot); !st) return keyed("runtime.dir", st.error());
  if (auto st = requireTrustedOutputPath(cfg.Mihomo.Config, allowedRoot); !st)
    return keyed("mihomo.config", st.error());
  return {};
}

Status requireTrustedStartInputs(const std::string& allowedRoot, const config::Config& cfg) {
  if (auto st = requireTrustedFile(cfg.Mihomo.Binary, allowedRoot, true); !st)
    return keyed("mihomo.binary", st.error());
  if (cfg.DHCP.Enabled) {
    if (auto st = requireTrustedFile(cfg.DHCP.Binary, allowedRoot, true); !st) return keyed("dhcp.binary", st.error());
  }
  return requireTrustedProfileInputs(allowedRoot, cfg);
}

// Here the mihomo configuration must already exist as a file, whereas requireTrustedRuntime checks
// only its folder. Clearing the DHCP flag and the device policy path in the copy makes the shared
// start check skip both; the caller's configuration is unchanged.
Status requireTrustedRestartInputs(const std::string& allowedRoot, const config::Config& cfg) {
  if (auto st = requireTrustedFile(cfg.Mihomo.Config, allowedRoot, false); !st)
    return keyed("mihomo.config", st.error());
  config::Config copy = cfg;
  copy.DHCP.Enabled = false;
  copy.DevicePolicy.File.clear();
  return requireTrustedStartInputs(allowedRoot, copy);
}

// Skips only the DHCP binary; a device policy file is still checked, unlike on restart. Note that
// the argument order is the reverse of its neighbours.
Status requireTrustedPreparedInputs(const config::Config& cfg, const std::string& allowedRoot) {
  config::Config copy = cfg;
  copy.DHCP.Enabled = false;
  return requireTrustedStartInputs(allowedRoot, copy);
}

// Empty profile and device policy paths count as not configured and are skipped. With Tailscale
// disabled, its state directory and key file are not looked at.
Status requireTrustedProfileInputs(const std::string& allowedRoot, const config::Config& cfg) {
  if (!cfg.Mihomo.Profile.empty()) {
    if (auto st = requireTrustedFile(cfg.Mihomo.Profile, allowedRoot, false); !st)
      return keyed("mihomo.profile", st.error());
  }
  if (!cfg.DevicePolicy.File.empty()) {
    if (auto st = requireTrustedFile(cfg.DevicePolicy.File, allowedRoot, false); !st)
      return keyed("device_policy.file", st.error());
  }
  if (!cfg.Tailscale.Enabled) return {};
  const std::string& stateDir = cfg.Tailscale.StateDir;
  if (auto w = trustedPathWithinRoot(stateDir, allowedRoot); !w) return keyed("tailscale.state_dir", w.error());
  struct stat st{};
  if (::stat(stateDir.c_str(), &st) != 0) {
    // Saved at once, because building the error strings may call functions that change errno.
    int e = errno;
    if (e != ENOENT) return keyed("tailscale.state_dir", base::PathError("stat", stateDir, e));
    // A state directory that doesn't exist yet is accepted if its parent passes the full directory
    // check.
    if (auto s = requireTrustedDirectory(base::DirName(base::CleanPath(stateDir)), allowedRoot); !s)
      return keyed("tailscale.state_dir parent", s.error());
  } else {
    if (!S_ISDIR(st.st_mode)) return base::New("tailscale.state_dir: must be a directory");
    if (auto s = requireRootOwnedMode(st); !s) return keyed("tailscale.state_dir", s.error());
  }
  const std::string& keyFile = cfg.Tailscale.AuthKeyFile;
  if (keyFile.empty()) return {};
  struct stat kst{};
  if (::stat(keyFile.c_str(), &kst) != 0) {
    int e = errno;
    // A missing key file is accepted; any other stat failure is reported, and a file that exists
    // must pass the full file check.
    if (e == ENOENT) return {};
    return keyed("tailscale.auth_key_file", base::PathError("stat", keyFile, e));
  }
  if (auto s = requireTrustedFile(keyFile, allowedRoot, false); !s) return keyed("tailscale.auth_key_file", s.error());
  return {};
}

ServiceInterfaceFunc defaultServiceInterface() {
  return [](const Context& ctx, std::string_view service) { return macosnetwork::ServiceInterface(ctx, service); };
}

// The requested interface must match the configured one and also be the one the lookup reports for
// the service. The blank test comes first so that an empty name can't match an empty configured
// interface, and a mismatch returns before the lookup runs.
Status validateHelperNetworkTarget(const Context& ctx, const config::Config& cfg, const std::string& service,
                                   const std::string& interfaceName, const ServiceInterfaceFunc& lookup) {
  if (base::IsBlank(interfaceName) || interfaceName != cfg.Gateway.Interface)
    return base::New("network interface does not match configured gateway interface");
  auto device = lookup(ctx, service);
  if (!device) return device.error();
  if (*device != interfaceName)
    return base::Errorf("network service {} uses {}, not configured interface {}", base::Quote(service), *device,
                        interfaceName);
  return {};
}

Status validateHelperDHCPProbe(const config::Config& cfg, const std::string& interfaceName) {
  if (base::IsBlank(interfaceName) || interfaceName != cfg.Gateway.Interface)
    return base::New("DHCP probe interface does not match configured gateway interface");
  return {};
}

// Target and LAN address are matched to the configuration first; ValidateManual then judges the
// remaining settings and its result is returned unchanged.
Status validateHelperManualNetwork(const Context& ctx, const config::Config& cfg,
                                   const macosnetwork::ManualConfig& manual, const ServiceInterfaceFunc& lookup) {
  if (auto st = validateHelperNetworkTarget(ctx, cfg, manual.NetworkService, manual.Interface, lookup); !st) return st;
  if (manual.IPv4 != cfg.Gateway.LANIP) return base::New("manual IPv4 does not match configured gateway LAN IP");
  return macosnetwork::ValidateManual(manual);
}

}  // namespace nimbrel::helper
