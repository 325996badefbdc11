// Inside the gateway room: the shared status read, the events hub and the small helpers the room's
// files share. Exposed to the room's tests and benchmark, not to other rooms.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/device/leases.h"
#include "internal/device/policy.h"

namespace nimbrel::controlapi {

using Clock = std::chrono::steady_clock;
using StatusFunc = std::function<base::Result<gateway::Status>(const base::Context&, const config::Config&)>;

// The shared status reading. A child program's answer takes tens of milliseconds, so no reader waits
// for one while a usable reading exists: a reading younger than `window` is handed out as it is; an
// older one (up to `serveLimit`) is handed out too while one background refresh, started by the
// reader that found it old, replaces it. A reader waits only when no reading of its key exists (the
// first read, or what the reading depends on moved: activity generation, the state record's file),
// when the reading is older than `serveLimit`, or when its context asks for a reading begun no
// earlier than a moment (statusReadingSince: the events ticks, the settling of an action). Readers
// that wait share the one refresh. Refreshes run on their own context, not a reader's, and end with
// the cache.
struct gatewayStatusKey;
struct statusReadingSince {
  Clock::time_point at;
};

class statusCache {
 public:
  struct Seams {
    std::function<Clock::time_point()> now;               // default: the steady clock
    std::function<void(std::function<void()>)> spawn;     // default: one background thread per refresh
  };
  statusCache(StatusFunc read, std::chrono::milliseconds window, std::chrono::milliseconds serveLimit,
              Seams seams = {});
  ~statusCache();
  base::Result<gateway::Status> Read(const Server& s, const base::Context& ctx, const config::Config& cfg);
  uint64_t Reads() const;  // status reads actually made

 private:
  struct reading;
  void refresh(std::unique_lock<std::mutex>& lock, const gatewayStatusKey& key, const config::Config& cfg);

  StatusFunc read_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds serveLimit_;
  Seams seams_;
  base::Context life_;
  base::CancelFunc endLife_;
  std::thread worker_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<reading> last_;
  bool refreshing_ = false;
  uint64_t completed_ = 0;
  uint64_t reads_ = 0;
};

// The state events of one moment, shared by the events connections: the connections' state timers
// fire on common 2 s boundaries and the first one of a boundary builds the event for all.
class eventsHub {
 public:
  explicit eventsHub(std::chrono::milliseconds period) : period_(period), origin_(Clock::now()) {}
  // The next boundary after `t`.
  Clock::time_point NextTick(Clock::time_point t) const;
  // The event of the boundary at or before now, built once; `fresh` asks for one built no earlier than
  // `maxAge` ago (a new connection's first event).
  base::Result<StateEvent> Event(Server& s, const base::Context& ctx, std::chrono::milliseconds maxAge);
  uint64_t Builds() const;

 private:
  std::chrono::milliseconds period_;
  Clock::time_point origin_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool building_ = false;
  Clock::time_point builtAt_{};
  std::optional<base::Result<StateEvent>> last_;
  uint64_t builds_ = 0;
};

// What the room keeps for the life of its server.
struct gatewayRoom {
  explicit gatewayRoom(Server& s);
  ~gatewayRoom();
  Server& server;
  std::shared_ptr<statusCache> cache;
  StatusFunc freshStatus;  // the server's own status read, for the checks of an action
  eventsHub events{std::chrono::milliseconds(2000)};
  std::chrono::milliseconds heartbeat{15000};

  // Ends when the room goes away (the service shuts down): running actions stop waiting.
  base::Context life;
  base::CancelFunc endLife;

  // Background action tasks, joined when the room goes away.
  void spawn(std::function<void()> task);
  std::mutex tasksMu;
  std::vector<std::thread> tasks;
  std::vector<std::thread::id> finished;

  // Idempotency keys being handled right now: one request per key at a time.
  class keyClaim {
   public:
    keyClaim(gatewayRoom& room, std::string key);
    ~keyClaim();

   private:
    gatewayRoom& room_;
    std::string key_;
  };
  std::mutex keysMu;
  std::condition_variable keysCv;
  std::set<std::string> keys;
};

// Sets up the room on `s` (wraps its status read with the shared cache) and binds its routes.
std::shared_ptr<gatewayRoom> bindGatewayRoom(Server& s, RouteBinder& b);

void handleEvents(gatewayRoom& room, ResponseWriter& w, Request& r);
void handleOverview(Server& s, ResponseWriter& w, Request& r);
void handleMenuBar(Server& s, ResponseWriter& w, Request& r);
void handleUIPreferences(Server& s, ResponseWriter& w, Request& r);
void handleSleepPrevention(Server& s, ResponseWriter& w, Request& r);
void handleGatewayAction(gatewayRoom& room, ResponseWriter& w, Request& r);

// The read-only snapshot a start pins: the workspace snapshot of a bare read.
base::Result<PolicyWorkspaceInput> roomStartSnapshot(Server& s);

}  // namespace nimbrel::controlapi
