// The root helper program for real on the simulated Mac: the control service's side (the real
// HelperClient) drives the real nimbrel-helper over its socket, which runs the gateway library bound
// to the simulated Mac's commands, the real dnsmasq and the stand-in proxy core. The Mac's "admin"
// group comes from a copy of /etc/group bind-mounted inside the rig's mount namespace.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/helperclient/sleep_prevention.h"
#include "internal/gateway/gateway.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/process/child.h"
#include "internal/runtime/lock.h"
#include "testing/rig/product_fixture.h"
#include "testing/soak/soak.h"

namespace nimbrel::helper {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

constexpr gid_t kAdminGID = 4242;

// The tests start the helper themselves, some more than once; no control service runs.
class HelperE2E : public rig::ProductFixture {
 protected:
  HelperE2E() : ProductFixture({.name = "helper", .start_helper = false, .start_control = false}) {}

  int SleepDisabled() const { return MacState()["pmset"].value("disablesleep", 0); }

  // Runs this test program as another user to connect to the socket; its exit code.
  int ProbeAs(const std::string& setpriv) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string cmd = "setpriv " + setpriv + " " + self + " --connect-probe " + socket_ + " " + config_ + " >" + root_ +
                      "/probe.out 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(HelperE2E, TheControlServiceDrivesTheGatewayThroughTheHelper) {
  NIMBREL_REQUIRE_RIG();
  StartHelper();

  // The default group is the Mac's admin group; its members connect, others are refused by the mode.
  struct stat st{};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kAdminGID);
  EXPECT_EQ(ProbeAs("--reuid=65534 --regid=65534 --init-groups"), 0) << base::ReadFile(root_ + "/probe.out").value_or("");
  EXPECT_EQ(ProbeAs("--reuid=1 --regid=1 --clear-groups"), 3) << base::ReadFile(root_ + "/probe.out").value_or("");

