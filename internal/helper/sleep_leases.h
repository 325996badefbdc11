// The root helper's sleep-prevention holds: system sleep stays disabled while at least one
// "sleep-prevention-hold" connection is open and is turned back on when the last one closes.
//
// An ownership marker file records that the helper turned sleep off and has not yet turned it back
// on, so a release interrupted by a crash or a failure is finished later (Reconcile at start, the
// background retry, or the next Acquire), and the helper never turns back on a sleep setting that
// someone else turned off. One mutex serialises every grant, release, reconcile and retry together
// with their pmset runs, so the marker, the count and the system setting change together.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::helper {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

class systemSleepLeaseManager {
 public:
  using InspectFunc = std::function<Result<bool>(const Context&)>;
  using SetFunc = std::function<Status(const Context&, bool disabled)>;

  systemSleepLeaseManager(std::string marker, InspectFunc inspect, SetFunc set);
  ~systemSleepLeaseManager();  // stops and joins the background retries

  Status Reconcile(const Context& ctx);
  Status Acquire(const Context& ctx);
  Status Release();
  // Retries a failed release every `interval` until it succeeds, a hold is granted or ctx ends.
  void retryRelease(const Context& ctx, std::chrono::milliseconds interval);

  int holders() const;
  const std::string& marker() const { return marker_; }

 private:
  Status releaseOwnedLocked(const Context& ctx);

  mutable std::mutex mu_;
  std::string marker_;
  int holders_ = 0;
  InspectFunc inspect_;
  SetFunc set_;

  std::mutex retries_mu_;
  std::vector<std::thread> retries_;
  std::pair<Context, base::CancelFunc> stop_;
};

// The log line of a failed release, and the background retry (1 s) it starts.
void retrySystemSleepRelease(const Context& ctx, systemSleepLeaseManager& manager, const Error& releaseErr);

// Log lines of the helper: standard error, "YYYY/MM/DD HH:MM:SS " prefix.
void logf(const std::string& line);

}  // namespace nimbrel::helper
