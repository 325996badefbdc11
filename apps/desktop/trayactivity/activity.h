// The menu-bar panel's traffic: Monitor polls the control service's device-traffic endpoint while
// the gateway runs, keeps the last answer as it came and a short history (at most 30 points, the
// last minute) of gateway-wide rates, and hands both to the panel on request.
//
// The host switches it on and off from the menu-bar status; every switch clears everything and
// starts a new generation, so a late answer from before the switch is thrown away, and a read in
// flight is cancelled. Stale data is never shown: a sample older than 15 s reads as failed.
//
// Threads: the polling loop, SetRunning and Snapshot may run at once; polls never overlap and the
// state lock is not held during a read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/pacing/pacing.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::desktop::trayactivity {

struct Point {
  int64_t time = 0;  // Unix milliseconds
  int64_t upload = 0;
  int64_t download = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Snapshot {
  std::optional<std::string> traffic;  // the last answer's bytes
  std::vector<Point> history;          // oldest first
  bool failed = false;
};

// {"traffic": <the answer as sent, or null>, "history": [...] or null, "failed": ...}
std::string EncodeSnapshot(const Snapshot& s);

using Read = std::function<base::Result<std::string>(const base::Context&)>;
using Now = std::function<base::Time()>;

// The size limit the host's reader gives the client.
inline constexpr size_t kReadLimit = 4u << 20;

class Monitor {
 public:
  Monitor(Read read, Now now, pacing::WaitFunc wait = pacing::RealWait);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  void SetRunning(bool running);
  trayactivity::Snapshot Snapshot() const;
  // One poll.
  void refresh(const base::Context& ctx);
  // The polling loop; returns when `ctx` ends.
  void Run(const base::Context& ctx);

  int failures() const;

 private:
  Read read_;
  Now now_;
  pacing::WaitFunc wait_;
  mutable std::mutex mu_;
  std::mutex op_;
  bool running_ = false;
  uint64_t generation_ = 0;
  std::optional<base::CancelFunc> cancel_;
  trayactivity::Snapshot snapshot_;
  base::Time sampledAt_ = base::kZeroTime;
  int failures_ = 0;
  pacing::Wake wake_;
};

}  // namespace nimbrel::desktop::trayactivity
