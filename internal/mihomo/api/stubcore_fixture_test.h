// A test fixture that runs the stand-in core in a temporary folder with a live control file, and a
// gateway configuration addressing its controller.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::mihomo {

class StubcoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mihomo-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    control_ = (dir_ / "control.json").string();
    Control(base::Json::object());
  }
  void TearDown() override {
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the core on `yaml` (its controller address is read back from the log) and points cfg_ at it.
  // The tests read the core's request lines, which a core logs only at debug level: a configuration
  // that names no level gets that one.
  bool Start(const std::string& yaml, stubcore::Env env = {}) {
    std::string file = Path("config.yaml");
    bool levelled = yaml.starts_with("log-level:") || yaml.find("\nlog-level:") != std::string::npos;
    EXPECT_TRUE(base::WriteFileAtomic(file, levelled ? yaml : "log-level: debug\n" + yaml, 0640).ok());
    env.emplace_back("STUBCORE_CONTROL", control_);
    auto p = stubcore::StubcoreProcess::Start(dir_.string(), file, Path("core.log"), env);
    if (!p.ok()) {
      ADD_FAILURE() << p.error().Message();
      return false;
    }
    core_ = std::move(*p);
    auto api = core_->WaitForAPI();
    if (!api.ok()) {
      ADD_FAILURE() << api.error().Message();
      return false;
    }
    cfg_.Mihomo.APIAddr = *api;
    cfg_.Mihomo.Secret = "s3cret";
    return true;
  }

  void Control(const base::Json& j) { ASSERT_TRUE(base::WriteFileAtomic(control_, j.dump(), 0600).ok()); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  int CountLog(const std::string& needle) const {
    std::string log = core_->Log();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  std::filesystem::path dir_;
  std::string control_;
  config::Config cfg_;
  std::unique_ptr<stubcore::StubcoreProcess> core_;
};

}  // namespace nimbrel::mihomo
