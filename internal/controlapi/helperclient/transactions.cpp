/*
 * Replaces the proxy profile or the device policy of a gateway installation as a transaction:
 * check the caller's revision, validate a candidate in a throwaway folder, then write the live
 * file. A profile change is also reloaded into a running gateway, and a failed reload puts the
 * saved configuration back and tries to recover the previous gateway. The apply functions do not
 * take the lifecycle lock themselves; withConfigurationLock takes it and runs a body under it, and
 * the default callbacks use the gateway's Locked operations. Effects such as reload, start and
 * status go through profileApplyDeps, so they can be replaced.
 */
#include "internal/controlapi/helperclient/transactions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/profile_source.h"
#include "internal/device/bundle.h"
#include "internal/device/policy.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/custom_dns_checks.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/mihomo/core/supervisor.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

namespace fs = std::filesystem;

// 10 << 20 is 10485760 bytes. The checks refuse only larger payloads, so exactly 10 MiB is
// accepted.
constexpr size_t kMaxPayload = size_t{10} << 20;
// The mode for a file that does not exist yet; an existing one keeps its own mode in
// writeTransactionFile.
constexpr mode_t kConfigMode = 0640;
const char* kHelperRequired = "privileged helper is required";

// A folder made with mkdtemp and removed with everything in it when the holder leaves scope.
class tempFolder {
 public:
  // Creates the parent first, because mkdtemp does not. mkdtemp overwrites the six X characters in
  // place, so the template has to be a writable string that ends in them.
  static Result<tempFolder> Make(const std::string& parent, std::string_view prefix) {
    if (auto st = base::MkdirAll(parent, 0755); !st) return st.error();
    std::string tmpl = (fs::path(parent) / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return base::PathError("mkdirtemp", tmpl, errno);
    tempFolder t;
    t.path_ = tmpl;
    return t;
  }
  tempFolder() = default;
  // Empties the source, so its destructor removes nothing. Otherwise moving the folder out of a
  // Result would delete it while the new holder still uses it.
  tempFolder(tempFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  tempFolder& operator=(tempFolder&&) = delete;
  ~tempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error code overload reports failures without a filesystem exception; a failed removal is
    // ignored and can leave the folder behind.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Validation folders left by a transaction that died (a killed helper) are nobody's once the lock is
// ours: no other transaction can be validating in them.
void removeStaleValidationFolders(const std::string& runtimeDir) {
  std::error_code ec;
  // If the folder cannot be opened, the iterator equals the end and the loop does not run, so a
  // missing runtime folder is no error.
  for (const auto& e : fs::directory_iterator(runtimeDir, ec)) {
    std::string name = e.path().filename().string();
    // These prefixes must match the ones given to tempFolder::Make in validateProfileCandidate and
    // applyDevicePolicy. A prefix changed in one place only would leave its folders uncollected.
    if (name.starts_with(".profile-validation-") || name.starts_with(".device-policy-validation-")) {
      std::error_code rec;
      fs::remove_all(e.path(), rec);
    }
  }
}

// The data folder sits beside the configuration: /a/config.yaml gives /a/data.
std::string dataDir(const std::string& configPath) {
  return (fs::path(configPath).parent_path() / "data").string();
}

// The validation copy: runtime.dir the temporary folder, the proxy core configuration inside it.
Status validateIn(config::Config cfg, const std::string& folder) {
  cfg.Runtime.Dir = folder;
  cfg.Mihomo.Config = (fs::path(folder) / "mihomo.yaml").string();
  // Built after both fields are redirected, so paths derived from runtime.dir point into the
  // temporary folder and not at the live one.
  mihomo::Manager m(cfg, runtime::NewPaths(cfg));
  return m.ValidateConfig();
}

}  // namespace

Status writeTransactionFile(const profileApplyDeps& deps, const std::string& path, std::string_view data) {
  // The control service reads these files as a member of their group, so a rewrite leaves their
  // owner, group and mode as the installation made them.
  mode_t mode = NIMBREL_TRY(base::FileModeOr(path, kConfigMode));
  // An injected writer replaces the atomic write entirely, but receives the same mode the real one
  // would.
  if (deps.writeFile) return deps.writeFile(path, data, mode);
  return base::ReplaceFileAtomic(path, data, mode);
}

// Signals that the named step is about to begin. The callback is optional.
void passCheckpoint(const profileApplyDeps& deps, std::string_view step) {
  if (deps.checkpoint) deps.checkpoint(step);
}

// Keeps the configuration twice: the raw bytes, to be written back exactly, and the parsed form,
// to restart and inspect the old gateway. Whether it was running is asked before anything changes,
// since that decides if a reload is needed.
Result<transactionStart> loadTransactionStart(const std::string& configPath, const profileApplyDeps& deps) {
  transactionStart start;
  start.saved = NIMBREL_TRY(base::ReadFile(configPath));
  start.previous = NIMBREL_TRY(config::Load(configPath));
  start.wasRunning = NIMBREL_TRY(deps.stateExists(start.previous));
  return start;
}

// Works on a copy, so the candidate that is later rendered does not pick up what the preparation
// adds. The temporary folder lives until the validation result has been produced, then goes on
// return.
Status validateProfileCandidate(const config::Config& cfg) {
  config::Config prepared = cfg;
  if (auto st = config::PrepareDevicePolicy(prepared); !st) return st;
  auto tmp = tempFolder::Make(prepared.Runtime.Dir, ".profile-validation-");
  if (!tmp) return tmp.error();
  return validateIn(std::move(prepared), tmp->path());
}

// The writer and the checkpoint callback are not set here, so files are written atomically and
// checkpoints do nothing.
profileApplyDeps defaultLockedProfileApplyDeps() {
  profileApplyDeps d;
  d.geteuid = [] { return int(::geteuid()); };
  d.validate = validateProfileCandidate;
  d.stateExists = [](const config::Config& cfg) -> Result<bool> {
    auto loaded = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
    if (!loaded) return loaded.error();
    // No state file means no gateway, which is an answer and not an error.
    if (!loaded->found) return false;
    auto boot = runtime::CurrentBootSession();
    if (!boot) return base::Wrap(boot.error(), "determine current boot session");
    // A state file can outlive a restart of the machine. One written under an earlier boot session
    // therefore does not count as a running gateway.
    return loaded->state.BelongsToBoot(*boot);
  };
  d.reload = [](const Context& ctx, const config::Config& cfg) { return gateway::New(cfg).ReloadLocked(ctx); };
  d.start = [](const Context& ctx, const config::Config& cfg) { return gateway::New(cfg).StartLocked(ctx); };
  d.status = [](const Context& ctx, const config::Config& cfg) { return gateway::New(cfg).Status(ctx); };
  return d;
}

// Accepts exactly 64 lowercase hex digits. Uppercase is refused, so one digest has one spelling
// and plain string comparison is enough.
bool validProfileCompositionDigest(std::string_view value) {
  if (value.size() != 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<fileSnapshot> snapshotFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is a valid snapshot with exists left false, which restoreFile later turns
    // into a removal. Other failures are returned, as they say nothing about whether the file
    // exists.
    if (errno == ENOENT) return fileSnapshot{};
    return base::PathError("stat", path, errno);
  }
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  return fileSnapshot{true, std::move(*data), mode_t(st.st_mode & 0777)};
}

// Returns the path to its recorded state, bytes and mode, or removes it if it was absent. A file
// already gone counts as removed, so repeating the call does no harm.
Status restoreFile(const std::string& path, const fileSnapshot& snapshot) {
  if (snapshot.exists) return base::ReplaceFileAtomic(path, snapshot.data, snapshot.mode);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return Status();
}

// The name comes from the content: the first 16 hex digits of the payload's SHA-256. Importing the
// same payload again gives the same path, while a different one gets a new file and leaves the
// profile in current use alone.
std::string importedProfilePath(const std::string& configPath, std::string_view payload) {
  std::string digest = base::Sha256Hex(payload);
  return (fs::path(dataDir(configPath)) / ("imported-profile-" + digest.substr(0, 16) + ".yaml")).string();
}

// The lock is chosen from a configuration that has to be read before the lock is held. It is read
// again once the lock is ours, because another update may have finished during the wait.
Status withConfigurationLock(const std::string& configPath, bool releasePrepared, const std::function<Status()>& body) {
  auto first = config::LoadRecovery(configPath);
  if (!first) return first.error();
  return runtime::WithLifecycleLock(*first, [&]() -> Status {
    auto again = config::LoadRecovery(configPath);
    if (!again) return again.error();
    // A changed runtime.dir means the lock we hold was taken for the old folder, so going on would
    // not exclude work in the new one. Both paths are cleaned first, so a different spelling of
    // the same folder is no change.
    if (base::CleanPath(again->Runtime.Dir) != base::CleanPath(first->Runtime.Dir))
      return base::New("runtime.dir changed while configuration update was waiting; retry the update");
    if (releasePrepared) {
      if (auto st = mihomo::StopPreparedLocked(*again); !st)
        return base::Wrap(st.error(), "release prepared engine before configuration update");
    }
    // Runs only after runtime.dir is confirmed, since the lock is what proves that these folders
    // have no user.
    removeStaleValidationFolders(again->Runtime.Dir);
    return body();
  });
}

// Builds one message from up to three errors, for example "apply profile reload failed: X;
// previous config restored; previous running gateway preserved or restored". The reload error
// remains the wrapped cause.
Error configurationApplyRollbackError(std::string_view kind, std::string_view restored, const Error& reloadErr,
                                      const Error& rollbackErr, const ConfigurationRollback& rollback,
                                      const Error& restartErr) {
  std::string tail;
  if (rollbackErr) tail += "; restore previous config failed: " + rollbackErr.Message();
  else tail += "; previous " + std::string(restored) + " restored";
  // A restart failure is named ahead of the gateway state. Without one, anything short of ready
  // reports the state word, such as "degraded".
  if (restartErr) tail += "; restart previous gateway failed: " + restartErr.Message();
  else if (rollback.PreviousGatewayReady) tail += "; previous running gateway preserved or restored";
  else tail += "; gateway recovery requires attention: " + rollback.GatewayState;
  return base::WrapWithMessage(reloadErr, fmt::format("apply {} reload failed: {}{}", kind, reloadErr.Message(), tail));
}

Error profileApplyRollbackError(const Error& reloadErr, const Error& rollbackErr, const Error& restartErr,
                                const ConfigurationRollback& rollback) {
  return configurationApplyRollbackError("profile", "config", reloadErr, rollbackErr, rollback, restartErr);
}

// The order carries the guarantees. Checks on the request come before any write, the profile is
// written before validation because the candidate refers to it by path, and the configuration is
// replaced only once validation and rendering succeed. Failures between the two writes remove a
// newly added profile.
Outcome<ProfileApplyResult> applyProfile(const Context& ctx, const std::string& configPath,
                                         const std::string& revision, const std::string& payload,
                                         const std::string& sourceDigest, const std::string& overlayDigest,
                                         const profileApplyDeps& deps) {
  using R = Outcome<ProfileApplyResult>;
  gateway::ReportProgress(ctx, gateway::phase::kPreparingConfig);
  if (deps.geteuid() != 0) return R{{}, base::New(kHelperRequired)};
  if (payload.empty() || payload.size() > kMaxPayload)
    return R{{}, base::New("profile payload must be between 1 byte and 10 MiB")};
  // The revision is compared with the configuration on disk now, so an edit made since the caller
  // read it is not overwritten. The separate test for empty keeps a blank revision from ever
  // counting as a match.
  if (revision.empty() || revision != configRevision(configPath)) return R{{}, base::New("config revision conflict")};
  if (!validProfileCompositionDigest(sourceDigest))
    return R{{}, base::New("source digest must be a lowercase SHA-256 digest")};
  // The overlay digest may be empty, unlike the source digest; if given, it must have the same
  // form.
  if (!overlayDigest.empty() && !validProfileCompositionDigest(overlayDigest))
    return R{{}, base::New("overlay digest must be a lowercase SHA-256 digest")};
  auto inspected = inspectMihomoProfileSource(payload);
  if (!inspected) return R{{}, inspected.error()};
  if (auto st = checkReservedSourceNames(inspected->Proxies, inspected->ProxyGroups, inspected->RuleProviders); !st)
    return R{{}, st.error()};

  auto start = loadTransactionStart(configPath, deps);
  if (!start) return R{{}, start.error()};
  const auto& [saved, previous, wasRunning] = *start;

  const std::string profilePath = importedProfilePath(configPath, payload);
  auto before = snapshotFile(profilePath);
  if (!before) return R{{}, before.error()};
  // If the same payload was imported before, its file may be the one the current configuration
  // uses. Cleanup must then leave it, hence this flag.
  const bool profileExisted = before->exists;
  auto dropNewProfile = [&] {
    if (!profileExisted) (void)::unlink(profilePath.c_str());
  };

  passCheckpoint(deps, "write_profile");
  if (auto st = base::MkdirAll(dataDir(configPath), 0700); !st) return R{{}, st.error()};
  if (auto st = writeTransactionFile(deps, profilePath, payload); !st) return R{{}, st.error()};

  config::Config candidate = previous;
  candidate.Mihomo.ProfileMode = "imported";
  candidate.Mihomo.Profile = profilePath;
  candidate.Mihomo.ProfileSourceDigest = sourceDigest;
  candidate.Mihomo.ProfileOverlayDigest = overlayDigest;

  auto customDNS = mihomo::CustomDNSFromProfile(payload);
  if (!customDNS) {
    dropNewProfile();
    return R{{}, customDNS.error()};
  }
  // Recorded from the same payload as the profile path, so the digest and the file it describes
  // change together.
  candidate.Mihomo.ProfileCustomDNSDigest = mihomo::CustomDNSDigest(*customDNS);
  if (auto st = mihomo::ValidateCustomDNSCandidate(payload, candidate); !st) {
    dropNewProfile();
    return R{{}, st.error()};
  }

  gateway::ReportProgress(ctx, gateway::phase::kValidatingConfig);
  // Nothing has touched the live configuration yet, so dropping the new profile is the whole undo.
  if (auto st = deps.validate(candidate); !st) {
    dropNewProfile();
    return R{{}, st.error()};
  }

  gateway::ReportProgress(ctx, gateway::phase::kSavingConfig);
  passCheckpoint(deps, "write_config");
  auto rendered = config::Render(candidate);
  if (!rendered) {
    dropNewProfile();
    return R{{}, rendered.error()};
  }
  if (auto st = writeTransactionFile(deps, configPath, *rendered); !st) {
    dropNewProfile();
    return R{{}, st.error()};
  }
  ProfileApplyResult result;
  // Hashes the very bytes that were written, so the caller can use the result as the revision of
  // its next update.
  result.Revision = base::Sha256Hex(*rendered);
  // With no gateway running there is nothing to reload, and the save is complete.
  if (!wasRunning) return R{result, Error()};

  passCheckpoint(deps, "reload");
  Error reloadErr = deps.reload(ctx, candidate).error();
  if (!reloadErr) {
    result.Reloaded = true;
    return R{result, Error()};
  }

  gateway::ReportProgress(ctx, "restoring_config");
  passCheckpoint(deps, "restore_config");
  // Writes back the original bytes and not a rendering of the parsed form, so the caller's old
  // revision matches the file again.
  Error writeBackErr = writeTransactionFile(deps, configPath, saved).error();
  auto restored = restorePreviousGateway(ctx, previous, !writeBackErr, reloadErr, deps);
  const auto& rb = restored.rollback;
  // The new profile is removed only when nothing should still need it: the previous gateway is
  // ready, or the old configuration is back and the gateway is stopped. In an unknown or degraded
  // state the file stays, because a running core or the configuration on disk may still refer to
  // it.
  if (rb.PreviousGatewayReady || (rb.ConfigRestored && rb.GatewayState == "stopped")) dropNewProfile();
  return R{ProfileApplyResult{"", false, rb}, profileApplyRollbackError(reloadErr, writeBackErr, restored.err, rb)};
}

// Validates and replaces the policy file but does not reload the gateway. Of the callbacks it uses
// only the user id, the checkpoint and the writer; validation goes straight through validateIn.
Outcome<std::string> applyDevicePolicy(const Context& ctx, const std::string& configPath, const std::string& revision,
                                       const std::string& payload, const profileApplyDeps& deps) {
  using R = Outcome<std::string>;
  gateway::ReportProgress(ctx, "validating_device_policy");
  if (deps.geteuid() != 0) return R{{}, base::New(kHelperRequired)};
  if (payload.empty() || payload.size() > kMaxPayload)
    return R{{}, base::New("device policy payload must be between 1 byte and 10 MiB")};
  auto cfg = config::LoadRuntime(configPath);
  if (!cfg) return R{{}, cfg.error()};
  if (cfg->DevicePolicy.File.empty()) return R{{}, base::New("device_policy.file is not configured")};
  auto current = device::LoadPolicyBundle(cfg->DevicePolicy.File);
  if (!current) return R{{}, current.error()};
  // The revision here is the digest of the current policy bundle, not that of the configuration
  // file.
  if (revision.empty() || revision != current->Digest) return R{{}, base::New("device policy revision conflict")};
  auto set = device::DecodePolicySet(payload);
  if (!set) return R{{}, set.error()};
  if (auto st = config::ValidateDevicePolicyCandidate(*cfg, *set); !st) return R{{}, st.error()};
  auto scope = cfg->LANScope();
  if (!scope) return R{{}, scope.error()};
  auto bundle = device::CompilePolicyBundleForLAN(*set, *scope, cfg->Gateway.Mode == "same_lan");
  if (!bundle) return R{{}, bundle.error()};
  // The decoded policy is encoded afresh, and this text is both validated and saved. The file can
  // therefore differ in layout from the payload.
  const std::string formatted = base::EncodeFile(device::ToJson(*set));

  auto tmp = tempFolder::Make(cfg->Runtime.Dir, ".device-policy-validation-");
  if (!tmp) return R{{}, tmp.error()};
  const std::string tmpPolicy = (fs::path(tmp->path()) / "device-policy.json").string();
  if (auto st = base::WriteFileAtomic(tmpPolicy, formatted, kConfigMode); !st) return R{{}, st.error()};
  config::Config check = *cfg;
  // File and bundle are switched together on a copy, so the check does not mix the new policy with
  // the compiled form of the old one. The live file stays as it is until the final write.
  check.DevicePolicy.File = tmpPolicy;
  check.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(*bundle);
  if (auto st = config::PrepareDevicePolicy(check); !st) return R{{}, st.error()};
  gateway::ReportProgress(ctx, gateway::phase::kValidatingConfig);
  if (auto st = validateIn(std::move(check), tmp->path()); !st) return R{{}, st.error()};

  gateway::ReportProgress(ctx, gateway::phase::kSavingConfig);
  passCheckpoint(deps, "write_device_policy");
  if (auto st = writeTransactionFile(deps, cfg->DevicePolicy.File, formatted); !st) return R{{}, st.error()};
  // Returns the digest of the new bundle, the same kind of value that the next call is checked
  // against.
  return R{bundle->Digest, Error()};
}

// ---- Reload recovery ----

std::string reloadGatewayState(const Result<gateway::Status>& status) {
  if (!status || status->Gateway.empty() || status->RuntimeState.empty()) return "unknown";
  const auto& s = *status;
  if (s.Gateway == "stopped" && s.RuntimeState == "none") return "stopped";
  const bool active = s.Gateway == "running" && s.RuntimeState == "active";
  if (active && !s.MihomoError.empty()) return "unknown";
  if (active && (s.TUN == "unknown" || s.Forwarding == "unknown")) return "unknown";
  // IPv4 takeover must be ready, while IPv6 takeover only must not have failed, so an empty IPv6
  // value still passes.
  if (active && s.TUNError.empty() && (s.TUN == "ready" || s.TUN == "disabled") && s.IPv4Takeover == "ready" &&
      s.IPv6Takeover != "failed")
    return "running";
  return "degraded";
}

restoreResult restorePreviousGateway(const Context& ctx, const config::Config& previous, bool configRestored,
                                     const Error& reloadErr, const profileApplyDeps& deps) {
  restoreResult out;
  out.rollback.ConfigRestored = configRestored;
  out.rollback.GatewayState = "unknown";
  bool previousPreserved = true;
  // A reload that failed in its start phase had already stopped the old gateway, so the old one
  // cannot be called preserved. Other failures leave the assumption standing until the checks
  // below.
  if (const auto* re = base::As<gateway::ReloadError>(reloadErr); re && re->Phase == gateway::kReloadPhaseStart)
    previousPreserved = false;

  // Recovery is detached from the caller's cancellation, because a caller that gave up would
  // otherwise leave the gateway down. The 90 second limit bounds it instead.
  auto [recovery, cancelRecovery] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(90));
  // Without the old configuration on disk no restart is tried: the gateway would run on settings
  // that differ from the file.
  if (configRestored) {
    auto exists = deps.stateExists(previous);
    if (!exists) {
      out.err = base::Wrap(exists.error(), "inspect gateway after failed reload");
    } else if (!*exists) {
      out.rollback.RestartAttempted = true;
      out.err = deps.start(recovery, previous).error();
      // A successful start makes up for the earlier stop. If state still exists no start is tried,
      // and after a start phase failure the gateway then stays marked as not preserved.
      previousPreserved = !out.err;
    }
  }
  // The status query gets 3 seconds at most, and less if the recovery time is nearly used up.
  auto [statusCtx, cancelStatus] = base::WithTimeout(recovery, std::chrono::seconds(3));
  auto status = deps.status(statusCtx, previous);
  out.rollback.GatewayState = reloadGatewayState(status);
  // Ready requires every part: the file restored, the old gateway preserved or restarted, no error
  // so far and a "running" status. A failed status query reads as "unknown" and so rules it out as
  // well.
  out.rollback.PreviousGatewayReady =
      configRestored && previousPreserved && !out.err && out.rollback.GatewayState == "running";
  // Joined and not assigned, so an earlier inspection or start error is kept next to this one.
  if (!status) out.err = base::Join({out.err, base::Wrap(status.error(), "inspect final gateway health")});
  cancelStatus();
  cancelRecovery();
  return out;
}

}  // namespace nimbrel::controlapi
