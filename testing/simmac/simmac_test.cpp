// The simulated Mac, driven as the product drives it: through the command runner.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/process/command.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Gives each test its own temporary directory and points SIMMAC_STATE at a state file in it, which
// does not exist until a command or Write creates it. Every Cmd is a separate process, so what one
// command leaves for the next has to pass through that file.
class SimmacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/simmac-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    dir_ = ::mkdtemp(tmpl);
    state_ = dir_ + "/state.json";
    ::setenv("SIMMAC_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SIMMAC_STATE");
    std::filesystem::remove_all(dir_);
  }
  // Runs a simmac command; returns stdout, or the error text with "ERR: " in front.
  std::string Cmd(const std::string& name, std::vector<std::string> args,
                  std::chrono::milliseconds limit = 5000ms) {
    // The command's name goes first because the binary is run under its own name, not through a
    // link.
    args.insert(args.begin(), name);
    std::string out, err;
    process::Exec exec{SIMMAC_BIN, args, {}, &out, &err};
    // When the limit passes, the command is killed and the run returns an error, so a hanging
    // command cannot stall the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
    auto s = process::RunExec(ctx, exec);
    // Kept on success too, because some commands write to standard error and still exit 0.
    last_err_ = err;
    if (!s.ok()) return "ERR: " + s.error().Message() + ": " + err;
    return out;
  }
  // Dereferences both results unchecked, so the state file must already exist and hold valid JSON.
  Json State() { return *base::DecodeStrict(*base::ReadFile(state_)); }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  void Write(const Json& j) { ASSERT_TRUE(base::WriteFileAtomic(state_, base::EncodeFile(j), 0644).ok()); }

  std::string dir_, state_, last_err_;
};

// The control service runs as the user: it reads the Mac as a user can, and changes nothing.
TEST_F(SimmacTest, AUserReadsTheMacButCannotChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
  // mkdtemp creates the directory with mode 0700, which would keep the other user from reaching
  // the state file at all.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Running this as root first creates the state file and its lock file, and sets a value that
  // differs from the default 0, so the user's read of 1 must come from the saved state.
  EXPECT_EQ(Cmd("sysctl", {"-w", "net.inet.ip.forwarding=1"}), "net.inet.ip.forwarding: 0 -> 1\n");
  Json before = State();
  auto asUser = [&](std::vector<std::string> args) {
    // setpriv switches the user and group and drops the extra groups, then runs the simmac binary
    // with the remaining arguments.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", SIMMAC_BIN});
    std::string out, err;
    process::Exec exec{"setpriv", args, {}, &out, &err};
    auto s = process::RunExec(base::Background(), exec);
    return s.ok() ? out : "ERR: " + s.error().Message() + ": " + err;
  };
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"sysctl", "-n", "net.inet.ip.forwarding"}, "1\n"},
           {{"sysctl", "-w", "net.inet.ip.forwarding=0"}, "ERR: exit status 1: sysctl: Operation not permitted\n"},
           {{"pfctl", "-s", "info"}, "ERR: exit status 1: pfctl: /dev/pf: Permission denied\n"},
       }) {
    EXPECT_EQ(asUser(c.args), c.want) << c.args[0] << " " << c.args[1];
  }
  // Compares the whole document, so a refused write that altered some other section would show up
  // too.
  EXPECT_EQ(State(), before);
}

TEST_F(SimmacTest, SysctlReadsAndWritesLikeTheMac) {
  EXPECT_EQ(Cmd("sysctl", {"-n", "net.inet.ip.forwarding"}), "0\n");
  EXPECT_EQ(Cmd("sysctl", {"-w", "net.inet.ip.forwarding=1"}), "net.inet.ip.forwarding: 0 -> 1\n");
  EXPECT_EQ(Cmd("sysctl", {"net.inet.ip.forwarding"}), "net.inet.ip.forwarding: 1\n");
  EXPECT_EQ(Cmd("sysctl", {"-w", "net.inet.ip.forwarding=yes"}),
            "ERR: exit status 1: sysctl: invalid integer 'yes'\n");
  EXPECT_EQ(Cmd("sysctl", {"-n", "net.inet.no.such"}), "ERR: exit status 1: sysctl: unknown oid 'net.inet.no.such'\n");
  // The first 20 characters are exactly "ERR: exit status 1: ", so the status is checked but the
  // wording is left open.
  EXPECT_EQ(Cmd("sysctl", {"-w", "kern.bootsessionuuid=x"}).substr(0, 20), "ERR: exit status 1: ");
  // The value is stored as a string, and the refused "yes" has not replaced it.
  EXPECT_EQ(State()["sysctl"]["net.inet.ip.forwarding"], "1");
}

