// The package-level operations and their binding to the real packages. An operation whose package
// is not part of this build fails with a plain message instead of pretending to work.
#include "cmd/nimctl/nimctl.h"
#include "internal/base/error.h"
#include "internal/doctor/doctor.h"
#include "internal/gateway/gateway.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/mihomo/core/supervisor.h"

namespace nimbrel::nimctl {

namespace {

// Gives these failures one wording: "gateway start" becomes "gateway start is not available in
// this build". The error converts to both Status and Result, so operations of either kind can
// return it directly.
base::Error unavailable(std::string_view what) { return base::Errorf("{} is not available in this build", what); }

// Stands in until bindOperations has run. Callers get a usable object instead of a null pointer,
// and the failure appears when they call a method, through the same error path as a real one.
class unavailableManager final : public gatewayManager {
 public:
  base::Status Reload(const base::Context&) override { return unavailable("gateway reload"); }
  base::Status RestartMihomo(const base::Context&) override { return unavailable("mihomo restart"); }
  base::Status Start(const base::Context&) override { return unavailable("gateway start"); }
  base::Result<gatewayStatus> Status(const base::Context&) override { return unavailable("gateway status"); }
  base::Status Stop(const base::Context&) override { return unavailable("gateway stop"); }
};

// The gateway manager behind the tool's interface.
class realManager final : public gatewayManager {
 public:
  // The manager is moved in and owned by value, so it lives exactly as long as this adapter.
  explicit realManager(gateway::Manager m) : m_(std::move(m)) {}
  base::Status Reload(const base::Context& ctx) override { return m_.Reload(ctx); }
  base::Status RestartMihomo(const base::Context& ctx) override { return m_.RestartMihomo(ctx); }
  base::Status Start(const base::Context& ctx) override { return m_.Start(ctx); }
  base::Result<gatewayStatus> Status(const base::Context& ctx) override {
    // On failure NIMBREL_TRY returns the error from here. Otherwise both forms below are made from
    // this one status, so the JSON and the text cannot disagree.
    gateway::Status st = NIMBREL_TRY(m_.Status(ctx));
    return gatewayStatus{st.ToJson(), st.Format()};
  }
  base::Status Stop(const base::Context& ctx) override { return m_.Stop(ctx); }

