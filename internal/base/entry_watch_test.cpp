#include "internal/base/entry_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace nimbrel::base {
namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::trunc) << data; }

class EntryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-watch-XXXXXX";
    top_ = mkdtemp(tmpl);
    dir_ = top_ + "/store";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(top_); }
  std::string top_, dir_;
};

// Each step changes the folder as another program might, then looks once: what touched the
// entry's name must be told, what touched only its neighbours must not, and a look after a told
// change starts afresh.
TEST_F(EntryWatchTest, TellsWhatTouchedTheEntryAndNothingElse) {
  auto watch = EntryWatch::Open(dir_, "prefs.json");
  ASSERT_NE(watch, nullptr);
  const std::string entry = dir_ + "/prefs.json";
  struct Step {
    const char* what;
    std::function<void()> act;
    bool changed;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"another entry written", [&] { Put(dir_ + "/other.json", "x"); }, false},
      {"a name that begins alike", [&] { Put(entry + ".bak", "x"); }, false},
      {"created", [&] { Put(entry, "one"); }, true},
      {"looked at again with nothing new", [] {}, false},
      {"read", [&] { std::ifstream(entry).get(); }, false},
      {"rewritten in place", [&] { Put(entry, "two"); }, true},
      {"mode changed", [&] { fs::permissions(entry, fs::perms::owner_read); }, true},
      {"replaced by a rename", [&] { Put(dir_ + "/tmp", "three"); fs::rename(dir_ + "/tmp", entry); }, true},
      {"renamed away", [&] { fs::rename(entry, dir_ + "/gone"); }, true},
      {"removed elsewhere", [&] { fs::remove(dir_ + "/gone"); }, false},
      {"created again and removed", [&] { Put(entry, "four"); fs::remove(entry); }, true},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(watch->MaybeChanged(), s.changed) << s.what;
  }

  // The folder itself moved: the watch speaks for the path no more, for good.
  fs::rename(dir_, top_ + "/moved");
  fs::create_directory(dir_);
  EXPECT_TRUE(watch->MaybeChanged());
  EXPECT_TRUE(watch->MaybeChanged());
  EXPECT_TRUE(watch->MaybeChanged());
}

TEST_F(EntryWatchTest, NoWatchOfAFolderThatIsNotThere) {
  EXPECT_EQ(EntryWatch::Open(top_ + "/missing", "prefs.json"), nullptr);
  Put(top_ + "/file", "x");
  EXPECT_EQ(EntryWatch::Open(top_ + "/file", "prefs.json"), nullptr);
}

}  // namespace
}  // namespace nimbrel::base
