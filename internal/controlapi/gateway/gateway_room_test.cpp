// The room's endpoints over real loopback HTTP against a served Server, with a fake runner standing
// in for the root helper and a replaceable gateway status.
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/controlapi/gateway/events_test_client.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/random_test_util.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/state.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using ::testing::HasSubstr;

// The root helper's side, played in the test: records the actions, reports phases and can hold an
// action until the test lets it go.
class FakeRunner : public ActionRunner {
 public:
  // The configuration path is ignored: every action ends in act, so one set of knobs (hold,
  // phases, onRun) steers both entry points.
  Status Run(const Context& ctx, std::string_view action, const std::string&) override {
    return act(ctx, std::string(action));
  }
  // The snapshot is stored before act records the call, so a test that has seen the call through
  // WaitCalls also finds its snapshot. Both entry points log plain action names; only the
  // snapshots list tells a start that came with a workspace snapshot from one passed to Run.
  Status StartPolicyWorkspace(const Context& ctx, const std::string&, const PolicyWorkspaceInput& in) override {
    {
      std::lock_guard lock(mu);
      snapshots.push_back(in);
    }
    return act(ctx, "start");
  }

  // Plays one action in a fixed order: record the call, take the outcome, report the phases, wait
  // while held, answer. The wait does not look at ctx, so only Release ends a held action, however
  // long that takes.
  Status act(const Context& ctx, const std::string& action) {
    std::function<Status()> body;
    {
      std::unique_lock lock(mu);
      calls.push_back(action);
      cv.notify_all();
      // Copied under the lock but called after it is dropped, so an outcome may take its time or
      // use this runner's own methods without deadlocking. An onRun assigned after this point
      // counts only for the next action.
      body = onRun;
    }
    // Phases go out before the hold, so a held action is seen resting in the last entry of the
    // list, which is "saving_runtime" by default.
    for (const std::string& p : phases) gateway::ReportProgress(ctx, p);
    {
      std::unique_lock lock(mu);
      // Waiting on the stored flag rather than on the notification alone means a Release that
      // comes before the action gets here is not lost.
      cv.wait(lock, [&] { return !hold; });
    }
    if (body) return body();
    return {};
  }
  // The flag stays down afterwards: later actions run straight through until a test sets hold
  // again.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Counts calls since the runner was made, so a second action is awaited with n = 2. After 30 s
  // it returns false instead of hanging the test.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return calls.size() >= n; });
  }
  // Returns a copy, so the caller can compare it while server threads go on adding calls.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  // Guards calls, snapshots and hold. Tests write onRun and hold directly, without this lock,
  // which is fine only while no action is under way; once one runs, Release is the way to change
  // hold.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<PolicyWorkspaceInput> snapshots;
  // The last entry doubles as an expected value: it is the phase a held start shows and the phase
  // a failed operation keeps.
  std::vector<std::string> phases = {"checking_runtime", "saving_runtime"};
  bool hold = false;
  // Left empty, an action succeeds.
  std::function<Status()> onRun;
};

