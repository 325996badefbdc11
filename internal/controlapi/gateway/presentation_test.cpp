// The derivation table and the consistent reading of status and activity.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// Checks how a gateway state is derived from status, recovery, activity and lock, and how
// concurrent readers share one cached status read. The table cases start from a status that passes
// every check of the derivation, so changing a field or two shows which rule answers. The cache
// tests mostly replace the clock and the thread start with hand-driven ones: a reader queues a
// refresh, the test thread runs it, and only then does a waiting reader wake. A reader that has to
// wait therefore needs its own thread, while one served from the last reading can be called
// directly.
gateway::Status running() {
  gateway::Status s;
  s.Gateway = "running";
  s.RuntimeState = "active";
  s.DHCP = "running";
  s.Mihomo = "running (v1)";
  s.TUN = "disabled";
  s.IPv6Packet = "disabled";
  s.PFAnchor = "loaded";
  s.Forwarding = "enabled";
  s.IPv4Takeover = "ready";
  s.IPv6Takeover = "disabled";
  return s;
}

// The stage counts only when `required` is true; with false the derivation ignores it, whatever
// its text.
RecoveryState recovery(std::string stage, bool required) {
  RecoveryState r;
  r.Stage = std::move(stage);
  r.Required = required;
  return r;
}

// The creation time is overwritten so that a case can place the operation on either side of the
// 180 s limit, measured against the same `now` it passes to the derivation.
Operation runningOp(std::string kind, std::string phase, base::Time created) {
  Operation op = newOperation("op-" + kind, kind);
  op.Phase = std::move(phase);
  op.CreatedAt = created;
  return op;
}

