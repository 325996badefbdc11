// For tests: the sample gateway configuration (examples/) copied into a folder of the test's own,
// with its runtime folder, core configuration and device policy moved inside that folder, so that
// the full loader and every file a transaction touches stay in it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::config::testing {

// Writes "<dir>/config.yaml" and "<dir>/device-policy.json" and makes "<dir>/runtime"; gives the
// configuration's path. NIMBREL_SOURCE_DIR names the source tree, as ctest sets it.
inline base::Result<std::string> WriteSampleGatewayFolder(const std::string& dir) {
  const char* source = std::getenv("NIMBREL_SOURCE_DIR");
  if (source == nullptr) return base::New("NIMBREL_SOURCE_DIR is not set");
  const std::string src = source;
  std::string cfg = NIMBREL_TRY(base::ReadFile(src + "/examples/config.example.yaml"));
  cfg = textmatch::Replace(cfg, "(\\n  config: )\"[^\"]*\"", "$1\"" + dir + "/runtime/mihomo.yaml\"");
  cfg = textmatch::Replace(cfg, "(\\n  file: )\"[^\"]*\"", "$1\"" + dir + "/device-policy.json\"");
  cfg = textmatch::Replace(cfg, "(\\n  dir: )\"[^\"]*\"", "$1\"" + dir + "/runtime\"");
  const std::string path = dir + "/config.yaml";
  NIMBREL_TRY(base::WriteFileAtomic(path, cfg, 0640));
  std::error_code ec;
  std::filesystem::copy_file(src + "/examples/device-policy.example.json", dir + "/device-policy.json",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::create_directories(dir + "/runtime", ec);
  if (ec) return base::New("sample gateway folder " + dir + ": " + ec.message());
  return path;
}

// A test on the sample gateway folder in a fresh folder of its own (dir_, configuration config_),
// removed when the test ends. A fixture that adds to SetUp runs this one first, under
// ASSERT_NO_FATAL_FAILURE.
class SampleGatewayFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-sample-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto written = WriteSampleGatewayFolder(dir_);
    ASSERT_TRUE(written) << written.error().Message();
    config_ = *written;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, config_;
};

}  // namespace nimbrel::config::testing
