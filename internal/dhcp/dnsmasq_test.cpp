/*
 * Checks the dnsmasq configuration text and the handling of the dnsmasq process. The
 * RenderConfigTest cases edit a default configuration, render it to a string and compare lines,
 * starting no process. The DnsmasqManagerTest cases give each test its own temporary folder and
 * put a small shell script in dnsmasq's place, so the outcome depends on what the script does and
 * not on an installed dnsmasq. Those tests call FakeBinary before they build a Manager from cfg_,
 * and they put the pids of successful starts in pids_ so that TearDown can stop what is still
 * running.
 */
#include "internal/dhcp/dnsmasq.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/bundle.h"
#include "internal/process/child.h"

namespace nimbrel::dhcp {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const device::PolicyBundle> Bundle(std::vector<device::Reservation> rs) {
  auto b = std::make_shared<device::PolicyBundle>();
  for (auto& r : rs) b->Compiled.Reservations.push_back(std::move(r));
  return b;
}

config::Config DefaultAt(const std::string& runtime_dir) {
  config::Config cfg = config::Default();
  cfg.Runtime.Dir = runtime_dir;
  return cfg;
}

// Matches whole lines only: "port=53" is not found in "port=5353". The newline put before the text
// lets its first line match too, and the text must end in a newline for its last line to match.
// The searched string may span several lines, which the "no-hosts\nport=53" case uses to check
// that the two are neighbours.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(RenderConfigTest, DefaultMatchesGolden) {
  auto cfg = DefaultAt("/var/lib/nimbrel/runtime");
  auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // NIMBREL_SOURCE_DIR must be set to the root of the source tree, because the golden file is
  // found below it. The comparison covers the full text, so a change to the default output needs a
  // new golden file.
  std::string golden =
      *base::ReadFile(std::string(std::getenv("NIMBREL_SOURCE_DIR")) + "/internal/dhcp/testdata/dnsmasq_default.golden");
  EXPECT_EQ(*text, golden);
}

TEST(RenderConfigTest, RelativeRuntimePathsBecomeAbsolute) {
  auto cfg = DefaultAt("./runtime");
  // The expected paths are built from the working directory of the test run, and the leading "./"
  // must be gone: "./runtime" becomes cwd + "/runtime/dnsmasq.leases".
  std::string cwd = std::filesystem::current_path();
  auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(Has(*text, "dhcp-leasefile=" + cwd + "/runtime/dnsmasq.leases")) << *text;
  EXPECT_TRUE(Has(*text, "pid-file=" + cwd + "/runtime/dnsmasq.pid"));
}

