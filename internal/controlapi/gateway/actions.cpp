// POST /api/v1/gateway/{start,stop,reload,restart-mihomo}: checks, the accepted operation and its
// background run.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/controlapi/workspace/workspace.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/network/reload_recovery.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kActionPrefix = "/api/v1/gateway/";
constexpr std::string_view kRuntimeInterrupted =
    "gateway runtime was interrupted by a system reboot; stop to clean stale state before starting again";

bool activeStage(std::string_view stage) {
  return stage == "gateway_active" || stage == "client_validated" || stage == "client_validation_skipped";
}

// The server's lifecycle mutex, owned by one task from the try to the release: the mutex is tried
// and released on the same thread, which later runs the action if the handler hands it one.
class lifecycleHandoff {
 public:
  using Work = std::function<void(const std::function<void()>& release)>;

  // Tries the mutex on a task of the room; true when it is held.
  bool Try(gatewayRoom& room) {
    auto self = state_;
    Server& s = room.server;
    room.spawn([self, &s] {
      std::unique_lock<std::timed_mutex> held(s.lifecycleMu, std::try_to_lock);
      std::unique_lock lock(self->mu);
      self->tried = true;
      self->locked = held.owns_lock();
      self->cv.notify_all();
      if (!held.owns_lock()) return;
      self->cv.wait(lock, [&] { return self->handed; });
      Work work = std::move(self->work);
      if (!work) {
        held.unlock();
        self->released = true;
        self->cv.notify_all();
        return;
      }
      lock.unlock();
      work([&held] {
        if (held.owns_lock()) held.unlock();
      });
    });
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->tried; });
    return state_->locked;
  }
  // Hands the held mutex to `work`, which must call the release it gets.
  void Run(Work work) { hand(std::move(work)); }
  // Every way out of the handler that did not hand the mutex on releases it, and waits until it is
  // free: the refusal must not reach the client while the mutex is still held, or the client's next
  // action is refused as busy.
  ~lifecycleHandoff() {
    hand(nullptr);
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return !state_->locked || state_->working || state_->released; });
  }

 private:
  void hand(Work work) {
    std::lock_guard lock(state_->mu);
    if (!state_->locked || state_->handed) return;
    state_->working = static_cast<bool>(work);
    state_->work = std::move(work);
    state_->handed = true;
    state_->cv.notify_all();
  }
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool tried = false, locked = false, handed = false, working = false, released = false;
    Work work;
  };
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// What the runtime record said before an action, to tell afterwards whether the action happened.
struct runtimeMark {
  bool found = false;
  base::Time startedAt = base::kZeroTime;
  int64_t mihomoPID = 0;
};

runtimeMark markRuntime(const config::Config& cfg) {
  runtimeMark m;
  if (auto st = runtime::LoadState(runtime::NewPaths(cfg).StateFile); st && st->found) {
    m.found = true;
    m.startedAt = st->state.StartedAt;
    m.mihomoPID = st->state.PIDMihomo;
  }
  return m;
}

// Settles an action whose exchange ended without its answer: waits for the lifecycle lock to come
// free (the helper finishes the action on its own), then decides from what the gateway is now.
// Gives nil when the action took effect, else `err` with what became of the gateway.
// Gives std::nullopt when the service shut down before the outcome was known.
std::optional<base::Error> settleUnanswered(Server& s, const base::Context& life, const std::string& action,
                                           const base::Error& err, const runtimeMark& before) {
  auto cfg = config::LoadRecovery(s.configPath);
  if (!cfg) return err;
  auto deadline = Clock::now() + gatewaySettleLimit;
  for (;;) {
    auto busy = runtime::LifecycleOperationInProgress(*cfg);
    if (busy && !*busy) break;
    if (Clock::now() >= deadline) {
      return base::Errorf("{}; the gateway {} was still running when the service stopped waiting for it", err.Message(),
                          action);
    }
    if (life.Sleep(250ms)) return std::nullopt;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  // Settled from the gateway as it is now that the lock is free, never from an earlier reading.
  auto st = s.gatewayStatus(ctx.With(statusReadingSince{Clock::now()}), *cfg);
  cancel();
  if (!st) return base::Errorf("{}; gateway status after the {}: {}", err.Message(), action, st.error().Message());
  runtimeMark after = markRuntime(*cfg);
  bool running = st->Gateway == "running" && st->RuntimeState == "active";
  bool tookEffect = false;
  if (action == "stop") {
    tookEffect = st->RuntimeState == "none";
  } else if (action == "start") {
    tookEffect = running && !before.found;
  } else if (action == "reload") {
    // A reload that failed ends either untouched (the old runtime) or stopped.
    tookEffect = running && before.found && after.startedAt != before.startedAt;
  } else if (action == "restart-mihomo") {
    tookEffect = running && after.mihomoPID != 0 && after.mihomoPID != before.mihomoPID;
  }
  if (tookEffect) return base::Error();
  return base::Errorf("{}; gateway is {} after the {}", err.Message(), st->Gateway, action);
}

}  // namespace

