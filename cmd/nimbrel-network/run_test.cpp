/*
 * Drives runContext through its replaceable operations: the fixture swaps the four network
 * operations for fakes that record their calls, runs a command line against string streams, and
 * the tests compare exit code, both streams and the recorded calls. Shared fixture fields (uid_,
 * servers_ and the error fields) decide what the fakes answer, so a test sets them before calling
 * run. An empty calls_ shows that the command line stopped before it reached a fake. The
 * operations are process-wide variables, so they are saved before each test and put back after it.
 */
#include "cmd/nimbrel-network/run.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace nimbrel::networkcmd {
namespace {

using namespace std::chrono_literals;

// What one invocation leaves behind. The streams are kept apart so that a test can also require
// one of them to stay empty.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The fakes capture this, so they must not outlive the fixture object; TearDown replaces them
// while it still exists.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to come before the first assignment below. Taken later, it would hold fakes of
    // this fixture, and TearDown would put those back for the next test to call.
    saved_ = {discoverNetwork, probeDHCP, restoreDHCP, runIPv6Broker, effectiveUID};
    uid_ = 0;
    // Reads uid_ when called, not when installed, so a test can drop root after SetUp has run. The
    // default of 0 lets the other tests get past the root check.
    effectiveUID = [this] { return uid_; };
    // Echoes service and interface both in the record and in the snapshot, which makes defaults
    // filled in by the command line visible.
    discoverNetwork = [this](const base::Context&, const std::string& service,
                             const std::string& iface) -> base::Result<macosnetwork::Snapshot> {
      calls_.push_back("discover " + service + " " + iface);
      macosnetwork::Snapshot s;
      s.NetworkService = service;
      s.Interface = iface;
      // The JSON line expected by the discover test has no field for this value, so that test
      // would fail if the mode began to be printed.
      s.IPv4Mode = "dhcp";
      s.IPv4 = "192.168.1.20";
      s.SubnetMask = "255.255.255.0";
      s.Router = "192.168.1.1";
      s.DNS = {"1.1.1.1"};
      return s;
    };
    probeDHCP = [this](const base::Context&, const std::string& iface,
                       std::chrono::nanoseconds timeout) -> base::Result<std::vector<std::string>> {
      // The timeout is recorded as a nanosecond count: 500ms becomes "500000000".
      calls_.push_back("probe " + iface + " " + std::to_string(timeout.count()));
      // The call is recorded before this check, so a failing probe still shows up in calls_. A set
      // error takes precedence over servers_.
      if (probe_error_) return base::New(*probe_error_);
      return servers_;
    };
    restoreDHCP = [this](const base::Context&, const std::string& service) -> base::Status {
      calls_.push_back("restore " + service);
      if (restore_error_) return base::New(*restore_error_);
      return {};
    };
    runIPv6Broker = [this](const base::Context&, const ipv6packet::BrokerConfig& cfg) -> base::Status {
      calls_.push_back("broker " + cfg.Interface + " " + cfg.Socket + " " + cfg.ReadyFile + " " +
                       std::to_string(cfg.MTU));
      if (broker_error_) return base::New(*broker_error_);
      return {};
    };
  }
  void TearDown() override {
    // Assignment goes by position, so the order here must match the order used to fill saved_ in
    // SetUp.
    std::tie(discoverNetwork, probeDHCP, restoreDHCP, runIPv6Broker, effectiveUID) = saved_;
  }

  // The streams are new on each call, but calls_ keeps growing; a test that checks it a second
  // time clears it first.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = runContext(base::Background(), args, out, err);
    return {code, out.str(), err.str()};
  }

  // Taking the types from the variables themselves keeps this tuple in step when an operation's
  // signature changes.
  std::tuple<decltype(discoverNetwork), decltype(probeDHCP), decltype(restoreDHCP), decltype(runIPv6Broker),
             decltype(effectiveUID)>
      saved_;
  uid_t uid_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::string> servers_;
  // Unset means the fake succeeds; a value is the error message it returns.
  std::optional<std::string> probe_error_, restore_error_, broker_error_;
};