// Each test gets its own directory with a configuration, a device policy, a runtime directory and
// a store. SetUp only prepares the files; the test calls Start itself once it has changed what
// must be in place beforehand, such as the configuration text or heartbeat_.
class GatewayRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each read sees the status the test just set; sharing has its own tests.
    gatewayStatusShareWindow = std::chrono::milliseconds(0);
    // The share window alone is not enough: with a serve limit above zero, an older reading could
    // still be handed out while its replacement is made, and a test would see the status from
    // before its SetStatus.
    gatewayStatusServeLimit = std::chrono::milliseconds(0);
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-gwroom-XXXXXX").string();
    // mkdtemp writes the final name into the buffer it is given, hence the named, mutable string.
    dir_ = ::mkdtemp(tmpl.data());
    // NIMBREL_SOURCE_DIR has to be set for these tests: a std::string cannot be made from the null
    // pointer getenv returns for a missing variable.
    std::string src = std::getenv("NIMBREL_SOURCE_DIR");
    std::string cfg = *base::ReadFile(src + "/examples/config.example.yaml");
    // Both paths are moved into the test's directory, so nothing touches the machine's real
    // runtime files. The pattern starts at the line break and exactly two spaces, which leaves
    // deeper-nested keys of the same name alone. With dir_ "/tmp/x", the line becomes config:
    // "/tmp/x/runtime/mihomo.yaml".
    cfg = textmatch::Replace(cfg, "(\\n  config: )\"[^\"]*\"", "$1\"" + dir_ + "/runtime/mihomo.yaml\"");
    cfg = textmatch::Replace(cfg, "(\\n  dir: )\"[^\"]*\"", "$1\"" + dir_ + "/runtime\"");
    // Kept as the known good text: tests derive their broken or altered variants from it and write
    // it back to repair the file.
    config_ = cfg;
    WriteConfig(cfg);
    std::string policy = *base::ReadFile(src + "/examples/device-policy.example.json");
    // Gives the device a display name that differs from its id, so the lease test can tell where
    // the name it reads came from.
    policy = textmatch::Replace(policy, "\"id\": \"tv\",", "\"id\": \"tv\", \"name\": \"Living room TV\",");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/device-policy.example.json", policy, 0644));
    fs::create_directories(dir_ + "/runtime");
    // The starting point is a stopped gateway without a runtime record, the state in which a start
    // is accepted.
    status_.Gateway = "stopped";
    status_.RuntimeState = "none";
  }
  // A held action waits without limit, so it is let go before the server is stopped, and the
  // directory is removed last because the server works in it. runner_ is null in a test that never
  // called Start.
  void TearDown() override {
    if (runner_) runner_->Release();
    server_.Stop();
    fs::remove_all(dir_);
  }

  void WriteConfig(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/config.yaml", text, 0644)); }

  // Serves a real Server with two bindings: the first puts the replaceable status in place, the
  // second binds the room. What they copy, heartbeat_ above all, must be set before this call.
  void Start() {
    runner_ = std::make_shared<FakeRunner>();
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.Runner = runner_;
    o.Routes.push_back([this](Server& s, RouteBinder&) {
      s.gatewayStatus = [this](const base::Context&, const config::Config&) -> base::Result<gateway::Status> {
        // Counted ahead of the error check, so failed reads count too. The counter stands behind
        // the room's cache, which makes it show real reads rather than requests.
        ++statusReads_;
        std::lock_guard lock(statusMu_);
        // A set error wins over status_, whatever the status holds.
        if (statusErr_) return statusErr_;
        return status_;
      };
    });
    o.Routes.push_back([this](Server& s, RouteBinder& b) {
      room_ = bindGatewayRoom(s, b);
      room_->heartbeat = heartbeat_;
    });
    server_.Start(std::move(o));
  }

  // Edits the status in place: fields the callback leaves alone keep their earlier values, so
  // setting only Gateway to "stopped" leaves RuntimeState as it was. The callback runs under
  // statusMu_ and must not call SetStatus again.
  void SetStatus(std::function<void(gateway::Status&)> f) {
    std::lock_guard lock(statusMu_);
    f(status_);
  }

  Reply get(std::string_view path) { return server_.Call("GET", path); }
  Reply post(std::string_view path, std::string key = "", std::string body = "") {
    std::vector<std::string> h;
    // An empty key sends no header at all, which is how a test asks the server to make up the
    // operation id.
    if (!key.empty()) h.push_back("Idempotency-Key: " + key);
    return server_.Call("POST", path, h, body);
  }
  Reply put(std::string_view path, std::string body) {
    return server_.Call("PUT", path, {"Content-Type: application/json"}, body);
  }
  static base::Json body(const Reply& r) {
    auto doc = base::DecodeStrict(r.body);
    // A body that does not decode fails the test but not at once: the caller gets a null document
    // and runs on.
    EXPECT_TRUE(doc.ok()) << r.body;
    return doc ? *doc : base::Json();
  }
  static void expectError(const Reply& r, long status, std::string_view code, std::string_view message = {}) {
    EXPECT_EQ(r.status, status) << r.body;
    auto j = body(r);
    EXPECT_EQ(j["error"]["code"], code) << r.body;
    // Left out, the message is not compared; callers do that where only the code matters.
    if (!message.empty()) {
      EXPECT_EQ(j["error"]["message"], message);
    }
  }
  // Polls the operation until it leaves "running".
  base::Json finished(const std::string& id) {
    // At most 600 polls of 50 ms, about 30 s. An answer without a "state", such as an error for an
    // unknown id, also ends the loop, because the default "" is not "running"; the caller's own
    // checks then fail on it.
    for (int i = 0; i < 600; ++i) {
      auto j = body(get("/api/v1/operations/" + id));
      if (j.value("state", "") != "running") return j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "operation " << id << " still running";
    return {};
  }
  void WriteState(runtime::State st) {
    auto boot = runtime::CurrentBootSession();
    // A record without a boot id gets the current one and so counts as belonging to this boot. A
    // test that wants a record left over from before a reboot sets some other id, which is kept.
    if (st.BootSessionID.empty() && boot) st.BootSessionID = boot->ID;
    ASSERT_TRUE(runtime::SaveState(dir_ + "/runtime/state.json", st));
  }

  std::string dir_, config_;
  std::shared_ptr<FakeRunner> runner_;
  testing::ServedServer server_;
  // Guards status_ and statusErr_, which server threads read while the test changes them.
  std::mutex statusMu_;
  gateway::Status status_;
  base::Error statusErr_;
  std::atomic<int> statusReads_{0};
  std::shared_ptr<gatewayRoom> room_;
  // Long enough to keep heartbeats out of tests that count every event on a stream; the heartbeat
  // tests shorten it before Start.
  std::chrono::milliseconds heartbeat_{15000};
};

// ---- Actions -------------------------------------------------------------------------------------

TEST_F(GatewayRoomTest, StartRunsInTheBackgroundAndAKeyReplaysIt) {
  Start();
  // Set before the request, so the operation is sure to be still running for all the requests made
  // in between.
  runner_->hold = true;
  Reply first = post("/api/v1/gateway/start", "gui-start-1");
  ASSERT_EQ(first.status, 202) << first.body;
  auto op = body(first);
  EXPECT_EQ(op["id"], "gui-start-1");
  EXPECT_EQ(op["kind"], "start");
  EXPECT_EQ(op["state"], "running");
  // The reply is built before the runner has reported anything, so it carries the initial phase
  // and not one of the runner's.
  EXPECT_EQ(op["phase"], "waiting_helper");
  ASSERT_TRUE(runner_->WaitCalls(1));

  // While it runs: the same key answers the stored record and starts nothing, another action
  // with that key is a conflict, another action without it finds the lifecycle busy.
  Reply again = post("/api/v1/gateway/start", "gui-start-1");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(body(again)["id"], "gui-start-1");
  expectError(post("/api/v1/gateway/stop", "gui-start-1"), 409, "operation_id_conflict",
              "operation id belongs to a different action");
  expectError(post("/api/v1/gateway/stop"), 409, "operation_in_progress",
              "another gateway lifecycle operation is already running");

  // The presentation shows the start with its phase.
  auto menu = body(get("/api/v1/menubar"));
  EXPECT_EQ(menu["presentation"]["state"], "starting");
  // The second of the runner's two phases: both were reported before it began to hold.
  EXPECT_EQ(menu["presentation"]["phase"], "saving_runtime");
  EXPECT_EQ(menu["presentation"]["operation_id"], "gui-start-1");
  EXPECT_EQ(menu["presentation"]["busy"], true);

  runner_->Release();
  auto done = finished("gui-start-1");
  EXPECT_EQ(done["state"], "succeeded");
  // One entry shows that neither the repeated start nor the refused stops reached the runner.
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{"start"});
  ASSERT_EQ(runner_->snapshots.size(), 1u);
  EXPECT_EQ(runner_->snapshots[0].Request.Action, "read");
  EXPECT_EQ(runner_->snapshots[0].ExpectedGatewayState, "stopped");
  // The start is pinned to the SHA-256 of the configuration file. Nothing has written the file
  // since the request, so hashing it again here gives the same value.
  EXPECT_EQ(runner_->snapshots[0].Revision, *base::Sha256FileHex(dir_ + "/config.yaml"));

  // Replaying the key after the end answers the finished record; still nothing runs again.
  Reply replay = post("/api/v1/gateway/start", "gui-start-1");
  EXPECT_EQ(replay.status, 202);
  EXPECT_EQ(body(replay)["state"], "succeeded");
  EXPECT_EQ(runner_->Calls().size(), 1u);
  // The activity drops the operation right after its record is saved.
  bool busy = true;
  for (int i = 0; i < 200 && busy; ++i) {
    busy = body(get("/api/v1/menubar"))["presentation"]["busy"];
    if (busy) std::this_thread::sleep_for(25ms);
  }
  EXPECT_FALSE(busy);
}

