// Waiting in the desktop's polling loops.
//
// Wake is a queue of capacity one: any number of signals before the loop looks make one pending
// wake, and signalling never blocks. A loop waits with a WaitFunc for its timer, a wake or the end
// of its context; RealWait is the real one, and tests give the loop a fake that records the
// requested delays instead of sleeping.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "internal/base/context.h"

namespace nimbrel::desktop::pacing {

enum class WaitEnd { kTimer, kWake, kDone };

class Wake {
 public:
  void Signal();
  // Takes the pending wake, if any.
  bool Take();
  bool Pending() const;

 private:
  friend WaitEnd RealWait(const base::Context&, base::Clock::duration, Wake&);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A negative delay means no timer: only a wake or the context ends the wait.
using WaitFunc = std::function<WaitEnd(const base::Context&, base::Clock::duration, Wake&)>;

inline constexpr base::Clock::duration kNoTimer = base::Clock::duration(-1);

// Blocks until the delay passed, a wake was taken, or `ctx` ended (checked in that order of
// precedence: an ended context wins).
WaitEnd RealWait(const base::Context& ctx, base::Clock::duration delay, Wake& wake);

}  // namespace nimbrel::desktop::pacing
