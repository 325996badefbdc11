// The LAN access controller without a second machine: the settings file and endpoints, the
// reconciler against a replaceable address list and listen, and the LAN front door, login and
// sessions driven with in-memory requests from chosen peer addresses.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/lan/lan_test_util.h"
#include "internal/controlapi/lan/password.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lantest::Recorder;
using lantest::Req;

// Enable saves this password and most LAN logins send it. The hash below fits it, so a settings
// file written with that hash opens to the same password.
constexpr std::string_view kPassword = "correct horse battery";
// argon2 tool vector of kPassword (see password_test.cpp).
constexpr std::string_view kHash =
    "$argon2id$v=19$m=19456,t=2,p=1$bmltYnJlbHNhbHQxNmJ5dA$LEotfzNOknpkycWhZzBxWExvK9KJ4wEqSM8breqkU+E";
// Both name the address and port that Enable saves. The front door compares Host and Origin with
// the listener's binding, port included, so a change of address or port in Enable must be made
// here too.
constexpr std::string_view kHost = "192.168.50.1:61768";
constexpr std::string_view kOrigin = "http://192.168.50.1:61768";

// mkdtemp replaces the six X inside the buffer it is given, so the template has to be a writable
// string. The pointer it returns points into that buffer and is copied into the result before the
// local string goes.
std::string tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-lan-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Fixture that runs the real controller with its outside world replaced. Loopback and Get call the
// settings handlers directly, while Lan and the helpers built on it pass through the LAN handler
// of the current generation. The requests are made in memory; the socket opened by the listen hook
// only gives the controller a listener to own.
class LANAccessTest : public ::testing::Test {
 protected:
  // Make is left to each test, because the controller takes its settings from the store folder: a
  // test that needs a settings file writes it first and calls Make afterwards.
  void SetUp() override {
    dir_ = tempDir();
    fs::create_directories(dir_ + "/store");
  }
  // The order matters. The controller holds a plain reference to its server, so it is closed,
  // which waits for its connection threads, before the server goes; the folder is removed once
  // nobody can write to it. The check covers a test that ended before it had a controller.
  void TearDown() override {
    if (ctl_) ctl_->close();
    ctl_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  // The server with the room bound, its controller on fake addresses, listen and clock.
  void Make() {
    // A test may call Make a second time to act out a restart on the same store folder. Clearing
    // the list makes it count only what the new controller asked to listen on.
    listened_.clear();
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.Addr = "127.0.0.1:1";
    o.StoreDir = dir_ + "/store";
    o.Routes.push_back(lanAccessRoutes());
    // A test route that stands in for the events stream: it waits for its request to end.
    o.Routes.push_back([this](Server&, RouteBinder& b) {
      // Sleep tells the two ends of the wait apart: 1 in ended_ means the request's context was
      // cancelled, 2 means the full 30 s passed, and 0 that the handler is still waiting or was
      // not called.
      b.Bind("GET", "/api/v1/events", [this](ResponseWriter& w, Request& r) {
        streamStarted_ = true;
        ended_ = r.Ctx.Sleep(30s) ? 1 : 2;
        w.WriteHeader(200);
      });
    });
    auto s = New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    // The route binding has made the controller during New and left it in the server under its
    // interface type, hence the cast. The hooks are replaced right after that. Make does not call
    // start, so reconcile passes happen where a test asks for them.
    ctl_ = std::dynamic_pointer_cast<lanAccessController>(server_->lan);
    ASSERT_TRUE(ctl_);
    // The list is copied out under its own lock, since a started controller's reconciler can ask
    // for it from another thread while the test replaces it.
    ctl_->addresses = [this]() -> base::Result<std::vector<lanAddress>> {
      std::lock_guard lock(addrMu_);
      return addrs_;
    };
    ctl_->listen = [this](const std::string& host, uint16_t port, const HttpServerOptions& opts)
        -> base::Result<std::unique_ptr<HttpServer>> {
      listened_.push_back(fmt::format("{}:{}", host, port));
      listenOptions_ = opts;
      if (failListen_) return base::New("listen tcp4: bind: address already in use");
      return HttpServer::Listen("127.0.0.1", 0, opts);
    };
    // Read at each call, so a test moves time by adding to clock_. There is no lock around it:
    // move it between requests, not while another thread is serving one.
    ctl_->now = [this] { return clock_; };
  }

  void SetAddresses(std::vector<lanAddress> a) {
    std::lock_guard lock(addrMu_);
    addrs_ = std::move(a);
  }

  std::string FilePath() const { return dir_ + "/store/lan-access.json"; }
  // The mode is set by chmod after writing, so that the umask has no part in it. It matters
  // because the controller refuses a settings file of mode 0644.
  void WriteFile(const std::string& data, mode_t mode = 0600) {
    std::ofstream(FilePath()) << data;
    ::chmod(FilePath().c_str(), mode);
  }

  // The word "current" for ifMatch is a marker, not a header value: it is replaced by the revision
  // that Get reports, in quotes as an ETag has them. An empty string sends no If-Match, and other
  // text goes out as given. The path chooses between the two handlers, as no router is involved
  // here.
  Recorder Loopback(const std::string& method, const std::string& path, const std::string& body = "",
                    std::string ifMatch = "current") {
    Req q;
    q.method = method;
    q.path = path;
    q.body = body;
    if (ifMatch == "current") ifMatch = "\"" + Get().Json()["revision"].get<std::string>() + "\"";
    if (!ifMatch.empty()) q.headers.push_back({"If-Match", ifMatch});
    if (path == "/api/v1/lan-access/password") return lantest::Run([this](auto& w, auto& r) { ctl_->handleResetPassword(w, r); }, q);
    return lantest::Run([this](auto& w, auto& r) { ctl_->handleConfig(w, r); }, q);
  }
  Recorder Get() {
    Req q;
    return lantest::Run([this](auto& w, auto& r) { ctl_->handleConfig(w, r); }, q);
  }

  // Enables LAN access on 192.168.50.1/24 of en0 with kPassword and checks it listens.
  void Enable() {
    // The address has to be in the list before the save, which refuses a binding that the Mac does
    // not have. A failed ASSERT in this helper leaves only the helper; the calling test goes on
    // and fails in its later checks.
    SetAddresses({{"en0", "192.168.50.1", 24}});
    Recorder w = Loopback("PUT", "/api/v1/lan-access",
                          R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,)"
                          R"("password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(w.status, 200) << w.body;
    ASSERT_EQ(w.Json()["state"], "listening") << w.body;
  }

  // A request through the current listener's front door.
  Recorder Lan(Req q) {
    if (q.host.empty()) q.host = std::string(kHost);
    // A changing request without an Origin gets the listener's own, as a browser on the LAN page
    // would send it. A missing Origin can therefore not be tested through this helper; the front
    // door test runs the handler itself for that.
    if (q.method != "GET" && q.method != "HEAD" &&
        std::none_of(q.headers.begin(), q.headers.end(), [](auto& h) { return h.first == "Origin"; }))
      q.headers.push_back({"Origin", std::string(kOrigin)});
    // Binding and generation are read together under mu, so they belong to the same listener. The
    // block ends the lock before the handler runs, because the session lookup needs the same mutex
    // and a std::mutex cannot be taken twice by one thread.
    lanSettings binding;
    uint64_t gen = 0;
    {
      std::lock_guard lock(ctl_->mu);
      binding = ctl_->config.Settings;
      gen = ctl_->generation;
    }
    return lantest::Run(ctl_->handler(binding, gen), q);
  }
  Recorder Login(std::string_view password, std::string remote = "192.168.50.10:40000", std::string cookie = "") {
    Req q;
    q.method = "POST";
    q.path = "/api/v1/auth/login";
    q.body = R"({"password":")" + std::string(password) + "\"}";
    q.remote = std::move(remote);
    if (!cookie.empty()) q.headers.push_back({"Cookie", "nimbrel_lan_session=" + cookie});
    Recorder w = Lan(q);
    // The proof is given once, in the body of a successful login, so it is kept here under the
    // token from the cookie. WithSession finds it again through ProofOf.
    if (w.status == 200) {
      std::lock_guard lock(proofMu_);
      proofs_[w.SessionCookie()] = w.Json()["session_proof"].get<std::string>();
    }
    return w;
  }
  // The login answer's proof of a session token, as the browser that logged in keeps it.
  std::string ProofOf(const std::string& token) {
    std::lock_guard lock(proofMu_);
    // An unknown token yields an empty string, which WithSession turns into a request without the
    // proof header.
    return proofs_[token];
  }
  // A request with the session's cookie and, unless another is given, the proof its login handed over.
  Recorder WithSession(std::string method, std::string path, const std::string& token, std::string body = "",
                       std::optional<std::string> proof = std::nullopt) {
    Req q;
    q.method = std::move(method);
    q.path = std::move(path);
    q.body = std::move(body);
    q.headers.push_back({"Cookie", "nimbrel_lan_session=" + token});
    // Three cases: no argument sends the proof kept from the login, an empty string sends no proof
    // header at all, and other text is sent as it is, which is how wrong proofs are tried.
    std::string p = proof ? *proof : ProofOf(token);
    if (!p.empty()) q.headers.push_back({"X-Nimbrel-Session-Proof", p});
    return Lan(q);
  }

