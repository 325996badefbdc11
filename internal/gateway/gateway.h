// The gateway orchestrator: turns the Mac into the LAN gateway and back.
//
// A Manager is a plain value (configuration, runtime paths, replaceable operations) copied into every
// call; it keeps nothing between calls. Everything a later action needs (process ids and fingerprints,
// the Mac's settings from before the start, ownership marks) lives in the runtime state record, which
// an action saves before it changes the Mac and again after every step that creates something an undo
// must find: a mark before a change (the pf anchor, the IPv6 alias, the DNS take-over) and a child's
// pid the moment its service has started it. A stop or a rollback that cannot undo everything keeps
// the record, and the stop says what is still in place; a process recorded without a fingerprint is
// never signalled and never forgotten while it runs. Every system-touching step goes through the
// service interfaces below, built by the operations record `gatewayDeps`, so the same logic runs in
// the root helper, the command-line tool and in tests with fakes.
//
// The lifecycle actions (start, stop, reload, proxy-core restart) run under the gateway lifecycle
// lock: the path-taking entry points and Start/Stop/Reload/RestartMihomo take it, the *Locked forms
// expect the caller to hold it. Progress is reported synchronously, in step order, to the reporter
// carried by the request context. Status takes no lock and needs no root.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/netif.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::gateway {

using base::Context;
using base::Error;
using base::Result;

// ---- Progress ------------------------------------------------------------------------------------

struct Progress {
  std::string Phase;
  std::string Notice;

