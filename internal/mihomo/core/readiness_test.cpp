/*
 * Exercises the stage loop with lambdas in place of a real process and probe, and the log scanners
 * against files in a temporary directory. RunStage supplies a fixed pid and a short stage, and
 * Payload digs the StartupError out of the returned status so that tests can check the reason and
 * cause apart from the full text. The timing tests use real sleeps, so their limits are chosen
 * with wide gaps between the competing deadlines.
 */
#include "internal/mihomo/core/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;
using base::Error;

// Short enough that a test which has to run into the limit costs about 300ms.
const StageSpec kShortStage{"API", 300ms, 250ms};

base::Status RunStage(const Probe& probe, const AliveFunc& alive, const base::Context& ctx = base::Background(),
                 const std::string& log = "") {
  return waitForReadiness(ctx, 42, kShortStage, probe, alive, log);
}

// The reference points into the error held by st, so the status must be kept in a variable while
// the result is used.
const StartupError& Payload(const base::Status& st) {
  const StartupError* p = base::As<StartupError>(st.error());
  if (!p) {
    // Static because a reference is returned; the test is marked failed but can go on without a
    // null dereference.
    static const StartupError kNone{"", "", {}, base::New(st.error().Message())};
    ADD_FAILURE() << "no StartupError in: " << st.error().Message();
    return kNone;
  }
  return *p;
}

TEST(Readiness, StageOutcomes) {
  auto alive = [](int) { return true; };
  auto dead = [](int) { return false; };
  auto ready = [](const base::Context&) { return std::pair<bool, Error>{true, {}}; };

  EXPECT_TRUE(RunStage(ready, alive));

  // The liveness check comes before the first probe, so ready is never called and the last probe
  // error is still empty, printed as "<nil>".
  base::Status gone = RunStage(ready, dead);
  EXPECT_EQ(Payload(gone).Reason, "process exited");
  EXPECT_EQ(Payload(gone).Err.Message(), "pid 42 exited before readiness; last probe: <nil>");

  base::Status failed = RunStage([](const base::Context&) { return std::pair<bool, Error>{true, base::New("boom")}; }, alive);
  EXPECT_EQ(Payload(failed).Reason, "failed");
  EXPECT_EQ(failed.error().Message().rfind("mihomo API readiness failed after ", 0), 0u) << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with(": boom"));

  // This probe never reports done, so its error is only remembered and shows up joined behind the
  // deadline error.
  base::Status slow = RunStage(
      [](const base::Context&) { return std::pair<bool, Error>{false, base::New("controller returned an empty version")}; },
      alive);
  EXPECT_EQ(Payload(slow).Reason, "timed out");
  EXPECT_EQ(Payload(slow).Err.Message(), "context deadline exceeded\ncontroller returned an empty version");
  // Only the leading 3 of the elapsed time is matched, because the loop ends at 300ms or slightly
  // later.
  EXPECT_TRUE(slow.error().Message().starts_with("mihomo API readiness timed out after 3")) << slow.error().Message();
  EXPECT_TRUE(slow.error().Message().ends_with("ms: context deadline exceeded\ncontroller returned an empty version"));

  // The first liveness check sees 0 and passes, the second sees 1 and fails, which places the
  // death between the start of the probe and its ready answer.
  std::atomic<int> calls = 0;
  base::Status dies_during = RunStage(ready, [&](int) { return calls++ == 0; });
  EXPECT_EQ(Payload(dies_during).Err.Message(), "pid 42 exited during readiness probe");
}

TEST(Readiness, ReadyAfterTheLimitCountsAsTimedOut) {
  auto late = [](const base::Context& ctx) {
    ctx.Sleep(1s);  // returns when the probe's own limit passes, by which time the stage is over too
    std::this_thread::sleep_for(100ms);
    return std::pair<bool, Error>{true, {}};
  };
  // The probe may take 1s but the stage only 200ms, so the sleep inside ends at about 200ms and
  // the ready answer arrives near 300ms, too late to count.
  base::Status st = waitForReadiness(base::Background(), 1, StageSpec{"TUN", 200ms, 1s}, late, [](int) { return true; }, "");
  EXPECT_EQ(Payload(st).Reason, "timed out");
}

