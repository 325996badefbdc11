// The router-advertisement withdrawal on a real link: sent from the rig's en0, captured on the LAN
// device's side of the veth, compared with the golden bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/macosipv6/manager.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::macosipv6 {
namespace {

// A packet socket on the device's eth0, opened from inside the device's network namespace.
int CaptureOnDevice() {
  int fd = -1;
  // setns moves only the calling thread, so a short-lived thread enters the device's namespace and
  // the test's own thread stays where it is. A socket belongs to the namespace it was created in,
  // so the descriptor still captures there after the thread has ended.
  std::thread t([&] {
    int ns = ::open(("/run/netns/" + rig::DeviceNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    // With SOCK_DGRAM the kernel strips the link-layer header, so received bytes start at the IPv6
    // header; the offsets in the withdrawal test depend on that.
    fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IPV6);
    // Looked up after setns, because interface indexes are per namespace.
    sll.sll_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  t.join();
  return fd;
}

// The gateway alias, added and removed through the Mac's ifconfig, is what the interface table of
// the rig's real en0 shows, so the ownership checks read the truth.
TEST(IPv6HostE2E, GatewayAliasComesAndGoesOnTheRealInterface) {
  NIMBREL_REQUIRE_RIG();
  config::Config cfg;
  cfg.Gateway.Interface = "en0";
  Manager m = New(cfg);
  // Asks the ip tool, so the result is checked independently of the Manager's own reading of the
  // addresses.
  auto shown = [] {
    std::string out;
    (void)process::RunBufferedContext(base::Background(), std::chrono::seconds(5), &out, "ip",
                                      {"-6", "addr", "show", "dev", "en0"});
    return out;
  };
  ASSERT_TRUE(m.CheckGatewayAvailable());
  auto added = m.AddGateway(base::Background());
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_NE(shown().find("inet6 fdfe:dcba:9878::1/64"), std::string::npos) << shown();
  // The Manager that added the address is refused as well: the check looks only at the interface's
  // addresses and keeps no record of who added one.
  EXPECT_EQ(m.CheckGatewayAvailable().error().Message(),
            "downstream IPv6 gateway fdfe:dcba:9878::1 already exists on en0 without Nimbrel runtime ownership");
  auto removed = m.RemoveGateway(base::Background());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(shown().find("fdfe:dcba:9878::1"), std::string::npos) << shown();
  EXPECT_TRUE(m.CheckGatewayAvailable());
}

TEST(IPv6HostE2E, WithdrawalIsCapturedOnTheDeviceSide) {
  NIMBREL_REQUIRE_RIG();
  // The payload carries the interface's MAC and link-local address, so both are fixed to make it
  // match the golden bytes. The flush comes before the add so that fe80::1 is the only link-local
  // address Withdraw can pick.
  for (auto args : std::vector<std::vector<std::string>>{{"link", "set", "en0", "address", "02:00:00:00:00:01"},
                                                         {"-6", "addr", "flush", "dev", "en0", "scope", "link"},
                                                         {"-6", "addr", "add", "fe80::1/64", "dev", "en0"}}) {
    auto st = process::Run("ip", args);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Opened before Withdraw, so that the advertisements queue in the socket while it sends and then
  // pauses.
  int fd = CaptureOnDevice();
  ASSERT_GE(fd, 0) << "capture socket in " << rig::DeviceNetns();

  config::Config cfg;
  cfg.Gateway.Interface = "en0";
  Manager m = New(cfg);
  auto st = m.Withdraw(base::Background());
  ASSERT_TRUE(st) << st.error().Message();

  auto golden = base::ReadFile(std::string(std::getenv("NIMBREL_SOURCE_DIR")) +
                               "/internal/macosipv6/testdata/ra_withdrawal.golden");
  ASSERT_TRUE(golden) << golden.error().Message();
  int advertisements = 0;
  uint8_t buf[2048];
  while (advertisements < 3) {
    // Two seconds without a packet end the loop, and the count after it reports the shortfall
    // instead of the test hanging.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The IPv6 header takes 40 bytes and the advertisement 80. Byte 6 is the next header (58,
    // ICMPv6), and byte 40 is the ICMPv6 type (134).
    if (n < 40 + 80 || buf[6] != 58 || buf[40] != 134) continue;  // only router advertisements
    std::string ra(reinterpret_cast<char*>(buf) + 40, static_cast<size_t>(n) - 40);
    EXPECT_EQ(buf[7], 255) << "hop limit";
    base::IP src, dst;
    std::copy(buf + 8, buf + 24, src.bytes.begin());
    std::copy(buf + 24, buf + 40, dst.bytes.begin());
    EXPECT_EQ(src.String(), "fe80::1");
    EXPECT_EQ(dst.String(), "ff02::1");
    EXPECT_NE(ra[2] | ra[3], 0) << "the kernel filled the checksum in";
    // The golden bytes hold the payload as built, with a zero checksum, so the filled-in one is
    // cleared before the comparison.
    ra[2] = ra[3] = 0;
    EXPECT_EQ(ra, *golden);
    ++advertisements;
  }
  ::close(fd);
  EXPECT_EQ(advertisements, 3);
}

}  // namespace
}  // namespace nimbrel::macosipv6

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