  // Needed by the stream test, where one thread looks up a proof for the events request while the
  // test's own thread looks up the same one for the logout.
  std::mutex proofMu_;
  std::map<std::string, std::string> proofs_;
  std::string dir_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<lanAccessController> ctl_;
  std::mutex addrMu_;
  std::vector<lanAddress> addrs_;
  std::vector<std::string> listened_;
  HttpServerOptions listenOptions_;
  bool failListen_ = false;
  base::Time clock_ = base::Now();
  // Atomic because the events route writes both on the thread that serves the stream while the
  // test polls from its own.
  std::atomic<bool> streamStarted_{false};
  std::atomic<int> ended_{0};
};

TEST_F(LANAccessTest, NoFileShowsTheDefaults) {
  Make();
  SetAddresses({{"en0", "192.168.50.1", 24}, {"en1", "10.0.0.2", 8}});
  Recorder w = Get();
  ASSERT_EQ(w.status, 200);
  base::Json j = w.Json();
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["port"], 61768);
  EXPECT_EQ(j["state"], "disabled");
  EXPECT_EQ(j["password_set"], false);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["addresses"].size(), 2u);
  EXPECT_EQ(w.header.Get("ETag"), "\"" + j["revision"].get<std::string>() + "\"");
  // The revision is the SHA-256 of the config's fixed-order JSON. With no password and no pause
  // those two keys are absent from the hashed text, so renaming, reordering or always writing a
  // key changes the revisions clients hold.
  EXPECT_EQ(j["revision"], base::Sha256Hex(R"({"schema_version":1,"enabled":false,"interface":"","ipv4":"","prefix_len":0,"port":61768})"));
}