  base::Json ToJson() const;  // "phase" and "notice", each left out when empty
  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFunc = std::function<void(const Progress&)>;

// A context carrying the reporter; an empty function counts as no reporter.
Context WithProgress(const Context& ctx, ProgressFunc reporter);
// The reporter carried by the context, nullptr when none.
const ProgressFunc* ProgressReporter(const Context& ctx);
void ReportProgress(const Context& ctx, std::string_view phase);
void reportNotice(const Context& ctx, std::string_view notice);

namespace phase {
inline constexpr std::string_view kCheckingRuntime = "checking_runtime";
inline constexpr std::string_view kValidatingNetwork = "validating_network";
inline constexpr std::string_view kCheckingReservations = "checking_reservations";
inline constexpr std::string_view kPreparingConfig = "preparing_config";
inline constexpr std::string_view kValidatingConfig = "validating_config";
inline constexpr std::string_view kSavingConfig = "saving_config";
inline constexpr std::string_view kSavingRuntime = "saving_runtime";
inline constexpr std::string_view kEnablingForwarding = "enabling_forwarding";
inline constexpr std::string_view kStartingMihomo = "starting_mihomo";
inline constexpr std::string_view kStartingIPv6 = "starting_ipv6";
inline constexpr std::string_view kStartingDNS = "starting_dns";
inline constexpr std::string_view kApplyingFirewall = "applying_firewall";
inline constexpr std::string_view kEnablingSystemDNS = "enabling_system_dns";
inline constexpr std::string_view kEnablingSystemProxy = "enabling_system_proxy";
inline constexpr std::string_view kInitiatingTailscale = "initiating_tailscale";
inline constexpr std::string_view kRollingBack = "rolling_back";
inline constexpr std::string_view kRestoringSystemDNS = "restoring_system_dns";
inline constexpr std::string_view kRestoringSystemProxy = "restoring_system_proxy";
inline constexpr std::string_view kStoppingDNS = "stopping_dns";
inline constexpr std::string_view kStoppingIPv6 = "stopping_ipv6";
inline constexpr std::string_view kStoppingMihomo = "stopping_mihomo";
inline constexpr std::string_view kRestoringNetwork = "restoring_network";
inline constexpr std::string_view kClearingRuntime = "clearing_runtime";
}  // namespace phase

namespace notice {
inline constexpr std::string_view kTailscaleWarmupStarted = "tailscale_warmup_started";
inline constexpr std::string_view kTailscaleWarmupUnavailable = "tailscale_warmup_unavailable";
inline constexpr std::string_view kSystemDNSRestoreFailed = "system_dns_restore_failed";
inline constexpr std::string_view kIPv6WithdrawalUnavailable = "ipv6_withdrawal_unavailable";
}  // namespace notice

// "another gateway lifecycle operation is already running": the runtime package's value itself.
const Error& ErrLifecycleOperationInProgress();

// ---- Services ------------------------------------------------------------------------------------
//
// Every Stop takes the fingerprint recorded with the process id: a service signals only a process
// that still matches it (a blank fingerprint: nothing), so a process id that the system has handed
// to another program is never signalled, not even in the instant between a check and the signal.

// A child process start that may leave a process behind even when it fails.
struct StartResult {
  int pid = 0;
  Error err;
};

// Called by a service's start as soon as its process exists, before any readiness wait, so that the
// caller records the pid before anything else can go wrong. A failure means the caller could not
// record it: the service stops the process it has just started (its own child, so by pid) and fails.
using StartedFunc = std::function<base::Status(int pid)>;

class dhcpService {
 public:
  virtual ~dhcpService() = default;
  virtual base::Status Check() const = 0;
  virtual bool Running(int pid) const = 0;
  virtual Result<int> Start(const StartedFunc& started) const = 0;
  virtual base::Status Stop(int pid, std::string_view fingerprint) const = 0;
  virtual base::Status WriteConfig() const = 0;
};

class mihomoService {
 public:
  virtual ~mihomoService() = default;
  virtual base::Status Check() const = 0;
  virtual bool Running(int pid) const = 0;
  // A positive pid beside an error: the core did not become ready and could not be stopped again.
  virtual StartResult StartContext(const Context& ctx, const StartedFunc& started) const = 0;
  virtual base::Status Stop(int pid, std::string_view fingerprint) const = 0;
  virtual base::Status ValidateWrittenConfig() const = 0;
  virtual base::Status ValidateWrittenConfigContext(const Context& ctx) const = 0;
  virtual base::Status WriteConfig() const = 0;
};

class pfService {
 public:
  virtual ~pfService() = default;
  virtual base::Status Check() const = 0;
  virtual Result<bool> Enabled() const = 0;
  virtual base::Status Load(bool enablePF) const = 0;
  virtual Result<bool> Loaded() const = 0;
  virtual base::Status Unload(bool disablePF) const = 0;
  virtual base::Status WriteAnchor() const = 0;
};

class sysctlService {
 public:
  virtual ~sysctlService() = default;
  virtual base::Status Check() const = 0;
  virtual Result<std::string> Current() const = 0;
  virtual base::Status Enable() const = 0;
  virtual base::Status Restore(std::string_view previous) const = 0;
};

class ipv6PacketService {
 public:
  virtual ~ipv6PacketService() = default;
  virtual base::Status Check() const = 0;
  virtual bool Running(int pid) const = 0;
  virtual Result<int> Start(const StartedFunc& started) const = 0;
  virtual base::Status Stop(int pid, std::string_view fingerprint) const = 0;
};

class ipv6HostService {
 public:
  virtual ~ipv6HostService() = default;
  virtual base::Status AddGateway(const Context& ctx) const = 0;
  virtual base::Status CheckGatewayAvailable() const = 0;
  virtual Result<bool> NativeAvailable() const = 0;
  virtual base::Status RemoveGateway(const Context& ctx) const = 0;
  virtual base::Status Withdraw(const Context& ctx) const = 0;
};

class localSystemProxyService {
 public:
  virtual ~localSystemProxyService() = default;
  virtual base::Status Enable(const Context& ctx, const runtime::SystemProxySnapshot& snapshot, int64_t port) const = 0;
  virtual Result<runtime::SystemProxySnapshot> Prepare(const Context& ctx, std::string_view iface,
                                                       int64_t port) const = 0;
  virtual base::Status Restore(const Context& ctx, const runtime::SystemProxySnapshot& snapshot) const = 0;
};

// Whether a DNS restore acted, and its failure.
struct DNSRestore {
  bool acted = false;
  Error err;
};

class localSystemDNSService {
 public:
  virtual ~localSystemDNSService() = default;
  virtual base::Status Enable(const Context& ctx, const runtime::SystemDNSSnapshot& snapshot) const = 0;
  virtual Result<runtime::SystemDNSSnapshot> Prepare(const Context& ctx, std::string_view iface) const = 0;
  virtual DNSRestore Restore(const Context& ctx, const runtime::SystemDNSSnapshot& snapshot) const = 0;
};

// ---- Replaceable operations ----------------------------------------------------------------------

template <class T>
using Ptr = std::shared_ptr<const T>;

struct gatewayDeps {
  std::function<int()> geteuid;
  std::function<Result<runtime::LoadedState>(const std::string& path)> loadState;
  std::function<base::Status(const std::string& path, const runtime::State&)> saveState;
  std::function<base::Status(const std::string& path)> removeState;
  std::function<base::Status(const runtime::Paths&)> ensure;
  std::function<Ptr<dhcpService>(const config::Config&, const runtime::Paths&)> newDHCP;
  std::function<Ptr<mihomoService>(const config::Config&, const runtime::Paths&)> newMihomo;
  std::function<Ptr<pfService>(const config::Config&, const runtime::Paths&)> newPF;
  std::function<Ptr<sysctlService>()> newSysctl;
  std::function<Ptr<localSystemProxyService>()> newLocalSystemProxy;
  std::function<Ptr<localSystemDNSService>()> newLocalSystemDNS;
  std::function<Ptr<ipv6PacketService>(const config::Config&, const runtime::Paths&)> newIPv6Packet;
  std::function<Ptr<ipv6HostService>(const config::Config&)> newIPv6Host;
  std::function<Result<std::vector<base::NetInterface>>()> interfaces;
  std::function<Result<base::NetInterface>(std::string_view name)> interfaceByName;
  std::function<Result<std::vector<std::string>>(const base::NetInterface&)> interfaceAddrs;
  std::function<base::Status(const std::string& ip, const std::string& expectedMAC)> probeReservationIP;
  std::function<Result<runtime::BootSession>()> currentBoot;
  std::function<Result<std::string>(int pid)> processFingerprint;
  std::function<Result<bool>(int pid, std::string_view fingerprint)> processMatches;
  std::function<base::Status(const Context&, const config::Config&)> warmTailscale;
  std::function<base::Status(const config::Config&)> stopPrepared;
  std::function<base::Time()> now;
  // Whether the configuration's pf anchor is loaded, asked of a process that may run pfctl when this
  // one may not (the status of a service running as the user asks the root helper). Empty: none.
  std::function<Result<bool>(const Context&, const config::Config&)> privilegedPFLoaded;
};

gatewayDeps defaultGatewayDeps();

// Whether the configuration's pf anchor is loaded, checked with pfctl (which needs root).
Result<bool> PFAnchorLoaded(const config::Config& cfg);

// ---- Errors and records --------------------------------------------------------------------------

using ReloadPhase = std::string;
inline constexpr std::string_view kReloadPhaseValidation = "validation";
inline constexpr std::string_view kReloadPhaseStop = "stop";
inline constexpr std::string_view kReloadPhaseStart = "start";

// The payload of a failed reload: the phase it failed in and the cause.
struct ReloadError {
  ReloadPhase Phase;
  Error Err;

