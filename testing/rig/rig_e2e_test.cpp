// The rig itself: the stand-ins are overlaid, everything else is the host's, the LAN link works.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel::rig

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