TEST(Readiness, CallerCancellationIsReported) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelling after 50ms of a 10s stage leaves no doubt about which of the two ended it.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  base::Status st = waitForReadiness(ctx, 1, StageSpec{"TUN", 10s, 300ms},
                                     [](const base::Context&) { return std::pair<bool, Error>{false, {}}; },
                                     [](int) { return true; }, "");
  // Joined before the checks, since destroying a std::thread that is still joinable terminates the
  // program.
  t.join();
  EXPECT_EQ(Payload(st).Stage, "TUN");
  EXPECT_EQ(Payload(st).Reason, "canceled");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/nimbrel-readiness-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_ = dir_ + "/mihomo.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  void Write(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(log_, text, 0640)); }
  std::string dir_, log_;
};

TEST_F(LogTest, LastTellingLineIsAttachedAndCut) {
  // 24 bytes of prefix, 3000 of filler and a closing quote make 3025, well over the 2048 limit.
  std::string longline = "time=x level=fatal msg=\"" + std::string(3000, 'y') + "\"";
  // Three lines match and the last of them must win; the plain line behind it must not displace
  // it.
  Write("level=fatal first\nStart TUN listening error: old\n" + longline + "\nplain info line\n");
  Error e = attachStartupLog(base::New("cause"), log_);
  EXPECT_EQ(e.Message(), "cause; startup log: " + longline.substr(0, 2048));
  EXPECT_EQ(attachStartupLog(base::New("cause"), dir_ + "/missing").Message(), "cause");

  // The marker occurs twice with an unrelated line between, and the later text has spaces on both
  // sides, so this covers both the choice of line and the trimming.
  Write("Start TUN listening error: first\ninfo\nStart TUN listening error:  add route: 198.18.0.1/30: exists \n");
  EXPECT_EQ(tunStartupError(log_), "add route: 198.18.0.1/30: exists");
  EXPECT_EQ(tunStartupError(dir_ + "/missing"), "");
  EXPECT_EQ(ipv6PacketStartupError("Listener nimbrel-ipv6 listen err: bind: in use\nready"), "bind: in use");
  EXPECT_EQ(ipv6PacketStartupError("nothing here"), "");
}

TEST(Readiness, RouteHint) {
  auto owned = [](const base::Context&, const std::string& addr) -> base::Result<std::pair<std::string, std::string>> {
    EXPECT_EQ(addr, "198.18.0.1") << "the address as written, not the network";
    return std::pair<std::string, std::string>{"utun4", ""};
  };
  auto via = [](const base::Context&, const std::string&) -> base::Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{"en0", "192.168.1.1"};
  };
  // A failed lookup must leave the detail as it was and not replace it with the lookup's own
  // error.
  auto none = [](const base::Context&, const std::string&) -> base::Result<std::pair<std::string, std::string>> {
    return base::New("route: not in table");
  };
  const std::string detail = "configure tun interface: add route: 198.18.0.1/30: file exists";
  EXPECT_EQ(enrichTUNRouteError(base::Background(), detail, owned), detail + "; existing route selects utun4");
  EXPECT_EQ(enrichTUNRouteError(base::Background(), detail, via),
            detail + "; existing route selects en0 via 192.168.1.1");
  EXPECT_EQ(enrichTUNRouteError(base::Background(), detail, none), detail);
  // One input for each early return: no marker, no colon after the destination, and a destination
  // that does not parse. Had the lookup run, utun4 would appear in the result.
  for (std::string unchanged : {"no hint here", "add route: 198.18.0.1/30 without colon", "add route: nonsense: x"}) {
    EXPECT_EQ(enrichTUNRouteError(base::Background(), unchanged, owned), unchanged);
  }
}

}  // namespace
}  // namespace nimbrel::mihomo
