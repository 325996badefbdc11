/*
 * Starts, reuses and stops a detached engine process whose identity is kept in a record on disk.
 * prepareLocked refuses while a gateway record exists, returns the recorded engine if it still
 * fits and answers, and otherwise stops it and tries startPreparedAttempt up to three times. An
 * attempt saves the record before the launch and again with the pid and fingerprint, so
 * stopPreparedLocked can later work from the record alone. StopPrepared takes the lifecycle lock;
 * the functions with Locked in their names expect it to be held. Process, lsof and network calls
 * go through preparedDeps.
 */
#include "internal/mihomo/core/prepared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/core/dns_probe.h"
#include "internal/mihomo/core/prepared_config.h"
#include "internal/mihomo/core/supervisor.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::mihomo {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

// Limits for checking an engine that is already running. Running out of them makes prepareLocked
// return an error, not start a new engine.
constexpr auto kReuseVersionLimit = 1s;
constexpr auto kReuseDNSLimit = 2s;
constexpr auto kReadyLimit = 10s;
// Limits for a single try in the ready loop. Their contexts derive from the overall one, so a try
// also ends when that does.
constexpr auto kTryVersionLimit = 300ms;
constexpr auto kTryDNSLimit = 2s;
constexpr auto kReadyPause = 100ms;
constexpr int kStartAttempts = 3;
constexpr auto kPreparedStopGrace = 3s;
// After a stop, the process is looked at every 20 ms for up to 2 s, about 100 times.
constexpr auto kExitWait = 2s;
constexpr auto kExitPoll = 20ms;

// A stand-in for the random probe name, so that renders that differ only in that name share a digest.
constexpr char kProbePlaceholder[] = "nimbrel-ready-probe.invalid";

