// The real dnsmasq on the rig's LAN link: a device in its own namespace gets its reserved address.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/bundle.h"
#include "internal/dhcp/dnsmasq.h"
#include "internal/dhcp/leases.h"
#include "internal/process/child.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::dhcp {
namespace {

using namespace std::chrono_literals;

// The reservation and the device's eth0 both use this address. The lease lines in the tests spell
// it out again as text, so a change here must be made there too.
constexpr const char* kDeviceMAC = "02:00:00:00:00:42";

// Each test gets its own temporary folder, a default configuration with one reservation, and the
// paths derived from it. A test adds every process it starts to pids_, so that an assertion that
// leaves the test early still has its processes stopped by TearDown.
class DnsmasqE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/dnsmasq-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // dnsmasq drops to an unprivileged user after start-up
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/runtime";
    // With a bundle in memory RenderConfig does not load a policy file. The "gateway" target keeps
    // the reservation a plain dhcp-host line without the bypass tag.
    auto b = std::make_shared<device::PolicyBundle>();
    b->Compiled.Reservations.push_back({"phone", kDeviceMAC, "192.168.50.42", "gateway"});
    cfg_.DevicePolicy.Bundle = b;
    // The paths come from cfg_, so Runtime.Dir must be set before this call.
    paths_ = runtime::NewPaths(cfg_);
    ASSERT_TRUE(runtime::Ensure(paths_).ok());
  }
  void TearDown() override {
    // Processes go first, since a running dnsmasq could still write into the folder. A test may
    // already have stopped some of them, so the result is ignored.
    for (int pid : pids_) (void)process::StopPID(pid, 0s);
    std::filesystem::remove_all(dir_);
  }
  // Runs a command in the device's namespace.
  base::Result<std::string> OnDevice(std::vector<std::string> args, std::chrono::seconds limit = 5s) {
    // Turns the command into "ip netns exec <namespace> <command>".
    args.insert(args.begin(), {"netns", "exec", rig::DeviceNetns()});
    std::string out;
    base::Status s = process::RunBufferedContext(base::Background(), limit, &out, "ip", args);
    // The command's output goes into the error, so a failed assertion shows what it printed.
    if (!s.ok()) return base::Wrap(s.error(), out);
    return out;
  }
  std::string dir_;
  config::Config cfg_;
  runtime::Paths paths_;
  std::vector<int> pids_;
};