  std::string Message() const;  // "reload stop failed: <cause>" ...
  const Error& Unwrap() const { return Err; }
};
Error NewReloadError(std::string_view phase, const Error& cause);

// The status record of the whole gateway.
struct Status {
  std::string Gateway;
  std::string RuntimeState;
  std::string Interface;
  std::string LANIP;
  std::string DHCP;
  bool DHCPEnabled = false;
  std::string Mihomo;
  std::string MihomoError;
  std::string TUN;
  std::string TUNInterface;
  std::string TUNError;
  std::string PFAnchor;
  std::string Forwarding;
  std::string IPv4Takeover;
  std::string IPv6Takeover;
  int64_t ClientCount = 0;
  std::string DevicesError;
  bool DNSIPv6 = false;
  std::string MacTUNIPv6;
  std::string MacSystemDNS;
  std::string TUNIPv6Requested;
  std::string IPv6Packet;
  bool NativeIPv6Available = false;
  std::string IPv6Reason;
  // Recorded processes that still run but that no fingerprint ties to the gateway ("mihomo pid 1001"):
  // the stop never signals them and keeps the record until they are gone. JSON
  // "unverified_processes", left out when empty; a text line only when there are any.
  std::vector<std::string> UnverifiedProcesses;

  std::string Format() const;
  base::Json ToJson() const;
  friend bool operator==(const Status&, const Status&) = default;
};
using GatewayStatus = Status;

// What the status asks the running proxy core over its REST API.
struct MihomoVersion {
  std::string Version;
};
struct MihomoTUNState {
  bool Enabled = false;
  std::string Device;
};
struct mihomoRuntimeClient {
  std::function<Result<MihomoVersion>(const Context&, const config::Config&)> fetchVersion;
  std::function<Result<MihomoTUNState>(const Context&, const config::Config&)> fetchTUNState;
};
// The production client; replaceable for tests.
extern mihomoRuntimeClient mihomoRuntime;

// ---- The manager ---------------------------------------------------------------------------------

struct ipv6Resolution {
  std::string Requested;
  bool NativeAvailable = false;
  bool Effective = false;
  std::string Reason;
};

class Remainder;

class Manager {
 public:
  config::Config cfg;
  runtime::Paths paths;
  gatewayDeps deps;