TEST_F(LANAccessTest, RefusedSettingsFilesFallBackToTheDefaults) {
  // A file that would be accepted. The mode, size and link cases reuse this text, so what they
  // change around it is the only reason left for a refusal.
  std::string good = R"({"schema_version":1,"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password_hash":")" +
                     std::string(kHash) + "\"}";
  // LAN access is off in this one, so the refusal cannot come from the rules for an enabled
  // binding; it comes from the hash, whose memory cost is 4096 where the accepted one has 19456.
  std::string weakHash = R"({"schema_version":1,"enabled":false,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password_hash":"$argon2id$v=19$m=4096,t=2,p=1$bmltYnJlbHNhbHQxNmJ5dA$9VAnRciZZj1jLcbyntjqamf1Aws0LwUuj/wcn+ZMllc"})";
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
    bool link = false;
  } cases[] = {
      {"mode 0644", good, 0644},
      {"16385 bytes", good.substr(0, good.size() - 1) + ",\"x\":\"" + std::string(16385 - good.size() - 7, 'x') + "\"}", 0600},
      {"enabled without hash", R"({"schema_version":1,"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768})", 0600},
      {"other hash parameters", weakHash, 0600},
      {"schema 2", R"({"schema_version":2})", 0600},
      {"enabled with a public address", R"({"schema_version":1,"enabled":true,"interface":"en0","ipv4":"8.8.8.8","prefix_len":24,"port":61768,"password_hash":")" + std::string(kHash) + "\"}", 0600},
      {"port as text", R"({"schema_version":1,"port":"61768"})", 0600},
      {"not JSON", "{", 0600},
      {"symbolic link", good, 0600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link) {
      // The target has good content and mode 0600, so only the link itself can be what the
      // controller refuses.
      std::ofstream(dir_ + "/target.json") << c.data;
      ::chmod((dir_ + "/target.json").c_str(), 0600);
      fs::create_symlink(dir_ + "/target.json", FilePath());
    } else {
      WriteFile(c.data, c.mode);
    }
    // The padding sum: dropping the closing brace takes 1 byte, the key up to its opening quote
    // adds 6, the x run adds 16385 - size - 7 and the closing quote and brace add 2, which gives
    // 16385. This checks it, as a file one byte shorter would be accepted.
    if (c.name == "16385 bytes") {
      ASSERT_EQ(fs::file_size(FilePath()), 16385u);
    }
    Make();
    base::Json j = Get().Json();
    EXPECT_EQ(j["state"], "unavailable");
    EXPECT_EQ(j["error"], "configuration_invalid");
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["interface"], "");
    EXPECT_EQ(j["password_set"], false);
    // The old controller is closed before the next Make replaces it. Removing the path deletes a
    // symbolic link and not its target; left in place, the link would make the accepted file below
    // be written through it and refused.
    ctl_->close();
    fs::remove(FilePath());
  }
  // Exactly at the size limit, with unknown keys, the file is accepted.
  std::string padded = good.substr(0, good.size() - 1) + ",\"x\":\"" + std::string(16384 - good.size() - 7, 'x') + "\"}";
  // The same padding with 16384 in the sum, so this file is exactly one byte smaller than the
  // refused one.
  WriteFile(padded);
  Make();
  base::Json j = Get().Json();
  EXPECT_FALSE(j.contains("error")) << j.dump();
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["password_set"], true);
}

