/*
 * Checks the status rules on literal JSON records, then the Monitor with scripted reads and a fake
 * clock, and finally with an HTTP control service and its client. Script stands in for the reader
 * and FakeClock for the wait function, so a whole polling run finishes without sleeping and its
 * requested delays can be compared as text. Tests that call Refresh directly inspect interval()
 * instead of running the loop. Script and FakeClock hand out callables that point back to
 * themselves, so both are declared before the Monitor that uses them.
 */
#include "apps/desktop/menustatus/status.h"

#include <gtest/gtest.h>

#include <deque>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/controlclient/control_service_test_util.h"

namespace nimbrel::desktop::menustatus {
namespace {

using base::Json;
using namespace std::chrono_literals;

// For records that are expected to decode: the EXPECT lines report a failure but do not stop the
// dereferences after them.
Status decode(std::string_view text) {
  auto j = base::DecodeStrict(text);
  EXPECT_TRUE(j.ok()) << text;
  auto s = DecodeStatus(*j);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return *s;
}

TEST(StatusRules, IndicatorAndQuitPermission) {
  struct Case {
    const char* name;
    const char* record;
    const char* indicator;
    bool canQuit;
  };
  // Most records set only the fields that decide the case; the rest keep their empty defaults. A
  // bare {"gateway":"stopped"} may quit, so each added field that flips canQuit is the cause of
  // the refusal.
  const Case cases[] = {
      {"all stopped", R"({"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":"unloaded"})", "stopped",
       true},
      {"presentation stopped", R"({"presentation":{"state":"stopped","busy":false},"gateway":"stopped"})", "stopped",
       true},
      {"busy", R"({"presentation":{"state":"stopped","busy":true},"gateway":"stopped"})", "stopped", false},
      {"paused is unknown", R"({"presentation":{"state":"paused"},"gateway":"stopped"})", "unknown", false},
      {"reloading whatever the gateway says", R"({"presentation":{"state":"reloading"},"gateway":"stopped"})",
       "reloading", false},
      {"rolling back", R"({"presentation":{"state":"rolling_back"},"gateway":"running"})", "rolling_back", false},
      {"anchor still loaded", R"({"gateway":"stopped","pf_anchor":"loaded"})", "stopped", false},
      {"dhcp running", R"({"gateway":"stopped","dhcp":"running"})", "stopped", false},
      {"core running with detail", R"({"gateway":"stopped","mihomo":"running, pid 4"})", "stopped", false},
      {"settled recovery", R"({"gateway":"stopped","recovery_required":true,"recovery_stage":"prepared"})", "stopped",
       true},
      {"pending recovery",
       R"({"gateway":"stopped","recovery_required":true,"recovery_stage":"router_dhcp_disabled_confirmed"})",
       "recovery", false},
      {"recovery without a stage", R"({"gateway":"running","recovery_required":true})", "recovery", false},
      {"stopped wins over a failed take-over", R"({"gateway":"stopped","ipv4_takeover":"failed"})", "stopped", true},
      {"running with a failed IPv6 take-over", R"({"gateway":"running","ipv6_takeover":"failed"})", "degraded", false},
      {"degraded", R"({"gateway":"degraded"})", "degraded", false},
      {"running", R"({"gateway":"running"})", "running", false},
      {"something else", R"({"gateway":"starting"})", "unreachable", false},
      {"other presentation state wins", R"({"presentation":{"state":"running"},"gateway":"stopped"})", "running",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // decode() does not check schema_version, which is why these records can omit it; Refresh is
    // what requires 1.
    Status s = decode(c.record);
    EXPECT_EQ(s.Indicator(), c.indicator);
    EXPECT_EQ(s.CanQuit(), c.canQuit);
  }
}

TEST(StatusRules, DecodingKeepsTheTrayKeysAndRefusesWrongTypes) {
  Status s = decode(R"({"schema_version":1,"gateway":"running","client_count":3,"warnings":["w"],
    "mihomo_error":"ignored","sleep_prevention":{"enabled":true,"active":false},"ui_preferences":{"language":"en"}})");
  Json j = ToJson(s);
  EXPECT_EQ(j["client_count"], 3);
  EXPECT_EQ(j["warnings"], Json::array({"w"}));
  EXPECT_EQ(j["ui_preferences"]["language"], "en");
  EXPECT_EQ(j["sleep_prevention"], (Json{{"enabled", true}, {"active", false}}));
  // An unknown key is dropped on decoding and so cannot reappear, and an optional that was never
  // set produces no key.
  EXPECT_FALSE(j.contains("mihomo_error"));
  EXPECT_FALSE(j.contains("recovery_stage"));

  // One refusal for each kind of mismatch: a number for text, text for a bool, text for an array,
  // an array as the record itself, and a wrong type inside the nested presentation.
  for (const char* bad : {R"({"gateway":1})", R"({"drift":"yes"})", R"({"warnings":"w"})", R"([])",
                          R"({"presentation":{"busy":"no"}})"}) {
    EXPECT_FALSE(DecodeStatus(*base::DecodeStrict(bad)).ok()) << bad;
  }
}

// A reader that answers from a script, one entry per call; an empty entry is a failed read.
struct Script {
  std::mutex mu;
  std::deque<std::optional<std::string>> answers;
  // The answer repeated once `answers` runs out. It starts empty, so a script without entries
  // fails from the first call.
  std::optional<std::string> last;
  int calls = 0;

