/*
 * Runs the doctor's checks on a background thread and keeps the latest outcome for callers that
 * poll. start marks the shared state as running and returns at once, and the thread later stores
 * its result through finish. A run remembers the revision it was started for, and snapshot
 * compares that with the caller's. The functions at the end derive such a revision from the
 * configuration, device bundle and profile, so a change to these inputs marks an older result as
 * not current.
 */
#include "internal/controlapi/monitorstate/doctor_controller.h"

#include <exception>
#include <thread>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/device/bundle.h"

namespace nimbrel::controlapi {

// Held by shared_ptr, so a detached run can still finish after the controller is gone. `mu` guards
// the result fields; `run` is set in the constructor and only read afterwards.
struct doctorController::runState {
  std::mutex mu;
  doctorRunner run;
  std::string state = "idle";
  std::string revision;
  std::vector<doctor::Check> checks;
  bool healthy = false;
  std::string error;
  std::optional<base::Time> startedAt;
  std::optional<base::Time> completedAt;

  // Under mu.
  DoctorRunStatus snapshotLocked(const std::string& current) const {
    DoctorRunStatus s;
    s.State = state;
    s.Revision = revision;
    // Before the first run the revision is empty and the status counts as current. Later a run for
    // "a1" asked about with "b2" does not.
    s.Current = revision.empty() || revision == current;
    s.Checks = checks;
    s.Healthy = healthy;
    s.Error = error;
    s.StartedAt = startedAt;
    s.CompletedAt = completedAt;
    return s;
  }

  void finish(const doctor::Report& report, const base::Error& err) {
    base::Time now = base::Now();
    std::lock_guard lock(mu);
    completedAt = now;
    checks.clear();
    // An error outranks the report: the checks stay empty and the run is unhealthy.
    if (err) {
      state = "failed";
      healthy = false;
      error = err.Message();
      return;
    }
    // This says that the run completed, not that the checks passed: one failed check gives
    // "succeeded" with healthy false. A report without checks counts as healthy.
    state = "succeeded";
    error.clear();
    healthy = true;
    for (const doctor::Check& c : report.Checks) {
      // The control service never runs as root; that check would always fail here.
      if (c.Name == "root privileges") continue;
      healthy = healthy && c.OK;
      checks.push_back(c);
    }
  }
};

base::Json ToJson(const DoctorRunStatus& s) {
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["state"] = s.State;
  // Empty or unset values are left out of the document instead of being written as "" or null.
  if (!s.Revision.empty()) j["revision"] = s.Revision;
  j["current"] = s.Current;
  base::Json checks = base::Json::array();
  for (const doctor::Check& c : s.Checks) checks.push_back(c.ToJson());
  j["checks"] = std::move(checks);
  j["healthy"] = s.Healthy;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.StartedAt) j["started_at"] = base::FormatRFC3339Nano(*s.StartedAt);
  if (s.CompletedAt) j["completed_at"] = base::FormatRFC3339Nano(*s.CompletedAt);
  return j;
}

doctorController::doctorController() : doctorController(doctorRunner(doctor::Run)) {}

doctorController::doctorController(doctorRunner run) : state_(std::make_shared<runState>()) {
  state_->run = std::move(run);
}

DoctorRunStatus doctorController::snapshot(const std::string& revision) const {
  std::lock_guard lock(state_->mu);
  return state_->snapshotLocked(revision);
}

std::pair<DoctorRunStatus, bool> doctorController::start(const config::Config& cfg, const std::string& revision) {
  DoctorRunStatus status;
  {
    std::lock_guard lock(state_->mu);
    // The test and the switch to "running" share one lock, so of two simultaneous calls one
    // launches the run and the other gets its status with false.
    if (state_->state == "running") return {state_->snapshotLocked(revision), false};
    state_->state = "running";
    state_->revision = revision;
    state_->checks.clear();
    state_->healthy = false;
    state_->error.clear();
    state_->startedAt = base::Now();
    state_->completedAt.reset();
    status = state_->snapshotLocked(revision);
  }
  // The thread holds its own reference to the state and its own copy of `cfg`, so it depends on
  // neither `this` nor the caller's object.
  std::thread([st = state_, cfg] {
    doctor::Report report;
    base::Error err;
    // An exception leaving a thread would end the whole process, so it is turned into a failed
    // run. The mutex is not held during the run, and snapshot can answer meanwhile.
    try {
      report = st->run(cfg);
    } catch (const std::exception& e) {
      report = {};
      err = base::New(std::string("Doctor panicked: ") + e.what());
    } catch (...) {
      report = {};
      err = base::New("Doctor panicked: unknown exception");
    }
    st->finish(report, err);
  }).detach();
  return {status, true};
}

std::string doctorInputRevision(const std::string& configRevision, const std::string& deviceDigest,
                                const std::string& profileDigest, const std::string& profileError) {
  std::string data;
  for (const std::string* part : {&configRevision, &deviceDigest, &profileDigest, &profileError}) {
    data += *part;
    // The zero byte marks where a part ends: without it "ab", "c" and "a", "bc" would hash alike.
    data.push_back('\0');
  }
  return base::Sha256Hex(data);
}

std::string fileDigest(const std::string& path) {
  auto digest = base::Sha256FileHex(path);
  // An unreadable file yields an empty string, which no real digest equals.
  return digest ? *digest : std::string();
}

std::string doctorRevisionOf(const std::string& configRevision, const config::Config& cfg) {
  std::string bundle = cfg.DevicePolicy.Bundle ? cfg.DevicePolicy.Bundle->Digest : std::string();
  // A failure's message goes into the revision in place of the digest, so a different failure
  // gives a different revision.
  auto profile = config::MihomoProfileDigest(cfg);
  return doctorInputRevision(configRevision, bundle, profile ? *profile : std::string(),
                             profile ? std::string() : profile.error().Message());
}

std::string currentDoctorRevision(const std::string& configPath) {
  std::string configRevision = fileDigest(configPath);
  auto cfg = config::Load(configPath);
  // A configuration that does not load still gets a revision, made from the file's digest and the
  // load error.
  if (!cfg) return doctorInputRevision(configRevision, "", "", cfg.error().Message());
  return doctorRevisionOf(configRevision, *cfg);
}

}  // namespace nimbrel::controlapi
