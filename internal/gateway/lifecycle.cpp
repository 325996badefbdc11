/*
 * Carries the gateway's lifecycle actions from their entry points to the internal start, stop,
 * reload and restart steps, and holds the process and reporting helpers those steps share.
 * Manager's Start, Stop, Reload and RestartMihomo check for root and then run under the lifecycle
 * lock, while the Locked forms expect the lock to be held already. The functions taking a path
 * load a config to find the lock, load it again once inside, and run the action on that second
 * copy. Processes are stopped by matching a recorded fingerprint as well as a pid, and whatever
 * survives is gathered in a Remainder for the final error text.
 */
#include <cstdio>

#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/bindings.h"
#include "internal/process/child.h"
#include "internal/runtime/lock.h"

namespace nimbrel::gateway {

// The length is passed explicitly, so the view need not be null-terminated, and no newline is
// added: the caller supplies its own.
void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printErr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A live context comes back as it is, paired with an empty CancelFunc because nothing new was
// created that would need releasing.
std::pair<Context, base::CancelFunc> cleanupContext(const Context& ctx) {
  if (!ctx.Done()) return {ctx, base::CancelFunc()};
  // The cancellation has to be stripped before the limit is added; a timeout put directly on the
  // ended context would be over from the start and leave the clean-up no time.
  return base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(30));
}

const Error& ErrLifecycleOperationInProgress() { return runtime::ErrLifecycleOperationInProgress(); }

Result<bool> LifecycleOperationInProgress(const config::Config& cfg) { return runtime::LifecycleOperationInProgress(cfg); }

Manager New(config::Config cfg) {
  Manager m;
  // The paths are derived before cfg is moved into the manager, since afterwards the parameter no
  // longer holds usable settings.
  m.paths = runtime::NewPaths(cfg);
  m.cfg = std::move(cfg);
  m.deps = defaultGatewayDeps();
  return m;
}

// A set geteuid marks the whole record as filled in. A Manager built without New has it empty and
// gets the defaults, so callers can call geteuid without testing it first.
gatewayDeps Manager::gatewayDepsRecord() const {
  if (deps.geteuid) return deps;
  return defaultGatewayDeps();
}

// Each factory in the record is optional: when it is empty the production service is used, so a
// caller can replace one service and leave the others real. The three getters below and the boot
// and fingerprint lookups follow the same rule.
Ptr<localSystemProxyService> Manager::localSystemProxy(const gatewayDeps& d) const {
  return d.newLocalSystemProxy ? d.newLocalSystemProxy() : productionSystemProxy();
}

Ptr<localSystemDNSService> Manager::localSystemDNS(const gatewayDeps& d) const {
  return d.newLocalSystemDNS ? d.newLocalSystemDNS() : productionSystemDNS();
}

Ptr<ipv6PacketService> Manager::ipv6Packet(const gatewayDeps& d) const {
  return d.newIPv6Packet ? d.newIPv6Packet(cfg, paths) : productionIPv6Packet(cfg, paths);
}

Ptr<ipv6HostService> Manager::ipv6Host(const gatewayDeps& d) const {
  return d.newIPv6Host ? d.newIPv6Host(cfg) : productionIPv6Host(cfg);
}

Result<runtime::BootSession> currentBoot(const gatewayDeps& d) {
  return d.currentBoot ? d.currentBoot() : runtime::CurrentBootSession();
}

Result<std::string> processFingerprint(const gatewayDeps& d, int pid) {
  return d.processFingerprint ? d.processFingerprint(pid) : process::Fingerprint(pid);
}

Result<bool> processMatches(const gatewayDeps& d, int pid, std::string_view fingerprint) {
  return d.processMatches ? d.processMatches(pid, fingerprint) : process::MatchesFingerprint(pid, fingerprint);
}

// Calls `stop` with the pid only when the recorded fingerprint still matches the process living
// under it. A blank fingerprint, or a lookup that fails, gives an error instead of a signal,
// unless the pid is not positive or nothing lives under it.
base::Status stopTrackedProcess(const gatewayDeps& d, std::string_view name, int pid, std::string_view fingerprint,
                                const StopFunc& stop) {
  if (base::TrimSpace(fingerprint).empty()) {
    // Pid 0 was never started; the service decides what that leaves to clean up.
    if (pid <= 0) return stop(pid);
    // Nothing ties the id to the process we started (a failed lookup at start, an edited record):
    // signalling it could stop a stranger, and forgetting it could leave ours running. Once nothing
    // lives under the id there is nothing left to stop; until then the record keeps naming it.
    Result<bool> alive = processMatches(d, pid, "");
    // Passing 0 still lets the service do its own clean-up, but without a pid it could signal.
    if (alive.ok() && !*alive) return stop(0);
    Error why = base::Errorf("{} pid {} has no recorded process fingerprint, so it was not signalled; stop it by hand "
                             "if it is still the gateway's",
                             name, pid);
    if (!alive.ok()) why = base::Join({why, alive.error()});
    return why;
  }
  Result<bool> matches = processMatches(d, pid, fingerprint);
  if (!matches.ok()) return base::Wrap(matches.error(), fmt::format("verify {} pid {} before stop", name, pid));
  // The id now belongs to something else or to nothing, so our process is gone: this counts as
  // success and `stop` isn't called at all.
  if (!*matches) return {};
  return stop(pid);
}