  // Lock-taking lifecycle actions (refuse without root before the lock is tried).
  base::Status Start(const Context& ctx) const;
  base::Status Stop(const Context& ctx) const;
  base::Status Reload(const Context& ctx) const;
  base::Status RestartMihomo(const Context& ctx) const;

  // For callers that hold the lifecycle lock.
  base::Status StartLocked(const Context& ctx) const;
  base::Status ReloadLocked(const Context& ctx) const;
  base::Status StartCandidateLocked(const Context& ctx, const std::function<base::Status()>& commit) const;

  Result<GatewayStatus> Status(const Context& ctx) const;

  // ---- internals, exposed to the package's tests ----
  gatewayDeps gatewayDepsRecord() const;
  Ptr<localSystemProxyService> localSystemProxy(const gatewayDeps& d) const;
  Ptr<localSystemDNSService> localSystemDNS(const gatewayDeps& d) const;
  Ptr<ipv6PacketService> ipv6Packet(const gatewayDeps& d) const;
  Ptr<ipv6HostService> ipv6Host(const gatewayDeps& d) const;

  base::Status startWithCommit(const Context& ctx, const std::function<base::Status()>* commit) const;
  base::Status stop(const Context& ctx) const;
  base::Status reload(const Context& ctx) const;
  base::Status restartMihomo(const Context& ctx) const;
  base::Status validateReloadCandidate(const Context& ctx) const;

  ipv6Resolution resolveIPv6(const gatewayDeps& d);
  base::Status preflight(const dhcpService& dhcp, const mihomoService& mihomo, const pfService& pf,
                         const sysctlService& sysctl, const gatewayDeps& d) const;
  base::Status checkLANIP(const gatewayDeps& d) const;
  base::Status checkLANIPConflicts(const base::IP& target, const std::string& gatewayIface, const gatewayDeps& d) const;
  base::Status checkReservationConflicts(const gatewayDeps& d) const;

  Result<runtime::SystemDNSSnapshot> prepareSystemDNS(const Context& ctx, const gatewayDeps& d) const;
  base::Status backupSystemDNS(const runtime::SystemDNSSnapshot& snapshot) const;
  void warmManagedTailscale(const Context& ctx, const gatewayDeps& d) const;

  base::Status rollback(const Context& ctx, const Error& cause, const runtime::State& state, const dhcpService& dhcp,
                        const mihomoService& mihomo, const pfService& pf, const sysctlService& sysctl,
                        const localSystemProxyService& proxy, bool restoreSystemProxy) const;

