// The client side of the helper socket against a scripted helper on a real Unix socket: message
// kinds, errors that keep their structure, cancellation, the holds and the records' JSON forms.
#include "internal/controlapi/helperclient/helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// A helper that serves connections on a temporary socket with a script: the request it read, and
// what it answers.
class ScriptedHelper {
 public:
  using Script = std::function<void(const Json& request, UnixConn& conn)>;
  // The thread starts last and in the body, not the initializer list: by then the socket is
  // listening, so a client may connect as soon as the constructor returns, and the members
  // declared after thread_ (mu_, requests_, last_) exist before serve() touches them.
  explicit ScriptedHelper(Script script) : script_(std::move(script)) {
    char tmpl[] = "/tmp/helperclient-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/helper.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator is not copied; the zeroed addr supplies it. The path is 36 bytes long (24 for
    // the directory, 12 for the name), which fits sun_path.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHelper() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Joining waits for serve(), which in turn joins its workers, so destruction blocks until each
    // running script has returned. Clients and leases must therefore be gone first, which
    // declaring them after the helper gives. The descriptor is closed only afterwards, so accept
    // cannot run on a reused number.
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // Returns a copy taken under the lock, because workers may append while the test looks at the
  // list.
  std::vector<Json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The connection whose request was recorded last, null before the first one. Sharing it lets a
  // test close the helper's end while the script is still blocked on it.
  std::shared_ptr<UnixConn> lastConn() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    std::vector<std::thread> workers;
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      auto conn = std::make_shared<UnixConn>(c, path_);
      // Each connection gets its own thread, so a script that holds one open does not keep later
      // ones from being accepted.
      workers.emplace_back([this, conn] {
        JsonValueReader reader(conn, kHelperRequestLimit, "too large");
        auto req = reader.Next();
        // A connection that ends or fails before a whole request arrives is not recorded and does
        // not run the script.
        if (!req) return;
        {
          // The request is recorded before the script can answer, so a test that has its reply is
          // sure to find the request in requests(). The lock is dropped before the script runs,
          // since a script may block for long while the test calls requests() or lastConn().
          std::lock_guard lock(mu_);
          requests_.push_back(*req);
          last_ = conn;
        }
        script_(*req, *conn);
      });
    }
    for (auto& w : workers) w.join();
  }

  // Runs on worker threads, possibly several at once, so state it shares with the test body must
  // be synchronized.
  Script script_;
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_ and last_.
  std::mutex mu_;
  std::vector<Json> requests_;
  std::shared_ptr<UnixConn> last_;
};

// The assertion needs a function returning void, and on failure it leaves only Send: the calling
// script goes on with its next step.
void Send(UnixConn& conn, const Json& j) { ASSERT_TRUE(conn.WriteAll(base::EncodeLine(j))); }

// Blocks until the client goes away.
void WaitClosed(UnixConn& conn) {
  char b[64];
  for (;;) {
    auto n = conn.Read(b, sizeof(b));
    // A read error and an end of stream both count as closed; bytes that do arrive are dropped.
    if (!n || *n == 0) return;
  }
}

// The first three messages carry ok false and yet are not failures: a progress or policy_result
// key marks them as intermediate. Only the fourth is the final reply, and its unknown key must not
// disturb it.
TEST(HelperClient, ProgressAndResultsGoToTheirReportersNeverToTheFinalReply) {
  ScriptedHelper helper([](const Json&, UnixConn& c) {
    Send(c, {{"ok", false}, {"progress", {{"phase", "starting_mihomo"}}}});
    Send(c, {{"ok", false}, {"progress", {{"notice", "tailscale_warmup_started"}}}});
    Send(c, {{"ok", false}, {"policy_result", {{"name", "n1"}, {"status", "ok"}, {"delay_ms", 12}}}});
    Send(c, {{"ok", true}, {"unknown_key", 1}});
  });
  std::vector<gateway::Progress> seen;
  std::vector<std::string> results;
  Context ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) { seen.push_back(p); });
  ctx = withPolicyWorkspaceResults(ctx, [&](const mihomo::ProxyDelayResult& r) { results.push_back(r.Name); });
  HelperClient client(helper.path());
  ASSERT_TRUE(client.Run(ctx, "start", "/cfg.yaml"));
  EXPECT_EQ(seen, (std::vector<gateway::Progress>{{"starting_mihomo", ""}, {"", "tailscale_warmup_started"}}));
  EXPECT_EQ(results, std::vector<std::string>{"n1"});
  auto req = helper.requests().at(0);
  // The comparison covers the whole object, so a stray key would fail it. The two watch flags are
  // there because the context carries both reporters.
  EXPECT_EQ(req, (Json{{"action", "start"}, {"config_path", "/cfg.yaml"}, {"watch_progress", true},
                       {"watch_policy_results", true}}));
}

