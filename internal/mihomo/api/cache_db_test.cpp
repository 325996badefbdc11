/*
 * Checks the reader against images made by the writer, first whole and then damaged, and the file
 * functions against real files and locks. Most tests build an image from Selected, read the bucket
 * back and compare the entries directly. The damage tests rely on the writer's exact page order,
 * so a change in how it places pages also changes the offsets used here.
 */
#include "internal/mihomo/api/cache_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The zero-padded numbers make the generated order the same as key order for up to 10000 entries.
// The reader returns key order, so tests can compare without sorting.
std::vector<CacheEntry> Selected(size_t n, size_t value_size = 8) {
  std::vector<CacheEntry> out;
  for (size_t i = 0; i < n; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "device/d%04zu/default", i);
    out.push_back({key, std::string(value_size, static_cast<char>('a' + i % 26)), false});
  }
  return out;
}

TEST(CacheDB, ReadsBackWhatTheWriterStoredInEveryLayout) {
  // The options and sizes steer the writer into its different branches. A limit of 7 splits 100
  // entries into 15 leaves under a branch, three 5000-byte values need a leaf of 15 pages at 1024
  // bytes, and the even txid 8 puts the newer meta on page 0.
  struct Case {
    const char* name;
    CacheImageOptions options;
    size_t entries;
    size_t value_size;
  } cases[] = {
      {"inline bucket", {}, 3, 8},
      {"own leaf page", {.inline_small_buckets = false}, 3, 8},
      {"branch over leaves", {.max_leaf_entries = 7}, 100, 8},
      {"small pages with overflow", {.page_size = 1024}, 200, 40},
      {"large pages", {.page_size = 16384, .max_leaf_entries = 50}, 500, 16},
      {"values larger than a page", {.page_size = 1024}, 3, 5000},
      {"newer meta on page 0", {.txid = 8}, 5, 8},
      {"empty bucket", {}, 0, 8},
  };
  for (const auto& c : cases) {
    auto entries = Selected(c.entries, c.value_size);
    // The second bucket sorts before "selected", so the lookup has to pass an entry that does not
    // match.
    std::string image = BuildCacheImage({{"fakeip", {{"1.2.3.4", "x", false}}}, {"selected", entries}}, c.options);
    auto got = ReadCacheImageBucket(image, "selected");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(got->has_value()) << c.name;
    EXPECT_EQ(**got, entries) << c.name;
  }
}

TEST(CacheDB, MissingBucketAndNestedBuckets) {
  std::string image = BuildCacheImage({{"other", {{"k", "v", false}}}});
  auto none = ReadCacheImageBucket(image, "selected");
  // An absent bucket is a successful read without a value, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A key that names a nested bucket carries no value and is reported as a bucket.
  image = BuildCacheImage({{"selected", {{"device/a/default", "P", false}, {"device/b", "", true}}}});
  auto got = ReadCacheImageBucket(image, "selected");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, (std::vector<CacheEntry>{{"device/a/default", "P", false}, {"device/b", "", true}}));
}

TEST(CacheDB, FallsBackToTheOtherMetaPageWhenOneIsDamaged) {
  // The odd txid puts the newer meta, 5, on page 1 and leaves 4 on page 0. Both name the same
  // root, so falling back gives the same entries.
  std::string image = BuildCacheImage({{"selected", Selected(2)}}, {.txid = 5});
  std::string damaged = image;
  // 16 skips the page header, and byte 20 of the meta lies in the root id, within the 56 bytes the
  // checksum covers.
  damaged[4096 + 16 + 20] ^= 0x5a;  // the newer meta (page 1) no longer matches its checksum
  auto got = ReadCacheImageBucket(damaged, "selected");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, Selected(2));
  damaged[16 + 20] ^= 0x5a;  // both damaged
  auto bad = ReadCacheImageBucket(damaged, "selected");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid database"));
}