TEST_F(GatewayRoomTest, TwoRequestsWithOneKeyAtOnceRunTheActionOnce) {
  Start();
  // With the action held, all four replies must come back before it ends: three of them can only
  // be answered from the stored record, and none may wait for the outcome.
  runner_->hold = true;
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return post("/api/v1/gateway/stop", "same-key"); }));
  for (auto& f : replies) {
    Reply r = f.get();
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(body(r)["id"], "same-key");
  }
  runner_->Release();
  EXPECT_EQ(finished("same-key")["state"], "succeeded");
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{"stop"});
}

TEST_F(GatewayRoomTest, RequestChecks) {
  Start();
  // One character over the limit; the key of 128 characters further down is the longest that is
  // accepted.
  expectError(post("/api/v1/gateway/start", std::string(129, 'a')), 400, "invalid_operation_id", "invalid operation id");
  for (std::string bad : {"a.b", "a b", "caf\xc3\xa9"}) expectError(post("/api/v1/gateway/stop", bad), 400, "invalid_operation_id");
  Reply ok = post("/api/v1/gateway/stop", std::string(128, 'k'));
  EXPECT_EQ(ok.status, 202) << ok.body;
  // An accepted action keeps the lifecycle busy until its final state is saved, so it is waited
  // for; otherwise the next request would be refused as operation_in_progress.
  finished(std::string(128, 'k'));
  Reply keyless = post("/api/v1/gateway/stop");
  ASSERT_EQ(keyless.status, 202);
  std::string id = body(keyless)["id"];
  // 24 hex digits, that is 12 bytes, made by the server because no key was sent.
  EXPECT_TRUE(textmatch::Matches(id, "[0-9a-f]{24}")) << id;
  finished(id);

  expectError(post("/api/v1/gateway/restart-mihomo"), 409, "gateway_not_running",
              "restart-mihomo requires an active gateway runtime; use start instead");
  expectError(post("/api/v1/gateway/reload"), 409, "gateway_not_running",
              "reload requires a running gateway; use start instead");
  SetStatus([](gateway::Status& s) {
    s.Gateway = "degraded";
    s.RuntimeState = "interrupted";
  });
  expectError(post("/api/v1/gateway/reload"), 409, "runtime_interrupted");

  // A record from an earlier boot.
  runtime::State old;
  // A non-empty id survives WriteState, so the record does not pass for one of the current boot.
  old.BootSessionID = "an-earlier-boot";
  WriteState(old);
  expectError(post("/api/v1/gateway/restart-mihomo"), 409, "runtime_interrupted");
  expectError(post("/api/v1/gateway/start"), 409, "gateway_already_running",
              "start requires a stopped gateway; use reload for an active gateway");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/state.json", "{not json", 0640));
  // The same unreadable record is reported differently by action: as an invalid workspace for a
  // start, as a broken runtime state for a restart of the proxy core.
  expectError(post("/api/v1/gateway/start"), 422, "policy_workspace_invalid");
  expectError(post("/api/v1/gateway/restart-mihomo"), 500, "runtime_state_invalid");
  fs::remove(dir_ + "/runtime/state.json");

  // Without randomness a keyless action gets no id: refused, and the lifecycle is free again.
  {
    // Randomness fails only inside this block; the keyless stop further down needs a fresh id
    // again, and its acceptance also shows that the refusal here gave the lifecycle back.
    testing::FailingRandomSource broken;
    expectError(post("/api/v1/gateway/stop"), 500, "operation_failed", "read random bytes: RAND_bytes failed");
  }

  // An invalid configuration still lets a stop through; the other actions refuse it.
  WriteConfig(textmatch::Replace(config_, "lan_ip: \"192.168.50.1\"", "lan_ip: \"nope\""));
  for (std::string a : {"start", "reload", "restart-mihomo"}) expectError(post("/api/v1/gateway/" + a), 400, "config_invalid");
  Reply stop = post("/api/v1/gateway/stop");
  EXPECT_EQ(stop.status, 202) << stop.body;
  finished(body(stop)["id"]);
  EXPECT_EQ(post("/api/v1/gateway/restart").status, 404);
  // Refusals leave no record behind.
  auto ops = body(get("/api/v1/operations"))["operations"];
  // The three are the stop with the 128-character key, the first keyless stop and the stop under
  // the invalid configuration.
  EXPECT_EQ(ops.size(), 3u);
}

TEST_F(GatewayRoomTest, ABusyLifecycleIsRefusedBeforeTheConfigurationIsRead) {
  Start();
  runner_->hold = true;
  ASSERT_EQ(post("/api/v1/gateway/stop", "long-stop").status, 202);
  ASSERT_TRUE(runner_->WaitCalls(1));
  // Were the file read first, the answer would be 400 config_invalid; the 409 proves that the busy
  // check comes earlier.
  WriteConfig("not: [a config");
  expectError(post("/api/v1/gateway/start"), 409, "operation_in_progress");
  runner_->Release();
  finished("long-stop");
}

TEST_F(GatewayRoomTest, FailuresReachTheOperationAndTheRecoveryRecord) {
  std::string sameWifi = textmatch::Replace(config_, "mode: \"isolated_lan\"", "mode: \"same_wifi_dhcp\"");
  WriteConfig(textmatch::Replace(sameWifi, "mode: \"off\"", "mode: \"tun\""));
  Start();
  // The store is still empty, so in this takeover mode nothing confirms that the router's DHCP is
  // off, and the start is refused before any operation is recorded.
  expectError(post("/api/v1/gateway/start"), 409, "recovery_precondition");
  RecoveryState rec;
  rec.Stage = "router_dhcp_disabled_confirmed";
  rec.RecoveryNotes = "earlier";
  // Written straight into the store, standing in for the earlier steps of a takeover; this stage
  // lets the next start through.
  ASSERT_TRUE(server_->store->SaveRecovery(rec));
  runner_->onRun = [] { return base::Status(base::New("start dnsmasq: exit status 2")); };
  Reply r = post("/api/v1/gateway/start", "fails");
  ASSERT_EQ(r.status, 202) << r.body;
  auto op = finished("fails");
  EXPECT_EQ(op["state"], "failed");
  EXPECT_EQ(op["error"], "start dnsmasq: exit status 2");
  EXPECT_EQ(op["phase"], "saving_runtime");
  // Read without polling, so the test relies on the recovery record being written no later than
  // the operation's final state.
  auto after = *server_->store->Recovery();
  // A failed start keeps the stage that let it through, marks the record as required and appends
  // its text to the earlier notes after "; " instead of replacing them.
  EXPECT_EQ(after.Stage, "router_dhcp_disabled_confirmed");
  EXPECT_TRUE(after.Required);
  EXPECT_EQ(after.RecoveryNotes,
            "earlier; gateway start failed and runtime changes were rolled back; router DHCP may remain disabled; "
            "resolve the error and retry, or abandon takeover and recover the LAN: start dnsmasq: exit status 2");

  // A stop that succeeds moves the record whatever its stage.
  runner_->onRun = nullptr;
  finished(body(post("/api/v1/gateway/stop"))["id"]);
  EXPECT_EQ(server_->store->Recovery()->Stage, "gateway_stopped_waiting_router_dhcp");
}

TEST_F(GatewayRoomTest, ARestartIsFollowedByTheProxyCoreRecoveryState) {
  Start();
  // An otherwise empty record of the current boot is enough for restart-mihomo to be accepted,
  // even though the status still says "stopped".
  WriteState(runtime::State{});
  runner_->hold = true;
  // Set before the request: the runner takes its outcome when the action begins, then holds.
  runner_->onRun = [] { return base::Status(base::New("start replacement mihomo process: boom")); };
  Reply r = post("/api/v1/gateway/restart-mihomo", "r1");
  ASSERT_EQ(r.status, 202) << r.body;
  // Checked while the runner holds and without polling: the recovery state must already have
  // changed when the 202 is sent.
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "recovering");
  runner_->Release();
  finished("r1");
  // The record is saved first, the recovery state settled right after it.
  for (int i = 0; i < 400 && server_->mihomoRecovery.snapshot().State != "failed"; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server_->mihomoRecovery.snapshot().State, "failed");
  EXPECT_EQ(server_->mihomoRecovery.snapshot().Error, "start replacement mihomo process: boom");
}

