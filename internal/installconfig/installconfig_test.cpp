/*
 * Runs the installer's configuration steps on real folders under /tmp and inspects what they leave
 * on disk: bytes, modes, inode numbers, links and temporary files. The fixture makes a fresh
 * folder for each test and derives seeds from the sample configuration; the tree itself is left
 * for the code under test to build. Prepare comes before Write, because it makes the folders and
 * returns the configuration that Write then renders into them. Failure cases plant a link, a fifo
 * or a filled folder, then check the error text and that files which were there before are
 * unchanged.
 */
#include "internal/installconfig/installconfig.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::installconfig {
namespace {

using config::Config;

// Compared byte for byte with the file on disk, so spacing, key order and the final newline are
// part of what the tests demand.
constexpr std::string_view kEmptyPolicy =
    "{\n  \"devices\": [],\n  \"profiles\": [],\n  \"templates\": [],\n  \"rule_sets\": []\n}\n";

// Without the variable the sample files are looked up below the working directory, which then has
// to be the source root.
std::string SourceDir() {
  const char* s = std::getenv("NIMBREL_SOURCE_DIR");
  return s ? s : ".";
}

// Looks at the path itself and does not follow a link in its last part, which the link tests
// depend on. A failed call is recorded and the zeroed struct returned, so the caller goes on with
// mode 0.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask drops the file type but keeps setuid, setgid and sticky, so a match with 0700 also
// shows that none of those three bits is set.
mode_t Mode(const std::string& path) { return Lstat(path).st_mode & 07777; }

// A file that cannot be read turns into a marker text, so it shows up as a failed comparison with
// the expected bytes.
std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<unreadable>"); }

// Names of leftover temporary files in a folder.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  // With an error code the iterator of a folder that cannot be opened is simply at its end: a
  // missing folder gives an empty list, not an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename();
    // Matched by the start of the name, since the rest of a temporary's name differs from run to
    // run. Subfolders are not searched, so callers ask for each folder by itself.
    if (name.starts_with(".nimbrel-install-")) out.push_back(name);
  }
  return out;
}