TEST(RenderConfigTest, Variants) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  std::vector<Case> cases = {
      {"same_lan without DHCP keeps DNS only",
       [](config::Config& c) {
         c.Gateway.Mode = "same_lan";
         c.DHCP.Enabled = false;
       },
       {"port=53", "listen-address=192.168.50.1", "server=127.0.0.1#1053", "log-queries"},
       {"dhcp-range=192.168.50.100,192.168.50.200,255.255.255.0,12h", "domain=lan", "log-dhcp"}},
      {"IPv6 with DHCP advertises the prefix",
       [](config::Config& c) { c.Transparent.TUNIPv6 = "on"; },
       {"enable-ra", "dhcp-range=fdfe:dcba:9878::,ra-stateless,64,12h", "dhcp-option=option6:dns-server,[fe80::]",
        "ra-param=en0,20,60", "listen-address=fdfe:dcba:9878::1"},
       {}},
      {"IPv6 without DHCP only listens",
       [](config::Config& c) {
         c.Transparent.TUNIPv6 = "on";
         // With DHCP off, the IPv6 listen address stays for DNS, but router advertisements must
         // not be switched on.
         c.DHCP.Enabled = false;
         c.Gateway.Mode = "same_wifi_dhcp";
       },
       {"listen-address=fdfe:dcba:9878::1"},
       {"enable-ra"}},
      {"blank upstream falls back to the core's listener",
       [](config::Config& c) { c.DNS.Upstream = "   "; },
       {"server=127.0.0.1#1053"},
       {}},
      {"custom upstream trimmed",
       [](config::Config& c) { c.DNS.Upstream = " 127.0.0.1#5353 "; },
       {"server=127.0.0.1#5353"},
       {}},
      {"custom DNS drops the hosts file",
       [](config::Config& c) { c.Mihomo.ProfileCustomDNSDigest = "abc"; },
       {"no-hosts\nport=53"},
       {}},
      {"reservations, tagged and plain",
       [](config::Config& c) {
         c.DHCP.BypassGateway = "192.168.50.254";
         c.DHCP.BypassDNS = {"1.1.1.1", "8.8.8.8"};
         // Only the "upstream_router" device gets the set: tag on its dhcp-host line. The two
         // dhcp-option lines apply to that tag, so the plain "gateway" device does not receive the
         // bypass router and resolvers.
         c.DevicePolicy.Bundle = Bundle({{"tv", "aa:bb:cc:dd:ee:01", "192.168.50.20", "upstream_router"},
                                         {"pc", "aa:bb:cc:dd:ee:02", "192.168.50.21", "gateway"}});
       },
       {"dhcp-option=tag:nimbrel-router-bypass,option:router,192.168.50.254",
        "dhcp-option=tag:nimbrel-router-bypass,option:dns-server,1.1.1.1,8.8.8.8",
        "dhcp-host=aa:bb:cc:dd:ee:01,set:nimbrel-router-bypass,192.168.50.20",
        "dhcp-host=aa:bb:cc:dd:ee:02,192.168.50.21"},
       {}},
      {"bypass addresses go in trimmed, as validation read them",
       [](config::Config& c) {
         c.DHCP.BypassGateway = "\t192.168.50.254\n";
         c.DHCP.BypassDNS = {"1.1.1.1\n", " 8.8.8.8"};
         c.DevicePolicy.Bundle = Bundle({{"tv", "aa:bb:cc:dd:ee:01", "192.168.50.20", "upstream_router"}});
       },
       {"dhcp-option=tag:nimbrel-router-bypass,option:router,192.168.50.254",
        "dhcp-option=tag:nimbrel-router-bypass,option:dns-server,1.1.1.1,8.8.8.8"},
       {",8.8.8.8", " 8.8.8.8"}},
      {"a reservation outside the LAN is dropped with its tag options",
       [](config::Config& c) {
         c.DHCP.BypassGateway = "192.168.50.254";
         c.DevicePolicy.Bundle = Bundle({{"tv", "aa:bb:cc:dd:ee:01", "10.0.0.20", "upstream_router"},
                                         {"pc", "aa:bb:cc:dd:ee:02", "192.168.50.21", "gateway"}});
       },
       {"dhcp-host=aa:bb:cc:dd:ee:02,192.168.50.21"},
       {"dhcp-host=aa:bb:cc:dd:ee:01,set:nimbrel-router-bypass,10.0.0.20",
        "dhcp-option=tag:nimbrel-router-bypass,option:router,192.168.50.254"}},
      {"a /16 LAN gets its mask",
       [](config::Config& c) { c.Gateway.LANPrefixLen = 16; },
       {"dhcp-range=192.168.50.100,192.168.50.200,255.255.0.0,12h"},
       {}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh default, so an edit cannot leak into the next one.
    auto cfg = DefaultAt("/run/x");
    c.edit(cfg);
    auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
    // A failed render ends the whole test, because there is no text to search; a missing or
    // unexpected line is reported and the loop goes on.
    ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().Message();
    for (const auto& l : c.present) EXPECT_TRUE(Has(*text, l)) << c.name << ": missing " << l << "\n" << *text;
    for (const auto& l : c.absent) EXPECT_FALSE(Has(*text, l)) << c.name << ": unexpected " << l;
  }
}

TEST(RenderConfigTest, BadLANFailsBeforeAnything) {
  auto cfg = DefaultAt("/run/x");
  // 300 is no valid octet. The render must hand back the very message LANScope gives, not one of
  // its own.
  cfg.Gateway.LANIP = "192.168.50.300";
  auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), cfg.LANScope().error().Message());
}

class DnsmasqManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/dhcp-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_ = DefaultAt(dir_ + "/runtime");
    paths_ = runtime::NewPaths(cfg_);
    ASSERT_TRUE(runtime::Ensure(paths_).ok());
  }
  void TearDown() override {
    // Runs after a failed assertion too, so recorded processes do not outlive the test; they are
    // stopped before the folder holding their script and log is deleted.
    for (int pid : pids_) (void)process::StopPID(pid, 0s);
    std::filesystem::remove_all(dir_);
  }
  // A stand-in dnsmasq: records its arguments in its log, then runs the given shell body.
  void FakeBinary(const std::string& body) {
    std::string path = dir_ + "/fake-dnsmasq";
    // "$*" joins all arguments with spaces into one line, which the start test compares as a
    // whole. Mode 0755 makes the script executable.
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\necho \"args: $*\"\n" + body + "\n", 0755).ok());
    cfg_.DHCP.Binary = path;
  }
  std::string dir_;
  config::Config cfg_;
  runtime::Paths paths_;
  std::vector<int> pids_;
};

TEST_F(DnsmasqManagerTest, NotWantedDoesNothing) {
  cfg_.DHCP.Enabled = false;  // isolated_lan
  // A program that cannot be found shows that Check and Start do not depend on it when dnsmasq is
  // not wanted. Start then succeeds with pid 0, meaning that nothing was started.
  cfg_.DHCP.Binary = "nimbrel-no-such-dnsmasq";
  Manager m(cfg_, paths_);
  EXPECT_TRUE(m.WriteConfig().ok());
  EXPECT_FALSE(base::FileExists(paths_.DNSMasqConf));
  EXPECT_TRUE(m.Check().ok());
  EXPECT_EQ(*m.Start(), 0);
}

TEST_F(DnsmasqManagerTest, ResolvingTheProgram) {
  EXPECT_EQ(resolveBinary("nimbrel-no-such-dnsmasq").error().Message(), "dnsmasq not found in PATH");
  EXPECT_EQ(resolveBinary(dir_).error().Message(), dir_ + " is a directory");
  EXPECT_EQ(resolveBinary(dir_ + "/missing").error().Message(),
            "stat " + dir_ + "/missing: no such file or directory");
  // A bare name goes through the PATH search, while the names with a slash above are examined as
  // paths.
  EXPECT_EQ(*resolveBinary("sh"), *process::LookPath("sh"));
}

TEST_F(DnsmasqManagerTest, WriteConfigNeverFollowsALink) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep\n", 0600).ok());
  ASSERT_EQ(::symlink(victim.c_str(), paths_.DNSMasqConf.c_str()), 0);
  EXPECT_FALSE(Manager(cfg_, paths_).WriteConfig().ok());
  EXPECT_EQ(*base::ReadFile(victim), "keep\n");
}

TEST_F(DnsmasqManagerTest, StartPassesThreeArgumentsAndEmptiesTheLog) {
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DNSMasqLog, "old run\n", 0640).ok());
  // exec turns the shell into sleep under the same pid, so stopping that pid leaves no child
  // behind.
  FakeBinary("exec sleep 30");
  Manager m(cfg_, paths_);
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  pids_.push_back(*pid);
  EXPECT_TRUE(m.Running(*pid));
  // Start may return before the script has written its line, so this polls for up to 200 x 10 ms =
  // 2 s. The exact comparison below would also fail if "old run" were still in the log.
  for (int i = 0; i < 200 && base::ReadFile(paths_.DNSMasqLog).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(*base::ReadFile(paths_.DNSMasqLog),
            "args: --keep-in-foreground --log-facility=" + paths_.DNSMasqLog + " --conf-file=" + paths_.DNSMasqConf +
                "\n");

  // The script writes no pid file, so the test supplies the one that Stop has to remove.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DNSMasqPIDFile, std::to_string(*pid) + "\n", 0644).ok());
  ASSERT_TRUE(m.Stop(*pid, *process::Fingerprint(*pid)).ok());
  EXPECT_FALSE(base::FileExists(paths_.DNSMasqPIDFile));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(m.Running(*pid));
}