// Writes through a temporary ".prepared-*.tmp" beside the path (mode 0600), synced, then renamed.
Status writePreparedFile(const std::string& path, std::string_view data) {
  // The temporary file sits in the target's own folder because a rename is atomic only within one
  // file system.
  std::string tmpl = base::DirName(path) + "/.prepared-XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The 4 is the length of ".tmp", the part after XXXXXX that is kept. mkostemps writes the chosen
  // letters into the buffer, so it has to be writable and end in a null.
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::PathError("open", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd, 0600) != 0) return fail(base::PathError("chmod", tmp, errno));
  // A write may take only part of the data; the loop continues with what is left.
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathError("write", tmp, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename, or a power loss could leave the final name pointing at missing
  // content.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  // fd is cleared before the close, so that `fail` does not close the number a second time if the
  // close reports an error.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::PathError("rename", path, errno));
  // The record is what a later stop goes by; its rename must survive a power loss too.
  std::string dir = base::DirName(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now; an error from here on means only that the rename may
  // not survive a power loss.
  if (dfd < 0) return base::PathError("open", dir, errno);
  Status synced;
  if (::fsync(dfd) != 0) synced = base::PathError("sync", dir, errno);
  ::close(dfd);
  return synced;
}

Status savePrepared(const config::Config& cfg, const PreparedState& s) {
  return writePreparedFile(preparedStatePath(cfg), base::EncodeFile(ToJson(s)));
}

// For checks that can fail in two ways: the lookup itself gave an error, or it worked and said no,
// in which case there is no error to wrap and the message stands in.
Error nonNilError(const Error& err, const std::string& message) { return err ? err : base::New(message); }

// Makes the folder independent of the working directory before it enters the digest and the
// engine's arguments: "conf" seen from "/srv" becomes "/srv/conf".
Result<std::string> AbsolutePath(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::PathError("getwd", ".", errno);
  return base::JoinPath({buf, path});
}

Result<std::string> ConfigDigest(const std::string& rendered, const std::string& dir, const std::string& program) {
  std::string text = rendered;
  std::string probe = NIMBREL_TRY(finalDNSProbeName(rendered));
  // An empty name would be found at every position, so the replacement is skipped when the config
  // has no probe name.
  if (!probe.empty()) {
    for (size_t at = text.find(probe); at != std::string::npos; at = text.find(probe, at + 1)) {
      text.replace(at, probe.size(), kProbePlaceholder);
    }
  }
  std::string material = text;
  // The null keeps the parts apart: without it, folder "/a" with program "/b/c" and folder "/a/b"
  // with program "/c" would hash the same bytes.
  material.push_back('\0');
  material += dir;
  material.push_back('\0');
  material += program;
  return base::Sha256Hex(material);
}

// Borrows the boot comparison of runtime::State by filling in the two fields copied here. It
// matters because a pid from an earlier boot may now belong to another process.
bool preparedBelongsToBoot(const PreparedState& s, const runtime::BootSession& boot) {
  runtime::State probe;
  probe.BootSessionID = s.BootSessionID;
  probe.StartedAt = s.StartedAt;
  return probe.BelongsToBoot(boot);
}

// False for a record saved before its process was started, and for one whose fingerprint could not
// be read.
bool hasProcessIdentity(const PreparedState& s) { return s.PID > 0 && !base::IsBlank(s.ProcessFingerprint); }

// There are three outcomes: the process matches, it does not, or the question could not be
// answered. Callers must not take the error for a plain no.
Result<bool> preparedProcessMatches(const PreparedState& s, const preparedDeps& deps) {
  if (s.PID <= 0 || base::IsBlank(s.ProcessFingerprint)) {
    return base::New("prepared engine state lacks a process identity; refusing untracked cleanup");
  }
  return deps.matches(s.PID, s.ProcessFingerprint);
}

// Repeats the checks until one round passes or the limit runs out. Each round asks whether the
// process is still the recorded one, whether it owns the API listener, whether the API answers,
// and then whether DNS works.
Status waitPreparedReady(const Context& ctx, const config::Config& cfg, const PreparedState& s,
                         const preparedDeps& deps) {
  // A zero or negative timeout selects the default of 10 s.
  auto limit = deps.readyTimeout > base::Clock::duration::zero() ? deps.readyTimeout
                                                                  : std::chrono::duration_cast<base::Clock::duration>(kReadyLimit);
  auto [wait_ctx, cancel] = base::WithTimeout(ctx, limit);
  Error last;
  bool last_was_dns = false;
  config::Config prepared_cfg = PreparedConfig(cfg, s);
  while (true) {
    // Comes first, so an engine that has died ends the wait at once instead of using up the whole
    // limit.
    auto matches = preparedProcessMatches(s, deps);
    if (!matches || !*matches) {
      cancel();
      return base::Wrap(nonNilError(matches.error(), "process identity no longer matches"),
                        "prepared engine exited during startup");
    }
    auto [try_ctx, cancel_try] = base::WithTimeout(wait_ctx, kTryVersionLimit);
    // The version is requested only after the listener is shown to belong to this pid; an answer
    // from another process on that port must not count. Both steps share the 300 ms.
    Status owned = deps.controllerOwned(try_ctx, s);
    Result<Version> version = owned ? deps.version(try_ctx, prepared_cfg) : Result<Version>(owned.error());
    cancel_try();
    if (version) {
      // Starts out as success, so an engine without a DNS address is ready as soon as its API
      // answers.
      Status dns;
      if (!s.DNSAddr.empty()) {
        auto [dns_ctx, cancel_dns] = base::WithTimeout(wait_ctx, kTryDNSLimit);
        dns = deps.dnsReady(dns_ctx, s);
        cancel_dns();
      }
      if (dns) {
        cancel();
        return {};
      }
      last = dns.error();
      last_was_dns = true;
    } else {
      last = version.error();
      last_was_dns = false;
    }
    if (Error e = wait_ctx.Sleep(kReadyPause); e || wait_ctx.Err()) {
      // The context's error says only that time ran out or the caller gave up; the last check's
      // error is joined to it to show what was still failing.
      Error why = base::Join({wait_ctx.Err(), last});
      cancel();
      // The kind of error decides what follows: prepareLocked retries after a DNS error, while an
      // API failure ends the preparation.
      if (last_was_dns) return NewPreparedDNSError(why);
      return base::Wrap(why, "prepared engine API not ready");
    }
  }
}

// Carries out one launch in a fixed order: choose addresses, write and validate the config, save
// the record, free the DNS reservation, start, record the identity, wait. A failure before the
// first save leaves the record file untouched; after it, the record is removed once nothing is
// left to track, and otherwise kept.
Result<PreparedState> startPreparedAttempt(const Context& ctx, const config::Config& cfg, const std::string& rendered,
                                           const std::string& dir, const std::string& program,
                                           const std::string& digest, const runtime::BootSession& boot,
                                           const preparedDeps& deps) {
  if (Error e = ctx.Err()) return e;
  ControllerIdentity controller = NIMBREL_TRY(newPreparedControllerIdentity());
  DNSReservation reservation;
  std::string probe_name;
  bool needs_dns = NIMBREL_TRY(preparedNeedsDNS(rendered));
  if (needs_dns) {
    auto reserved = deps.reserveDNS();
    // Reported as a DNS error so that prepareLocked makes another attempt.
    if (!reserved) return NewPreparedDNSError(reserved.error());
    reservation = std::move(*reserved);
    // The two addresses are chosen independently and can coincide. The reservation is already
    // held, so the controller identity is the one drawn again.
    if (reservation.Addr() == controller.addr) controller = NIMBREL_TRY(newPreparedControllerIdentity());
    probe_name = NIMBREL_TRY(newDNSProbeName());
  }
  std::string prepared_text =
      NIMBREL_TRY(renderPreparedConfig(rendered, controller.addr, controller.secret, reservation.Addr(), probe_name));

  std::string folder = preparedDir(cfg);
  {
    // Made and entered without following a link, and its mode set on the folder that was opened: a
    // planted "prepared-mihomo" link must not receive the core's secret or a chmod.
    int fd = NIMBREL_TRY(base::MakeDirNoFollow(folder, 0700));
    // The mode given at creation is narrowed by the umask and does not apply to a folder that
    // already existed, so it is set explicitly.
    int rc = ::fchmod(fd, 0700);
    // Kept before the close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) return base::PathError("chmod", folder, e);
  }
  std::string config_path = folder + "/mihomo.yaml";
  std::string log_path = folder + "/mihomo.log";
  NIMBREL_TRY(writePreparedFile(config_path, prepared_text));

  NIMBREL_TRY(base::MkdirAll(dir, 0755));
  // Done before the record is saved and the process started, so a rejected config leaves neither
  // behind.
  NIMBREL_TRY(deps.validate(program, dir, config_path));
  if (Error e = ctx.Err()) return e;
  // Replaces the log with an empty file, so what is in it afterwards comes from this attempt.
  NIMBREL_TRY(writePreparedFile(log_path, ""));

  PreparedState s;
  s.BootSessionID = boot.ID;
  s.StartedAt = base::Now();
  s.ConfigDigest = digest;
  s.ConfigDirectory = dir;
  s.APIAddr = controller.addr;
  s.Secret = controller.secret;
  s.DNSAddr = reservation.Addr();
  s.DNSProbeName = probe_name;
  if (cfg.DevicePolicy.Bundle && cfg.DevicePolicy.Bundle->Resolution) {
    s.DevicePolicyResolution = cfg.DevicePolicy.Bundle->Resolution;
  }
  // Saved without a pid as yet. If saving fails, nothing has been started.
  NIMBREL_TRY(savePrepared(cfg, s));
  // Held until now to keep others off the address, and given up just before the start because the
  // engine has to bind it itself.
  reservation.Release();

  const std::string state_path = preparedStatePath(cfg);
  auto pid = deps.start(log_path, program, dir, config_path);
  // Nothing was started, so the record has nothing to track and is dropped.
  if (!pid) return base::Join({pid.error(), runtime::RemoveState(state_path).error()});

  auto fp = deps.fingerprint(*pid);
  if (!fp || fp->empty()) {
    Error why = base::Wrap(nonNilError(fp.error(), "empty process fingerprint"), "record prepared engine identity");
    // An empty fingerprint means it is gone already: nothing to signal, and a signal could only
    // reach a stranger. A failed lookup leaves our own fresh child running: it is stopped by pid,
    // and when even that fails it stays in the record (without an identity nobody will signal it,
    // but nobody forgets it either).
    if (fp) return base::Join({why, runtime::RemoveState(state_path).error()});
    if (Status stopped = deps.stopChild(*pid, kPreparedStopGrace); !stopped) {
      // Leaves a pid without a fingerprint in the record, the form that stopPreparedLocked neither
      // signals nor drops while the process runs.
      s.PID = *pid;
      return base::Join({why, base::Wrap(stopped.error(), fmt::format("stop prepared engine pid {}", *pid)),
                         savePrepared(cfg, s).error()});
    }
    return base::Join({why, runtime::RemoveState(state_path).error()});
  }
  // The record goes only after the stop has succeeded; if the stop fails, it stays for a later
  // one.
  auto stop_then_remove = [&]() -> Error {
    Status stopped = deps.stop(*pid, *fp, kPreparedStopGrace);
    if (!stopped) return stopped.error();
    return runtime::RemoveState(state_path).error();
  };
  s.PID = *pid;
  s.ProcessFingerprint = *fp;
  // The record on disk may still lack the pid, so this path stops the process by the pid and
  // fingerprint held in memory.
  if (Status saved = savePrepared(cfg, s); !saved) return base::Join({saved.error(), stop_then_remove()});

  // The full identity is on disk by now, so the cleanup can go through the record and also wait
  // for the process to exit.
  if (Status ready = waitPreparedReady(ctx, cfg, s, deps); !ready) {
    return base::Join({ready.error(), stopPreparedLocked(cfg, deps).error()});
  }
  return s;
}

}  // namespace

