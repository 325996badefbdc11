// Runner: the seam through which packages run their short outside commands (pfctl, sysctl ...), so
// unit tests can script the answers. SystemRunner() runs the real programs through command.h;
// FakeRunner (fake_runner.h) replays scripted replies and records every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/process/command.h"

namespace nimbrel::process {

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<std::string> LookPath(std::string_view name) = 0;
  virtual Result<std::string> OutputTimeout(Clock::duration limit, std::string_view name,
                                            const std::vector<std::string>& args) = 0;
  virtual Status RunTimeout(Clock::duration limit, std::string_view name,
                            const std::vector<std::string>& args) = 0;
};

// The process-wide runner of real programs; stateless, safe from any thread.
Runner& SystemRunner();

}  // namespace nimbrel::process