TEST(HelperClient, FailedFinalRepliesKeepTheirTextPhaseAndFields) {
  ScriptedHelper helper([](const Json& req, UnixConn& c) {
    std::string action = req["action"];
    if (action == "reload") Send(c, {{"ok", false}, {"error", "reload start failed: boom"}, {"reload_phase", "start"}});
    if (action == "config-apply-profile")
      Send(c, {{"ok", false},
               {"error", "reload failed"},
               {"revision", "abc"},
               {"rollback", {{"config_restored", true}, {"gateway_state", "running"}}}});
    if (action == "stop") Send(c, {{"ok", false}});
  });
  HelperClient client(helper.path());
  Context ctx = base::Background();

  auto reload = client.Run(ctx, "reload", "/c");
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().Message(), "reload start failed: boom");
  // The reply's reload_phase must surface as a ReloadError inside the chain, while the outer text
  // stays exactly the helper's message without a repeated prefix.
  const auto* re = base::As<gateway::ReloadError>(reload.error());
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Phase, "start");
  EXPECT_EQ(re->Err.Message(), "reload start failed: boom");

  // This call hands back a value along with its error, so the revision and the rollback outcome
  // survive a failed apply.
  auto apply = client.ApplyProfile(ctx, "/c", "r0", "profile: 1\n", "sd", "od");
  EXPECT_EQ(apply.err.Message(), "reload failed");
  EXPECT_EQ(apply.value.Revision, "abc");
  ASSERT_TRUE(apply.value.Rollback);
  EXPECT_TRUE(apply.value.Rollback->ConfigRestored);
  EXPECT_EQ(apply.value.Rollback->GatewayState, "running");
  // Each call makes its own connection with one request, so the reload is entry 0 and the apply
  // entry 1.
  auto sent = helper.requests().at(1);
  EXPECT_EQ(sent["payload"], EncodeBase64("profile: 1\n"));
  EXPECT_EQ(sent["source_digest"], "sd");

  auto stop = client.Run(ctx, "stop", "/c");
  ASSERT_FALSE(stop);
  // A final reply with ok false and no error key is still a failure, with an empty message.
  EXPECT_EQ(stop.error().Message(), "");
}

TEST(HelperClient, ProbeSendsWholeMillisecondsAndLeavesZeroOut) {
  ScriptedHelper helper([](const Json&, UnixConn& c) { Send(c, {{"ok", true}, {"dhcp_servers", {"192.168.1.1"}}}); });
  HelperClient client(helper.path());
  struct Case {
    std::chrono::nanoseconds timeout;
    std::optional<int64_t> sent;
  };
  // Fractions are cut, not rounded: 10500us is 10.5 ms and goes out as 10. A zero timeout leaves
  // the key out altogether.
  for (const Case& c : {Case{500ms, 500}, Case{0ns, std::nullopt}, Case{10500us, 10}, Case{10s, 10000}}) {
    auto r = client.ProbeDHCP(base::Background(), "/c", "en7", c.timeout);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, std::vector<std::string>{"192.168.1.1"});
    Json req = helper.requests().back();
    if (c.sent) EXPECT_EQ(req["timeout_millis"], *c.sent);
    else EXPECT_FALSE(req.contains("timeout_millis"));
  }
}

// A reply of ok true without the expected record has to become an error, so callers do not take an
// empty result for a real one.
TEST(HelperClient, WorkspaceAndPreviewMustComeBack) {
  ScriptedHelper helper([](const Json&, UnixConn& c) { Send(c, {{"ok", true}}); });
  HelperClient client(helper.path());
  PolicyWorkspaceInput in;
  in.Request.Action = "read";
  auto ws = client.PolicyWorkspace(base::Background(), "/c", in);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message(), "helper did not return a policy workspace");
  auto dns = client.PreviewCustomDNS(base::Background(), "/c", in);
  ASSERT_FALSE(dns);
  EXPECT_EQ(dns.error().Message(), "helper returned no custom DNS preview");
}

