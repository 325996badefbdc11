#include "internal/process/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/process/process_handle.h"

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    for (int pid : started_) {
      if (IsAlive(pid)) ::kill(pid, SIGKILL);
    }
    std::filesystem::remove_all(dir_);
  }
  int Start(const std::string& script) {
    auto pid = StartDetachedWithLog(dir_ + "/child.log", "sh", {"-c", script});
    EXPECT_TRUE(pid.ok()) << pid.error().Message();
    if (!pid.ok()) return 0;
    started_.push_back(*pid);
    return *pid;
  }
  // Waits until the process runs `program` (a shell has installed its traps and exec'd).
  static void WaitExec(int pid, const std::string& program) {
    for (int i = 0; i < 500; ++i) {
      std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.starts_with(program + std::string(1, '\0'))) return;
      std::this_thread::sleep_for(10ms);
    }
  }
  static bool WaitDead(int pid, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!IsAlive(pid)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return !IsAlive(pid);
  }
  // Waits until nothing holds the id any more, not even a zombie.
  static bool WaitCollected(int pid, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (::kill(pid, 0) == 0 && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return ::kill(pid, 0) != 0;
  }

  std::string dir_;
  std::vector<int> started_;
};

TEST_F(ChildTest, DetachedChildWritesItsLogInItsOwnGroup) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/child.log", "earlier run\n", 0644).ok());
  int pid = Start("echo out; echo err >&2");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitCollected(pid));  // reaped by the background task, no zombie left
  EXPECT_EQ(*base::ReadFile(dir_ + "/child.log"), "earlier run\nout\nerr\n");

  int sleeper = Start("exec sleep 30");
  EXPECT_EQ(::getpgid(sleeper), sleeper);
}

// A process that has exited keeps its id until its parent collects it; the gateway's children are
// adopted when the command that started them ends, and the adopter collects them at its own pace.
// Here the parent is this test, which collects only at the end: the stop must end once the process
// has exited, and leave it counted as gone.
TEST_F(ChildTest, AnExitedProcessNotYetCollectedIsGone) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(IsAlive(pid));
  EXPECT_TRUE(StopPID(pid, 3s).ok());
  EXPECT_EQ(::kill(pid, 0), 0) << "collected before the test could look";
  EXPECT_FALSE(IsAlive(pid));
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED), 0);
  EXPECT_EQ(info.si_status, SIGTERM);
}

TEST_F(ChildTest, StartFailsBeforeAnyProcessWhenTheLogCannotBeOpened) {
  auto missing_dir = StartDetachedWithLog(dir_ + "/missing/child.log", "sh", {"-c", "true"});
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().Message(),
            "open " + dir_ + "/missing/child.log: no such file or directory");

  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/link.log").c_str()), 0);
  EXPECT_FALSE(StartDetachedWithLog(dir_ + "/link.log", "sh", {"-c", "true"}).ok());
  EXPECT_FALSE(base::FileExists(target));

  EXPECT_FALSE(StartDetachedWithLog(dir_ + "/child.log", "nimbrel-no-such-program", {}).ok());
}

TEST_F(ChildTest, IsAlive) {
  EXPECT_FALSE(IsAlive(0));
  EXPECT_FALSE(IsAlive(-1));
  EXPECT_TRUE(IsAlive(::getpid()));
  EXPECT_TRUE(IsAlive(1));  // another user's process (or root's) still counts as alive
  int pid = Start("exit 0");
  EXPECT_TRUE(WaitDead(pid));
}

