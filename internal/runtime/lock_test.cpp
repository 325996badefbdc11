/*
 * Exercises the lifecycle lock on real files: taking, releasing and probing it within one process,
 * between forked processes, and with unsuitable things at its path. The fixture gives each test
 * its own folder, whose runtime subfolder does not exist until a test or an acquisition creates
 * it. The process tests order their steps through pipes, so the parent goes on only once the child
 * has reported its lock or its first probe.
 */
#include "internal/runtime/lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nimbrel::runtime {
namespace {

namespace fs = std::filesystem;

class Lock : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time apart.
    dir_ = testing::TempDir() + "lock_test_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/runtime";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
  config::Config cfg_;
};

TEST_F(Lock, SecondAcquisitionInOneProcessIsBusy) {
  auto first = AcquireLifecycleLock(cfg_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Each acquisition opens the file anew, and flock treats separate opens as separate holders, so
  // the second conflicts with the first even inside one process.
  auto second = AcquireLifecycleLock(cfg_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), ErrLifecycleOperationInProgress()));
  EXPECT_EQ(second.error().Message(), "another gateway lifecycle operation is already running");
  EXPECT_TRUE(*LifecycleOperationInProgress(cfg_));

  EXPECT_TRUE(first->Release().ok());
  EXPECT_TRUE(first->Release().ok());  // a second release does nothing
  EXPECT_FALSE(*LifecycleOperationInProgress(cfg_));
  auto third = AcquireLifecycleLock(cfg_);
  EXPECT_TRUE(third.ok());

  struct stat st;
  ASSERT_EQ(::stat((cfg_.Runtime.Dir + "/.gateway-lifecycle.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Lock, ProbeWithoutLockFileCreatesNothing) {
  auto busy = LifecycleOperationInProgress(cfg_);
  ASSERT_TRUE(busy.ok());
  EXPECT_FALSE(*busy);
  EXPECT_FALSE(fs::exists(cfg_.Runtime.Dir));
}

// A link planted at the lock's name is neither followed to create its target nor locked through.
TEST_F(Lock, PlantedLinkAtLockPathIsRefused) {
  fs::create_directories(cfg_.Runtime.Dir);
  const std::string victim = dir_ + "/victim";
  const std::string lock_path = cfg_.Runtime.Dir + "/.gateway-lifecycle.lock";
  // The target does not exist yet, so an open with O_CREAT that followed the link would create it.
  // Further down the target does exist, and the link must be refused just the same.
  fs::create_symlink(victim, lock_path);
  auto lock = AcquireLifecycleLock(cfg_);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(),
            "open gateway lifecycle lock: open " + lock_path + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(victim)) << "the link's target was created";

  { std::ofstream(victim) << "x"; }
  EXPECT_FALSE(AcquireLifecycleLock(cfg_).ok());
  // A refused link is reported as an error, unlike a missing lock file, which answers false.
  auto busy = LifecycleOperationInProgress(cfg_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "open gateway lifecycle lock for inspection: open " + lock_path +
                                        ": too many levels of symbolic links");
}

TEST_F(Lock, DirectoryAtLockPath) {
  fs::create_directories(cfg_.Runtime.Dir + "/.gateway-lifecycle.lock");
  auto lock = AcquireLifecycleLock(cfg_);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().Message(),
            "open gateway lifecycle lock: open " + cfg_.Runtime.Dir + "/.gateway-lifecycle.lock: is a directory");
  // The probe opens read-only, which the system allows on a directory, so it gets as far as the
  // file type check. The acquisition asks for write access and already fails in the open.
  auto probe = LifecycleOperationInProgress(cfg_);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().Message(), "gateway lifecycle lock is not a regular file");
}

TEST_F(Lock, RuntimeFolderCannotBeCreated) {
  fs::create_directories(dir_);
  // A plain file in the folder's place makes the directory step fail before the lock file is
  // opened.
  std::FILE* f = std::fopen((dir_ + "/runtime").c_str(), "w");
  std::fclose(f);
  auto lock = AcquireLifecycleLock(cfg_);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(lock.error().Message().starts_with("prepare gateway lifecycle lock directory: ")) << lock.error().Message();
}

TEST_F(Lock, WithLifecycleLock) {
  bool ran = false;
  base::Status st = WithLifecycleLock(cfg_, [&]() -> base::Status {
    ran = true;
    EXPECT_TRUE(*LifecycleOperationInProgress(cfg_));
    // Nested lifecycle actions exclude each other too.
    EXPECT_TRUE(base::Is(WithLifecycleLock(cfg_, [] { return base::Status(); }).error(),
                         ErrLifecycleOperationInProgress()));
    return base::New("run failed");
  });
  EXPECT_TRUE(ran);
  // The release succeeded, so the joined error is run's alone.
  EXPECT_EQ(st.error().Message(), "run failed");
  EXPECT_FALSE(*LifecycleOperationInProgress(cfg_));

  auto held = AcquireLifecycleLock(cfg_);
  ASSERT_TRUE(held.ok());
  ran = false;
  st = WithLifecycleLock(cfg_, [&] {
    ran = true;
    return base::Status();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(base::Is(st.error(), ErrLifecycleOperationInProgress()));
}

// Blocks until the child writes one byte.
void WaitFor(int fd) {
  char c;
  ASSERT_EQ(::read(fd, &c, 1), 1);
}

TEST_F(Lock, ContentionBetweenProcesses) {
  ASSERT_TRUE(AcquireLifecycleLock(cfg_).ok());  // creates the file; released at once
  // The child reports its result through ready, then blocks on go, which keeps its lock held while
  // the parent checks for contention.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = AcquireLifecycleLock(cfg_);
    char c = lock.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // the system drops the lock with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = AcquireLifecycleLock(cfg_);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(base::Is(busy.error(), ErrLifecycleOperationInProgress()));
  EXPECT_TRUE(*LifecycleOperationInProgress(cfg_));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  // Only once the child has been reaped is its lock certain to be gone, so the checks below must
  // come after this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(*LifecycleOperationInProgress(cfg_));
  EXPECT_TRUE(AcquireLifecycleLock(cfg_).ok());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// Another process probing in a tight loop must never make an acquisition here fail as busy.
TEST_F(Lock, ProbesNeverMakeAnAcquisitionBusy) {
  ASSERT_TRUE(AcquireLifecycleLock(cfg_).ok());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool signalled = false;
    // Runs until the parent kills it. Exit code 2 marks a failed probe, and the single byte goes
    // out only after the first probe has worked.
    while (true) {
      auto probe = LifecycleOperationInProgress(cfg_);
      if (!probe.ok()) ::_exit(2);
      if (!signalled) {
        (void)!::write(ready[1], "x", 1);
        signalled = true;
      }
    }
  }
  WaitFor(ready[0]);
  int busy = 0;
  for (int i = 0; i < 2000; ++i) {
    auto lock = AcquireLifecycleLock(cfg_);
    if (!lock.ok()) {
      // Counting instead of asserting lets the loop reach the kill below; a fatal assertion would
      // return early and leave the child probing.
      ++busy;
      continue;
    }
    EXPECT_TRUE(lock->Release().ok());
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that stopped by itself with code 2 was not ended by the signal. Without this check a
  // busy count of 0 could come from a run with no probes in it.
  EXPECT_TRUE(WIFSIGNALED(status)) << "probe process failed";
  EXPECT_EQ(busy, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace nimbrel::runtime
