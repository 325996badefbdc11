#include "internal/base/netif.h"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(NetIf, LoopbackAndUnknownNames) {
  auto lo = InterfaceByName("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_GT(lo->index, 0);
  EXPECT_TRUE(lo->hardware_addr.empty()) << "an all-zero hardware address counts as none";
  auto addrs = InterfaceAddrs(*lo);
  ASSERT_TRUE(addrs);
  // Searches for one address because the interface may have others, such as ::1.
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1/8"), addrs->end());

  // One name is unknown, one empty and one too long; they must give the same error.
  for (const char* name : {"nimbrel-none0", "", "a-name-far-too-long-for-the-kernel"}) {
    auto missing = InterfaceByName(name);
    EXPECT_EQ(missing.error().Message(), "route ip+net: no such network interface");
    EXPECT_TRUE(Is(missing.error(), ErrNoSuchInterface()));
  }
}

TEST(NetIf, HardwareAddrAndErrno) {
  EXPECT_EQ(FormatHardwareAddr({0x02, 0xAB, 0, 0, 0, 1}), "02:ab:00:00:00:01");
  EXPECT_EQ(FormatHardwareAddr({}), "");
  // The extra wrapping makes HasErrno look beyond the outermost error.
  Error e = Wrap(SyscallError("sendto", ENETUNREACH), "send");
  EXPECT_TRUE(HasErrno(e, ENETUNREACH));
  EXPECT_FALSE(HasErrno(e, ENODEV));
  EXPECT_EQ(e.Message(), "send: sendto: network is unreachable");
}

}  // namespace
}  // namespace nimbrel::base
