// The gateway stop, the clean-up of a runtime left by an earlier boot, and the restores the start's
// rollback shares with them.
#include "internal/base/text.h"
#include "internal/device/bundle.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/bindings.h"
#include "internal/macosipv6/manager.h"
#include "internal/mihomo/api/run_secret.h"

namespace nimbrel::gateway {

// Overlays the recorded choices on a copy of cfg, so that clean-up uses the settings the gateway
// ran with even if cfg now differs. The DNS lists change only when the record holds a DNS
// snapshot.
config::Config appliedConfigFromState(const config::Config& cfg, const runtime::State& state) {
  config::Config out = cfg;
  out.DNS.IPv6 = state.DNSIPv6;
  out.Transparent.MacTUNIPv6 = state.MacTUNIPv6;
  if (state.LocalSystemDNS) {
    out.LocalSystemDNS.Resolvers = config::TextList(state.LocalSystemDNS->Resolvers);
    out.LocalSystemDNS.Domains = config::TextList(state.LocalSystemDNS->Domains);
  }
  // The requested mode counts only if the packet path was in effect: with "always" requested, an
  // effective path gives "always" and an ineffective one "off", whatever cfg says.
  out.Transparent.TUNIPv6 = state.IPv6PacketEffective ? state.TUNIPv6Requested : "off";
  return out;
}

base::Status Manager::stopPreparedEngine() const {
  gatewayDeps d = gatewayDepsRecord();
  base::Status s = d.stopPrepared ? d.stopPrepared(cfg) : productionStopPrepared(cfg);
  if (!s.ok()) return base::Wrap(s.error(), "release prepared engine before gateway transition");
  return {};
}

// Once the record is known to be of this boot, a failed step is noted in errs and left and the
// next one still runs. A failed proxy restore is the exception and ends the stop. The record is
// removed only when both lists are empty.
base::Status Manager::stop(const Context& ctx) const {
  ReportProgress(ctx, phase::kCheckingRuntime);
  gatewayDeps d = gatewayDepsRecord();
  if (d.geteuid() != 0) return base::New("stop requires sudo/root privileges");

  base::ErrorList errs;
  Remainder left;
  if (base::Status s = stopPreparedEngine(); !s.ok()) {
    errs.Add(s.error());
    left.Add(std::string(kPreparedCoreItem));
  }

  // A missing record is no error: found is false, and only the DNS backups and the final clearing
  // remain. An unreadable one ends the stop, because the pids and earlier settings come from it.
  Result<runtime::LoadedState> loaded = d.loadState(paths.StateFile);
  if (!loaded.ok()) return base::Join({errs.Joined(), loaded.error()});
  const runtime::State& state = loaded->state;

  if (loaded->found) {
    // Recorded pids mean nothing after a reboot, so the boot is settled before any of them is
    // signalled. If it cannot be determined, the stop ends with the record untouched.
    Result<runtime::BootSession> boot = currentBoot(d);
    if (!boot.ok()) return base::Join({errs.Joined(), base::Wrap(boot.error(), "determine current boot session")});
    if (!state.BelongsToBoot(*boot)) {
      return base::Join({errs.Joined(), cleanupInterruptedRuntime(ctx, d, state).error()});
    }
  }

  // A Mac DNS setting that could not be given back is as much still in place as a process.
  std::vector<std::string> dnsLeft = restoreSystemDNSBackups(ctx, d, state);
  for (const std::string& id : dnsLeft) left.Add(systemDNSItem(id));

  if (loaded->found) {
    if (state.LocalSystemProxy) {
      ReportProgress(ctx, phase::kRestoringSystemProxy);
      // The proxy is given back before any recorded process is stopped. On failure the early
      // return leaves them running, and addRecordedHoldings adds what the record still holds to
      // the message.
      if (base::Status s = localSystemProxy(d)->Restore(ctx, *state.LocalSystemProxy); !s.ok()) {
        errs.Add(base::Wrap(s.error(), "restore local system proxy before stopping gateway services"));
        addRecordedHoldings(cfg, state, left);
        return incompleteStop(errs.Joined(), left);
      }
    }
    config::Config applied = appliedConfigFromState(cfg, state);

    ReportProgress(ctx, phase::kStoppingDNS);
    Ptr<dhcpService> dhcp = d.newDHCP(cfg, paths);
    const std::string dnsmasqFP = state.DNSMasqProcessFingerprint;
    // The callback does the stopping, but stopRecordedProcess decides whether it runs: a pid
    // without a fingerprint is reported and not signalled, and one now used by another process is
    // passed over without an error.
    errs.Add(stopRecordedProcess(d, "dnsmasq", state.PIDDNSMasq, dnsmasqFP,
                                 [&](int pid) { return dhcp->Stop(pid, dnsmasqFP); }, left)
                 .error());

    ReportProgress(ctx, phase::kStoppingIPv6);
    // Comes before the mihomo stop, so the broker goes before the core whose packet listener it
    // waits for at start.
    errs.Add(cleanupIPv6(ctx, d, state, &left).error());

    ReportProgress(ctx, phase::kStoppingMihomo);
    Ptr<mihomoService> mihomo = d.newMihomo(applied, runtime::NewPaths(applied));
    const std::string mihomoFP = state.MihomoProcessFingerprint;
    errs.Add(stopRecordedProcess(d, "mihomo", state.PIDMihomo, mihomoFP,
                                 [&](int pid) { return mihomo->Stop(pid, mihomoFP); }, left)
                 .error());

    ReportProgress(ctx, phase::kRestoringNetwork);
    if (state.PFAnchorLoaded) {
      base::Status s;
      if (base::TrimSpace(cfg.PF.AnchorName).empty()) {
        s = base::New("pf.anchor_name is required to unload the gateway anchor");
      } else {
        // True also turns pf off: with PFEnabledBefore false, pf is disabled along with the
        // anchor; with it true, only the anchor goes and pf stays on.
        s = d.newPF(cfg, paths)->Unload(!state.PFEnabledBefore);
      }
      if (!s.ok()) {
        errs.Add(s.error());
        left.Add(pfAnchorItem(cfg));
      }
    }
    if (base::Status s = d.newSysctl()->Restore(state.IPForwardingBefore); !s.ok()) {
      errs.Add(s.error());
      left.Add(std::string(kForwardingItem));
    }
  }

  // A kept record lets another stop retry every step; the user learns what is still in place.
  if (!errs.Empty() || !left.Empty()) return incompleteStop(errs.Joined(), left, loaded->found);

  ReportProgress(ctx, phase::kClearingRuntime);
  NIMBREL_TRY(base::Status(base::Join({d.removeState(paths.StateFile).error(),
                          device::RemovePolicyBundleSnapshot(paths.DevicePolicyApplied).error(),
                          mihomo::RemoveRunSecret(cfg).error()})));
  printOut("Gateway stopped and runtime state cleared.\n");
  return {};
}

base::Status Manager::cleanupIPv6(const Context& ctx, const gatewayDeps& d, const runtime::State& state,
                                  Remainder* left) const {
  // With a null left, the items go into a local that is dropped; the returned status still carries
  // the errors.
  Remainder ignored;
  Remainder& out = left != nullptr ? *left : ignored;
  if (!state.IPv6PacketEffective && state.PIDIPv6Packet == 0 && !state.IPv6GatewayAliasOwned) return {};
  // Works on a copy of the manager with the recorded settings and the paths derived from them, so
  // the services act on what was set up and *this stays unchanged.
  Manager applied = *this;
  applied.cfg = appliedConfigFromState(cfg, state);
  applied.paths = runtime::NewPaths(applied.cfg);
  base::ErrorList errs;
  if (state.IPv6GatewayAliasOwned) {
    Ptr<ipv6HostService> host = applied.ipv6Host(d);
    if (withdrawalDue(applied.cfg, state)) {
      base::Status w = host->Withdraw(ctx);
      if (!w.ok()) {
        // An unavailable withdrawal only warns and stays out of errs and out, so it cannot keep
        // the record from being cleared. Any other withdrawal error does, and RemoveGateway runs
        // in both cases.
        if (base::Is(w.error(), macosipv6::ErrWithdrawalUnavailable())) {
          reportNotice(ctx, notice::kIPv6WithdrawalUnavailable);
          printErr(fmt::format(
              "Warning: {}; continuing local IPv6 cleanup. Clients may retain advertised settings until they expire.\n",
              w.error().Message()));
        } else {
          errs.Add(w.error());
          out.Add(std::string(kIPv6RAItem));
        }
      }
    }
    if (base::Status r = host->RemoveGateway(ctx); !r.ok()) {
      errs.Add(r.error());
      out.Add(std::string(kIPv6AliasItem));
    }
  }
  if (state.PIDIPv6Packet == 0) return errs.Joined();
  Ptr<ipv6PacketService> broker = applied.ipv6Packet(d);
  const std::string fp = state.IPv6PacketFingerprint;
  errs.Add(stopRecordedProcess(d, "IPv6 packet broker", state.PIDIPv6Packet, fp,
                               [&](int pid) { return broker->Stop(pid, fp); }, out)
               .error());
  return errs.Joined();
}

// Gives back only the Mac's DNS and proxy settings. Recorded pids, PF and forwarding belong to the
// earlier boot and are left alone. A setting that cannot be restored keeps the record for another
// stop.
base::Status Manager::cleanupInterruptedRuntime(const Context& ctx, const gatewayDeps& d,
                                                const runtime::State& state) const {
  Remainder left;
  for (const std::string& id : restoreSystemDNSBackups(ctx, d, state)) left.Add(systemDNSItem(id));
  if (state.LocalSystemProxy) {
    ReportProgress(ctx, phase::kRestoringSystemProxy);
    if (base::Status s = localSystemProxy(d)->Restore(ctx, *state.LocalSystemProxy); !s.ok()) {
      left.Add(systemProxyItem(*state.LocalSystemProxy));
      return incompleteStop(base::Wrap(s.error(), "restore local system proxy snapshot after reboot"), left);
    }
  }
  if (!left.Empty()) return incompleteStop(Error(), left);
  ReportProgress(ctx, phase::kClearingRuntime);
  NIMBREL_TRY(base::Status(base::Join({d.removeState(paths.StateFile).error(),
                          device::RemovePolicyBundleSnapshot(paths.DevicePolicyApplied).error()})));
  printOut(
      "Interrupted gateway runtime from a previous system boot was cleared without signaling stale PIDs or changing "
      "current PF/forwarding state.\n");
  return {};
}

// Returns the ids of the services whose DNS could not be given back. Errors are only printed as
// warnings, so a caller must look at the list to learn of a failed restore.
std::vector<std::string> Manager::restoreSystemDNSBackups(const Context& ctx, const gatewayDeps& d,
                                                          const runtime::State& state) const {
  std::vector<std::string> left;
  Ptr<localSystemDNSService> dns = localSystemDNS(d);
  const bool owned = state.LocalSystemDNS && state.LocalSystemDNS->Owned;
  Result<runtime::SystemDNSBackups> loaded = runtime::LoadSystemDNSBackups(paths.SystemDNSBackupFile);
  // With the backup file unreadable, the snapshot in the record is the only source left, and the
  // file is not rewritten.
  if (!loaded.ok()) {
    warnSystemDNS(ctx, loaded.error());
    if (owned) {
      ReportProgress(ctx, phase::kRestoringSystemDNS);
      DNSRestore r = dns->Restore(ctx, *state.LocalSystemDNS);
      if (r.err) {
        warnSystemDNS(ctx, r.err);
        left.push_back(state.LocalSystemDNS->ServiceID);
      }
    }
    return left;
  }
  runtime::SystemDNSBackups backups = std::move(*loaded);
  // An entry already in the file wins over the record's. A missing one is added and saved before
  // the restore, so that it survives on disk if the restore fails or is cut short.
  if (owned && !backups.contains(state.LocalSystemDNS->ServiceID)) {
    backups[state.LocalSystemDNS->ServiceID] = *state.LocalSystemDNS;
    if (base::Status s = runtime::SaveSystemDNSBackups(paths.SystemDNSBackupFile, backups); !s.ok()) {
      warnSystemDNS(ctx, s.error());
    }
  }
  if (backups.empty()) return left;
  ReportProgress(ctx, phase::kRestoringSystemDNS);
  // The ids are copied first because the loop below erases from the map, which would invalidate
  // the iterator of a range loop over it.
  std::vector<std::string> ids;
  for (const auto& [id, _] : backups) ids.push_back(id);  // std::map: ascending byte order
  for (const std::string& id : ids) {
    DNSRestore r = dns->Restore(ctx, backups[id]);
    if (r.err) {
      warnSystemDNS(ctx, base::Wrap(r.err, "service " + id));
      left.push_back(id);
      continue;
    }
    backups.erase(id);
  }
  if (base::Status s = runtime::SaveSystemDNSBackups(paths.SystemDNSBackupFile, backups); !s.ok()) {
    warnSystemDNS(ctx, s.error());
  }
  return left;
}

}  // namespace nimbrel::gateway