// The helper exchange can end before a long reload does; the operation then reports what the
// reload really did, once the helper has let go of the lifecycle lock.
TEST_F(GatewayRoomTest, AnUnansweredReloadIsSettledFromTheGateway) {
  // Bounds the wait for the lifecycle lock, which is held for only 300 ms here, so a run that
  // never settles fails within the test instead of after five minutes.
  gatewaySettleLimit = 30s;
  Start();
  runtime::State before;
  // An hour in the past, so a record written by a reload that took effect is plainly newer.
  before.StartedAt = base::Now() - 1h;
  WriteState(before);
  SetStatus([](gateway::Status& s) {
    s.Gateway = "running";
    s.RuntimeState = "active";
  });
  // Loaded from the same file the server uses, so the lock taken below is the very one the server
  // waits for.
  auto cfg = config::LoadRuntime(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg);

  struct Case {
    std::string name;
    bool newRuntime;
    std::string gatewayAfter;
    std::string state;
  };
  for (const Case& c : std::vector<Case>{{"reload took effect", true, "running", "succeeded"},
                                          {"reload ended stopped", false, "stopped", "failed"},
                                          {"reload did nothing", false, "running", "failed"}}) {
    SCOPED_TRACE(c.name);
    // c is captured by value because the runner keeps this function beyond the loop iteration; cfg
    // lives until the end of the test and may be captured by reference.
    runner_->onRun = [&, c]() -> base::Status {
      // The helper still holds the lock when the exchange breaks off, and finishes later.
      auto lock = runtime::AcquireLifecycleLock(*cfg);
      EXPECT_TRUE(lock);
      // Ownership moves to the detached thread, so the lock stays held after the runner has
      // returned its error.
      auto held = std::make_shared<runtime::LifecycleLock>(std::move(*lock));
      std::thread([this, c, held] {
        // The lost exchange is reported at once while the lock stays taken for another 300 ms, so
        // an operation settled without waiting would see the gateway as it was before the reload
        // ended.
        std::this_thread::sleep_for(300ms);
        if (c.newRuntime) {
          runtime::State after;
          after.StartedAt = base::Now();
          WriteState(after);
        }
        // Record and status are both in place before the lock is released, since the room reads
        // them as soon as it finds the lock free.
        SetStatus([&](gateway::Status& s) { s.Gateway = c.gatewayAfter; });
        (void)held->Release();
      }).detach();
      // The HelperExchangeLost payload is what marks the outcome as unknown; the plain error at
      // the end of this test is taken as the final answer.
      return base::Status(base::WithPayload("read unix @->/var/run/nimbrel/helper.sock: i/o timeout",
                                            HelperExchangeLost{}, base::DeadlineExceeded()));
    };
    Reply r = post("/api/v1/gateway/reload");
    ASSERT_EQ(r.status, 202) << r.body;
    auto op = finished(body(r)["id"]);
    // A running gateway alone does not prove success. In the third case it is "running", but its
    // record is still the one the first case wrote, so no new runtime began and the reload counts
    // as failed.
    EXPECT_EQ(op["state"], c.state) << op.dump();
    if (c.state == "failed") {
      EXPECT_THAT(op["error"].get<std::string>(), HasSubstr("i/o timeout; gateway is " + c.gatewayAfter + " after the reload"));
    }
    // The second case leaves the gateway stopped, and a reload of a stopped gateway would be
    // refused before reaching the runner.
    SetStatus([](gateway::Status& s) { s.Gateway = "running"; });
  }
  // An answered failure stays a failure without any settling.
  runner_->onRun = [] { return base::Status(base::New("reload validation failed: bad rule")); };
  auto op = finished(body(post("/api/v1/gateway/reload"))["id"]);
  EXPECT_EQ(op["error"], "reload validation failed: bad rule");
}

