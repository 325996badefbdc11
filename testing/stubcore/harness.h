// Runs the stand-in proxy core from tests: its configuration test, and a running core whose log is
// read back to learn the addresses it bound (configurations may ask for port 0 everywhere, so tests
// running side by side never collide). Each process is killed when its handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::stubcore {

using Env = std::vector<std::pair<std::string, std::string>>;

// The built stand-in program (named mihomo).
std::string StubcoreBinary();

// A folder holding a link named "mihomo" to the stand-in, for tests that put it on PATH.
base::Result<std::string> StubcorePathDir(const std::string& parent);

struct TestRun {
  int exit_code = -1;
  std::string output;
};

// `mihomo -d dir -t -f file` with `env` added to this process's environment.
base::Result<TestRun> RunConfigTest(const std::string& dir, const std::string& file, const Env& env = {});

class StubcoreProcess {
 public:
  // Starts `mihomo -d dir -f file` in its own process group, output appended to `log_path`.
  static base::Result<std::unique_ptr<StubcoreProcess>> Start(const std::string& dir, const std::string& file,
                                                             const std::string& log_path, const Env& env = {});
  ~StubcoreProcess();

  pid_t Pid() const { return pid_; }
  std::string Log() const;

  // Waits for a log line holding `needle` and returns what follows it on that line (up to the
  // closing quote of the message). Fails when the limit passes or the process exits first.
  base::Result<std::string> WaitForLog(std::string_view needle, std::chrono::milliseconds limit) const;

  // The REST controller's address, once the core has logged it.
  base::Result<std::string> WaitForAPI(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return WaitForLog("RESTful API listening at: ", limit);
  }

  // Termination signal, then a kill after `grace`; returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

  // True while the process runs (reaps it when it has exited).
  bool Alive();

 private:
  StubcoreProcess(pid_t pid, std::string log) : pid_(pid), log_path_(std::move(log)) {}
  pid_t pid_;
  std::string log_path_;
  mutable bool reaped_ = false;
  mutable int status_ = 0;
};

}  // namespace nimbrel::stubcore
