/*
 * Checks the rendered anchor text and the exact pfctl command lines that Manager issues, using a
 * fake runner that records calls and returns scripted results. The fixture keeps one configuration
 * and one shared fake, and tests edit the configuration before building a Manager from it.
 * Expected calls are compared as ordered lists, so adding, dropping or reordering a pfctl call in
 * Manager breaks these tests. Cases that need a clean call list or different scripted results use
 * a local FakeRunner instead of the shared one.
 */
#include "internal/pf/pf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/process/fake_runner.h"

namespace nimbrel::pf {
namespace {

using process::FakeRunner;
using Calls = std::vector<std::string>;
using base::Status;

class PFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pf-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The Manager gets the configuration as it stands at this moment but points at the shared fake,
  // so later edits to cfg_ need a new Make().
  Manager Make() { return Manager(cfg_, runtime::NewPaths(cfg_), &fake_); }
  // The list grows over the whole test and is not reset between Managers.
  Calls Called() { return fake_.Calls(); }

  std::string dir_;
  config::Config cfg_;
  FakeRunner fake_;
};

TEST_F(PFTest, RendersTheAnchorPerMode) {
  struct Case {
    const char* mode;
    const char* first_line;
    std::string filter;
  };
  // The core's ports and the LAN's DNS and DHCP are closed to the upstream network only where that
  // network is not the LAN.
  cfg_.Gateway.Interface = "en7";
  // Ports appear in the order RenderAnchor adds them: the mixed port, 1053, the controller's port,
  // then 53 and 67. The rule needs "quick" because pf otherwise lets the last match win, and "pass
  // in all" follows it.
  const std::string closed = "block in quick on en0 proto { tcp udp } from any to any port { 7890 1053 9090 53 67 }\n";
  const Case cases[] = {
      {"isolated_lan", "nat on en0 from 192.168.50.0/24 to any -> (en0)", closed},
      {"same_wifi_dhcp", "nat on en0 from 192.168.50.0/24 to ! 192.168.50.0/24 -> (en0)", ""},
      {"same_lan", "nat on en0 from 192.168.50.0/24 to ! 192.168.50.0/24 -> (en0)", ""},
  };
  for (const auto& c : cases) {
    cfg_.Gateway.Mode = c.mode;
    auto text = RenderAnchor(cfg_);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(*text, std::string(c.first_line) + "\n\n\n" + c.filter + "pass in all\npass out all\n") << c.mode;
  }
  // The controller's port comes from its address in any written form, and no port is repeated.
  cfg_.Gateway.Mode = "isolated_lan";
  for (const auto& [addr, ports] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:9097/", "7890 1053 9097 53 67"},
           {"127.0.0.1:1053", "7890 1053 53 67"},
           {"127.0.0.1:53", "7890 1053 53 67"},
           {"localhost", "7890 1053 53 67"}}) {
    cfg_.Mihomo.APIAddr = addr;
    EXPECT_NE(RenderAnchor(cfg_)->find("port { " + ports + " }"), std::string::npos) << addr;
  }
  // With the LAN and upstream on the same interface, the block rule would shut out the LAN's own
  // clients, so it is left out even in isolated_lan mode.
  cfg_.Gateway.Interface = "en0";
  EXPECT_EQ(RenderAnchor(cfg_)->find("block"), std::string::npos);
}

TEST_F(PFTest, WriteAnchorWritesTheFileOrNothing) {
  ASSERT_TRUE(Make().WriteAnchor().ok());
  std::string path = dir_ + "/pf.anchor";
  EXPECT_EQ(*base::ReadFile(path), *RenderAnchor(cfg_));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The expected mode is 0640 less the bits the process umask clears, for example 0600 under 077.
  // The umask can be read only by setting it, so the lambda sets 0 and restores the old value at
  // once.
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // The earlier file must go first, or the final check could not show that a failed render writes
  // nothing.
  std::filesystem::remove(path);
  cfg_.Gateway.LANIP = "not-an-ip";
  Status bad = Make().WriteAnchor();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), cfg_.LANPrefix().error().Message());
  EXPECT_FALSE(base::FileExists(path));
}

TEST_F(PFTest, CheckNeedsPfctl) {
  EXPECT_TRUE(Make().Check().ok());
  fake_.Missing("pfctl");
  EXPECT_EQ(Make().Check().error().Message(), "pfctl not found in PATH");
}

TEST_F(PFTest, EnabledReadsTheStatusLine) {
  struct Case {
    const char* output;
    bool want;
  };
  // The first "Status:" line with a second field decides, and that field must be exactly
  // "Enabled". Output without such a line counts as disabled.
  const Case cases[] = {
      {"Status: Disabled for 0 days 00:00:00           Debug: Urgent\n", false},
      {"Status: Enabled for 3 days 01:02:03           Debug: Urgent\n\nState Table\n", true},
      {"State Table   Total  Rate\n", false},
      {"Status:\nStatus: Enabled\n", true},  // a status line without a second field is skipped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusEnabled(c.output), c.want) << c.output;
  }
  // A failing pfctl must surface as an error, not as "disabled", since callers decide from this
  // answer whether to switch pf on and off.
  fake_.On("pfctl -s info", {"", base::New("exit status 1")});
  EXPECT_EQ(Make().Enabled().error().Message(), "exit status 1");
}

