// Reload (prove the new configuration in a throw-away runtime folder, then stop and start) and the
// restart of the proxy core alone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/load.h"
#include "internal/gateway/bindings.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"

namespace nimbrel::gateway {

// Validation has its own wording because the old gateway is still running at that point. A failed
// start says that the gateway was already stopped, as in "reload start failed after gateway stop:
// boom".
std::string ReloadError::Message() const {
  std::string label;
  if (Phase == kReloadPhaseValidation) {
    label = "reload candidate validation failed";
  } else {
    label = "reload " + Phase + " failed";
    if (Phase == kReloadPhaseStart) label += " after gateway stop";
  }
  return label + ": " + Err.Message();
}

// The text is built before re is moved into the payload. With the cause passed along as well,
// base::As finds the ReloadError and base::Is still finds the original error.
Error NewReloadError(std::string_view phase, const Error& cause) {
  ReloadError re{.Phase = std::string(phase), .Err = cause};
  std::string text = re.Message();
  return base::WithPayload(std::move(text), std::move(re), cause);
}

namespace {

// Both refusals are shared by reload and restartMihomo.
const char* kNotRunning = "gateway is not running; run start instead";
const char* kInterrupted =
    "gateway runtime was interrupted by a system reboot; run stop to clean the interrupted runtime, then start the "
    "gateway";

// Removes the folder and everything below it when it goes out of scope.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    // The error code overload is needed here: the other one may throw, and an exception leaving a
    // destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// Refuses first, while nothing has been touched: no root, no record, a record from another boot,
// or a process that is down. Then it validates a candidate, stops the gateway and starts it again.
// The first two groups of checks leave the running gateway alone; from the stop on, an error is
// returned without bringing the old configuration back.
base::Status Manager::reload(const Context& ctx) const {
  ReportProgress(ctx, phase::kCheckingRuntime);
  gatewayDeps d = gatewayDepsRecord();
  if (d.geteuid() != 0) return base::New("reload requires sudo/root privileges");
  runtime::LoadedState loaded = NIMBREL_TRY(d.loadState(paths.StateFile));
  if (!loaded.found) return base::New(kNotRunning);
  const runtime::State& state = loaded.state;
  runtime::BootSession boot = NIMBREL_TRY_WRAP(currentBoot(d), "determine current boot session");
  // Pids recorded before a reboot say nothing about the processes of this boot, so they are not
  // looked up.
  if (!state.BelongsToBoot(boot)) return base::New(kInterrupted);

  // The running core was started with the recorded settings, which may differ from cfg by now, so
  // it is looked up with those.
  config::Config applied = appliedConfigFromState(cfg, state);
  Ptr<dhcpService> dhcp = d.newDHCP(cfg, paths);
  Ptr<mihomoService> mihomo = d.newMihomo(applied, runtime::NewPaths(applied));
  bool dnsmasqUp = trackedProcessRunning(d, static_cast<int>(state.PIDDNSMasq), state.DNSMasqProcessFingerprint,
                                         [&](int pid) { return dhcp->Running(pid); });
  bool coreUp = trackedProcessRunning(d, static_cast<int>(state.PIDMihomo), state.MihomoProcessFingerprint,
                                      [&](int pid) { return mihomo->Running(pid); });
  if (!dnsmasqUp || !coreUp) return base::New("gateway is degraded; reload requires both DHCP/DNS and mihomo to be running");
  if (state.IPv6PacketEffective) {
    // ipv6Packet builds the broker from its Manager's own configuration and paths, so a copy
    // carries the applied ones.
    Manager am = *this;
    am.cfg = applied;
    am.paths = runtime::NewPaths(applied);
    Ptr<ipv6PacketService> broker = am.ipv6Packet(d);
    if (!trackedProcessRunning(d, static_cast<int>(state.PIDIPv6Packet), state.IPv6PacketFingerprint,
                               [&](int pid) { return broker->Running(pid); })) {
      return base::New("gateway is degraded; reload requires the IPv6 packet broker to be running");
    }
  }

  // The candidate and the start render the same profile; its parse is made once for both.
  std::shared_ptr<void> parses = reuseImportedProfileParses();
  // Validation must come before the stop, as a rejected candidate then costs no downtime. Each
  // failure is wrapped with its phase so that a caller can tell whether the gateway was already
  // being taken down.
  if (base::Status s = validateReloadCandidate(ctx); !s.ok()) return NewReloadError(kReloadPhaseValidation, s.error());
  if (base::Status s = stop(ctx); !s.ok()) return NewReloadError(kReloadPhaseStop, s.error());
  if (base::Status s = startWithCommit(ctx, nullptr); !s.ok()) return NewReloadError(kReloadPhaseStart, s.error());
  return {};
}

// Works on a copy of the Manager whose runtime folder and core configuration are redirected to a
// temporary folder. The files written below land there and not over those the running gateway
// uses.
base::Status Manager::validateReloadCandidate(const Context& ctx) const {
  ReportProgress(ctx, phase::kValidatingNetwork);
  // The temporary folder goes beside the runtime folder: for /a/run the parent is /a. The path is
  // cleaned first so that a trailing slash does not count.
  std::string parent = base::DirName(base::CleanPath(cfg.Runtime.Dir));
  NIMBREL_TRY(base::MkdirAll(parent, 0755));
  std::string pattern = base::JoinPath({parent, ".nimbrel-reload-XXXXXX"});
  // mkdtemp replaces the X characters in place, so afterwards pattern holds the real name. TempDir
  // takes it over after success, so a failure here removes nothing.
  if (::mkdtemp(pattern.data()) == nullptr) return base::PathError("mkdirtemp", pattern, errno);
  TempDir tmp{pattern};

  Manager cand = *this;
  NIMBREL_TRY(config::PrepareDevicePolicy(cand.cfg));
  cand.cfg.Runtime.Dir = tmp.path;
  cand.cfg.Mihomo.Config = base::JoinPath({tmp.path, "mihomo.yaml"});
  NIMBREL_TRY(config::Validate(cand.cfg));
  // The copy still holds the live paths up to here; they must be derived again after Runtime.Dir
  // has changed and before any service is built.
  cand.paths = runtime::NewPaths(cand.cfg);
  gatewayDeps d = gatewayDepsRecord();
  cand.deps = d;

  (void)cand.resolveIPv6(d);
  NIMBREL_TRY(d.ensure(cand.paths));
  Ptr<dhcpService> dhcp = d.newDHCP(cand.cfg, cand.paths);
  Ptr<mihomoService> mihomo = d.newMihomo(cand.cfg, cand.paths);
  Ptr<pfService> pf = d.newPF(cand.cfg, cand.paths);
  Ptr<sysctlService> sysctl = d.newSysctl();
  NIMBREL_TRY(cand.preflight(*dhcp, *mihomo, *pf, *sysctl, d));

  ReportProgress(ctx, phase::kCheckingReservations);
  NIMBREL_TRY(cand.checkReservationConflicts(d));

  ReportProgress(ctx, phase::kPreparingConfig);
  NIMBREL_TRY(mihomo->WriteConfig());
  NIMBREL_TRY(dhcp->WriteConfig());
  NIMBREL_TRY(pf->WriteAnchor());

  ReportProgress(ctx, phase::kValidatingConfig);
  // This comes last because it checks the file that WriteConfig has just written. The temporary
  // folder goes on every return from here, passed or not.
  NIMBREL_TRY(mihomo->ValidateWrittenConfig());
  return {};
}

// Puts a UTC stamp of fixed width before the extension, so archives of one log sort by time:
// mihomo.log becomes mihomo-before-restart-20250131T235959.123456789Z.log.
std::string archiveName(const std::string& logPath, base::Time now) {
  std::string dir = base::DirName(logPath);
  std::string base = base::BaseName(logPath);
  std::string ext;
  // Looks at the last dot of the file name alone, so core.tar.gz splits into core.tar and .gz and
  // a dot in a folder name does not matter. Without a dot the extension stays empty.
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    ext = base.substr(dot);
    base.resize(dot);
  }
  // Rounding down keeps the rest between 0 and 999999999 even before 1970: half a second before
  // the epoch gives second -1 and 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 give 202501.
  std::string stamp = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
  return base::JoinPath({dir, fmt::format("{}-before-restart-{}{}", base, stamp, ext)});
}

// Returns the archive's path, or an empty string when there was no log. The archive stays in the
// log's own folder, so the rename moves no data.
Result<std::string> archiveMihomoLog(const std::string& path, base::Time now) {
  struct stat st{};
  // lstat does not follow links, so a link whose target is missing still counts as present and is
  // itself renamed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::PathError("lstat", path, errno);
  }
  std::string target = archiveName(path, now);
  if (std::rename(path.c_str(), target.c_str()) != 0) {
    std::string why = std::generic_category().message(errno);
    // The system's text starts with a capital, which is lowered to fit inside a message. The cast
    // matters because tolower is undefined for negative char values.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return base::Errorf("rename {} {}: {}", path, target, why);
  }
  return target;
}