TEST(PresentationTest, DerivationTable) {
  const base::Time now = base::Now();
  // `known` and `op` are separate because activity can be known without an operation to show: that
  // sets Busy but leaves the state to the status. An empty `status` function stands for a failed
  // read and passes a null status together with an error.
  struct Case {
    std::string name;
    std::function<void(gateway::Status&)> status;  // null: the read failed
    RecoveryState recovery;
    std::optional<Operation> op;
    bool known = false;
    bool lockHeld = false;
    std::string state, reason, phase;
    bool busy = false;
  };
  auto set = [](auto f) { return std::function<void(gateway::Status&)>(f); };
  auto keep = set([](gateway::Status&) {});
  // The order of the checks matters as much as their results. An operation 5 s old names the state
  // itself, while one of 181 s is past the 180 s limit and gives "unknown", yet keeps its phase
  // and stays busy. A held lock means "changing" only when no activity of our own is known.
  std::vector<Case> cases = {
      {"start in progress", keep, {}, runningOp("start", "saving_runtime", now - 5s), true, false, "starting", "",
       "saving_runtime", true},
      {"rollback shows over the kind", keep, {}, runningOp("start", "rolling_back", now - 5s), true, false,
       "rolling_back", "", "rolling_back", true},
      {"restoring config", keep, {}, runningOp("apply-profile", "restoring_config", now), true, false, "rolling_back",
       "", "restoring_config", true},
      {"restart", keep, {}, runningOp("restart-mihomo", "starting_mihomo", now), true, false, "recovering", "",
       "starting_mihomo", true},
      {"old operation", keep, {}, runningOp("stop", "stopping_dns", now - 181s), true, false, "unknown",
       "operation_unconfirmed", "stopping_dns", true},
      {"unshown operation only busies", keep, {}, std::nullopt, true, false, "running", "", "", true},
      {"external lifecycle", keep, {}, std::nullopt, false, true, "changing", "external_operation", "", true},
      {"own work beside the lock", keep, {}, std::nullopt, true, true, "running", "", "", true},
      {"status failed", nullptr, {}, std::nullopt, false, false, "unknown", "status_unavailable", "", false},
      {"status empty", set([](gateway::Status& s) { s = {}; }), {}, std::nullopt, false, false, "unknown",
       "status_unavailable", "", false},
      {"interrupted beats recovery",
       set([](gateway::Status& s) {
         // Three rules could apply here: the degraded gateway alone would give "takeover_failed"
         // and the required stage would give "recovery". The interrupted runtime is tested before
         // both, so it decides.
         s.Gateway = "degraded";
         s.RuntimeState = "interrupted";
       }),
       recovery("gateway_stopped_waiting_router_dhcp", true), std::nullopt, false, false, "interrupted",
       "runtime_interrupted", "", false},
      {"recovery needs the user", keep, recovery("gateway_stopped_waiting_router_dhcp", true),
       std::nullopt, false, false, "recovery", "gateway_stopped_waiting_router_dhcp", "", false},
      {"prepared recovery rests", keep, recovery("prepared", true), std::nullopt, false, false, "running",
       "", "", false},
      {"not required", keep, recovery("mac_static", false), std::nullopt, false, false, "running", "", "",
       false},
      {"stopped", set([](gateway::Status& s) { s.Gateway = "stopped"; }), {}, std::nullopt, false, false, "stopped",
       "", "", false},
      {"dns", set([](gateway::Status& s) { s.DHCP = "stopped"; }), {}, std::nullopt, false, false, "degraded",
       "dns_stopped", "", false},
      {"core", set([](gateway::Status& s) { s.Mihomo = "stopped"; }), {}, std::nullopt, false, false, "degraded",
       "mihomo_stopped", "", false},
      {"tun", set([](gateway::Status& s) { s.TUN = "failed"; }), {}, std::nullopt, false, false, "degraded",
       "tun_failed", "", false},
      {"ipv6", set([](gateway::Status& s) { s.IPv6Packet = "failed"; }), {}, std::nullopt, false, false, "degraded",
       "ipv6_failed", "", false},
      {"pf unloaded", set([](gateway::Status& s) { s.PFAnchor = "unloaded"; }), {}, std::nullopt, false, false,
       "degraded", "pf_unloaded", "", false},
      {"forwarding off", set([](gateway::Status& s) { s.Forwarding = "disabled"; }), {}, std::nullopt, false, false,
       "degraded", "forwarding_disabled", "", false},
      {"forwarding unknown", set([](gateway::Status& s) { s.Forwarding = "unknown"; }), {}, std::nullopt, false, false,
       "unknown", "status_unavailable", "", false},
      // Neither the service (a user) nor the helper could read pf: the recorded state keeps the
      // gateway shown as running.
      {"pf unverifiable",
       set([](gateway::Status& s) {
         // The derivation compares exact words, so "loaded_recorded" is not "unloaded" and
         // "ready_recorded" is not "failed"; neither check fires and the gateway's own "running"
         // is returned.
         s.PFAnchor = "loaded_recorded";
         s.IPv4Takeover = "ready_recorded";
       }),
       {}, std::nullopt, false, false, "running", "", "", false},
      {"core error", set([](gateway::Status& s) { s.MihomoError = "timeout"; }), {}, std::nullopt, false, false,
       "unknown", "status_unavailable", "", false},
      {"takeover", set([](gateway::Status& s) { s.IPv6Takeover = "failed"; }), {}, std::nullopt, false, false,
       "degraded", "takeover_failed", "", false},
      {"healthy", keep, {}, std::nullopt, false, false, "running", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so no field set by one case reaches the next.
    gateway::Status st = running();
    if (c.status) c.status(st);
    gatewayActivitySnapshot snap;
    snap.known = c.known;
    snap.operation = c.op;
    gatewayview::Status p = deriveGatewayPresentation(c.status ? &st : nullptr,
                                                      c.status ? base::Error() : base::New("boom"), c.recovery, snap,
                                                      c.lockHeld, now);
    EXPECT_EQ(p.State, c.state);
    EXPECT_EQ(p.Reason, c.reason);
    EXPECT_EQ(p.Phase, c.phase);
    // The ID is reported even for an operation too old to be confirmed, because it is copied
    // before the age is checked.
    EXPECT_EQ(p.OperationID, c.op ? c.op->ID : "");
    EXPECT_EQ(p.Busy, c.busy);
    EXPECT_FALSE(p.ConfigPending);
    EXPECT_FALSE(p.DiagnosisWarning);
  }
}

TEST(PresentationTest, ActivityShowsTheNewestShownOperation) {
  gatewayActivity a;
  // This kind of operation counts as activity but is not one the snapshot shows, so `known` is
  // true while `operation` stays empty.
  Operation probe = newOperation("probe", "dhcp-probe");
  a.update(probe);
  auto snap = a.snapshot();
  EXPECT_TRUE(snap.known);
  EXPECT_FALSE(snap.operation);
  Operation start = newOperation("s", "start");
  a.update(start);
  // Taken with both operations running. The cache key contains this number, so if a mere phase
  // change moved it, every step of a start would discard the shared reading.
  uint64_t gen = a.snapshot().generation;
  start.Phase = "starting_dns";
  a.update(start);
  EXPECT_EQ(a.snapshot().generation, gen) << "a phase change is not a change of the running set";
  EXPECT_EQ(a.snapshot().operation->Phase, "starting_dns");
  start.State = "succeeded";
  a.update(start);
  // Finishing takes the operation out of the running set, which must move the generation so that a
  // status read from before the finish is no longer shared.
  EXPECT_GT(a.snapshot().generation, gen);
  EXPECT_FALSE(a.snapshot().operation);
  // The returned function ends the workspace. Until it is called the activity stays known, even
  // after the last running operation has failed.
  auto done = a.beginPolicyWorkspace();
  probe.State = "failed";
  a.update(probe);
  EXPECT_TRUE(a.snapshot().known);
  done();
  EXPECT_FALSE(a.snapshot().known);
}

TEST(PresentationTest, GatewayViewRoundTrip) {
  // The values follow the field order: state, reason, phase, operation ID, busy, config pending,
  // diagnosis warning. The empty reason is left out of the JSON and must come back as empty for
  // the two to compare equal.
  gatewayview::Status s{"starting", "", "saving_runtime", "abc", true, false, true};
  base::Json j = gatewayview::ToJson(s);
  EXPECT_EQ(base::Marshal(j),
            R"({"state":"starting","phase":"saving_runtime","operation_id":"abc","busy":true,"config_pending":false,"diagnosis_warning":true})");
  EXPECT_EQ(*gatewayview::StatusFromJson(j), s);
  // A string where a boolean belongs is an error, not a value to convert.
  EXPECT_FALSE(gatewayview::StatusFromJson(base::Json::parse(R"({"busy":"yes"})")).ok());
}

TEST(PresentationTest, ReadersShareOneStatusReadAndNeverAcrossAChange) {
  std::atomic<int> reads{0};
  auto slow = [&](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
    ++reads;
    std::this_thread::sleep_for(50ms);
    return running();
  };
  // The process ID keeps parallel test runs apart. The folder does not exist yet, so the first
  // keys are made without a state record.
  std::string dir = std::filesystem::temp_directory_path() / ("nimbrel-cache-" + std::to_string(::getpid()));
  Server s;
  config::Config cfg;
  cfg.Runtime.Dir = dir;
  // No seams are given, so this cache uses the real clock and its own worker thread. The 50 ms
  // read fits well inside the 1000 ms window: readers that come during it wait for it, and later
  // ones share its result.
  statusCache cache(slow, 1000ms, 30000ms);
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i)
    readers.emplace_back([&] { EXPECT_TRUE(cache.Read(s, base::Background(), cfg).ok()); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(reads.load(), 1);
  // A running operation appearing, or the state record changing, makes the next reader read afresh.
  s.activity.update(newOperation("x", "start"));
  ASSERT_TRUE(cache.Read(s, base::Background(), cfg).ok());
  EXPECT_EQ(reads.load(), 2);
  std::filesystem::create_directories(dir);
  // The record's inode, time and size are part of the key. Its appearance replaces the defaults
  // used for a missing file, so the reading no longer matches although it is still within the
  // window.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/state.json", "{}", 0640).ok());
  ASSERT_TRUE(cache.Read(s, base::Background(), cfg).ok());
  EXPECT_EQ(reads.load(), 3);
  ASSERT_TRUE(cache.Read(s, base::Background(), cfg).ok());
  EXPECT_EQ(reads.load(), 3);
  std::filesystem::remove_all(dir);
}

// A status source whose reads the test answers one by one, a clock the test moves, and refreshes that
// run only when the test runs them.
struct ManualStatus {
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<std::function<void()>> queued;
  std::string next = "running";
  int reads = 0;

  // The cache calls the clock while holding its own lock, and the clock takes `mu`. Code here must
  // therefore not call the cache with `mu` held, or the two locks could be taken in opposite
  // orders.
  statusCache::Seams seams() {
    return {[this] {
              std::lock_guard lock(mu);
              return now;
            },
            [this](std::function<void()> task) {
              std::lock_guard lock(mu);
              queued.push_back(std::move(task));
              cv.notify_all();
            }};
  }
  // `next` is read when the refresh runs, not when it is queued, so a test can still choose the
  // answer after a reader has started the refresh.
  StatusFunc source() {
    return [this](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
      std::lock_guard lock(mu);
      ++reads;
      gateway::Status st = running();
      st.Gateway = next;
      return st;
    };
  }
  // Moving the clock wakes nobody. A reader takes its arrival time on entry, so the clock has to
  // be moved before the reader starts.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  size_t pending() {
    std::lock_guard lock(mu);
    return queued.size();
  }
  // Runs the queued refreshes, waiting for one when none is queued yet.
  void runQueued() {
    std::vector<std::function<void()>> tasks;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !queued.empty(); });
      // The swap empties the queue, so a refresh queued by a reader that these tasks wake is left
      // for the next call.
      tasks.swap(queued);
    }
    // Run without `mu`, since the tasks call the source and the clock, which both lock it.
    for (auto& t : tasks) t();
  }
};