TEST_F(PFTest, LoadEnablesAndUndoesAFailedEnable) {
  std::string load = "pfctl -a com.apple/velkor -f " + dir_ + "/pf.anchor";
  ASSERT_TRUE(Make().Load(false).ok());
  EXPECT_EQ(Called(), Calls{load});

  fake_.On("pfctl -e", {"", base::New("exit status 1: pfctl: DIOCSTART: Operation not permitted")});
  Status s = Make().Load(true);
  EXPECT_EQ(s.error().Message(), "exit status 1: pfctl: DIOCSTART: Operation not permitted");
  // The first load belongs to the earlier Load(false). The second is followed by the failed enable
  // and then the flush that undoes it, with no "pfctl -d".
  EXPECT_EQ(Called(), (Calls{load, load, "pfctl -e", "pfctl -a com.apple/velkor -F all"}));
  for (auto limit : fake_.Limits()) EXPECT_EQ(limit, std::chrono::seconds(5));
}

// A failed load returns before the enable step, so pf is not switched on for an anchor that did
// not load.
TEST_F(PFTest, LoadFailureLeavesPfAlone) {
  std::string load = "pfctl -a com.apple/velkor -f " + dir_ + "/pf.anchor";
  fake_.On(load, {"", base::New("exit status 1: syntax error")});
  EXPECT_FALSE(Make().Load(true).ok());
  EXPECT_EQ(Called(), Calls{load});
}

TEST_F(PFTest, UnloadDisablesEvenAfterAFailedFlush) {
  fake_.On("pfctl -a com.apple/velkor -F all", {"", base::New("flush failed")});
  fake_.On("pfctl -d", {"", base::New("disable failed")});
  // Both steps fail here; the flush error is the one returned, though the disable was still
  // attempted.
  EXPECT_EQ(Make().Unload(true).error().Message(), "flush failed");
  EXPECT_EQ(Called(), (Calls{"pfctl -a com.apple/velkor -F all", "pfctl -d"}));

  // A new runner is needed because fake_ still has the failing flush scripted, which would hide
  // the disable error.
  FakeRunner fresh;
  fresh.On("pfctl -d", {"", base::New("disable failed")});
  EXPECT_EQ(Manager(cfg_, runtime::NewPaths(cfg_), &fresh).Unload(true).error().Message(), "disable failed");
  FakeRunner quiet;
  EXPECT_TRUE(Manager(cfg_, runtime::NewPaths(cfg_), &quiet).Unload(false).ok());
  EXPECT_EQ(quiet.Calls(), Calls{"pfctl -a com.apple/velkor -F all"});
  // Unloading again once pf is off (a repeated stop) is no failure.
  FakeRunner off;
  // Unload recognises this case by the text "pf not enabled" within the message, so other disable
  // failures are still reported.
  off.On("pfctl -d", {"", base::New("exit status 1: pfctl: pf not enabled")});
  EXPECT_TRUE(Manager(cfg_, runtime::NewPaths(cfg_), &off).Unload(true).ok());
}

TEST_F(PFTest, LoadedAsksRulesThenNatThenTheAnchorList) {
  fake_.On("pfctl -a com.apple/velkor -s nat", {"nat on en0 from 192.168.50.0/24 to any -> (en0)\n", {}});
  EXPECT_TRUE(*Make().Loaded());
  // The nat output settles the answer, so the anchor list is not asked for.
  EXPECT_EQ(Called(), (Calls{"pfctl -a com.apple/velkor -s rules", "pfctl -a com.apple/velkor -s nat"}));

  // A name of blanks trims to empty and returns false before pfctl runs; without that check the
  // queries would carry an empty anchor name.
  cfg_.PF.AnchorName = "   ";
  FakeRunner none;
  EXPECT_FALSE(*Manager(cfg_, runtime::NewPaths(cfg_), &none).Loaded());
  EXPECT_TRUE(none.Calls().empty());

  struct Case {
    const char* anchor;
    const char* list_call;
    const char* listing;
    bool want;
  };
  // The listing is matched by whole trimmed lines, as bare child or full path, so "velkor2" does
  // not count as "velkor". Outer slashes are dropped before splitting: "/com.apple/velkor/" gives
  // parent "com.apple" and child "velkor". A top-level name has no parent, so its list call
  // carries no -a.
  const Case cases[] = {
      {"com.apple/velkor", "pfctl -a com.apple -s Anchors", "  com.apple/250.ApplicationFirewall\n  velkor\n", true},
      {"com.apple/velkor", "pfctl -a com.apple -s Anchors", "  com.apple/velkor\n", true},
      {"com.apple/velkor", "pfctl -a com.apple -s Anchors", "  com.apple/velkor2\n  velkorx\n", false},
      {"/com.apple/velkor/", "pfctl -a com.apple -s Anchors", "  velkor\n", true},
      {"velkor", "pfctl -s Anchors", "  com.apple\n  velkor\n", true},
      {"velkor", "pfctl -s Anchors", "  com.apple\n", false},
  };
  for (const auto& c : cases) {
    cfg_.PF.AnchorName = c.anchor;
    FakeRunner r;
    // Rules and nat are left unscripted and yield no text, which makes Loaded fall through to the
    // listing as its last call.
    r.On(c.list_call, {c.listing, {}});
    auto got = Manager(cfg_, runtime::NewPaths(cfg_), &r).Loaded();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.anchor << " / " << c.listing;
    EXPECT_EQ(r.Calls().back(), c.list_call);
  }

  cfg_.PF.AnchorName = "com.apple/velkor";
  FakeRunner failing;
  // An error from the first query ends the check, so "could not tell" stays distinct from "not
  // loaded".
  failing.On("pfctl -a com.apple/velkor -s rules", {"", base::New("exit status 1")});
  auto failed = Manager(cfg_, runtime::NewPaths(cfg_), &failing).Loaded();
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace nimbrel::pf