// Tells the caller whether Restore acted, which decides if DNS is enabled again after the restart.
// Errors become warnings, so trouble with DNS does not stop the restart.
bool Manager::restoreSystemDNSForRestart(const Context& ctx, const gatewayDeps& d, const runtime::State& state) const {
  if (!state.LocalSystemDNS || !state.LocalSystemDNS->Owned) return false;
  if (base::Status s = backupSystemDNS(*state.LocalSystemDNS); !s.ok()) warnSystemDNS(ctx, s.error());
  ReportProgress(ctx, phase::kRestoringSystemDNS);
  DNSRestore r = localSystemDNS(d)->Restore(ctx, *state.LocalSystemDNS);
  if (r.err) warnSystemDNS(ctx, r.err);
  return r.acted;
}

// Replaces the core while dnsmasq keeps running. It checks first, gives the Mac its own DNS back,
// stops the old core, archives its log, starts and records the new one, then enables DNS again.
// The local state is saved along the way, so that a later stop can find whichever core is alive.
base::Status Manager::restartMihomo(const Context& ctx) const {
  ReportProgress(ctx, phase::kCheckingRuntime);
  gatewayDeps d = gatewayDepsRecord();
  if (d.geteuid() != 0) return base::New("restart-mihomo requires sudo/root privileges");
  runtime::LoadedState loaded = NIMBREL_TRY(d.loadState(paths.StateFile));
  if (!loaded.found) return base::New(kNotRunning);
  runtime::State state = loaded.state;
  runtime::BootSession boot = NIMBREL_TRY_WRAP(currentBoot(d), "determine current boot session");
  if (!state.BelongsToBoot(boot)) return base::New(kInterrupted);
  // A restart reuses the configuration file already written, so a changed imported profile would
  // not take effect; that needs a reload.
  std::string digest = NIMBREL_TRY_WRAP(config::MihomoProfileDigest(cfg), "digest current imported mihomo profile");
  if (digest != state.ProfileDigest) {
    return base::New("desired imported mihomo profile differs from the applied runtime; run reload instead");
  }

  config::Config applied = appliedConfigFromState(cfg, state);
  Ptr<mihomoService> mihomo = d.newMihomo(applied, runtime::NewPaths(applied));
  Ptr<localSystemProxyService> proxy = localSystemProxy(d);
  ReportProgress(ctx, phase::kValidatingConfig);
  // Done before anything is changed, so a file the core would reject leaves the old core running.
  NIMBREL_TRY_WRAP(mihomo->ValidateWrittenConfig(), "prepared mihomo config validation failed");

  bool reapply = restoreSystemDNSForRestart(ctx, d, state);
  if (state.LocalSystemDNS) {
    // Zero marks DNS as not verified until Enable has succeeded again. A snapshot that was not
    // acted on is dropped, as there is nothing to put back later.
    state.LocalSystemDNS->VerifiedAt = base::kZeroTime;
    if (!reapply) state.LocalSystemDNS.reset();
  }
  // The old core stays in the record until it is gone: a restart killed before its stop leaves a
  // record from which a stop still finds it (a recorded core that has gone is simply not found).
  const int oldPID = static_cast<int>(state.PIDMihomo);
  // A copy, because the state's own fingerprint is cleared below while the stop still needs the
  // old one.
  const std::string oldFP = state.MihomoProcessFingerprint;
  // Captures state by reference, so each call writes the record as it stands at that moment.
  auto save = [&] { return d.saveState(paths.StateFile, state); };
  NIMBREL_TRY_WRAP(save(), "mark mihomo restart in runtime state");

  // Gives the Mac its own system proxy back whenever the restart leaves it without a core.
  auto restoreProxy = [&]() -> Error {
    if (!state.LocalSystemProxy) return {};
    ReportProgress(ctx, phase::kRestoringSystemProxy);
    return proxy->Restore(ctx, *state.LocalSystemProxy).error();
  };

  ReportProgress(ctx, phase::kStoppingMihomo);
  if (base::Status s = stopTrackedProcess(d, "mihomo", oldPID, oldFP, [&](int pid) { return mihomo->Stop(pid, oldFP); });
      !s.ok()) {
    Error stopErr = base::Wrap(s.error(), fmt::format("stop mihomo pid {}", oldPID));
    // If the old core is still there, the saved record already names it and stays as it is. If it
    // went despite the error, it is taken out of the record and the proxy is restored.
    if (trackedProcessRunning(d, oldPID, oldFP, [&](int pid) { return mihomo->Running(pid); })) return stopErr;
    state.PIDMihomo = 0;
    state.MihomoProcessFingerprint.clear();
    Error proxyErr = restoreProxy();
    return base::Join({stopErr, proxyErr, save().error()});
  }
  state.PIDMihomo = 0;
  state.MihomoProcessFingerprint.clear();

  // Moved between stop and start: a running core would keep writing to the renamed file, and the
  // new one should begin with an empty log.
  Result<std::string> archived = archiveMihomoLog(paths.MihomoLog, d.now());
  if (!archived.ok()) {
    return base::Join({base::Wrap(archived.error(), "archive mihomo log before restart"), restoreProxy()});
  }

  // The replacement is recorded the moment it exists, before its readiness wait; when its identity
  // cannot be read it is kept without one and the core service stops its own fresh child. One seen
  // gone already is neither recorded nor signalled.
  Error gone;
  bool unrecorded = false;  // the identity could not be read: its error is the restart's own
  StartedFunc record = [&](int pid) -> base::Status {
    Result<std::string> fp = processFingerprint(d, pid);
    if (!fp.ok()) {
      state.PIDMihomo = pid;
      state.MihomoProcessFingerprint.clear();
      (void)save();
      unrecorded = true;
      return fp.error();
    }
    // An empty fingerprint without an error means the process has gone. Success is returned
    // because nothing is left to stop; gone carries the failure and is checked after the start.
    if (pid > 0 && fp->empty()) {
      gone = base::Errorf("replacement mihomo pid {} disappeared before its identity could be recorded", pid);
      return {};
    }
    state.PIDMihomo = pid;
    state.MihomoProcessFingerprint = *fp;
    if (base::Status saved = save(); !saved.ok()) {
      unrecorded = true;
      return base::Wrap(saved.error(), "save replacement mihomo pid");
    }
    return {};
  };

  ReportProgress(ctx, phase::kStartingMihomo);
  StartResult core = mihomo->StartContext(ctx, record);
  if (core.err && core.pid <= 0 && state.PIDMihomo > 0 && state.MihomoProcessFingerprint.empty()) {
    // Kept without an identity, then stopped by its own service: nothing of it is left to name.
    state.PIDMihomo = 0;
    core.err = base::Join({core.err, save().error()});
  }
  // This error is returned without the "start replacement" prefix, since the process did start and
  // the failure lay in recording it.
  if (core.err && unrecorded) {
    // Its service could not stop it either: the record must hold what this program knows of it.
    Error retained = core.pid > 0 ? save().error() : Error();
    return base::Join({core.err, retained, restoreProxy()});
  }
  if (core.err) {
    Error startErr = gone ? base::Join({gone, core.err}) : core.err;
    if (core.pid > 0) {
      // Still alive after its service's own clean-up: the record must name it, whatever failed before.
      if (state.PIDMihomo != core.pid) {
        // The record does not name this pid yet, so its identity is read and saved now; in the
        // other branch the entry is there and is just written again.
        startErr = base::Join({startErr, record(core.pid).error()});
      } else {
        startErr = base::Join({startErr, save().error()});
      }
    }
    return base::Join({base::Wrap(startErr, "start replacement mihomo process"), restoreProxy()});
  }
  // Covers a start that succeeded without this pid being recorded through the callback.
  if (state.PIDMihomo != core.pid && !gone) {
    if (base::Status s = record(core.pid); !s.ok()) {
      Error proxyErr = restoreProxy();
      Error stopErr;
      // With a known fingerprint the save was what failed, so the new core is stopped by that
      // identity. Without one it is not signalled here and its pid stays in the record.
      if (!state.MihomoProcessFingerprint.empty()) {
        stopErr = mihomo->Stop(core.pid, state.MihomoProcessFingerprint).error();
        if (!stopErr) {
          state.PIDMihomo = 0;
          state.MihomoProcessFingerprint.clear();
        }
        stopErr = base::Join({stopErr, save().error()});
      }
      return base::Join({s.error(), proxyErr, stopErr});
    }
  }
  if (gone) return base::Join({gone, restoreProxy()});

  if (reapply && state.LocalSystemDNS) {
    ReportProgress(ctx, phase::kEnablingSystemDNS);
    NIMBREL_TRY(backupSystemDNS(*state.LocalSystemDNS));
    // After a failure the Mac's DNS is restored under a context without cancellation, as a
    // cancelled ctx may be the very reason Enable failed.
    if (base::Status s = localSystemDNS(d)->Enable(ctx, *state.LocalSystemDNS); !s.ok()) {
      (void)restoreSystemDNSForRestart(base::WithoutCancel(ctx), d, state);
      return base::Wrap(s.error(), "reapply Mac DNS after mihomo restart");
    }
    state.LocalSystemDNS->VerifiedAt = d.now();
    // DNS is undone here too, so that it is not left switched over while the record lacks the new
    // verification time.
    if (base::Status s = save(); !s.ok()) {
      (void)restoreSystemDNSForRestart(base::WithoutCancel(ctx), d, state);
      return s;
    }
  }

  warmManagedTailscale(ctx, d);
  std::string out = fmt::format("mihomo restarted with pid {}\n", core.pid);
  if (!archived->empty()) out += fmt::format("previous mihomo log archived at {}\n", *archived);
  printOut(out);
  return {};
}

}  // namespace nimbrel::gateway