// Runs without root on purpose. A missing privilege gives code 1, so code 2 shows that the
// arguments were judged before the user was.
TEST_F(RunTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;  // what standard error begins with ("" = nothing at all)
  } cases[] = {
      {{}, "usage: nimbrel-network <discover|probe-dhcp|restore-dhcp|ipv6-packet>\n"},
      {{"dance"}, "unknown command \"dance\"\n"},
      {{"discover"}, ""},
      {{"discover", "--bogus"}, "flag provided but not defined: -bogus\nUsage of discover:"},
      {{"discover", "-h"}, "Usage of discover:"},
      {{"probe-dhcp", "--interface", "en0"}, ""},
      {{"probe-dhcp", "--interface", "en0", "--expect", "some"}, ""},
      {{"probe-dhcp", "--expect", "none"}, ""},
      {{"probe-dhcp", "--interface", "en0", "--expect", "none", "--timeout", "soon"},
       "invalid value \"soon\" for flag -timeout: parse error\n"},
      {{"ipv6-packet", "--interface", "en0", "--socket", "/x.sock"}, ""},
      {{"ipv6-packet", "--interface", "en0", "--socket", "/x.sock", "--ready-file", "/r", "--mtu", "big"},
       "invalid value \"big\" for flag -mtu: parse error\n"},
      {{"restore-dhcp", "extra-flag=1", "--x"}, ""},
  };
  for (const auto& c : cases) {
    uid_ = 501;
    auto o = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // This row parses without a usage error, so it leaves the loop before the shared checks for
    // code 2. Its empty err_prefix is therefore not compared with anything.
    if (c.args == std::vector<std::string>{"restore-dhcp", "extra-flag=1", "--x"}) {
      // Options end at the first plain word; nothing is parsed after it, so this is the root check.
      EXPECT_EQ(o.code, 1) << joined;
      continue;
    }
    EXPECT_EQ(o.code, 2) << joined;
    EXPECT_TRUE(o.out.empty()) << joined;
    // An empty prefix needs its own branch: comparing the first 0 characters would succeed for
    // whatever was printed.
    if (c.err_prefix.empty()) {
      EXPECT_EQ(o.err, "") << joined;
    } else {
      // Only the beginning is compared because more usage text may follow. Output shorter than the
      // prefix fails the comparison, since substr just returns what there is.
      EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << joined;
    }
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunTest, DiscoverNeedsNoRootAndPrintsOneJsonLine) {
  uid_ = 501;
  auto o = run({"discover", "--interface", "en0"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The exact comparison fixes key order, compact form and the closing newline. The fake leaves
  // the IPv6 default unset, yet the key is still printed as false.
  EXPECT_EQ(o.out,
            "{\"network_service\":\"Wi-Fi\",\"interface\":\"en0\",\"ipv4\":\"192.168.1.20\","
            "\"subnet_mask\":\"255.255.255.0\",\"router\":\"192.168.1.1\",\"dns\":[\"1.1.1.1\"],"
            "\"ipv6_default\":false}\n");
  // No --service was given, so "Wi-Fi" is the command line's own default.
  EXPECT_EQ(calls_, std::vector<std::string>{"discover Wi-Fi en0"});
  o = run({"discover", "--service", "Lab <&>", "--interface", "en7"});
  // The expected text is exactly 62 characters long, with six for each escaped character, so the
  // comparison ends at the comma after "en7".
  EXPECT_EQ(o.out.substr(0, 62), "{\"network_service\":\"Lab \\u003c\\u0026\\u003e\",\"interface\":\"en7\",");

  // This replacement does not record its calls, so calls_ says nothing about the run below.
  discoverNetwork = [](const base::Context&, const std::string&,
                       const std::string&) -> base::Result<macosnetwork::Snapshot> {
    return base::New("network service \"Ethernet\" uses en1, not en0");
  };
  // Also covers the --name=value spelling; the calls above pass the value as a separate word.
  o = run({"discover", "--service=Ethernet", "--interface=en0"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "network service \"Ethernet\" uses en1, not en0\n");
  EXPECT_EQ(o.out, "");
}

// Each row is a complete, valid command line, which leaves the root check as the only reason to
// stop.
TEST_F(RunTest, RootIsRequiredBeforeAnythingRuns) {
  uid_ = 501;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"probe-dhcp", "--interface", "en0", "--expect", "none"}, "probe-dhcp requires root\n"},
      {{"restore-dhcp"}, "restore-dhcp requires root\n"},
      {{"ipv6-packet", "--interface", "en0", "--socket", "/nonexistent/dir/x.sock", "--ready-file", "/r"},
       "ipv6-packet requires root\n"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(calls_.empty());
  // ipv6-packet creates the socket's folder before it starts the broker, so the root check has to
  // come before that step too.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/dir"));
}

// Code 3 means the probe itself worked but its answer was not the expected one. The JSON is
// printed in that case as well, so a caller can still see which servers answered.
TEST_F(RunTest, ProbeExpectations) {
  struct Case {
    std::string expect;
    std::vector<std::string> servers;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"none", {}, 0, "{\"interface\":\"en0\",\"servers\":[]}\n", ""},
      {"none", {"192.168.1.1", "192.168.1.2"}, 3, "{\"interface\":\"en0\",\"servers\":[\"192.168.1.1\",\"192.168.1.2\"]}\n",
       "unexpected DHCP OFFER detected\n"},
      {"any", {}, 3, "{\"interface\":\"en0\",\"servers\":[]}\n", "no DHCP OFFER detected\n"},
      {"any", {"10.0.0.1"}, 0, "{\"interface\":\"en0\",\"servers\":[\"10.0.0.1\"]}\n", ""},
  };
  for (const auto& c : cases) {
    servers_ = c.servers;
    auto o = run({"probe-dhcp", "--interface", "en0", "--expect", c.expect});
    EXPECT_EQ(o.code, c.code) << c.expect;
    EXPECT_EQ(o.out, c.out) << c.expect;
    EXPECT_EQ(o.err, c.err) << c.expect;
  }
  // The table above left four probes in calls_ and one server in servers_; both would spoil the
  // checks that follow.
  calls_.clear();
  servers_.clear();
  auto o = run({"probe-dhcp", "--interface", "en0", "--expect", "none", "--timeout", "500ms"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"probe en0 500000000"});
  calls_.clear();
  (void)run({"probe-dhcp", "--interface", "en0", "--expect", "none"});
  // Without --timeout the probe gets 3 seconds, recorded as 3000000000 nanoseconds.
  EXPECT_EQ(calls_, std::vector<std::string>{"probe en0 3000000000"});

  // A probe that fails gives code 1, not 3, and prints no JSON, because there is no server list to
  // report.
  probe_error_ = "context canceled";
  o = run({"probe-dhcp", "--interface", "en0", "--expect", "any"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "context canceled\n");
  EXPECT_EQ(o.out, "");
}

TEST_F(RunTest, RestoreDHCP) {
  auto o = run({"restore-dhcp", "--service", "USB LAN"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "restored USB LAN to DHCP and automatic DNS\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"restore USB LAN"});
  o = run({"restore-dhcp"});
  EXPECT_EQ(o.out, "restored Wi-Fi to DHCP and automatic DNS\n");
  // From here the fake fails, which turns the result into code 1 with the bare message on standard
  // error.
  restore_error_ = "network service is required";
  o = run({"restore-dhcp", "--service", " "});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "network service is required\n");
}

TEST_F(RunTest, IPv6PacketCreatesTheSocketFolderAndRunsTheBroker) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/nbk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Two folder levels are missing here, so creating just the last one would not be enough.
  std::string sock = dir + "/runtime/sub/ipv6-packet.sock";
  auto o = run({"ipv6-packet", "--interface", "en0", "--socket", sock, "--ready-file", dir + "/ready"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Nimbrel IPv6 packet broker attaching to en0\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/runtime/sub"));
  // The final 1500 is the MTU used when --mtu is absent.
  EXPECT_EQ(calls_, std::vector<std::string>{"broker en0 " + sock + " " + dir + "/ready 1500"});

  calls_.clear();
  broker_error_ = "mtu must be between 1280 and 9000";
  // 100 is a well-formed number, so parsing accepts it and the record shows it reaching the
  // broker. The range is judged there, which is why this gives code 1 and not the usage code 2.
  o = run({"ipv6-packet", "--interface", "en0", "--socket", sock, "--ready-file", dir + "/ready", "--mtu", "100"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "mtu must be between 1280 and 9000\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"broker en0 " + sock + " " + dir + "/ready 100"});

  // A file where the folder should be is reported and the broker never starts.
  calls_.clear();
  // One assertion covers both calls: close can return 0 only if open gave it a valid descriptor.
  ASSERT_EQ(::close(::open((dir + "/blocker").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  o = run({"ipv6-packet", "--interface", "en0", "--socket", dir + "/blocker/x.sock", "--ready-file", dir + "/r"});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(o.err.empty());
  EXPECT_TRUE(calls_.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::networkcmd
