// Every nimctl command against a gateway really running on the simulated Mac of the sample
// configuration: the stand-in proxy core, the real dnsmasq on the LAN link and a device that holds a
// lease. The whole session is one transcript (command, exit code, standard output, standard error),
// compared with testdata/running_gateway.golden after the values that change from run to run (pids,
// times, folders) are replaced by markers. Set NIMBREL_UPDATE_GOLDEN=1 to rewrite the golden file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "testing/rig/rig_support.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::nimctl {
namespace {

struct Step {
  std::string args;  // after "nimctl", without --config
  int code;          // the exit code the step must end with
};

class RunningGatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::InRig()) return;
    char tmpl[] = "/tmp/nimctl-running-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // dnsmasq drops to an unprivileged user
    src_ = std::getenv("NIMBREL_SOURCE_DIR");
    bin_ = std::getenv("NIMBREL_BINARY_DIR");
    std::filesystem::copy_file(src_ + "/examples/config.example.yaml", dir_ + "/config.yaml");
    std::filesystem::copy_file(src_ + "/examples/device-policy.example.json", dir_ + "/device-policy.example.json");
    std::string path = bin_ + "/testing/stubcore:" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    // The Mac of the sample: the rig's LAN link becomes the USB port en7, and a Wi-Fi en0 with the
    // address the simulated Mac's network services report goes upstream. Fixed hardware addresses
    // keep the doctor's lines stable.
    Shell("ip link set en0 down && ip link set en0 name en7 && ip link set en7 address 02:00:00:00:00:07 && "
          "ip link set en7 up && ip link add en0 type veth peer name wan0 && ip link set wan0 up && "
          "ip link set en0 address 02:00:00:00:00:01 && ip addr add 192.168.1.23/24 dev en0 && ip link set en0 up");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    (void)std::system(("cd " + dir_ + " && " + bin_ + "/cmd/nimctl/nimctl stop --config config.yaml >/dev/null 2>&1")
                          .c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // The device of the sample policy ("tv") takes its reserved address from dnsmasq.
  void DeviceTakesLease() {
    std::string netns = "ip netns exec " + rig::DeviceNetns() + " ";
    Shell(netns + "ip link set eth0 address aa:bb:cc:dd:ee:01 && " + netns + "ip link set eth0 up && " + netns +
          "busybox udhcpc -i eth0 -n -q -t 5 -T 2 -s /bin/true >/dev/null 2>&1");
  }

  // Runs one step in the test folder and appends it to the transcript.
  void Run(const Step& step) {
    std::string cmd = "cd " + dir_ + " && " + bin_ + "/cmd/nimctl/nimctl " + step.args +
                      " --config config.yaml >out 2>err";
    int status = std::system(cmd.c_str());
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(code, step.code) << "nimctl " << step.args << "\n" << base::ReadFile(dir_ + "/err").value_or("");
    transcript_ += "$ nimctl " + step.args + "\n";
    transcript_ += "[exit " + std::to_string(code) + "]\n";
    std::string out = base::ReadFile(dir_ + "/out").value_or("");
    std::string err = base::ReadFile(dir_ + "/err").value_or("");
    if (!out.empty()) transcript_ += "[stdout]\n" + out;
    if (!err.empty()) transcript_ += "[stderr]\n" + err;
    transcript_ += "\n";
  }

  std::string Normalised() const {
    std::string t = transcript_;
    auto replaceAll = [&t](const std::string& from, const std::string& to) {
      for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) {
        t.replace(at, from.size(), to);
      }
    };
    replaceAll(dir_, "$DIR");
    replaceAll(bin_, "$BIN");
    static const std::pair<const char*, const char*> kMarkers[] = {
        {R"(pid \d+)", "pid <pid>"},
        {R"(\d{8}T\d{6}(\.\d+)?Z)", "<stamp>"},
        {R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)", "<time>"},
        {R"(\b\d+h\d\dm\b)", "<remaining>"},
    };
    for (const auto& [re, marker] : kMarkers) t = textmatch::Replace(t, re, marker);
    return t;
  }

  std::string dir_, src_, bin_;
  std::string transcript_;
};

TEST_F(RunningGatewayE2E, EveryCommandAgainstTheRunningGateway) {
  NIMBREL_REQUIRE_RIG();
  Run({"start", 0});
  DeviceTakesLease();
  const Step steps[] = {
      {"status", 0},
      {"status --format json", 0},
      {"doctor", 0},
      {"doctor --format json", 0},
      {"leases", 0},
      {"leases --format json", 0},
      {"devices", 0},
      {"devices --format json", 0},
      {"logs", 0},
      {"logs --format json", 0},
      {"policies", 0},
      {"policies --format json", 0},
      {"policy-select --group GLOBAL --policy REJECT", 0},
      {"policy-select --group GLOBAL --policy DIRECT --format json", 0},
      {"policy-select --group GLOBAL --policy nowhere", 1},
      {"policy-select --group Proxy --policy DIRECT --format json", 1},
      {"policy-select --group nimbrel/mac-global --policy DIRECT", 1},
      {"local-routing", 0},
      {"local-routing --format json", 0},
      {"local-routing-set --mode global", 1},
      {"local-routing-set --mode direct", 0},
      {"local-routing-set --mode RULE --format json", 0},
      {"local-routing-set --mode sideways", 1},
      {"device-policy-select --device tv --policy DIRECT", 0},
      {"device-policy-select --device tv --slot default --policy DIRECT --format json", 0},
      {"device-policy-select --device radio --policy DIRECT", 1},
      {"device-policy-select --device tv --policy nowhere --format json", 1},
      {"connections", 0},
      {"connections --format json", 0},
      {"providers", 0},
      {"providers --format json", 0},
      {"provider-update --provider default", 0},
      {"provider-update --provider default --format json", 0},
      {"provider-update --provider missing", 1},
      {"provider-update --provider nimbrel/mac-global", 1},
      {"validate-mihomo", 0},
      {"validate-mihomo --format json", 0},
      {"snapshot", 0},
      {"restart-mihomo --format json", 0},
      {"reload", 0},
      {"status", 0},
      {"stop --format json", 0},
      {"status", 0},
      {"policies --format json", 1},
  };
  for (const Step& step : steps) Run(step);

  std::string golden = src_ + "/cmd/nimctl/testdata/running_gateway.golden";
  const char* update = std::getenv("NIMBREL_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(base::WriteFileAtomic(golden, Normalised(), 0644).ok());
    return;
  }
  auto want = base::ReadFile(golden);
  ASSERT_TRUE(want.ok()) << want.error().Message();
  EXPECT_EQ(Normalised(), *want) << "the transcript differs from " << golden;
}

}  // namespace
}  // namespace nimbrel::nimctl

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
