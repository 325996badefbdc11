#include "internal/controlapi/network/reload_recovery.h"

#include "internal/config/load.h"
#include "internal/controlapi/helperclient/transactions.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/server/server.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

reloadRecoveryServer reloadRecoveryOf(const Server& s) { return {s.store.get(), s.configPath, s.gatewayStatus}; }

void recordReloadRecoveryFailure(const reloadRecoveryServer& s, std::string_view topology,
                                 const base::Error& reloadErr, const std::optional<ConfigurationRollback>& rollback) {
  if (topology != "same_wifi_dhcp" || s.store == nullptr) return;
  const auto* re = base::As<gateway::ReloadError>(reloadErr);
  const bool stopFailed = re && re->Phase == gateway::kReloadPhaseStop;

  std::string final = "unknown";
  if (auto cfg = config::LoadRuntime(s.configPath)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(3));
    auto status = s.status ? s.status(ctx, *cfg) : gateway::New(*cfg).Status(ctx);
    cancel();
    final = reloadGatewayState(status);
    auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
    if (final == "stopped" && (!state || state->found)) final = "unknown";
  }

  std::string note;
  bool stoppedStage = false;
  if (stopFailed) {
    note = "gateway reload stop failed; cleanup must be completed before retrying start or recovering the LAN";
  } else if (final == "running" && !rollback) {
    note = "gateway reload failed; running gateway health confirmed; DHCP takeover stage preserved";
  } else if (final == "running" && rollback->PreviousGatewayReady) {
    note = "gateway reload failed; previous config and healthy gateway restored; DHCP takeover stage preserved";
  } else if (final == "running") {
    note = "gateway reload failed; running gateway observed but previous applied configuration is unconfirmed; "
           "inspect applied configuration; DHCP takeover stage preserved";
  } else if (final == "stopped") {
    stoppedStage = true;
    note = "gateway reload failed after services stopped; router DHCP remains disabled; retry start or recover the LAN";
  } else if (final == "degraded") {
    note = "gateway reload failed; degraded runtime remains; stop and complete cleanup before retrying start or "
           "recovering the LAN";
  } else {
    note = "gateway reload failed; final gateway health is unconfirmed; inspect runtime before retrying or "
           "recovering the LAN";
  }
  (void)updateRecovery(*s.store, [&](RecoveryState& rec) {
    rec.Topology = std::string(topology);
    rec.Required = true;
    if (stoppedStage) rec.Stage = "router_dhcp_disabled_confirmed";
    if (!rec.RecoveryNotes.empty()) rec.RecoveryNotes += "; ";
    rec.RecoveryNotes += note + ": " + reloadErr.Message();
    return true;
  });
}

}  // namespace nimbrel::controlapi