TEST(HelperClient, AnEndedContextClosesTheExchangeAndReturnsItsOwnError) {
  // The script never replies, so Run can return early only through its context.
  ScriptedHelper helper([](const Json&, UnixConn& c) { WaitClosed(c); });
  HelperClient client(helper.path());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto t0 = base::Clock::now();
  auto st = client.Run(ctx, "stop", "/c");
  // Joined before the assertion, because ASSERT_FALSE returns from the test and destroying a
  // joinable thread terminates the process.
  later.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Canceled()));
  // The cancel comes after about 100 ms and the exchange timeout is 120 s, so finishing within 5 s
  // shows that the cancel ended the call and not the timeout.
  EXPECT_LT(base::Clock::now() - t0, 5s);
}

TEST(HelperClient, AHelperThatClosesWithoutAReplyIsAReadError) {
  ScriptedHelper helper([](const Json&, UnixConn& c) { (void)c.Close(); });
  HelperClient client(helper.path());
  auto st = client.Run(base::Background(), "stop", "/c");
  ASSERT_FALSE(st);
  // Plain "EOF" means that no byte of a reply came; a reply cut off in the middle reads
  // "unexpected EOF" instead.
  EXPECT_EQ(st.error().Message(), "EOF");
}

TEST(HelperClient, NoHelperIsTheConnectionError) {
  HelperClient client("/nonexistent/helper.sock");
  auto st = client.Run(base::Background(), "stop", "/c");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "dial unix /nonexistent/helper.sock: connect: No such file or directory");
}

TEST(HelperClient, HoldsRefusedWithTheHelpersTextAndEndedByEitherSide) {
  // Atomic because the test body changes it while worker threads read it.
  std::atomic<bool> refuse{true};
  ScriptedHelper helper([&](const Json&, UnixConn& c) {
    if (refuse) return Send(c, {{"ok", false}, {"error", "system sleep is already disabled outside Nimbrel"}});
    Send(c, {{"ok", true}});
    // The open connection is the hold itself, so the script stays until one side closes.
    WaitClosed(c);
  });
  HelperClient client(helper.path());
  auto refused = client.AcquireSleepPrevention(base::Background(), "/c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "system sleep is already disabled outside Nimbrel");

  refuse = false;
  // The caller's context may end after the handshake without effect.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto lease = client.AcquireSleepPrevention(ctx, "/c");
  ASSERT_TRUE(lease) << lease.error().Message();
  cancel();
  // The wait has to time out: a lease still tied to the cancelled context would be done within it.
  EXPECT_FALSE((*lease)->Done().WaitFor(200ms));
  // This also shows that the newest connection is the lease's and not the refused one, which
  // matters for the lastConn() call that follows.
  EXPECT_EQ(helper.requests().back(), (Json{{"action", "sleep-prevention-hold"}, {"config_path", "/c"}}));
  // The helper going away ends the lease with its fixed text.
  (void)helper.lastConn()->Close();
  ASSERT_TRUE((*lease)->Done().WaitFor(5s));
  EXPECT_EQ((*lease)->Done().Value().Message(), "privileged helper closed the lease");
  // Closing a lease that the helper has already ended still succeeds, and so does the second Close
  // of a hold below.
  EXPECT_TRUE((*lease)->Close());

  auto hold = client.HoldPolicyWorkspace(base::Background(), "/c");
  ASSERT_TRUE(hold);
  EXPECT_TRUE((*hold)->Close());
  EXPECT_TRUE((*hold)->Close());
}

TEST(HelperProtocol, RecordsRoundTripAndOmitEmptyKeys) {
  HelperRequest req;
  req.Action = "policy-workspace";
  req.ConfigPath = "/c";
  req.Manual = macosnetwork::ManualConfig{"Wi-Fi", "en0", "192.168.50.1", "255.255.255.0", "", {"1.1.1.1"}, true};
  // The source ends in a byte that is not text, to show that it travels as base64: the bytes 73 72
  // 63 01 become "c3Jj" and "AQ==".
  req.Workspace = PolicyWorkspaceInput{{"test", "", "", {"a", "b"}}, "rev", "stopped", "src\x01", "", std::nullopt};
  Json j = ToJson(req);
  // The request's own revision is empty and left out; "rev" belongs to the nested workspace.
  EXPECT_FALSE(j.contains("revision"));
  EXPECT_EQ(j["workspace"]["source"], "c3JjAQ==");
  auto back = HelperRequestFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Manual, req.Manual);
  EXPECT_EQ(back->Workspace, req.Workspace);

  // ok is written even when false, so an empty response is not an empty object.
  EXPECT_EQ(ToJson(HelperResponse{}), (Json{{"ok", false}}));
}

