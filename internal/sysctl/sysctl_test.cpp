/*
 * Checks Manager's command lines, results and errors against a fake runner, which matches prepared
 * answers by the whole command line and records what it was asked to run. The outcome therefore
 * does not depend on the forwarding state of the machine. FormatForwarding takes plain text and is
 * tested without a runner.
 */
#include "internal/sysctl/sysctl.h"

#include <gtest/gtest.h>

#include "internal/process/fake_runner.h"

namespace nimbrel::sysctl {
namespace {

using Calls = std::vector<std::string>;
using base::Status;

TEST(SysctlTest, CurrentTrimsTheValue) {
  process::FakeRunner fake;
  fake.On("sysctl -n net.inet.ip.forwarding", {"1\n", {}});
  EXPECT_EQ(*Manager(&fake).Current(), "1");
  EXPECT_EQ(fake.Limits().front(), std::chrono::seconds(5));

  // The runner's error leaves Current before any trimming, so the caller sees its message
  // unchanged.
  process::FakeRunner failing;
  failing.On("sysctl -n net.inet.ip.forwarding", {"", base::New("exit status 1: unknown oid")});
  EXPECT_EQ(Manager(&failing).Current().error().Message(), "exit status 1: unknown oid");
}

TEST(SysctlTest, EnableAndRestoreWriteOneValue) {
  process::FakeRunner fake;
  Manager m(&fake);
  EXPECT_TRUE(m.Enable().ok());
  EXPECT_TRUE(m.Enable().ok());  // already on: written again
  // A blank value trims to nothing and returns before the runner is called, which is why four
  // operations leave three recorded commands.
  EXPECT_TRUE(m.Restore("  ").ok());
  EXPECT_TRUE(m.Restore(" 0\n").ok());
  EXPECT_EQ(fake.Calls(), (Calls{"sysctl -w net.inet.ip.forwarding=1", "sysctl -w net.inet.ip.forwarding=1",
                                 "sysctl -w net.inet.ip.forwarding=0"}));
}

TEST(SysctlTest, RestorePassesAnUnusualRecordedValueOn) {
  process::FakeRunner fake;
  // The prepared answer ends in `=2`, so it is matched only if Restore trims the blanks first.
  fake.On("sysctl -w net.inet.ip.forwarding=2", {"", base::New("exit status 1: sysctl: Invalid argument")});
  Manager m(&fake);
  EXPECT_EQ(m.Restore(" 2 ").error().Message(), "exit status 1: sysctl: Invalid argument");
  EXPECT_EQ(fake.Calls(), (Calls{"sysctl -w net.inet.ip.forwarding=2"}));
}

TEST(SysctlTest, RefusedWriteComesBackUnchanged) {
  process::FakeRunner fake;
  fake.On("sysctl -w net.inet.ip.forwarding=1", {"", base::New("exit status 1: sysctl: Operation not permitted")});
  EXPECT_EQ(Manager(&fake).Enable().error().Message(), "exit status 1: sysctl: Operation not permitted");
}

TEST(SysctlTest, CheckAndFormat) {
  process::FakeRunner fake;
  EXPECT_TRUE(Manager(&fake).Check().ok());
  fake.Missing("sysctl");
  EXPECT_EQ(Manager(&fake).Check().error().Message(), "sysctl not found in PATH");

  EXPECT_EQ(FormatForwarding(" 1 "), "enabled");
  EXPECT_EQ(FormatForwarding("0\n"), "disabled");
  EXPECT_EQ(FormatForwarding(""), "unknown");
  EXPECT_EQ(FormatForwarding("2"), "unknown");
}

}  // namespace
}  // namespace nimbrel::sysctl
