// Helpers shared by this package's tests: where the test data lives and golden-file comparison.
// Set NIMBREL_UPDATE_GOLDEN=1 to rewrite golden files from the current output (review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/files.h"

namespace nimbrel::mihomo {

inline std::string TestdataDir() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  if (src) return std::string(src) + "/internal/mihomo/testdata";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata";
}

inline void ExpectGolden(const std::string& path, const std::string& got) {
  const char* update = std::getenv("NIMBREL_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(path, got, 0644).ok()) << path;
    return;
  }
  auto want = base::ReadFile(path);
  ASSERT_TRUE(want.ok()) << want.error().Message();
  EXPECT_EQ(got, *want) << "golden file " << path << " differs";
}

}  // namespace nimbrel::mihomo
