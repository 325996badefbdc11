/*
 * Tests Monitor with scripted answers and a hand-moved clock, so ages and gaps are exact and
 * nothing has to sleep for them. Most tests call refresh directly and compare the encoded
 * snapshot. One uses a second thread to stop a read midway, one runs the loop with a fake wait,
 * and the last goes through the real client and a test service.
 */
#include "apps/desktop/trayactivity/activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/controlclient/control_service_test_util.h"
#include "internal/base/json.h"

namespace nimbrel::desktop::trayactivity {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = *base::ParseRFC3339("2026-03-01T10:00:00Z");

// Builds a usable answer unless connectionError is given, since empty text counts as no error. The
// sampler never looks at "devices", but the list must still come back in the traffic bytes.
std::string answer(base::Time sampledAt, int64_t up, int64_t down, std::string_view connectionError = "") {
  return "{\"schema_version\":1,\"sampled_at\":\"" + base::FormatRFC3339Nano(sampledAt) +
         "\",\"connection_error\":\"" + std::string(connectionError) +
         "\",\"gateway_rates\":{\"upload\":" + std::to_string(up) + ",\"download\":" + std::to_string(down) +
         "},\"devices\":[{\"ip\":\"192.168.1.20\"}]}";
}

// A service answering from a script (an empty entry is a failed read) under a clock the test moves.
struct Fixture {
  // Guards both the script and the clock. Neither callback calls the other, so the lock is never
  // taken twice by one thread.
  std::mutex mu;
  std::deque<std::optional<std::string>> answers;
  base::Time now = kStart;

  Read read() {
    // The lambda keeps a pointer to the fixture, so tests declare the Fixture before the Monitor
    // and it outlives it.
    return [this](const base::Context&) -> base::Result<std::string> {
      std::lock_guard lock(mu);
      // A poll beyond the script fails at once instead of blocking.
      if (answers.empty()) return base::New("no answer");
      auto a = answers.front();
      // Popped before the check, so a scripted failure uses up its entry like any other answer.
      answers.pop_front();
      if (!a) return base::New("connection refused");
      return *a;
    };
  }
  Now clock() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
  void push(std::optional<std::string> a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
  }
  void advance(base::Clock::duration d) {
    std::lock_guard lock(mu);
    now += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
};

// Without SetRunning(true), refresh returns before it calls the reader.
TEST(Sampler, StoppedItNeitherPollsNorShowsAnything) {
  Fixture f;
  Monitor m(f.read(), f.clock());
  f.push(answer(kStart, 1, 2));
  m.refresh(base::Background());
  EXPECT_EQ(EncodeSnapshot(m.Snapshot()), R"({"traffic":null,"history":null,"failed":false})");
  std::lock_guard lock(f.mu);
  // The answer is still queued, which proves that no read took place; the empty snapshot alone
  // would not.
  EXPECT_EQ(f.answers.size(), 1u);
}

TEST(Sampler, KeepsTheAnswerAsSentAndOnePointPerSample) {
  Fixture f;
  Monitor m(f.read(), f.clock());
  m.SetRunning(true);
  std::string first = answer(kStart, 10, 20);
  f.push(first);
  m.refresh(base::Background());
  EXPECT_EQ(EncodeSnapshot(m.Snapshot()),
            "{\"traffic\":" + first + ",\"history\":[{\"time\":" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStart.time_since_epoch()).count()) +
                ",\"upload\":10,\"download\":20}],\"failed\":false}");

  // The same sample again: still one point, but the newer answer replaces the traffic.
  std::string again = answer(kStart, 11, 21);
  // The sample time equals the stored one, so no point is added and the history keeps upload 10,
  // although the traffic now says 11.
  f.push(again);
  f.advance(1s);
  m.refresh(base::Background());
  Snapshot s = m.Snapshot();
  EXPECT_EQ(*s.traffic, again);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].upload, 10);

  // A sample 20 s after the last point restarts the history.
  f.advance(19s);
  f.push(answer(kStart + 20s, 5, 6));
  m.refresh(base::Background());
  s = m.Snapshot();
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].upload, 5);
}

TEST(Sampler, HistoryHoldsAtMostTheLastMinute) {
  Fixture f;
  Monitor m(f.read(), f.clock());
  m.SetRunning(true);
  // Samples fall at 0, 2, ... 78 s. At the last one the cutoff is 18 s and a point must be newer
  // than that, so those from 20 to 78 s remain, 30 in all. The clock moves along with the samples,
  // so none is stale or from the future.
  for (int i = 0; i < 40; ++i) {
    f.push(answer(f.now, i, i));
    m.refresh(base::Background());
    f.advance(2s);
  }
  // Takes back the loop's last step, so the clock stands at the newest sample's own time.
  f.advance(-2s);
  Snapshot s = m.Snapshot();
  ASSERT_GE(s.history.size(), 29u);
  ASSERT_LE(s.history.size(), 30u);
  int64_t newest = s.history.back().time;
  EXPECT_EQ(s.history.back().upload, 39);
  for (const Point& p : s.history) EXPECT_GT(p.time, newest - 60000);
}

