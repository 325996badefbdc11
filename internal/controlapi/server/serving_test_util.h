// A control Server serving on a thread of its own, for the rooms' tests over real loopback HTTP.
#pragma once

#include <chrono>
#include <thread>

#include "internal/base/context.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi::testing {

// Serves `server` on `serving` until `stop` is called, and returns once it listens; after 20 s it
// returns anyway and the caller's check of ServingPort() fails the test. `Stop` is anything a
// cancel function can be assigned to.
template <class Stop>
void ServeInBackground(Server& server, std::thread& serving, Stop& stop) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop = cancel;
  serving = std::thread([&server, ctx = ctx] { (void)server.Serve(ctx); });
  for (int i = 0; i < 2000 && server.ServingPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Ends a serve begun by ServeInBackground and waits for it; nothing when none runs.
template <class Stop>
void StopServing(std::thread& serving, Stop& stop) {
  if (!serving.joinable()) return;
  stop();
  serving.join();
}

}  // namespace nimbrel::controlapi::testing
