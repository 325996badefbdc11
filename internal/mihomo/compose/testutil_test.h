// Where the composer's test data lives; golden files compare with base::ExpectGolden.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/golden_test.h"
#include "internal/mihomo/compose/profile_overlay.h"

namespace nimbrel::mihomo {

inline std::string TestdataDir() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  if (src) return std::string(src) + "/internal/mihomo/compose/testdata";
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata";
}

// The YAML layer's round-trip corpus holds real profiles, which the composer's tests read too.
inline std::string YAMLRoundTripDir() {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/internal/yaml/testdata/roundtrip";
}

// An overlay document from its YAML text, which the test means to be valid.
inline ProfileOverlayDocument MustParseOverlay(std::string_view yaml) {
  auto d = ParseProfileOverlay(yaml);
  EXPECT_TRUE(d.ok()) << yaml << (d.ok() ? "" : d.error().Message());
  return d.ok() ? *d : ProfileOverlayDocument{};
}

}  // namespace nimbrel::mihomo