void recordStartRecoveryFailure(Server& s, const std::string& topology, const base::Error& err,
                                const RecoveryState& before) {
  if (topology != "same_wifi_dhcp" || before.Stage != "router_dhcp_disabled_confirmed") return;
  auto cfg = config::LoadRuntime(s.configPath);
  if (!cfg) return;
  auto st = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
  if (!st || st->found) return;
  std::string note =
      "gateway start failed and runtime changes were rolled back; router DHCP may remain disabled; resolve the error "
      "and retry, or abandon takeover and recover the LAN: " +
      err.Message();
  // Under the recovery lock, from the record as it is now: a handler may have changed it since the
  // start began.
  (void)updateRecovery(*s.store, [&](RecoveryState& rec) {
    rec.Required = true;
    rec.RecoveryNotes = rec.RecoveryNotes.empty() ? note : rec.RecoveryNotes + "; " + note;
    return true;
  });
}

void runOperationLocked(Server& s, const std::string& topology, std::optional<PolicyWorkspaceInput> snapshot,
                        std::function<void(const base::Error&)> done, Operation op, RecoveryState before,
                        const std::function<void()>& release, const base::Context& life) {
  // Not the request's context: the end of the HTTP request does not cancel the action.
  auto [limited, cancel] = base::WithTimeout(life, 180s);
  auto record = std::make_shared<Operation>(std::move(op));
  base::Context ctx = s.observeOperation(limited, record);
  const std::string action = record->Kind;

  runtimeMark mark;
  if (auto cfg = config::LoadRecovery(s.configPath)) mark = markRuntime(*cfg);

  base::Error err;
  if (action == "start") {
    if (!snapshot) {
      err = base::New("policy workspace snapshot is required for gateway start");
    } else {
      err = s.runner->StartPolicyWorkspace(ctx, s.configPath, *snapshot).error();
    }
  } else {
    err = s.runner->Run(ctx, action, s.configPath).error();
  }
  if (err && base::As<HelperExchangeLost>(err) != nullptr) {
    std::optional<base::Error> settled = settleUnanswered(s, life, action, err, mark);
    if (!settled) {
      cancel();
      release();
      return;
    }
    err = *settled;
  }

  if (err) {
    if (action == "start") recordStartRecoveryFailure(s, topology, err, before);
    if (action == "reload") recordReloadRecoveryFailure(reloadRecoveryOf(s), topology, err, std::nullopt);
  } else if (topology == "same_wifi_dhcp" && action == "start") {
    // A record that cannot be read again is left as it is: writing one would lose its network
    // snapshot.
    (void)updateRecovery(*s.store, [&](RecoveryState& rec) {
      rec.Topology = topology;
      rec.Stage = "gateway_active";
      rec.ClientValidationSkipped = false;
      rec.Required = true;
      return true;
    });
  } else if (topology == "same_wifi_dhcp" && action == "stop") {
    (void)recordGatewayStopped(*s.store, topology);
  }
  if (done) {
    done(err);
  } else if (action == "restart-mihomo") {
    s.mihomoRecovery.finishManual(err);
  }
  cancel();
  release();
  // Announced only once the lifecycle is free: a client that sees the operation finished may send
  // the next action at once, and must not be refused as if this one were still running.
  s.finishOperation(*record, err);
}

base::Result<PolicyWorkspaceInput> roomStartSnapshot(Server& s) {
  PolicyWorkspaceRequest read;
  read.Action = "read";
  return policyWorkspaceInput(s, read);
}

