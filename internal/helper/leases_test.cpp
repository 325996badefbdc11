// The two lease managers with scripted power settings and stop operations.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/helper/policy_leases.h"
#include "internal/helper/sleep_leases.h"

namespace nimbrel::helper {
namespace {

using namespace std::chrono_literals;

// A scripted power setting that stands in for the Mac's. A set counts in `sets` even when it
// fails, and a failing one returns before `disabled` changes, so tests can tell tries from
// effects. The mutex is there because the retry test calls in from the background.
struct FakePower {
  std::mutex mu;
  bool disabled = false;
  int sets = 0;
  int failSets = 0;  // the next n sets fail
  Result<bool> inspect(const Context&) {
    std::lock_guard lock(mu);
    return disabled;
  }
  Status set(const Context&, bool d) {
    std::lock_guard lock(mu);
    ++sets;
    if (failSets > 0) {
      --failSets;
      return base::New("set system sleep disabled=false: pmset failed");
    }
    disabled = d;
    return {};
  }
};

class SleepLeases : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sleep-leases-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    // The runtime folder below it is not created here; tests that plant a marker make it first.
    dir_ = ::mkdtemp(tmpl);
    marker_ = dir_ + "/runtime/sleep-prevention-owned";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call builds a new manager over the same marker path and the same power setting, which is
  // how a test plays a helper restart. The callbacks capture the fixture, so a manager must not
  // outlive it.
  std::unique_ptr<systemSleepLeaseManager> Manager() {
    return std::make_unique<systemSleepLeaseManager>(
        marker_, [this](const Context& c) { return power_.inspect(c); },
        [this](const Context& c, bool d) { return power_.set(c, d); });
  }
  bool MarkerExists() const { return base::FileExists(marker_); }

