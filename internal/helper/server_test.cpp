// The helper over its real socket with a scripted in-process runner: the bad-input table, clients
// that vanish or stay silent, progress and reload phases, the holds, and the socket file itself.
#include "internal/helper/server.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/gateway/gateway.h"
#include "internal/helper/trusted_root_test_util.h"
#include "internal/runtime/logs.h"
#include "testing/soak/soak.h"

namespace nimbrel::helper {
namespace {

using namespace std::chrono_literals;
using controlapi::UnixConn;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands in for the work behind each action. Every connection is served on its own thread, so the
// calls are kept under a mutex as short labels, some with an argument, which lets a test compare
// order and arguments in one vector. The two methods that hand out leases only fail: the tests
// take their holds through the same helper with this runner and succeed, so the holds do not come
// from here.
class FakeRunner : public controlapi::Runners {
 public:
  // The action's name picks the script: "start" reports two phases through the context, "stop"
  // sleeps and then counts itself, "reload" fails with a typed error, and other actions just
  // succeed.
  Status Run(const Context& ctx, std::string_view action, const std::string&) override {
    record(std::string(action));
    if (action == "start") {
      gateway::ReportProgress(ctx, "checking_runtime");
      gateway::ReportProgress(ctx, "starting_mihomo");
    }
    if (action == "stop") {
      // The call was recorded before this sleep and is counted after it, so a test can tell a stop
      // that began from one that ran to its end.
      std::this_thread::sleep_for(stopDelay);
      stopsFinished++;
    }
    // The typed error sits under a wrapper, so the test can check both the joined message and that
    // the phase "start" is still found inside it on the client's side.
    if (action == "reload") return base::Wrap(gateway::NewReloadError("start", base::New("core died")), "reload");
    return {};
  }
  Status StartPolicyWorkspace(const Context&, const std::string&, const controlapi::PolicyWorkspaceInput&) override {
    record("start-workspace");
    return {};
  }
  controlapi::Outcome<std::vector<std::string>> ProbeDHCP(const Context&, const std::string&, const std::string&,
                                                          std::chrono::nanoseconds t) override {
    // The timeout is recorded in milliseconds as it arrives, which shows what the helper made of
    // the value the client sent.
    record("probe " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
    return {{"192.168.1.1"}, Error()};
  }
  Status SetDHCP(const Context&, const std::string&, const std::string& s) override { record("dhcp " + s);
    return {}; }
  Status SetManual(const Context&, const std::string&, const macosnetwork::ManualConfig&) override {
    record("manual");
    return {};
  }
  controlapi::Outcome<std::string> ApplyControlConfig(const Context&, const std::string&, const std::string&,
                                                      const std::string&) override {
    record("control");
    return {};
  }
  controlapi::Outcome<std::string> ApplyDevicePolicy(const Context&, const std::string&, const std::string&,
                                                     const std::string&) override {
    record("policy");
    return {};
  }
  controlapi::Outcome<controlapi::ProfileApplyResult> ApplyProfile(const Context&, const std::string&,
                                                                   const std::string&, const std::string& payload,
                                                                   const std::string&, const std::string&) override {
    // Returns a filled result together with an error, the one case where both sides of an Outcome
    // must travel in the same reply.
    record("profile " + payload);
    controlapi::ProfileApplyResult r{"rev2", true, controlapi::ConfigurationRollback{true, true, "running", true}};
    return {r, base::New("reload failed")};
  }
  controlapi::Outcome<controlapi::ProfileApplyResult> ApplyTailscale(const Context&, const std::string&,
                                                                     const std::string&, const std::string&) override {
    record("tailscale");
    return {};
  }
  controlapi::Outcome<std::string> ForgetTailscaleIdentity(const Context&, const std::string&,
                                                           const std::string&) override {
    record("forget");
    return {};
  }
  Result<std::shared_ptr<controlapi::Closer>> HoldPolicyWorkspace(const Context&, const std::string&) override {
    return base::New("not here");
  }
  Result<controlapi::PolicyWorkspaceResponse> PolicyWorkspace(const Context&, const std::string&,
                                                              const controlapi::PolicyWorkspaceInput&) override {
    record("workspace");
    controlapi::PolicyWorkspaceResponse r;
    r.Mode = "prepared";
    return r;
  }
  Result<controlapi::CustomDNSPreview> PreviewCustomDNS(const Context&, const std::string&,
                                                        const controlapi::PolicyWorkspaceInput&) override {
    record("preview");
    return controlapi::CustomDNSPreview{};
  }
  Result<std::shared_ptr<controlapi::SleepPreventionLease>> AcquireSleepPrevention(const Context&,
                                                                                    const std::string&) override {
    return base::New("not here");
  }

  void record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  // Set it before sending the request it is meant for: the connection's thread reads it without
  // the lock.
  std::chrono::milliseconds stopDelay{0};
  std::atomic<int> stopsFinished{0};
};

// Runs the real ServeHelper on a thread against a socket in a fresh root folder, with the runner,
// pmset, the pf check and the core's stop replaced by scripts. SetUp returns once the socket is
// listening, and TearDown ends the context, joins the server and checks that it stopped without an
// error and took its socket away. The server holds references to members here, so it must be
// joined before they go.
class HelperServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    root_ = std::make_unique<testing::TrustedRoot>();
    socket_ = root_->Path("helper.sock");
    runner_ = std::make_shared<FakeRunner>();
    deps_ = defaultHelperServerDeps();
    deps_.handler.runner = runner_;
    deps_.handler.connectionTimeout = 10s;  // room for 32 MiB under a loaded, sanitized build
    // Goes through the member at each call instead of copying it, so a test can put in its own
    // check after the server has started.
    deps_.handler.pfAnchorLoaded = [this](const config::Config& cfg) { return pfCheck_(cfg); };
    // Only "USB LAN" maps to en7, the interface the test configuration names; any other service
    // gives en0 and so a mismatch.
    deps_.handler.serviceInterface = [](const Context&, std::string_view s) -> Result<std::string> {
      return s == "USB LAN" ? std::string("en7") : std::string("en0");
    };
    // Connection threads may call this, hence the lock. Arguments are kept as JSON text, so {"-g"}
    // becomes ["-g"]. The query answers that sleep is not disabled, and any other call succeeds
    // with an empty result.
    deps_.pmset = [this](const Context&, const std::vector<std::string>& args) {
      std::lock_guard lock(pmsetMu_);
      pmsetCalls_.push_back(base::Marshal(args));
      if (args == std::vector<std::string>{"-g"}) return controlapi::pmsetResult{" SleepDisabled\t\t0\n", {}};
      return controlapi::pmsetResult{};
    };
    stopped_ = std::make_shared<std::vector<std::string>>();
    deps_.stopPrepared = [s = stopped_](const config::Config& c) {
      s->push_back(c.Runtime.Dir);
      return Status();
    };
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    // Asked here and not in a constructor, where a derived fixture's override would not yet be
    // reached.
    deps_.maxConnections = MaxConnections();
    // The default of a minute would outlast the log test's wait of about 5 seconds.
    deps_.logCheckInterval = 100ms;
    // Shared with the callback, so the flag lives as long as the server may still call it, even if
    // the wait below gives up first.
    auto ready = std::make_shared<LeaseDoneFlag>();
    deps_.ready = [ready] { ready->done.Close(); };
    // The empty group name skips the group lookup and the chown, so these tests need no particular
    // group on the machine.
    server_ = std::thread([this] { result_ = ServeHelper(ctx_, socket_, root_->dir, "", deps_); });
    ASSERT_TRUE(ready->done.WaitFor(5s));
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped for lack of root, and then there is no thread to join
    // and no context to cancel.
    if (!server_.joinable()) return;
    cancel_();
    server_.join();
    EXPECT_TRUE(result_) << result_.error().Message();
    // The shutdown unlinks the path only if its inode and device are still those of the socket it
    // made, which holds here as nothing replaced it.
    EXPECT_FALSE(base::FileExists(socket_));
  }
  // 0 selects kMaxHelperConnections, 256, which leaves (256 + 1) / 2 = 128 places for any one
  // user.
  virtual int MaxConnections() { return 0; }
  struct LeaseDoneFlag {
    controlapi::LeaseDone done;
  };

