// The gateway presentation: the derivation table and the consistent reading of status and activity.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"

namespace nimbrel::controlapi {

using namespace std::chrono_literals;

bool recoveryNeedsAttention(const RecoveryState& rec) {
  if (!rec.Required) return false;
  static constexpr std::string_view resting[] = {"idle",          "complete",         "prepared",
                                                 "gateway_active", "complete_static",  "client_validated",
                                                 "client_validation_skipped"};
  for (std::string_view s : resting)
    if (rec.Stage == s) return false;
  return true;
}

gatewayview::Status deriveGatewayPresentation(const gateway::Status* status, const base::Error& statusErr,
                                              const RecoveryState& recovery, const gatewayActivitySnapshot& activity,
                                              bool lockHeldElsewhere, base::Time now) {
  gatewayview::Status p;
  p.Busy = activity.known || lockHeldElsewhere;
  auto set = [&](std::string state, std::string reason) {
    p.State = std::move(state);
    p.Reason = std::move(reason);
    return p;
  };
  if (activity.operation) {
    const Operation& op = *activity.operation;
    p.Phase = op.Phase;
    p.OperationID = op.ID;
    if (now - op.CreatedAt < 180s) return set(operationGatewayState(op), "");
    return set("unknown", "operation_unconfirmed");
  }
  if (lockHeldElsewhere && !activity.known) return set("changing", "external_operation");
  if (status == nullptr || statusErr || status->Gateway.empty()) return set("unknown", "status_unavailable");
  const gateway::Status& st = *status;
  if (st.RuntimeState == "interrupted") return set("interrupted", "runtime_interrupted");
  if (recoveryNeedsAttention(recovery)) return set("recovery", recovery.Stage);
  if (st.Gateway == "stopped") return set("stopped", "");
  if (st.DHCP == "stopped") return set("degraded", "dns_stopped");
  if (st.Mihomo == "stopped") return set("degraded", "mihomo_stopped");
  if (st.TUN == "failed" || st.TUN == "stopped") return set("degraded", "tun_failed");
  if (st.IPv6Packet == "failed") return set("degraded", "ipv6_failed");
  if (st.PFAnchor == "unloaded") return set("degraded", "pf_unloaded");
  if (st.Forwarding == "disabled") return set("degraded", "forwarding_disabled");
  // The service runs as the user and pf is root's alone, so its anchor is "unknown" on every read: it
  // shows as such on the dashboard but cannot make a running gateway unknown, or the GUI could never
  // offer to stop it.
  if (st.TUN == "unknown" || st.Forwarding == "unknown" || !base::IsBlank(st.MihomoError))
    return set("unknown", "status_unavailable");
  if (st.Gateway == "degraded" || st.IPv4Takeover == "failed" || st.IPv6Takeover == "failed")
    return set("degraded", "takeover_failed");
  return set(st.Gateway, "");
}

// ---- The shared status read ----------------------------------------------------------------------

// What a status read depends on besides the time: the runtime folder, the state record's identity
// and the activity generation when the read began.
struct gatewayStatusKey {
  std::string runtimeDir;
  std::string mihomoConfig;
  uint64_t generation = 0;
  ino_t ino = 0;
  int64_t mtimeNs = -1;
  int64_t size = -1;
  friend bool operator==(const gatewayStatusKey&, const gatewayStatusKey&) = default;
};

static gatewayStatusKey keyFor(const Server& s, const config::Config& cfg) {
  gatewayStatusKey k{cfg.Runtime.Dir, cfg.Mihomo.Config, s.activity.generation()};
  struct stat st{};
  if (::stat(runtime::NewPaths(cfg).StateFile.c_str(), &st) == 0) {
    k.ino = st.st_ino;
    k.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    k.size = st.st_size;
  }
  return k;
}

struct statusCache::reading {
  gatewayStatusKey key;
  Clock::time_point began;
  Clock::time_point readAt;
  base::Result<gateway::Status> value;
};

statusCache::statusCache(StatusFunc read, std::chrono::milliseconds window, std::chrono::milliseconds serveLimit,
                         Seams seams)
    : read_(std::move(read)), window_(window), serveLimit_(serveLimit), seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = [] { return Clock::now(); };
  if (!seams_.spawn) {
    // Only the reader that claimed the refresh gets here, and the previous refresh has left its
    // locked part by then, so joining it is quick.
    seams_.spawn = [this](std::function<void()> task) {
      if (worker_.joinable()) worker_.join();
      try {
        worker_ = std::thread(task);
      } catch (const std::system_error&) {
        // No thread to be had (a process limit, no memory for a stack): the reader that claimed
        // the refresh makes it itself rather than the service ending.
        task();
      }
    };
  }
  std::tie(life_, endLife_) = base::WithCancel(base::Background());
}

