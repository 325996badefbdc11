/*
 * Turns healthy, unknown and failed observations into restart advice and a client-visible state.
 * observeFailure merely advises; begin claims the restart by setting attempted_ and
 * operationActive_. A finish call must follow begin or beginManual, because observations are
 * ignored while operationActive_ is set. Afterwards two healthy observations, with no failure or
 * unknown between them, end the episode.
 */
#include "internal/controlapi/monitorstate/mihomo_recovery.h"

#include "internal/base/text.h"

namespace nimbrel::controlapi {

base::Json ToJson(const MihomoRecoveryStatus& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

MihomoRecoveryStatus mihomoRecoveryController::snapshot() const {
  std::lock_guard lock(mu_);
  return {state_, reason_, error_};
}

void mihomoRecoveryController::observeHealthy() {
  std::lock_guard lock(mu_);
  if (operationActive_) return;
  // After a restart the first healthy observation sets healthyCount_ to 1 and shows "recovering";
  // the second resets to idle. The same path leads out of "failed".
  if (attempted_) {
    ++healthyCount_;
    state_ = "recovering";
    error_.clear();
    if (healthyCount_ < 2) return;
  }
  state_ = "idle";
  reason_.clear();
  error_.clear();
  refusedCount_ = 0;
  healthyCount_ = 0;
  attempted_ = false;
}

void mihomoRecoveryController::observeUnknown() {
  std::lock_guard lock(mu_);
  if (operationActive_) return;
  // An unknown result breaks both streaks but leaves the state, reason and attempted_ as they
  // were.
  refusedCount_ = 0;
  healthyCount_ = 0;
}

bool mihomoRecoveryController::observeFailure(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (operationActive_) return false;
  healthyCount_ = 0;
  if (attempted_) {
    // One automatic restart per episode: a core still failing after it stays for the user.
    if (state_ == "recovering") {
      state_ = "failed";
      reason_ = reason;
      error_ = "mihomo remained unhealthy after restart";
    }
    return false;
  }
  if (state_ == "failed") return false;
  // Refusals count per reason, so a changed reason starts again at zero.
  if (reason != reason_) {
    reason_ = reason;
    refusedCount_ = 0;
  }
  state_ = "observing";
  error_.clear();
  if (reason == kRecoveryProcessMissing) return true;
  if (reason == kRecoveryControllerRefused) {
    // A controller can refuse for a moment while it starts; only a second refusal in a row counts.
    ++refusedCount_;
    return refusedCount_ >= 2;
  }
  return false;
}

bool mihomoRecoveryController::begin(std::string_view reason) {
  std::lock_guard lock(mu_);
  // Checked again here because the lock is free between observeFailure and begin, and a manual
  // restart may have started meanwhile.
  if (attempted_ || state_ == "recovering" || state_ == "failed") return false;
  state_ = "recovering";
  reason_ = reason;
  error_.clear();
  attempted_ = true;
  healthyCount_ = 0;
  operationActive_ = true;
  return true;
}

void mihomoRecoveryController::beginManual() {
  std::lock_guard lock(mu_);
  // Unlike begin, this has no guard, so it also leaves "failed"; reason_ is kept.
  state_ = "recovering";
  error_.clear();
  attempted_ = true;
  healthyCount_ = 0;
  operationActive_ = true;
}

void mihomoRecoveryController::finishAutomatic(const base::Error& err) {
  std::string text = err ? err.Message() : std::string();
  std::lock_guard lock(mu_);
  operationActive_ = false;
  if (err) {
    state_ = "failed";
    error_ = std::move(text);
  } else {
    // A finished restart does not prove health, so the state waits for observations.
    state_ = "recovering";
    error_.clear();
  }
}

void mihomoRecoveryController::finishManual(const base::Error& err) {
  std::string text = err ? err.Message() : std::string();
  std::lock_guard lock(mu_);
  attempted_ = true;
  operationActive_ = false;
  refusedCount_ = 0;
  if (err) {
    state_ = "failed";
    error_ = std::move(text);
  } else {
    state_ = "recovering";
    error_.clear();
  }
}

bool connectionRefused(std::string_view value) {
  return base::ToLowerASCII(value).find("connection refused") != std::string::npos;
}

std::string mihomoFailureReason(const gateway::Status& status) {
  // An empty status counts as missing too, while "running (v1.19.0)" passes.
  if (!status.Mihomo.starts_with("running")) return std::string(kRecoveryProcessMissing);
  if (connectionRefused(status.MihomoError) || connectionRefused(status.TUNError))
    return std::string(kRecoveryControllerRefused);
  return "";
}

}  // namespace nimbrel::controlapi