  // The 30 second deadline set on the connection is longer than the handler's 10 seconds, so a
  // silent client gets the helper's own timeout reply before its own read gives up.
  std::shared_ptr<UnixConn> Dial() {
    auto c = UnixConn::Dial(base::Background(), socket_, 2s);
    EXPECT_TRUE(c) << c.error().Message();
    (*c)->SetDeadline(base::Clock::now() + 30s);
    return *c;
  }
  // Sends `raw`, optionally shuts the write side, and reads every reply until the helper closes.
  std::vector<base::Json> Exchange(const std::string& raw, bool shutWrite = false) {
    auto c = Dial();
    if (!raw.empty()) (void)c->WriteAll(raw);  // an oversized request is cut off by the helper
    // Ends only the sending half: the helper reads end of file where more input was due, while its
    // reply can still come back.
    if (shutWrite) ::shutdown(c->fd(), SHUT_WR);
    controlapi::JsonValueReader reader(c, 1 << 20, "too large");
    std::vector<base::Json> out;
    for (;;) {
      // The helper closes after its last reply, so a read error is the normal end of this loop. It
      // fails the test only when it is not EOF and no reply came before it.
      auto j = reader.Next();
      if (!j) {
        // After an oversized request the helper closes with bytes unread, which resets our side.
        if (j.error().Message() != "EOF" && out.empty()) ADD_FAILURE() << "reading replies: " << j.error().Message();
        break;
      }
      out.push_back(*j);
    }
    return out;
  }
  // `extra` is pasted in unescaped ahead of the closing brace, so it must begin with a comma and
  // may be malformed on purpose. For "stop" and /x the result is
  // {"action":"stop","config_path":"/x"} and a newline.
  std::string Request(const std::string& action, const std::string& config, std::string extra = "") {
    return R"({"action":)" + base::Marshal(action) + R"(,"config_path":)" + base::Marshal(config) + extra + "}\n";
  }
  std::string Config() const { return root_->Path("config.yaml"); }

