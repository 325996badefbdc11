// Configuration transactions: the privileged edits of the files beside the gateway configuration
// (an imported profile, the device policy file, the editable network settings), each run under the
// gateway lifecycle lock with a revision check, a validation in a throw-away runtime folder and atomic
// replacement of every file it writes. A profile applied to a running gateway reloads it; when that
// reload fails the configuration is written back and the previous gateway brought back as far as
// possible (restorePreviousGateway), and the outcome travels as a ConfigurationRollback.
//
// DirectRunner's Apply* methods are the entry points; what is declared here is for them and for tests.
// Nothing here keeps state; every function may run on any thread, serialised by the lifecycle lock.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

// The operations through which a transaction touches the gateway. All expect the caller to hold the
// lifecycle lock already.
struct profileApplyDeps {
  std::function<int()> geteuid;
  std::function<Status(const config::Config&)> validate;
  // A runtime state record of the current boot exists. A record left from an earlier boot is not a
  // running gateway (the status says "stopped" for it too), so it does not count.
  std::function<Result<bool>(const config::Config&)> stateExists;
  std::function<Status(const Context&, const config::Config&)> reload;
  std::function<Status(const Context&, const config::Config&)> start;
  std::function<Result<gateway::Status>(const Context&, const config::Config&)> status;
  // Replaces a file whole (temporary file, fsync, rename, folder fsync). Tests make it fail.
  std::function<Status(const std::string& path, std::string_view data, mode_t mode)> writeFile;
  // Called with a step name before each write of a transaction; tests use it to stop there.
  std::function<void(std::string_view step)> checkpoint;
};
profileApplyDeps defaultLockedProfileApplyDeps();

// Replaces a file of the transaction whole, keeping the owner, group and mode of the file it replaces
// (a new file gets 0640), through deps.writeFile when a test set it.
Status writeTransactionFile(const profileApplyDeps& deps, const std::string& path, std::string_view data);
// Tells deps.checkpoint, when set, that the transaction is about to take `step`.
void passCheckpoint(const profileApplyDeps& deps, std::string_view step);

// What a configuration transaction starts from: the file's bytes (written back on a rollback), its
// reading, and whether a gateway of this boot runs.
struct transactionStart {
  std::string saved;
  config::Config previous;
  bool wasRunning = false;
};
Result<transactionStart> loadTransactionStart(const std::string& configPath, const profileApplyDeps& deps);

// The candidate check: the gateway's own validation, run in a temporary ".profile-validation-*"
// folder inside runtime.dir that is removed afterwards.
Status validateProfileCandidate(const config::Config& cfg);

bool validProfileCompositionDigest(std::string_view value);

struct fileSnapshot {
  bool exists = false;
  std::string data;
  mode_t mode = 0;
};
Result<fileSnapshot> snapshotFile(const std::string& path);
Status restoreFile(const std::string& path, const fileSnapshot& snapshot);

// "imported-profile-<16 hex>.yaml" in the "data" folder beside the configuration file.
std::string importedProfilePath(const std::string& configPath, std::string_view payload);

// Takes the lifecycle lock of the configuration's runtime folder (never waiting), checks that
// runtime.dir did not change meanwhile, optionally stops a prepared proxy core, and runs body.
Status withConfigurationLock(const std::string& configPath, bool releasePrepared, const std::function<Status()>& body);

Outcome<ProfileApplyResult> applyProfile(const Context& ctx, const std::string& configPath,
                                         const std::string& revision, const std::string& payload,
                                         const std::string& sourceDigest, const std::string& overlayDigest,
                                         const profileApplyDeps& deps);
Outcome<std::string> applyDevicePolicy(const Context& ctx, const std::string& configPath, const std::string& revision,
                                       const std::string& payload, const profileApplyDeps& deps);

Error configurationApplyRollbackError(std::string_view kind, std::string_view restored, const Error& reloadErr,
                                      const Error& rollbackErr, const ConfigurationRollback& rollback,
                                      const Error& restartErr);
Error profileApplyRollbackError(const Error& reloadErr, const Error& rollbackErr, const Error& restartErr,
                                const ConfigurationRollback& rollback);

// ---- Reload recovery ----

// One word for a gateway status: "running", "stopped", "degraded" or "unknown".
std::string reloadGatewayState(const Result<gateway::Status>& status);

struct restoreResult {
  ConfigurationRollback rollback;
  Error err;
};
// Brings the previous gateway back after a failed reload; never fails as a whole. The caller holds
// the lifecycle lock. The restart runs under its own 90 s limit, whatever the caller's cancellation.
restoreResult restorePreviousGateway(const Context& ctx, const config::Config& previous, bool configRestored,
                                     const Error& reloadErr, const profileApplyDeps& deps);

}  // namespace nimbrel::controlapi
