/*
 * Answers the gateway's proxy core calls in a build without the supervisor. Checking, starting and
 * writing configuration return an error at once, while liveness and stopping still act on a real
 * process by its pid. The functions below hand this object and the related hooks to the gateway.
 * The runtime table goes on working: it forwards to the REST client and copies the results into
 * the gateway's own types.
 */
#include "internal/gateway/unavailable.h"

#include "internal/base/files.h"
#include "internal/mihomo/prepared_state.h"
#include "internal/mihomo/selections.h"
#include "internal/mihomo/rest_client.h"
#include "internal/process/child.h"

namespace nimbrel::gateway {
namespace {

Error notAvailable(std::string_view what) { return base::Errorf("{} is not available in this build", what); }

class mihomoUnavailable final : public mihomoService {
 public:
  base::Status Check() const override { return notAvailable(kWhat); }
  bool Running(int pid) const override { return process::IsAlive(pid); }
  // The pid of 0 means that no process was created, so a caller has to look at err before it uses
  // the pid.
  StartResult StartContext(const Context&) const override { return StartResult{.pid = 0, .err = notAvailable(kWhat)}; }
  base::Status Stop(int pid, std::string_view fingerprint) const override {
    // A core recorded by another build must still be stoppable.
    return process::StopPIDMatching(pid, fingerprint, std::chrono::seconds(3));
  }
  base::Status ValidateWrittenConfig() const override { return notAvailable(kWhat); }
  base::Status ValidateWrittenConfigContext(const Context&) const override { return notAvailable(kWhat); }
  base::Status WriteConfig() const override { return notAvailable(kWhat); }

 private:
  static constexpr std::string_view kWhat = "the mihomo proxy core supervisor";
};

}  // namespace

Ptr<mihomoService> productionMihomo(const config::Config&, const runtime::Paths&) {
  return std::make_shared<mihomoUnavailable>();
}

// Callers must test the result before use, because calling an empty std::function throws
// std::bad_function_call.
std::function<base::Status(const Context&, const config::Config&)> productionWarmTailscale() { return {}; }

base::Status productionStopPrepared(const config::Config& cfg) {
  // Without the prepared proxy core in this build none can have been started by it; a record left
  // by another build is refused rather than ignored, so the gateway never runs beside it.
  std::string record = mihomo::preparedStatePath(cfg);
  // Only the file's existence counts. Its content is not read, so even an empty record leads to
  // the error below.
  if (!base::FileExists(record)) return {};
  return base::Errorf("a prepared proxy core is recorded in {}, and {} is not available in this build", record,
                      "the prepared proxy core");
}

// A failed fetch passes the client's error on unchanged, and v or t is dereferenced only after
// ok() has been tested.
mihomoRuntimeClient mihomoRuntime{
    .fetchVersion = [](const Context& ctx, const config::Config& cfg) -> Result<MihomoVersion> {
      Result<mihomo::Version> v = mihomo::FetchVersion(ctx, cfg);
      if (!v.ok()) return v.error();
      return MihomoVersion{.Version = v->Version};
    },
    .fetchTUNState = [](const Context& ctx, const config::Config& cfg) -> Result<MihomoTUNState> {
      Result<mihomo::TUNRuntimeState> t = mihomo::FetchTUNRuntimeState(ctx, cfg);
      if (!t.ok()) return t.error();
      return MihomoTUNState{.Enabled = t->Enabled, .Device = t->Device};
    },
};

}  // namespace nimbrel::gateway

namespace nimbrel::gateway {
base::Status mihomoPrepareDevicePolicy(config::Config& cfg) { return mihomo::PrepareDevicePolicy(cfg); }
}  // namespace nimbrel::gateway
