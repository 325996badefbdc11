// The network helper program on the simulated Mac: discover and restore-dhcp over the stand-in
// macOS tools, probe-dhcp against a real dnsmasq on the LAN link. Runs inside the rig (as root).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::networkcmd {
namespace {

using base::Json;
using namespace std::chrono_literals;

// What one run of the helper left behind. The code stays -1 if the shell could not be started or
// did not exit normally; a real exit status is 0 to 255, so the two cannot be confused.
struct HelperRun {
  int code = -1;
  std::string out, err;
};

// Gives each test its own simulator state file and points SIMMAC_STATE at it. Child processes
// inherit the variable, so the helper and the tools it starts work on the same private state, and
// one test's changes never reach the next.
class NetworkHelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBREL_REQUIRE_RIG();
    const char* bin_dir = std::getenv("NIMBREL_BINARY_DIR");
    ASSERT_NE(bin_dir, nullptr) << "run through ctest";
    binary_ = std::string(bin_dir) + "/cmd/nimbrel-network/nimbrel-network";
    char tmpl[] = "/tmp/netcmd-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A private simulated Mac for this test.
    auto defaults = process::Output(rig::SimmacBinary(), {"--defaults"});
    ASSERT_TRUE(defaults) << defaults.error().Message();
    state_ = dir_ + "/state.json";
    ASSERT_TRUE(base::WriteFileAtomic(state_, *defaults, 0644));
    // Copied into a string before setenv replaces the value, because the pointer from getenv may
    // not survive that call.
    saved_state_ = std::getenv("SIMMAC_STATE") ? std::getenv("SIMMAC_STATE") : "";
    ::setenv("SIMMAC_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early. With no directory made, the
    // environment was not changed either and there is nothing to undo.
    if (dir_.empty()) return;
    ::setenv("SIMMAC_STATE", saved_state_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // Runs the helper through the shell and waits for it to end. The pipe carries standard output
  // only, so standard error goes to a file in the test directory and is read afterwards. Arguments
  // are wrapped in single quotes, which keeps spaces intact, but an argument must not itself
  // contain a single quote.
  HelperRun helper(const std::vector<std::string>& args) {
    std::string command = "'" + binary_ + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>'" + dir_ + "/stderr'";
    HelperRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose returns a wait status, not an exit code: exit 3 has to be taken out with WEXITSTATUS
    // before a test can compare it with 3.
    int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = base::ReadFile(dir_ + "/stderr").value_or("");
    return r;
  }

  // Reads the state file anew at each call, so it shows what the last tool run changed. The tests
  // rely on the first service being Wi-Fi.
  Json wifi() {
    Json j = Json::parse(base::ReadFile(state_).value_or(std::string("{}")));
    return j["services"][0];
  }

  std::string binary_, dir_, state_, saved_state_;
};

TEST_F(NetworkHelperE2E, DiscoverPrintsTheServiceSnapshot) {
  auto r = helper({"discover", "--interface", "en0"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json snap = Json::parse(r.out);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_EQ(snap["network_service"], "Wi-Fi");
  EXPECT_EQ(snap["interface"], "en0");
  EXPECT_EQ(snap["ipv4"], "192.168.1.23");
  EXPECT_EQ(snap["subnet_mask"], "255.255.255.0");
  EXPECT_EQ(snap["router"], "192.168.1.1");
  EXPECT_TRUE(snap["dns"].is_array());
  EXPECT_EQ(snap["ipv6_default"], false);

  // Service and interface must belong together: Wi-Fi sits on en0, so asking for it with en7 fails
  // and leaves standard output empty.
  auto wrong = helper({"discover", "--service", "Wi-Fi", "--interface", "en7"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "network service \"Wi-Fi\" uses en0, not en7\n");
}

// networksetup shows a missing router as "(null)": no complete IPv4 configuration, whether the
// service is manual without a router or self-assigned after DHCP went unanswered.
TEST_F(NetworkHelperE2E, DiscoverRefusesAServiceWithoutRouter) {
  struct Case {
    const char* name;
    Json ipv4, dhcp;
  } cases[] = {
      {"manual", {{"mode", "manual"}, {"ip", "192.168.1.50"}, {"mask", "255.255.255.0"}, {"router", ""}}, Json::object()},
      {"self-assigned", {{"mode", "dhcp"}}, {{"ip", "169.254.20.30"}, {"mask", "255.255.0.0"}, {"router", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file still holds the previous case's values. Both the ipv4 and the dhcp entry are
    // replaced, so nothing from the manual case leaks into the self-assigned one.
    Json state = Json::parse(base::ReadFile(state_).value_or(std::string("{}")));
    state["services"][0]["ipv4"] = c.ipv4;
    state["services"][0]["dhcp"] = c.dhcp;
    ASSERT_TRUE(base::WriteFileAtomic(state_, base::EncodeFile(state), 0644));
    auto r = helper({"discover", "--interface", "en0"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "network service \"Wi-Fi\" does not expose a complete IPv4 configuration\n");
  }
}

TEST_F(NetworkHelperE2E, RestoreDHCPPutsTheServiceBack) {
  // The service starts out on DHCP, so it is first moved to a manual address and a fixed DNS
  // server; otherwise the restore could pass without doing anything.
  ASSERT_TRUE(process::Run("/usr/sbin/networksetup", {"-setmanual", "Wi-Fi", "192.168.1.50", "255.255.255.0",
                                                      "192.168.1.1"}));
  ASSERT_TRUE(process::Run("/usr/sbin/networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1"}));
  ASSERT_EQ(wifi()["ipv4"]["mode"], "manual");
  // No --service here, so this also covers the Wi-Fi default.
  auto r = helper({"restore-dhcp"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "restored Wi-Fi to DHCP and automatic DNS\n");
  EXPECT_EQ(wifi()["ipv4"]["mode"], "dhcp");
  // An empty list is how the state shows that no DNS server is set by hand.
  EXPECT_EQ(wifi()["dns"], Json::array());

  auto missing = helper({"restore-dhcp", "--service", "Nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err, "");
}

TEST_F(NetworkHelperE2E, ProbeDHCPReportsTheServersOfTheLink) {
  // With no server on the link the same empty answer satisfies "none" with 0 and fails "any" with
  // 3. The JSON line is printed in both cases.
  auto none = helper({"probe-dhcp", "--interface", "en0", "--expect", "none", "--timeout", "500ms"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "{\"interface\":\"en0\",\"servers\":[]}\n");
  auto any = helper({"probe-dhcp", "--interface", "en0", "--expect", "any", "--timeout", "500ms"});
  EXPECT_EQ(any.code, 3);
  EXPECT_EQ(any.out, "{\"interface\":\"en0\",\"servers\":[]}\n");
  EXPECT_EQ(any.err, "no DHCP OFFER detected\n");

  // A DHCP server on the device side of the link.
  std::string ns = rig::DeviceNetns();
  // This address is the one the probe must report below. "replace" also succeeds if the address is
  // already there.
  ASSERT_TRUE(process::Run("ip", {"netns", "exec", ns, "ip", "addr", "replace", "192.168.50.2/24", "dev", "eth0"}));
  // Port 0 turns the DNS part of dnsmasq off, --no-ping makes it offer an address without first
  // testing whether it is in use, and --leasefile-ro keeps it from writing a lease file. It stays
  // in the foreground so that the returned pid remains the one to stop.
  auto pid = process::StartDetachedWithLog(
      dir_ + "/dnsmasq.log", "ip",
      {"netns", "exec", ns, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
       "--interface=eth0", "--bind-interfaces", "--dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,1h",
       "--no-ping", "--leasefile-ro", "--pid-file=" + dir_ + "/dnsmasq.pid", "--user=root", "--group=root",
       "--log-facility=-"});
  ASSERT_TRUE(pid) << pid.error().Message();
  // The detached start does not wait for dnsmasq to open its socket, so give it a moment before
  // probing.
  std::this_thread::sleep_for(300ms);
  // Both probes run while the server is up, and their results are judged only after it has been
  // stopped.
  auto found = helper({"probe-dhcp", "--interface", "en0", "--expect", "any", "--timeout", "2s"});
  auto unexpected = helper({"probe-dhcp", "--interface", "en0", "--expect", "none", "--timeout", "2s"});
  (void)process::StopPID(*pid, 2s);
  EXPECT_EQ(found.code, 0) << found.err << base::ReadFile(dir_ + "/dnsmasq.log").value_or("");
  EXPECT_EQ(found.out, "{\"interface\":\"en0\",\"servers\":[\"192.168.50.2\"]}\n");
  // Same server, opposite expectation: the server is still listed, and only the status and the
  // message change.
  EXPECT_EQ(unexpected.code, 3);
  EXPECT_EQ(unexpected.out, "{\"interface\":\"en0\",\"servers\":[\"192.168.50.2\"]}\n");
  EXPECT_EQ(unexpected.err, "unexpected DHCP OFFER detected\n");
}

}  // namespace
}  // namespace nimbrel::networkcmd

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
