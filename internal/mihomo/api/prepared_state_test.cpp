/*
 * Takes the prepared core's record through real files: the fixture gives the test a runtime
 * directory of its own, Write puts text where preparedStatePath points, and LoadPrepared reads it
 * back. The test goes from no record, through records that must be refused, to a full one, which
 * it then carries into PreparedConfig and through a JSON round trip.
 */
#include "internal/mihomo/api/prepared_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;

class PreparedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("prepared-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "prepared-mihomo");
    cfg_.Runtime.Dir = dir_.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(preparedStatePath(cfg_), text, 0600).ok()); }
  std::filesystem::path dir_;
  config::Config cfg_;
};

TEST_F(PreparedStateTest, LoadsTheRecordOrSaysWhyNot) {
  // Has to come before the first Write, while the directory still holds no record.
  auto none = LoadPrepared(cfg_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->found);

  // The last row shows that a zero time spelled out counts as no start time.
  struct {
    std::string text, error;
  } bad[] = {{"{", "decode prepared engine state: "},
             {R"({"pid":"12"})", "decode prepared engine state: json: cannot unmarshal string"},
             {R"({"pid":12,"api_addr":"127.0.0.1:1"})", "prepared engine state lacks boot ownership; refusing untracked cleanup"},
             {R"({"started_at":"0001-01-01T00:00:00Z"})", "lacks boot ownership"}};
  for (const auto& b : bad) {
    Write(b.text);
    auto r = LoadPrepared(cfg_);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_THAT(r.error().Message(), HasSubstr(b.error)) << b.text;
  }

  // No boot session id here: a real start time alone is enough ownership.
  Write(R"({"pid":42,"started_at":"2026-12-16T21:00:00.5Z","api_addr":"127.0.0.1:4567","secret":"abc","future_key":1,
            "device_policy_resolution":{"available_targets":["A"],"selections":{"device/tv/default":"A"},"selections_unavailable":false}})");
  auto r = LoadPrepared(cfg_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->found);
  EXPECT_EQ(r->state.PID, 42);
  ASSERT_TRUE(r->state.DevicePolicyResolution);
  EXPECT_EQ(r->state.DevicePolicyResolution->Selections.at("device/tv/default"), "A");
  config::Config asked = PreparedConfig(cfg_, r->state);
  EXPECT_EQ(asked.Mihomo.APIAddr, "127.0.0.1:4567");
  EXPECT_EQ(asked.Mihomo.Secret, "abc");
  EXPECT_EQ(asked.Runtime.Dir, cfg_.Runtime.Dir);

  // The record's own JSON form reads back the same.
  auto again = PreparedStateFromJson(ToJson(r->state));
  ASSERT_TRUE(again.ok());
  // Compared as text, since PreparedState declares no equality.
  EXPECT_EQ(base::Marshal(ToJson(*again)), base::Marshal(ToJson(r->state)));
}

}  // namespace
}  // namespace nimbrel::mihomo