// The helper's side of a start from a snapshot: the file must still be the pinned revision.
TEST_F(GatewayRoomTest, AStartPinnedToARevisionRefusesAChangedFile) {
  directRunnerOps ops = defaultDirectRunnerOps();
  // Lets the real runner pass its root check in an ordinary test process. No server is started;
  // the runner is called directly.
  ops.geteuid = [] { return 0; };
  DirectRunner root(ops);
  PolicyWorkspaceInput in;
  in.Request.Action = "read";
  in.ExpectedGatewayState = "stopped";
  // Has the length of a real revision, 64 hex digits, but is not the digest of the file on disk.
  in.Revision = std::string(64, '0');
  EXPECT_EQ(root.StartPolicyWorkspace(base::Background(), dir_ + "/config.yaml", in).error().Message(),
            "config revision conflict; retry gateway start");
  // The refusal comes before any runtime record is saved.
  EXPECT_FALSE(fs::exists(dir_ + "/runtime/state.json"));
}

// ---- Reads ---------------------------------------------------------------------------------------

TEST_F(GatewayRoomTest, OverviewAndMenuBarAgree) {
  Start();
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/dnsmasq.leases",
                                    "1900000000 aa:bb:cc:dd:ee:01 192.168.50.10 tv *\n", 0640));
  SetStatus([](gateway::Status& s) {
    s.Gateway = "running";
    s.RuntimeState = "active";
    s.DHCP = "running";
    s.Mihomo = "running";
    s.TUN = "disabled";
    s.IPv6Packet = "disabled";
    s.PFAnchor = "loaded";
    s.Forwarding = "enabled";
    s.IPv4Takeover = "ready";
    s.IPv6Takeover = "disabled";
    s.ClientCount = 1;
  });
  Reply ov = get("/api/v1/overview");
  ASSERT_EQ(ov.status, 200) << ov.body;
  auto o = body(ov);
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  // Names and order are both compared. Fields with nothing to tell are absent: no runtime record
  // means no applied_digest, and a status that could be read means no status_error.
  EXPECT_EQ(keys, (std::vector<std::string>{"presentation", "schema_version", "revision", "topology", "desired_digest",
                                            "drift", "warnings", "status", "doctor", "doctor_healthy", "doctor_status",
                                            "leases", "policies", "providers", "recovery", "mihomo_recovery",
                                            "sleep_prevention", "ui_preferences"}));
  EXPECT_EQ(o["presentation"]["state"], "running");
  EXPECT_EQ(o["presentation"]["config_pending"], true);  // no runtime record: nothing applied
  EXPECT_EQ(o["drift"], true);
  EXPECT_EQ(o["revision"], *base::Sha256FileHex(dir_ + "/config.yaml"));
  // Taken from the device policy as SetUp edited it; the lease line itself only says "tv".
  EXPECT_EQ(o["leases"][0]["registered_name"], "Living room TV");
  // The core is not running here: with the gateway reported running that is worth a warning.
  EXPECT_THAT(o["warnings"].dump(), HasSubstr("mihomo policies unavailable: "));
  EXPECT_THAT(o["warnings"].dump(), HasSubstr("mihomo providers unavailable: "));
  EXPECT_TRUE(o["policies"].is_array());

  auto m = body(get("/api/v1/menubar"));
  // Two separate requests, each with its own status read since sharing is off, must derive the
  // same presentation in every field.
  EXPECT_EQ(m["presentation"], o["presentation"]);
  EXPECT_EQ(m["gateway"], "running");
  EXPECT_EQ(m["client_count"], 1);
  EXPECT_EQ(m["recovery_required"], false);
  EXPECT_FALSE(m.contains("policies"));
  EXPECT_FALSE(m.contains("error_code"));
  EXPECT_EQ(m["warnings"], base::Json::array()) << "the menu bar does not ask the core";

  // Stopped, the same unreachable core adds nothing.
  SetStatus([](gateway::Status& s) { s.Gateway = "stopped"; });
  // Only Gateway changed, so this field alone decides whether an unreachable core is worth a
  // warning.
  EXPECT_EQ(body(get("/api/v1/overview"))["warnings"], base::Json::array());
}