TEST_F(ChildTest, FingerprintIdentifiesOneProcess) {
  int a = Start("exec sleep 30");
  int b = Start("exec sleep 31");
  // The shell's own exec changes the command line: identities are taken of what then runs.
  WaitExec(a, "sleep");
  WaitExec(b, "sleep");
  auto fa = Fingerprint(a);
  ASSERT_TRUE(fa.ok()) << fa.error().Message();
  EXPECT_EQ(fa->size(), 64u);
  EXPECT_EQ(fa->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*Fingerprint(a), *fa);
  EXPECT_NE(*Fingerprint(b), *fa);

  EXPECT_TRUE(*MatchesFingerprint(a, *fa));
  EXPECT_FALSE(*MatchesFingerprint(b, *fa));
  EXPECT_TRUE(*MatchesFingerprint(a, "   "));  // blank: only liveness

  ::kill(a, SIGKILL);
  ASSERT_TRUE(WaitDead(a));
  EXPECT_EQ(*Fingerprint(a), "");
  EXPECT_FALSE(*MatchesFingerprint(a, *fa));
  EXPECT_FALSE(*MatchesFingerprint(a, ""));
  EXPECT_EQ(*Fingerprint(0), "");
}

// The fingerprint recorded right after a start is the one later checks compare with: a child whose
// command line is not yet in place would be recorded as "[sleep]" and read as a stranger afterwards.
TEST_F(ChildTest, AChildsCommandLineIsInPlaceWhenItsStartReturns) {
  for (int i = 0; i < 40; ++i) {
    auto pid = StartDetachedWithLog(dir_ + "/child.log", "sleep", {"30"});
    ASSERT_TRUE(pid.ok()) << pid.error().Message();
    started_.push_back(*pid);
    std::string cmdline = base::ReadFile("/proc/" + std::to_string(*pid) + "/cmdline").value_or("");
    ASSERT_EQ(cmdline, std::string("sleep\0" "30\0", 9)) << "start " << i;
    ::kill(*pid, SIGKILL);
  }
}

TEST_F(ChildTest, StopPIDEscalatesAfterTheGracePeriod) {
  int stubborn = Start("trap '' TERM; exec sleep 30");
  WaitExec(stubborn, "sleep");
  auto t0 = Clock::now();
  ASSERT_TRUE(StopPID(stubborn, 500ms).ok());
  EXPECT_GE(Clock::now() - t0, 500ms);
  EXPECT_TRUE(WaitDead(stubborn));

  int polite = Start("exec sleep 30");
  ASSERT_TRUE(StopPID(polite, 3s).ok());
  EXPECT_TRUE(WaitDead(polite, 1000ms));

  int immediate = Start("trap '' TERM; exec sleep 30");
  WaitExec(immediate, "sleep");
  ASSERT_TRUE(StopPID(immediate, 0s).ok());
  EXPECT_TRUE(WaitDead(immediate));

  EXPECT_TRUE(StopPID(0, 1s).ok());
  EXPECT_TRUE(StopPID(immediate, 1s).ok());  // already gone
}

TEST_F(ChildTest, StopPIDMatchingLeavesAStrangerAlone) {
  int pid = Start("exec sleep 30");
  WaitExec(pid, "sleep");
  auto fp = Fingerprint(pid);
  ASSERT_TRUE(fp.ok());
  std::string other_process = std::string(64, 'a');

  ASSERT_TRUE(StopPIDMatching(pid, other_process, 0s).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsAlive(pid));

  ASSERT_TRUE(StopPIDMatching(pid, *fp, 3s).ok());
  EXPECT_TRUE(WaitDead(pid));
}

// With no fingerprint there is nothing to tell our process from a stranger under the same id.
TEST_F(ChildTest, StopPIDMatchingWithoutAFingerprintSignalsNothing) {
  int pid = Start("exec sleep 30");
  for (const char* blank : {"", "  "}) {
    Status s = StopPIDMatching(pid, blank, 0s);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), fmt::format("pid {} has no recorded process fingerprint; not signalling it", pid));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsAlive(pid));
  EXPECT_TRUE(StopPIDMatching(0, "", 0s).ok());
}