  controlapi::HelperClient client(socket_);
  std::vector<std::string> phases;
  auto ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) {
    if (!p.Phase.empty()) phases.push_back(p.Phase);
  });
  auto started = client.Run(ctx, "start", config_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_THAT(phases, Contains("starting_mihomo"));
  EXPECT_THAT(phases, Contains("starting_dns"));
  EXPECT_EQ(phases.front(), "checking_runtime");

  // The status needs no root and no helper: it reads the runtime files and asks the core.
  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  auto status = gateway::New(*cfg).Status(base::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Gateway, "running");
  EXPECT_NE(MacState(), before_);

  phases.clear();
  ASSERT_TRUE(client.Run(ctx, "reload", config_));
  EXPECT_THAT(phases, Contains("starting_mihomo"));
  ASSERT_TRUE(client.Run(ctx, "restart-mihomo", config_));

  // A client that asks for a stop and goes away at once: the stop still finishes.
  {
    auto [gone, cancel] = base::WithCancel(base::Background());
    std::thread later([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    auto st2 = client.Run(gone, "stop", config_);
    later.join();
    EXPECT_TRUE(!st2 && base::Is(st2.error(), base::Canceled()));
  }
  // The next action waits for the running stop under the helper's lock, then stops nothing more.
  ASSERT_TRUE(client.Run(base::Background(), "stop", config_));
  EXPECT_FALSE(base::FileExists(root_ + "/runtime/state.json"));
  EXPECT_EQ(MacState(), before_);

  // A bad request over the real socket leaves everything as it was.
  EXPECT_EQ(client.Run(base::Background(), "start", root_ + "/../" + root_.substr(5) + "-other/config.yaml")
                .error()
                .Message(),
            "config path is outside allowed root");
  EXPECT_EQ(MacState(), before_);
  KillHelper(SIGTERM);
  EXPECT_FALSE(base::FileExists(socket_));
}

// A gateway left running is reloaded again and again (every profile change, every minute by some
// users); the helper that carries the reloads must not keep anything of each.
// A manual run (NIMBREL_SOAK_LONG=1, 300 reloads): a reload takes seconds in the rig, too long for
// the suite; the connection threads behind most of what a reload could leave are in helper_test.
TEST_F(HelperE2E, ReloadsLeaveTheHelpersThreadsMappingsAndResidentSizeFlat) {
  NIMBREL_REQUIRE_RIG();
  if (!soak::LongRun()) GTEST_SKIP() << "a long run: set NIMBREL_SOAK_LONG=1";
  StartHelper();
  controlapi::HelperClient client(socket_);
  auto started = client.Run(base::Background(), "start", config_);
  ASSERT_TRUE(started) << started.error().Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.Run(base::Background(), "reload", config_));  // warm-up
  auto before = soak::ReadProcessFigures(helper_);
  ASSERT_TRUE(before) << before.error().Message();
  const int reloads = 300;
  for (int i = 1; i <= reloads; ++i) {
    auto st = client.Run(base::Background(), "reload", config_);
    ASSERT_TRUE(st) << i << ": " << st.error().Message();
    if (i % 10 == 0)
      std::cout << "after " << i << " reloads: rss " << soak::ReadProcessFigures(helper_).value_or(soak::ProcessFigures{}).rssBytes
                << std::endl;
  }
  auto after = soak::ReadProcessFigures(helper_);
  ASSERT_TRUE(after);
  std::cout << "helper after " << reloads << " reloads: rss " << before->rssBytes << " -> " << after->rssBytes
            << " bytes, maps " << before->maps << " -> " << after->maps << ", threads " << before->threads << " -> "
            << after->threads << "\n";
  EXPECT_LE(after->threads, before->threads + 1);
  EXPECT_LE(after->maps, before->maps + 16);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's quarantine grows by design
  EXPECT_LE(after->rssBytes, before->rssBytes + (int64_t(8) << 20));
#endif
  ASSERT_TRUE(client.Run(base::Background(), "stop", config_));
  KillHelper(SIGTERM);
}

TEST_F(HelperE2E, AHoldKeepsThePreparedCoreUntilItsConnectionCloses) {
  NIMBREL_REQUIRE_RIG();
  StartHelper();
  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  auto rendered = mihomo::RenderConfig(*cfg);
  ASSERT_TRUE(rendered) << rendered.error().Message();
  controlapi::HelperClient client(socket_);
  auto hold = client.HoldPolicyWorkspace(base::Background(), config_);
  ASSERT_TRUE(hold) << hold.error().Message();

  // A prepared core, started as the policy workspace would start it.
  std::string path = mihomo::preparedDir(*cfg) + "/state.json";
  int pid = 0;
  auto st = runtime::WithLifecycleLock(*cfg, [&]() -> base::Status {
    auto prepared = mihomo::PrepareLocked(base::Background(), *cfg, *rendered);
    if (!prepared) return prepared.error();
    pid = int(prepared->PID);
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process::IsAlive(pid));
  EXPECT_TRUE(base::FileExists(path));

  ASSERT_TRUE((*hold)->Close());
  for (int i = 0; i < 800 && (process::IsAlive(pid) || base::FileExists(path)); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(process::IsAlive(pid));
  EXPECT_FALSE(base::FileExists(path));
  KillHelper(SIGTERM);
}

TEST_F(HelperE2E, SleepPreventionSurvivesAHelperCrashThroughItsMarker) {
  NIMBREL_REQUIRE_RIG();
  StartHelper();
  controlapi::HelperClient client(socket_);
  std::string marker = root_ + "/runtime/sleep-prevention-owned";
  auto lease = client.AcquireSleepPrevention(base::Background(), config_);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(SleepDisabled(), 1);
  EXPECT_TRUE(base::FileExists(marker));

  // The helper dies while holding: the lease ends, sleep stays off, the marker remembers whose it is.
  KillHelper(SIGKILL);
  ASSERT_TRUE((*lease)->Done().WaitFor(20s));
  EXPECT_EQ((*lease)->Done().Value().Message(), "privileged helper closed the lease");
  EXPECT_EQ(SleepDisabled(), 1);
  EXPECT_TRUE(base::FileExists(marker));

  // The next start finishes the release.
  StartHelper();
  EXPECT_EQ(SleepDisabled(), 0);
  EXPECT_FALSE(base::FileExists(marker));

  // Sleep disabled by someone else is refused and left alone.
  Shell("pmset -a disablesleep 1");
  auto refused = client.AcquireSleepPrevention(base::Background(), config_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "system sleep is already disabled outside Nimbrel");
  Shell("pmset -a disablesleep 0");

  // A normal hold and release through the control service's controller.
  auto runner = std::make_shared<controlapi::HelperClient>(socket_);
  controlapi::sleepPreventionController controller(runner, config_);
  ASSERT_TRUE(controller.SetEnabled(base::Background(), true).ok());
  EXPECT_EQ(SleepDisabled(), 1);
  ASSERT_TRUE(controller.SetEnabled(base::Background(), false).ok());
  for (int i = 0; i < 800 && (SleepDisabled() == 1 || base::FileExists(marker)); ++i)
    std::this_thread::sleep_for(25ms);
  EXPECT_EQ(SleepDisabled(), 0);
  EXPECT_FALSE(base::FileExists(marker));
  EXPECT_EQ(MacState(), before_);
  KillHelper(SIGTERM);
}

// Configuration transactions run by the real helper against the real gateway.
std::string Profile(const std::string& group) {
  return "proxies:\n  - {name: A, type: direct}\nproxy-groups:\n  - {name: " + group +
         ", type: select, proxies: [A]}\nrules:\n  - MATCH," + group + "\n";
}
const std::string kSourceDigest(64, 'c');

std::vector<std::string> GroupNames(const std::string& config) {
  std::vector<std::string> names;
  auto cfg = config::LoadRuntime(config);
  if (!cfg) return names;
  auto groups = mihomo::FetchProxyGroups(base::Background(), *cfg);
  if (!groups) return names;
  for (const auto& g : *groups) names.push_back(g.Name);
  return names;
}

TEST_F(HelperE2E, AProfileAppliedToARunningGatewayReloadsItOrChangesNothing) {
  NIMBREL_REQUIRE_RIG();
  const std::string control = root_ + "/stubcore.json";
  ASSERT_TRUE(base::WriteFileAtomic(control, "{}", 0644));
  ::setenv("STUBCORE_CONTROL", control.c_str(), 1);
  StartHelper();
  controlapi::HelperClient client(socket_);
  ASSERT_TRUE(client.Run(base::Background(), "start", config_));
  auto revision = [&] { return base::Sha256FileHex(config_).value_or(""); };

  std::vector<std::string> phases;
  auto ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) {
    if (!p.Phase.empty()) phases.push_back(p.Phase);
  });
  auto applied = client.ApplyProfile(ctx, config_, revision(), Profile("G-one"), kSourceDigest, "");
  ASSERT_TRUE(applied.ok()) << applied.err.Message() << "\n" << base::ReadFile(root_ + "/helper.log").value_or("");
  EXPECT_TRUE(applied.value.Reloaded);
  EXPECT_EQ(applied.value.Revision, revision());
  EXPECT_THAT(phases, Contains("validating_config"));
  EXPECT_THAT(phases, Contains("starting_mihomo"));
  EXPECT_THAT(GroupNames(config_), Contains("G-one"));

  // A stale revision is refused by the helper's transaction, whatever the caller believed.
  auto stale = client.ApplyProfile(base::Background(), config_, std::string(64, 'd'), Profile("G-two"), kSourceDigest, "");
  EXPECT_EQ(stale.err.Message(), "config revision conflict");

  // The core refuses the candidate: nothing is written and the running gateway keeps its groups.
  const std::string before = base::ReadFile(config_).value_or("");
  ASSERT_TRUE(base::WriteFileAtomic(control, R"({"test_fail": "proxy group G-two: bad"})", 0644));
  auto refused = client.ApplyProfile(base::Background(), config_, revision(), Profile("G-two"), kSourceDigest, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.err.Message(), ::testing::HasSubstr("mihomo config validation failed"));
  EXPECT_FALSE(refused.value.Reloaded);
  EXPECT_EQ(base::ReadFile(config_).value_or(""), before);
  EXPECT_THAT(GroupNames(config_), Contains("G-one"));
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/runtime"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".profile-validation-")) << e.path();

  // The helper dies while the core tests a candidate: the configuration stays the old one, and the
  // next helper's next apply finds it consistent and completes.
  ASSERT_TRUE(base::WriteFileAtomic(control, R"({"test_delay": "8s"})", 0644));
  std::thread applying([&] {
    (void)client.ApplyProfile(base::Background(), config_, revision(), Profile("G-three"), kSourceDigest, "");
  });
  bool validating = false;
  for (int i = 0; i < 1600 && !validating; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/runtime"))
      validating = validating || e.path().filename().string().starts_with(".profile-validation-");
    if (!validating) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(validating);
  KillHelper(SIGKILL);
  applying.join();
  EXPECT_EQ(base::ReadFile(config_).value_or(""), before);
  ASSERT_TRUE(config::Load(config_));
  ASSERT_TRUE(base::WriteFileAtomic(control, "{}", 0644));
  StartHelper();
  auto after = client.ApplyProfile(base::Background(), config_, revision(), Profile("G-three"), kSourceDigest, "");
  ASSERT_TRUE(after.ok()) << after.err.Message();
  EXPECT_TRUE(after.value.Reloaded);
  EXPECT_THAT(GroupNames(config_), Contains("G-three"));
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/runtime"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".profile-validation-")) << e.path();

  ASSERT_TRUE(client.Run(base::Background(), "stop", config_));
  ::unsetenv("STUBCORE_CONTROL");
  KillHelper(SIGTERM);
}

TEST_F(HelperE2E, AStateRecordOfAnEarlierBootIsNotARunningGateway) {
  NIMBREL_REQUIRE_RIG();
  StartHelper();
  controlapi::HelperClient client(socket_);
  ASSERT_TRUE(client.Run(base::Background(), "start", config_));
  std::string state = base::ReadFile(root_ + "/runtime/state.json").value_or("");
  ASSERT_FALSE(state.empty());

  // Reboot: another boot identity, the record of the old boot still on disk.
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/boot_id", "0b5e7c2a-6d1f-4e8b-9a3c-1f2e3d4c5b6a\n", 0444));
  ASSERT_EQ(::mount((root_ + "/boot_id").c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr), 0);
  std::vector<std::string> phases;
  auto ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) {
    if (!p.Phase.empty()) phases.push_back(p.Phase);
  });
  auto applied = client.ApplyProfile(ctx, config_, base::Sha256FileHex(config_).value_or(""), Profile("G-boot"),
                                     kSourceDigest, "");
  ::umount("/proc/sys/kernel/random/boot_id");
  ASSERT_TRUE(applied.ok()) << applied.err.Message();
  EXPECT_FALSE(applied.value.Reloaded);
  EXPECT_FALSE(applied.value.Rollback);
  EXPECT_THAT(phases, ::testing::Not(Contains("starting_mihomo")));
  EXPECT_EQ(base::ReadFile(root_ + "/runtime/state.json").value_or(""), state);

  ASSERT_TRUE(client.Run(base::Background(), "stop", config_));
  KillHelper(SIGTERM);
}

// The probe run as another user: 0 when the helper answered, 3 when the socket refused us.
int ConnectProbe(const std::string& socket, const std::string& config) {
  controlapi::HelperClient client(socket);
  auto st = client.Run(base::Background(), "probe", config);
  if (!st && st.error().Message() == "action is not allowed") return 0;
  std::cerr << (st ? std::string("accepted") : st.error().Message()) << "\n";
  if (!st && st.error().Message().find("Permission denied") != std::string::npos) return 3;
  return 1;
}

}  // namespace
}  // namespace nimbrel::helper

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--connect-probe") return nimbrel::helper::ConnectProbe(argv[2], argv[3]);
  return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true});
}