TEST_F(DnsmasqE2E, DeviceGetsItsReservedAddressAndStopCleansUp) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_FALSE(rig::DeviceNetns().empty());
  // A stale lease from before the reservation would keep the device on its old address.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.LeaseFile, "1999999999 02:00:00:00:00:42 192.168.50.150 phone *\n", 0644).ok());
  // Has to come before Start, because dnsmasq loads the lease file when it starts. The stale line
  // holds .150 while the reservation says .42, so it is dropped and the file ends up empty.
  ASSERT_TRUE(ReconcilePolicyLeases(paths_.LeaseFile, {cfg_.DevicePolicy.Bundle->Compiled.Reservations.begin(),
                                                       cfg_.DevicePolicy.Bundle->Compiled.Reservations.end()})
                  .ok());
  EXPECT_EQ(*base::ReadFile(paths_.LeaseFile), "");

  Manager m = New(cfg_, paths_);
  ASSERT_TRUE(m.Check().ok());
  ASSERT_TRUE(m.WriteConfig().ok());
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message() << "\n" << base::ReadFile(paths_.DNSMasqLog).value_or("");
  pids_.push_back(*pid);
  // Taken while the process is alive: Stop signals only a process that still matches it.
  auto fingerprint = process::Fingerprint(*pid);
  ASSERT_TRUE(fingerprint.ok());
  EXPECT_TRUE(m.Running(*pid));

  // The reservation is matched by hardware address, so the device must carry it before it asks for
  // a lease.
  ASSERT_TRUE(OnDevice({"ip", "link", "set", "eth0", "address", kDeviceMAC}).ok());
  // udhcpc gives up after five tries one second apart (-n) and quits once it has a lease (-q).
  // With /bin/true as its script the address is never put on the interface; the test reads only
  // the output and the lease file.
  auto lease = OnDevice({"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", "/bin/true"}, 15s);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_NE(lease->find("lease of 192.168.50.42 obtained from 192.168.50.1"), std::string::npos) << *lease;
  EXPECT_NE(base::ReadFile(paths_.LeaseFile)->find("02:00:00:00:00:42 192.168.50.42"), std::string::npos);
  EXPECT_TRUE(base::FileExists(paths_.DNSMasqPIDFile));

  ASSERT_TRUE(m.Stop(*pid, *fingerprint).ok());
  // Waits at most 50 times 20 ms, one second, for the process to disappear.
  for (int i = 0; i < 50 && m.Running(*pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(m.Running(*pid));
  EXPECT_FALSE(base::FileExists(paths_.DNSMasqPIDFile));
}

// Another device's lease on the reserved address would make dnsmasq log "not using configured
// address" and give the reserved device a pool address; after the reconcile the owner gets it.
TEST_F(DnsmasqE2E, ReservedAddressLeasedToAnotherDeviceGoesToItsOwner) {
  NIMBREL_REQUIRE_RIG();
  // This lease clashes with the reservation by address only, its hardware address being another
  // device's. The second shares neither, so the reconcile must keep it byte for byte.
  const std::string other = "1999999999 02:00:00:00:00:99 192.168.50.42 laptop 01:02:00:00:00:00:99\n";
  const std::string unrelated = "1999999999 02:00:00:00:00:77 192.168.50.177 printer *\n";
  ASSERT_TRUE(base::WriteFileAtomic(paths_.LeaseFile, other + unrelated, 0644).ok());
  const auto& reserved = cfg_.DevicePolicy.Bundle->Compiled.Reservations;
  ASSERT_TRUE(ReconcilePolicyLeases(paths_.LeaseFile, {reserved.begin(), reserved.end()}).ok());
  EXPECT_EQ(*base::ReadFile(paths_.LeaseFile), unrelated);

  Manager m = New(cfg_, paths_);
  ASSERT_TRUE(m.WriteConfig().ok());
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message() << "\n" << base::ReadFile(paths_.DNSMasqLog).value_or("");
  pids_.push_back(*pid);
  ASSERT_TRUE(OnDevice({"ip", "link", "set", "eth0", "address", kDeviceMAC}).ok());
  auto lease = OnDevice({"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", "/bin/true"}, 15s);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_NE(lease->find("lease of 192.168.50.42 obtained from 192.168.50.1"), std::string::npos)
      << *lease << "\n" << base::ReadFile(paths_.DNSMasqLog).value_or("");
  std::string leases = *base::ReadFile(paths_.LeaseFile);
  EXPECT_NE(leases.find("02:00:00:00:00:42 192.168.50.42"), std::string::npos) << leases;
  // The unrelated lease must also survive dnsmasq's own rewriting of the file.
  EXPECT_NE(leases.find("02:00:00:00:00:77 192.168.50.177"), std::string::npos) << leases;
  EXPECT_EQ(base::ReadFile(paths_.DNSMasqLog)->find("not using configured address"), std::string::npos);
  ASSERT_TRUE(m.Stop(*pid, *process::Fingerprint(*pid)).ok());
}

// The quoted path lines mean to dnsmasq what they say: it writes its pid file and leases in a runtime
// folder whose name holds a space, a "#" and a comma.
TEST_F(DnsmasqE2E, QuotedRuntimePathsAreWhereDnsmasqWrites) {
  NIMBREL_REQUIRE_RIG();
  config::Config cfg = cfg_;
  // Unquoted, the space followed by "#" would open a comment and cut the path short after "run".
  cfg.Runtime.Dir = dir_ + "/run time #1,x";
  runtime::Paths paths = runtime::NewPaths(cfg);
  ASSERT_TRUE(runtime::Ensure(paths).ok());
  ::chmod(paths.Dir.c_str(), 0755);
  Manager m = New(cfg, paths);
  ASSERT_TRUE(m.WriteConfig().ok());
  EXPECT_NE(base::ReadFile(paths.DNSMasqConf)->find("pid-file=\"" + paths.DNSMasqPIDFile + "\"\n"), std::string::npos);
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message() << "\n" << base::ReadFile(paths.DNSMasqLog).value_or("");
  pids_.push_back(*pid);
  // Start also accepts a process that is merely alive when its window ends, so the file's content
  // is checked here. A missing file reads as an empty string and fails the comparison.
  EXPECT_EQ(base::ReadFile(paths.DNSMasqPIDFile).value_or(""), std::to_string(*pid) + "\n");
  ASSERT_TRUE(OnDevice({"ip", "link", "set", "eth0", "address", kDeviceMAC}).ok());
  auto lease = OnDevice({"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", "/bin/true"}, 15s);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_NE(base::ReadFile(paths.LeaseFile).value_or("").find("02:00:00:00:00:42 192.168.50.42"), std::string::npos);
  ASSERT_TRUE(m.Stop(*pid, *process::Fingerprint(*pid)).ok());
}

TEST_F(DnsmasqE2E, AReusedPidWithAnotherFingerprintIsNotSignalled) {
  NIMBREL_REQUIRE_RIG();
  Manager m = New(cfg_, paths_);
  ASSERT_TRUE(m.WriteConfig().ok());
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  pids_.push_back(*pid);
  // Recorded while dnsmasq runs, then used twice: against the stranger, where it must not match,
  // and against dnsmasq itself.
  std::string recorded = *process::Fingerprint(*pid);

  // Another program now holds an id that a state record names with dnsmasq's fingerprint.
  auto stranger = process::StartDetachedWithLog(dir_ + "/stranger.log", "sleep", {"30"});
  ASSERT_TRUE(stranger.ok());
  pids_.push_back(*stranger);
  // A mismatch counts as success, so Stop goes on to remove the pid file although dnsmasq still
  // runs. The last Stop does not need that file; it works from the pid and the fingerprint.
  ASSERT_TRUE(m.Stop(*stranger, recorded).ok());
  // Gives a signal sent by mistake time to end the sleep before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process::IsAlive(*stranger));

  ASSERT_TRUE(m.Stop(*pid, recorded).ok());
}

TEST_F(DnsmasqE2E, ABusyPortIsReportedAsAnEarlyExit) {
  NIMBREL_REQUIRE_RIG();
  Manager m = New(cfg_, paths_);
  ASSERT_TRUE(m.WriteConfig().ok());
  auto first = m.Start();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  pids_.push_back(*first);
  // The pid file still names the first process, so it cannot pass for the second one's readiness.
  auto second = m.Start();  // the same address and port 53 are taken
  ASSERT_FALSE(second.ok());
  // Only the end is compared, because the message begins with a pid that differs on each run.
  EXPECT_TRUE(second.error().Message().ends_with("exited during startup")) << second.error().Message();
  // The second Start emptied the log, so this text was written after that.
  EXPECT_NE(base::ReadFile(paths_.DNSMasqLog)->find("dnsmasq"), std::string::npos);
  ASSERT_TRUE(m.Stop(*first, *process::Fingerprint(*first)).ok());
}

TEST_F(DnsmasqE2E, DnsmasqAcceptsEveryRenderedVariant) {
  NIMBREL_REQUIRE_RIG();
  // Each edit is applied to a fresh copy of cfg_, so no variant sees another's changes.
  std::vector<std::pair<const char*, std::function<void(config::Config&)>>> variants = {
      {"default", [](config::Config&) {}},
      {"same_lan dns only",
       [](config::Config& c) {
         // same_lan keeps the service wanted with DHCP off; the rendered text then has no DHCP
         // options at all.
         c.Gateway.Mode = "same_lan";
         c.DHCP.Enabled = false;
       }},
      {"ipv6 advertisements", [](config::Config& c) { c.Transparent.TUNIPv6 = "on"; }},
      {"ipv6 listener only",
       [](config::Config& c) {
         // Advertisements need DHCP as well, so only the extra IPv6 listen-address line is added
         // here.
         c.Transparent.TUNIPv6 = "on";
         c.DHCP.Enabled = false;
         c.Gateway.Mode = "same_wifi_dhcp";
       }},
      {"router bypass",
       [](config::Config& c) {
         c.DHCP.BypassGateway = "192.168.50.254";
         c.DHCP.BypassDNS = {"1.1.1.1", "8.8.8.8"};
         // A new bundle is made because the copied configuration still shares the fixture's one
         // through its pointer.
         auto b = std::make_shared<device::PolicyBundle>();
         b->Compiled.Reservations.push_back({"tv", "aa:bb:cc:dd:ee:01", "192.168.50.20", "upstream_router"});
         b->Compiled.Reservations.push_back({"pc", "aa:bb:cc:dd:ee:02", "192.168.50.21", "gateway"});
         c.DevicePolicy.Bundle = b;
       }},
      {"custom dns, custom upstream",
       [](config::Config& c) {
         // Any non-empty digest adds no-hosts; its value is not written.
         c.Mihomo.ProfileCustomDNSDigest = "abc";
         c.DNS.Upstream = "127.0.0.1#5353";
       }},
  };
  for (const auto& [name, edit] : variants) {
    config::Config cfg = cfg_;
    edit(cfg);
    auto text = RenderConfig(cfg, paths_);
    ASSERT_TRUE(text.ok()) << name;
    std::string conf = dir_ + "/variant.conf";
    ASSERT_TRUE(base::WriteFileAtomic(conf, *text, 0644).ok());
    std::string out;
    // With --test dnsmasq only parses the file and exits, so the variants need no free port.
    base::Status s = process::RunBufferedContext(base::Background(), 5s, &out, "dnsmasq",
                                                 {"--test", "--conf-file=" + conf});
    EXPECT_TRUE(s.ok()) << name << ": " << s.error().Message() << "\n" << out << "\n" << *text;
    EXPECT_NE(out.find("syntax check OK"), std::string::npos) << name << ": " << out;
  }
}

}  // namespace
}  // namespace nimbrel::dhcp

// The tests need their own main, since they are run through the rig with its network asked for.
int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