TEST_F(GatewayRoomTest, OverviewWarningsAndFailures) {
  Start();
  // A broken device policy: the overview still answers, from the lenient load.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/device-policy.example.json", "{broken", 0644));
  runtime::State applied;
  // An applied digest with no desired one to match it: the broken policy yields none, and the
  // difference counts as drift.
  applied.DevicePolicyDigest = "abc";
  applied.BootSessionID = "an-earlier-boot";
  WriteState(applied);
  SetStatus([](gateway::Status& s) {
    s.Gateway = "degraded";
    s.RuntimeState = "interrupted";
  });
  auto o = body(get("/api/v1/overview"));
  ASSERT_GE(o["warnings"].size(), 2u);
  // rfind with position 0 tests for a prefix. The configuration warning comes first and the reboot
  // warning last; the core's own may stand between them.
  EXPECT_EQ(o["warnings"][0].get<std::string>().rfind("desired configuration: ", 0), 0u);
  EXPECT_EQ(o["warnings"].back(),
            "gateway runtime was interrupted by a system reboot; stop to clean stale state before starting again");
  EXPECT_FALSE(o.contains("desired_digest"));
  EXPECT_EQ(o["applied_digest"], "abc");
  EXPECT_EQ(o["drift"], true);
  EXPECT_EQ(o["presentation"]["state"], "interrupted");

  {
    // The lock must be gone before the next request, whose status read takes the same mutex on a
    // server thread.
    std::lock_guard lock(statusMu_);
    statusErr_ = base::New("determine current boot session: no sysctl");
  }
  o = body(get("/api/v1/overview"));
  // A failed status read is reported inside the overview instead of failing the request.
  EXPECT_EQ(o["status_error"], "determine current boot session: no sysctl");
  EXPECT_EQ(o["presentation"]["reason"], "status_unavailable");

  WriteConfig("runtime: [");
  // Unlike a broken device policy, a main configuration that does not parse leaves the lenient
  // load nothing to work with, so both reads fail.
  expectError(get("/api/v1/overview"), 500, "overview_failed");
  Reply m = get("/api/v1/menubar");
  expectError(m, 500, "menubar_unavailable");
  EXPECT_THAT(body(m)["error"]["message"].get<std::string>(), HasSubstr("read configuration for runtime status: "));
}