TEST(PresentationTest, ReadersAreServedTheLastReadingWhileOneRefreshReplacesIt) {
  ManualStatus m;
  Server s;
  config::Config cfg;
  // With no state record to find, the key stays the same throughout, and only the clock decides
  // whether a reading can be shared.
  cfg.Runtime.Dir = "/nonexistent/nimbrel-cache";
  statusCache cache(m.source(), 1000ms, 30000ms, m.seams());
  auto gatewayOf = [&](const base::Context& ctx = base::Background()) {
    auto st = cache.Read(s, ctx, cfg);
    return st ? st->Gateway : "error: " + st.error().Message();
  };

  // With no reading yet the reader waits for the first one.
  std::string first;
  std::thread reader([&] { first = gatewayOf(); });
  m.runQueued();
  reader.join();
  EXPECT_EQ(first, "running");
  EXPECT_EQ(m.reads, 1);

  // Within the window the reading is simply shared.
  m.next = "degraded";
  m.advance(500ms);
  EXPECT_EQ(gatewayOf(), "running");
  EXPECT_EQ(m.pending(), 0u);

  // Past it, readers get the old reading at once and only one refresh is started for all of them.
  m.advance(600ms);
  // The reading is now 500 + 600 = 1100 ms old: past the 1000 ms window but under the 30000 ms
  // limit. The first call queues a refresh and the second finds it already under way.
  EXPECT_EQ(gatewayOf(), "running");
  EXPECT_EQ(gatewayOf(), "running");
  EXPECT_EQ(m.pending(), 1u);
  m.runQueued();
  EXPECT_EQ(gatewayOf(), "degraded");
  EXPECT_EQ(m.pending(), 0u);
  EXPECT_EQ(cache.Reads(), 2u);

  // A reader that asks for a reading begun at a moment waits for one even within the window.
  m.next = "stopped";
  m.advance(100ms);
  std::string since;
  // The last reading began 100 ms before this moment, so it does not qualify. The refresh the
  // reader starts begins exactly at the moment, which does, as the comparison includes equality.
  Clock::time_point moment = m.seams().now();
  std::thread tick([&] { since = gatewayOf(base::Background().With(statusReadingSince{moment})); });
  m.runQueued();
  tick.join();
  EXPECT_EQ(since, "stopped");

  // A reading too old to hand out even meanwhile is waited for.
  m.next = "running";
  // 31 s is over the 30 s limit, so the reader is treated as if it had asked for a reading begun
  // at its own arrival.
  m.advance(31s);
  std::string late;
  std::thread old([&] { late = gatewayOf(); });
  m.runQueued();
  old.join();
  EXPECT_EQ(late, "running");
  EXPECT_EQ(m.reads, 4);
}

