#include "internal/process/runner.h"

namespace nimbrel::process {
namespace {

class SystemRunnerImpl final : public Runner {
 public:
  Result<std::string> LookPath(std::string_view name) override { return process::LookPath(name); }
  Result<std::string> OutputTimeout(Clock::duration limit, std::string_view name,
                                    const std::vector<std::string>& args) override {
    return process::OutputTimeout(limit, name, args);
  }
  Status RunTimeout(Clock::duration limit, std::string_view name,
                    const std::vector<std::string>& args) override {
    return process::RunTimeout(limit, name, args);
  }
};

}  // namespace

Runner& SystemRunner() {
  static SystemRunnerImpl runner;
  return runner;
}

}  // namespace nimbrel::process
