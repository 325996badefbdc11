// The installer tool as the installation package runs it: as root on the simulated Mac, building the
// install tree that the root helper must then trust; the seed check as an unprivileged user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/helper/server.h"
#include "internal/helper/trusted.h"
#include "internal/installconfig/installconfig.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::installcmd {
namespace {

using config::Config;

// Compared byte for byte with the file the tool creates, so spacing and the final newline count.
constexpr std::string_view kEmptyPolicy =
    "{\n  \"devices\": [],\n  \"profiles\": [],\n  \"templates\": [],\n  \"rule_sets\": []\n}\n";
// Used as both user and group id when Run gives up root.
constexpr uid_t kNobody = 65534;

// Serves as the result of a run and as the expected result in the message table. A code of -1
// means that no exit code was obtained.
struct ProgramRun {
  int code = -1;
  std::string out, err;
};

std::string SourceDir() {
  const char* s = std::getenv("NIMBREL_SOURCE_DIR");
  return s ? s : ".";
}

// Keeps two folders apart: seeds_ is readable by everyone and holds the input, base_ holds the
// install root. Tests write a seed, run the real program through Run, then look at the tree and
// put it to the root helper's own checks.
class InstallConfigE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    NIMBREL_REQUIRE_RIG();
    const char* bin_dir = std::getenv("NIMBREL_BINARY_DIR");
    ASSERT_NE(bin_dir, nullptr) << "run through ctest";
    binary_ = std::string(bin_dir) + "/cmd/nimbrel-install-config/nimbrel-install-config";
    // Seeds an unprivileged user can read.
    char seeds[] = "/tmp/install-config-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(seeds), nullptr);
    seeds_ = seeds;
    // mkdtemp creates the folder with mode 0700, which would keep kNobody from reading the seeds.
    ASSERT_EQ(::chmod(seeds_.c_str(), 0755), 0);
    // The install root below /run, whose folders up to "/" are root's alone, as the root helper demands.
    char base[] = "/run/nimbrel-install-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);
    // Only named here, not created: building this folder is the tool's work, and one test checks
    // that it stays absent.
    root_ = base_ + "/Nimbrel";
    profile_ = seeds_ + "/profile.yaml";
    policy_ = seeds_ + "/device-policy.json";
    ASSERT_TRUE(base::WriteFileAtomic(profile_, "proxies: []\nrules:\n  - MATCH,DIRECT\n", 0644));
    // A copy rather than the example itself, so a test can later tell whether the tool wrote to it
    // by comparing the two.
    ASSERT_TRUE(base::WriteFileAtomic(
        policy_, base::ReadFile(SourceDir() + "/examples/device-policy.example.json").value_or(""), 0644));
  }
  // Also runs after a SetUp that stopped early, when either path may still be empty. The error
  // code keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    if (!seeds_.empty()) std::filesystem::remove_all(seeds_, ec);
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }

  // The sample configuration as a seed: managed profile, DHCP on, no device policy, then `edit`.
  std::string Seed(const std::string& name, const std::function<void(Config&)>& edit = {}) {
    auto cfg = config::LoadEditable(SourceDir() + "/examples/config.example.yaml");
    EXPECT_TRUE(cfg) << cfg.error().Message();
    // Cleared before the edit runs, so an edit can still name a policy file of its own.
    cfg->DevicePolicy.File.clear();
    if (edit) edit(*cfg);
    std::string path = seeds_ + "/" + name + ".yaml";
    EXPECT_TRUE(base::WriteFileAtomic(path, config::Render(*cfg).value(), 0644));
    return path;
  }
  // Profile and policy both lie outside the install root, so the tool has to copy them in and
  // point the configuration at the copies.
  std::string ImportedSeed() {
    return Seed("imported", [&](Config& c) {
      c.Mihomo.ProfileMode = "imported";
      c.Mihomo.Profile = profile_;
      c.DevicePolicy.File = policy_;
    });
  }

  ProgramRun Run(const std::vector<std::string>& args, uid_t as = 0) {
    process::Exec exec;
    // The test itself is root, so a root run starts the program directly. For another user setpriv
    // changes user and group and drops root's supplementary groups, which could otherwise still
    // open files.
    if (as == 0) {
      exec.name = binary_;
      exec.args = args;
    } else {
      exec.name = "setpriv";
      exec.args = {"--reuid=" + std::to_string(as), "--regid=" + std::to_string(as), "--clear-groups", binary_};
      exec.args.insert(exec.args.end(), args.begin(), args.end());
    }
    ProgramRun r;
    exec.stdout_buffer = &r.out;
    exec.stderr_buffer = &r.err;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    base::Status st = process::RunExec(ctx, exec);
    cancel();
    // Success gives 0 and an exit with another code gives that code. Any other error, such as a
    // program that could not be started, fails the test and leaves -1, which no case expects.
    if (st) {
      r.code = 0;
    } else if (const auto* exit = base::As<process::ExitStatus>(st.error())) {
      r.code = exit->code;
    } else {
      ADD_FAILURE() << st.error().Message();
    }
    return r;
  }

  // An empty name gives the root without a trailing slash. With the slash, lstat in ExpectTree
  // would follow a link standing in the root's place.
  std::string R(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // What the installation package adds: the programs in "bin".
  void PlacePrograms() {
    // The names match the last parts of the three program paths in the installed configuration. A
    // bare shell header is enough, since these tests do not run them.
    for (const char* name : {"mihomo", "dnsmasq", "nimbrel-network"}) {
      ASSERT_TRUE(base::WriteFileAtomic(R(std::string("bin/") + name), "#!/bin/sh\n", 0755));
    }
  }

  // The root helper's checks for a start, a restart and the configuration file itself.
  void ExpectHelperTrusts(const std::string& configPath) {
    // Calls the helper's check functions in this process instead of starting a helper.
    // PlacePrograms must have run first, because the configuration names programs the tool does
    // not install.
    auto within = helper::configWithinRoot(configPath, root_);
    ASSERT_TRUE(within) << within.error().Message();
    auto st = helper::requireRootOwnedConfig(configPath);
    EXPECT_TRUE(st) << st.error().Message();
    auto cfg = config::Load(configPath);
    // Fatal, as the checks below dereference the loaded configuration. It ends only this function;
    // the calling test goes on and is marked failed.
    ASSERT_TRUE(cfg) << cfg.error().Message();
    st = helper::requireTrustedRuntime(root_, *cfg);
    EXPECT_TRUE(st) << st.error().Message();
    st = helper::requireTrustedStartInputs(root_, *cfg);
    EXPECT_TRUE(st) << st.error().Message();
    st = helper::requireTrustedPreparedInputs(*cfg, root_);
    EXPECT_TRUE(st) << st.error().Message();
  }

  // Each entry is a path below the root, whether it is a folder, and its exact mode. Entries not
  // listed go unnoticed.
  void ExpectTree(const std::vector<std::tuple<std::string, bool, mode_t>>& entries) {
    for (const auto& [rel, folder, mode] : entries) {
      SCOPED_TRACE(R(rel));
      struct stat st {};
      // lstat does not follow links, so a link in place of a file or folder fails one of the two
      // type checks even if its target has the right type.
      ASSERT_EQ(::lstat(R(rel).c_str(), &st), 0);
      EXPECT_EQ(S_ISDIR(st.st_mode), folder);
      EXPECT_EQ(S_ISREG(st.st_mode), !folder);
      // The mask keeps the set-user, set-group and sticky bits, so an unexpected one fails the
      // comparison too.
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_uid, 0u);
    }
  }

  std::string binary_, seeds_, base_, root_, profile_, policy_;
};