TEST(CacheDB, DamagedFilesGiveErrorsNotCrashes) {
  std::string image = BuildCacheImage({{"selected", Selected(60)}}, {.page_size = 1024, .max_leaf_entries = 10});
  // The short cuts leave no complete meta page. From 100 bytes on the first meta is readable but
  // the root, page 10, is not: losing just the last byte makes that page incomplete.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{100}, size_t{1024}, size_t{2048}, size_t{4000}, image.size() - 1}) {
    EXPECT_FALSE(ReadCacheImageBucket(std::string_view(image).substr(0, cut), "selected").ok()) << cut;
  }
  // Flip every byte of the data pages one at a time: whatever the reader makes of it, it stays in bounds.
  for (size_t i = 3 * 1024; i < image.size(); i += 7) {
    // The loop starts after the reserved pages, so the metas stay valid and the damage reaches the
    // tree code. Its step of 7 shares no factor with the 16-byte elements, so the flips move
    // through different fields.
    std::string bent = image;
    bent[i] = static_cast<char>(~bent[i]);
    (void)ReadCacheImageBucket(bent, "selected");
  }
  // A branch that points back at itself is caught. Six leaves fill pages 3 to 8, the branch is page 9.
  std::string loop = image;
  uint64_t self = 9;
  ASSERT_EQ(loop[9 * 1024 + 8], 0x01);  // branch page
  // Past the page header, byte 8 of the first branch element is the child's page id.
  std::memcpy(loop.data() + 9 * 1024 + 16 + 8, &self, sizeof self);
  auto got = ReadCacheImageBucket(loop, "selected");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("reached twice"));
}

// Gives each test its own folder, named by process and test so that parallel runs do not share
// files.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cache-db-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cache.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(CacheFileTest, ReadsAFileWithoutChangingIt) {
  std::string image = BuildCacheImage({{"selected", Selected(4)}});
  ASSERT_TRUE(WriteCacheFile(path_, image).ok());
  auto got = ReadCacheFileBucket(path_, "selected", 50ms);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(**got, Selected(4));
  EXPECT_EQ(*base::ReadFile(path_), image);
}

TEST_F(CacheFileTest, MissingEmptyAndLockedFiles) {
  auto missing = ReadCacheFileBucket(path_, "selected", 50ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error())) << missing.error().Message();

  ASSERT_TRUE(base::WriteFileAtomic(path_, "", 0600).ok());
  EXPECT_FALSE(ReadCacheFileBucket(path_, "selected", 50ms).ok());

  ASSERT_TRUE(WriteCacheFile(path_, BuildCacheImage({{"selected", Selected(1)}})).ok());
  // A flock belongs to the open file, so this second open conflicts with the reader's even within
  // one process.
  int holder = ::open(path_.c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  auto locked = ReadCacheFileBucket(path_, "selected", 50ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(locked.ok());
  EXPECT_THAT(locked.error().Message(), HasSubstr("timeout"));
  // The reader must use up its whole wait before giving up.
  EXPECT_GE(waited, 50ms);
  // A shared holder (another reader) does not block.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  EXPECT_TRUE(ReadCacheFileBucket(path_, "selected", 50ms).ok());
  ::close(holder);
}

// Regenerates the fuzz seeds: NIMBREL_WRITE_FUZZ_SEEDS=<folder> cache_db tests.
TEST(CacheDB, WriteFuzzSeeds) {
  const char* dir = std::getenv("NIMBREL_WRITE_FUZZ_SEEDS");
  if (!dir) GTEST_SKIP() << "seeds are only written on request";
  ASSERT_TRUE(WriteCacheFile(std::string(dir) + "/inline", BuildCacheImage({{"selected", Selected(3)}}, {.page_size = 512})).ok());
  // Twelve entries at four per leaf give three leaves under a branch.
  ASSERT_TRUE(WriteCacheFile(std::string(dir) + "/branch",
                             BuildCacheImage({{"selected", Selected(12)}}, {.page_size = 512, .max_leaf_entries = 4})).ok());
  // Two 700-byte values make a leaf of 1488 bytes, three pages of 512. With inlining off, the
  // empty bucket gets a page of its own too.
  ASSERT_TRUE(WriteCacheFile(std::string(dir) + "/overflow", BuildCacheImage({{"a", {}}, {"selected", Selected(2, 700)}},
                                                                             {.page_size = 512, .inline_small_buckets = false})).ok());
}

}  // namespace
}  // namespace nimbrel::mihomo