const Error& ErrGatewayOwnsEngine() {
  static const Error e = base::New("gateway runtime exists; prepared engine is unavailable");
  return e;
}



std::string preparedDir(const config::Config& cfg) { return base::JoinPath({cfg.Runtime.Dir, "prepared-mihomo"}); }



preparedDeps defaultPreparedDeps() {
  preparedDeps d;
  d.boot = [] { return runtime::CurrentBootSession(); };
  d.fingerprint = [](int64_t pid) { return process::Fingerprint(static_cast<int>(pid)); };
  d.matches = [](int64_t pid, const std::string& fp) { return process::MatchesFingerprint(static_cast<int>(pid), fp); };
  d.start = [](const std::string& log, const std::string& program, const std::string& dir, const std::string& path) {
    return process::StartDetachedWithLog(log, program, {"-d", dir, "-f", path});
  };
  d.stop = [](int64_t pid, const std::string& fp, base::Clock::duration grace) {
    return process::StopPIDMatching(static_cast<int>(pid), fp, grace);
  };
  // Goes by pid alone, unlike stop. It is meant for a process just started whose fingerprint could
  // not be read.
  d.stopChild = [](int64_t pid, base::Clock::duration grace) { return process::StopPID(static_cast<int>(pid), grace); };
  d.controllerOwned = [](const Context& ctx, const PreparedState& s) {
    return verifyTCPListener(ctx, static_cast<int>(s.PID), s.APIAddr, runLsof);
  };
  d.validate = validateConfig;
  d.version = [](const Context& ctx, const config::Config& cfg) { return FetchVersion(ctx, cfg); };
  d.reserveDNS = reservePreparedDNS;
  d.dnsReady = probePreparedDNS;
  return d;
}


