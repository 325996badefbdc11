// FakeRunner: a scripted Runner for unit tests. Replies are keyed by the exact command line
// ("pfctl -s info"); an unscripted command succeeds with empty output. Every call is recorded by
// its command line, in order, together with the limit it was given. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace nimbrel::process {

class FakeRunner final : public Runner {
 public:
  struct Reply {
    std::string output;
    base::Error error;
  };

  void On(const std::string& command_line, Reply reply) {
    std::lock_guard lk(mu_);
    replies_[command_line] = std::move(reply);
  }
  // LookPath of this name fails as a missing program would.
  void Missing(const std::string& name) {
    std::lock_guard lk(mu_);
    missing_.insert(name);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Clock::duration> Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }

  Result<std::string> LookPath(std::string_view name) override {
    std::lock_guard lk(mu_);
    if (missing_.count(std::string(name))) {
      return base::New("exec: \"" + std::string(name) + "\": executable file not found in $PATH");
    }
    return "/fake/bin/" + std::string(name);
  }
  Result<std::string> OutputTimeout(Clock::duration limit, std::string_view name,
                                    const std::vector<std::string>& args) override {
    Reply r = Record(limit, name, args);
    if (r.error) return r.error;
    return r.output;
  }
  Status RunTimeout(Clock::duration limit, std::string_view name,
                    const std::vector<std::string>& args) override {
    return Record(limit, name, args).error;
  }

 private:
  Reply Record(Clock::duration limit, std::string_view name, const std::vector<std::string>& args) {
    std::lock_guard lk(mu_);
    std::string line = CommandLine(name, args);
    calls_.push_back(line);
    limits_.push_back(limit);
    auto it = replies_.find(line);
    return it == replies_.end() ? Reply{} : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> missing_;
  std::vector<std::string> calls_;
  std::vector<Clock::duration> limits_;
};

}  // namespace nimbrel::process
