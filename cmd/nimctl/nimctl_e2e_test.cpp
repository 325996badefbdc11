// The nimctl program itself on the simulated Mac: the failures an operator meets (no root, another
// lifecycle action holding the lock, no gateway running) and the status of a stopped gateway, as
// exit codes, standard error and JSON records.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/runtime/lock.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::nimctl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  // Stays -1 unless a normal exit supplies a code, so it cannot be mistaken for one of nimctl's
  // own 0, 1 or 2.
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test its own folder with copies of the sample files, and runs the built program there
// as a separate process.
class NimctlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array. It creates
    // the folder with mode 0700; the chmod that follows lets the unprivileged user of the root
    // test enter it.
    char tmpl[] = "/tmp/nimctl-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    const char* src = std::getenv("NIMBREL_SOURCE_DIR");
    const char* bin = std::getenv("NIMBREL_BINARY_DIR");
    // Must come before the paths are built, since making a std::string from a null pointer is
    // undefined.
    ASSERT_TRUE(src && bin);
    nimctl_ = std::string(bin) + "/cmd/nimctl/nimctl";
    std::filesystem::copy_file(std::string(src) + "/examples/config.example.yaml", dir_ + "/config.yaml");
    std::filesystem::copy_file(std::string(src) + "/examples/device-policy.example.json",
                               dir_ + "/device-policy.example.json");
    ::chmod((dir_ + "/config.yaml").c_str(), 0644);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs nimctl in the test folder (the sample's runtime folder is relative to it); `prefix` runs it
  // through another program, such as one that drops root.
  Outcome Nimctl(const std::string& args, const std::string& prefix = "") {
    // The shell opens out and err before it starts the prefix program, so they can be written even
    // when nimctl itself runs without root. Nothing is quoted, so args is split at spaces into
    // separate words.
    std::string cmd = "cd " + dir_ + " && " + prefix + " " + nimctl_ + " " + args + " --config " + dir_ +
                      "/config.yaml >" + dir_ + "/out 2>" + dir_ + "/err";
    int status = std::system(cmd.c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Each run overwrites both files, so their text is copied into the Outcome and earlier results
    // stay usable after later runs.
    o.out = base::ReadFile(dir_ + "/out").value_or("");
    o.err = base::ReadFile(dir_ + "/err").value_or("");
    return o;
  }

  std::string dir_;
  std::string nimctl_;
};

TEST_F(NimctlE2E, WithoutRootTheLifecycleIsRefused) {
  NIMBREL_REQUIRE_RIG();
  for (std::string word : {"start", "stop", "reload", "restart-mihomo"}) {
    // Drops user, group and supplementary groups together, so no leftover group membership gives
    // access.
    Outcome o = Nimctl(word + " --format json", "setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(o.code, 1) << word;
    EXPECT_EQ(o.out, "");
    // With --format json the failure record goes to standard error, and standard output stays
    // empty.
    auto doc = base::DecodeStrict(o.err);
    ASSERT_TRUE(doc) << o.err;
    EXPECT_EQ((*doc)["command"], word);
    EXPECT_EQ((*doc)["ok"], false);
    EXPECT_THAT((*doc)["error"].get<std::string>(), StartsWith(word + ": "));
  }
  // Refusal must come before anything is recorded: a state file left here would make later
  // commands believe in a gateway.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/runtime/state.json"));
}

TEST_F(NimctlE2E, ABusyLockRefusesEveryLifecycleAction) {
  NIMBREL_REQUIRE_RIG();
  auto cfg = config::LoadRecovery(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg);
  config::Config held = *cfg;
  // nimctl resolves the relative runtime folder after changing into dir_, but this process runs
  // elsewhere. The absolute path makes both use the same lock.
  held.Runtime.Dir = dir_ + "/runtime";
  // The test process holds the lock while each nimctl child runs, so the refusals show that it
  // works between processes.
  auto st = runtime::WithLifecycleLock(held, [&]() -> base::Status {
    for (std::string word : {"start", "stop", "reload", "restart-mihomo"}) {
      Outcome text = Nimctl(word);
      EXPECT_EQ(text.code, 1) << word;
      EXPECT_EQ(text.err, word + ": another gateway lifecycle operation is already running\n");
      Outcome json = Nimctl(word + " --format json");
      EXPECT_EQ(json.code, 1);
      // The whole text is compared, which pins key order, indentation and the final newline.
      EXPECT_EQ(json.err, "{\n  \"command\": \"" + word + "\",\n  \"ok\": false,\n  \"error\": \"" + word +
                              ": another gateway lifecycle operation is already running\"\n}\n");
    }
    return {};
  });
  // If the lock could not be taken, the checks inside the callback may not have run; this keeps
  // that from passing unnoticed.
  ASSERT_TRUE(st) << st.error().Message();
}

TEST_F(NimctlE2E, NoGatewayRunning) {
  NIMBREL_REQUIRE_RIG();
  // These two act on a running gateway and fail without one, whereas stop below succeeds with
  // nothing to stop.
  for (std::string word : {"reload", "restart-mihomo"}) {
    Outcome o = Nimctl(word);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, word + ": gateway is not running; run start instead\n");
  }
  Outcome status = Nimctl("status");
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out, StartsWith("Gateway: stopped\nRuntime state: none\nInterface: en7\nLAN IP: 192.168.50.1\n"));
  auto doc = base::DecodeStrict(Nimctl("status --format json").out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["gateway"], "stopped");

  // The core is not running: the snapshot still answers, with the three core views unavailable.
  Outcome snapshot = Nimctl("snapshot");
  EXPECT_EQ(snapshot.code, 0);
  EXPECT_THAT(snapshot.out, HasSubstr("\nPolicy groups unavailable: "));
  EXPECT_THAT(snapshot.out, HasSubstr("\nConnections unavailable: "));
  EXPECT_THAT(snapshot.out, HasSubstr("\nProviders unavailable: "));

  Outcome devices = Nimctl("devices");
  EXPECT_EQ(devices.code, 0);
  // No host name line appears, and the inactive lease does not hide the device. The policy has a
  // single slot, shown with its group device/tv/default.
  EXPECT_EQ(devices.out,
            "tv 192.168.50.10 aa:bb:cc:dd:ee:01 (family, dedicated, desired, lease inactive)\n"
            "  default: device/tv/default\n");
  Outcome stop = Nimctl("stop");
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "Gateway stopped and runtime state cleared.\n");
}

}  // namespace
}  // namespace nimbrel::nimctl

// The rig runs the tests, and its result becomes the exit code.
int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