// The process ignores the terminate signal and, on it, becomes another program under the same id:
// the kill signal at the end of the grace period must not reach what it has become.
TEST_F(ChildTest, StopPIDMatchingLooksAgainBeforeTheKillSignal) {
  // The terminate signal must not arrive before the shell has set its trap, or it simply ends.
  const std::string armed = dir_ + "/armed";
  int pid = Start("trap 'exec sleep 31' TERM; : >'" + armed + "'; while :; do sleep 0.02; done");
  for (int i = 0; i < 500 && !std::filesystem::exists(armed); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(armed));
  auto fp = Fingerprint(pid);
  ASSERT_TRUE(fp.ok() && !fp->empty());
  ASSERT_TRUE(StopPIDMatching(pid, *fp, 1s).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(IsAlive(pid)) << "the kill signal reached a process that no longer matched";
  std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  EXPECT_TRUE(cmdline.starts_with(std::string("sleep\0" "31", 8))) << cmdline;
}

TEST_F(ChildTest, RequireAlive) {
  int short_lived = Start("sleep 0.1");
  Status s = RequireAlive(short_lived, 3s);  // fails as soon as the exit is seen
  EXPECT_EQ(s.error().Message(), fmt::format("pid {} exited during startup", short_lived));

  int steady = Start("exec sleep 30");
  auto t0 = Clock::now();
  EXPECT_TRUE(RequireAlive(steady, 300ms).ok());
  EXPECT_GE(Clock::now() - t0, 300ms);
  EXPECT_TRUE(RequireAlive(0, 1s).ok());
}

TEST_F(ChildTest, RequireAliveOrReady) {
  int steady = Start("exec sleep 30");
  auto t0 = Clock::now();
  EXPECT_TRUE(RequireAliveOrReady(steady, 30s, [] { return true; }).ok());
  EXPECT_LT(Clock::now() - t0, 10s) << "a ready process passes without the rest of the window";
  EXPECT_TRUE(RequireAliveOrReady(steady, 100ms, [] { return false; }).ok()) << "alive when the window ends";

  int short_lived = Start("sleep 0.1");
  Status s = RequireAliveOrReady(short_lived, 30s, [] { return false; });
  EXPECT_EQ(s.error().Message(), fmt::format("pid {} exited during startup", short_lived));

  int dead = Start("exit 0");
  ASSERT_TRUE(WaitDead(dead));
  s = RequireAliveOrReady(dead, 1s, [] { return true; });
  EXPECT_EQ(s.error().Message(), fmt::format("pid {} exited during startup", dead)) << "ready counts only alive";
  EXPECT_TRUE(RequireAliveOrReady(0, 1s, [] { return false; }).ok());
}

#ifdef __linux__
// The identity read from /proc stands in for the lister's line, so it must be that line: a process
// whose text differed would be recorded under one fingerprint and checked under another by a
// program that takes the other path. Where /proc cannot say it exactly, ps itself is asked.
TEST_F(ChildTest, ProcIdentityIsWhatPsPrints) {
  auto ps = [](int pid) {
    std::string out;
    Exec exec{"/bin/ps", {"-ww", "-p", std::to_string(pid), "-o", "lstart=", "-o", "command="},
              {"LC_ALL=C"}, &out, nullptr};
    (void)RunExec(base::Background(), exec);
    std::istringstream fields(out);
    std::string joined, field;
    while (fields >> field) joined += (joined.empty() ? "" : " ") + field;
    return joined;
  };
  int execd = Start("exec sleep 30");
  WaitExec(execd, "sleep");
  int shell = Start("sleep 30; : an argument   with   blanks");
  struct Case {
    const char* name;
    int pid;
  } read_from_proc[] = {{"this test", ::getpid()}, {"init, another owner", 1}, {"exec'd child", execd},
                        {"shell", shell}};
  for (const auto& c : read_from_proc) {
    auto text = detail::ProcIdentityText(c.pid);
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, ps(c.pid)) << c.name;
  }

  int accented = Start("sleep 30; : caf\xc3\xa9");
  std::atomic<int> tid = 0;
  std::atomic<bool> stop = false;
  std::thread thread([&] {
    tid = static_cast<int>(::gettid());
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(detail::ProcIdentityText(accented).has_value()) << "ps escapes what is not printable";
  EXPECT_FALSE(detail::ProcIdentityText(tid).has_value()) << "a thread is no process to ps";
  EXPECT_FALSE(detail::ProcIdentityText(1 << 30).has_value());
  stop = true;
  thread.join();
}
#endif

}  // namespace
}  // namespace nimbrel::process