TEST_F(SimmacTest, PfctlLoadsEnablesListsAndFlushes) {
  std::string anchor_file = dir_ + "/pf.anchor";
  // Mixes one nat line, blank lines and two filter rules, so the listings below show that each
  // kind is reported apart and the blank lines are dropped.
  ASSERT_TRUE(base::WriteFileAtomic(anchor_file,
                                    "nat on en0 from 192.168.50.0/24 to any -> (en0)\n\n\npass in all\npass out all\n",
                                    0640)
                  .ok());
  EXPECT_EQ(Cmd("pfctl", {"-s", "info"}).substr(0, 16), "Status: Disabled");
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/velkor", "-f", anchor_file}), "");
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/velkor", "-s", "nat"}), "nat on en0 from 192.168.50.0/24 to any -> (en0)\n");
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/velkor", "-s", "rules"}), "pass in all\npass out all\n");
  // The test loaded only com.apple/velkor; the other anchor is there from the start. Listing
  // inside com.apple gives full paths, while the listing without -a stops at the top level.
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple", "-s", "Anchors"}),
            "  com.apple/250.ApplicationFirewall\n  com.apple/velkor\n");
  EXPECT_EQ(Cmd("pfctl", {"-s", "Anchors"}), "  com.apple\n");

  EXPECT_EQ(Cmd("pfctl", {"-e"}), "");
  EXPECT_EQ(Cmd("pfctl", {"-s", "info"}).substr(0, 15), "Status: Enabled");
  EXPECT_EQ(Cmd("pfctl", {"-e"}), "ERR: exit status 1: pfctl: pf already enabled\n");

  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/velkor", "-F", "all"}), "");
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/velkor", "-s", "rules"}), "");
  // Flushing removes the anchor from the list as well as its rules.
  EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple", "-s", "Anchors"}), "  com.apple/250.ApplicationFirewall\n");
  EXPECT_EQ(Cmd("pfctl", {"-d"}), "");
  EXPECT_EQ(Cmd("pfctl", {"-d"}), "ERR: exit status 1: pfctl: pf not enabled\n");

  ASSERT_TRUE(base::WriteFileAtomic(anchor_file, "nat on en0 gibberish\n", 0640).ok());
  EXPECT_NE(Cmd("pfctl", {"-a", "x", "-f", anchor_file}).find("syntax error"), std::string::npos);
  EXPECT_NE(Cmd("pfctl", {"-a", "x", "-f", dir_ + "/missing"}).find("No such file"), std::string::npos);
}

// What the Mac's pfctl writes on standard error, and where, is part of its output: a caller that
// reads both streams together sees it in this order.
TEST_F(SimmacTest, PfctlComplainsOnStandardErrorAsTheMacDoes) {
  // The shell takes the binary as $0 and "pfctl" with the rest as "$@", then sends standard error
  // into standard output. With a single stream the order of the writes survives, which the two
  // separate buffers of Cmd cannot show.
  auto both = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", SIMMAC_BIN, "pfctl"});
    std::string out;
    auto st = process::RunExec(base::Background(), process::Exec{"/bin/sh", args, {}, &out, nullptr});
    return (st ? "" : "ERR ") + out;
  };
  EXPECT_TRUE(both({"-s", "info"}).starts_with("No ALTQ support in kernel\nALTQ related functions disabled\n"
                                                "Status: Disabled for 0 days 00:00:00"))
      << both({"-s", "info"});
  EXPECT_TRUE(Cmd("pfctl", {"-s", "info"}).starts_with("Status: Disabled"));
  EXPECT_EQ(last_err_, "No ALTQ support in kernel\nALTQ related functions disabled\n");

  // The complaint depends on whether the anchor exists, not on whether it has rules; both cases
  // print nothing on standard output and exit 0.
  for (const char* what : {"rules", "nat"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple/missing", "-s", what}), "") << "exits 0 all the same";
    EXPECT_EQ(last_err_, "pfctl: DIOCGETRULES: Invalid argument\n");
    EXPECT_EQ(Cmd("pfctl", {"-a", "com.apple", "-s", what}), "");
    EXPECT_EQ(last_err_, "") << "an existing anchor without rules is no complaint";
  }
}