base::Status stopRecordedProcess(const gatewayDeps& d, std::string_view name, int64_t pid, std::string_view fingerprint,
                                 const StopFunc& stop, Remainder& left) {
  base::Status s = stopTrackedProcess(d, name, static_cast<int>(pid), fingerprint, stop);
  // A pid of 0 or below names no process, so even a failed stop adds nothing to `left`.
  if (s.ok() || pid <= 0) return s;
  // A stop can fail after the process went (a leftover socket it could not remove): only a process
  // still there under its identity, or one that cannot be told from a stranger, is named.
  if (!base::TrimSpace(fingerprint).empty()) {
    Result<bool> still = processMatches(d, static_cast<int>(pid), fingerprint);
    // Only a definite mismatch leaves the process out. If the check itself fails, control falls
    // through and the process is named, because it may still be running.
    if (still.ok() && !*still) return s;
  }
  left.Add(processItem(name, pid));
  return s;
}

// Lists recorded processes that have a pid but a blank fingerprint and that `alive` reports as
// living, the case in which stopTrackedProcess refuses to signal. The tuples hold pointers into
// `state`, so the fingerprints are read in place.
std::vector<std::string> unverifiedProcesses(const runtime::State& state, const std::function<bool(int pid)>& alive) {
  std::vector<std::string> out;
  for (auto [name, pid, fp] : {std::tuple{"dnsmasq", state.PIDDNSMasq, &state.DNSMasqProcessFingerprint},
                               std::tuple{"IPv6 packet broker", state.PIDIPv6Packet, &state.IPv6PacketFingerprint},
                               std::tuple{"mihomo", state.PIDMihomo, &state.MihomoProcessFingerprint}}) {
    if (pid > 0 && base::TrimSpace(*fp).empty() && alive(static_cast<int>(pid))) out.push_back(processItem(name, pid));
  }
  return out;
}