TEST_F(LANAccessTest, SavingChecksRevisionAddressAndPassword) {
  Make();
  SetAddresses({{"en0", "192.168.50.1", 24}});
  auto body = [](std::string ip, int prefix, int port, std::string password) {
    return fmt::format(R"({{"enabled":true,"interface":"en0","ipv4":"{}","prefix_len":{},"port":{},"password":"{}"}})", ip,
                       prefix, port, password);
  };
  std::string pw(kPassword);
  struct Case {
    std::string name;
    std::string body;
    std::string ifMatch;
    int status;
    std::string code;
  } cases[] = {
      {"no If-Match", body("192.168.50.1", 24, 61768, pw), "", 409, "revision_conflict"},
      {"stale If-Match", body("192.168.50.1", 24, 61768, pw), "\"abc\"", 409, "revision_conflict"},
      {"other prefix", body("192.168.50.1", 16, 61768, pw), "current", 400, "lan_address_unavailable"},
      {"absent address", body("192.168.50.2", 24, 61768, pw), "current", 400, "lan_address_unavailable"},
      {"port 80", body("192.168.50.1", 24, 80, pw), "current", 400, "lan_address_unavailable"},
      {"port 65536", body("192.168.50.1", 24, 65536, pw), "current", 400, "lan_address_unavailable"},
      {"short password", body("192.168.50.1", 24, 61768, "short"), "current", 400, "password_invalid"},
      {"no password", body("192.168.50.1", 24, 61768, ""), "current", 400, "password_required"},
      {"unknown key", R"({"enabled":false,"mtu":1500})", "current", 400, "invalid_request"},
      {"two documents", R"({"enabled":false}{})", "current", 400, "invalid_request"},
      {"over 2048 bytes", R"({"enabled":false,"password":")" + std::string(2100, 'a') + "\"}", "current", 400, "invalid_request"},
  };
  // The cases share one controller and rely on each refusal leaving it unchanged. "no password" in
  // particular gets password_required because no hash has been stored yet; once there is one, a
  // save may leave the password out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = Loopback("PUT", "/api/v1/lan-access", c.body, c.ifMatch);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.Code(), c.code);
  }
  // Checked after all the refusals: none of them wrote the file or reached the listen hook, so
  // validation comes before both effects.
  EXPECT_FALSE(fs::exists(FilePath()));
  EXPECT_TRUE(listened_.empty());

  Enable();
  EXPECT_EQ(listened_, std::vector<std::string>{"192.168.50.1:61768"});
  EXPECT_EQ(listenOptions_.header_timeout, 5s);
  EXPECT_EQ(listenOptions_.idle_timeout, 30s);
  EXPECT_EQ(listenOptions_.header_limit, 16384u);
  EXPECT_GT(listenOptions_.max_connections_per_peer, 0u);
  // One peer may hold 16 connections of 128 by the default limits. If the two were equal, a single
  // device could take every place.
  EXPECT_GT(listenOptions_.max_connections, listenOptions_.max_connections_per_peer);
  base::Json j = Get().Json();
  EXPECT_EQ(j["url"], "http://192.168.50.1:61768/");
  // The mode is part of the contract between saving and loading: a file written with 0644 would be
  // refused at the next start.
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Json file = base::Json::parse(*base::ReadFile(FilePath()));
  // The stored hash is tested by verifying the password against it, since its text need not equal
  // kHash. The revision is then rebuilt with the hash from the file, which shows that the hash is
  // part of it: a new password also makes older revisions stale.
  EXPECT_TRUE(verifyLANPassword(file["password_hash"].get<std::string>(), kPassword));
  EXPECT_EQ(lanConfigRevision(lanAccessConfig{1, {true, "en0", "192.168.50.1", 24, 61768}, file["password_hash"], false}),
            j["revision"]);

  // Disabling keeps the binding and the hash.
  Recorder off = Loopback("PUT", "/api/v1/lan-access", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json()["state"], "disabled");
  EXPECT_EQ(off.Json()["interface"], "en0");
  EXPECT_EQ(off.Json()["password_set"], true);
  EXPECT_EQ(ctl_->ListeningAddr(), "");
}

TEST_F(LANAccessTest, FailedWriteChangesNothing) {
  Make();
  SetAddresses({{"en0", "192.168.50.1", 24}});
  fs::create_directory(FilePath());  // the rename onto it fails
  Recorder w = Loopback("PUT", "/api/v1/lan-access",
                        R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password":"correct horse battery"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Code(), "lan_save_failed");
  EXPECT_EQ(w.Json()["error"]["message"], "could not save LAN settings");
  // The state in memory is still the old one, so a config takes effect only after it has been
  // written. Otherwise the listener would run on settings that a restart forgets.
  EXPECT_EQ(Get().Json()["state"], "disabled");
  Recorder p = Loopback("POST", "/api/v1/lan-access/password", R"({"password":"correct horse battery"})");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.Json()["error"]["message"], "could not save password");
  EXPECT_EQ(Get().Json()["password_set"], false);
}