Result<PreparedState> prepareLocked(const Context& ctx, const config::Config& cfg, const std::string& rendered,
                                    const preparedDeps& deps) {
  if (Error e = ctx.Err()) return e;
  runtime::Paths paths = runtime::NewPaths(cfg);
  auto gateway = runtime::LoadState(paths.StateFile);
  // A gateway record that cannot be read stops the preparation; it is not taken to mean that there
  // is no gateway.
  if (!gateway) return gateway.error();
  if (gateway->found) return ErrGatewayOwnsEngine();
  auto boot = deps.boot();
  if (!boot) return base::Wrap(boot.error(), "determine prepared engine boot session");

  Manager core(cfg, paths);
  std::string dir = NIMBREL_TRY(AbsolutePath(core.configDir()));
  std::string program = NIMBREL_TRY(resolveBinary(cfg.Mihomo.Binary));
  std::string digest = NIMBREL_TRY(ConfigDigest(rendered, dir, program));

  LoadedPrepared loaded = NIMBREL_TRY(LoadPrepared(cfg));
  // The recorded engine is considered only if it is from this boot, has a full identity, and was
  // started with the same config, folder and program. If any of these fails, it is stopped below
  // and replaced.
  if (loaded.found && preparedBelongsToBoot(loaded.state, *boot) && loaded.state.ConfigDigest == digest &&
      hasProcessIdentity(loaded.state)) {
    bool matches = NIMBREL_TRY(preparedProcessMatches(loaded.state, deps));
    if (matches) {
      config::Config prepared_cfg = PreparedConfig(cfg, loaded.state);
      auto [vctx, cancel_v] = base::WithTimeout(ctx, kReuseVersionLimit);
      Status owned = deps.controllerOwned(vctx, loaded.state);
      Result<Version> v = owned ? deps.version(vctx, prepared_cfg) : Result<Version>(owned.error());
      cancel_v();
      // The process is the right one but does not answer. It is left running with its record in
      // place, and the caller gets the error.
      if (!v) return base::Wrap(v.error(), "prepared engine controller unavailable");
      if (!loaded.state.DNSAddr.empty()) {
        auto [dctx, cancel_d] = base::WithTimeout(ctx, kReuseDNSLimit);
        Status dns = deps.dnsReady(dctx, loaded.state);
        cancel_d();
        if (!dns) return NewPreparedDNSError(dns.error());
      }
      return loaded.state;
    }
  }
  // Clears away what could not be reused, whether an engine with another config or the record of a
  // process that is gone. If that fails, no second engine is started beside it.
  NIMBREL_TRY(stopPreparedLocked(cfg, deps));

  for (int attempt = 1;; ++attempt) {
    auto s = startPreparedAttempt(ctx, cfg, rendered, dir, program, digest, *boot, deps);
    // Only DNS errors are retried, for example when the address was taken between its release and
    // the engine's bind; each attempt makes a new reservation. After the third attempt, or once
    // the context has ended, the last error is returned.
    if (s || !IsPreparedDNSError(s.error()) || ctx.Err() || attempt == kStartAttempts) return s;
    NIMBREL_TRY(stopPreparedLocked(cfg, deps));
  }
}