std::string Remainder::Text() const {
  std::string out;
  for (const std::string& item : items_) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string processItem(std::string_view name, int64_t pid) { return fmt::format("{} pid {}", name, pid); }
// A blank or whitespace-only anchor name yields plain "pf anchor", with no trailing space.
std::string pfAnchorItem(const config::Config& cfg) {
  std::string_view name = base::TrimSpace(cfg.PF.AnchorName);
  return name.empty() ? "pf anchor" : "pf anchor " + std::string(name);
}
std::string systemProxyItem(const runtime::SystemProxySnapshot& s) {
  return "local system proxy of " + s.NetworkService;
}
std::string systemDNSItem(std::string_view serviceID) { return fmt::format("Mac system DNS of service {}", serviceID); }

// Without an owned alias the answer is false whatever the other flags say. With it, either
// effective advertisements or an effective packet broker combined with enabled DHCP is enough; the
// broker alone, with DHCP off, is not.
bool withdrawalDue(const config::Config& cfg, const runtime::State& state) {
  return state.IPv6GatewayAliasOwned && (state.IPv6RAEffective || (state.IPv6PacketEffective && cfg.DHCP.Enabled));
}

void addRecordedHoldings(const config::Config& cfg, const runtime::State& state, Remainder& left) {
  if (state.LocalSystemProxy) left.Add(systemProxyItem(*state.LocalSystemProxy));
  if (state.PIDDNSMasq > 0) left.Add(processItem("dnsmasq", state.PIDDNSMasq));
  if (withdrawalDue(cfg, state)) left.Add(std::string(kIPv6RAItem));
  if (state.IPv6GatewayAliasOwned) left.Add(std::string(kIPv6AliasItem));
  if (state.PIDIPv6Packet > 0) left.Add(processItem("IPv6 packet broker", state.PIDIPv6Packet));
  if (state.PIDMihomo > 0) left.Add(processItem("mihomo", state.PIDMihomo));
  if (state.PFAnchorLoaded) left.Add(pfAnchorItem(cfg));
  // An empty IPForwardingBefore means no earlier value was recorded, so forwarding isn't listed as
  // a holding.
  if (!state.IPForwardingBefore.empty()) left.Add(std::string(kForwardingItem));
}

// With "mihomo pid 1002" left and the record kept, the added line reads "gateway stop incomplete;
// still in place: mihomo pid 1002; the runtime state was kept for another stop". With nothing
// left, the middle part is dropped.
Error incompleteStop(const Error& errs, const Remainder& left, bool recordKept) {
  std::string line = "gateway stop incomplete; ";
  if (!left.Empty()) line += "still in place: " + left.Text() + "; ";
  line += recordKept ? "the runtime state was kept for another stop" : "run stop again to finish";
  return base::Join({errs, base::New(line)});
}

// With a fingerprint, a mismatch or a failed lookup both read as not running, so a reused pid
// isn't taken for ours. With none recorded, `running` alone decides.
bool trackedProcessRunning(const gatewayDeps& d, int pid, std::string_view fingerprint, const RunningFunc& running) {
  if (base::TrimSpace(fingerprint).empty()) return running(pid);
  Result<bool> matches = processMatches(d, pid, fingerprint);
  if (!matches.ok() || !*matches) return false;
  return running(pid);
}

// ---- lock-taking forms ----

namespace {

base::Status requireRoot(const gatewayDeps& d, std::string_view action) {
  if (d.geteuid() != 0) return base::Errorf("{} requires sudo/root privileges", action);
  return {};
}

}  // namespace

base::Status Manager::Start(const Context& ctx) const {
  // Root is checked before the lock is requested, so an unprivileged call fails at once instead of
  // waiting behind another action.
  if (base::Status s = requireRoot(gatewayDepsRecord(), "start"); !s.ok()) return s;
  return runtime::WithLifecycleLock(cfg, [&] { return startWithCommit(ctx, nullptr); });
}

base::Status Manager::Stop(const Context& ctx) const {
  if (base::Status s = requireRoot(gatewayDepsRecord(), "stop"); !s.ok()) return s;
  return runtime::WithLifecycleLock(cfg, [&] { return stop(ctx); });
}

base::Status Manager::Reload(const Context& ctx) const {
  if (base::Status s = requireRoot(gatewayDepsRecord(), "reload"); !s.ok()) return s;
  return runtime::WithLifecycleLock(cfg, [&] { return reload(ctx); });
}

base::Status Manager::RestartMihomo(const Context& ctx) const {
  if (base::Status s = requireRoot(gatewayDepsRecord(), "restart-mihomo"); !s.ok()) return s;
  return runtime::WithLifecycleLock(cfg, [&] { return restartMihomo(ctx); });
}

// Takes no lock itself; the caller must hold the lifecycle lock for this config, as
// runConfigLifecycle does.
base::Status Manager::StartLocked(const Context& ctx) const { return startWithCommit(ctx, nullptr); }

base::Status Manager::ReloadLocked(const Context& ctx) const { return reload(ctx); }

// The commit is passed on by address, so it has to stay alive until this call returns. A null
// pointer is how plain starts say they have none, which is why an empty function is rejected here.
base::Status Manager::StartCandidateLocked(const Context& ctx, const std::function<base::Status()>& commit) const {
  if (!commit) return base::New("candidate commit is required");
  return startWithCommit(ctx, &commit);
}

// ---- path-taking entry points ----

base::Status runConfigLifecycle(const Context& ctx, const std::string& path, const configLifecycleDeps& d) {
  // This first load serves only to choose the lock; its other settings may be outdated by the time
  // the lock is granted, so the action never runs on them.
  Result<config::Config> lockConfig = d.loadRuntime(path);
  if (!lockConfig.ok()) return lockConfig.error();
  return runtime::WithLifecycleLock(*lockConfig, [&]() -> base::Status {
    Result<config::Config> desired = d.loadLocked(path);
    if (!desired.ok()) return desired.error();
    // The lock held belongs to the first config. If the file went from /run/a to /run/b during the
    // wait, going on would act on b while holding the lock chosen for a, so the action is refused.
    if (base::CleanPath(desired->Runtime.Dir) != base::CleanPath(lockConfig->Runtime.Dir)) {
      return base::New("runtime.dir changed while a gateway lifecycle action was waiting; retry the action");
    }
    return d.runLocked(ctx, *desired);
  });
}

base::Status StartConfig(const Context& ctx, const std::string& path) {
  return runConfigLifecycle(ctx, path,
                            {.loadRuntime = config::LoadRuntime,
                             .loadLocked = config::Load,
                             .runLocked = [](const Context& c, const config::Config& cfg) {
                               return New(cfg).StartLocked(c);
                             }});
}

base::Status ReloadConfig(const Context& ctx, const std::string& path) {
  return runConfigLifecycle(ctx, path,
                            {.loadRuntime = config::LoadRuntime,
                             .loadLocked = config::Load,
                             .runLocked = [](const Context& c, const config::Config& cfg) {
                               return New(cfg).ReloadLocked(c);
                             }});
}

// Uses LoadRuntime for both loads, where start and reload switch to Load once the lock is held.
base::Status RestartMihomoConfig(const Context& ctx, const std::string& path) {
  return runConfigLifecycle(ctx, path,
                            {.loadRuntime = config::LoadRuntime,
                             .loadLocked = config::LoadRuntime,
                             .runLocked = [](const Context& c, const config::Config& cfg) {
                               return New(cfg).restartMihomo(c);
                             }});
}

// Both loads go through LoadRecovery, so a stop depends on neither of the loaders that the other
// actions use.
base::Status StopConfig(const Context& ctx, const std::string& path) {
  return runConfigLifecycle(ctx, path,
                            {.loadRuntime = config::LoadRecovery,
                             .loadLocked = config::LoadRecovery,
                             .runLocked = [](const Context& c, const config::Config& cfg) {
                               return New(cfg).stop(c);
                             }});
}

}  // namespace nimbrel::gateway
