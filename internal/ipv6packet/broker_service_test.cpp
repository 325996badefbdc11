/*
 * Drives the broker starter with real child processes: shell scripts in a temporary folder play
 * the broker, and the ready file, log and socket paths come from the runtime paths of a config
 * rooted in that folder. A test writes its script with Stub, then makes a Manager from the changed
 * config, starts it and looks at the returned pid or the error text. Stub must come before Make,
 * because a Manager keeps its own copy of the config. Pids of successful starts go into a list
 * that teardown stops before the folder is deleted.
 */
#include "internal/ipv6packet/broker_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/process/child.h"

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BrokerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/broker-service-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/runtime";
    // The paths are derived from the config, so the runtime folder must be set before this call.
    paths_ = runtime::NewPaths(cfg_);
    ASSERT_TRUE(runtime::Ensure(paths_).ok());
  }
  void TearDown() override {
    // With a grace of zero no test waits for a sleeping script, and the processes end before their
    // folder is removed.
    for (int pid : pids_) (void)process::StopPID(pid, 0s);
    std::filesystem::remove_all(dir_);
  }
  // A stand-in broker: logs its arguments, knows its ready file as $ready, then runs `body`.
  void Stub(const std::string& body) {
    // The loop keeps the previous word in prev, so the word after --ready-file becomes $ready. The
    // "args:" line is the first output of each script, and the tests find it in the log.
    std::string path = dir_ + "/stub-broker";
    ASSERT_TRUE(base::WriteFileAtomic(path,
                                      "#!/bin/sh\necho \"args: $*\"\nready=\"\"\n"
                                      "for a in \"$@\"; do [ \"$prev\" = --ready-file ] && ready=$a; prev=$a; done\n" +
                                          body + "\n",
                                      0755)
                    .ok());
    cfg_.Transparent.IPv6PacketBrokerBinary = path;
  }
  Manager Make() { return NewManager(cfg_, paths_); }
  // The stub's identity once it has exec'd its sleep: what it is when the test stops it.
  static std::string SleepFingerprint(int pid) {
    // The entries in /proc cmdline end with a NUL byte, so the six bytes of "sleep" plus NUL match
    // that exact name; the explicit length keeps the NUL in the string. The exec keeps the pid but
    // replaces the command line, so the fingerprint is read after the change, or after about 5 s
    // at the latest.
    for (int i = 0; i < 500; ++i) {
      std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.starts_with(std::string("sleep\0", 6))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return process::Fingerprint(pid).value_or("");
  }

  std::string dir_;
  config::Config cfg_;
  runtime::Paths paths_;
  std::vector<int> pids_;
};

TEST_F(BrokerServiceTest, ResolvesByNameInThreePlaces) {
  auto missing = resolveBrokerBinary("nimbrel-network-nowhere", dir_ + "/runtime");
  EXPECT_EQ(missing.error().Message(),
            "nimbrel-network-nowhere not found in PATH, beside the Nimbrel executable, or in the installed bin "
            "directory");
  cfg_.Transparent.IPv6PacketBrokerBinary = "nimbrel-network-nowhere";
  // Check reports a failed lookup with the same text as the lookup itself.
  EXPECT_EQ(Make().Check().error().Message(), missing.error().Message());

  // A folder of that name in X/bin is skipped; a file is taken.
  std::filesystem::create_directories(dir_ + "/bin/nimbrel-network-nowhere");
  // The runtime folder is dir_/runtime, so the third place searched is dir_/bin.
  EXPECT_FALSE(resolveBrokerBinary("nimbrel-network-nowhere", dir_ + "/runtime").ok());
  std::filesystem::remove(dir_ + "/bin/nimbrel-network-nowhere");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/bin/nimbrel-network-nowhere", "#!/bin/sh\n", 0755).ok());
  EXPECT_EQ(*resolveBrokerBinary("nimbrel-network-nowhere", dir_ + "/runtime"),
            dir_ + "/bin/nimbrel-network-nowhere");
  // Without a runtime folder there is no third place, so the name that was just found is missing
  // again.
  EXPECT_FALSE(resolveBrokerBinary("nimbrel-network-nowhere", "").ok());

  // Beside the running program.
  std::string own = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // The test program looks up its own file name, which is sure to lie beside the running program.
  EXPECT_EQ(*resolveBrokerBinary(std::filesystem::read_symlink("/proc/self/exe").filename().string(), ""),
            own + "/" + std::filesystem::read_symlink("/proc/self/exe").filename().string());

  EXPECT_EQ(*resolveBrokerBinary("sh", ""), *process::LookPath("sh"));
  // A path with a slash is taken as it is, and a folder and a missing file give different errors.
  EXPECT_EQ(resolveBrokerBinary(dir_ + "/bin", "").error().Message(), dir_ + "/bin is a directory");
  EXPECT_EQ(resolveBrokerBinary(dir_ + "/none", "").error().Message(),
            "stat " + dir_ + "/none: no such file or directory");
}