  base::Status stopPreparedEngine() const;
  // What it could not undo is named in `left` when given.
  base::Status cleanupIPv6(const Context& ctx, const gatewayDeps& d, const runtime::State& state,
                           Remainder* left = nullptr) const;
  base::Status cleanupInterruptedRuntime(const Context& ctx, const gatewayDeps& d, const runtime::State& state) const;
  // Every failure only warns; returns the service ids whose DNS is still the gateway's.
  std::vector<std::string> restoreSystemDNSBackups(const Context& ctx, const gatewayDeps& d,
                                                   const runtime::State& state) const;
  bool restoreSystemDNSForRestart(const Context& ctx, const gatewayDeps& d, const runtime::State& state) const;
};

Manager New(config::Config cfg);

// The configuration changed to what the running gateway was started with.
config::Config appliedConfigFromState(const config::Config& cfg, const runtime::State& state);

// Whether another process holds the lifecycle lock of this configuration's runtime folder.
Result<bool> LifecycleOperationInProgress(const config::Config& cfg);

// ---- Path-taking entry points --------------------------------------------------------------------

base::Status StartConfig(const Context& ctx, const std::string& path);
base::Status ReloadConfig(const Context& ctx, const std::string& path);
base::Status RestartMihomoConfig(const Context& ctx, const std::string& path);
base::Status StopConfig(const Context& ctx, const std::string& path);

struct configLifecycleDeps {
  std::function<Result<config::Config>(const std::string&)> loadRuntime;
  std::function<Result<config::Config>(const std::string&)> loadLocked;
  std::function<base::Status(const Context&, const config::Config&)> runLocked;
};
base::Status runConfigLifecycle(const Context& ctx, const std::string& path, const configLifecycleDeps& d);

// ---- Helpers shared by the actions ---------------------------------------------------------------

Result<runtime::BootSession> currentBoot(const gatewayDeps& d);
Result<std::string> processFingerprint(const gatewayDeps& d, int pid);
Result<bool> processMatches(const gatewayDeps& d, int pid, std::string_view fingerprint);

using StopFunc = std::function<base::Status(int pid)>;
using RunningFunc = std::function<bool(int pid)>;
base::Status stopTrackedProcess(const gatewayDeps& d, std::string_view name, int pid, std::string_view fingerprint,
                                const StopFunc& stop);
bool trackedProcessRunning(const gatewayDeps& d, int pid, std::string_view fingerprint, const RunningFunc& running);

// The record's processes that have a pid but no fingerprint and still run under that pid
// ("dnsmasq pid 1003"): they may be the gateway's, so they are named, never signalled. `alive`
// answers for a pid.
std::vector<std::string> unverifiedProcesses(const runtime::State& state, const std::function<bool(int pid)>& alive);

void warnSystemDNS(const Context& ctx, const Error& err);

// The reservation probe's default: ping to fill the ARP table, then arp; 5 s limit each.
base::Status probeReservationIPConflict(const std::string& ip, const std::string& expectedMAC);
// reserved IPv4 <ip> is already present at MAC <observed>; expected <expected>
struct reservationConflictError {
  std::string ip;
  std::string observedMAC;
  std::string expectedMAC;
};
// Parses "at <mac>" out of arp's answer; "" when none is readable.
std::string arpObservedMAC(std::string_view output);

bool addrHasIPv4(std::string_view address, const base::IP& target);

std::string archiveName(const std::string& logPath, base::Time now);
Result<std::string> archiveMihomoLog(const std::string& path, base::Time now);

std::string deriveIPv4Takeover(std::string_view gateway, std::string_view runtimeState, std::string_view pf,
                               std::string_view forwarding);
std::string deriveIPv6Takeover(std::string_view gateway, std::string_view runtimeState, std::string_view requested,
                               std::string_view packet, std::string_view reason);

// The system's interface list (every interface, up or down).
Result<std::vector<base::NetInterface>> systemInterfaces();

}  // namespace nimbrel::gateway