 private:
  gateway::Manager m_;
};

// Translates the doctor's report into the tool's own types. The text is the doctor's own
// formatting and is not rebuilt from the copied checks, so changing a check here would not change
// the text.
doctorReport realDoctor(const config::Config& cfg) {
  doctor::Report report = doctor::Run(cfg);
  doctorReport out;
  for (const auto& c : report.Checks) out.checks.push_back(doctorCheck{c.Name, c.OK, c.Message});
  out.text = report.Format();
  return out;
}

}  // namespace

// Renders a default-constructed status without asking a manager, giving output of the same form as
// a live status.
gatewayStatus emptyGatewayStatus() {
  gateway::Status zero;
  return gatewayStatus{zero.ToJson(), zero.Format()};
}

// This and the gateway operations below start out failing; bindOperations replaces them with the
// real ones.
ConfigAction startGatewayConfig = [](const base::Context&, const std::string&) -> base::Status {
  return unavailable("gateway start");
};
ConfigAction stopGatewayConfig = [](const base::Context&, const std::string&) -> base::Status {
  return unavailable("gateway stop");
};
ConfigAction reloadGatewayConfig = [](const base::Context&, const std::string&) -> base::Status {
  return unavailable("gateway reload");
};
ConfigAction restartMihomoConfig = [](const base::Context&, const std::string&) -> base::Status {
  return unavailable("mihomo restart");
};
// Building the manager succeeds even when unbound, so callers have to check the result of each
// method and not just the pointer.
std::function<std::shared_ptr<gatewayManager>(const config::Config&)> newGatewayManager =
    [](const config::Config&) -> std::shared_ptr<gatewayManager> { return std::make_shared<unavailableManager>(); };

// The operations from here to updateProxyProvider are bound to the real REST functions from the
// start, so they work before bindOperations is called.
std::function<base::Result<std::vector<mihomo::ProxyGroup>>(const base::Context&, const config::Config&)>
    fetchProxyGroups = mihomo::FetchProxyGroups;
std::function<base::Status(const base::Context&, const config::Config&, const std::string&, const std::string&)>
    selectProxyGroup = mihomo::SelectProxyGroup;
std::function<base::Result<mihomo::LocalRoutingSnapshot>(const base::Context&, const config::Config&)>
    fetchLocalRouting = mihomo::FetchLocalRouting;
// The wrapper passes on exactly these four arguments, so the variable's signature need not be
// identical to that of SetLocalRouting.
std::function<base::Result<mihomo::LocalRoutingSnapshot>(const base::Context&, const config::Config&,
                                                         const std::string&, const std::string&)>
    setLocalRouting = [](const base::Context& ctx, const config::Config& cfg, const std::string& mode,
                         const std::string& policy) { return mihomo::SetLocalRouting(ctx, cfg, mode, policy); };
std::function<base::Result<mihomo::ConnectionsSnapshot>(const base::Context&, const config::Config&)>
    fetchConnections = mihomo::FetchConnections;
std::function<base::Result<mihomo::ProvidersSnapshot>(const base::Context&, const config::Config&)>
    fetchProviders = mihomo::FetchProviders;
std::function<base::Result<mihomo::ProxyProvider>(const base::Context&, const config::Config&, const std::string&)>
    updateProxyProvider = mihomo::UpdateProxyProvider;

// A doctor report has no error channel, so being unavailable is expressed as one failed check plus
// matching text: "doctor: the doctor is not available in this build".
std::function<doctorReport(const config::Config&)> runDoctor = [](const config::Config&) {
  std::string message = unavailable("the doctor").Message();
  return doctorReport{{doctorCheck{"doctor", false, message}}, "doctor: " + message + "\n"};
};
std::function<base::Result<std::string>(const config::Config&)> renderMihomoConfig =
    [](const config::Config&) -> base::Result<std::string> { return unavailable("mihomo config rendering"); };
std::function<base::Status(const config::Config&, const runtime::Paths&)> validateMihomoConfig =
    [](const config::Config&, const runtime::Paths&) -> base::Status {
  return unavailable("mihomo config validation");
};

// Overwrites every operation in this file, including ones replaced earlier, so replacements must
// be installed after this call. The variables are assigned without a lock; call it before other
// threads use them.
void bindOperations() {
  startGatewayConfig = gateway::StartConfig;
  stopGatewayConfig = gateway::StopConfig;
  reloadGatewayConfig = gateway::ReloadConfig;
  restartMihomoConfig = gateway::RestartMihomoConfig;
  // Each call builds a new manager from the configuration passed in, so nothing is shared between
  // two results.
  newGatewayManager = [](const config::Config& cfg) -> std::shared_ptr<gatewayManager> {
    return std::make_shared<realManager>(gateway::New(cfg));
  };
  runDoctor = realDoctor;
  renderMihomoConfig = [](const config::Config& cfg) { return mihomo::RenderConfig(cfg); };
  // The supervisor object exists only for this check and is destroyed once the result has been
  // produced.
  validateMihomoConfig = [](const config::Config& cfg, const runtime::Paths& paths) {
    return mihomo::Manager(cfg, paths).ValidateConfig();
  };
  // These assignments repeat the initial values, which restores the real client if one of them had
  // been replaced.
  fetchProxyGroups = mihomo::FetchProxyGroups;
  selectProxyGroup = mihomo::SelectProxyGroup;
  fetchLocalRouting = mihomo::FetchLocalRouting;
  setLocalRouting = [](const base::Context& ctx, const config::Config& cfg, const std::string& mode,
                       const std::string& policy) { return mihomo::SetLocalRouting(ctx, cfg, mode, policy); };
  fetchConnections = mihomo::FetchConnections;
  fetchProviders = mihomo::FetchProviders;
  updateProxyProvider = mihomo::UpdateProxyProvider;
}

}  // namespace nimbrel::nimctl
