// IPv4 forwarding on the simulated Mac's sysctl.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/sysctl/sysctl.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::sysctl {
namespace {

// Uses Manager's default runner instead of a fake one, and each step relies on the value the step
// before it left.
TEST(SysctlE2E, EnableThenRestoreTheRecordedValue) {
  NIMBREL_REQUIRE_RIG();
  // mkdtemp writes the generated suffix over the six X characters, so the template has to be a
  // writable array and not a string literal.
  char tmpl[] = "/tmp/sysctl-e2e-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("SIMMAC_STATE", (dir + "/mac.json").c_str(), 1);

  Manager m;
  ASSERT_TRUE(m.Check().ok());
  auto before = m.Current();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(*before, "0");
  EXPECT_EQ(FormatForwarding(*before), "disabled");

  ASSERT_TRUE(m.Enable().ok());
  EXPECT_EQ(*m.Current(), "1");
  ASSERT_TRUE(m.Restore(*before).ok());
  EXPECT_EQ(*m.Current(), "0");

  // Whatever was recorded goes back as it was; the Mac's sysctl judges it.
  ASSERT_TRUE(m.Restore(" 5\n").ok());
  EXPECT_EQ(*m.Current(), "5");
  ASSERT_TRUE(m.Restore("0").ok());

  // Replacing the state file makes writes (`-w`) fail from here on, so this has to come after the
  // successful changes above. The expected message joins the exit status and the stderr text,
  // without its final newline.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/mac.json",
                                    R"({"faults": [{"command": "sysctl", "args": ["-w"], "exit": 1,
                                        "stderr": "sysctl: net.inet.ip.forwarding=1: Operation not permitted\n"}]})",
                                    0644)
                  .ok());
  EXPECT_EQ(m.Enable().error().Message(),
            "exit status 1: sysctl: net.inet.ip.forwarding=1: Operation not permitted");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::sysctl

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {}); }
