/*
 * Runs the power-management command and parses its output, and separately keeps one
 * sleep-prevention lease for the control service. SetEnabled marks a change as in progress, takes
 * or closes the lease without the lock, then records the outcome under it. A detached watcher per
 * held lease waits for its end and clears the state if that lease is still the current one. Close
 * detaches the lease and bars later ones from being kept; the destructor then waits until the
 * watchers have finished with the controller.
 */
#include "internal/controlapi/helperclient/sleep_prevention.h"

#include "internal/base/text.h"
#include "internal/process/command.h"

namespace nimbrel::controlapi {

const Error& errSleepPreventionExternallyOwned() {
  static const Error e = base::New("system sleep is already disabled outside Nimbrel");
  return e;
}

Json SleepPreventionStatus::ToJson() const {
  Json j = Json::object();
  j["enabled"] = Enabled;
  j["active"] = Active;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

PmsetFunc defaultPmset() {
  return [](const Context& ctx, const std::vector<std::string>& args) {
    pmsetResult r;
    process::Exec exec;
    exec.name = kPmset;
    exec.args = args;
    exec.stdout_buffer = &r.output;
    // Shares the buffer with standard output, so an error text lands in the same string that the
    // callers examine.
    exec.stderr_buffer = &r.output;
    r.err = process::RunExec(ctx, exec).error();
    return r;
  };
}

Status setSystemSleepDisabled(const Context& ctx, bool disabled, const PmsetFunc& pmset) {
  auto r = pmset(ctx, {"-a", "disablesleep", disabled ? "1" : "0"});
  if (!r.err) return {};
  std::string detail(base::TrimSpace(r.output));
  // Prefers what the command printed; the run's own error text steps in when the output is blank.
  if (detail.empty()) detail = r.err.Message();
  return base::WrapWithMessage(r.err,
                               fmt::format("set system sleep disabled={}: {}", disabled ? "true" : "false", detail));
}

Result<bool> systemSleepDisabled(const Context& ctx, const PmsetFunc& pmset) {
  auto r = pmset(ctx, {"-g"});
  if (r.err) return base::Wrap(r.err, "read system sleep state");
  return parseSystemSleepDisabled(r.output);
}

bool parseSystemSleepDisabled(std::string_view output) {
  for (std::string_view line : base::Split(output, '\n')) {
    auto fields = base::Fields(line);
    // Lines without a value are skipped, and the name is compared without regard to ASCII case.
    if (fields.size() < 2 || !base::EqualFoldASCII(fields[0], "SleepDisabled")) continue;
    // The first matching line decides: "SleepDisabled 1" gives true, any other last field false.
    return fields.back() == "1";
  }
  // Output without such a line counts as sleep not being disabled.
  return false;
}

// ---- the controller ------------------------------------------------------------------------------

sleepPreventionController::sleepPreventionController(std::shared_ptr<SleepPreventionRunner> runner,
                                                     std::string configPath)
    : runner_(std::move(runner)), configPath_(std::move(configPath)) {}

sleepPreventionController::~sleepPreventionController() {
  (void)Close();
  // Close ended the only lease a watcher may still wait on, so this wait is short.
  std::unique_lock lock(watchers_->mu);
  // Watchers use `this`, so the members must outlive them. The count is lowered after observe has
  // returned, when the controller is no longer touched.
  watchers_->cv.wait(lock, [&] { return watchers_->running == 0; });
}

SleepPreventionStatus sleepPreventionController::statusLocked() const {
  return SleepPreventionStatus{.Enabled = requested_, .Active = lease_ != nullptr, .Error = lastError_};
}

SleepPreventionStatus sleepPreventionController::Status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

Outcome<SleepPreventionStatus> sleepPreventionController::SetEnabled(const Context& ctx, bool enabled) {
  std::shared_ptr<SleepPreventionLease> closing;
  {
    std::lock_guard lock(mu_);
    // The lease is handled without the lock below, so this flag is what keeps two changes from
    // overlapping.
    if (changing_) return {statusLocked(), base::New("sleep prevention is already changing")};
    // Repeating the current state succeeds without contacting the runner; switching off while idle
    // also clears an old error.
    if (enabled && lease_) return {statusLocked(), Error()};
    if (!enabled && !lease_) {
      requested_ = false;
      lastError_.clear();
      return {statusLocked(), Error()};
    }
    changing_ = true;
    requested_ = enabled;
    if (!enabled) closing = std::move(lease_);  // the watcher then ignores this lease's end
  }

  Error err;
  std::shared_ptr<SleepPreventionLease> acquired;
  if (enabled) {
    auto lease = runner_->AcquireSleepPrevention(ctx, configPath_);
    if (lease) {
      acquired = std::move(*lease);
    } else {
      err = lease.error();
    }
  } else {
    // `closing` is not null here: disabling without a lease returned above.
    err = closing->Close().error();
  }

  std::lock_guard lock(mu_);
  changing_ = false;
  if (err) {
    // After a failed change the wish is off too. A failed close still reports inactive, because
    // `lease_` was emptied before the attempt.
    requested_ = false;
    lastError_ = err.Message();
  } else if (enabled) {
    if (closed_) {
      // Shut down while the lease was being taken: never hold it past Close.
      requested_ = false;
      (void)acquired->Close();
    } else {
      lease_ = acquired;
      lastError_.clear();
      {
        std::lock_guard count(watchers_->mu);
        // Counted before the thread starts; counting inside it would let the destructor see zero
        // and finish before the watcher had begun.
        ++watchers_->running;
      }
      // The thread owns a reference to the lease and one to the count, so both remain valid
      // whatever the controller drops.
      std::thread([this, acquired, count = watchers_] {
        observe(acquired);
        std::lock_guard l(count->mu);
        if (--count->running == 0) count->cv.notify_all();
      }).detach();
    }
  } else {
    lastError_.clear();
  }
  return {statusLocked(), err};
}

void sleepPreventionController::observe(std::shared_ptr<SleepPreventionLease> lease) {
  lease->Done().Wait();
  Error delivered = lease->Done().Value();
  std::lock_guard lock(mu_);
  // Compares identity: after SetEnabled or Close moved the lease out, or a newer one took its
  // place, this end is expected and must not overwrite the status.
  if (lease_ != lease) return;
  lease_.reset();
  requested_ = false;
  lastError_ = delivered ? "sleep prevention helper lease ended: " + delivered.Message()
                         : "sleep prevention helper lease ended unexpectedly";
}

base::Status sleepPreventionController::Close() {
  std::shared_ptr<SleepPreventionLease> lease;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    requested_ = false;
    // Moving the lease out under the lock makes a second call find nothing and succeed, and tells
    // the watcher that this end was intended.
    lease = std::move(lease_);
  }
  if (!lease) return {};
  return lease->Close();
}

}  // namespace nimbrel::controlapi
