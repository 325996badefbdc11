/*
 * Drives the policy workspace and custom DNS preview endpoints of a served control API, with a
 * fake runner in place of a real gateway. The fixture starts a server on a sample gateway folder
 * and hands it one fake for both runner options; tests post JSON and compare the reply with what
 * the fake recorded. Two tests call the input builders directly instead. Much of it turns on the
 * hold: an accepted request takes it, later requests reuse it while runs succeed, and a failed run
 * gives it up, so whether it is still held tells how a run ended.
 */
#include "internal/controlapi/workspace/workspace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/config/sample_test_util.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/controlapi/workspace/stream_test_client.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/profile_overlay.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::ErrorCode;
using testing::ErrorMessage;
using testing::Reply;
namespace fs = std::filesystem;

// A workspace runner that records holds and runs and answers as told. Results of a "test" are
// reported from several threads, as the in-process measurement does.
class FakeRunner : public PolicyWorkspaceRunner, public CustomDNSPreviewRunner {
 public:
  // The counter belongs to the runner, which therefore has to outlive the holds it hands out.
  struct hold : Closer {
    explicit hold(std::atomic<int>* closed) : closed_(closed) {}
    Status Close() override {
      ++*closed_;
      return {};
    }
    std::atomic<int>* closed_;
  };

  Result<std::shared_ptr<Closer>> HoldPolicyWorkspace(const Context&, const std::string&) override {
    // A refused hold returns before the counter moves, so `holds` counts granted holds alone.
    if (holdErr) return holdErr;
    ++holds;
    return std::shared_ptr<Closer>(std::make_shared<hold>(&closes));
  }
  Result<PolicyWorkspaceResponse> PolicyWorkspace(const Context& ctx, const std::string&,
                                                  const PolicyWorkspaceInput& in) override {
    {
      // The lock covers just the push. Held for the whole run, it would keep another call from
      // recording its input during a long test or flood.
      std::lock_guard lock(mu);
      inputs.push_back(in);
    }
    // Counted before the flood and error branches, so failed runs are included.
    ++runs;
    if (flood) return Flood(ctx);
    PolicyWorkspaceResponse r;
    r.Mode = "prepared";
    r.Revision = in.Revision;
    r.Health = {{"test_url", "http://t.example/"}, {"proxies", base::Json::array()}};
    if (in.Request.Action == "test") {
      // Sized before the threads start: each worker writes its own element, and no reallocation
      // can move the elements under them.
      r.Results.resize(in.Request.Names.size());
      std::vector<std::thread> workers;
      for (size_t i = 0; i < in.Request.Names.size(); ++i) {
        // The index is captured by value because the loop variable moves on while the thread
        // sleeps. With 20 names, index 0 sleeps 300 ms and index 19 sleeps 15 ms.
        workers.emplace_back([&, i] {
          // Reverse completion order: the last name finishes first.
          if (ctx.Sleep(std::chrono::milliseconds(15 * (in.Request.Names.size() - i)))) return;
          r.Results[i].Name = in.Request.Names[i];
          r.Results[i].Status = "reachable";
          r.Results[i].DelayMS = 1;
          // The slot is already filled in here, so a result at or past the limit stays in the
          // answer and is merely not reported. With a limit of 5, indexes 0 to 4 are reported.
          if (i >= failAfter) return;
          reportPolicyWorkspaceResult(ctx, r.Results[i]);
        });
      }
      // Joined before any return, since the workers refer to the local response and to the
      // caller's context and input.
      for (auto& t : workers) t.join();
      // A cancelled context takes precedence over a configured runErr.
      if (auto err = ctx.Err()) return err;
    }
    if (runErr) return runErr;
    return r;
  }
  // Shares `inputs` and `runErr` with the workspace run but leaves `runs` alone. It echoes the
  // draft's YAML, so a reply can be traced back to the posted document.
  Result<CustomDNSPreview> PreviewCustomDNS(const Context&, const std::string&, const PolicyWorkspaceInput& in) override {
    std::lock_guard lock(mu);
    inputs.push_back(in);
    if (runErr) return runErr;
    CustomDNSPreview p;
    p.CustomYAML = in.CustomDNS ? in.CustomDNS->YAML : "";
    return p;
  }

