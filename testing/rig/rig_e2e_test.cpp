// The rig itself: the stand-ins are overlaid, everything else is the host's, the LAN link works.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::rig {
namespace {

TEST(RigTest, OverlaysTheStandInsOnly) {
  NIMBREL_REQUIRE_RIG();
  EXPECT_EQ(std::filesystem::read_symlink("/sbin/pfctl").filename(), "simmac");
  EXPECT_FALSE(std::filesystem::is_symlink("/usr/sbin/dnsmasq"));
  // Read-only: a test cannot damage the host's program folders through the overlay.
  EXPECT_NE(::access("/usr/sbin", W_OK), 0);

  auto out = process::Output("/usr/sbin/sysctl", {"-n", "net.inet.ip.forwarding"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "0\n");
}

TEST(RigTest, GatewayAndDeviceShareALink) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_FALSE(DeviceNetns().empty());
  auto gw = process::Output("ip", {"-br", "-4", "addr", "show", "en0"});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_NE(gw->find("192.168.50.1/24"), std::string::npos) << *gw;
  auto dev = process::Output("ip", {"netns", "exec", DeviceNetns(), "ip", "-br", "link", "show", "eth0"});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_NE(dev->find("UP"), std::string::npos) << *dev;
}

// pf's anchor rules reach the kernel of the rig's gateway namespace: what the Mac would drop on a
// link is dropped there, for as long as pf is enabled and the anchor holds the rule.
TEST(RigTest, PfctlEnforcesTheEvaluatedAnchorsFilterRules) {
  NIMBREL_REQUIRE_RIG();
  using namespace std::chrono_literals;
  std::string dir = std::filesystem::temp_directory_path() / ("rig-pf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string device = DeviceNetns();
  struct Restore {
    std::string state, dir, device;
    ~Restore() {
      (void)process::Run("pfctl", {"-d"});
      ::setenv("SIMMAC_STATE", state.c_str(), 1);
      (void)process::Run("ip", {"-n", device, "addr", "del", "192.168.50.77/24", "dev", "eth0"});
      std::filesystem::remove_all(dir);
    }
  } restore{std::getenv("SIMMAC_STATE"), dir, device};
  ::setenv("SIMMAC_STATE", (dir + "/mac.json").c_str(), 1);
  ASSERT_TRUE(process::Run("ip", {"-n", device, "addr", "replace", "192.168.50.77/24", "dev", "eth0"}).ok());

  TCPListener a, b;
  const std::string anchor = dir + "/anchor";
  auto load = [&](const std::string& path, const std::string& rules) {
    ASSERT_TRUE(base::WriteFileAtomic(anchor, rules, 0644));
    auto st = process::Run("pfctl", {"-a", path, "-f", anchor});
    ASSERT_TRUE(st.ok()) << st.error().Message();
  };
  // Which of the two ports the device reaches on the gateway; a dropped probe waits out its limit.
  auto reached = [&] {
    return std::to_string(TCPOpens(device, "192.168.50.1", a.port(), 500ms)) +
           std::to_string(TCPOpens(device, "192.168.50.1", b.port(), 500ms));
  };
  auto blockOnEn0 = [](int port) {
    return "nat on en0 from 192.168.50.0/24 to any -> (en0)\n"
           "block in quick on en0 proto { tcp udp } from any to any port { " +
           std::to_string(port) + " 1053 }\npass in all\npass out all\n";
  };

  load("com.apple/rigtest", blockOnEn0(a.port()));
  EXPECT_EQ(reached(), "11") << "pf is not enabled yet";
  ASSERT_TRUE(process::Run("pfctl", {"-e"}).ok());
  EXPECT_EQ(reached(), "01");
  EXPECT_TRUE(TCPOpens("", "192.168.50.1", a.port(), 1s)) << "the Mac's own traffic does not come in on en0";

  load("com.apple/rigtest", blockOnEn0(b.port()));
  EXPECT_EQ(reached(), "10") << "a reload replaces the anchor's rules";

  // A rule the translation does not know leaves the anchor unenforced (listed all the same).
  load("com.apple/rigtest", blockOnEn0(a.port()) + "pass in on en0 from 10.0.0.0/8 to any\n");
  EXPECT_EQ(reached(), "11");
  EXPECT_NE(process::Output("pfctl", {"-a", "com.apple/rigtest", "-s", "rules"})->find("from 10.0.0.0/8"),
            std::string::npos);
  // Only the anchors the Mac's main ruleset evaluates filter.
  load("rigtest", blockOnEn0(a.port()));
  EXPECT_EQ(reached(), "11");

  load("com.apple/rigtest", blockOnEn0(a.port()));
  EXPECT_EQ(reached(), "01");
  ASSERT_TRUE(process::Run("pfctl", {"-a", "com.apple/rigtest", "-F", "all"}).ok());
  EXPECT_EQ(reached(), "11") << "flushed";

  load("com.apple/rigtest", blockOnEn0(a.port()));
  ASSERT_TRUE(process::Run("pfctl", {"-d"}).ok());
  EXPECT_EQ(reached(), "11") << "disabled";
  EXPECT_EQ(process::Output("nft", {"list", "tables"}).value_or("?"), "");
}

}  // namespace
}  // namespace nimbrel::rig

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