// Seeds, profile and policy lie beside root_, not in it, so a test can remove or replace the whole
// tree and install again from the same sources.
class InstallConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/installconfig-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/install";
    policy_ = dir_ + "/seed-policy.json";
    profile_ = dir_ + "/profile.yaml";
    // A copy of the sample policy, so that the tests work on files of their own and leave the
    // source tree alone.
    ASSERT_TRUE(base::WriteFileAtomic(policy_, Read(SourceDir() + "/examples/device-policy.example.json"), 0644));
    ASSERT_TRUE(base::WriteFileAtomic(profile_, "proxies: []\nrules:\n  - MATCH,DIRECT\n", 0644));
  }
  void TearDown() override {
    // Set only by InChdir. The process has to step out of the temporary folder before that folder
    // is removed, and the next test must find the old working directory again.
    if (!cwd_.empty()) {
      ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A seed from the sample configuration: managed profile, no device policy, then `edit`.
  std::string Seed(const std::function<void(Config&)>& edit = {}) {
    auto cfg = config::LoadEditable(SourceDir() + "/examples/config.example.yaml");
    EXPECT_TRUE(cfg) << cfg.error().Message();
    cfg->DevicePolicy.File.clear();
    // The edit runs after the policy name is cleared, so an edit can name a policy again, as
    // ImportedSeed does.
    if (edit) edit(*cfg);
    // The counter keeps several seeds of one test apart: the first is seed-1.yaml, the next
    // seed-2.yaml.
    std::string path = dir_ + "/seed-" + std::to_string(++seeds_) + ".yaml";
    EXPECT_TRUE(base::WriteFileAtomic(path, config::Render(*cfg), 0644));
    return path;
  }
  // Both named files lie outside root_, so a tree that still pointed at them would not be private;
  // Prepare has to copy them in.
  std::string ImportedSeed() {
    return Seed([&](Config& c) {
      c.Mihomo.ProfileMode = "imported";
      c.Mihomo.Profile = profile_;
      c.DevicePolicy.File = policy_;
    });
  }
  // Installs a seed into root_ and writes root_/config.yaml.
  void Install(const std::string& seed) {
    auto cfg = Prepare(seed, root_);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    // A failed ASSERT leaves just this helper. The failure is recorded, but the calling test runs
    // on.
    ASSERT_TRUE(Write(*cfg, root_ + "/config.yaml"));
  }
  // Remembers the old folder for TearDown. Meant for one call per test: a second would overwrite
  // the remembered folder with the one entered first.
  void InChdir(const std::string& dir) {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    ASSERT_EQ(::chdir(dir.c_str()), 0);
  }
  // R("") ends in a slash, and a path ending in a slash is resolved through a link. Where the root
  // itself may be a link, tests therefore use root_ directly.
  std::string R(const std::string& rel) const { return root_ + "/" + rel; }

  std::string dir_, root_, policy_, profile_, cwd_;
  int seeds_ = 0;
};

TEST_F(InstallConfigTest, ManagedSeedBuildsThePrivateTreeAndRewritesOnlyTheTreePaths) {
  std::string seed = Seed();
  auto cfg = Prepare(seed, root_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(Write(*cfg, R("config.yaml")));

  for (const char* folder : {"", "bin", "data", "runtime"}) {
    struct stat st = Lstat(R(folder));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(Read(R("data/device-policy.json")), kEmptyPolicy);
  // A policy created empty gets 0640, while one copied from a seed gets 0600, as the imported test
  // shows.
  EXPECT_EQ(Mode(R("data/device-policy.json")), 0640u);
  EXPECT_EQ(Mode(R("config.yaml")), 0600u);
  // A managed seed names no profile to import, so no copy may appear.
  EXPECT_FALSE(base::FileExists(R("data/imported-profile.yaml")));

  // The seed with exactly the tree's paths put in, rendered, is the installed file.
  Config expected = *config::Load(seed);
  expected.DHCP.Binary = R("bin/dnsmasq");
  expected.Mihomo.Binary = R("bin/mihomo");
  expected.Mihomo.Config = R("runtime/mihomo.yaml");
  expected.Transparent.IPv6PacketBrokerBinary = R("bin/nimbrel-network");
  expected.Runtime.Dir = R("runtime");
  expected.DevicePolicy.File = R("data/device-policy.json");
  EXPECT_EQ(Read(R("config.yaml")), config::Render(expected));
  EXPECT_TRUE(config::Load(R("config.yaml"))) << "the installed file must load with its device policy";
  // Temporaries lie in the folder of the file they become, so the configuration's would be in the
  // root and the policy's in data.
  EXPECT_TRUE(Temporaries(root_).empty());
  EXPECT_TRUE(Temporaries(R("data")).empty());
}

TEST_F(InstallConfigTest, ImportedSeedGetsPrivateCopiesOfProfileAndPolicy) {
  auto cfg = Prepare(ImportedSeed(), root_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Mihomo.Profile, R("data/imported-profile.yaml"));
  EXPECT_EQ(cfg->DevicePolicy.File, R("data/device-policy.json"));
  EXPECT_EQ(cfg->DevicePolicy.Bundle, nullptr) << "the seed's compiled policy must not travel with the copy";
  EXPECT_EQ(Read(R("data/imported-profile.yaml")), Read(profile_));
  EXPECT_EQ(Read(R("data/device-policy.json")), Read(policy_));
  EXPECT_EQ(Mode(R("data/imported-profile.yaml")), 0600u);
  EXPECT_EQ(Mode(R("data/device-policy.json")), 0600u);
  ASSERT_TRUE(Write(*cfg, R("config.yaml")));
  // Reading the file back shows that the new paths survive rendering and loading, not just that
  // Prepare set them in memory.
  auto again = config::Load(R("config.yaml"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Mihomo.ProfileMode, "imported");
  EXPECT_EQ(again->Mihomo.Profile, R("data/imported-profile.yaml"));
}

TEST_F(InstallConfigTest, RunningAgainKeepsThePolicyFileAndResecuresTheFolders) {
  std::string seed = Seed();
  Install(seed);
  // The sample policy differs from the empty one, so a second run that wrote the empty policy
  // again would be noticed.
  std::string edited = Read(policy_);
  ASSERT_TRUE(base::WriteFileAtomic(R("data/device-policy.json"), edited, 0640));
  // Widened on purpose: the second install has to bring existing folders back to 0700, not just
  // create new ones with that mode.
  for (const char* folder : {"", "bin", "data", "runtime"}) ASSERT_EQ(::chmod(R(folder).c_str(), 0755), 0);

  Install(seed);
  EXPECT_EQ(Read(R("data/device-policy.json")), edited);
  for (const char* folder : {"", "bin", "data", "runtime"}) EXPECT_EQ(Mode(R(folder)), 0700u) << folder;
}

// A root whose name the configuration cannot carry fails validation after the empty policy file is
// in place: only a policy file this run created is taken away again.
TEST_F(InstallConfigTest, PrepareValidationFailureRemovesOnlyThePolicyItCreated) {
  // A line break is legal in a file name, so the folders and the policy can be created and the
  // refusal comes from validation alone.
  root_ = dir_ + "/line\nbreak";
  std::string seed = Seed();
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing policy" : "no policy");
    // The second pass needs a tree without leftovers of the first, or its policy would not be
    // known to be the one written below.
    std::filesystem::remove_all(root_);
    ino_t ino = 0;
    if (existing) {
      ASSERT_TRUE(std::filesystem::create_directories(R("data")));
      ASSERT_TRUE(base::WriteFileAtomic(R("data/device-policy.json"), Read(policy_), 0640));
      // Equal bytes could also come from a removed and rewritten file; the inode number shows that
      // the very same file stayed.
      ino = Lstat(R("data/device-policy.json")).st_ino;
    }
    auto cfg = Prepare(seed, root_);
    ASSERT_FALSE(cfg);
    // The first path validation meets is the DHCP server program below the root.
    EXPECT_EQ(cfg.error().Message(), "dhcp.binary must not contain control characters");
    if (existing) {
      EXPECT_EQ(Read(R("data/device-policy.json")), Read(policy_));
      EXPECT_EQ(Lstat(R("data/device-policy.json")).st_ino, ino);
    } else {
      EXPECT_FALSE(base::FileExists(R("data/device-policy.json")));
    }
  }
}

// Modes are set through descriptors only: a chmod by path over an existing tree would land on
// whatever link was swapped in just before it.
TEST_F(InstallConfigTest, ReinstallSetsNoModeByPath) {
  // The imported kind makes a reinstall write all three files again: profile, policy and
  // configuration.
  std::string seed = ImportedSeed();
  // The first install runs before the journal exists, so the recorded calls all belong to the
  // second one, over a tree that is already there.
  Install(seed);
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "victim\n", 0644));
  std::vector<std::string> lines;
  {
    fsjournal::FileCallJournal journal(root_);
    journal.PlantLinkOnChmod(victim);
    Install(seed);
    // Copied out while the journal still exists; the block ends it before the victim is examined.
    lines = journal.Lines();
  }
  EXPECT_EQ(Mode(victim), 0644u);
  EXPECT_EQ(Read(victim), "victim\n");
  int flushed = 0;
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with("chmod")) << line;
    // DIR stands for the root in the journal. Profile and policy are flushed below data and the
    // configuration directly below the root, which makes two plus one, the three expected below.
    if (line.starts_with("fsync DIR/data/.nimbrel-install-") || line.starts_with("fsync DIR/.nimbrel-install-")) {
      ++flushed;
    }
  }
  EXPECT_EQ(flushed, 3) << "profile, policy and configuration each flushed before their rename";
}