statusCache::~statusCache() {
  endLife_();
  if (worker_.joinable()) worker_.join();
}

// Claims the one refresh and starts it; `lock` is held on entry and on return.
void statusCache::refresh(std::unique_lock<std::mutex>& lock, const gatewayStatusKey& key, const config::Config& cfg) {
  refreshing_ = true;
  Clock::time_point began = seams_.now();
  lock.unlock();
  seams_.spawn([this, key, cfg, began] {
    // A refresh serves every reader, so no reader's cancellation cuts it short; a child program that
    // hangs is bounded by its own time-out and this limit.
    auto [ctx, cancel] = base::WithTimeout(life_, std::chrono::seconds(30));
    base::Result<gateway::Status> value = read_(ctx, cfg);
    cancel();
    std::lock_guard done(mu_);
    ++reads_;
    if (!life_.Done()) last_ = std::make_shared<reading>(reading{key, began, seams_.now(), std::move(value)});
    refreshing_ = false;
    ++completed_;
    cv_.notify_all();
  });
  lock.lock();
}

base::Result<gateway::Status> statusCache::Read(const Server& s, const base::Context& ctx, const config::Config& cfg) {
  gatewayStatusKey key = keyFor(s, cfg);
  const Clock::time_point arrival = seams_.now();
  std::optional<Clock::time_point> since;
  if (const auto* v = ctx.Value<statusReadingSince>()) since = std::min(v->at, arrival);
  uint64_t watch = 0;
  bool watching = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (last_ && last_->key == key) {
      if (since) {
        if (last_->began >= *since) break;
      } else {
        auto age = seams_.now() - last_->readAt;
        if (age < window_) break;
        if (age < serveLimit_) {
          std::shared_ptr<reading> stale = last_;
          if (!refreshing_) refresh(lock, key, cfg);
          lock.unlock();
          if (watching) ctx.RemoveCallback(watch);
          return stale->value;
        }
        // Too old to hand out even for a moment: this reader waits for a reading begun after it came.
        since = arrival;
        continue;
      }
    }
    if (ctx.Done() || life_.Done()) {
      lock.unlock();
      if (watching) ctx.RemoveCallback(watch);
      return ctx.Done() ? ctx.Err() : life_.Err();
    }
    if (!refreshing_) {
      refresh(lock, key, cfg);
      continue;
    }
    if (!watching) {
      lock.unlock();
      watch = ctx.OnDone([this] {
        std::lock_guard wake(mu_);
        cv_.notify_all();
      });
      watching = true;
      lock.lock();
      continue;
    }
    uint64_t seen = completed_;
    cv_.wait(lock, [&] { return completed_ != seen || ctx.Done(); });
  }
  std::shared_ptr<reading> mine = last_;
  lock.unlock();
  if (watching) ctx.RemoveCallback(watch);
  return mine->value;
}

uint64_t statusCache::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// ---- observeGateway ------------------------------------------------------------------------------

GatewayObservation observeGateway(Server& s, const base::Context& ctx, const config::Config& cfg) {
  GatewayObservation o;
  gatewayActivitySnapshot snap;
  base::Result<bool> probe1 = false, probe2 = false;
  bool changed = false;
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t gen = s.activity.generation();
    probe1 = runtime::LifecycleOperationInProgress(cfg);
    base::Result<gateway::Status> st = s.gatewayStatus(ctx, cfg);
    if (st) {
      o.status = *st;
      o.statusErr = {};
    } else {
      o.status = {};
      o.statusErr = st.error();
    }
    auto rec = s.store->Recovery();
    o.recovery = rec ? *rec : RecoveryState{};
    snap = s.activity.snapshot();
    probe2 = runtime::LifecycleOperationInProgress(cfg);
    changed = snap.generation != gen || probe1.ok() != probe2.ok() ||
              (probe1.ok() && probe2.ok() && *probe1 != *probe2);
    if (!changed || ctx.Done()) break;
  }
  bool held = probe2.ok() && *probe2;
  o.presentation = deriveGatewayPresentation(o.statusErr ? nullptr : &o.status, o.statusErr, o.recovery, snap, held,
                                             base::Now());
  bool probeFailed = !probe1.ok() || !probe2.ok();
  if (changed || (probeFailed && !o.statusErr && o.status.Gateway == "degraded")) {
    o.presentation.State = "unknown";
    o.presentation.Reason = "status_refreshing";
  }
  return o;
}

}  // namespace nimbrel::controlapi