TEST_F(BrokerServiceTest, StartWaitsForTheReadyFileAndStopCleansUp) {
  Stub("sleep 0.5; touch \"$ready\"; exec sleep 30");
  // The old line must be gone in the exact comparison below, which shows that a start empties the
  // log.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketLog, "earlier run\n", 0640).ok());
  auto t0 = Clock::now();
  auto pid = Make().Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  pids_.push_back(*pid);
  // The script touches the ready file after half a second, so an earlier return would mean that
  // Start did not wait for it.
  EXPECT_GE(Clock::now() - t0, 500ms);
  EXPECT_EQ(*base::ReadFile(paths_.IPv6PacketLog),
            "args: ipv6-packet --interface en0 --socket " + paths_.IPv6PacketSocket + " --ready-file " +
                paths_.IPv6PacketReady + " --mtu 1500\n");
  EXPECT_TRUE(Make().Running(*pid));

  // The script makes no sockets, so both files are planted to see which one Stop removes.
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketSocket + ".broker", "", 0600).ok());
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketSocket, "", 0600).ok());
  ASSERT_TRUE(Make().Stop(*pid, SleepFingerprint(*pid)).ok());
  EXPECT_FALSE(base::FileExists(paths_.IPv6PacketReady));
  EXPECT_FALSE(base::FileExists(paths_.IPv6PacketSocket + ".broker"));
  EXPECT_TRUE(base::FileExists(paths_.IPv6PacketSocket));  // the proxy core's, not ours
}

TEST_F(BrokerServiceTest, AStaleReadyFileDoesNotCountAndAnExitIsReported) {
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketReady, "", 0644).ok());
  // The script never touches the ready file. If the old one counted, Start would succeed during
  // the first second instead of reporting the exit.
  Stub("sleep 1; echo 'no such interface' >&2; exit 1");
  auto pid = Make().Start();
  ASSERT_FALSE(pid.ok());
  const std::string& msg = pid.error().Message();
  EXPECT_TRUE(msg.starts_with("IPv6 packet broker pid ") && msg.ends_with(" exited during startup")) << msg;
}

TEST_F(BrokerServiceTest, AnImmediateExitIsReportedByPid) {
  Stub("exit 3");
  auto pid = Make().Start();
  ASSERT_FALSE(pid.ok());
  const std::string& msg = pid.error().Message();
  EXPECT_TRUE(msg.starts_with("pid ") && msg.ends_with(" exited during startup")) << msg;
}

TEST_F(BrokerServiceTest, NeverReadyIsStoppedAndItsLogReported) {
  Stub("echo 'waiting for the packet listener' >&2; exec sleep 30");
  auto pid = Make().Start();
  ASSERT_FALSE(pid.ok());
  // The text after the colon is the log without its last newline. It holds the echo to standard
  // output and the one to standard error, so both streams reach the log.
  EXPECT_EQ(pid.error().Message(),
            "IPv6 packet broker did not become ready after 5s: args: ipv6-packet --interface en0 --socket " +
                paths_.IPv6PacketSocket + " --ready-file " + paths_.IPv6PacketReady +
                " --mtu 1500\nwaiting for the packet listener");
  // No broker of this start is left: the only child with the stub's name is gone.
  auto ps = process::Output("pgrep", {"-f", dir_ + "/stub-broker"});
  EXPECT_FALSE(ps.ok() && !ps->empty()) << *ps;
}

TEST_F(BrokerServiceTest, StopEscalatesAndStillRemovesTheFiles) {
  // An ignored signal stays ignored across exec, so the sleep does not react to TERM either. The
  // trap is set before the ready file appears, so Stop cannot come too early.
  Stub("trap '' TERM; touch \"$ready\"; exec sleep 30");
  auto pid = Make().Start();
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  pids_.push_back(*pid);
  ASSERT_TRUE(base::WriteFileAtomic(paths_.IPv6PacketSocket + ".broker", "", 0600).ok());
  auto t0 = Clock::now();
  ASSERT_TRUE(Make().Stop(*pid, SleepFingerprint(*pid)).ok());
  // The full grace of 3 s has to pass before the process is ended by force.
  EXPECT_GE(Clock::now() - t0, 3s);
  EXPECT_FALSE(base::FileExists(paths_.IPv6PacketReady));
  EXPECT_FALSE(base::FileExists(paths_.IPv6PacketSocket + ".broker"));
}

}  // namespace
}  // namespace nimbrel::ipv6packet
