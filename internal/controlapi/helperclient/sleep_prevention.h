// Sleep prevention: the user's wish that the Mac not sleep while it serves as the gateway, and the
// power-management commands both sides run.
//
// sleepPreventionController holds the wish for the control service: it takes a SleepPreventionLease
// from its runner and keeps it while sleep prevention is on. Through the root helper the lease is an
// open helper-socket connection, so a crashed control service can never leave sleep disabled. The
// wish is not stored: the controller starts off. Its lock is held only to read and write its fields,
// never across an acquisition or a closing; a change while another is in progress fails at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <condition_variable>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi {

inline constexpr const char* kPmset = "/usr/bin/pmset";

// "system sleep is already disabled outside Nimbrel"; the helper refuses a hold with it. Only its
// text crosses the socket.
const Error& errSleepPreventionExternallyOwned();

struct SleepPreventionStatus {
  bool Enabled = false;
  bool Active = false;
  std::string Error;
  Json ToJson() const;  // "enabled", "active", "error" (left out when empty)
  friend bool operator==(const SleepPreventionStatus&, const SleepPreventionStatus&) = default;
};

// How the power-management command is run: argv, all output (standard output and error together),
// and the run's failure. Replaceable for tests.
struct pmsetResult {
  std::string output;
  Error err;
};
using PmsetFunc = std::function<pmsetResult(const Context&, const std::vector<std::string>& args)>;
PmsetFunc defaultPmset();

// Runs pmset -a disablesleep 1|0 under the context; "set system sleep disabled=%t: %s".
Status setSystemSleepDisabled(const Context& ctx, bool disabled, const PmsetFunc& pmset = defaultPmset());
// Runs pmset -g; "read system sleep state: %w", else whether its SleepDisabled line ends in 1.
Result<bool> systemSleepDisabled(const Context& ctx, const PmsetFunc& pmset = defaultPmset());
bool parseSystemSleepDisabled(std::string_view output);

class sleepPreventionController {
 public:
  sleepPreventionController(std::shared_ptr<SleepPreventionRunner> runner, std::string configPath);
  ~sleepPreventionController();
  sleepPreventionController(const sleepPreventionController&) = delete;
  sleepPreventionController& operator=(const sleepPreventionController&) = delete;

  SleepPreventionStatus Status() const;
  // The status after the change, and the failure if any (the status is valid beside it).
  Outcome<SleepPreventionStatus> SetEnabled(const Context& ctx, bool enabled);
  // Ends sleep prevention for good at shutdown. An enabling still in progress is closed by its own
  // task when it finishes: once closed, a lease that arrives is closed at once and never held.
  base::Status Close();

 private:
  void observe(std::shared_ptr<SleepPreventionLease> lease);
  SleepPreventionStatus statusLocked() const;

  mutable std::mutex mu_;
  std::shared_ptr<SleepPreventionRunner> runner_;
  std::string configPath_;
  bool requested_ = false;
  bool changing_ = false;
  bool closed_ = false;
  std::shared_ptr<SleepPreventionLease> lease_;
  std::string lastError_;
  // Watchers run detached so that each gives back its thread as soon as its lease ends; the count
  // lives apart from the controller because the last watcher still touches it while the destructor
  // may already be going on.
  struct watcherCount {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<watcherCount> watchers_ = std::make_shared<watcherCount>();
};

}  // namespace nimbrel::controlapi