// The tree the tool builds by default is the one the root helper accepts configurations from.
TEST(InstallConfigDefaults, DefaultRootIsTheHelpersAllowedRoot) {
  // The installs below pass their own --root, so only this comparison covers the default.
  EXPECT_EQ(installconfig::kDefaultRoot, helper::kDefaultAllowedConfigRoot);
}

TEST_F(InstallConfigE2E, ManagedSeedBuildsATreeTheRootHelperTrusts) {
  std::string seed = Seed("managed");
  ProgramRun r = Run({"--source", seed, "--root", root_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R("config.yaml") + "\n");
  EXPECT_EQ(r.err, "");

  // The policy file the tool creates has mode 0640, while a policy copied from an imported seed
  // has 0600.
  ExpectTree({{"", true, 0700},
              {"bin", true, 0700},
              {"data", true, 0700},
              {"runtime", true, 0700},
              {"data/device-policy.json", false, 0640},
              {"config.yaml", false, 0600}});
  EXPECT_FALSE(base::FileExists(R("data/imported-profile.yaml")));
  EXPECT_EQ(base::ReadFile(R("data/device-policy.json")).value_or(""), kEmptyPolicy);

  auto installed = config::LoadRuntime(R("config.yaml"));
  ASSERT_TRUE(installed) << installed.error().Message();
  struct Setting {
    std::string key, got, want;
  };
  // Program, runtime and policy paths must now lie below the install root, and a managed profile
  // leaves mihomo.profile empty.
  for (const Setting& s : std::vector<Setting>{
           {"dhcp.binary", installed->DHCP.Binary, R("bin/dnsmasq")},
           {"mihomo.binary", installed->Mihomo.Binary, R("bin/mihomo")},
           {"mihomo.config", installed->Mihomo.Config, R("runtime/mihomo.yaml")},
           {"transparent.ipv6_packet_broker_binary", installed->Transparent.IPv6PacketBrokerBinary,
            R("bin/nimbrel-network")},
           {"runtime.dir", installed->Runtime.Dir, R("runtime")},
           {"mihomo.profile", installed->Mihomo.Profile, ""},
           {"device_policy.file", installed->DevicePolicy.File, R("data/device-policy.json")},
       }) {
    EXPECT_EQ(s.got, s.want) << s.key;
  }
  // Every other setting as in the seed.
  Config expected = *config::LoadRuntime(seed);
  // The six settings the installation moves are taken over from the installed file. Rendering the
  // result must then give the installed bytes, so a change to any other setting shows up here.
  expected.DHCP.Binary = installed->DHCP.Binary;
  expected.Mihomo.Binary = installed->Mihomo.Binary;
  expected.Mihomo.Config = installed->Mihomo.Config;
  expected.Transparent.IPv6PacketBrokerBinary = installed->Transparent.IPv6PacketBrokerBinary;
  expected.Runtime.Dir = installed->Runtime.Dir;
  expected.DevicePolicy.File = installed->DevicePolicy.File;
  EXPECT_EQ(base::ReadFile(R("config.yaml")).value_or(""), config::Render(expected).value());

  PlacePrograms();
  ExpectHelperTrusts(R("config.yaml"));
}

TEST_F(InstallConfigE2E, ImportedSeedInstallsWithPrivateCopiesTheRootHelperTrusts) {
  ProgramRun r = Run({"--source", ImportedSeed(), "--root", root_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R("config.yaml") + "\n");
  ExpectTree({{"", true, 0700},
              {"data", true, 0700},
              {"data/imported-profile.yaml", false, 0600},
              {"data/device-policy.json", false, 0600},
              {"config.yaml", false, 0600}});
  // The two fallbacks differ on purpose: if both files were unreadable, "" against "x" would still
  // fail.
  EXPECT_EQ(base::ReadFile(R("data/imported-profile.yaml")).value_or(""), base::ReadFile(profile_).value_or("x"));
  EXPECT_EQ(base::ReadFile(R("data/device-policy.json")).value_or(""), base::ReadFile(policy_).value_or("x"));
  auto installed = config::Load(R("config.yaml"));
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->Mihomo.ProfileMode, "imported");
  EXPECT_EQ(installed->Mihomo.Profile, R("data/imported-profile.yaml"));
  EXPECT_EQ(installed->DevicePolicy.File, R("data/device-policy.json"));

  PlacePrograms();
  ExpectHelperTrusts(R("config.yaml"));
}

TEST_F(InstallConfigE2E, SeedCheckNeedsNoRoot) {
  ProgramRun r = Run({"--source", Seed("managed"), "--validate-package-source"}, kNobody);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "package source is self-contained\n");
  EXPECT_EQ(r.err, "");

  // The check refuses this seed, and although --root is given, the last line expects no install
  // tree.
  r = Run({"--source", ImportedSeed(), "--validate-package-source", "--root", root_}, kNobody);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "installer seed config must use a managed profile; import profiles after installation\n");
  EXPECT_FALSE(base::FileExists(root_));
}