TEST_F(GatewayRoomTest, TheLockOfAnotherProgramShowsAsAnExternalChange) {
  Start();
  auto cfg = config::LoadRuntime(dir_ + "/config.yaml");
  ASSERT_TRUE(cfg);
  // Taken by the test itself and not through a server action, so the server has no activity of its
  // own to explain it and must take it for another program's.
  auto lock = runtime::AcquireLifecycleLock(*cfg);
  ASSERT_TRUE(lock);
  // Read before the stop is posted; afterwards the presentation could show the server's own
  // operation instead.
  auto p = body(get("/api/v1/menubar"))["presentation"];
  // An action is accepted all the same; the runner, which takes that lock as the helper's does,
  // fails it with the lock's own text.
  runner_->onRun = [cfg = *cfg] { return runtime::WithLifecycleLock(cfg, [] { return Status(); }); };
  Reply accepted = post("/api/v1/gateway/stop", "while-locked");
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  base::Json op = finished("while-locked");
  EXPECT_EQ(op["state"], "failed");
  EXPECT_EQ(op["error"], "another gateway lifecycle operation is already running");
  EXPECT_EQ(p["state"], "changing");
  EXPECT_EQ(p["reason"], "external_operation");
  EXPECT_EQ(p["busy"], true);
  ASSERT_TRUE(lock->Release());
  EXPECT_EQ(body(get("/api/v1/menubar"))["presentation"]["state"], "stopped");
}

TEST_F(GatewayRoomTest, UIPreferencesAndSleepPrevention) {
  Start();
  EXPECT_EQ(get("/api/v1/ui-preferences").body, "{\"schema_version\":1,\"language\":\"system\"}\n");
  expectError(put("/api/v1/ui-preferences", R"({"language":"fr"})"), 422, "ui_language_unsupported",
              "language must be system, zh-Hans, or en");
  expectError(put("/api/v1/ui-preferences", R"({"language":"en","theme":"dark"})"), 400, "invalid_request");
  // A second JSON value after the first is refused, just like the unknown field above.
  expectError(put("/api/v1/ui-preferences", R"({"language":"en"} {})"), 400, "invalid_request");
  // The version sent by the client is not kept: 7 goes in and 1 is stored and answered.
  Reply saved = put("/api/v1/ui-preferences", R"({"schema_version":7,"language":"zh-Hans"})");
  EXPECT_EQ(saved.body, "{\"schema_version\":1,\"language\":\"zh-Hans\"}\n");
  EXPECT_EQ(get("/api/v1/ui-preferences").body, saved.body);
  // Written behind the store's back, with a language that a PUT would have refused, to show how
  // each reader takes a bad file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/store/preferences.json", R"({"schema_version":1,"language":"fr"})", 0600));
  expectError(get("/api/v1/ui-preferences"), 500, "ui_preferences_read_failed");
  // The events and the overview fall back to the default instead.
  EXPECT_EQ(body(get("/api/v1/menubar"))["ui_preferences"]["language"], "system");

  EXPECT_EQ(get("/api/v1/sleep-prevention").body, "{\"enabled\":false,\"active\":false}\n");
  // Only bodies that are refused are sent, so the test never changes whether this machine may
  // sleep.
  expectError(put("/api/v1/sleep-prevention", ""), 400, "invalid_request");
  expectError(put("/api/v1/sleep-prevention", R"({"enabled":"yes"})"), 400, "invalid_request",
              "json: cannot unmarshal string into Go struct field .enabled of type bool");
}

