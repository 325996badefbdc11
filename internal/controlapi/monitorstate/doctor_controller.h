// The one asynchronous doctor run the control service remembers: start it in the background, poll
// its state, and tell whether its result still describes the configuration (`current`), through the
// revision of the run's inputs.
//
// snapshot and start may be called from any thread; a run executes on a task of its own, on its own
// copy of the configuration, outside the lock. The run state outlives the controller while a run is
// still going, so a run that ends after the server is gone touches nothing freed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/doctor/doctor.h"

namespace nimbrel::controlapi {

using doctorRunner = std::function<doctor::Report(const config::Config&)>;

struct DoctorRunStatus {
  std::string State;
  std::string Revision;
  bool Current = false;
  std::vector<doctor::Check> Checks;
  bool Healthy = false;
  std::string Error;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> CompletedAt;
};
base::Json ToJson(const DoctorRunStatus& s);

class doctorController {
 public:
  // With doctor::Run, or the given run function (tests).
  doctorController();
  explicit doctorController(doctorRunner run);

  DoctorRunStatus snapshot(const std::string& revision) const;
  // The running status and false while a run is going; else starts one and gives true.
  std::pair<DoctorRunStatus, bool> start(const config::Config& cfg, const std::string& revision);

  struct runState;

 private:
  std::shared_ptr<runState> state_;
};

// SHA-256 of the four inputs, each followed by a zero byte.
std::string doctorInputRevision(const std::string& configRevision, const std::string& deviceDigest,
                                const std::string& profileDigest, const std::string& profileError);
// Lowercase hexadecimal SHA-256 of the file's bytes; empty when it cannot be read.
std::string fileDigest(const std::string& path);
// The input revision of the configuration at `configPath` as it is now.
std::string currentDoctorRevision(const std::string& configPath);
// The revision of a configuration loaded with its device policy, from its file's digest.
std::string doctorRevisionOf(const std::string& configRevision, const config::Config& cfg);

}  // namespace nimbrel::controlapi