// Around a tick boundary: a poller's refresh under way, every event connection asking for a reading
// begun at the boundary, pollers still served meanwhile. However many readers there are, the tick
// costs one more read only when the refresh under way began before the boundary.
TEST(PresentationTest, ATickCostsOneReadWhateverTheNumberOfReaders) {
  struct Case {
    std::chrono::milliseconds pollerRefreshFromBoundary;
    int readsForTheTick;
    std::string tickSees;
  };
  // In the first case the refresh begins 10 ms before the boundary, cannot serve the tick, and a
  // second read is needed. In the second it begins 10 ms after and serves every connection.
  for (const Case& c : {Case{-10ms, 2, "stopped"}, Case{10ms, 1, "degraded"}}) {
    SCOPED_TRACE(c.pollerRefreshFromBoundary.count());
    ManualStatus m;
    Server s;
    config::Config cfg;
    cfg.Runtime.Dir = "/nonexistent/nimbrel-cache";
    statusCache cache(m.source(), 1000ms, 30000ms, m.seams());
    auto gatewayOf = [&](const base::Context& ctx = base::Background()) {
      auto st = cache.Read(s, ctx, cfg);
      return st ? st->Gateway : "error: " + st.error().Message();
    };
    std::thread first([&] { (void)gatewayOf(); });
    m.runQueued();
    first.join();

    // A poller finds the reading old and starts the refresh.
    m.advance(1100ms);
    const Clock::time_point boundary = m.seams().now() - c.pollerRefreshFromBoundary;
    EXPECT_EQ(gatewayOf(), "running");
    ASSERT_EQ(m.pending(), 1u);
    // Moves the clock past the boundary in both cases; for -10 ms that is 11 ms, ending 1 ms after
    // it. A connection arriving earlier would have its requested moment cut down to its arrival.
    m.advance(std::max(c.pollerRefreshFromBoundary, -c.pollerRefreshFromBoundary) + 1ms);

    constexpr int kConnections = 24;
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<std::string> seen(kConnections);
    std::vector<std::thread> connections;
    for (int i = 0; i < kConnections; ++i)
      connections.emplace_back([&, i] { seen[i] = gatewayOf(base::Background().With(statusReadingSince{boundary})); });
    for (int i = 0; i < 10; ++i) EXPECT_EQ(gatewayOf(), "running");  // pollers meanwhile
    m.next = "degraded";
    m.runQueued();
    m.next = "stopped";
    // Waits for whichever connection claims the second refresh. In the other case nothing more is
    // queued, and this call would block forever.
    if (c.readsForTheTick == 2) m.runQueued();
    for (auto& t : connections) t.join();
    for (const std::string& g : seen) EXPECT_EQ(g, c.tickSees);

    // Late connections of the same tick and pollers within the window read nothing more.
    EXPECT_EQ(gatewayOf(base::Background().With(statusReadingSince{boundary})), c.tickSees);
    EXPECT_EQ(gatewayOf(), c.tickSees);
    EXPECT_EQ(m.pending(), 0u);
    // The leading 1 is the first reading, so the totals are 3 and 2, whatever the number of
    // connections.
    EXPECT_EQ(cache.Reads(), 1u + c.readsForTheTick);
  }
}

TEST(PresentationTest, AWaitingReaderFollowsItsOwnContext) {
  ManualStatus m;
  Server s;
  config::Config cfg;
  statusCache cache(m.source(), 1000ms, 30000ms, m.seams());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<gateway::Status> got = base::New("not read");
  std::thread reader([&] { got = cache.Read(s, ctx, cfg); });
  {
    std::unique_lock lock(m.mu);
    // Waits until the refresh is queued but leaves it there, so the reader can return only through
    // its cancelled context.
    m.cv.wait(lock, [&] { return !m.queued.empty(); });
  }
  cancel();
  reader.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::Canceled()));
  // The refresh it started still lands for the readers after it.
  m.runQueued();
  EXPECT_TRUE(cache.Read(s, base::Background(), cfg).ok());
  // The refresh runs under the cache's own context, so the cancellation did not reach it, and the
  // later reader was served from its result.
  EXPECT_EQ(m.reads, 1);
}

}  // namespace
}  // namespace nimbrel::controlapi
