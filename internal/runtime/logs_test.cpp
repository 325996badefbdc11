// The runtime logs' bound, with writers that keep their appending descriptors across rotations as
// dnsmasq and the proxy core do.
#include "internal/runtime/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "internal/base/files.h"

namespace nimbrel::runtime {
namespace {

namespace fs = std::filesystem;

class RuntimeLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-logs-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    config::Config cfg = config::Default();
    cfg.Runtime.Dir = dir_;
    paths_ = NewPaths(cfg);
    fs::create_directories(paths_.LogDir);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opened as the gateway opens the children's logs: appending, kept for the child's life.
  int Writer(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    EXPECT_GE(fd, 0);
    return fd;
  }
  static void Line(int fd, const std::string& text) { ASSERT_TRUE(base::WriteAll(fd, text + "\n", "log")); }
  std::string Read(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

  std::string dir_;
  Paths paths_;
};

TEST_F(RuntimeLogs, WritersGoOnAfterEveryRotationAndOneGenerationIsKept) {
  constexpr int64_t cap = 4096;
  int dns = Writer(paths_.DNSMasqLog);
  int core = Writer(paths_.MihomoLog);
  int64_t largestFolder = 0;
  for (int i = 0; i < 2000; ++i) {
    Line(dns, "query[A] host" + std::to_string(i) + ".lan from 192.168.50.10");
    Line(core, "[TCP] 192.168.50.10:5000 --> example" + std::to_string(i) + ".com:443");
    if (i % 50 == 49) {
      ASSERT_TRUE(KeepRuntimeLogsBounded(paths_, cap));
      int64_t folder = 0;
      for (const auto& e : fs::directory_iterator(paths_.LogDir)) folder += int64_t(e.file_size());
      largestFolder = std::max(largestFolder, folder);
    }
  }
  ::close(dns);
  ::close(core);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.LogDir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"dnsmasq.log", "dnsmasq.log.1", "mihomo.log", "mihomo.log.1"}));
  // Each log stays within its cap plus what arrives between two checks, and so does the folder.
  EXPECT_LE(largestFolder, 4 * (cap + 50 * 64));
  // No line is cut, lost or doubled across the rotation: the rotated copy ends where the log begins.
  std::string across = ReadLogAcrossRotation(paths_.DNSMasqLog, 1 << 20);
  size_t prev = 0;
  for (int i = 1950; i < 2000; ++i) {
    std::string line = "query[A] host" + std::to_string(i) + ".lan from 192.168.50.10\n";
    size_t at = across.find(line);
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GE(at, prev) << i;
    EXPECT_EQ(across.find(line, at + 1), std::string::npos) << i;
    prev = at;
  }
  EXPECT_TRUE(ReadLogAcrossRotation(paths_.MihomoLog, 40).ends_with("example1999.com:443\n"));
  EXPECT_EQ(ReadLogAcrossRotation(paths_.MihomoLog, 40).size(), 40u);
}

TEST_F(RuntimeLogs, RotationEdges) {
  std::string log = paths_.DNSMasqLog;
  // A missing log, and one under its cap, are left alone.
  EXPECT_EQ(RotateLogIfOver(log, 10).value_or(true), false);
  ASSERT_TRUE(base::WriteFileAtomic(log, "short\n", 0640));
  EXPECT_EQ(RotateLogIfOver(log, 10).value_or(true), false);
  // A line still being written stays in the log; only whole lines are rotated.
  ASSERT_TRUE(base::WriteFileAtomic(log, "one\ntwo\nthr", 0640));
  EXPECT_EQ(RotateLogIfOver(log, 8).value_or(false), true);
  EXPECT_EQ(Read(RotatedLogPath(log)), "two\n");  // at most the cap's worth, whole lines
  EXPECT_EQ(Read(log), "thr");
  struct stat st{};
  ASSERT_EQ(::stat(RotatedLogPath(log).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A link at the log's path is refused and its target untouched.
  std::string target = dir_ + "/elsewhere";
  ASSERT_TRUE(base::WriteFileAtomic(target, std::string(100, 'x') + "\n", 0644));
  ::unlink(log.c_str());
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  EXPECT_FALSE(RotateLogIfOver(log, 10));
  EXPECT_EQ(Read(target).size(), 101u);
}

TEST_F(RuntimeLogs, OnlyTheNewestRestartArchivesStay) {
  for (const char* stamp : {"20261201T000000.000000000Z", "20261203T000000.000000000Z", "20261202T000000.000000000Z",
                            "20261204T000000.000000000Z", "20261205T000000.000000000Z"}) {
    ASSERT_TRUE(
        base::WriteFileAtomic(paths_.LogDir + "/mihomo-before-restart-" + std::string(stamp) + ".log", "x\n", 0644));
  }
  ASSERT_TRUE(KeepRuntimeLogsBounded(paths_, 1 << 20));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(paths_.LogDir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"mihomo-before-restart-20261203T000000.000000000Z.log",
                                          "mihomo-before-restart-20261204T000000.000000000Z.log",
                                          "mihomo-before-restart-20261205T000000.000000000Z.log"}));
}

}  // namespace
}  // namespace nimbrel::runtime