  // The returned reader keeps a pointer to this Script, which must outlive the Monitor that holds
  // it.
  Reader reader() {
    return [this](const base::Context&) -> base::Result<Status> {
      std::lock_guard lock(mu);
      ++calls;
      if (!answers.empty()) {
        // An empty entry is remembered too, so a single std::nullopt makes each later read fail
        // until new answers are set.
        last = answers.front();
        answers.pop_front();
      }
      if (!last) return base::New("connection refused");
      auto j = base::DecodeStrict(*last);
      if (!j.ok()) return j.error();
      return DecodeStatus(*j);
    };
  }
};

constexpr const char* kStopped = R"({"schema_version":1,"gateway":"stopped"})";
constexpr const char* kRunning = R"({"schema_version":1,"gateway":"running"})";
// The gateway says "stopped" while the presentation is busy, so the 1 s cadence in these tests
// comes from the busy flag alone.
constexpr const char* kBusy = R"({"schema_version":1,"presentation":{"state":"starting","busy":true},"gateway":"stopped"})";

TEST(Monitor, StartsConnectingAndCountsEveryChange) {
  Script script;
  std::vector<Snapshot> published;
  Monitor m(script.reader(), [&](const Snapshot& s) { published.push_back(s); });
  Snapshot first = m.Snapshot();
  EXPECT_EQ(first.indicator, "connecting");
  EXPECT_EQ(first.sequence, 0u);
  EXPECT_FALSE(first.status);

  // In order: a good record, an unsupported schema version, a record with neither gateway nor
  // state, a failed read, and a recovery. The middle three must look the same to the host.
  script.answers = {kStopped, R"({"schema_version":2,"gateway":"stopped"})", R"({"schema_version":1})",
                    std::nullopt, kRunning};
  const struct {
    const char* indicator;
    bool status;
    bool canQuit;
  } want[] = {{"stopped", true, true}, {"unreachable", false, false}, {"unreachable", false, false},
              {"unreachable", false, false}, {"running", true, false}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    Snapshot s = m.Refresh(base::Background());
    // Failed reads advance the sequence as well, so the host can tell that an attempt was made.
    EXPECT_EQ(s.sequence, i + 1);
    EXPECT_EQ(s.indicator, want[i].indicator);
    EXPECT_EQ(static_cast<bool>(s.status), want[i].status);
    EXPECT_EQ(s.can_quit, want[i].canQuit);
  }
  ASSERT_EQ(published.size(), 5u);
  EXPECT_EQ(published.back().sequence, 5u);
  // The second publication is the schema version 2 record: it decoded, yet the snapshot carries an
  // explicit null status.
  EXPECT_EQ(ToJson(published[1])["status"], Json(nullptr));
}

TEST(Monitor, SleepChangesReplaceTheRecordWithoutTouchingHeldSnapshots) {
  Script script;
  Monitor m(script.reader());
  // Builds a writer that succeeds at once and reports `enabled` for both flags.
  auto write = [](bool enabled) {
    return [enabled](const base::Context&) -> base::Result<SleepPrevention> { return SleepPrevention{enabled, enabled, {}}; };
  };

  // Nothing read yet: only the sequence moves.
  auto r = m.SetSleep(base::Background(), write(true));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(m.Snapshot().sequence, 1u);
  EXPECT_FALSE(m.Snapshot().status);
  EXPECT_EQ(m.Snapshot().indicator, "connecting");

  script.answers = {kStopped};
  Snapshot before = m.Refresh(base::Background());
  ASSERT_TRUE(m.SetSleep(base::Background(), write(true)).ok());
  Snapshot after = m.Snapshot();
  EXPECT_EQ(after.sequence, before.sequence + 1);
  EXPECT_TRUE(after.status->sleep_prevention.enabled);
  // The change went into a copy of the record, so the snapshot taken before it still shows the old
  // setting.
  EXPECT_FALSE(before.status->sleep_prevention.enabled);

  auto failed = m.SetSleep(base::Background(), [](const base::Context&) -> base::Result<SleepPrevention> {
    return base::New("helper unavailable");
  });
  EXPECT_EQ(failed.error().Message(), "helper unavailable");
  // A failed write publishes nothing, so the sequence stays where the last success left it.
  EXPECT_EQ(m.Snapshot().sequence, after.sequence);
}

TEST(Monitor, IntervalFollowsStateTrayAndFailures) {
  Script script;
  Monitor m(script.reader());
  script.answers = {kStopped};
  m.Refresh(base::Background());
  EXPECT_EQ(m.interval(), 15s);
  m.SetRapid(true);
  // interval() reads the flag directly, so the new cadence shows without another refresh.
  EXPECT_EQ(m.interval(), 2s);
  m.SetRapid(false);

  script.answers = {R"({"schema_version":1,"gateway":"degraded"})"};
  m.Refresh(base::Background());
  EXPECT_EQ(m.interval(), 2s);
  script.answers = {kBusy};
  m.Refresh(base::Background());
  // Busy is tested first, so it gives 1 s whatever the indicator says.
  EXPECT_EQ(m.interval(), 1s);

  // Failing reads, panel closed: 30 s, then 60 s; the first good read brings back 15 s.
  script.answers = {std::nullopt};
  std::vector<base::Clock::duration> closed;
  for (int i = 0; i < 5; ++i) {
    m.Refresh(base::Background());
    closed.push_back(m.interval());
  }
  // 15 s doubles to 30 s and then 60 s; the third failure would give 120 s, but the 60 s ceiling
  // holds.
  EXPECT_EQ(closed, (std::vector<base::Clock::duration>{30s, 60s, 60s, 60s, 60s}));
  script.answers = {kStopped};
  m.Refresh(base::Background());
  EXPECT_EQ(m.interval(), 15s);

  // Panel open: 4, 8, 16 and 32 s, and no further.
  m.SetRapid(true);
  script.answers = {std::nullopt};
  std::vector<base::Clock::duration> open;
  for (int i = 0; i < 5; ++i) {
    m.Refresh(base::Background());
    open.push_back(m.interval());
  }
  // Here the limit of four doublings applies before the ceiling does: 2 s × 16 = 32 s, and the
  // fifth failure adds nothing.
  EXPECT_EQ(open, (std::vector<base::Clock::duration>{4s, 8s, 16s, 32s, 32s}));
}

// The loop's waits as a fake clock sees them: each requested delay, and whether a wake ended it.
struct FakeClock {
  std::vector<std::string> waits;
  // The number of waits after which the clock ends the loop. `stop` must be set before Run,
  // because the last wait calls it.
  int limit = 0;
  base::CancelFunc stop;
  std::function<void(int)> during;  // runs while the loop "waits"