TEST_F(LANAccessTest, ListenerPausesWhenItsAddressGoesAndStaysOff) {
  Make();
  Enable();
  std::string token = Login(kPassword).SessionCookie();
  // 64 characters are the hex form of 32 random bytes.
  ASSERT_EQ(token.size(), 64u);

  // The interface is still there and the new address lies in the same /24, yet the binding counts
  // as gone: the exact address has to match, not just its network.
  SetAddresses({{"en0", "192.168.50.7", 24}});
  {
    // reconcile expects its caller to hold opMu, and mu must not be held, as opMu comes first in
    // the lock order.
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  base::Json j = Get().Json();
  EXPECT_EQ(j["state"], "unavailable");
  EXPECT_EQ(j["error"], "address_unavailable");
  EXPECT_EQ(ctl_->ListeningAddr(), "");
  // The pause goes into the file as well as into memory, which is what lets it last through the
  // restart further down.
  EXPECT_EQ(base::Json::parse(*base::ReadFile(FilePath()))["paused"], true);
  EXPECT_TRUE(ctl_->sessions.empty());

  // The address comes back: still off until the settings are saved again.
  SetAddresses({{"en0", "192.168.50.1", 24}});
  for (int i = 0; i < 3; ++i) {
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  EXPECT_EQ(Get().Json()["error"], "address_unavailable");
  // The one entry is from Enable; three passes with the address present again added none.
  EXPECT_EQ(listened_.size(), 1u);

  // A restart of the service keeps the pause.
  ctl_->close();
  // This controller reads the same store folder, now with the pause in it. Make emptied listened_,
  // so the empty list checked below speaks for the new controller alone.
  Make();
  SetAddresses({{"en0", "192.168.50.1", 24}});
  {
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  EXPECT_EQ(Get().Json()["error"], "address_unavailable");
  EXPECT_TRUE(listened_.empty());

  // The values are the ones already stored and no password is sent, so the stored hash is kept.
  // Saving is what lifts the pause, even when nothing else changes, and a pause of false is left
  // out of the file.
  Recorder w = Loopback("PUT", "/api/v1/lan-access",
                        R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Json()["state"], "listening");
  EXPECT_FALSE(base::Json::parse(*base::ReadFile(FilePath())).contains("paused"));
}

TEST_F(LANAccessTest, StartWithoutTheAddressPauses) {
  WriteFile(R"({"schema_version":1,"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password_hash":")" +
            std::string(kHash) + "\"}");
  Make();
  SetAddresses({});
  // The state is read as soon as start returns, so the first reconcile pass has to run within
  // start and not one interval later. For the same reason the address list is set before it.
  ctl_->start(base::Background());
  EXPECT_EQ(Get().Json()["error"], "address_unavailable");
  EXPECT_EQ(base::Json::parse(*base::ReadFile(FilePath()))["paused"], true);
}

TEST_F(LANAccessTest, UnwrittenPauseIsRetried) {
  Make();
  Enable();
  // A directory in the file's place makes the write of the pause fail, although the listener can
  // still be stopped.
  fs::remove(FilePath());
  fs::create_directory(FilePath());
  SetAddresses({});
  {
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  // pauseDirty marks a pause that holds in memory but is not on disk yet. The listener stays off
  // either way; the flag makes the next pass try the write again, and a successful write clears
  // it.
  EXPECT_TRUE(ctl_->pauseDirty);
  EXPECT_EQ(Get().Json()["error"], "address_unavailable");
  fs::remove(FilePath());
  {
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  EXPECT_FALSE(ctl_->pauseDirty);
  EXPECT_EQ(base::Json::parse(*base::ReadFile(FilePath()))["paused"], true);
}

TEST_F(LANAccessTest, FailedListenShowsAndHoldsOff) {
  Make();
  failListen_ = true;
  SetAddresses({{"en0", "192.168.50.1", 24}});
  Recorder w = Loopback("PUT", "/api/v1/lan-access",
                        R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password":"correct horse battery"})");
  // The save itself succeeded, so the answer is 200 and the failed listen appears only in the
  // state. A client has to read state and error, not just the status.
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Json()["state"], "unavailable");
  EXPECT_EQ(w.Json()["error"], "listen_failed");
  // Listening would work from here on, but the next pass leaves the error in place and does not
  // try the port again by itself.
  failListen_ = false;
  {
    std::lock_guard op(ctl_->opMu);
    ctl_->reconcile();
  }
  EXPECT_EQ(Get().Json()["error"], "listen_failed");
}

TEST_F(LANAccessTest, FrontDoorChecksPeerHostAndOrigin) {
  Make();
  Enable();
  // Every part of the request is given by the caller and the handler is run directly, so that
  // nothing fills in a missing Origin or Host as Lan would.
  auto req = [](std::string method, std::string path, std::string host, std::string remote,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Req q;
    q.method = std::move(method);
    q.path = std::move(path);
    q.host = std::move(host);
    q.remote = std::move(remote);
    q.headers = std::move(headers);
    return q;
  };
  std::string h(kHost);
  std::string in = "192.168.50.10:5000";
  struct Case {
    std::string name;
    Req q;
    int status;
    std::string code;
  } cases[] = {
      {"session state", req("GET", "/api/v1/auth/session", h, in), 200, ""},
      {"peer outside", req("GET", "/api/v1/auth/session", h, "192.168.51.10:5000"), 403, "lan_peer_rejected"},
      {"peer loopback", req("GET", "/api/v1/auth/session", h, "127.0.0.1:5000"), 403, "lan_peer_rejected"},
      {"host without port", req("GET", "/api/v1/auth/session", "192.168.50.1", in), 403, "invalid_host"},
      {"host name", req("GET", "/api/v1/auth/session", "mac.local:61768", in), 403, "invalid_host"},
      {"post without origin", req("POST", "/api/v1/auth/logout", h, in), 403, "origin_rejected"},
      {"foreign origin", req("POST", "/api/v1/auth/logout", h, in, {{"Origin", "http://evil.example"}}), 403, "origin_rejected"},
      {"own origin", req("POST", "/api/v1/auth/logout", h, in, {{"Origin", std::string(kOrigin)}}), 200, ""},
      {"bootstrap", req("GET", "/bootstrap", h, in), 404, ""},
      {"desktop", req("GET", "/desktop/v1/state", h, in), 404, ""},
      {"protected without session", req("GET", "/api/v1/operations", h, in), 401, "authentication_required"},
      {"loopback-only settings", req("GET", "/api/v1/lan-access", h, in), 404, ""},
  };
  lanSettings binding = ctl_->config.Settings;
  // One handler serves all the cases. It carries the binding and generation it was made with,
  // which the checks after the loop use to show when it stops serving.
  HttpHandler door = ctl_->handler(binding, ctl_->generation);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = lantest::Run(door, c.q);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.Code(), c.code);
    // Checked for every case, so refusals and 404 answers carry the same protective headers as a
    // page that is served.
    EXPECT_EQ(w.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.header.Get("X-Frame-Options"), "DENY");
  }
  // Index 8 is the "bootstrap" case; inserting a case above it shifts this. The body is the plain
  // text 404, with no JSON error code, so the path looks like one that does not exist.
  EXPECT_EQ(lantest::Run(door, cases[8].q).body, "404 page not found\n");

  // A handler of an earlier listener is retired.
  HttpHandler old = ctl_->handler(binding, ctl_->generation - 1);
  // The generation is one behind the current listener, so the request is turned away even though
  // its peer and Host are right.
  EXPECT_EQ(lantest::Run(old, cases[0].q).Code(), "lan_unavailable");
  // So is every handler once the address is gone, before the reconciler has run.
  SetAddresses({});
  EXPECT_EQ(lantest::Run(door, cases[0].q).Code(), "lan_unavailable");
}

TEST_F(LANAccessTest, LoginSetsASessionThatGuardsTheAPI) {
  Make();
  Enable();
  Recorder bad = Login("incorrect horse battery");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.Code(), "password_incorrect");
  EXPECT_EQ(bad.SessionCookie(), "-");

  Recorder ok = Login(kPassword);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, ::testing::MatchesRegex("\\{\"authenticated\":true,\"local_client\":false,\"mode\":\"lan\","
                                               "\"session_proof\":\"[0-9a-f]{64}\"\\}\n"));
  std::string token = ok.SessionCookie();
  ASSERT_EQ(token.size(), 64u);
  std::string cookie(ok.header.Get("Set-Cookie"));
  EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  // The listener speaks plain HTTP, and a browser would not send a Secure cookie back over it.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  EXPECT_EQ(WithSession("GET", "/api/v1/operations", token).status, 200);
  Recorder state = WithSession("GET", "/api/v1/auth/session", token);
  EXPECT_EQ(state.Json()["authenticated"], true);
  // Asking for the session state sends the cookie again with the same token: the renewal does not
  // make a new one.
  EXPECT_EQ(state.SessionCookie(), token);

  // The Mac itself is a local client.
  Recorder local = Login(kPassword, "192.168.50.1:6000");
  EXPECT_EQ(local.Json()["local_client"], true);

  // A session expires exactly at its expiry.
  clock_ += 12h;
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", token).status, 401);
}

