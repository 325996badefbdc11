/*
 * Checks selector resolution from the caller's side. A null resolution must hand the candidates
 * back untouched, then a table of slots builds one PolicyResolution per row and compares what
 * resolveSelector returns, members and adjustment alike. The last test writes a resolution as
 * JSON, compares the exact text and reads it back. Rows share no state, and all are resolved for
 * the device "tv", which is why their selection keys start with device/tv/.
 */
#include "internal/device/resolution.h"

#include <gtest/gtest.h>

namespace nimbrel::device {
namespace {

using Strings = std::vector<std::string>;

TEST(Resolution, NoResolutionChangesNothing) {
  auto r = resolveSelector(nullptr, "tv", "default", {"A", "B"});
  EXPECT_EQ(r.members, (Strings{"A", "B"}));
  EXPECT_FALSE(r.adjustment);
  EXPECT_TRUE(targetAvailable(nullptr, "anything"));
}

TEST(Resolution, Slots) {
  struct Case {
    const char* name;
    Strings available;
    std::map<std::string, std::string> selections;
    bool unavailable;
    std::string slot;
    Strings candidates;
    Strings members;
    std::string effect;  // empty: no adjustment
    Strings missing;
    std::string selected;
  };
  // In the first row B is missing and the recorded C is available, so C moves ahead of A and the
  // result is C, A. With the flag set, a missing B is enough to skip the rule although the first
  // candidate A is available; the same row without the flag and without a record keeps A, C.
  const std::vector<Case> cases = {
      {"recorded selection first", {"A", "C"}, {{"device/tv/r1", "C"}}, false, "r1", {"A", "B", "C"}, {"C", "A"},
       "filter_candidates", {"B"}, "C"},
      {"first candidate when nothing recorded", {"A", "C"}, {}, false, "r1", {"A", "B", "C"}, {"A", "C"},
       "filter_candidates", {"B"}, "A"},
      {"selected missing skips a rule", {"A"}, {}, false, "r1", {"B", "A"}, {}, "skip_rule", {"B"}, "B"},
      {"selected missing drops the default slot", {"A"}, {}, false, "default", {"B", "A"}, {}, "inherit_global", {"B"},
       "B"},
      {"recorded selection not a candidate", {"A", "C"}, {{"device/tv/r1", "Z"}}, false, "r1", {"A", "B", "C"},
       {"A", "C"}, "filter_candidates", {"B"}, "A"},
      {"selections unknown", {"A", "C"}, {}, true, "r1", {"A", "B", "C"}, {}, "skip_rule", {"B"}, "A"},
      {"selections unknown, nothing missing", {"A", "B"}, {}, true, "r1", {"B", "A"}, {"B", "A"}, "", {}, ""},
      {"nothing missing keeps the order", {"A", "B"}, {{"device/tv/r1", "B"}}, false, "r1", {"A", "B"}, {"A", "B"}, "",
       {}, ""},
      {"no candidate available", {}, {{"device/tv/r1", "A"}}, false, "r1", {"A"}, {}, "skip_rule", {"A"}, "A"},
      {"built-ins always available", {}, {}, false, "r1", {"direct", "Reject-Drop"}, {"direct", "Reject-Drop"}, "", {},
       ""},
      {"names are case-sensitive", {"proxy"}, {}, false, "r1", {"Proxy", "proxy"}, {}, "skip_rule", {"Proxy"}, "Proxy"},
  };
  for (const Case& c : cases) {
    PolicyResolution res;
    res.AvailableTargets = List<std::string>(c.available);
    res.Selections = c.selections;
    res.SelectionsUnavailable = c.unavailable;
    auto got = resolveSelector(&res, "tv", c.slot, c.candidates);
    EXPECT_EQ(got.members, c.members) << c.name;
    if (c.effect.empty()) {
      EXPECT_FALSE(got.adjustment) << c.name;
      continue;
    }
    // The lines below dereference the optional, so this must be fatal; it ends the whole test, and
    // later rows do not run.
    ASSERT_TRUE(got.adjustment) << c.name;
    EXPECT_EQ(got.adjustment->Slot, c.slot) << c.name;
    EXPECT_EQ(got.adjustment->Effect, c.effect) << c.name;
    EXPECT_EQ(Strings(got.adjustment->MissingTargets), c.missing) << c.name;
    EXPECT_EQ(got.adjustment->Selected, c.selected) << c.name;
  }
}

TEST(Resolution, JsonRoundTrip) {
  PolicyResolution r;
  // An empty list is written as null, not [], and the empty selections and the false flag are left
  // out.
  EXPECT_EQ(base::Marshal(ToJson(r)), R"({"available_targets":null})");
  r.AvailableTargets = List<std::string>({"A"});
  // Given out of order on purpose: the map sorts its keys, so device/a/y comes first in the text.
  r.Selections = {{"device/b/x", "2"}, {"device/a/y", "1"}};
  r.SelectionsUnavailable = true;
  std::string text = base::Marshal(ToJson(r));
  EXPECT_EQ(text,
            R"({"available_targets":["A"],"selections":{"device/a/y":"1","device/b/x":"2"},"selections_unavailable":true})");
  auto back = PolicyResolutionFromJson(base::Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace nimbrel::device