TEST_F(InstallConfigTest, RelativeRootGivesAbsolutePaths) {
  std::string seed = Seed();
  // From here the relative name "install" means dir_ + "/install", which is root_, so R() gives
  // the absolute paths to expect.
  InChdir(dir_);
  auto cfg = Prepare(seed, "install");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Runtime.Dir, R("runtime"));
  EXPECT_EQ(cfg->Mihomo.Binary, R("bin/mihomo"));
  EXPECT_EQ(cfg->DevicePolicy.File, R("data/device-policy.json"));
}

// A link planted anywhere in the tree is refused; what it points at is never changed.
TEST_F(InstallConfigTest, PlantedLinksInTheTreeAreRefusedNotFollowed) {
  struct Case {
    std::string at;    // below the root ("" is the root itself)
    bool folder;       // the link points at a folder (else a file)
    bool imported;     // the seed imports a profile and names a policy file
    std::string want;  // the error, with R for the root
  };
  // data/device-policy.json appears twice because two paths lead to it: an imported seed copies
  // its policy there, a managed one creates an empty policy, and each refuses the link with its
  // own message.
  std::vector<Case> cases = {
      {"", true, false, "open R: too many levels of symbolic links"},
      {"bin", true, false, "open R/bin: too many levels of symbolic links"},
      {"data", true, false, "open R/data: too many levels of symbolic links"},
      {"runtime", true, false, "open R/runtime: too many levels of symbolic links"},
      {"data/imported-profile.yaml", false, true,
       "copy imported profile: open R/data/imported-profile.yaml: too many levels of symbolic links"},
      {"data/device-policy.json", false, true,
       "copy device policy: open R/data/device-policy.json: too many levels of symbolic links"},
      {"data/device-policy.json", false, false,
       "initialize device policy: device policy must be a regular file: R/data/device-policy.json"},
  };
  // Made once, outside root_, so they outlast the clearing at the start of each pass.
  std::string managed = Seed(), imported = ImportedSeed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // remove_all takes a link away without entering it, so the victim of the previous pass has to
    // be removed separately.
    std::filesystem::remove_all(root_);
    std::string victim = dir_ + "/victim";
    std::filesystem::remove_all(victim);
    if (c.folder) {
      ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
      // mkdir's mode is cut by the umask; chmod sets exactly 0755, which the check after the
      // refusal relies on.
      ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(victim, "victim\n", 0644));
    }
    // Makes just the parent of the planted link: for data/device-policy.json that is the root's
    // data folder, for the root itself it is dir_.
    std::filesystem::create_directories(c.at.empty() ? dir_ : R(base::DirName(c.at)));
    ASSERT_EQ(::symlink(victim.c_str(), (c.at.empty() ? root_ : R(c.at)).c_str()), 0);

    auto cfg = Prepare(c.imported ? imported : managed, root_);
    ASSERT_FALSE(cfg);
    // Every capital R in the expected text becomes the root, so a new case must not use that
    // letter for anything else.
    std::string want = c.want;
    // Past each replacement: the temporary root's random name may itself hold an "R".
    for (size_t at = 0; (at = want.find("R", at)) != std::string::npos; at += root_.size()) want.replace(at, 1, root_);
    EXPECT_EQ(cfg.error().Message(), want);
    // The link must still be a link: replacing it with a real folder or file would not count as
    // refusing it.
    EXPECT_TRUE(S_ISLNK(Lstat(c.at.empty() ? root_ : R(c.at)).st_mode));
    if (c.folder) {
      EXPECT_EQ(Mode(victim), 0755u);
      EXPECT_TRUE(std::filesystem::is_empty(victim));
    } else {
      EXPECT_EQ(Read(victim), "victim\n");
      EXPECT_EQ(Mode(victim), 0644u);
      EXPECT_TRUE(Temporaries(R("data")).empty());
    }
  }
}