  std::unique_ptr<testing::TrustedRoot> root_;
  std::string socket_;
  std::shared_ptr<FakeRunner> runner_;
  // Fails by default, so a test that reaches the pf check without scripting it sees an error and
  // not a made-up answer.
  std::function<Result<bool>(const config::Config&)> pfCheck_ = [](const config::Config&) -> Result<bool> {
    return base::New("no pf check scripted");
  };
  helperServerDeps deps_;
  std::shared_ptr<std::vector<std::string>> stopped_;
  std::mutex pmsetMu_;
  std::vector<std::string> pmsetCalls_;
  Context ctx_;
  base::CancelFunc cancel_;
  std::thread server_;
  Status result_;
};

TEST_F(HelperServer, BadRequestsGetOneFailedReplyAndRunNothing) {
  // A sibling whose name begins with the root's whole name: comparing the paths as plain string
  // prefixes would take it for something inside the root.
  std::string outside = root_->dir + "2";
  ::mkdir(outside.c_str(), 0755);
  ASSERT_TRUE(base::WriteFileAtomic(outside + "/config.yaml", root_->config, 0644));
  ::symlink((outside + "/config.yaml").c_str(), root_->Path("link.yaml").c_str());
  root_->Write("writable.yaml", root_->config, 0664);
  // 33,554,448 letters in a string that is never closed, so the request passes 32 MiB without ever
  // becoming a complete document.
  std::string huge = R"({"action":"stop","config_path":")" + std::string((32 << 20) + 16, 'a');

  struct Case {
    std::string name;
    std::string raw;
    bool shutWrite;
    std::string error;  // exact, or a prefix ending in "*"
  };
  // The order goes from refused actions through refused paths to broken input. The silent case
  // sends nothing and keeps its side open, so it lasts the full connection timeout of 10 seconds;
  // the last one differs only in the half-close, which gives EOF at once.
  const Case cases[] = {
      {"unknown action", Request("shutdown", Config()), false, "action is not allowed"},
      {"capital letter", Request("Start", Config()), false, "action is not allowed"},
      {"empty action", Request("", Config()), false, "action is not allowed"},
      {"outside the root", Request("stop", outside + "/config.yaml"), false, "config path is outside allowed root"},
      {"sibling spelled through the root", Request("stop", root_->dir + "/../" + outside.substr(5) + "/config.yaml"),
       false, "config path is outside allowed root"},
      {"through a link", Request("stop", root_->Path("link.yaml")), false, "config path is outside allowed root"},
      {"group-writable", Request("stop", root_->Path("writable.yaml")), false,
       "helper config must not be writable by group or other"},
      {"the root itself", Request("stop", root_->dir), false, "config path is not a regular file"},
      {"oversized", huge, false, "helper request too large"},
      {"truncated", R"({"action":"stop","config_pa)", true, "unexpected EOF"},
      {"not JSON", "hello\n", false, "*"},
      {"wrong type", R"({"action":["stop"]})", false, "json: cannot unmarshal array*"},
      {"bad base64", Request("config-apply-control", Config(), R"(,"payload":"%%%")"), false, "illegal base64*"},
      {"silent client", "", false, "read unix " + socket_ + ": i/o timeout"},
      {"closes at once", "", true, "EOF"},
  };
  for (const Case& c : cases) {
    auto replies = Exchange(c.raw, c.shutWrite);
    // A failure to read any reply shows up here as a size of 0, and stopping now keeps the index
    // below in range.
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0]["ok"], false) << c.name;
    std::string err = replies[0].value("error", "");
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_THAT(err, StartsWith(c.error.substr(0, c.error.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }
  EXPECT_TRUE(runner_->Calls().empty());
  // This folder lies beside the root, not in it, so it is removed by hand.
  std::filesystem::remove_all(outside);
}

TEST_F(HelperServer, OnlyTheFirstDocumentIsTheRequest) {
  // Both documents go out in one write, so the second is likely to be in the helper's hands
  // already when the first is answered. It must still not be run.
  auto replies = Exchange(Request("stop", Config()) + Request("start", Config()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (base::Json{{"ok", true}}));
  EXPECT_EQ(runner_->Calls(), std::vector<std::string>{"stop"});
}

TEST_F(HelperServer, AClientThatLeavesMidActionLeavesTheActionToFinish) {
  // The client leaves after about 50 ms, well inside the 300 ms that the stop takes.
  runner_->stopDelay = 300ms;
  {
    auto c = Dial();
    ASSERT_TRUE(c->WriteAll(Request("stop", Config())));
    std::this_thread::sleep_for(50ms);
    (void)c->Close();
  }
  // The next lifecycle action waits for the first one under the action lock, then runs.
  auto replies = Exchange(Request("stop", Config()));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], true);
  // The count rises only after the sleep, so 2 means the abandoned stop ran to its end as well as
  // the one that was waited for.
  EXPECT_EQ(runner_->stopsFinished, 2);
}

