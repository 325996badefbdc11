// The room's binding: its long-lived state on the server and its routes.
#include <algorithm>
#include <tuple>

#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"

namespace nimbrel::controlapi {

// Sets up the gateway routes and the state behind them: background threads, per-key claims and the
// shared status cache. Binding puts the cache in front of the server's status function, then
// registers handlers that carry either the server or a shared pointer to the room. The destructor
// cancels `life` before joining the threads, so a long task has to watch that context or it holds
// up the shutdown.
gatewayRoom::gatewayRoom(Server& s) : server(s) { std::tie(life, endLife) = base::WithCancel(base::Background()); }

gatewayRoom::~gatewayRoom() {
  endLife();
  std::vector<std::thread> all;
  {
    std::lock_guard lock(tasksMu);
    // Joined outside the lock, because each task takes `tasksMu` as its last step and would
    // otherwise never finish.
    all.swap(tasks);
  }
  for (std::thread& t : all)
    if (t.joinable()) t.join();
}

void gatewayRoom::spawn(std::function<void()> task) {
  std::lock_guard lock(tasksMu);
  // Finished tasks are joined as new ones start, so the list stays short.
  std::erase_if(tasks, [&](std::thread& t) {
    auto it = std::find(finished.begin(), finished.end(), t.get_id());
    if (it == finished.end()) return false;
    // Removed because the system may give the same thread ID to a later task, which would then
    // look finished while still running.
    finished.erase(it);
    t.join();
    return true;
  });
  tasks.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard done(tasksMu);
    finished.push_back(std::this_thread::get_id());
  });
}

// Blocks without a time limit while the key is held, so a thread claiming a key it already holds
// waits forever.
gatewayRoom::keyClaim::keyClaim(gatewayRoom& room, std::string key) : room_(room), key_(std::move(key)) {
  std::unique_lock lock(room_.keysMu);
  room_.keysCv.wait(lock, [&] { return !room_.keys.contains(key_); });
  room_.keys.insert(key_);
}

gatewayRoom::keyClaim::~keyClaim() {
  std::lock_guard lock(room_.keysMu);
  room_.keys.erase(key_);
  // Wakes all waiters, as they may be waiting for different keys.
  room_.keysCv.notify_all();
}

std::shared_ptr<gatewayRoom> bindGatewayRoom(Server& s, RouteBinder& b) {
  auto room = std::make_shared<gatewayRoom>(s);
  // Every reader of the gateway status goes through the one shared read.
  room->freshStatus = s.gatewayStatus;
  // The cache must take the direct read before the next statement replaces it, or it would end up
  // calling itself.
  room->cache = std::make_shared<statusCache>(s.gatewayStatus, gatewayStatusShareWindow, gatewayStatusServeLimit);
  s.gatewayStatus = [cache = room->cache, &s](const base::Context& ctx, const config::Config& cfg) {
    return cache->Read(s, ctx, cfg);
  };
  auto plain = [&s](void (*fn)(Server&, ResponseWriter&, Request&)) -> HttpHandler {
    return [&s, fn](ResponseWriter& w, Request& r) { fn(s, w, r); };
  };
  auto withRoom = [room](void (*fn)(gatewayRoom&, ResponseWriter&, Request&)) -> HttpHandler {
    return [room, fn](ResponseWriter& w, Request& r) { fn(*room, w, r); };
  };
  b.Bind("GET", "/api/v1/overview", plain(handleOverview));
  b.Bind("GET", "/api/v1/menubar", plain(handleMenuBar));
  b.Bind("GET", "/api/v1/ui-preferences", plain(handleUIPreferences));
  b.Bind("PUT", "/api/v1/ui-preferences", plain(handleUIPreferences));
  b.Bind("GET", "/api/v1/sleep-prevention", plain(handleSleepPrevention));
  b.Bind("PUT", "/api/v1/sleep-prevention", plain(handleSleepPrevention));
  for (const char* path : {"/api/v1/gateway/start", "/api/v1/gateway/stop", "/api/v1/gateway/reload",
                           "/api/v1/gateway/restart-mihomo"})
    b.Bind("POST", path, withRoom(handleGatewayAction));
  b.Bind("GET", "/api/v1/events", withRoom(handleEvents));
  return room;
}

RouteBinding GatewayRoutes() {
  // The returned pointer can be dropped because the bound handlers hold the room.
  return [](Server& s, RouteBinder& b) { (void)bindGatewayRoom(s, b); };
}

}  // namespace nimbrel::controlapi
