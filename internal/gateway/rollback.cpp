// Undoing a failed start from the in-memory runtime state record, in reverse order of the start.
#include <thread>

#include "internal/base/text.h"
#include "internal/device/bundle.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/internal.h"

namespace nimbrel::gateway {
namespace {

using namespace std::chrono_literals;

// A child whose identity could not be read was stopped by its own service moments ago; killed, it
// lingers as a zombie until this program's reaper collects it, which is not "still running".
void awaitReaped(const gatewayDeps& d, int64_t pid, std::string_view fingerprint) {
  if (pid <= 0 || !base::TrimSpace(fingerprint).empty()) return;
  for (int look = 0; look < 20; ++look) {
    Result<bool> alive = processMatches(d, static_cast<int>(pid), "");
    if (!alive.ok() || !*alive) return;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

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
  // The in-memory record may know more than the saved one (a pid whose save failed): whatever stays
  // behind is saved from it, so that a later stop finds everything the start took. A failing save
  // is said as well, since the stop then works from an older record.
  auto retain = [&](std::string why) -> base::Status {
    if (base::Status s = d.saveState(paths.StateFile, state); !s.ok()) {
      why += fmt::format("; saving the runtime state for recovery failed too: {}", s.error().Message());
    }
    return base::WrapWithMessage(cause, std::move(why));
  };

  Remainder left;
  for (const std::string& id : restoreSystemDNSBackups(cctx, d, state)) left.Add(systemDNSItem(id));

  if (restoreSystemProxy && state.LocalSystemProxy) {
    if (base::Status s = proxy.Restore(cctx, *state.LocalSystemProxy); !s.ok()) {
      return retain(fmt::format("{}; rollback could not restore the local system proxy, so gateway services were left "
                                "running for recovery: {}",
                                cause.Message(), s.error().Message()));
    }
  }

  awaitReaped(d, state.PIDDNSMasq, state.DNSMasqProcessFingerprint);
  awaitReaped(d, state.PIDIPv6Packet, state.IPv6PacketFingerprint);
  awaitReaped(d, state.PIDMihomo, state.MihomoProcessFingerprint);
  base::ErrorList cleanup;
  const std::string dnsmasqFP = state.DNSMasqProcessFingerprint;
  cleanup.Add(stopRecordedProcess(d, "dnsmasq", state.PIDDNSMasq, dnsmasqFP,
                                  [&](int pid) { return dhcp.Stop(pid, dnsmasqFP); }, left)
                  .error());
  cleanup.Add(cleanupIPv6(cctx, d, state, &left).error());
  const std::string mihomoFP = state.MihomoProcessFingerprint;
  cleanup.Add(stopRecordedProcess(d, "mihomo", state.PIDMihomo, mihomoFP,
                                  [&](int pid) { return mihomo.Stop(pid, mihomoFP); }, left)
                  .error());
  if (state.PFAnchorLoaded) cleanup.Add(pf.Unload(!state.PFEnabledBefore).error());
  cleanup.Add(sysctl.Restore(state.IPForwardingBefore).error());
  // A Mac DNS setting that could not be given back keeps the record too: it is not a clean undo.
  if (!left.Empty() && cleanup.Empty()) cleanup.Add(base::New("still in place: " + left.Text()));
  if (!cleanup.Empty()) {
    return retain(fmt::format("{}; rollback failed and runtime state was retained for recovery: {}", cause.Message(),
                              cleanup.Joined().Message()));
  }

  Error removal = base::Join({d.removeState(paths.StateFile).error(),
                              device::RemovePolicyBundleSnapshot(paths.DevicePolicyApplied).error()});
  if (removal) {
    return base::WrapWithMessage(cause, fmt::format("{}; rollback cleanup failed: {}", cause.Message(), removal.Message()));
  }
  return cause;
}

}  // namespace nimbrel::gateway
