/*
 * Exercises the no-follow file calls against a real temporary directory that each test gets fresh
 * and loses again in teardown. The tests first write ordinary files, then put symbolic links or
 * wrong file types where a path is expected and check that the call fails. Error texts are
 * compared in full, so a change of wording in the library shows up here.
 */
#include "internal/base/nofollow_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace nimbrel::base {
namespace {

class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/nofollow-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(NoFollowTest, WritesAndTruncatesRegularFiles) {
  std::string path = dir_ + "/a.conf";
  ASSERT_TRUE(WriteFileNoFollow(path, "first version\n", 0640).ok());
  // Shorter than the first text, so leftover bytes would show if the old content were not dropped.
  ASSERT_TRUE(WriteFileNoFollow(path, "short\n", 0640).ok());
  EXPECT_EQ(*ReadFile(path), "short\n");
  ASSERT_TRUE(TruncateFileNoFollow(path, 0640).ok());
  EXPECT_EQ(*ReadFile(path), "");
}

TEST_F(NoFollowTest, RefusesAPlantedLinkAndLeavesItsTargetAlone) {
  std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileNoFollow(victim, "precious\n", 0600).ok());
  std::string link = dir_ + "/dnsmasq.log";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  Status w = WriteFileNoFollow(link, "overwritten", 0640);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "open " + link + ": too many levels of symbolic links");
  EXPECT_FALSE(TruncateFileNoFollow(link, 0640).ok());
  // Proves the refusal came before any truncation, for both calls above.
  EXPECT_EQ(*ReadFile(victim), "precious\n");
}

TEST_F(NoFollowTest, MakeDirCreatesOnceAndRefusesWhatWasPlanted) {
  std::string logs = dir_ + "/logs";
  for (int i = 0; i < 2; ++i) {  // created, then found
    auto fd = MakeDirNoFollow(logs, 0750);
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    struct stat st {};
    ASSERT_EQ(::fstat(*fd, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::close(*fd);
  }

  std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  std::string link = dir_ + "/prepared";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  std::string file = dir_ + "/file";
  ASSERT_TRUE(WriteFileNoFollow(file, "", 0600).ok());
  struct Case {
    std::string path, error;
  } cases[] = {
      {link, "open " + link + ": too many levels of symbolic links"},
      {file, "open " + file + ": not a directory"},
      {dir_ + "/missing/x", "open " + dir_ + "/missing: no such file or directory"},
  };
  // In the last case the error names the missing parent, not the entry to be made.
  for (const auto& c : cases) {
    auto fd = MakeDirNoFollow(c.path, 0700);
    ASSERT_FALSE(fd.ok()) << c.path;
    EXPECT_EQ(fd.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace nimbrel::base
