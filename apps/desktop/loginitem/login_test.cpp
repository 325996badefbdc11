/*
 * Exercises a login-item Manager against a scripted provider, or none at all, and checks what its
 * snapshots report. Each case builds a fresh Manager, requests a change with SetEnabled and
 * compares the state, error, failed flag and sequence. The provider's call count shows whether a
 * request reached it or was already satisfied.
 */
#include "apps/desktop/loginitem/login.h"

#include <gtest/gtest.h>

namespace nimbrel::desktop::loginitem {
namespace {

TEST(LoginItem, WithoutAProviderNothingChanges) {
  Manager m(nullptr);
  Snapshot s = m.Snapshot();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.sequence, 1u);
  s = m.SetEnabled(true);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.error, "");
  // The first Snapshot() left the count at 1 and SetEnabled adds two, giving 3.
  EXPECT_EQ(s.sequence, 3u);
  // An empty error is left out of the JSON, whereas failed is written.
  EXPECT_EQ(ToJson(s), (base::Json{{"state", "unavailable"}, {"sequence", 3}, {"failed", true}}));
}

TEST(LoginItem, ChangesOnlyWhatNeedsChanging) {
  struct Case {
    const char* name;
    std::string from;
    bool enable;
    int providerCalls;
    std::string to;
  };
  const Case cases[] = {
      {"enable from disabled", kDisabled, true, 1, kEnabled},
      {"enable while enabled", kEnabled, true, 0, kEnabled},
      {"enable while waiting for approval", kApproval, true, 0, kApproval},
      {"disable from enabled", kEnabled, false, 1, kDisabled},
      {"disable from approval", kApproval, false, 1, kDisabled},
      {"disable from not found", kNotFound, false, 1, kDisabled},
      {"enable from not found", kNotFound, true, 1, kEnabled},
      {"disable while disabled", kDisabled, false, 0, kDisabled},
      {"provider says something else", "registered", true, 0, kUnavailable},
      {"provider says nothing", "", true, 0, kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<FakeProvider>(c.from);
    Manager m(p);
    Snapshot s = m.SetEnabled(c.enable);
    // Waiting for approval counts as already enabled, so enabling again makes no call, while
    // disabling from there makes one.
    EXPECT_EQ(p->calls, c.providerCalls);
    EXPECT_EQ(s.state, c.to);
    EXPECT_EQ(s.failed, c.to == kUnavailable);
    EXPECT_EQ(s.sequence, 2u);
  }
}

TEST(LoginItem, AFailedChangeIsCarriedUntilTheNextChange) {
  auto p = std::make_shared<FakeProvider>(kDisabled);
  p->fail_with = "Operation not permitted";
  Manager m(p);
  Snapshot s = m.SetEnabled(true);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.error, "Operation not permitted");
  EXPECT_EQ(s.state, kDisabled);
  // A later Snapshot() still reports the error of the failed change.
  EXPECT_EQ(ToJson(m.Snapshot())["error"], "Operation not permitted");

  p->fail_with.clear();
  s = m.SetEnabled(true);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.state, kEnabled);
}

}  // namespace
}  // namespace nimbrel::desktop::loginitem
