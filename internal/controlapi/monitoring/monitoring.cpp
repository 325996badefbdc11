/*
 * Serves doctor requests over HTTP and restarts a failed proxy core by itself. MonitoringRoutes
 * creates one shared room, binds its handlers and hands the server a monitor loop. Each pass of
 * the loop reads the gateway's state, reports it to the server's recovery controller and, once the
 * controller accepts a failure, starts a thread for the restart. That thread and the monitor
 * settle through restartTask who holds the lifecycle mutex and whether to go ahead, so a started
 * task needs a decision before it is joined.
 */
#include "internal/controlapi/monitoring/monitoring.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/config/load.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {
// One restart task at a time; the monitor waits for it before it returns, so nothing of the server
// is touched after Serve has ended.
struct monitoringRoom::restartTask {
  // Guards locked and op; the one condition variable serves both directions, the task announcing
  // locked and the monitor answering with op.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> locked;                   // set by the task: whether it took the lifecycle mutex
  std::optional<std::shared_ptr<Operation>> op;  // set by the monitor: run it, or nullptr: give up
  std::thread thread;
};

// Only callables left empty get a default, so a caller can replace one seam and keep the rest.
monitoringRoom::monitoringRoom(Server& s, MonitoringOptions options) : s_(s), o_(std::move(options)) {
  if (!o_.GatewayStatus) {
    o_.GatewayStatus = [](const base::Context& ctx, const config::Config& cfg) { return gateway::New(cfg).Status(ctx); };
  }
  if (!o_.LifecycleInProgress) o_.LifecycleInProgress = gateway::LifecycleOperationInProgress;
  if (!o_.ProbeConnectivity) {
    // The dependencies are built once, here, so a later change to ConnectivityCAFile would not
    // reach this probe.
    o_.ProbeConnectivity = [deps = defaultConnectivityDeps(o_.ConnectivityCAFile)](
                               const base::Context& ctx, const config::Config& cfg, const ConnectivityTarget& t) {
      return probeConnectivityTarget(ctx, cfg, t, deps);
    };
  }
  if (!o_.MeasureProxyDelay) o_.MeasureProxyDelay = mihomo::MeasureProxyDelay;
}

RouteBinding MonitoringRoutes(MonitoringOptions options) {
  return [options = std::move(options)](Server& s, RouteBinder& b) {
    // The handlers and the recovery monitor each hold a shared_ptr to this room, which keeps it
    // alive as long as any of them exists.
    auto room = std::make_shared<monitoringRoom>(s, options);
    auto method = [room](void (monitoringRoom::*fn)(ResponseWriter&, Request&)) -> HttpHandler {
      return [room, fn](ResponseWriter& w, Request& r) { ((*room).*fn)(w, r); };
    };
    b.Bind("GET", "/api/v1/connectivity", method(&monitoringRoom::handleConnectivity));
    b.Bind("POST", "/api/v1/connectivity/tests", method(&monitoringRoom::handleConnectivityTests));
    b.Bind("GET", "/api/v1/proxy-health", method(&monitoringRoom::handleProxyHealth));
    b.Bind("POST", "/api/v1/proxy-health/tests", method(&monitoringRoom::handleProxyHealthTests));
    b.Bind("GET", "/api/v1/doctor", method(&monitoringRoom::handleDoctor));
    b.Bind("POST", "/api/v1/doctor", method(&monitoringRoom::handleDoctor));
    b.Bind("GET", "/api/v1/policies", method(&monitoringRoom::handlePolicies));
    b.Bind("POST", "/api/v1/policies/{group}/selection", method(&monitoringRoom::handlePolicySelection));
    b.Bind("POST", "/api/v1/devices/{device}/selectors/{slot}", method(&monitoringRoom::handleDeviceSelection));
    b.Bind("GET", "/api/v1/local-routing", method(&monitoringRoom::handleLocalRouting));
    b.Bind("POST", "/api/v1/local-routing", method(&monitoringRoom::handleLocalRouting));
    b.Bind("GET", "/api/v1/providers", method(&monitoringRoom::handleProviders));
    b.Bind("POST", "/api/v1/providers/{name}/refresh", method(&monitoringRoom::handleProviderRefresh));
    b.Bind("GET", "/api/v1/diagnostics", method(&monitoringRoom::handleDiagnostics));
    s.recoveryMonitor = [room](const base::Context& ctx) { room->monitorMihomoRecovery(ctx); };
  };
}

