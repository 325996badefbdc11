/*
 * Implements a coalescing wake flag and a wait that ends on it, on a timer or on a context's end,
 * with all waiting on the Wake's own mutex and condition variable.
 */
#include "apps/desktop/pacing/pacing.h"

namespace nimbrel::desktop::pacing {

void Wake::Signal() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wake::Take() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Wake::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

WaitEnd RealWait(const base::Context& ctx, base::Clock::duration delay, Wake& wake) {
  uint64_t id = ctx.OnDone([&wake] {
    // Taking the mutex keeps this notification from falling between the waiter's check of
    // ctx.Done() and its going to sleep, where it would be lost.
    std::lock_guard lock(wake.mu_);
    wake.cv_.notify_all();
  });
  WaitEnd end = WaitEnd::kTimer;
  {
    std::unique_lock lock(wake.mu_);
    auto ready = [&] { return wake.pending_ || ctx.Done(); };
    bool woke = delay < base::Clock::duration::zero() ? (wake.cv_.wait(lock, ready), true)
                                                      : wake.cv_.wait_for(lock, delay, ready);
    // Tested before the wake, so an ended context leaves pending_ set.
    if (ctx.Done()) {
      end = WaitEnd::kDone;
    } else if (woke && wake.pending_) {
      wake.pending_ = false;
      end = WaitEnd::kWake;
    }
  }
  ctx.RemoveCallback(id);
  return end;
}

}  // namespace nimbrel::desktop::pacing