Result<PreparedState> PrepareLocked(const Context& ctx, const config::Config& cfg, const std::string& rendered) {
  return prepareLocked(ctx, cfg, rendered, defaultPreparedDeps());
}

Status stopPreparedLocked(const config::Config& cfg, const preparedDeps& deps) {
  LoadedPrepared loaded = NIMBREL_TRY(LoadPrepared(cfg));
  // Having no record counts as success, so a repeated stop does no harm.
  if (!loaded.found) return {};
  auto boot = deps.boot();
  if (!boot) return base::Wrap(boot.error(), "verify prepared engine boot session");
  const PreparedState& s = loaded.state;
  // A record with a pid but no fingerprint names a core whose identity could not be read and whose
  // stop failed: it may be ours, so it is neither signalled nor forgotten while it runs.
  if (preparedBelongsToBoot(s, *boot) && s.PID > 0 && base::IsBlank(s.ProcessFingerprint)) {
    if (NIMBREL_TRY(deps.matches(s.PID, ""))) {
      return base::Errorf("prepared engine pid {} has no recorded process fingerprint, so it was not signalled; "
                          "ownership retained",
                          s.PID);
    }
  }
  // A record still without a process id was left by an attempt that died before it could record
  // its process (attempts run under the lifecycle lock, so none is in flight now). Nothing can be
  // identified to signal; dropping the record keeps it from blocking every later start.
  if (preparedBelongsToBoot(s, *boot) && hasProcessIdentity(s)) {
    // The stop pins the process and then compares its fingerprint, so a look taken here first
    // would prove nothing about what the signal reaches; a process that no longer matches is
    // left alone by the stop itself.
    if (Status st = deps.stop(s.PID, s.ProcessFingerprint, kPreparedStopGrace); !st) {
      return base::Wrap(st.error(), "stop prepared engine");
    }
    auto until = base::Clock::now() + kExitWait;
    while (true) {
      bool still = NIMBREL_TRY(deps.matches(s.PID, s.ProcessFingerprint));
      if (!still) break;
      // The process is looked at before the clock, so one that has just exited is not reported as
      // late. The record stays, so a later stop can find the process again.
      if (base::Clock::now() >= until) return base::New("prepared engine has not exited; ownership retained");
      std::this_thread::sleep_for(kExitPoll);
    }
  }
  // Also reached for a record from an earlier boot, which is dropped without a signal because its
  // pid may now be someone else's.
  return runtime::RemoveState(preparedStatePath(cfg));
}

Status StopPreparedLocked(const config::Config& cfg) { return stopPreparedLocked(cfg, defaultPreparedDeps()); }

// For callers that do not hold the lifecycle lock; those that do use StopPreparedLocked.
Status StopPrepared(const config::Config& cfg) {
  return runtime::WithLifecycleLock(cfg, [&] { return StopPreparedLocked(cfg); });
}

// Checks socket ownership before asking anything, so the replies that follow can be credited to
// this engine. All three steps share the caller's context: two queries of at most 500 ms each
// leave about 1 s of the 2 s limit for lsof.
Status probePreparedDNS(const Context& ctx, const PreparedState& s) {
  if (s.DNSAddr.empty()) return {};
  NIMBREL_TRY(verifyPreparedDNSSockets(ctx, s));
  for (const char* transport : {"udp", "tcp"}) {
    if (Status st = queryPreparedDNS(ctx, transport, s.DNSAddr, s.DNSProbeName); !st) {
      return base::Wrap(st.error(), std::string(transport) + " DNS probe");
    }
  }
  return {};
}

}  // namespace nimbrel::mihomo