// The LAN cookie reaches any server on the Mac's address, whatever its port: without the proof the
// login handed to its page it opens no route, shows no session, renews nothing and ends nothing.
TEST_F(LANAccessTest, ASessionCookieServesOnlyWithItsOwnProof) {
  Make();
  Enable();
  std::string token = Login(kPassword).SessionCookie();
  std::string other = ProofOf(Login(kPassword, "192.168.50.11:1").SessionCookie());
  // The three wrong proofs are none at all, the valid proof of another session, and the right one
  // with a character added, which a comparison of only the first 64 characters would accept.
  for (const std::string& proof : {std::string(), other, ProofOf(token) + "0"}) {
    SCOPED_TRACE(proof);
    Recorder read = WithSession("GET", "/api/v1/operations", token, "", proof);
    EXPECT_EQ(read.status, 401);
    EXPECT_EQ(read.SessionCookie(), "-");
    EXPECT_EQ(WithSession("POST", "/api/v1/gateway/stop", token, "", proof).status, 401);
    EXPECT_EQ(WithSession("GET", "/api/v1/events?session_proof=" + proof, token, "", "").status, 401);
    Recorder state = WithSession("GET", "/api/v1/auth/session", token, "", proof);
    EXPECT_EQ(state.Json()["authenticated"], false);
    EXPECT_FALSE(state.Json().contains("session_proof"));
    // The old password is right, so the refusal can only come from the missing proof.
    EXPECT_EQ(WithSession("POST", "/api/v1/auth/password", token,
                          R"({"old_password":"correct horse battery","password":"another fine password"})", proof)
                  .Code(),
              "authentication_required");
    // Logout answers 200 whether or not it ended a session, so the status proves nothing here. The
    // request after the loop shows that the session is still alive.
    EXPECT_EQ(WithSession("POST", "/api/v1/auth/logout", token, "", proof).status, 200);
  }
  // The session outlived all of that, and the events stream alone takes the proof from its query.
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", token).status, 200);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations?session_proof=" + ProofOf(token), token, "", "").status, 401);
}

