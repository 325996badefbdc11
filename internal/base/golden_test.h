// Golden-file comparison for tests. Set NIMBREL_UPDATE_GOLDEN=1 to rewrite golden files from the
// current output (review the diff).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/files.h"

namespace nimbrel::base {

inline void ExpectGolden(const std::string& path, const std::string& got) {
  const char* update = std::getenv("NIMBREL_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    ASSERT_TRUE(WriteFileAtomic(path, got, 0644).ok()) << path;
    return;
  }
  auto want = ReadFile(path);
  ASSERT_TRUE(want.ok()) << want.error().Message();
  EXPECT_EQ(got, *want) << "golden file " << path << " differs";
}

}  // namespace nimbrel::base
