/*
 * Calls run inside the test process, with string streams for the two outputs and a chosen user id,
 * and compares exit status and text. Each test gets a fresh temporary directory with two seed
 * configurations rendered from the shipped example, one with a managed profile and one with an
 * imported profile. The user id goes in through the process-wide effectiveUID, so the fixture has
 * to put the saved function back after each test.
 */
#include "cmd/nimbrel-install-config/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/config/file.h"
#include "internal/config/load.h"

namespace nimbrel::installcmd {
namespace {

// The usage as Go's flag package prints it: the five options, their help texts and defaults.
std::string Usage() {
  // Without the variable the path starts at the current directory. An unreadable file gives an
  // empty string, so the table test first asserts that the text is not empty.
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  return base::ReadFile(std::string(src ? src : ".") + "/cmd/nimbrel-install-config/testdata/usage.txt").value_or("");
}

struct Outcome {
  int code;
  std::string out, err;
};

// The working directory and effectiveUID belong to the whole process, so SetUp saves both and
// TearDown restores them whether or not the test touched them.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_uid_ = effectiveUID;
    // The lambda reads uid_ at each call, so a test can change the user between runs. It holds a
    // pointer to this fixture and must not stay installed after the fixture is gone.
    effectiveUID = [this] { return uid_; };
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/install-config-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* src = std::getenv("NIMBREL_SOURCE_DIR");
    auto cfg = config::LoadEditable(std::string(src ? src : ".") + "/examples/config.example.yaml");
    ASSERT_TRUE(cfg);
    cfg->DevicePolicy.File.clear();
    managed_ = dir_ + "/managed.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(managed_, config::Render(*cfg).value(), 0644));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/profile.yaml", "rules:\n  - MATCH,DIRECT\n", 0644));
    // The managed seed is already on disk, so changing the same object now makes a second seed
    // that differs only in profile mode and profile path.
    cfg->Mihomo.ProfileMode = "imported";
    cfg->Mihomo.Profile = dir_ + "/profile.yaml";
    imported_ = dir_ + "/imported.yaml";
    ASSERT_TRUE(base::WriteFileAtomic(imported_, config::Render(*cfg).value(), 0644));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    effectiveUID = saved_uid_;
    // Leave the temporary directory before deleting it, as a test may have made it the current
    // one.
    ASSERT_EQ(::chdir(cwd_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = run(args, out, err);
    return {code, out.str(), err.str()};
  }

  uid_t uid_ = 0;
  std::function<uid_t()> saved_uid_;
  std::string dir_, cwd_, managed_, imported_;
};

TEST_F(RunTest, RefusalsAndChecksBeforeAnyWork) {
  struct Case {
    std::string name;
    uid_t uid;
    std::vector<std::string> args;
    Outcome want;
  };
  std::string notManaged =
      "installer seed config must use a managed profile; import profiles after installation\n";
  ASSERT_FALSE(Usage().empty());
  // Several rows pin the order of checks. In "validate wins over enable" user 1000 passes both
  // switches with the imported seed and gets the managed-profile refusal, not the root message, so
  // validation ran before the root test.
  std::vector<Case> cases = {
      {"no source as root", 0, {"--root", "/nowhere"}, {1, "", "--source is required\n"}},
      {"empty source", 0, {"--source="}, {1, "", "--source is required\n"}},
      {"validate without root", 1000, {"--source", managed_, "--validate-package-source"},
       {0, "package source is self-contained\n", ""}},
      {"validate wins over enable", 1000, {"-source=" + imported_, "-enable-device-policy", "-validate-package-source"},
       {1, "", notManaged}},
      {"install without root", 1000, {"--source", managed_, "--root", dir_ + "/tree"},
       {1, "", "nimbrel-install-config must run as root\n"}},
      {"enable without root", 501, {"--source", managed_, "--enable-device-policy"},
       {1, "", "nimbrel-install-config must run as root\n"}},
      {"help", 1000, {"-h"}, {0, "", Usage()}},
      {"unknown option", 0, {"--source", managed_, "--force"},
       {2, "", "flag provided but not defined: -force\n" + Usage()}},
      {"switch given a word", 0, {"--validate-package-source=maybe"},
       {2, "", "invalid boolean value \"maybe\" for -validate-package-source: parse error\n" + Usage()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uid_ = c.uid;
    Outcome got = Run(c.args);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
  // The install row names this root but is refused for lack of root, so the directory must not
  // have been created.
  EXPECT_FALSE(base::FileExists(dir_ + "/tree"));
}

TEST_F(RunTest, InstallPrintsTheOutputPath) {
  std::string root = dir_ + "/tree";
  // Arguments after the first non-option are not options.
  Outcome got = Run({"--source", imported_, "--root", root, "stray", "--output", dir_ + "/elsewhere.yaml"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, root + "/config.yaml\n");
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(base::FileExists(dir_ + "/elsewhere.yaml"));
  auto cfg = config::Load(root + "/config.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The seed named profile.yaml in the test directory; the installed configuration must point at a
  // copy under the root instead.
  EXPECT_EQ(cfg->Mihomo.Profile, root + "/data/imported-profile.yaml");

  // The second install goes over the same root with an explicit output. Nothing in the test
  // creates the out directory beforehand, so the install has to.
  got = Run({"--source", managed_, "--root", root, "--output", dir_ + "/out/installed.yaml"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, dir_ + "/out/installed.yaml\n");
  EXPECT_TRUE(config::Load(dir_ + "/out/installed.yaml"));
}

TEST_F(RunTest, RelativeRootKeepsTheDefaultOutputRelative) {
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  Outcome got = Run({"--source", managed_, "--root", "./tree"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "tree/config.yaml\n");
  auto cfg = config::LoadRuntime(dir_ + "/tree/config.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The root was given relative to the working directory, yet the runtime directory must load as
  // an absolute path.
  EXPECT_EQ(cfg->Runtime.Dir, dir_ + "/tree/runtime");
}

TEST_F(RunTest, EnableDevicePolicyPrintsNothingAndIgnoresRootAndOutput) {
  ASSERT_EQ(Run({"--source", managed_, "--root", dir_ + "/tree"}).code, 0);
  std::string installed = dir_ + "/tree/config.yaml";
  // Enabling must leave this freshly installed configuration byte for byte as it was, so its
  // content is kept for comparison.
  std::string before = base::ReadFile(installed).value_or("");
  Outcome got = Run({"--source", installed, "--enable-device-policy", "--root", dir_ + "/other", "--output",
                     dir_ + "/other.yaml"});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(base::ReadFile(installed).value_or(""), before);
  EXPECT_FALSE(base::FileExists(dir_ + "/other"));
  EXPECT_FALSE(base::FileExists(dir_ + "/other.yaml"));

  got = Run({"--source", dir_ + "/missing.yaml", "--enable-device-policy"});
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out, "");
  // Only the file name is looked for, which leaves the wording of the read error free.
  EXPECT_NE(got.err.find("missing.yaml"), std::string::npos) << got.err;
}

}  // namespace
}  // namespace nimbrel::installcmd
