// The state event and the server-sent events stream GET /api/v1/events.
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/bundle.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

base::Json StateEvent::ToJson() const {
  base::Json j = base::Json::object();
  j["presentation"] = gatewayview::ToJson(presentation);
  j["schema_version"] = 1;
  j["revision"] = revision;
  j["gateway"] = gateway;
  if (!desiredDigest.empty()) j["desired_digest"] = desiredDigest;
  if (!appliedDigest.empty()) j["applied_digest"] = appliedDigest;
  if (!desiredProfileDigest.empty()) j["desired_profile_digest"] = desiredProfileDigest;
  if (!appliedProfileDigest.empty()) j["applied_profile_digest"] = appliedProfileDigest;
  j["drift"] = drift;
  j["recovery"] = controlapi::ToJson(recovery);
  j["sleep_prevention"] = sleepPrevention.ToJson();
  j["ui_preferences"] = controlapi::ToJson(uiPreferences);
  j["at"] = base::FormatRFC3339Nano(at);
  return j;
}

base::Result<StateEvent> stateEvent(Server& s, const base::Context& ctx) {
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(s.configPath));
  GatewayObservation o = observeGateway(s, ctx, cfg);
  StateEvent ev;
  if (!cfg.DevicePolicy.File.empty()) {
    if (auto bundle = device::LoadPolicyBundle(cfg.DevicePolicy.File)) ev.desiredDigest = bundle->Digest;
  }
  if (auto d = config::MihomoProfileDigest(cfg)) ev.desiredProfileDigest = *d;
  if (auto st = runtime::LoadState(runtime::NewPaths(cfg).StateFile); st && st->found) {
    ev.appliedDigest = st->state.DevicePolicyDigest;
    ev.appliedProfileDigest = st->state.ProfileDigest;
  }
  ev.drift = ev.desiredDigest != ev.appliedDigest || ev.desiredProfileDigest != ev.appliedProfileDigest;
  ev.revision = fileDigest(s.configPath);
  ev.gateway = o.status.Gateway;
  ev.recovery = o.recovery;
  ev.presentation = o.presentation;
  ev.presentation.ConfigPending = ev.drift;
  ev.sleepPrevention = s.sleepPrevention->Status();
  ev.uiPreferences = uiPreferencesOrDefault(*s.store);
  return ev;
}

// ---- The hub -------------------------------------------------------------------------------------

Clock::time_point eventsHub::NextTick(Clock::time_point t) const {
  auto n = (t - origin_) / period_ + 1;
  return origin_ + n * period_;
}

base::Result<StateEvent> eventsHub::Event(Server& s, const base::Context& ctx, std::chrono::milliseconds maxAge) {
  std::unique_lock lock(mu_);
  for (;;) {
    Clock::time_point now = Clock::now();
    // Good for this caller: built since the boundary that began this moment, and young enough.
    Clock::time_point boundary = NextTick(now) - period_;
    if (last_ && !building_ && builtAt_ >= boundary && now - builtAt_ <= maxAge) return *last_;
    if (!building_) break;
    cv_.wait(lock);
    if (last_ && builtAt_ >= boundary) return *last_;
  }
  building_ = true;
  const Clock::time_point boundaryOfBuild = NextTick(Clock::now()) - period_;
  lock.unlock();
  // Built for every connection of the moment, so not cut short by the one that happened to ask first.
  auto [shared, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  // The event of a boundary describes the gateway as it is at the boundary, not the last reading.
  base::Result<StateEvent> ev = stateEvent(s, shared.With(statusReadingSince{boundaryOfBuild}));
  cancel();
  lock.lock();
  building_ = false;
  ++builds_;
  last_ = ev;
  builtAt_ = Clock::now();
  cv_.notify_all();
  return ev;
}

uint64_t eventsHub::Builds() const {
  std::lock_guard lock(mu_);
  return builds_;
}

// ---- The stream ----------------------------------------------------------------------------------

void handleEvents(gatewayRoom& room, ResponseWriter& w, Request& r) {
  if (!w.CanFlush()) {
    writeError(w, 501, "streaming_unavailable", "streaming is unavailable");
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);

  std::string lastSent;
  auto sendState = [&](std::chrono::milliseconds maxAge) -> bool {
    auto ev = room.events.Event(room.server, r.Ctx, maxAge);
    if (!ev) return true;
    StateEvent e = *ev;
    e.at = base::kZeroTime;
    std::string bytes = base::Marshal(e.ToJson());
    if (bytes == lastSent) return true;
    lastSent = std::move(bytes);
    e.at = base::Now();
    w.Write("event: state\ndata: " + base::Marshal(e.ToJson()) + "\n\n");
    return w.Flush().ok();
  };

  // The first event is built for this connection unless one was built a moment ago.
  if (!sendState(std::chrono::milliseconds(250))) return;
  Clock::time_point nextState = room.events.NextTick(Clock::now());
  Clock::time_point nextBeat = Clock::now() + room.heartbeat;
  while (!r.Ctx.Done()) {
    Clock::time_point next = std::min(nextState, nextBeat);
    if (r.Ctx.Sleep(std::max(next - Clock::now(), Clock::duration::zero()))) return;
    Clock::time_point now = Clock::now();
    if (now >= nextBeat) {
      nextBeat = now + room.heartbeat;
      w.Write("event: heartbeat\ndata: {\"at\":" + base::Quote(base::FormatRFC3339(base::Now())) + "}\n\n");
      if (!w.Flush()) return;
    }
    if (now >= nextState) {
      nextState = room.events.NextTick(now);
      // Every connection of this boundary takes the one event built for it.
      if (!sendState(std::chrono::milliseconds(2000))) return;
    }
  }
}

}  // namespace nimbrel::controlapi
