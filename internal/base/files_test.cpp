/*
 * Runs the file helpers against a real folder under /tmp, then the digest and random helpers on
 * their own. The fixture gives each file test a fresh folder and removes it afterwards, so
 * counting the folder's entries shows whether a temporary was left behind. The owner test needs
 * root and is skipped without it.
 */
#include "internal/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace nimbrel::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemp) {
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0640));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry after two writes: the target alone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  // The temporary cannot be created in a folder that is missing, and the write does not create the
  // folder.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/x", "a", 0600));
}

// Root rewrites a file that a user-level reader reaches through its group: the rewrite must leave it
// in that group.
TEST_F(FilesTest, ReplaceKeepsOwnerAndGroupOfTheReplacedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
  std::string path = dir_ + "/config.yaml";
  ASSERT_TRUE(ReplaceFileAtomic(path, "new", 0640));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);

  ASSERT_EQ(::chown(path.c_str(), 0, 4242), 0);
  // The old mode differs from the 0640 passed below, so the checks can tell the two sources apart:
  // owner and group come from the replaced file, the mode from the argument.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(*FileModeOr(path, 0600), 0644u);
  EXPECT_EQ(*FileModeOr(dir_ + "/absent", 0600), 0600u);
  ASSERT_TRUE(ReplaceFileAtomic(path, "rewritten", 0640));
  EXPECT_EQ(*ReadFile(path), "rewritten");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FilesTest, MissingFiles) {
  auto r = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  // The full text is compared because wrapping the sentinel must not show in it.
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_EQ(*ReadFileOptional(dir_ + "/nope"), "");
  // None of the three folders exists yet, so this goes through the recursion.
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700));
  EXPECT_TRUE(FileExists(dir_ + "/a/b/c"));
}

TEST(Digest, Sha256AndRandom) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 16 bytes give 32 characters; two equal draws by chance are too unlikely to matter.
  auto a = RandomHex(16), b = RandomHex(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ErrnoName(EADDRINUSE), "EADDRINUSE");
}

}  // namespace
}  // namespace nimbrel::base