TEST_F(LANAccessTest, AnotherLoginFromTheSameBrowserReplacesItsSession) {
  Make();
  Enable();
  std::string first = Login(kPassword).SessionCookie();
  std::string second = Login(kPassword, "192.168.50.10:40001", first).SessionCookie();
  EXPECT_NE(first, second);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", first).status, 401);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", second).status, 200);
}

TEST_F(LANAccessTest, SixtyFifthSessionEndsTheOldest) {
  Make();
  Enable();
  std::string oldest;
  {
    std::lock_guard lock(ctl_->mu);
    // The sessions are put in directly, because 64 logins would run into the limit of 60 attempts
    // for all peers.
    for (int i = 0; i < 64; ++i) {
      std::string t = randomToken(32).value();
      if (i == 0) oldest = t;
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::string proof = randomToken(32).value();
      // All expire at the same time and differ only in creation: the first is 64 minutes old, the
      // last 1 minute. The map is sorted by random tokens, so the one to drop has to be found by
      // its creation time. proofMu_ is taken inside mu here; the helpers do not hold it while a
      // request runs, so the order is not reversed elsewhere.
      ctl_->sessions[t] = lanSession{clock_ + 12h, clock_ - std::chrono::minutes(64 - i), ctx, cancel, proof};
      std::lock_guard proofs(proofMu_);
      proofs_[t] = proof;
    }
  }
  // The oldest one is live, and proven, until the 65th login.
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", oldest).status, 200);
  std::string fresh = Login(kPassword).SessionCookie();
  EXPECT_EQ(ctl_->sessions.size(), 64u);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", oldest).status, 401);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", fresh).status, 200);
}

TEST_F(LANAccessTest, AttemptWindowsPerPeerAndForAll) {
  Make();
  Enable();
  // Five attempts of one peer in its window, then 429 even with the right password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("incorrect horse battery").status, 401);
  Recorder limited = Login(kPassword);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Code(), "login_limited");
  EXPECT_EQ(limited.header.Get("Retry-After"), "60");
  // At 59 s the window is still open; one second later it is 60 s old and a new one begins. The
  // refused logins in between did not prolong it.
  clock_ += 59s;
  EXPECT_EQ(Login(kPassword).status, 429);
  clock_ += 1s;
  EXPECT_EQ(Login(kPassword).status, 200);

  // The window of all peers: 60 admitted attempts, then every peer waits.
  clock_ += 61s;
  // 13 peers with 5 tries each make 65, and no peer passes its own limit of five. Only the common
  // window can refuse, so the first 12 peers use up its 60 and the last one gets none.
  int admitted = 0;
  for (int peer = 0; peer < 13; ++peer) {
    for (int i = 0; i < 5; ++i) {
      Recorder r;
      Request req;
      req.RemoteAddr = fmt::format("192.168.50.{}:1000", 20 + peer);
      // The returned guard is a temporary and gives its slot back when the condition has been
      // evaluated, so the two slots do not limit this loop.
      if (ctl_->beginPasswordCheck(r, req)) ++admitted;
    }
  }
  EXPECT_EQ(admitted, 60);
  EXPECT_EQ(Login(kPassword, "192.168.50.99:1").status, 429);

  // The peer table is bounded: with 1024 live windows a new peer is refused.
  clock_ += 61s;
  {
    std::lock_guard lock(ctl_->mu);
    for (int i = 0; i < 1024; ++i) ctl_->attempts[fmt::format("10.0.{}.{}", i / 256, i % 256)] = {clock_, 1};
  }
  EXPECT_EQ(Login(kPassword, "192.168.50.98:1").status, 429);
  EXPECT_EQ(ctl_->attempts.size(), 1024u);
  // Now all 1024 windows are over. The next check clears them out before it adds its own, which
  // leaves one entry.
  clock_ += 60s;
  EXPECT_EQ(Login(kPassword, "192.168.50.98:1").status, 200);
  EXPECT_EQ(ctl_->attempts.size(), 1u);
}