TEST_F(InstallConfigTest, OutputLinkIsRefusedNotFollowed) {
  // Prepare runs first, so the folders exist and the planted link is the one thing in Write's way.
  auto cfg = Prepare(Seed(), root_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string victim = dir_ + "/victim.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "victim\n", 0644));
  ASSERT_EQ(::symlink(victim.c_str(), R("config.yaml").c_str()), 0);
  auto st = Write(*cfg, R("config.yaml"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + R("config.yaml") + ": too many levels of symbolic links");
  EXPECT_EQ(Read(victim), "victim\n");
  EXPECT_TRUE(Temporaries(root_).empty());
}

TEST_F(InstallConfigTest, CopyFailuresLeaveNoTemporaryFile) {
  std::string dest_dir = dir_ + "/dest";
  ASSERT_EQ(::mkdir(dest_dir.c_str(), 0700), 0);
  // A fifo without a writer makes an ordinary blocking open for reading wait forever, so getting
  // an error back at all is part of this check.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A destination that is a folder with something in it: everything works up to the rename.
  ASSERT_EQ(::mkdir((dest_dir + "/busy").c_str(), 0700), 0);
  // Gives the folder content, so the last line of the test can tell that the failed rename took
  // nothing away.
  ASSERT_TRUE(base::WriteFileAtomic(dest_dir + "/busy/keep", "x", 0600));

  struct Case {
    // Just the beginning of the message is compared, because the rename case goes on with a
    // temporary name that cannot be known beforehand.
    std::string source, destination, want_prefix;
  };
  std::vector<Case> cases = {
      {dir_ + "/missing", dest_dir + "/a", "open " + dir_ + "/missing: no such file or directory"},
      {dir_, dest_dir + "/a", "source is not a regular file"},
      {fifo, dest_dir + "/a", "source is not a regular file"},
      {profile_, dir_ + "/nowhere/a", "open " + dir_ + "/nowhere: no such file or directory"},
      {profile_, dest_dir + "/busy", "rename " + dest_dir + "/.nimbrel-install-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.destination);
    auto st = copyPrivateFile(c.source, c.destination);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << st.error().Message();
    EXPECT_TRUE(Temporaries(dest_dir).empty());
    // Cases aimed at "a" must not leave a partial destination, whether they failed on the source
    // or later.
    EXPECT_FALSE(base::FileExists(dest_dir + "/a"));
  }
  EXPECT_EQ(Read(dest_dir + "/busy/keep"), "x");
}

// What the program's signal handler does while a file is being filled: the temporary goes, and
// the destination is neither created nor changed.
TEST_F(InstallConfigTest, SignalDuringAFileRemovesItsTemporary) {
  std::string dest = dir_ + "/kept";
  ASSERT_TRUE(base::WriteFileAtomic(dest, "old", 0600));
  // The callback gets the open temporary and its path, and its status decides whether the file
  // goes on to replace the destination.
  auto st = placePrivateFile(dest, [&](int fd, const std::string& tmpPath) -> base::Status {
    EXPECT_TRUE(base::WriteAll(fd, "half", tmpPath));
    // Exactly one temporary, in the destination's own folder; without this the empty list after
    // the handler would prove nothing.
    EXPECT_EQ(Temporaries(dir_).size(), 1u);
    removeTemporaryOnSignal();
    EXPECT_TRUE(Temporaries(dir_).empty());
    // Stands for the interrupted fill: with an error returned, the destination keeps its old
    // bytes.
    return base::New("interrupted");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(Read(dest), "old");
  // With nothing in flight the handler touches nothing.
  removeTemporaryOnSignal();
  EXPECT_EQ(Read(dest), "old");
}

TEST_F(InstallConfigTest, PrivateFilesReplaceWholeWithMode0600) {
  // Neither folder exists yet; writePrivateFile has to create both, each with mode 0700.
  std::string dest = dir_ + "/new/deeper/file";
  ASSERT_TRUE(writePrivateFile(dest, "one"));
  EXPECT_EQ(Mode(dir_ + "/new"), 0700u);
  EXPECT_EQ(Mode(dir_ + "/new/deeper"), 0700u);
  // Widened so that the second write shows the mode is set anew and not taken over from the file
  // being replaced.
  ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
  ASSERT_TRUE(writePrivateFile(dest, "two"));
  EXPECT_EQ(Read(dest), "two");
  EXPECT_EQ(Mode(dest), 0600u);
  // The source has mode 0644, yet the copy must be 0600: the source's mode does not travel with
  // its bytes.
  ASSERT_TRUE(copyPrivateFile(profile_, dest));
  EXPECT_EQ(Read(dest), Read(profile_));
  EXPECT_EQ(Mode(dest), 0600u);
  EXPECT_TRUE(Temporaries(dir_ + "/new/deeper").empty());
}

TEST_F(InstallConfigTest, ValidatePackageSourceAcceptsOnlyManagedSeedsWithoutFiles) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;  // "" accepted
  };
  // An empty edit leaves the seed as it is. The refusals cover a named policy, an imported profile
  // and a seed that fails to load, whose loading error is passed on unchanged.
  std::vector<Case> cases = {
      {"managed", {}, ""},
      {"managed with policy", [&](Config& c) { c.DevicePolicy.File = policy_; }, std::string(kMessageSeedPolicyFile)},
      {"imported",
       [&](Config& c) {
         c.Mihomo.ProfileMode = "imported";
         c.Mihomo.Profile = profile_;
       },
       std::string(kMessageSeedNotManaged)},
      {"does not load", [](Config& c) { c.Gateway.Mode = "bridge"; },
       "gateway.mode must be isolated_lan, same_lan, or same_wifi_dhcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed renders the edited configuration without validating it, which is how the unknown
    // gateway mode gets into a file at all.
    auto st = ValidatePackageSource(Seed(c.edit));
    // Acceptance becomes an empty string, so one comparison covers both outcomes and prints the
    // message when a seed is refused unexpectedly.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
}

TEST_F(InstallConfigTest, EnableDevicePolicyNamesAndCreatesTheDataPolicy) {
  Install(Seed());
  // An installed tree from before device policy: no policy named, no file.
  auto cfg = config::LoadEditable(R("config.yaml"));
  ASSERT_TRUE(cfg);
  cfg->DevicePolicy.File.clear();
  // Written with 0644 so that the 0600 expected afterwards can only come from the rewrite.
  ASSERT_TRUE(base::WriteFileAtomic(R("config.yaml"), config::Render(*cfg), 0644));
  ASSERT_EQ(::unlink(R("data/device-policy.json").c_str()), 0);

  ASSERT_TRUE(EnableDevicePolicy(R("config.yaml")));
  EXPECT_EQ(Read(R("data/device-policy.json")), kEmptyPolicy);
  EXPECT_EQ(Mode(R("data/device-policy.json")), 0640u);
  EXPECT_EQ(Mode(R("config.yaml")), 0600u);
  auto loaded = config::Load(R("config.yaml"));
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->DevicePolicy.File, R("data/device-policy.json"));
  // cfg still holds the configuration from before the call; with this one field set, its rendering
  // is the whole expected file.
  cfg->DevicePolicy.File = R("data/device-policy.json");
  EXPECT_EQ(Read(R("config.yaml")), config::Render(*cfg)) << "nothing but the policy file changes";
}

TEST_F(InstallConfigTest, EnableDevicePolicyLeavesAConfigThatNamesAPolicyAlone) {
  Install(Seed());
  std::string before = Read(R("config.yaml"));
  // A rewrite through a temporary and a rename would give a new inode even with identical bytes,
  // so the number is kept for comparison.
  struct stat st_before = Lstat(R("config.yaml"));
  ASSERT_TRUE(EnableDevicePolicy(R("config.yaml")));
  struct stat st_after = Lstat(R("config.yaml"));
  EXPECT_EQ(Read(R("config.yaml")), before);
  EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file must not be rewritten";
}

TEST_F(InstallConfigTest, EnableDevicePolicyRefusesALinkedDataFolder) {
  std::string home = dir_ + "/installed";
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(std::filesystem::create_directories(home));
  ASSERT_TRUE(std::filesystem::create_directories(victim));
  ASSERT_EQ(::symlink(victim.c_str(), (home + "/data").c_str()), 0);
  // Seed names no device policy, so the call has to create one in data and runs into the link
  // there.
  std::string text = Read(Seed());
  ASSERT_TRUE(base::WriteFileAtomic(home + "/config.yaml", text, 0600));

  auto st = EnableDevicePolicy(home + "/config.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + home + "/data: too many levels of symbolic links");
  EXPECT_TRUE(std::filesystem::is_empty(victim));
  // The refusal comes before the configuration is touched, so it still names no policy.
  EXPECT_EQ(Read(home + "/config.yaml"), text);
}

// A failure after the policy file is in place takes away only a file this run created: a policy
// file that was there before stays, same file, same bytes.
TEST_F(InstallConfigTest, EnableDevicePolicyFailureRemovesOnlyTheFileItCreated) {
  // Two points of failure, validation and the final write, each once with a policy file the run
  // creates and once with one that was there before.
  struct Case {
    std::string name;
    bool existing_policy;
    bool write_fails;
    std::string want;
  };
  std::vector<Case> cases = {
      {"validation, created", false, false,
       "tailscale.allowed_devices references unknown or inactive device \"laptop\""},
      {"validation, existing", true, false,
       "tailscale.allowed_devices references unknown or inactive device \"laptop\""},
      {"write, created", false, true, "too many levels of symbolic links"},
      {"write, existing", true, true, "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string home = dir_ + "/installed";
    std::filesystem::remove_all(home);
    ASSERT_TRUE(std::filesystem::create_directories(home + "/data"));
    auto cfg = config::LoadEditable(Seed());
    ASSERT_TRUE(cfg);
    if (!c.write_fails) {
      // Valid without device policy; refused once a policy without that device is named.
      cfg->Tailscale.Enabled = true;
      cfg->Tailscale.AllowedDevices = config::TextList{"laptop"};
    }
    std::string text = config::Render(*cfg);
    std::string configPath = home + "/config.yaml";
    if (c.write_fails) {
      // The configuration reached through a link: it loads, and the write refuses the link.
      std::string real = dir_ + "/real-config.yaml";
      ASSERT_TRUE(base::WriteFileAtomic(real, text, 0600));
      ASSERT_EQ(::symlink(real.c_str(), configPath.c_str()), 0);
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(configPath, text, 0600));
    }
    std::string policy = home + "/data/device-policy.json";
    std::string existing = Read(policy_);
    ino_t existing_ino = 0;
    if (c.existing_policy) {
      ASSERT_TRUE(base::WriteFileAtomic(policy, existing, 0640));
      existing_ino = Lstat(policy).st_ino;
    }

    auto st = EnableDevicePolicy(configPath);
    ASSERT_FALSE(st);
    // Searched for inside the message, since the write error also holds the path of this run's
    // folder.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    // Reading goes through the link in the write cases, so this also shows that the real file
    // behind it is unchanged.
    EXPECT_EQ(Read(configPath), text);
    if (c.existing_policy) {
      EXPECT_EQ(Read(policy), existing);
      EXPECT_EQ(Lstat(policy).st_ino, existing_ino);
    } else {
      EXPECT_FALSE(base::FileExists(policy));
    }
    EXPECT_TRUE(Temporaries(home).empty());
  }
}

}  // namespace
}  // namespace nimbrel::installconfig