void handleGatewayAction(gatewayRoom& room, ResponseWriter& w, Request& r) {
  Server& s = room.server;
  std::string action = r.Path.starts_with(kActionPrefix) ? r.Path.substr(kActionPrefix.size()) : "";
  if (action != "start" && action != "stop" && action != "reload" && action != "restart-mihomo") {
    writeError(w, 404, "not_found", "unknown gateway action");
    return;
  }
  const bool hasKey = r.Header.Has("Idempotency-Key");
  std::string key(r.Header.Get("Idempotency-Key"));
  std::optional<gatewayRoom::keyClaim> claim;
  if (hasKey) {
    if (!validOperationID(key)) {
      writeError(w, 400, "invalid_operation_id", "invalid operation id");
      return;
    }
    // A request that repeats a key still being handled waits for that one, then finds its record.
    claim.emplace(room, key);
    if (auto stored = s.store->Operation(key)) {
      if (stored->Kind != action) {
        writeError(w, 409, "operation_id_conflict", "operation id belongs to a different action");
        return;
      }
      writeJSON(w, 202, ToJson(*stored));
      return;
    }
  }

  lifecycleHandoff lifecycle;
  if (!lifecycle.Try(room)) {
    writeError(w, 409, "operation_in_progress", "another gateway lifecycle operation is already running");
    return;
  }

  auto cfg = action == "stop" ? config::LoadRecovery(s.configPath) : config::LoadRuntime(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  // The gateway's own lock, which other programs take too, is the runner's to take: a probe here
  // could only guess at what the runner will find, so a busy lock ends as a failed operation.
  RecoveryState rec;
  if (auto read = s.store->Recovery()) rec = *read;
  const std::string topology = cfg->Gateway.Mode;
  const bool sameWifi = topology == "same_wifi_dhcp";

  std::optional<PolicyWorkspaceInput> snapshot;
  if (action == "start") {
    if (sameWifi && rec.Stage != "router_dhcp_disabled_confirmed") {
      writeError(w, 409, "recovery_precondition",
                 "same-LAN DHCP takeover requires persisted confirmation that router DHCP is disabled");
      return;
    }
    auto snap = roomStartSnapshot(s);
    if (!snap) {
      writeError(w, 422, "policy_workspace_invalid", snap.error().Message());
      return;
    }
    if (snap->ExpectedGatewayState != "stopped") {
      writeError(w, 409, "gateway_already_running", "start requires a stopped gateway; use reload for an active gateway");
      return;
    }
    snapshot = std::move(*snap);
  } else if (action == "reload") {
    auto st = room.freshStatus(r.Ctx, *cfg);
    if (!st) {
      writeError(w, 409, "gateway_not_running", "reload requires a running gateway; use start instead");
      return;
    }
    if (st->RuntimeState == "interrupted") {
      writeError(w, 409, "runtime_interrupted", kRuntimeInterrupted);
      return;
    }
    if (st->Gateway != "running") {
      writeError(w, 409, "gateway_not_running", "reload requires a running gateway; use start instead");
      return;
    }
    if (sameWifi && !activeStage(rec.Stage)) {
      writeError(w, 409, "recovery_precondition", "same-LAN DHCP takeover can reload only while the gateway is active");
      return;
    }
  } else if (action == "restart-mihomo") {
    auto st = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
    if (!st) {
      writeError(w, 500, "runtime_state_invalid", st.error().Message());
      return;
    }
    if (!st->found) {
      writeError(w, 409, "gateway_not_running", "restart-mihomo requires an active gateway runtime; use start instead");
      return;
    }
    auto boot = runtime::CurrentBootSession();
    if (!boot) {
      writeError(w, 500, "runtime_state_invalid", boot.error().Message());
      return;
    }
    if (!st->state.BelongsToBoot(*boot)) {
      writeError(w, 409, "runtime_interrupted", kRuntimeInterrupted);
      return;
    }
    if (sameWifi && !activeStage(rec.Stage)) {
      writeError(w, 409, "recovery_precondition",
                 "same-LAN DHCP takeover can restart mihomo only while the gateway is active");
      return;
    }
  }

  std::string id = key;
  if (!hasKey) {
    auto made = randomToken(12);
    if (!made) {
      writeError(w, 500, "operation_failed", made.error().Message());
      return;
    }
    id = *made;
  }
  Operation op = newOperation(id, action);
  if (base::Status st = s.store->CreateOperation(op); !st) {
    writeError(w, 500, "operation_failed", st.error().Message());
    return;
  }
  s.activity.update(op);
  if (action == "restart-mihomo") s.mihomoRecovery.beginManual();

  lifecycle.Run([&s, &room, topology, snapshot, op, rec](const std::function<void()>& release) {
    runOperationLocked(s, topology, snapshot, nullptr, op, rec, release, room.life);
  });
  writeJSON(w, 202, ToJson(op));
}

}  // namespace nimbrel::controlapi