TEST_F(InstallConfigE2E, EnableDevicePolicyOnAnInstalledTree) {
  ASSERT_EQ(Run({"--source", Seed("managed"), "--root", root_}).code, 0);
  PlacePrograms();
  // A tree from before device policy: the configuration names no policy file and there is none.
  auto cfg = config::LoadEditable(R("config.yaml"));
  ASSERT_TRUE(cfg);
  cfg->DevicePolicy.File.clear();
  ASSERT_TRUE(base::WriteFileAtomic(R("config.yaml"), config::Render(*cfg).value(), 0600));
  // With the file gone, the tool has to create the policy again and cannot just name one it finds.
  ASSERT_EQ(::unlink(R("data/device-policy.json").c_str()), 0);

  // No --root here: the installed configuration is the source and is changed in place, with the
  // policy file put into the data folder beside it.
  ProgramRun r = Run({"--source", R("config.yaml"), "--enable-device-policy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ExpectTree({{"data/device-policy.json", false, 0640}, {"config.yaml", false, 0600}});
  EXPECT_EQ(base::ReadFile(R("data/device-policy.json")).value_or(""), kEmptyPolicy);
  auto enabled = config::Load(R("config.yaml"));
  ASSERT_TRUE(enabled) << enabled.error().Message();
  EXPECT_EQ(enabled->DevicePolicy.File, R("data/device-policy.json"));
  ExpectHelperTrusts(R("config.yaml"));

  // Once named, a second run changes nothing.
  std::string before = base::ReadFile(R("config.yaml")).value_or("");
  r = Run({"--source", R("config.yaml"), "--enable-device-policy"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(base::ReadFile(R("config.yaml")).value_or(""), before);
}

TEST_F(InstallConfigE2E, EveryMessageOfTheTool) {
  std::string usage = base::ReadFile(SourceDir() + "/cmd/nimbrel-install-config/testdata/usage.txt").value_or("");
  // A missing text would otherwise make the help case compare with nothing.
  ASSERT_FALSE(usage.empty());
  std::string profileFolder = seeds_ + "/profile-folder";
  ASSERT_EQ(::mkdir(profileFolder.c_str(), 0755), 0);

  // The expected run is compared exactly, code and both outputs. An empty arrange means the case
  // needs no preparation.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    uid_t as;
    std::function<void()> arrange;
    ProgramRun want;
  };
  // The Seed calls run while this list is built, so the seeds exist before the first case. They
  // lie in seeds_ and survive the clearing of root_. Refusals end with 1, an unknown option with 2
  // and help with 0; usage text goes to standard error.
  std::vector<Case> cases = {
      {"no source", {}, 0, {}, {1, "", "--source is required\n"}},
      {"self-contained", {"--source", Seed("managed"), "--validate-package-source"}, kNobody, {},
       {0, "package source is self-contained\n", ""}},
      {"seed names a policy file",
       {"--source", Seed("with-policy", [&](Config& c) { c.DevicePolicy.File = policy_; }),
        "--validate-package-source"},
       kNobody, {},
       {1, "",
        "installer seed config must not reference a device policy file; installation creates the managed "
        "policy\n"}},
      {"seed imports a profile", {"--source", ImportedSeed(), "--validate-package-source"}, kNobody, {},
       {1, "", "installer seed config must use a managed profile; import profiles after installation\n"}},
      {"not root", {"--source", Seed("managed"), "--root", root_}, kNobody, {},
       {1, "", "nimbrel-install-config must run as root\n"}},
      {"profile is no file",
       {"--source", Seed("folder-profile",
                         [&](Config& c) {
                           // Both settings are needed: the profile path is copied in imported
                           // mode, and here it names a folder.
                           c.Mihomo.ProfileMode = "imported";
                           c.Mihomo.Profile = profileFolder;
                         }),
        "--root", root_},
       0, {}, {1, "", "copy imported profile: source is not a regular file\n"}},
      {"policy copy onto a link",
       {"--source", ImportedSeed(), "--root", root_},
       0,
       [&] {
         std::filesystem::create_directories(R("data"));
         // The link points at the very file the seed names as its policy. The expected message is
         // the system's text for ELOOP, which open gives when told not to follow a link, so the
         // copy must stop there.
         ASSERT_EQ(::symlink(policy_.c_str(), R("data/device-policy.json").c_str()), 0);
       },
       {1, "", "copy device policy: open " + R("data/device-policy.json") + ": too many levels of symbolic links\n"}},
      {"policy place taken by a folder",
       {"--source", Seed("managed"), "--root", root_},
       0,
       [&] { std::filesystem::create_directories(R("data/device-policy.json")); },
       {1, "",
        "initialize device policy: device policy must be a regular file: " + R("data/device-policy.json") + "\n"}},
      {"unknown option", {"--source", Seed("managed"), "--prefix", "/opt"}, 0, {},
       {2, "", "flag provided but not defined: -prefix\n" + usage}},
      {"help", {"--help"}, 0, {}, {0, "", usage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the case before left behind. It has to come before arrange, which builds its
    // obstacles below root_.
    std::filesystem::remove_all(root_, ec);
    if (c.arrange) c.arrange();
    ProgramRun r = Run(c.args, c.as);
    EXPECT_EQ(r.code, c.want.code);
    EXPECT_EQ(r.out, c.want.out);
    EXPECT_EQ(r.err, c.want.err);
  }
  // Checked once after all cases. SetUp wrote policy_ from this example, so any difference means
  // that a case wrote through the link.
  EXPECT_EQ(base::ReadFile(policy_).value_or(""),
            base::ReadFile(SourceDir() + "/examples/device-policy.example.json").value_or("x"))
      << "the link's target must not be written";
}

}  // namespace
}  // namespace nimbrel::installcmd

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {}); }