TEST(Sampler, UnusableAnswersFailAndEmptyTheSnapshot) {
  struct Case {
    const char* name;
    // A function rather than a value, so each answer is built only when its case runs.
    std::function<std::optional<std::string>()> body;
  };
  // The last two cases lie just past the limits: 16 s old against 15 s allowed, and 1 s ahead of
  // the clock.
  const Case cases[] = {
      {"read failure", [] { return std::nullopt; }},
      {"not JSON", [] { return std::string("{"); }},
      {"schema 2", [] { return std::string(R"({"schema_version":2,"sampled_at":"2026-03-01T10:00:00Z"})"); }},
      {"no sample time", [] { return std::string(R"({"schema_version":1,"gateway_rates":{"upload":1,"download":1}})"); }},
      {"connection error", [] { return answer(kStart, 1, 1, "mihomo unreachable"); }},
      {"older than 15 s", [] { return answer(kStart - 16s, 1, 1); }},
      {"from the future", [] { return answer(kStart + 1s, 1, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Monitor m(f.read(), f.clock());
    m.SetRunning(true);
    // A good sample comes first, so the empty snapshot afterwards shows that the failure cleared
    // it, not that nothing was ever stored.
    f.push(answer(kStart, 1, 1));
    m.refresh(base::Background());
    ASSERT_EQ(m.Snapshot().history.size(), 1u);
    f.push(c.body());
    m.refresh(base::Background());
    EXPECT_EQ(EncodeSnapshot(m.Snapshot()), R"({"traffic":null,"history":null,"failed":true})");
    // The successful first poll left the count at 0, so one bad answer makes it exactly 1.
    EXPECT_EQ(m.failures(), 1);
  }
}

TEST(Sampler, AQuietServiceReadsAsFailedOnceItsSampleIsStale) {
  Fixture f;
  Monitor m(f.read(), f.clock());
  m.SetRunning(true);
  f.push(answer(kStart, 1, 1));
  m.refresh(base::Background());
  // No poll happens from here on, so the change comes from Snapshot's own age check: 15 s still
  // passes, 16 s does not.
  f.advance(15s);
  EXPECT_FALSE(m.Snapshot().failed);
  f.advance(1s);
  EXPECT_EQ(EncodeSnapshot(m.Snapshot()), R"({"traffic":null,"history":null,"failed":true})");
}

TEST(Sampler, StoppingDuringASlowReadCancelsAndDiscardsIt) {
  Fixture f;
  std::atomic<bool> reading{false};
  Monitor m(
      [&](const base::Context& ctx) -> base::Result<std::string> {
        // Tells the test thread that the read is under way. By then refresh has stored its cancel
        // function, so SetRunning(false) has something to cancel.
        reading = true;
        while (!ctx.Done()) std::this_thread::sleep_for(1ms);
        // The answer arrives anyway, as a late one would.
        return answer(kStart, 1, 1);
      },
      f.clock());
  m.SetRunning(true);
  std::thread poll([&] { m.refresh(base::Background()); });
  while (!reading) std::this_thread::sleep_for(1ms);
  // Cancels the context, which ends the reader's loop, and raises the generation. The valid answer
  // that follows must then be dropped.
  m.SetRunning(false);
  poll.join();
  EXPECT_EQ(EncodeSnapshot(m.Snapshot()), R"({"traffic":null,"history":null,"failed":false})");
  // A stopped poll is not a failure and must not lengthen the next delay.
  EXPECT_EQ(m.failures(), 0);
}

TEST(Sampler, PollsEveryTwoSecondsBackingOffOnFailures) {
  Fixture f;
  // The wait function has to exist before the Monitor that takes it, so it reaches the monitor
  // through this pointer, set after construction.
  Monitor* monitor = nullptr;
  std::vector<std::string> waits;
  base::CancelFunc stop;
  auto wait = [&](const base::Context&, base::Clock::duration d, pacing::Wake& wake) {
    wake.Take();
    // The loop's "no timer" delay is negative, which sets it apart from the real waits.
    waits.push_back(d < base::Clock::duration::zero()
                        ? "none"
                        : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    // Stopping during the seventh wait makes the next pass skip the read and ask for no timer. The
    // eighth wait then ends the loop.
    if (waits.size() == 7) monitor->SetRunning(false);
    if (waits.size() == 8) {
      stop();
      return pacing::WaitEnd::kDone;
    }
    return pacing::WaitEnd::kTimer;
  };
  Monitor m(f.read(), f.clock(), wait);
  monitor = &m;
  m.SetRunning(true);
  f.push(answer(kStart, 1, 1));
  // Five failures in a row, one more than the backoff needs to reach its cap, so 30 appears twice.
  for (int i = 0; i < 5; ++i) f.push(std::nullopt);
  // The clock has not moved, so a sample from kStart is still fresh. Its success resets the
  // failure count and the delay returns to 2 s.
  f.push(answer(kStart, 1, 1));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  stop = cancel;
  m.Run(ctx);
  EXPECT_EQ(waits, (std::vector<std::string>{"2", "4", "8", "16", "30", "30", "2", "none"}));
}

TEST(Sampler, ReadsTheRealServiceThroughTheClient) {
  testing::ControlService service;
  // Dated 1 s back because the real clock is used here, and a sample ahead of it would be refused.
  std::string body = answer(base::Now() - 1s, 7, 9);
  service.Start({{"GET", "/api/v1/device-traffic", [&](controlapi::ResponseWriter& w, controlapi::Request&) {
                    w.Header().Set("Content-Type", "application/json");
                    w.Write(body);
                  }}});
  controlclient::Client client(service.StoreDir());
  Monitor m([&](const base::Context& ctx) { return client.Read(ctx, "/api/v1/device-traffic", kReadLimit); },
            base::Now);
  m.SetRunning(true);
  m.refresh(base::Background());
  Snapshot s = m.Snapshot();
  ASSERT_TRUE(s.traffic);
  // The body must survive the HTTP trip and the client byte for byte, since the panel gets it
  // unparsed.
  EXPECT_EQ(*s.traffic, body);
  ASSERT_EQ(s.history.size(), 1u);
  EXPECT_EQ(s.history[0].download, 9);
}

}  // namespace
}  // namespace nimbrel::desktop::trayactivity