  // Six measuring workers report large results until the run's context ends.
  Result<PolicyWorkspaceResponse> Flood(const Context& ctx) {
    std::vector<std::thread> workers;
    // The upper bound is 600000 results of 8 KiB, nearly 5 GB. Socket buffers cannot absorb that,
    // so a client that does not read stalls the reporting long before the loops run out.
    for (int w = 0; w < 6; ++w) {
      workers.emplace_back([&ctx, w] {
        for (int i = 0; i < 100000 && !ctx.Done(); ++i) {
          mihomo::ProxyDelayResult res;
          res.Name = "n" + std::to_string(w) + "-" + std::to_string(i);
          res.Status = "timeout";
          res.Error = std::string(8192, 'e');
          reportPolicyWorkspaceResult(ctx, res);
        }
      });
    }
    for (auto& t : workers) t.join();
    // Set after the joins: once it is true, no worker is still stuck inside a report.
    floodEnded = true;
    if (auto err = ctx.Err()) return err;
    // Reached only when the loops finish with the context still alive, so this error would mean
    // that the stalled client was never noticed.
    return base::New("the flood ran out");
  }

  // Guards `inputs`. The atomics beside it are read by the tests while a run may still be going
  // on.
  std::mutex mu;
  std::atomic<bool> flood{false}, floodEnded{false};
  std::vector<PolicyWorkspaceInput> inputs;
  std::atomic<int> holds{0}, closes{0}, runs{0};
  // The default lies beyond any index, so every result is reported.
  size_t failAfter = SIZE_MAX;
  // Plain fields without a lock: set them only while no request is in flight. An empty Error means
  // success.
  Error holdErr, runErr;
};

class WorkspaceRoomTest : public config::testing::SampleGatewayFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SampleGatewayFolderTest::SetUp());
    runner_ = std::make_shared<FakeRunner>();
    Options o;
    o.ConfigPath = config_;
    o.StoreDir = dir_ + "/store";
    // The same object serves both options, so `inputs` collects what either endpoint sends.
    o.PolicyRunner = runner_;
    o.DNSPreviewRunner = runner_;
    o.Routes.push_back(WorkspaceRoutes());
    server_.Start(std::move(o));
  }
  void TearDown() override {
    // The server goes first, because its configuration and store lie in the folder that the base
    // class set up.
    server_.Stop();
    SampleGatewayFolderTest::TearDown();
  }

  // Takes parsed JSON and marshals it, so it cannot send a malformed body; tests that need one use
  // server_.Call with raw text.
  Reply Post(std::string_view path, const base::Json& body) {
    return server_.Call("POST", path, {"Content-Type: application/json"}, base::Marshal(body));
  }
  // Applies a change to the parsed configuration and renders it back, so the rest of the settings
  // survive. The assertion inside leaves only this helper on failure, not the calling test.
  void Edit(const std::function<void(config::Config&)>& change) {
    config::Config c = config::LoadRuntime(config_).value();
    change(c);
    ASSERT_TRUE(base::WriteFileAtomic(config_, config::Render(c).value(), 0640));
  }

  std::shared_ptr<FakeRunner> runner_;
  testing::ServedServer server_;
};

