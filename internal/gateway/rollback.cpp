// Undoing a failed start from the in-memory runtime state record, in reverse order of the start.
#include "internal/device/bundle.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"

namespace nimbrel::gateway {

base::Status Manager::rollback(const Context& ctx, const Error& cause, const runtime::State& state,
                               const dhcpService& dhcp, const mihomoService& mihomo, const pfService& pf,
                               const sysctlService& sysctl, const localSystemProxyService& proxy,
                               bool restoreSystemProxy) const {
  auto [cctx, cancel] = cleanupContext(ctx);
  struct Release {
    base::CancelFunc& c;
    ~Release() { c(); }
  } release{cancel};

  ReportProgress(cctx, phase::kRollingBack);
  gatewayDeps d = gatewayDepsRecord();
  restoreSystemDNSBackups(cctx, d, state);

  if (restoreSystemProxy && state.LocalSystemProxy) {
    if (base::Status s = proxy.Restore(cctx, *state.LocalSystemProxy); !s.ok()) {
      return base::WrapWithMessage(
          cause, fmt::format("{}; rollback could not restore the local system proxy, so gateway services were left "
                             "running for recovery: {}",
                             cause.Message(), s.error().Message()));
    }
  }

  base::ErrorList cleanup;
  const std::string dnsmasqFP = state.DNSMasqProcessFingerprint;
  cleanup.Add(stopTrackedProcess(d, "dnsmasq", static_cast<int>(state.PIDDNSMasq), dnsmasqFP,
                                 [&](int pid) { return dhcp.Stop(pid, dnsmasqFP); })
                  .error());
  cleanup.Add(cleanupIPv6(cctx, d, state).error());
  const std::string mihomoFP = state.MihomoProcessFingerprint;
  cleanup.Add(stopTrackedProcess(d, "mihomo", static_cast<int>(state.PIDMihomo), mihomoFP,
                                 [&](int pid) { return mihomo.Stop(pid, mihomoFP); })
                  .error());
  if (state.PFAnchorLoaded) cleanup.Add(pf.Unload(!state.PFEnabledBefore).error());
  cleanup.Add(sysctl.Restore(state.IPForwardingBefore).error());
  if (!cleanup.Empty()) {
    return base::WrapWithMessage(cause, fmt::format("{}; rollback failed and runtime state was retained for recovery: {}",
                                                    cause.Message(), cleanup.Joined().Message()));
  }

  Error removal = base::Join({d.removeState(paths.StateFile).error(),
                              device::RemovePolicyBundleSnapshot(paths.DevicePolicyApplied).error()});
  if (removal) {
    return base::WrapWithMessage(cause, fmt::format("{}; rollback cleanup failed: {}", cause.Message(), removal.Message()));
  }
  return cause;
}

}  // namespace nimbrel::gateway