TEST_F(HelperServer, ProgressPhasesAndReloadPhasesTravel) {
  controlapi::HelperClient client(socket_);
  std::vector<std::string> phases;
  Context ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) { phases.push_back(p.Phase); });
  ASSERT_TRUE(client.Run(ctx, "start", Config()));
  EXPECT_EQ(phases, (std::vector<std::string>{"checking_runtime", "starting_mihomo"}));

  auto reload = client.Run(base::Background(), "reload", Config());
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().Message(), "reload: reload start failed after gateway stop: core died");
  // The error was built in the helper and crossed the socket as JSON, so finding the type here
  // shows that the client rebuilt it and did not just keep the text.
  const auto* re = base::As<gateway::ReloadError>(reload.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Phase, "start");

  // A failed transaction still reports its result fields.
  auto apply = client.ApplyProfile(base::Background(), Config(), "rev1", "p", "s", "o");
  EXPECT_EQ(apply.err.Message(), "reload failed");
  EXPECT_EQ(apply.value.Revision, "rev2");
  ASSERT_TRUE(apply.value.Rollback);
  EXPECT_EQ(apply.value.Rollback->GatewayState, "running");
}

TEST_F(HelperServer, NetworkTargetsAndProbeTimeouts) {
  controlapi::HelperClient client(socket_);
  Context ctx = base::Background();
  // Timeouts from 1000 to 10000 ms pass as they are, both ends included. Anything outside, such as
  // 0, 999, 10001 or -5, is replaced by 3000 and not refused, so each of these probes succeeds.
  for (int64_t ms : {0, 999, 10001, -5, 1000, 10000}) {
    auto r = client.ProbeDHCP(ctx, Config(), "en7", std::chrono::milliseconds(ms));
    ASSERT_TRUE(r.ok()) << r.err.Message();
  }
  EXPECT_EQ(runner_->Calls(), (std::vector<std::string>{"probe 3000", "probe 3000", "probe 3000", "probe 3000",
                                                        "probe 1000", "probe 10000"}));
  // The configured interface is en7. A probe naming en0 is refused outright, and "Wi-Fi" is
  // refused after its interface has been looked up, which the script answers with en0.
  EXPECT_EQ(client.ProbeDHCP(ctx, Config(), "en0", 3s).err.Message(),
            "DHCP probe interface does not match configured gateway interface");
  EXPECT_EQ(client.SetDHCP(ctx, Config(), "Wi-Fi").error().Message(),
            "network service \"Wi-Fi\" uses en0, not configured interface en7");
  ASSERT_TRUE(client.SetDHCP(ctx, Config(), "USB LAN"));
  // Sent raw because these requests leave out a field their action needs.
  EXPECT_EQ(Exchange(Request("network-set-manual", Config()))[0]["error"], "manual network configuration is required");
  EXPECT_EQ(Exchange(Request("custom-dns-preview", Config()))[0]["error"], "custom DNS preview snapshot is required");
}

// The one read-only action: the helper (root) checks the configuration's pf anchor for the
// user-level control service, whose own pfctl call is refused.
TEST_F(HelperServer, ThePFAnchorStatusIsTheHelpersOwnCheck) {
  // Taken in order, one for each check. There are three, so a fourth check would read past the
  // end: the last request of this test must be refused before it gets that far.
  std::vector<Result<bool>> answers = {true, false, base::New("pfctl: timed out")};
  size_t next = 0;
  std::vector<std::string> checked;
  // Captures this test's locals by reference, so no pf request may still be running when the body
  // ends; each call below waits for its reply.
  pfCheck_ = [&](const config::Config& cfg) {
    checked.push_back(cfg.PF.AnchorName);
    return answers[next++];
  };

  controlapi::HelperClient client(socket_);
  auto loaded = client.PFAnchorLoaded(base::Background(), Config());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_TRUE(*loaded);
  auto gone = client.PFAnchorLoaded(base::Background(), Config());
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_FALSE(*gone);
  auto failed = client.PFAnchorLoaded(base::Background(), Config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "pfctl: timed out");
  EXPECT_EQ(checked.size(), 3u);
  EXPECT_TRUE(runner_->Calls().empty());
  // The trust checks of every action come first.
  EXPECT_EQ(Exchange(Request("pf-anchor-status", root_->dir))[0]["error"], "config path is not a regular file");
  EXPECT_EQ(checked.size(), 3u);
}

TEST_F(HelperServer, APolicyWorkspaceRunsOnlyUnderAHoldAndTheLastHoldStopsTheCore) {
  // The start-up clean-up already stopped the installed configuration's prepared core once.
  ASSERT_EQ(*stopped_, std::vector<std::string>{root_->Path("runtime")});
  // Empties the record of the start-up clean-up, so that any later entry can only come from the
  // end of the hold.
  stopped_->clear();
  controlapi::HelperClient client(socket_);
  controlapi::PolicyWorkspaceInput in;
  in.Request.Action = "read";
  auto without = client.PolicyWorkspace(base::Background(), Config(), in);
  // The client's call and the raw request that names no lease are both refused, each with a
  // message of its own.
  EXPECT_EQ(without.error().Message(), "policy workspace lease is disconnected");
  EXPECT_EQ(Exchange(Request("policy-workspace", Config()))[0]["error"], "policy workspace lease is required");

  auto hold = client.HoldPolicyWorkspace(base::Background(), Config());
  ASSERT_TRUE(hold) << hold.error().Message();
  auto with = client.PolicyWorkspace(base::Background(), Config(), in);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->Mode, "prepared");
  EXPECT_TRUE(stopped_->empty());
  ASSERT_TRUE((*hold)->Close());
  // Closing the hold returns before the helper has necessarily noticed, so the stop is awaited for
  // up to 100 times 10 ms, about a second.
  for (int i = 0; i < 100 && stopped_->empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*stopped_, std::vector<std::string>{root_->Path("runtime")});
}