  std::string dir_, marker_;
  FakePower power_;
};

TEST_F(SleepLeases, CountedHoldsTurnSleepOffOnceAndBackOnAtTheLast) {
  auto m = Manager();
  ASSERT_TRUE(m->Acquire(base::Background()));
  EXPECT_TRUE(power_.disabled);
  EXPECT_TRUE(MarkerExists());
  struct stat st{};
  ASSERT_EQ(::stat(marker_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(m->Acquire(base::Background()));
  // The second hold only raises the count: one set so far, and still one after the first release.
  EXPECT_EQ(power_.sets, 1);
  ASSERT_TRUE(m->Release());
  EXPECT_EQ(power_.sets, 1);
  EXPECT_TRUE(power_.disabled);
  ASSERT_TRUE(m->Release());
  EXPECT_FALSE(power_.disabled);
  EXPECT_FALSE(MarkerExists());
  ASSERT_TRUE(m->Release());  // nothing held: no effect
  EXPECT_EQ(power_.sets, 2);
}

TEST_F(SleepLeases, SleepDisabledBySomeoneElseIsNeverTaken) {
  power_.disabled = true;
  auto m = Manager();
  EXPECT_EQ(m->Acquire(base::Background()).error().Message(), "system sleep is already disabled outside Nimbrel");
  EXPECT_EQ(power_.sets, 0);
  EXPECT_FALSE(MarkerExists());
  // Without a marker Reconcile has nothing to give back, so it succeeds and makes no set, although
  // sleep is disabled.
  EXPECT_TRUE(m->Reconcile(base::Background()));
  EXPECT_TRUE(power_.disabled);  // not ours: left alone
}

TEST_F(SleepLeases, AMarkerLeftByAnEarlierRunIsFinishedAtStartOrByTheRetry) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/runtime", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(marker_, "", 0600));
  power_.disabled = true;
  {
    auto m = Manager();
    ASSERT_TRUE(m->Reconcile(base::Background()));
    EXPECT_FALSE(power_.disabled);
    EXPECT_FALSE(MarkerExists());
  }
  ASSERT_TRUE(base::WriteFileAtomic(marker_, "", 0600));
  power_.disabled = true;
  // The direct Reconcile below uses up the first failure; the second is left for the retry, which
  // therefore has to try more than once.
  power_.failSets = 2;
  auto m = Manager();
  auto st = m->Reconcile(base::Background());
  EXPECT_EQ(st.error().Message(),
            "release stale Nimbrel sleep prevention: set system sleep disabled=false: pmset failed");
  ::testing::internal::CaptureStderr();
  retrySystemSleepRelease(base::Background(), *m, st.error());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr(" Nimbrel sleep prevention release pending; retrying in background: "
                                        "release stale Nimbrel sleep prevention: "));
  // The release ends in the background, so poll for up to 5 s (50 times 100 ms) and stop as soon
  // as the marker is gone.
  for (int i = 0; i < 50 && MarkerExists(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(MarkerExists());
  EXPECT_FALSE(power_.disabled);
  EXPECT_EQ(power_.sets, 4);  // one earlier release, two failures, one success
}

TEST_F(SleepLeases, AFailedGrantLeavesNothingBehind) {
  // The one set that Acquire makes fails, so the marker and the count must both be back where they
  // started.
  power_.failSets = 1;
  auto m = Manager();
  EXPECT_FALSE(m->Acquire(base::Background()));
  EXPECT_FALSE(MarkerExists());
  EXPECT_EQ(m->holders(), 0);
  // A link planted where the marker goes is not followed.
  ASSERT_TRUE(base::MkdirAll(dir_ + "/runtime", 0755));
  ::symlink("/etc/passwd", marker_.c_str());
  auto st = m->Reconcile(base::Background());
  EXPECT_TRUE(st);
  EXPECT_FALSE(MarkerExists());
}

config::Config WithRuntime(std::string dir) {
  config::Config c;
  c.Runtime.Dir = std::move(dir);
  return c;
}

// Folder "/r" gets two holds and "/other" one. The first release takes "/r" from 2 to 1 and calls
// no stop; the second takes it to 0 and calls the stop once, leaving "/other" alone.
TEST(PolicyLeases, TheLastHoldOfAFolderStopsItsCore) {
  std::vector<std::string> stopped;
  helperPolicyLeases m([&](const config::Config& c) {
    stopped.push_back(c.Runtime.Dir);
    return Status();
  });
  m.acquire(WithRuntime("/r"));
  m.acquire(WithRuntime("/r"));
  m.acquire(WithRuntime("/other"));
  m.release(WithRuntime("/r"));
  EXPECT_TRUE(stopped.empty());
  auto ran = m.run(WithRuntime("/r"), [] { return Result<controlapi::PolicyWorkspaceResponse>(controlapi::PolicyWorkspaceResponse{}); });
  EXPECT_TRUE(ran);
  // Folders are matched as plain strings: "/r/" finds no entry although "/r" is still held.
  EXPECT_EQ(m.run(WithRuntime("/r/"), [] { return Result<controlapi::PolicyWorkspaceResponse>(controlapi::PolicyWorkspaceResponse{}); })
                .error()
                .Message(),
            "policy workspace lease is disconnected");
  m.release(WithRuntime("/r"));
  EXPECT_EQ(stopped, std::vector<std::string>{"/r"});
  EXPECT_EQ(m.holders("/r"), 0);
  EXPECT_EQ(m.holders("/other"), 1);
}

// A stop that fails every time takes 20 ms and is followed by a 50 ms pause, so all 120 tries
// would last over 8 s. That leaves room to take the lock and add a hold in the middle.
TEST(PolicyLeases, RetriedStopsDoNotHoldTheActionLockAndYieldToANewHold) {
  std::atomic<int> attempts{0};
  helperPolicyLeases m(
      [&](const config::Config&) {
        ++attempts;
        std::this_thread::sleep_for(20ms);
        return Status(base::New("another gateway lifecycle operation is already running"));
      },
      50ms, 120);
  m.acquire(WithRuntime("/r"));
  // release blocks through its retries, so it gets its own thread; waiting for a second attempt
  // proves that the retry loop is under way.
  std::thread releasing([&] { m.release(WithRuntime("/r")); });
  while (attempts < 2) std::this_thread::sleep_for(1ms);
  // Another action gets the lock while the stop keeps failing (it would wait minutes otherwise).
  auto t0 = base::Clock::now();
  { auto lock = m.lockActions(); }
  // The wait should cover one 20 ms attempt at most, so 500 ms leaves slack for a slow machine yet
  // stays far below the full loop.
  EXPECT_LT(base::Clock::now() - t0, 500ms);
  // A new hold during a pause ends the retries; the prepared core stays.
  m.acquire(WithRuntime("/r"));
  // release returns at its check after the pause, so the count read next is final; 150 ms is long
  // enough for two more rounds to show up.
  releasing.join();
  int after = attempts;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(attempts, after);
  // Far fewer than 120 attempts shows that the new hold ended the loop, not the limit.
  EXPECT_LT(after, 10);
  EXPECT_EQ(m.holders("/r"), 1);
}

}  // namespace
}  // namespace nimbrel::helper
