// The gateway start: checks, generated files, the runtime state record, then the switches one step
// at a time, each failure after the first save undone by the rollback.
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/load.h"
#include "internal/device/bundle.h"
#include "internal/dhcp/leases.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/bindings.h"
#include "internal/mihomo/api/run_secret.h"

namespace nimbrel::gateway {

base::Status Manager::startWithCommit(const Context& ctx, const std::function<base::Status()>* commit) const {
  if (ctx.Done()) return ctx.Err();
  Manager m = *this;

  ReportProgress(ctx, phase::kCheckingRuntime);
  gatewayDeps d = m.gatewayDepsRecord();
  if (d.geteuid() != 0) return base::New("start requires sudo/root privileges");
  runtime::LoadedState existing = NIMBREL_TRY(d.loadState(m.paths.StateFile));
  if (existing.found) return base::New("gateway state already exists; run stop first");
  NIMBREL_TRY(config::PrepareDevicePolicy(m.cfg));
  NIMBREL_TRY(config::Validate(m.cfg));
  NIMBREL_TRY(mihomoPrepareDevicePolicy(m.cfg));
  NIMBREL_TRY(m.stopPreparedEngine());

  ReportProgress(ctx, phase::kValidatingNetwork);
  ipv6Resolution ipv6 = m.resolveIPv6(d);
  NIMBREL_TRY(d.ensure(m.paths));
  // Without a secret of its own the core's controller would answer every local user: the run gets
  // one, which everything rendering or calling the core picks up from the runtime folder.
  if (m.cfg.Mihomo.Secret.empty()) NIMBREL_TRY(mihomo::CreateRunSecret(m.cfg));
  runtime::BootSession boot = NIMBREL_TRY_WRAP(currentBoot(d), "determine current boot session");
  Ptr<dhcpService> dhcp = d.newDHCP(m.cfg, m.paths);
  Ptr<mihomoService> mihomo = d.newMihomo(m.cfg, m.paths);
  Ptr<pfService> pf = d.newPF(m.cfg, m.paths);
  Ptr<sysctlService> sysctl = d.newSysctl();
  Ptr<localSystemProxyService> proxy = m.localSystemProxy(d);
  Ptr<ipv6PacketService> broker = m.ipv6Packet(d);
  Ptr<ipv6HostService> host = m.ipv6Host(d);
  if (ipv6.Effective) NIMBREL_TRY(host->CheckGatewayAvailable());
  NIMBREL_TRY(m.preflight(*dhcp, *mihomo, *pf, *sysctl, d));

  ReportProgress(ctx, phase::kCheckingReservations);
  NIMBREL_TRY(m.checkReservationConflicts(d));
  std::optional<runtime::SystemProxySnapshot> proxySnap;
  if (m.cfg.LocalSystemProxy.Enabled) {
    proxySnap = NIMBREL_TRY_WRAP(proxy->Prepare(ctx, m.cfg.Gateway.UpstreamInterface, m.cfg.Mihomo.MixedPort),
                                 "prepare local system proxy coordination");
  }
  std::optional<runtime::SystemDNSSnapshot> dnsSnap;
  if (m.cfg.ManageSystemDNS()) {
    dnsSnap = NIMBREL_TRY_WRAP(m.prepareSystemDNS(ctx, d), "prepare Mac system DNS");
    m.cfg.LocalSystemDNS.Resolvers = config::TextList(dnsSnap->Resolvers);
    m.cfg.LocalSystemDNS.Domains = config::TextList(dnsSnap->Domains);
    mihomo = d.newMihomo(m.cfg, m.paths);
  }

  ReportProgress(ctx, phase::kPreparingConfig);
  NIMBREL_TRY(mihomo->WriteConfig());
  NIMBREL_TRY(dhcp->WriteConfig());
  NIMBREL_TRY(pf->WriteAnchor());

  ReportProgress(ctx, phase::kValidatingConfig);
  NIMBREL_TRY(mihomo->ValidateWrittenConfigContext(ctx));
  if (ctx.Done()) return ctx.Err();

  if (commit != nullptr) {
    ReportProgress(ctx, phase::kSavingConfig);
    if (ctx.Done()) return ctx.Err();
    NIMBREL_TRY((*commit)());
  }
  if (ctx.Done()) return ctx.Err();

  ReportProgress(ctx, phase::kSavingRuntime);
  std::string forwardingBefore = NIMBREL_TRY(sysctl->Current());
  bool pfEnabledBefore = NIMBREL_TRY(pf->Enabled());
  std::string profileDigest = NIMBREL_TRY_WRAP(config::MihomoProfileDigest(m.cfg), "digest imported mihomo profile");
  const auto& bundle = m.cfg.DevicePolicy.Bundle;
  if (bundle) {
    NIMBREL_TRY(dhcp::ReconcilePolicyLeases(m.paths.LeaseFile, bundle->Compiled.Reservations));
    NIMBREL_TRY(device::WritePolicyBundleSnapshot(m.paths.DevicePolicyApplied, *bundle));
  }
  runtime::State state;
  state.BootSessionID = boot.ID;
  state.IPForwardingBefore = forwardingBefore;
  state.PFEnabledBefore = pfEnabledBefore;
  state.DevicePolicyDigest = bundle ? bundle->Digest : "";
  state.ProfileDigest = profileDigest;
  state.LocalSystemProxy = proxySnap;
  state.LocalSystemDNS = dnsSnap;
  state.MacTUNIPv6 = m.cfg.Transparent.TUNEnabled() && m.cfg.Transparent.MacTUNIPv6;
  state.DNSIPv6 = m.cfg.DNS.IPv6;
  state.TUNIPv6Requested = ipv6.Requested;
  state.IPv6PacketEffective = ipv6.Effective;
  state.NativeIPv6Available = ipv6.NativeAvailable;
  state.IPv6Reason = ipv6.Reason;
  state.IPv6RAEffective = ipv6.Effective && m.cfg.DHCP.Enabled;
  state.StartedAt = d.now();
  if (base::Status s = d.saveState(m.paths.StateFile, state); !s.ok()) {
    (void)device::RemovePolicyBundleSnapshot(m.paths.DevicePolicyApplied);
    return s;
  }

  // From here on every failure is undone from the in-memory record.
  auto rollBack = [&](const Error& cause, bool restoreProxy = false) {
    return m.rollback(ctx, cause, state, *dhcp, *mihomo, *pf, *sysctl, *proxy, restoreProxy);
  };
  auto save = [&] { return d.saveState(m.paths.StateFile, state); };

  ReportProgress(ctx, phase::kEnablingForwarding);
  if (ctx.Done()) return rollBack(ctx.Err());
  if (base::Status s = sysctl->Enable(); !s.ok()) return rollBack(s.error());

  // Records a child the moment its service has started it: pid and fingerprint into the record, saved
  // before any readiness wait, so that a failure or a kill from here on leaves a record naming it.
  // When the identity cannot be read the pid is kept without one (it may be ours; nothing will
  // signal it unproven) and the service stops its own fresh child. A child seen gone already is
  // not recorded and not stopped (a signal could only reach a stranger): `gone` says so, and the
  // start rolls back once the service returns.
  auto recordChild = [&](std::string_view name, int64_t& pidField, std::string& fpField, Error& gone) {
    return [&, name, pidAt = &pidField, fpAt = &fpField, goneAt = &gone](int pid) -> base::Status {
      Result<std::string> fp = processFingerprint(d, pid);
      if (!fp.ok()) {
        *pidAt = pid;
        fpAt->clear();
        (void)save();
        return base::Wrap(fp.error(), fmt::format("record {} pid {} identity", name, pid));
      }
      if (pid > 0 && fp->empty()) {
        *goneAt = base::Errorf("{} pid {} disappeared before its identity could be recorded", name, pid);
        return {};
      }
      *pidAt = pid;
      *fpAt = *fp;
      return save();
    };
  };
  // A service that did not report its start: the pid is recorded as it comes back.
  auto recordedAfter = [&](const StartedFunc& record, int64_t recorded, int pid) -> base::Status {
    if (pid <= 0 || recorded == pid) return {};
    return record(pid);
  };
  // A child service's start, recorded as it starts; what to roll back with when it fails.
  auto startRecorded = [&](std::string_view name, int64_t& pidField, std::string& fpField,
                           const std::function<Result<int>(const StartedFunc&)>& start) -> Error {
    Error gone;
    StartedFunc record = recordChild(name, pidField, fpField, gone);
    Result<int> pid = start(record);
    if (!pid.ok()) return gone ? base::Join({gone, pid.error()}) : pid.error();
    if (base::Status s = recordedAfter(record, pidField, *pid); !s.ok()) return s.error();
    return gone;
  };

  ReportProgress(ctx, phase::kStartingMihomo);
  if (ctx.Done()) return rollBack(ctx.Err());
  {
    Error gone;
    StartedFunc record = recordChild("mihomo", state.PIDMihomo, state.MihomoProcessFingerprint, gone);
    StartResult core = mihomo->StartContext(ctx, record);
    if (core.err) {
      // A positive pid beside the error: the core could not be stopped again and must be found.
      if (core.pid > 0 && state.PIDMihomo != core.pid && !gone) {
        base::Status recorded = record(core.pid);
        return rollBack(base::Join({core.err, recorded.error()}));
      }
      return rollBack(gone ? base::Join({gone, core.err}) : core.err);
    }
    if (base::Status s = recordedAfter(record, state.PIDMihomo, core.pid); !s.ok()) return rollBack(s.error());
    if (gone) return rollBack(gone);
  }

  if (ipv6.Effective) {
    ReportProgress(ctx, phase::kStartingIPv6);
    if (ctx.Done()) return rollBack(ctx.Err());
    if (Error e = startRecorded("IPv6 packet broker", state.PIDIPv6Packet, state.IPv6PacketFingerprint,
                                [&](const StartedFunc& record) { return broker->Start(record); })) {
      return rollBack(e);
    }
    state.IPv6GatewayAliasOwned = true;
    if (base::Status s = save(); !s.ok()) return rollBack(s.error());
    if (ctx.Done()) return rollBack(ctx.Err());
    if (base::Status s = host->AddGateway(ctx); !s.ok()) return rollBack(s.error());
  }

  ReportProgress(ctx, phase::kStartingDNS);
  if (ctx.Done()) return rollBack(ctx.Err());
  if (Error e = startRecorded("dnsmasq", state.PIDDNSMasq, state.DNSMasqProcessFingerprint,
                              [&](const StartedFunc& record) { return dhcp->Start(record); })) {
    return rollBack(e);
  }

  ReportProgress(ctx, phase::kApplyingFirewall);
  if (ctx.Done()) return rollBack(ctx.Err());
  // Marked before the load, as the IPv6 alias is: a start killed right after pfctl loaded the
  // anchor leaves a record that says so, and unloading an anchor that never loaded is harmless.
  state.PFAnchorLoaded = true;
  if (base::Status s = save(); !s.ok()) return rollBack(s.error());
  if (base::Status s = pf->Load(!state.PFEnabledBefore); !s.ok()) return rollBack(s.error());
  {
    Result<bool> loaded = pf->Loaded();
    if (!loaded.ok()) return rollBack(loaded.error());
    if (!*loaded) return rollBack(base::Errorf("pf anchor {} did not become visible after load", m.cfg.PF.AnchorName));
  }

  if (state.LocalSystemDNS) {
    ReportProgress(ctx, phase::kEnablingSystemDNS);
    if (ctx.Done()) return rollBack(ctx.Err());
    state.LocalSystemDNS->Owned = true;
    if (base::Status s = save(); !s.ok()) {
      state.LocalSystemDNS->Owned = false;
      return rollBack(s.error());
    }
    if (base::Status s = m.backupSystemDNS(*state.LocalSystemDNS); !s.ok()) return rollBack(s.error());
    if (base::Status s = m.localSystemDNS(d)->Enable(ctx, *state.LocalSystemDNS); !s.ok()) {
      return rollBack(base::Wrap(s.error(), "enable Mac system DNS"));
    }
    state.LocalSystemDNS->VerifiedAt = d.now();
    if (base::Status s = save(); !s.ok()) return rollBack(s.error());
  }

  if (state.LocalSystemProxy) {
    ReportProgress(ctx, phase::kEnablingSystemProxy);
    if (ctx.Done()) return rollBack(ctx.Err());
    if (base::Status s = proxy->Enable(ctx, *state.LocalSystemProxy, m.cfg.Mihomo.MixedPort); !s.ok()) {
      return rollBack(base::Wrap(s.error(), "enable local system proxy coordination"), true);
    }
  }

  m.warmManagedTailscale(ctx, d);
  if (ctx.Done()) return rollBack(ctx.Err(), state.LocalSystemProxy.has_value());

  std::string out = fmt::format("Gateway runtime prepared in {}\n", m.paths.Dir);
  if (state.PIDMihomo > 0) out += fmt::format("mihomo started with pid {}\n", state.PIDMihomo);
  if (state.PIDDNSMasq > 0) out += fmt::format("dnsmasq started with pid {}\n", state.PIDDNSMasq);
  out += fmt::format("pf anchor {} loaded\n", m.cfg.PF.AnchorName);
  if (state.LocalSystemProxy) {
    out += fmt::format("macOS HTTP/HTTPS system proxy enabled for network service {}\n",
                       state.LocalSystemProxy->NetworkService);
  }
  printOut(out);
  return {};
}

Result<runtime::SystemDNSSnapshot> Manager::prepareSystemDNS(const Context& ctx, const gatewayDeps& d) const {
  runtime::SystemDNSSnapshot snap = NIMBREL_TRY(localSystemDNS(d)->Prepare(ctx, cfg.Gateway.UpstreamInterface));
  runtime::SystemDNSBackups backups =
      NIMBREL_TRY_WRAP(runtime::LoadSystemDNSBackups(paths.SystemDNSBackupFile), "read original Mac DNS backup");
  // A take-over that was never restored leaves the Mac showing the take-over server; the backup holds
  // what the Mac had before it.
  if (auto it = backups.find(snap.ServiceID); it != backups.end()) {
    snap.Servers = it->second.Servers;
    snap.Resolvers = it->second.Resolvers;
    snap.Domains = it->second.Domains;
  }
  return snap;
}

base::Status Manager::backupSystemDNS(const runtime::SystemDNSSnapshot& snapshot) const {
  runtime::SystemDNSBackups backups =
      NIMBREL_TRY_WRAP(runtime::LoadSystemDNSBackups(paths.SystemDNSBackupFile), "read original Mac DNS backup");
  if (backups.contains(snapshot.ServiceID)) return {};
  backups[snapshot.ServiceID] = snapshot;
  NIMBREL_TRY_WRAP(runtime::SaveSystemDNSBackups(paths.SystemDNSBackupFile, backups), "save original Mac DNS backup");
  return {};
}

void warnSystemDNS(const Context& ctx, const Error& err) {
  reportNotice(ctx, notice::kSystemDNSRestoreFailed);
  printErr(fmt::format("Warning: Mac system DNS recovery: {}; continuing gateway operation.\n", err.Message()));
}

void Manager::warmManagedTailscale(const Context& ctx, const gatewayDeps& d) const {
  if (!cfg.Tailscale.Enabled || !d.warmTailscale) return;
  ReportProgress(ctx, phase::kInitiatingTailscale);
  if (base::Status s = d.warmTailscale(ctx, cfg); !s.ok()) {
    reportNotice(ctx, notice::kTailscaleWarmupUnavailable);
    printOut(fmt::format("Tailscale outbound warm-up could not be dispatched (best effort): {}\n", s.error().Message()));
    return;
  }
  reportNotice(ctx, notice::kTailscaleWarmupStarted);
  printOut(
      "Tailscale outbound warm-up dispatched; connection readiness is not a gateway lifecycle requirement and the "
      "first request may still need a retry.\n");
}

}  // namespace nimbrel::gateway
