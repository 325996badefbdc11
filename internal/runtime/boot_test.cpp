/*
 * Checks the boot identity with a fake kernel that feeds CurrentBootSession chosen values and
 * failures, with the running system's own values, and with State::BelongsToBoot on hand-made and
 * live sessions. SystemValuesAreAvailableHere passes only where both kernel values can be read.
 */
#include "internal/runtime/boot.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/runtime/state.h"

namespace nimbrel::runtime {
namespace {

using base::Result;
using namespace std::string_literals;

// An unset optional makes that read fail, which differs from a value that is present but empty.
// The name checks catch a lookup under the wrong key.
class FakeKernel : public KernelValues {
 public:
  std::optional<std::string> uuid, boottime;
  Result<std::string> String(std::string_view name) const override {
    EXPECT_EQ(name, "kern.bootsessionuuid");
    if (!uuid) return base::New("uuid unavailable");
    return *uuid;
  }
  Result<std::string> Raw(std::string_view name) const override {
    EXPECT_EQ(name, "kern.boottime");
    if (!boottime) return base::New("boottime unavailable");
    return *boottime;
  }
};

// Builds the raw time value: low byte first in bytes 0 to 7, then zeros where the microseconds go.
// With the default size, 42 gives 0x2A followed by fifteen zero bytes.
std::string LittleEndian(int64_t sec, size_t size = 16) {
  std::string raw(size, '\0');
  for (size_t i = 0; i < 8 && i < size; ++i) {
    raw[i] = static_cast<char>((static_cast<uint64_t>(sec) >> (8 * i)) & 0xFF);
  }
  return raw;
}

base::Time Sec(int64_t s) { return base::Time(std::chrono::seconds(s)); }

TEST(BootSession, ReadsThroughTheKernelSeam) {
  struct Case {
    std::string name;
    std::optional<std::string> uuid, boottime;
    std::string id;
    base::Time started;
    std::string error;
  };
  const base::Time none = base::kZeroTime;
  // In the negative row -5 fails the positive check and its bytes hold no "sec =", so the time
  // stays unknown while the id alone makes the call succeed. In the last row both reads succeed
  // but yield nothing usable, so the message shows <nil> in place of each error.
  std::vector<Case> cases = {
      {"raw seconds and trimmed id", " AB-CD\0"s, LittleEndian(1700000000), "AB-CD", Sec(1700000000), ""},
      {"text form", "id", "{ sec = 1700000000, usec = 12 } Tue Nov 14 22:13:20 2023"s, "id", Sec(1700000000), ""},
      {"text zero", "id", "{ sec = 0, usec = 0 }"s, "id", none, ""},
      {"short raw without marker", "id", "\x01\x02"s, "id", none, ""},
      {"negative raw falls back to text", "id", LittleEndian(-5), "id", none, ""},
      {"id read fails", std::nullopt, LittleEndian(42), "", Sec(42), ""},
      {"time read fails", "x", std::nullopt, "x", none, ""},
      {"both fail", std::nullopt, std::nullopt, "", none,
       "read macOS boot session: uuid: uuid unavailable; boot time: boottime unavailable"},
      {"empty id and no time", "\0 "s, "{ sec = x }"s, "", none,
       "read macOS boot session: uuid: <nil>; boot time: <nil>"},
  };
  for (const Case& tc : cases) {
    FakeKernel k;
    k.uuid = tc.uuid;
    k.boottime = tc.boottime;
    auto boot = CurrentBootSession(k);
    if (!tc.error.empty()) {
      ASSERT_FALSE(boot.ok()) << tc.name;
      EXPECT_EQ(boot.error().Message(), tc.error) << tc.name;
      continue;
    }
    ASSERT_TRUE(boot.ok()) << tc.name << ": " << boot.error().Message();
    EXPECT_EQ(boot->ID, tc.id) << tc.name;
    EXPECT_EQ(boot->StartedAt, tc.started) << tc.name;
  }
}

TEST(BootSession, SystemValuesAreAvailableHere) {
  auto boot = CurrentBootSession();
  ASSERT_TRUE(boot.ok()) << boot.error().Message();
  // 36 is the length of a UUID as text, 32 hex digits and four hyphens, so a newline or NUL left
  // untrimmed would fail here.
  EXPECT_EQ(boot->ID.size(), 36u) << boot->ID;
  EXPECT_FALSE(base::IsZeroTime(boot->StartedAt));
  EXPECT_LT(boot->StartedAt, base::Now());
}

TEST(BootSession, BelongsToBoot) {
  State s;
  s.BootSessionID = "ab-cd";
  EXPECT_TRUE(s.BelongsToBoot({"AB-CD ", base::kZeroTime}));
  s.StartedAt = Sec(100);
  EXPECT_FALSE(s.BelongsToBoot({"ef-01", Sec(100)}));  // ids decide when both are known

  s.BootSessionID = "";
  // The record has no id, so the times decide although the boot has one: 100 is not before 99.
  EXPECT_TRUE(s.BelongsToBoot({"ef-01", Sec(99)}));
  EXPECT_TRUE(s.BelongsToBoot({"", Sec(100)}));
  EXPECT_FALSE(s.BelongsToBoot({"", Sec(101)}));
  EXPECT_FALSE(s.BelongsToBoot({"", base::kZeroTime}));
  s.StartedAt = base::kZeroTime;
  EXPECT_FALSE(s.BelongsToBoot({"ab", Sec(1)}));
}

TEST(BootSession, RecordOfAnotherBootIsRecognised) {
  auto boot = CurrentBootSession();
  ASSERT_TRUE(boot.ok());
  State current;
  current.BootSessionID = boot->ID;
  current.StartedAt = base::Now();
  EXPECT_TRUE(current.BelongsToBoot(*boot));

  State stale = current;
  stale.BootSessionID = "00000000-0000-0000-0000-000000000000";
  EXPECT_FALSE(stale.BelongsToBoot(*boot));
  // Without an id the verdict rests on the time, set an hour before this boot.
  stale.BootSessionID = "";
  stale.StartedAt = boot->StartedAt - std::chrono::hours(1);
  EXPECT_FALSE(stale.BelongsToBoot(*boot));
}

}  // namespace
}  // namespace nimbrel::runtime