TEST_F(LANAccessTest, BusySlotsRefuseAndCount) {
  Make();
  Enable();
  Recorder r1, r2;
  Request a, b;
  a.RemoteAddr = "192.168.50.31:1";
  b.RemoteAddr = "192.168.50.32:1";
  // The guards stay in s1 and s2, so both slots are taken until one of them is reset.
  auto s1 = ctl_->beginPasswordCheck(r1, a);
  auto s2 = ctl_->beginPasswordCheck(r2, b);
  ASSERT_TRUE(s1 && s2);
  Recorder third = Login(kPassword, "192.168.50.33:1");
  EXPECT_EQ(third.status, 429);
  // A try refused for want of a slot still counts in its peer's window, so repeating it against
  // busy slots uses up the five attempts.
  EXPECT_EQ(ctl_->attempts["192.168.50.33"].count, 1);
  s1.reset();
  EXPECT_EQ(Login(kPassword, "192.168.50.33:1").status, 200);

  // A peer address without a port cannot be split into host and port. A slot is free again at this
  // point, so the 403 comes from the address alone.
  Request noPort;
  noPort.RemoteAddr = "192.168.50.34";
  Recorder r3;
  EXPECT_FALSE(ctl_->beginPasswordCheck(r3, noPort));
  EXPECT_EQ(r3.status, 403);
  EXPECT_EQ(r3.Json()["error"]["message"], "invalid client address");
}

TEST_F(LANAccessTest, PasswordChangeAndResetEndEverySession) {
  Make();
  Enable();
  std::string mine = Login(kPassword).SessionCookie();
  std::string other = Login(kPassword, "192.168.50.11:1").SessionCookie();

  const std::string next = "battery staple horse";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"short new", R"({"old_password":"correct horse battery","password":"short"})", 400, "password_invalid"},
      {"wrong old", R"({"old_password":"incorrect horse battery","password":"battery staple horse"})", 400, "password_incorrect"},
      {"unknown key", R"({"old":"x","password":"battery staple horse"})", 400, "invalid_request"},
  };
  // The same session is used for all cases and must survive each refusal. A wrong old password
  // gives 400 here, not the 401 of a login, so it is not mistaken for a lost session.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = WithSession("POST", "/api/v1/auth/password", mine, c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.Code(), c.code);
  }
  Req anonymous;
  anonymous.method = "POST";
  anonymous.path = "/api/v1/auth/password";
  anonymous.body = R"({"old_password":"correct horse battery","password":"battery staple horse"})";
  // Lan adds the Origin, so the 401 is due to the missing session and not to the front door.
  Recorder noSession = Lan(anonymous);
  EXPECT_EQ(noSession.status, 401);

  Recorder ok = WithSession("POST", "/api/v1/auth/password", mine,
                            R"({"old_password":"correct horse battery","password":"battery staple horse"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.SessionCookie(), "");
  // An empty cookie with Max-Age=0 makes the browser drop its own. The session that made the
  // change ends with the others, so its user has to log in again with the new password.
  EXPECT_NE(std::string(ok.header.Get("Set-Cookie")).find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", mine).status, 401);
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", other).status, 401);
  EXPECT_EQ(Login(kPassword, "192.168.50.12:1").status, 401);
  std::string fresh = Login(next, "192.168.50.12:1").SessionCookie();
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", fresh).status, 200);

  // The loopback reset needs no old password and also ends every session.
  Recorder reset = Loopback("POST", "/api/v1/lan-access/password", R"({"password":"a brand new secret"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The reset replaces the hash and ends the sessions, but the listener goes on running on its
  // binding.
  EXPECT_EQ(reset.Json()["state"], "listening");
  EXPECT_EQ(WithSession("GET", "/api/v1/operations", fresh).status, 401);
  EXPECT_EQ(Login("a brand new secret", "192.168.50.13:1").status, 200);
}

TEST_F(LANAccessTest, StreamEndsWhenItsSessionLogsOut) {
  Make();
  Enable();
  std::string token = Login(kPassword).SessionCookie();
  // The stream cannot send headers: its proof rides in the query.
  std::thread stream([&] { WithSession("GET", "/api/v1/events?session_proof=" + ProofOf(token), token, "", ""); });
  // Waits up to 2000 times 5 ms, 10 s in all, which is well below the stream's own 30 s. Logging
  // out before the stream is waiting would not test the cancellation.
  for (int i = 0; i < 2000 && !streamStarted_; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(streamStarted_);
  Recorder out = WithSession("POST", "/api/v1/auth/logout", token);
  EXPECT_EQ(out.status, 200);
  // The join comes first, so ended_ has its final value when it is read.
  stream.join();
  EXPECT_EQ(ended_, 1);  // cancelled, not timed out
}

}  // namespace
}  // namespace nimbrel::controlapi