TEST_F(HelperServer, SleepHoldsAreCountedAcrossConnections) {
  controlapi::HelperClient client(socket_);
  auto a = client.AcquireSleepPrevention(base::Background(), Config());
  ASSERT_TRUE(a) << a.error().Message();
  auto b = client.AcquireSleepPrevention(base::Background(), Config());
  ASSERT_TRUE(b);
  // The marker file exists while sleep prevention is in force, which lets the next start find and
  // undo what a crashed run left switched on.
  EXPECT_TRUE(base::FileExists(root_->Path("runtime/sleep-prevention-owned")));
  ASSERT_TRUE((*a)->Close());
  ASSERT_TRUE((*b)->Close());
  for (int i = 0; i < 100 && base::FileExists(root_->Path("runtime/sleep-prevention-owned")); ++i)
    std::this_thread::sleep_for(10ms);
  std::lock_guard lock(pmsetMu_);
  // Two holds produce one switch on and one switch off: the second hold adds no call, and closing
  // the first does not release sleep while the other is open.
  EXPECT_EQ(pmsetCalls_, (std::vector<std::string>{R"(["-g"])", R"(["-a","disablesleep","1"])",
                                                   R"(["-a","disablesleep","0"])"}));
}

TEST_F(HelperServer, TheSocketHasItsFinalModeAndHoldsEndAtShutdown) {
  struct stat st{};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  // No staging folder is left beside it.
  for (const auto& e : std::filesystem::directory_iterator(root_->dir))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".nimbrel-helper-")));
  controlapi::HelperClient client(socket_);
  auto lease = client.AcquireSleepPrevention(base::Background(), Config());
  ASSERT_TRUE(lease);
  // TearDown cancels again, which must do no harm. The lease is still open here, so it is the
  // shutdown that ends it and not the client.
  cancel_();
  ASSERT_TRUE((*lease)->Done().WaitFor(5s));
  EXPECT_EQ((*lease)->Done().Value().Message(), "privileged helper closed the lease");
}

// One refused action on a fresh connection: the cheapest full request the helper answers.
bool refusedAction(int fd) {
  std::string req = R"({"action":"none"})" "\n";
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
  std::string reply;
  char buf[256];
  // A stream may deliver the line in pieces, so reading goes on until the newline has come.
  while (reply.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    reply.append(buf, size_t(n));
  }
  return reply == R"({"ok":false,"error":"action is not allowed"})" "\n";
}

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine (256 MiB) before it is reused.
constexpr int64_t kRssMargin = int64_t(256) << 20;
#else
// 16 MiB of slack for the allocator, which need not give freed memory back to the system.
constexpr int64_t kRssMargin = int64_t(16) << 20;
#endif

// Every connection ends in the release of its thread: many connections, quick and idle, leave the
// process's threads, mappings and resident size where they were, and the helper still serves.
TEST_F(HelperServer, ConnectionsGiveBackTheirThreadsWhenTheyEnd) {
  soak::Endpoint at = soak::Endpoint::Unix(socket_);
  // Warm the allocator and the handler's first-use state before the baseline.
  soak::RunStorm({.endpoint = at, .connections = 200, .idleHeld = 50, .quickEvery = 2, .quick = refusedAction});
  // Taken after the warm-up storm, so memory kept from first use belongs to the baseline and is
  // not mistaken for a leak.
  auto before = soak::ReadProcessFigures();
  ASSERT_TRUE(before) << before.error().Message();
  auto report = soak::RunStorm({.endpoint = at,
                                // A sanitized build makes threads slowly (20,000 take minutes
                                // on a busy machine); the short run still shows a leak of one
                                // mapping per connection.
                                .connections = soak::Scaled(2000, 20000),
                                .idleHeld = 100,
                                .quickEvery = 2,
                                .quick = refusedAction,
                                .budget = std::chrono::seconds(soak::Scaled(60, 600))});
  EXPECT_EQ(report.connectFailed, 0);
  EXPECT_EQ(report.quickFailed, 0);
  EXPECT_FALSE(report.budgetExhausted);
  // These connections all belong to one user, whose share under the default cap is 128. The 100
  // idle ones fit, and 28 places remain for the quick ones.
  EXPECT_EQ(report.idlePeak, 100);
  // At least 2000 connections lie between the two readings, so even one mapping or thread lost for
  // each would go far past 8 and 1.
  const soak::Margin margin{.maps = 8, .threads = 1, .rssBytes = kRssMargin};
  auto after = soak::AwaitSettled(0, *before, margin, 10s);
  ASSERT_TRUE(after);
  EXPECT_LE(after->threads, before->threads + margin.threads);
  EXPECT_LE(after->maps, before->maps + margin.maps);
  EXPECT_LE(after->rssBytes, before->rssBytes + margin.rssBytes) << "from " << before->rssBytes;
  controlapi::HelperClient client(socket_);
  EXPECT_TRUE(client.Run(base::Background(), "stop", Config()));
}

