// The pf anchor service against the simulated Mac's pfctl.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/pf/pf.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::pf {
namespace {

// Gives a test its own temporary folder holding both the simulated Mac's state file, named through
// SIMMAC_STATE, and the runtime folder. State left by one test therefore cannot reach the next.
class PFE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pf-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("SIMMAC_STATE", (dir_ + "/mac.json").c_str(), 1);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/runtime";
    ASSERT_TRUE(runtime::Ensure(runtime::NewPaths(cfg_)).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the state file afresh on each call, so values taken before and after a step are
  // independent snapshots.
  base::Json PF() {
    auto doc = base::DecodeStrict(*base::ReadFile(dir_ + "/mac.json"));
    return (*doc)["pf"];
  }
  std::string dir_;
  config::Config cfg_;
};

TEST_F(PFE2E, StartAndStopRestoreTheMacExactly) {
  NIMBREL_REQUIRE_RIG();
  Manager m = New(cfg_, runtime::NewPaths(cfg_));
  ASSERT_TRUE(m.Check().ok());
  auto before = m.Enabled();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  // The round trip needs pf to start disabled: !*before is then true, so Load also enables pf and
  // Unload also disables it.
  ASSERT_FALSE(*before);
  base::Json pf_before = PF();

  ASSERT_TRUE(m.WriteAnchor().ok());
  ASSERT_TRUE(m.Load(!*before).ok());
  EXPECT_TRUE(*m.Enabled());
  EXPECT_TRUE(*m.Loaded());
  EXPECT_EQ(PF()["anchors"]["com.apple/velkor"]["nat"][0], "nat on en0 from 192.168.50.0/24 to any -> (en0)");

  ASSERT_TRUE(m.Unload(!*before).ok());
  EXPECT_FALSE(*m.Enabled());
  EXPECT_FALSE(*m.Loaded());
  base::Json pf_after = PF();
  // The enabled_since field is the one allowed difference, so the old value is copied over before
  // the whole pf state is compared.
  pf_after["enabled_since"] = pf_before["enabled_since"];
  EXPECT_EQ(pf_after, pf_before);
}

// With pf already on, !before is false: Load skips "pfctl -e" and Unload skips "pfctl -d", while
// the anchor is still loaded and flushed.
TEST_F(PFE2E, APfTheUserEnabledStaysEnabled) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_TRUE(process::Run("pfctl", {"-e"}).ok());
  Manager m = New(cfg_, runtime::NewPaths(cfg_));
  bool before = *m.Enabled();
  ASSERT_TRUE(before);
  ASSERT_TRUE(m.WriteAnchor().ok());
  ASSERT_TRUE(m.Load(!before).ok());
  ASSERT_TRUE(m.Unload(!before).ok());
  EXPECT_TRUE(*m.Enabled());
  EXPECT_FALSE(*m.Loaded());
}

TEST_F(PFE2E, AFailedEnableLeavesTheAnchorFlushed) {
  NIMBREL_REQUIRE_RIG();
  // The fault matches "pfctl -e" alone, so loading the anchor file succeeds and the enable step
  // fails afterwards.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/mac.json",
                                    R"({"faults": [{"command": "pfctl", "args": ["-e"], "exit": 1,
                                        "stderr": "pfctl: DIOCSTART: Operation not permitted\n"}]})",
                                    0644)
                  .ok());
  Manager m = New(cfg_, runtime::NewPaths(cfg_));
  ASSERT_TRUE(m.WriteAnchor().ok());
  base::Status s = m.Load(true);
  EXPECT_EQ(s.error().Message(), "exit status 1: pfctl: DIOCSTART: Operation not permitted");
  // Load flushes through Unload(false) after the failed enable but returns the enable's error, so
  // the anchor must be gone here.
  EXPECT_FALSE(*m.Loaded());
  EXPECT_FALSE(*m.Enabled());
}

// The Mac's pfctl talks on standard error around what the service reads: the ALTQ lines before
// the status table, and a complaint about an anchor that holds nothing yet.
TEST_F(PFE2E, ReadsThroughPfctlsComplaints) {
  NIMBREL_REQUIRE_RIG();
  auto stderrOf = [](std::vector<std::string> args) {
    std::string out, err;
    (void)process::RunExec(base::Background(), process::Exec{"pfctl", std::move(args), {}, &out, &err});
    return err;
  };
  // Checks first that the simulator really prints these complaints; without them the loop below
  // would prove nothing.
  ASSERT_EQ(stderrOf({"-s", "info"}), "No ALTQ support in kernel\nALTQ related functions disabled\n");
  ASSERT_EQ(stderrOf({"-a", "com.apple/velkor", "-s", "rules"}), "pfctl: DIOCGETRULES: Invalid argument\n");

  Manager m = New(cfg_, runtime::NewPaths(cfg_));
  // The order matters: the second pass turns pf on and nothing turns it off again.
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "enabled" : "disabled");
    if (on) {
      ASSERT_TRUE(process::Run("pfctl", {"-e"}).ok());
    }
    auto enabled = m.Enabled();
    ASSERT_TRUE(enabled.ok()) << enabled.error().Message();
    EXPECT_EQ(*enabled, on);
    auto loaded = m.Loaded();
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    EXPECT_FALSE(*loaded);
  }
}

// The hang lasts until the runner's limit ends it, so this test takes about five seconds of real
// time.
TEST_F(PFE2E, AHungPfctlIsCutOffAfterFiveSeconds) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/mac.json",
                                    R"({"faults": [{"command": "pfctl", "args": ["-s", "info"], "hang": true}]})", 0644)
                  .ok());
  auto r = New(cfg_, runtime::NewPaths(cfg_)).Enabled();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "pfctl -s info timed out after 5s");
}

}  // namespace
}  // namespace nimbrel::pf

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {}); }
