/*
 * Connects the gateway's own interfaces to the mihomo code. mihomoAdapter forwards the service
 * calls to a Manager, and the free functions and the mihomoRuntime table do the same for warm-up,
 * prepared state and queries to a running core. Results are copied into the gateway's own structs,
 * so its callers need not know the mihomo types.
 */
#include "internal/gateway/bindings.h"

#include "internal/base/files.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/mihomo/api/prepared_state.h"
#include "internal/mihomo/core/supervisor.h"
#include "internal/mihomo/core/tailscale_warmup.h"
#include "internal/mihomo/compose/imported_profile.h"
#include "internal/mihomo/compose/selections.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/process/child.h"

namespace nimbrel::gateway {
namespace {

class mihomoAdapter final : public mihomoService {
 public:
  mihomoAdapter(const config::Config& cfg, const runtime::Paths& paths) : m_(cfg, paths) {}
  base::Status Check() const override { return m_.Check(); }
  bool Running(int pid) const override { return m_.Running(pid); }
  StartResult StartContext(const Context& ctx, const StartedFunc& started) const override {
    Result<int> pid = m_.StartContext(ctx, started);
    if (pid.ok()) return {.pid = *pid, .err = {}};
    // A failed start can leave a process behind, in which case the error carries its pid. It is
    // handed back beside the error so the caller can still deal with that process; 0 means the
    // error names none.
    const mihomo::StartFailure* left = base::As<mihomo::StartFailure>(pid.error());
    return {.pid = left != nullptr ? left->pid : 0, .err = pid.error()};
  }
  // Builds a second Manager with the same configuration and paths for this one stop. The
  // fingerprint is copied into a string because the callback holds on to it, while a string_view
  // would depend on the caller's storage.
  base::Status Stop(int pid, std::string_view fingerprint) const override {
    // The supervisor's stop with the signal pinned to the recorded process.
    mihomo::Manager pinned(m_.cfg(), m_.paths(), [fp = std::string(fingerprint)](int p, base::Clock::duration grace) {
      return process::StopPIDMatching(p, fp, grace);
    });
    return pinned.Stop(pid);
  }
  base::Status ValidateWrittenConfig() const override { return m_.ValidateWrittenConfig(); }
  base::Status ValidateWrittenConfigContext(const Context& ctx) const override {
    return m_.ValidateWrittenConfigContext(ctx);
  }
  base::Status WriteConfig() const override { return m_.WriteConfig(); }

 private:
  mihomo::Manager m_;
};

}  // namespace

Ptr<mihomoService> productionMihomo(const config::Config& cfg, const runtime::Paths& paths) {
  return std::make_shared<mihomoAdapter>(cfg, paths);
}

std::function<base::Status(const Context&, const config::Config&)> productionWarmTailscale() {
  // Nothing is started here; the warm-up begins when the returned function is called, with the
  // context and configuration given then.
  return [](const Context& ctx, const config::Config& cfg) { return mihomo::InitiateTailscaleWarmup(ctx, cfg); };
}

base::Status productionStopPrepared(const config::Config& cfg) { return mihomo::StopPreparedLocked(cfg); }

// Each entry passes a failure on unchanged and on success copies just the fields the gateway's
// struct has.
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
// The caller gets an opaque handle and keeps it for as long as the object should live. The shared
// pointer remembers the real type, so releasing the last copy runs the right destructor despite
// the void.
std::shared_ptr<void> reuseImportedProfileParses() { return std::make_shared<mihomo::ImportedProfileReuse>(); }
}  // namespace nimbrel::gateway