TEST_F(HelperServer, TheInstalledGatewaysLogsAreKeptUnderTheirCap) {
  root_->Mkdir("runtime/logs");
  std::string log = root_->Path("runtime/logs/dnsmasq.log");
  // With its newline a line is 100 bytes, so the text is over the cap by at most that much before
  // the latest line is added.
  std::string line(99, 'q');
  std::string big;
  while (big.size() <= size_t(runtime::kRuntimeLogCap)) big += line + "\n";
  root_->Write("runtime/logs/dnsmasq.log", big + "the latest line\n", 0640);
  // The rotated copy is in place a moment before the log is emptied, so the wait is for the latter.
  auto emptied = [&] {
    std::error_code ec;
    // A failed size query returns the largest value, not 0, so a missing file does not pass for an
    // emptied one.
    return std::filesystem::file_size(log, ec) == 0 && !ec;
  };
  for (int i = 0; i < 100 && !emptied(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(base::FileExists(runtime::RotatedLogPath(log)));
  EXPECT_EQ(base::ReadFile(log).value_or("?"), "");
  // The log itself is empty by now, so these last 1024 bytes have to come from the rotated copy.
  EXPECT_TRUE(runtime::ReadLogAcrossRotation(log, 1024).ends_with(line + "\nthe latest line\n"));
}

class CappedHelperServer : public HelperServer {
 protected:
  // With a cap of 4, one user's share is (4 + 1) / 2 = 2 in integer division.
  int MaxConnections() override { return 4; }
};

TEST_F(CappedHelperServer, ConnectionsPastTheCapAreClosedAndServingGoesOn) {
  std::vector<std::shared_ptr<UnixConn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(Dial());
  std::this_thread::sleep_for(300ms);  // let the accept loop take all four
  // Closed without a reply, while the four held ones stay served.
  for (int i = 0; i < 3; ++i) {
    auto extra = Dial();
    char b;
    // The connect succeeds even for a refused client, because the kernel completes it in the
    // listen queue. The refusal shows as a read of 0 bytes, and 99 stands for a read error so that
    // the two stay apart.
    EXPECT_EQ(extra->Read(&b, 1).value_or(99), 0u);
  }
  // The first connection made has its place under both the cap and its user's share.
  ASSERT_TRUE(held[0]->WriteAll(Request("stop", Config())));
  controlapi::JsonValueReader reader(held[0], 1 << 20, "too large");
  auto reply = reader.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ok"], true);
  held.clear();
  // Once they end, new connections are served again.
  controlapi::HelperClient client(socket_);
  Status st = base::New("not tried");
  // A place is free again only once its thread has reported its end, so a refused try is repeated,
  // for about 2.5 seconds in all.
  for (int i = 0; i < 50 && !st; ++i) {
    st = client.Run(base::Background(), "stop", Config());
    if (!st) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(st) << st.error().Message();
}

// Needs a second user, so it runs its own server with a group on the socket and forks a child that
// gives up root. Two pipes keep them in step: `held` carries the child's count to the parent, and
// `done` tells the child it may leave.
TEST(HelperServerShares, AnotherGroupMemberHoldsNoMoreThanHalfThePlaces) {
  NIMBREL_REQUIRE_ROOT();
  struct group* g = ::getgrnam("nogroup");
  if (g == nullptr) GTEST_SKIP() << "needs the group nogroup";
  testing::TrustedRoot root;
  std::string sock = root.Path("helper.sock");
  helperServerDeps deps = defaultHelperServerDeps();
  deps.handler.runner = std::make_shared<FakeRunner>();
  deps.pmset = [](const Context&, const std::vector<std::string>&) {
    return controlapi::pmsetResult{" SleepDisabled\t\t0\n", {}};
  };
  deps.stopPrepared = [](const config::Config&) { return Status(); };
  deps.maxConnections = 4;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> ready;
  deps.ready = [&] { ready.set_value(); };
  Status served;
  std::thread server([&] { served = ServeHelper(ctx, sock, root.dir, "nogroup", deps); });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);

  // A member of the socket's group (another user) opens every place and holds them.
  int done[2], held[2];
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(held), 0);
  pid_t member = ::fork();
  if (member == 0) {
    // The user id goes last: once root is given up, the process may no longer change its groups.
    // The socket's group is the only one kept, and with mode 0660 it is what lets this user
    // connect.
    if (::setresgid(g->gr_gid, g->gr_gid, g->gr_gid) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(4346, 4346, 4346) != 0)
      ::_exit(2);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(soak::Connect(soak::Endpoint::Unix(sock)));
    // Those past its half are closed by the helper at once.
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char b;
      // A refused connection becomes readable with end of file. A served one stays silent, its
      // poll runs out after 2 seconds, and it is not counted.
      if (fd >= 0 && ::poll(&p, 1, 2000) == 1 && ::read(fd, &b, 1) == 0) ++closed;
    }
    (void)!::write(held[1], &closed, sizeof closed);
    // Blocks so that the child's descriptors stay open, and its places taken, while the parent
    // tries its own request.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  int closed = -1;
  ASSERT_EQ(::read(held[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  // The share is (4 + 1) / 2 = 2, so of the four connections two are kept and two closed.
  EXPECT_EQ(closed, 2);
  // The control service's user (here root) is served meanwhile.
  controlapi::HelperClient client(sock);
  // Two of four places are taken and root holds none of its own share of 2, so this request passes
  // both limits.
  Status st = client.Run(base::Background(), "stop", root.Path("config.yaml"));
  EXPECT_TRUE(st) << st.error().Message();
  (void)!::write(done[1], "x", 1);
  ::waitpid(member, nullptr, 0);
  for (int fd : {done[0], done[1], held[0], held[1]}) ::close(fd);
  cancel();
  server.join();
  EXPECT_TRUE(served) << served.error().Message();
}

// Root is exempt from the process limit through its real user id and two capabilities; giving both
// up (the effective user id stays root) puts the limit on this process's threads.
bool underThreadLimit(rlim_t threads) {
  rlimit lim{threads, threads};
  // The limit counts the threads of the real user id, so moving to an id that is otherwise unused
  // starts the count with this process alone. The limit is set first, while the process still has
  // all its rights.
  if (::setrlimit(RLIMIT_NPROC, &lim) != 0 || ::setresuid(54321, 0, 0) != 0) return false;
  // Version 3 describes 64 capabilities in two blocks of 32 bits, hence the array of two. Process
  // id 0 means the calling thread, so this has to run before other threads start; they inherit the
  // result.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  // Both numbers are below 32, so both bits are in the first block. The sets are read first and
  // written back with only these bits cleared, which leaves root's other rights to the helper.
  for (int cap : {CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    data[0].effective &= ~(1u << cap);
    data[0].permitted &= ~(1u << cap);
  }
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// The helper runs in a forked child, because the limit and the lost capabilities cannot be taken
// back and would hamper the tests that follow.
TEST(HelperProgram, KeepsServingUnderAThreadLimit) {
  NIMBREL_REQUIRE_ROOT();
  testing::TrustedRoot root;
  std::string sock = root.Path("helper.sock");
  std::string log = root.Path("stderr.log");
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The helper's log lines go to standard error, so pointing it at a file lets the parent read
    // them afterwards. Opened before the rights are cut.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    // Of 12 threads the main one and the log keeper take two, which leaves at most ten for
    // connections. The 60 opened below stay under the cap of 256 and the share of 128, so it is
    // the thread limit that stops them.
    if (!underThreadLimit(12)) ::_exit(3);
    helperServerDeps deps = defaultHelperServerDeps();
    deps.handler.runner = std::make_shared<FakeRunner>();
    deps.pmset = [](const Context&, const std::vector<std::string>&) {
      return controlapi::pmsetResult{" SleepDisabled\t\t0\n", {}};
    };
    deps.stopPrepared = [](const config::Config&) { return Status(); };
    deps.ready = [w = ready[1]] { (void)!::write(w, "r", 1); };
    // This context never ends, so the call returns only on a failure, and the parent has to kill
    // the child at the end.
    auto st = ServeHelper(base::Background(), sock, root.dir, "", deps);
    ::_exit(st ? 0 : 1);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ::close(ready[0]);
  {
    std::vector<int> idle;
    for (int i = 0; i < 60; ++i) {
      int fd = soak::Connect(soak::Endpoint::Unix(sock));
      if (fd >= 0) idle.push_back(fd);
    }
    // Connecting succeeds for each of them, with or without a thread to serve it: the helper
    // accepts the connection first and drops it when no thread can be made.
    EXPECT_EQ(idle.size(), 60u);
    std::this_thread::sleep_for(500ms);  // the helper takes them all in
    for (int fd : idle) ::close(fd);
  }
  controlapi::HelperClient client(sock);
  Status st = base::New("not tried");
  // The threads of the closed connections need a moment to end and be joined, so the request is
  // tried for about 5 seconds.
  for (int i = 0; i < 100 && !st; ++i) {
    st = client.Run(base::Background(), "stop", root.Path("config.yaml"));
    if (!st) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(st) << st.error().Message();
  int status = 0;
  // With WNOHANG a result of 0 means the child is still running, so it got through the shortage
  // without ending.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the helper ended with status " << status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  EXPECT_THAT(base::ReadFile(log).value_or(""), HasSubstr("closed a connection: cannot start a connection thread"));
}

TEST(HelperSocket, StalePathsAndGroups) {
  NIMBREL_REQUIRE_ROOT();
  testing::TrustedRoot root;
  std::string path = root.Path("h.sock");
  // A socket left by an earlier run is replaced.
  auto first = listenHelperSocket(path, "");
  // Closing the descriptor does not remove the socket's file, so the next call finds the path
  // taken, just as after a crash.
  ASSERT_TRUE(first);
  ::close(*first);
  auto second = listenHelperSocket(path, "");
  ASSERT_TRUE(second) << second.error().Message();
  ::close(*second);
  // A group sets the socket's group; an unknown one fails and leaves no socket.
  ::unlink(path.c_str());
  struct group* g = ::getgrnam("nogroup");
  if (g) {
    auto grouped = listenHelperSocket(path, "nogroup");
    ASSERT_TRUE(grouped);
    ::close(*grouped);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ::unlink(path.c_str());
  }
  // The group is looked up before the staging folder and the socket are made, so a failure here
  // has nothing to clean up.
  auto unknown = listenHelperSocket(path, "no-such-group-here");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "lookup helper socket group: group: unknown group no-such-group-here");
  EXPECT_FALSE(base::FileExists(path));
  // In a folder only root may write, a file left at the path is root's own leftover and goes; a
  // link goes itself, its target untouched; a folder stops the start-up.
  root.Write("h.sock", "left by a crash", 0644);
  root.Write("target", "precious", 0644);
  ::symlink(root.Path("target").c_str(), root.Path("l.sock").c_str());
  for (std::string p : {path, root.Path("l.sock")}) {
    auto replaced = listenHelperSocket(p, "");
    ASSERT_TRUE(replaced) << p << ": " << replaced.error().Message();
    ::close(*replaced);
    struct stat st{};
    // lstat does not follow links, so this also shows that the link was replaced by a socket and
    // not bound through.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << p;
  }
  EXPECT_EQ(base::ReadFile(root.Path("target")).value_or(""), "precious");
  root.Mkdir("d.sock");
  auto refused = listenHelperSocket(root.Path("d.sock"), "");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("refusing to replace a folder"));
}

TEST(HelperSocket, AFolderOthersMayWriteIsRefused) {
  NIMBREL_REQUIRE_ROOT();
  testing::TrustedRoot root;
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
  } cases[] = {
      {"owned by another user", 65534, 0755},
      {"group-writable", 0, 0775},
      {"writable by all", 0, 0777},
      {"sticky but writable by all", 0, 01777},
  };
  // Each start below must be refused before it gets to these scripts; they keep a start that got
  // further away from the machine's real power settings.
  helperServerDeps deps = defaultHelperServerDeps();
  deps.pmset = [](const Context&, const std::vector<std::string>&) {
    return controlapi::pmsetResult{" SleepDisabled\t\t0\n", {}};
  };
  deps.stopPrepared = [](const config::Config&) { return Status(); };
  for (const auto& c : cases) {
    root.Mkdir("sock", c.mode);
    ASSERT_EQ(::chown(root.Path("sock").c_str(), c.owner, 0), 0);
    std::string path = root.Path("sock/helper.sock");
    // Creating the folder succeeds because it is already there, so the refusal comes from the
    // trust check that follows. The context never ends, so a start that was accepted would hang
    // here.
    auto st = ServeHelper(base::Background(), path, root.dir, "", deps);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "helper socket folder " + root.Path("sock") +
                                        " must be a folder owned by root and not writable by group or other")
        << c.name;
    EXPECT_FALSE(base::FileExists(path)) << c.name;
    // Listening repeats the check on its own, so a caller that skips ServeHelper is refused too.
    auto direct = listenHelperSocket(path, "");
    EXPECT_FALSE(direct) << c.name;
    ::rmdir(root.Path("sock").c_str());
  }
  // A link to a trusted folder is not the folder.
  ::symlink(root.dir.c_str(), root.Path("linked").c_str());
  // Only the last part of the folder's path is judged as it stands, so a link there is refused
  // even when its target would pass.
  EXPECT_FALSE(listenHelperSocket(root.Path("linked/helper.sock"), ""));

  // A trusted folder below one that others may write: they could swap it for one of their own.
  const Case above[] = {
      {"parent owned by another user", 65534, 0755},
      {"parent writable by all", 0, 01777},
  };
  // The inner folder belongs to root with mode 0755 and passes the first check. What fails is the
  // walk over the folders above it, and the message names the parent as well.
  for (const auto& c : above) {
    root.Mkdir("parent", c.mode);
    ASSERT_EQ(::chown(root.Path("parent").c_str(), c.owner, 0), 0);
    ASSERT_EQ(::mkdir(root.Path("parent/sock").c_str(), 0755), 0);
    std::string path = root.Path("parent/sock/helper.sock");
    auto st = ServeHelper(base::Background(), path, root.dir, "", deps);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), "helper socket folder " + root.Path("parent/sock") + ": folder " +
                                        root.Path("parent") + " must be owned by root and not writable by group or other")
        << c.name;
    EXPECT_FALSE(base::FileExists(path)) << c.name;
    EXPECT_FALSE(listenHelperSocket(path, "")) << c.name;
    ::rmdir(root.Path("parent/sock").c_str());
    ::rmdir(root.Path("parent").c_str());
  }
  // Reached through a link whose target is trusted all the way up, the folder is accepted.
  root.Mkdir("real", 0755);
  root.Mkdir("real/sock", 0755);
  ::symlink(root.Path("real").c_str(), root.Path("alias").c_str());
  // Here the link is in the middle of the path: the last part is a real folder, and the folders
  // above it are checked along the resolved path through `real`, not through `alias`.
  auto through = listenHelperSocket(root.Path("alias/sock/helper.sock"), "");
  ASSERT_TRUE(through) << through.error().Message();
  ::close(*through);
}

TEST(HelperProgram, RefusesToRunWithoutRoot) {
  helperServerDeps deps = defaultHelperServerDeps();
  // The user id comes from the script, so this test gives the same result whether or not it is run
  // as root.
  deps.geteuid = [] { return 501; };
  std::string dir = "/tmp/nimbrel-helper-not-root-" + std::to_string(::getpid());
  auto st = ServeHelper(base::Background(), dir + "/helper.sock", dir, "admin", deps);
  EXPECT_EQ(st.error().Message(), "nimbrel-helper must run as root");
  // The root check comes before the folder is created, so a refused start leaves nothing on disk.
  EXPECT_FALSE(base::FileExists(dir));
}

}  // namespace
}  // namespace nimbrel::helper
