// The root helper's server: start-up clean-up, the socket, the accept loop and the shutdown.
//
// Who may connect is decided by the socket file's owner, group and mode alone. The socket never
// exists at its final path with a wider mode than its final one: it is bound inside a fresh
// root-only folder beside its final path, given its group and mode 0660 there, and only then renamed
// into place. The folder must be root's and writable by nobody else, so a stale file at the path
// can only be root's own leftover and is removed (a folder there stops the start-up). One thread
// serves each connection and is joined as soon as the connection ends; past a cap, or when no thread
// can be made, a new connection is closed at once. At shutdown the holds end at once and the server
// waits for running actions to write their replies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/helperclient/sleep_prevention.h"
#include "internal/helper/handler.h"
#include "internal/helper/policy_leases.h"
#include "internal/helper/sleep_leases.h"

namespace nimbrel::helper {

inline constexpr std::string_view kDefaultAllowedConfigRoot = "/Library/Application Support/Nimbrel";
inline constexpr std::string_view kDefaultSocketGroup = "admin";
inline constexpr std::string_view kSleepPreventionMarker = "sleep-prevention-owned";
// Well above what the control service opens at once (one action, a few holds and sleep leases).
inline constexpr size_t kMaxHelperConnections = 256;

struct helperServerDeps {
  std::function<int()> geteuid;
  helperHandlerDeps handler;
  controlapi::PmsetFunc pmset;
  std::function<base::Status(const config::Config&)> stopPrepared;
  // Called once the socket is listening at its final path (tests wait for it).
  std::function<void()> ready;
  // Connections served at once; 0 means kMaxHelperConnections.
  int maxConnections = 0;
  // How often the installed gateway's runtime logs are checked against their cap; 0 means a minute.
  std::chrono::milliseconds logCheckInterval{0};
};
helperServerDeps defaultHelperServerDeps();

// The whole server; returns when the context ends (no error) or on a start-up or accept failure.
base::Status ServeHelper(const Context& ctx, const std::string& socketPath, const std::string& allowedRoot,
                         const std::string& socketGroup, const helperServerDeps& deps = defaultHelperServerDeps());

// The part after the root check and the lease managers' construction.
base::Status serveHelper(const Context& ctx, const std::string& socketPath, const std::string& allowedRoot,
                         const std::string& socketGroup, systemSleepLeaseManager* sleepManager,
                         helperPolicyLeases* policyManager,
                         const std::function<base::Status(const std::string&)>& reconcilePrepared,
                         const helperServerDeps& deps);

// Rotates the installed gateway's runtime logs past their cap, once its configuration passes the
// same checks as an action's.
base::Status keepInstalledRuntimeLogsBounded(const std::string& allowedRoot, const helperHandlerDeps& deps);

// Stops a prepared proxy core that an earlier run left for the installed configuration.
base::Status reconcilePreparedPolicyEngine(const std::string& allowedRoot, const helperHandlerDeps& deps,
                                           const std::function<base::Status(const config::Config&)>& stopPrepared);

// The socket's folder must be a folder (not a link) owned by root and not writable by group or other,
// and so must every folder above it.
base::Status requireTrustedSocketFolder(const std::string& dir);

// Binds a Unix stream socket at `path` as described above and listens; the listening descriptor.
base::Result<int> listenHelperSocket(const std::string& path, const std::string& socketGroup);

}  // namespace nimbrel::helper
