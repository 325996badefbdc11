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

namespace {

// One events connection: the last state it sent and the times of its two timers.
struct eventsStream {
  eventsStream(gatewayRoom& r, base::Context c) : room(r), ctx(std::move(c)) {}
  gatewayRoom& room;
  base::Context ctx;
  std::string lastSent;
  Clock::time_point nextState{};
  Clock::time_point nextBeat{};

  // False once the client is gone.
  bool sendState(ResponseWriter& w, std::chrono::milliseconds maxAge) {
    auto ev = room.events.Event(room.server, ctx, maxAge);
    if (!ev) return true;
    StateEvent e = *ev;
    e.at = base::kZeroTime;
    std::string bytes = base::Marshal(e.ToJson());
    if (bytes == lastSent) return true;
    lastSent = std::move(bytes);
    e.at = base::Now();
    w.Write("event: state\ndata: " + base::Marshal(e.ToJson()) + "\n\n");
    return w.Flush().ok();
  }

  // The timers that are due; the time of the next one, or nothing once the stream is over.
  std::optional<Clock::time_point> Turn(ResponseWriter& w) {
    if (ctx.Done()) return std::nullopt;
    Clock::time_point now = Clock::now();
    if (now >= nextBeat) {
      nextBeat = now + room.heartbeat;
      w.Write("event: heartbeat\ndata: {\"at\":" + base::Quote(base::FormatRFC3339(base::Now())) + "}\n\n");
      if (!w.Flush()) return std::nullopt;
    }
    if (now >= nextState) {
      nextState = room.events.NextTick(now);
      // Every connection of this boundary takes the one event built for it.
      if (!sendState(w, std::chrono::milliseconds(2000))) return std::nullopt;
    }
    return std::min(nextState, nextBeat);
  }
};

}  // namespace

void handleEvents(gatewayRoom& room, ResponseWriter& w, Request& r) {
  if (!w.CanFlush()) {
    writeError(w, 501, "streaming_unavailable", "streaming is unavailable");
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);

  auto stream = std::make_shared<eventsStream>(room, r.Ctx);
  // The first event is built for this connection unless one was built a moment ago.
  if (!stream->sendState(w, std::chrono::milliseconds(250))) return;
  stream->nextState = room.events.NextTick(Clock::now());
  stream->nextBeat = Clock::now() + room.heartbeat;
  Clock::time_point next = std::min(stream->nextState, stream->nextBeat);
  // Between its events a stream waits on the server's timer, not on a thread of its own, so that
  // open streams cost no threads however many there are.
  if (w.Continue(next, [stream](ResponseWriter& out) { return stream->Turn(out); })) return;
  // A writer that cannot hand it on (a web view's) keeps this thread for the stream.
  for (std::optional<Clock::time_point> at = next; at;) {
    if (r.Ctx.Sleep(std::max(*at - Clock::now(), Clock::duration::zero()))) return;
    at = stream->Turn(w);
  }
}

}  // namespace nimbrel::controlapi