// ---- Doctor ----------------------------------------------------------------------------------------

void monitoringRoom::handleDoctor(ResponseWriter& w, Request& r) {
  if (r.Method == "GET") {
    DoctorRunStatus first = s_.doctor.snapshot("");
    // An idle or running doctor is reported under its own revision; in other states the snapshot
    // is taken against the configuration's current revision, worked out from the file.
    if (first.State == "idle" || first.State == "running") {
      writeJSON(w, 200, ToJson(s_.doctor.snapshot(first.Revision)));
      return;
    }
    writeJSON(w, 200, ToJson(s_.doctor.snapshot(currentDoctorRevision(s_.configPath))));
    return;
  }
  DoctorRunStatus first = s_.doctor.snapshot("");
  // A POST during a run starts nothing and answers 202 with the progress of the run under way.
  if (first.State == "running") {
    writeJSON(w, 202, ToJson(s_.doctor.snapshot(first.Revision)));
    return;
  }
  std::string configRevision = fileDigest(s_.configPath);
  if (configRevision.empty()) {
    writeError(w, 400, "config_invalid", "configuration file is unavailable");
    return;
  }
  auto cfg = config::Load(s_.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  // The digest is taken before and after loading: if they differ, the loaded configuration may not
  // belong to configRevision, and the run would be filed under the wrong revision.
  if (fileDigest(s_.configPath) != configRevision) {
    writeError(w, 409, "revision_conflict", "configuration changed while Doctor was starting; retry the check");
    return;
  }
  auto [status, started] = s_.doctor.start(*cfg, doctorRevisionOf(configRevision, *cfg));
  (void)started;
  writeJSON(w, 202, ToJson(status));
}

// ---- Recovery monitor ------------------------------------------------------------------------------

bool mihomoRecoveryStageAllowed(const config::Config& cfg, const RecoveryState& recovery) {
  if (cfg.Gateway.Mode != "same_wifi_dhcp") return true;
  // In the DHCP take-over the LAN depends on the Mac's network recovery flow; a restart is safe only
  // once the gateway is the LAN's active router.
  return recovery.Stage == "gateway_active" || recovery.Stage == "client_validated" ||
         recovery.Stage == "client_validation_skipped";
}

void monitoringRoom::monitorMihomoRecovery(const base::Context& ctx) {
  // The first evaluation comes before any sleep, so a core already down at startup is seen at
  // once. The loop ends when Sleep returns true.
  evaluateMihomoRecovery(ctx);
  while (!ctx.Sleep(o_.RecoveryInterval)) evaluateMihomoRecovery(ctx);
  std::shared_ptr<restartTask> task;
  {
    // The task is taken out under the lock but joined after it is released, so restartMu_ is not
    // held for the length of a restart.
    std::lock_guard lock(restartMu_);
    task = std::exchange(restartRunning_, nullptr);
  }
  if (task && task->thread.joinable()) task->thread.join();
}

void monitoringRoom::evaluateMihomoRecovery(const base::Context& ctx) {
  mihomoRecoveryController& rc = s_.mihomoRecovery;
  auto cfg = config::LoadRuntime(s_.configPath);
  // Whatever prevents a verdict, such as an unreadable configuration, a busy lifecycle or an
  // inactive gateway, is reported as unknown, neither healthy nor failed.
  if (!cfg) return rc.observeUnknown();
  auto busy = o_.LifecycleInProgress(*cfg);
  if (!busy || *busy) return rc.observeUnknown();
  auto status = o_.GatewayStatus(ctx, *cfg);
  if (!status || status->RuntimeState != "active") return rc.observeUnknown();
  std::string reason = mihomoFailureReason(*status);
  if (reason.empty()) return rc.observeHealthy();
  // Asked again because a lifecycle operation may have begun while the status was being read, and
  // could itself explain the failure.
  busy = o_.LifecycleInProgress(*cfg);
  if (!busy || *busy) return rc.observeUnknown();
  auto recovery = s_.store->Recovery();
  if (!recovery) return rc.observeUnknown();
  if (!mihomoRecoveryStageAllowed(*cfg, *recovery)) return rc.observeUnknown();
  // The controller decides when failures suffice. With controller_refused, the first refusing
  // evaluation returns here and the second in a row goes on to the restart.
  if (!rc.observeFailure(reason)) return;

  // The restart task takes the in-process lifecycle mutex itself and keeps it until the operation
  // ends, so the mutex is locked and unlocked on one thread; it tells us at once whether it got it.
  {
    std::lock_guard lock(restartMu_);
    // Blocks until the previous restart has ended. The join is also required because destroying a
    // joinable std::thread terminates the process.
    if (restartRunning_ && restartRunning_->thread.joinable()) restartRunning_->thread.join();
    restartRunning_ = nullptr;
  }
  auto task = std::make_shared<restartTask>();
  // The thread uses this and the server by plain pointer and reference, hence the joins; the task,
  // context and recovery state from before the restart are its own copies.
  task->thread = std::thread([this, task, ctx, topology = cfg->Gateway.Mode, before = *recovery] {
    std::unique_lock lifecycle(s_.lifecycleMu, std::try_to_lock);
    std::shared_ptr<Operation> op;
    {
      std::unique_lock lock(task->mu);
      task->locked = lifecycle.owns_lock();
      task->cv.notify_all();
      if (!lifecycle.owns_lock()) return;
      // Waits with the lifecycle mutex held, so no other in-process action can slip in between the
      // monitor's decision and the operation.
      task->cv.wait(lock, [&] { return task->op.has_value(); });
      op = *task->op;
    }
    // On nullptr the unique_lock's destructor releases the lifecycle mutex.
    if (!op) return;
    // The path of every lifecycle action: an exchange with the helper that ends without its answer
    // is settled from what the gateway became, not left as a failure.
    runOperationLocked(
        s_, topology, std::nullopt, [this](const base::Error& err) { s_.mihomoRecovery.finishAutomatic(err); }, *op,
        before, [&lifecycle] { lifecycle.unlock(); }, ctx);
  });
  auto decide = [&](std::shared_ptr<Operation> op) {
    {
      std::lock_guard lock(task->mu);
      task->op = std::move(op);
      task->cv.notify_all();
    }
  };
  bool locked;
  {
    std::unique_lock lock(task->mu);
    task->cv.wait(lock, [&] { return task->locked.has_value(); });
    locked = *task->locked;
  }
  if (!locked) {
    task->thread.join();  // a user action or transaction runs: the next tick tries again
    return;
  }
  // Called only once the mutex is held, so a busy lifecycle does not count as a begun restart. A
  // refusal must still release the waiting task.
  if (!rc.begin(reason)) {
    decide(nullptr);
    task->thread.join();
    return;
  }
  // The order matters: joining before decide would deadlock, as the task waits for op. The
  // controller hears of the error last, when the mutex is free again.
  auto giveUp = [&](const base::Error& err) {
    decide(nullptr);
    task->thread.join();
    rc.finishAutomatic(err);
  };
  auto suffix = randomToken(8);
  if (!suffix) return giveUp(suffix.error());
  auto op = std::make_shared<Operation>(newOperation("auto-restart-mihomo-" + *suffix, "restart-mihomo"));
  // The record is stored before the task is told to run, so a restart never runs without an
  // operation that clients can look up.
  if (base::Status st = s_.store->CreateOperation(*op); !st) return giveUp(st.error());
  s_.activity.update(*op);
  decide(op);
  // The monitor does not wait for the restart here; the task is kept so that the next restart or
  // the monitor's end can join it.
  std::lock_guard lock(restartMu_);
  restartRunning_ = task;
}

}  // namespace nimbrel::controlapi