TEST(HelperProtocol, DecodingIgnoresUnknownKeysButNotWrongTypes) {
  struct Case {
    std::string input;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {R"({"action":"stop","config_path":"/c","future_key":{"x":1}})", ""},
      {R"({"action":"stop"} {"action":"start"})", ""},
      {R"(  {"action":"stop"}garbage)", ""},
      {R"({"action":1})", "json: cannot unmarshal number into Go struct field HelperRequest.action of type string"},
      {R"({"timeout_millis":1.5})", "json: cannot unmarshal number 1.5 into Go struct field HelperRequest.timeout_millis of type int64"},
      {R"({"payload":"not base64!"})", "illegal base64 data at input byte 8"},
      {R"([1,2])", "json: cannot unmarshal array into Go value of type controlapi.HelperRequest"},
      {R"({"action":"stop")", ""},  // see below: truncated input is refused by the parser
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = DecodeHelperRequest(c.input);
    // This row's empty error does not mean that it decodes. At end of input the scan hands over
    // all the bytes, and the parser then refuses the unclosed object.
    if (c.input == R"({"action":"stop")") {
      EXPECT_FALSE(r) << c.input;
      continue;
    }
    if (c.error.empty()) EXPECT_TRUE(r) << c.input << ": " << r.error().Message();
    else EXPECT_EQ(r.error().Message(), c.error) << c.input;
  }
}

TEST(HelperProtocol, FirstValueEnd) {
  // The brace inside the string and the escaped quote must not end anything; the object closes
  // with its eleventh byte.
  EXPECT_EQ(FirstJsonValueEnd(R"({"a":"}\""} x)", false), 11u);
  EXPECT_EQ(FirstJsonValueEnd(R"( [1,[2]],)", false), 8u);
  EXPECT_EQ(FirstJsonValueEnd(R"({"a":)", false), std::nullopt);
  // More digits could follow, so 123 is complete only at end of input or once another byte, such
  // as the space below, ends it.
  EXPECT_EQ(FirstJsonValueEnd("123", false), std::nullopt);
  EXPECT_EQ(FirstJsonValueEnd("123", true), 3u);
  EXPECT_EQ(FirstJsonValueEnd("123 ", false), 3u);
  EXPECT_EQ(FirstJsonValueEnd("  ", false), std::nullopt);
  // A stray closing bracket is returned as a one-byte value after the space, hence 2, so that the
  // parser can reject it.
  EXPECT_EQ(FirstJsonValueEnd(" ]{}", false), 2u);
  EXPECT_EQ(DecodeHelperRequest("]").error().Message().substr(0, 12), "invalid JSON");
}

TEST(Base64, StandardPaddedOnly) {
  // The lengths cover each remainder modulo three, and so each amount of padding. The last string
  // is given its size because it begins with a NUL.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // In turn: no padding, the URL alphabet, no padding again, too much padding, leftover bits that
  // are not zero ("Zg==" is the proper form of "f"), and padding in front.
  for (std::string bad : {"Zm9", "Zm9v-mFy", "Zg", "Z===", "Zh==", "=Zg="}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
}

}  // namespace
}  // namespace nimbrel::controlapi

namespace nimbrel::controlapi {
namespace {

// A value read in pieces costs time in proportion to its size, so the 32 MiB bound is reached in
// moments; a reader that scanned its buffer again after each piece would run into the test's limit.
TEST(JsonValueReader, StopsAtTheLimitWithoutRescanning) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto server = std::make_shared<UnixConn>(fds[0], "pair");
  auto client = std::make_shared<UnixConn>(fds[1], "pair");
  // The string is never closed and the whole is 48 bytes over the limit (32 of prefix, 16 extra),
  // so the reader can stop only at its bound.
  std::string huge = R"({"action":"stop","config_path":")" + std::string((32 << 20) + 16, 'a');
  // Writing needs its own thread, since a socket buffer holds far less than 32 MiB and the write
  // blocks until the reader drains it. Its result is ignored because the reader stops early.
  std::thread writer([&] { (void)client->WriteAll(huge); });
  auto t0 = base::Clock::now();
  JsonValueReader reader(server, kHelperRequestLimit, "helper request too large");
  auto r = reader.NextRaw();
  auto took = base::Clock::now() - t0;
  (void)server->Close();
  (void)client->Close();
  // Both ends are closed before this join, so a writer still blocked on unread bytes is released.
  // The assertions wait until after it, as an early return would destroy a joinable thread.
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "helper request too large");
  std::cerr << "read 32 MiB in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace nimbrel::controlapi