  pacing::WaitFunc func() {
    return [this](const base::Context&, base::Clock::duration d, pacing::Wake& wake) {
      int n = static_cast<int>(waits.size());
      if (during) during(n);
      // Taken after `during`, so a signal sent from that hook counts as arriving in this same
      // wait.
      bool woken = wake.Take();
      waits.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + (woken ? "s woken" : "s"));
      if (static_cast<int>(waits.size()) >= limit) {
        // Cancels the context as well as returning kDone, as if the host had shut the loop down.
        stop();
        return pacing::WaitEnd::kDone;
      }
      return woken ? pacing::WaitEnd::kWake : pacing::WaitEnd::kTimer;
    };
  }
};

TEST(Monitor, AnOperationStartingWakesTheLoopAndPollsEverySecond) {
  Script script;
  // The three busy answers show that only the first signals: the second and third find the monitor
  // already busy, so their waits run the full second.
  script.answers = {kStopped, kBusy, kBusy, kBusy, kStopped};
  FakeClock clock;
  clock.limit = 5;
  Monitor m(script.reader(), {}, clock.func());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  clock.stop = cancel;
  m.Run(ctx);
  // The refresh that first sees the operation wakes the loop, so its wait ends at once.
  EXPECT_EQ(clock.waits, (std::vector<std::string>{"15s", "1s woken", "1s", "1s", "15s"}));
  // One read goes before each wait, so five waits mean five reads.
  EXPECT_EQ(script.calls, 5);
}

TEST(Monitor, OpeningThePanelRefreshesAtOnce) {
  Script script;
  script.answers = {kStopped};
  FakeClock clock;
  clock.limit = 3;
  // The hook needs the monitor, but the monitor's constructor needs the clock, so the pointer is
  // filled in after construction and before Run.
  Monitor* monitor = nullptr;
  clock.during = [&](int n) {
    if (n == 0) monitor->SetRapid(true);
  };
  Monitor m(script.reader(), {}, clock.func());
  monitor = &m;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  clock.stop = cancel;
  m.Run(ctx);
  // The first delay was computed before the panel opened, so it is still 15 s but ends by the
  // wake. The next two use the 2 s cadence.
  EXPECT_EQ(clock.waits, (std::vector<std::string>{"15s woken", "2s", "2s"}));
}

TEST(Monitor, ReadsTheRealServicesRecordThroughTheClient) {
  testing::ControlService service;
  service.Start({{"GET", "/api/v1/menubar", [](controlapi::ResponseWriter& w, controlapi::Request&) {
                    w.Header().Set("Content-Type", "application/json");
                    w.Write(R"({"presentation":{"state":"running","busy":false},"schema_version":1,
                      "gateway":"running","dhcp":"running","mihomo":"running","pf_anchor":"loaded"})");
                  }}});
  controlclient::Client client(service.StoreDir());
  // The reader passes a client error on unchanged, and Refresh treats it like a decoding failure.
  Monitor m([&](const base::Context& ctx) -> base::Result<Status> {
    auto j = client.ReadJSON(ctx, "/api/v1/menubar");
    if (!j.ok()) return j.error();
    return DecodeStatus(*j);
  });
  Snapshot s = m.Refresh(base::Background());
  EXPECT_EQ(s.indicator, "running");
  EXPECT_FALSE(s.can_quit);

  service.Stop();
  std::this_thread::sleep_for(1100ms);  // past the client's one-second pause after a failure
  s = m.Refresh(base::Background());
  EXPECT_EQ(s.indicator, "unreachable");
  // One failed read with the panel closed: 15 s × 2.
  EXPECT_EQ(m.interval(), 30s);
}

}  // namespace
}  // namespace nimbrel::desktop::menustatus