TEST_F(SimmacTest, FaultsFailHangAndWearOff) {
  Json state = Json::object();
  // The first fault matches a pfctl call with -e anywhere in its arguments and is used up after
  // one. The second needs -w as the first sysctl argument and, having no "times", stays in force.
  state["faults"] = Json::array({
      {{"command", "pfctl"}, {"args_contain", {"-e"}}, {"exit", 1}, {"stderr", "pfctl: DIOCSTART: Operation not permitted\n"}, {"times", 1}},
      {{"command", "sysctl"}, {"args", {"-w"}}, {"hang", true}},
  });
  Write(state);

  EXPECT_EQ(Cmd("pfctl", {"-e"}), "ERR: exit status 1: pfctl: DIOCSTART: Operation not permitted\n");
  EXPECT_EQ(Cmd("pfctl", {"-e"}), "");  // the fault wore off after one use
  EXPECT_EQ(Cmd("sysctl", {"-n", "net.inet.ip.forwarding"}), "0\n");  // prefix does not match

  auto t0 = std::chrono::steady_clock::now();
  // Long enough for a loaded machine to start the command and record the call before the kill.
  std::string hung = Cmd("sysctl", {"-w", "net.inet.ip.forwarding=1"}, 2s);
  // The expected text is 21 characters long, yet up to 25 are compared, so the check also fails if
  // the killed command wrote anything to standard error.
  EXPECT_EQ(hung.substr(0, 25), "ERR: signal: killed: ");
  // The limit is 2 seconds; the wider bound leaves room for a slow machine while still catching a
  // kill that does not work.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(Cmd("sysctl", {"-n", "net.inet.ip.forwarding"}), "0\n");  // the hung write changed nothing

  Json calls = Json::array();
  for (const std::string& line : base::SplitLines(*base::ReadFile(CallsPath(state_)))) calls.push_back(Json::parse(line));
  // Two pfctl and three sysctl calls were made. The ones that met a fault count as well, and index
  // 3 is the call that hung, so a call is recorded before its fault takes effect.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], Json::array({"pfctl", "-e"}));
  EXPECT_EQ(calls[3], Json::array({"sysctl", "-w", "net.inet.ip.forwarding=1"}));
}

TEST_F(SimmacTest, InstallTreePlacesEachCommandWhereTheMacHasIt) {
  std::string out, err;
  process::Exec exec{SIMMAC_BIN, {"--install-tree", dir_ + "/root"}, {}, &out, &err};
  ASSERT_TRUE(process::RunExec(base::Background(), exec).ok()) << err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/root/usr/sbin/pfctl"));  // /sbin/pfctl
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/root/usr/sbin/sysctl"));

  // Called by a link's name, it is that command.
  std::string via_link;
  process::Exec link{dir_ + "/root/usr/sbin/sysctl", {"-n", "net.inet.ip.forwarding"}, {}, &via_link, nullptr};
  ASSERT_TRUE(process::RunExec(base::Background(), link).ok());
  EXPECT_EQ(via_link, "0\n");
}

TEST_F(SimmacTest, MissingStateVariableIsAnError) {
  ::unsetenv("SIMMAC_STATE");
  // The message starts with "simmac" and the status is 70, which sets a missing setup apart from a
  // refusal by the simulated sysctl.
  EXPECT_EQ(Cmd("sysctl", {"-n", "net.inet.ip.forwarding"}),
            "ERR: exit status 70: simmac: SIMMAC_STATE is not set\n");
}

}  // namespace
}  // namespace nimbrel::simmac