// ---- Events --------------------------------------------------------------------------------------

TEST_F(GatewayRoomTest, EventsStreamStateOnChangeOnly) {
  Start();
  testing::EventStream a(server_.URL("/api/v1/events"), {server_.Authorization()});
  testing::EventStream b(server_.URL("/api/v1/events"), {server_.Authorization()});
  auto first = a.WaitFor(1, 20s);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].event, "state");
  auto ev = *base::DecodeStrict(first[0].data);
  EXPECT_EQ(ev["presentation"]["state"], "stopped");
  EXPECT_EQ(ev["schema_version"], 1);
  EXPECT_EQ(ev["gateway"], "stopped");
  EXPECT_EQ(ev["revision"], *base::Sha256FileHex(dir_ + "/config.yaml"));
  EXPECT_TRUE(base::ParseRFC3339(ev["at"].get<std::string>()).ok());
  ASSERT_EQ(b.WaitFor(1, 20s).size(), 1u) << "each connection gets its own first event";

  // Nothing changes for a few ticks: no further state event.
  std::this_thread::sleep_for(4500ms);
  // 4.5 s cover at least two 2 s ticks. Events carry the time in "at", so the passing of time
  // alone must not count as a change. Heartbeats would be counted here too; the 15 s default keeps
  // them out.
  EXPECT_EQ(a.Events().size(), 1u);

  SetStatus([](gateway::Status& s) {
    s.Gateway = "running";
    s.RuntimeState = "active";
    s.DHCP = s.Mihomo = "running";
    s.TUN = s.IPv6Packet = "disabled";
    s.PFAnchor = "loaded";
    s.Forwarding = "enabled";
  });
  auto two = a.WaitFor(2, 20s);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ((*base::DecodeStrict(two[1].data))["presentation"]["state"], "running");
  a.Close();
  EXPECT_EQ(a.ContentType(), "text/event-stream");
}

TEST_F(GatewayRoomTest, AQuietStreamCarriesOnlyHeartbeats) {
  heartbeat_ = 700ms;
  Start();
  testing::EventStream a(server_.URL("/api/v1/events"), {server_.Authorization()});
  // One state event and at least three heartbeats, enough to show that state events do not recur
  // with them.
  auto events = a.WaitFor(4, 30s);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].event, "state");
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event, "heartbeat");
    // UTC with whole seconds, and no other field in the heartbeat.
    EXPECT_TRUE(textmatch::Matches(events[i].data, R"(\{"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})"))
        << events[i].data;
  }
}

// A configuration that cannot be loaded silences the state events; the heartbeats go on.
TEST_F(GatewayRoomTest, AnUnloadableConfigurationSilencesStateEvents) {
  heartbeat_ = 500ms;
  WriteConfig("runtime: [");
  Start();
  testing::EventStream a(server_.URL("/api/v1/events"), {server_.Authorization()});
  auto events = a.WaitFor(2, 30s);
  ASSERT_GE(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.event, "heartbeat");
  // The file is repaired while the stream stays open: the same connection has to begin sending
  // state events without reconnecting.
  WriteConfig(config_);
  // Up to 100 polls of 100 ms, about 10 s or five ticks.
  for (int i = 0; i < 100; ++i) {
    events = a.Events();
    if (std::any_of(events.begin(), events.end(), [](const auto& e) { return e.event == "state"; })) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e.event == "state"; }));
}

TEST_F(GatewayRoomTest, EventClientsShareTheStatusReadOfATick) {
  // SetUp switches sharing off, and this test is about sharing. One second is shorter than the 2 s
  // tick, so each tick still needs a fresh reading.
  gatewayStatusShareWindow = std::chrono::milliseconds(1000);
  Start();
  std::vector<std::unique_ptr<testing::EventStream>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<testing::EventStream>(server_.URL("/api/v1/events"),
                                                             std::vector<std::string>{server_.Authorization()}));
  }
  for (auto& c : clients) ASSERT_EQ(c->WaitFor(1, 20s).size(), 1u);
  // Taken once every client has its first event, so reads caused by connecting are not charged to
  // the ticks.
  int before = statusReads_.load();
  std::this_thread::sleep_for(6s);
  // 6 s hold three ticks. The division rounds down: 8 reads give 2 and pass, 9 give 3 and fail.
  // One read per client would be about 30 reads, or 10 per tick.
  int perTick = (statusReads_.load() - before) / 3;
  // One read per 2 s tick for all ten (two when a read races a tick), never one per client.
  EXPECT_LE(perTick, 2) << statusReads_.load() - before;
}

}  // namespace
}  // namespace nimbrel::controlapi