TEST_F(WorkspaceRoomTest, BadRequestsAreRefusedBeforeAnyHold) {
  base::Json many = base::Json::array();
  for (int i = 0; i < 129; ++i) many.push_back("A");
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string code;
  };
  // A body that does not decode into a request gets 400, while one that decodes but asks for
  // something not allowed gets 422. The blank names case shows that names of nothing but spaces do
  // not count as names.
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{", 400, "invalid_request"},
           {"unknown key", R"({"action":"read","x":1})", 400, "invalid_request"},
           {"129 names", base::Marshal({{"action", "test"}, {"names", many}}), 422, "invalid_policy_request"},
           {"blank names", R"({"action":"test","names":[" ",""]})", 422, "invalid_policy_request"},
           {"Mac group", R"({"action":"select","group":"nimbrel/mac-global","policy":"A"})", 422,
            "invalid_policy_request"},
           {"unknown action", R"({"action":"drop"})", 422, "invalid_policy_request"},
       }) {
    Reply r = server_.Call("POST", "/api/v1/policy-workspace", {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }
  // Refusal has to come before the lease is touched; otherwise a bad request would take a hold on
  // the gateway.
  EXPECT_EQ(runner_->holds.load(), 0);
  EXPECT_EQ(runner_->runs.load(), 0);
}

TEST_F(WorkspaceRoomTest, OneHoldAcrossRequestsANewOneAfterAFailedRunNoneAfterShutdown) {
  ASSERT_EQ(Post("/api/v1/policy-workspace", {{"action", "read"}}).status, 200);
  Reply second = Post("/api/v1/policy-workspace", {{"action", "read"}});
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(base::DecodeStrict(second.body).value()["mode"], "prepared");
  // Two requests, one hold: the second reused what the first had taken.
  EXPECT_EQ(runner_->holds.load(), 1);

  runner_->runErr = base::New("policy workspace lease is disconnected");
  Reply failed = Post("/api/v1/policy-workspace", {{"action", "read"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(ErrorCode(failed), "policy_workspace_unavailable");
  EXPECT_EQ(ErrorMessage(failed), "policy workspace lease is disconnected");
  // The failed run closed the hold, so the next request has to take a fresh one, which makes two
  // in total.
  EXPECT_EQ(runner_->closes.load(), 1);
  runner_->runErr = Error();
  ASSERT_EQ(Post("/api/v1/policy-workspace", {{"action", "read"}}).status, 200);
  EXPECT_EQ(runner_->holds.load(), 2);

  runner_->holdErr = base::New("dial unix: connection refused");
  // Drops the current hold on purpose. With it in place the next request would reuse it and never
  // run into holdErr.
  ASSERT_TRUE(server_->workspaceLease.reset());
  Reply noHold = Post("/api/v1/policy-workspace", {{"action", "read"}});
  EXPECT_EQ(noHold.status, 502);
  EXPECT_EQ(ErrorMessage(noHold), "dial unix: connection refused");
  // Cleared before the lease is closed, so the refusal below can come only from the closed lease
  // and not from the runner.
  runner_->holdErr = Error();

  ASSERT_TRUE(server_->workspaceLease.Close());
  Reply closed = Post("/api/v1/policy-workspace", {{"action", "read"}});
  EXPECT_EQ(closed.status, 502);
  EXPECT_EQ(ErrorMessage(closed), "control service is shutting down");
  // Still two: the refused hold was not counted, and the closed lease did not ask the runner
  // again.
  EXPECT_EQ(runner_->holds.load(), 2);
}

TEST_F(WorkspaceRoomTest, ASnapshotOfARunningGatewayCarriesOnlyTheRequestAndRevision) {
  ASSERT_TRUE(server_->store->SaveProfileOverlay("schema-version: 1\nenabled: true\n"));
  // The presence of this state file makes the input builder expect a running gateway. The overlay
  // saved above must then stay out of the input, which is why it is stored first.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/state.json", "{}\n", 0640));
  PolicyWorkspaceRequest read{"read", "", "", {}};
  auto running = policyWorkspaceInput(*server_, read);
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_EQ(running->ExpectedGatewayState, "running");
  // The revision ties the request to the configuration file as it is now.
  EXPECT_EQ(running->Revision, configRevision(config_));
  EXPECT_TRUE(running->Overlay.empty());
  EXPECT_FALSE(running->CustomDNS);
  EXPECT_TRUE(running->Source.empty());

  // The preview composes from the stored documents whatever runs.
  auto preview = policyWorkspaceDraftInput(*server_, read, true);
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->Overlay.empty());
  EXPECT_TRUE(preview->CustomDNS);
}

// The raw source is looked up only when the recorded composition differs (or for a preview), a
// version's snapshot file before the source's own, and a file whose bytes changed is passed over.
TEST_F(WorkspaceRoomTest, TheRawSourceOfAnImportedProfile) {
  const std::string profile = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
  // The same digest goes into the configuration and into both sources, so the digest alone cannot
  // tell the candidates apart; the bytes of each file have to decide.
  const std::string digest = base::Sha256Hex(profile);
  fs::create_directories(dir_ + "/data");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/data/p.yaml", profile, 0640));
  Edit([&](config::Config& c) {
    c.Mihomo.ProfileMode = "imported";
    c.Mihomo.Profile = dir_ + "/data/p.yaml";
    c.Mihomo.ProfileSourceDigest = digest;
  });
  const std::string changed = dir_ + "/store/changed.yaml", own = dir_ + "/store/own.yaml",
                    version = dir_ + "/store/version.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(changed, "proxies: []\n", 0600));
  ASSERT_TRUE(base::WriteFileAtomic(own, profile + "# own\n", 0600));  // recorded digest, bytes differ
  ASSERT_TRUE(base::WriteFileAtomic(version, profile, 0600));
  // Listed first with a matching digest but altered content, so the lookup has to move on to the
  // next source instead of stopping here.
  Source stale;
  stale.ID = "a";
  stale.Digest = digest;
  stale.SnapshotPath = changed;
  Source good;
  good.ID = "b";
  good.Digest = digest;
  good.SnapshotPath = own;
  // Of the three candidate files this one alone still hashes to the recorded digest, so finding
  // the profile text proves that it was chosen.
  good.Versions.push_back([&] {
    SourceVersion v;
    v.Digest = digest;
    v.SnapshotPath = version;
    return v;
  }());
  ASSERT_TRUE(server_->store->SaveSources({stale, good}));

  PolicyWorkspaceRequest read{"read", "", "", {}};
  auto same = policyWorkspaceInput(*server_, read);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->Source.empty());  // the profile already carries the wanted composition
  auto preview = policyWorkspaceDraftInput(*server_, read, true);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Source, profile);

  // The saved overlay makes the wanted composition differ from the recorded one, so an ordinary
  // read now needs the raw source too.
  ASSERT_TRUE(server_->store->SaveProfileOverlay("schema-version: 1\nenabled: true\n"));
  auto overlay = policyWorkspaceInput(*server_, read);
  ASSERT_TRUE(overlay) << overlay.error().Message();
  EXPECT_EQ(overlay->Source, profile);
}

using testing::PostStream;
using testing::StreamReply;

TEST_F(WorkspaceRoomTest, TheStreamDeliversResultsAsMeasuredThenTheWholeAnswer) {
  base::Json names = base::Json::array();
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(10 + i));
  StreamReply s = PostStream(server_.URL("/api/v1/policy-workspace"), server_->token,
                             {{"action", "test"}, {"names", names}}, SIZE_MAX);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/event-stream");
  // One event for each of the 20 names, then the final one.
  ASSERT_EQ(s.events.size(), 21u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(s.events[i]["type"], "result");
  // Arrival order is completion order (the fake finishes the last name first); the final answer
  // keeps name order.
  std::vector<std::string> arrived;
  for (size_t i = 0; i < 20; ++i) arrived.push_back(s.events[i]["result"]["name"]);
  // By the delays n29 is due after 15 ms and n25 after 75 ms, while n10 waits 300 ms. Accepting
  // any of the last five leaves room for uneven thread scheduling.
  EXPECT_THAT(arrived.front(), ::testing::AnyOf("n29", "n28", "n27", "n26", "n25"));
  EXPECT_NE(arrived.front(), "n10");
  EXPECT_EQ(s.events.back()["type"], "complete");
  const base::Json& results = s.events.back()["workspace"]["results"];
  ASSERT_EQ(results.size(), 20u);
  EXPECT_EQ(results.front()["name"], "n10");

  // A run that fails after some results ends with one "error" event and gives up the hold.
  runner_->failAfter = 5;
  runner_->runErr = base::New("mihomo API returned 500 Internal Server Error");
  StreamReply failed = PostStream(server_.URL("/api/v1/policy-workspace"), server_->token,
                                  {{"action", "test"}, {"names", names}}, SIZE_MAX);
  // Five reported results plus the error event. The other 15 names are measured but not reported.
  ASSERT_EQ(failed.events.size(), 6u);
  EXPECT_EQ(failed.events.back()["type"], "error");
  EXPECT_EQ(failed.events.back()["error"], "mihomo API returned 500 Internal Server Error");
  EXPECT_FALSE(server_->workspaceLease.held());
}

TEST_F(WorkspaceRoomTest, AClientThatHangsUpCancelsTheRun) {
  base::Json names = base::Json::array();
  for (int i = 0; i < 100; ++i) names.push_back("n" + std::to_string(100 + i));
  StreamReply s =
      PostStream(server_.URL("/api/v1/policy-workspace"), server_->token, {{"action", "test"}, {"names", names}}, 3);
  EXPECT_EQ(s.events.size(), 3u);
  // The run saw its context end: the fake stops measuring and reports the cancellation.
  for (int i = 0; i < 200 && server_->workspaceLease.held(); ++i) std::this_thread::sleep_for(10ms);
  // A run that finished normally would have kept the hold, so its release shows that the run ended
  // with an error.
  EXPECT_FALSE(server_->workspaceLease.held());
}

TEST_F(WorkspaceRoomTest, AClientThatStopsReadingEndsItsRunButNotTheService) {
  runner_->flood = true;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small receive buffer, set before connecting, makes the connection fill up quickly once the
  // client stops reading.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server_.Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string body = base::Marshal(base::Json{{"action", "test"}, {"names", {"a"}}});
  // The request is written by hand on a raw socket, because a normal HTTP client would read the
  // reply and keep the stream moving.
  testing::SendAll(fd, "POST /api/v1/policy-workspace HTTP/1.1\r\nHost: 127.0.0.1\r\n" + server_.Authorization() +
                           "\r\nAccept: text/event-stream\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  // Nothing is read from here on. The measuring workers must come free while the client still holds
  // the connection, well before the server's general 30 s write limit.
  for (int i = 0; i < 1000 && !runner_->floodEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(runner_->floodEnded);
  // The workers end first and the hold is released afterwards, so this needs a wait of its own,
  // here up to 5 s.
  for (int i = 0; i < 500 && server_->workspaceLease.held(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(server_->workspaceLease.held());
  // Asked on another connection while the stalled one is still open.
  EXPECT_EQ(server_.Call("GET", "/api/v1/operations").status, 200);
  ::close(fd);
}

TEST_F(WorkspaceRoomTest, TheCustomDNSPreviewSendsTheDraftWithThePostedDocument) {
  struct Case {
    std::string body;
    long status;
    std::string code;
  };
  // The first two bodies have the wrong shape and get 400; the third is well formed but carries a
  // schema version that is refused, and gets 422.
  for (const Case& c : std::vector<Case>{
           {"[]", 400, "custom_dns_invalid"},
           {R"({"schema_version":1,"enabled":true,"yaml":"","extra":1})", 400, "custom_dns_invalid"},
           {R"({"schema_version":2,"enabled":true,"yaml":"hosts: {}\n"})", 422, "custom_dns_invalid"},
       }) {
    Reply r = server_.Call("POST", "/api/v1/custom-dns/preview", {"Content-Type: application/json"}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.body;
  }
  base::Json doc = {{"schema_version", 1}, {"enabled", true}, {"yaml", "hosts: {a.example: 10.0.0.9}\n"}};
  Reply ok = Post("/api/v1/custom-dns/preview", doc);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Exactly one input: the refused bodies above never reached the runner.
  ASSERT_EQ(runner_->inputs.size(), 1u);
  // Refers into the runner's vector. The next post appends to it and may move the elements, so the
  // checks on it come before that.
  const PolicyWorkspaceInput& sent = runner_->inputs.front();
  EXPECT_EQ(sent.Request.Action, "read");
  EXPECT_TRUE(sent.Request.Names.empty());
  ASSERT_TRUE(sent.CustomDNS);
  EXPECT_TRUE(sent.CustomDNS->Enabled);
  EXPECT_THAT(sent.CustomDNS->YAML, ::testing::HasSubstr("a.example"));
  EXPECT_EQ(sent.Revision, configRevision(config_));

  runner_->runErr = base::New("another gateway lifecycle operation is already running");
  Reply busy = Post("/api/v1/custom-dns/preview", doc);
  EXPECT_EQ(busy.status, 502);
  EXPECT_EQ(ErrorCode(busy), "custom_dns_preview_failed");
  EXPECT_EQ(ErrorMessage(busy), "another gateway lifecycle operation is already running");

  // The bracket is never closed, so the configuration no longer parses as YAML.
  ASSERT_TRUE(base::WriteFileAtomic(config_, "not: [a configuration\n", 0640));
  EXPECT_EQ(ErrorCode(Post("/api/v1/custom-dns/preview", doc)), "custom_dns_preview_failed");
}

}  // namespace
}  // namespace nimbrel::controlapi