// A caller that could not record the new pid gets dnsmasq stopped and its own error back.
TEST_F(DnsmasqManagerTest, AStartItsCallerCouldNotRecordIsStopped) {
  FakeBinary("exec sleep 30");
  int heard = 0;
  auto pid = Manager(cfg_, paths_).Start([&](int p) -> base::Status {
    heard = p;
    return base::New("save runtime state: disk full");
  });
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().Message(), "save runtime state: disk full");
  // Shows that the callback ran and received a real pid before that pid is checked for being gone.
  ASSERT_GT(heard, 0);
  for (int i = 0; i < 200 && process::IsAlive(heard); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process::IsAlive(heard));
}

TEST_F(DnsmasqManagerTest, EarlyExitIsReported) {
  FakeBinary("echo 'dnsmasq: failed to create listening socket' >&2; exit 2");
  auto pid = Manager(cfg_, paths_).Start();
  ASSERT_FALSE(pid.ok());
  EXPECT_TRUE(pid.error().Message().ends_with("exited during startup")) << pid.error().Message();
  // The script wrote this to stderr, so stderr has to reach the log as well.
  EXPECT_NE(base::ReadFile(paths_.DNSMasqLog)->find("failed to create listening socket"), std::string::npos);
}

// The pid file settles a start only when it names the process just started: a file left by an
// earlier dnsmasq must not hide this one's exit.
TEST_F(DnsmasqManagerTest, OnlyItsOwnPidFileSettlesTheStart) {
  const std::string pid_file = paths_.DNSMasqPIDFile;
  struct Case {
    const char* name;
    std::string body;
    bool started;
  } cases[] = {
      {"own pid written, keeps running", "echo $$ > " + pid_file + "; exec sleep 30", true},
      {"stale pid file, dies in the window", "sleep 0.1; exit 2", false},
  };
  for (const auto& c : cases) {
    // Pid 1 is a live process, so a check that only asked whether the pid in the file is alive
    // would take this stale file for a successful start. The first script replaces it with $$,
    // which stays right across exec; the second leaves it and exits after 0.1 s.
    ASSERT_TRUE(base::WriteFileAtomic(pid_file, "1\n", 0644).ok());
    FakeBinary(c.body);
    auto pid = Manager(cfg_, paths_).Start();
    EXPECT_EQ(pid.ok(), c.started) << c.name << ": " << (pid.ok() ? "" : pid.error().Message());
    if (pid.ok()) pids_.push_back(*pid);
  }
}

TEST_F(DnsmasqManagerTest, StopLeavesAStrangerAlone) {
  FakeBinary("exec sleep 30");
  Manager m(cfg_, paths_);
  auto pid = m.Start();
  ASSERT_TRUE(pid.ok());
  pids_.push_back(*pid);
  // The recorded fingerprint belongs to another process: the id has been reused.
  ASSERT_TRUE(m.Stop(*pid, std::string(64, '0')).ok());
  // Gives a wrongly sent signal time to take effect before the process is checked. The second Stop
  // differs only in passing the true fingerprint, so that alone decides whether the process is
  // stopped.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.Running(*pid));
  ASSERT_TRUE(m.Stop(*pid, *process::Fingerprint(*pid)).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(m.Running(*pid));
}

TEST_F(DnsmasqManagerTest, StopOfNothingOnlyRemovesThePidFile) {
  ASSERT_TRUE(base::WriteFileAtomic(paths_.DNSMasqPIDFile, "123\n", 0644).ok());
  // Pid 0 stands for no process, the value Start returns when dnsmasq is not wanted. The file goes
  // even though it names pid 123.
  EXPECT_TRUE(Manager(cfg_, paths_).Stop(0).ok());
  EXPECT_FALSE(base::FileExists(paths_.DNSMasqPIDFile));
}

}  // namespace
}  // namespace nimbrel::dhcp
