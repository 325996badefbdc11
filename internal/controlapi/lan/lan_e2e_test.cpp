// The LAN listener for real: the control service's LAN access on the simulated Mac's en0
// (192.168.50.1/24) in the rig, and clients in the LAN device's namespace with addresses of their
// own, talking plain HTTP/1.1 over the veth link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kHost = "192.168.50.1:61768";
constexpr std::string_view kOrigin = "Origin: http://192.168.50.1:61768";

// Runs `fn` on a thread that has entered the LAN device's network namespace.
template <class F>
auto InDevice(F fn) {
  std::invoke_result_t<F> result{};
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + rig::DeviceNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter the device namespace";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result = fn();
  });
  t.join();
  return result;
}

// A socket from `src` to the LAN listener; -1 when refused. Call inside the device namespace.
int DialFrom(const std::string& src, uint16_t port = 61768) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, src.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.168.50.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Resp {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    std::string needle = "\r\n" + base::ToLowerASCII(name) + ":";
    std::string lower = base::ToLowerASCII(head);
    size_t at = lower.find(needle);
    if (at == std::string::npos) return "";
    size_t start = at + needle.size();
    size_t end = head.find("\r\n", start);
    return std::string(base::TrimSpace(std::string_view(head).substr(start, end - start)));
  }
  std::string Session() const {
    std::string c = Header("Set-Cookie");
    if (!c.starts_with("nimbrel_lan_session=")) return "";
    return c.substr(20, c.find(';') - 20);
  }
  std::string Code() const {
    auto j = base::Json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"]["code"].get<std::string>() : "";
  }
  // A login answer's session as the browser that logged in sends it: the cookie and the proof.
  std::vector<std::string> Credentials() const {
    auto j = base::Json::parse(body, nullptr, false);
    std::string proof = j.is_object() && j.contains("session_proof") ? j["session_proof"].get<std::string>() : "";
    return {"Cookie: nimbrel_lan_session=" + Session(), "X-Nimbrel-Session-Proof: " + proof};
  }
};

// One request over its own connection from `src`; inside the device namespace.
Resp HttpFrom(const std::string& src, const std::string& method, const std::string& path,
              std::vector<std::string> headers = {}, const std::string& body = "", std::string host = std::string(kHost)) {
  Resp out;
  int fd = DialFrom(src);
  if (fd < 0) return out;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  testing::SendAll(fd, req);
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t split = all.find("\r\n\r\n");
  if (!all.starts_with("HTTP/1.1 ") || split == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, split);
  out.body = all.substr(split + 4);
  return out;
}

Resp Login(const std::string& src, std::string_view password) {
  return HttpFrom(src, "POST", "/api/v1/auth/login", {std::string(kOrigin)},
                  R"({"password":")" + std::string(password) + "\"}");
}

// A login from `src`, then an API call with the session it gave; inside the device namespace.
std::pair<Resp, Resp> LoginAndCall(const std::string& src) {
  Resp l = Login(src, kPassword);
  Resp a = HttpFrom(src, "GET", "/api/v1/operations", l.Credentials());
  return {l, a};
}

void Ip(std::vector<std::string> args) {
  auto out = process::Output("ip", args);
  ASSERT_TRUE(out.ok()) << out.error().Message();
}

// Device addresses 192.168.50.10 and up, so that tests can speak as several LAN peers.
std::string Peer(int i) { return fmt::format("192.168.50.{}", 10 + i); }

class LANE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::InRig()) GTEST_SKIP() << "needs root and the rig (testing/rig)";
    static bool added = [] {
      for (int i = 0; i < 24; ++i)
        (void)process::Output("ip", {"-n", rig::DeviceNetns(), "addr", "add", Peer(i) + "/24", "dev", "eth0"});
      return true;
    }();
    (void)added;
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-lan-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.Routes.push_back(lanAccessRoutes());
    // The Mac's neighbour table: the first eight peer addresses are one device's, the rest each
    // another's (in the rig they all share one link, so the table is told here).
    o.DiscoverNeighbors = [](const base::Context&, std::string_view iface) {
      std::vector<macosnetwork::Neighbor> table;
      for (int i = 0; i < 24; ++i)
        table.push_back({Peer(i), i >= 1 && i <= 8 ? "02:00:5e:00:00:01" : fmt::format("02:00:5e:00:01:{:02x}", i),
                         std::string(iface)});
      return base::Result<std::vector<macosnetwork::Neighbor>>(std::move(table));
    };
    server_.Start(std::move(o), [this](Server& s) { ctl_ = std::dynamic_pointer_cast<lanAccessController>(s.lan); });
  }
  void TearDown() override {
    // The controller is the server's as well; it ends with the server.
    ctl_.reset();
    server_.Stop();
    (void)process::Output("ip", {"addr", "add", "192.168.50.1/24", "dev", "en0"});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  base::Json Settings() {
    auto r = server_.Call("GET", "/api/v1/lan-access");
    EXPECT_EQ(r.status, 200) << r.body;
    return base::Json::parse(r.body);
  }
  testing::Reply Save(const std::string& body) {
    std::string rev = Settings()["revision"];
    return server_.Call("PUT", "/api/v1/lan-access", {"If-Match: \"" + rev + "\""}, body);
  }
  void Enable() {
    auto r = Save(R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password":")" +
                  std::string(kPassword) + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(base::Json::parse(r.body)["state"], "listening") << r.body;
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return pred();
  }

  std::string dir_;
  testing::ServedServer server_;
  std::shared_ptr<lanAccessController> ctl_;
};

TEST_F(LANE2ETest, DeviceLogsInAndUsesTheAPI) {
  Enable();
  struct Outcome {
    Resp state, noOrigin, foreign, wrongHost, login, api, noSession, lanSettings, lanSave, lanPassword, after;
  };
  Outcome o = InDevice([] {
    Outcome o;
    std::string me = Peer(0);
    o.state = HttpFrom(me, "GET", "/api/v1/auth/session");
    o.noOrigin = HttpFrom(me, "POST", "/api/v1/auth/login", {}, R"({"password":"correct horse battery"})");
    o.foreign = HttpFrom(me, "POST", "/api/v1/auth/login", {"Origin: http://evil.example"},
                         R"({"password":"correct horse battery"})");
    o.wrongHost = HttpFrom(me, "GET", "/api/v1/auth/session", {}, "", "gateway.local:61768");
    o.login = Login(me, kPassword);
    std::vector<std::string> session = o.login.Credentials();
    auto with = [&](std::vector<std::string> more) {
      more.insert(more.begin(), session.begin(), session.end());
      return more;
    };
    o.api = HttpFrom(me, "GET", "/api/v1/operations", session);
    o.noSession = HttpFrom(me, "GET", "/api/v1/operations");
    o.lanSettings = HttpFrom(me, "GET", "/api/v1/lan-access", session);
    o.lanSave = HttpFrom(me, "PUT", "/api/v1/lan-access", with({std::string(kOrigin)}),
                         R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768})");
    o.lanPassword = HttpFrom(me, "POST", "/api/v1/lan-access/password", with({std::string(kOrigin)}),
                             R"({"password":"a takeover password"})");
    o.after = HttpFrom(me, "GET", "/api/v1/auth/session", session);
    return o;
  });
  EXPECT_EQ(o.state.status, 200);
  EXPECT_EQ(o.state.body, "{\"authenticated\":false,\"local_client\":false,\"mode\":\"lan\"}\n");
  EXPECT_EQ(o.noOrigin.Code(), "origin_rejected");
  EXPECT_EQ(o.foreign.status, 403);
  EXPECT_EQ(o.foreign.Code(), "origin_rejected");
  EXPECT_EQ(o.wrongHost.Code(), "invalid_host");
  ASSERT_EQ(o.login.status, 200) << o.login.body;
  EXPECT_EQ(o.login.Session().size(), 64u);
  EXPECT_EQ(o.api.status, 200) << o.api.body;
  EXPECT_EQ(o.noSession.status, 401);
  EXPECT_EQ(o.noSession.Code(), "authentication_required");
  // The endpoints that change LAN access are not part of the LAN route table.
  EXPECT_EQ(o.lanSettings.status, 404);
  EXPECT_EQ(o.lanSave.status, 404);
  EXPECT_EQ(o.lanPassword.status, 404);
  EXPECT_EQ(o.after.body, "{\"authenticated\":true,\"local_client\":false,\"mode\":\"lan\"}\n");
  EXPECT_TRUE(Settings()["password_set"]);
  EXPECT_FALSE(base::Json::parse(*base::ReadFile(dir_ + "/store/lan-access.json")).contains("paused"));

  // Saving again restarts the listener on the same port at once and ends the session.
  auto r = Save(R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768,"password":"another fine password"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::Json::parse(r.body)["state"], "listening") << r.body;
  auto [old, fresh] = InDevice([session = o.login.Credentials()] {
    return std::pair{HttpFrom(Peer(0), "GET", "/api/v1/operations", session), Login(Peer(0), "another fine password")};
  });
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
}

TEST_F(LANE2ETest, SlowClientsDoNotLockOthersOut) {
  Enable();
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::atomic<int> closedByServer{0};
  // 200 connections from one peer, each sending its header one byte a second.
  std::thread attacker([&] {
    InDevice([&] {
      std::vector<int> fds;
      for (int i = 0; i < 200; ++i) {
        int fd = DialFrom(Peer(1));
        if (fd >= 0) fds.push_back(fd);
      }
      opened = static_cast<int>(fds.size());
      const std::string header = "GET /api/v1/auth/session HTTP/1.1\r\nHost: 192.168.50.1:61768\r\nX-Slow: ";
      std::vector<bool> gone(fds.size(), false);
      for (size_t sent = 0; !stop; ++sent) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if (gone[i]) continue;
          char c = sent < header.size() ? header[sent] : 'x';
          if (::send(fds[i], &c, 1, MSG_NOSIGNAL) != 1) {
            gone[i] = true;
            continue;
          }
          pollfd p{fds[i], POLLIN, 0};
          char buf[256];
          if (::poll(&p, 1, 0) > 0 && ::read(fds[i], buf, sizeof buf) <= 0) gone[i] = true;
        }
        closedByServer = static_cast<int>(std::count(gone.begin(), gone.end(), true));
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
      for (int fd : fds) ::close(fd);
      return 0;
    });
  });
  ASSERT_TRUE(WaitFor([&] { return opened.load() > 0; }));
  std::this_thread::sleep_for(2s);
  size_t held = 0;
  {
    std::lock_guard lock(ctl_->mu);
    if (ctl_->server) held = ctl_->server->Connections();
  }
  EXPECT_LE(held, ctl_->limits.max_connections_per_peer + 2);

  auto [login, api] = InDevice([] { return LoginAndCall(Peer(2)); });
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(api.status, 200) << api.body;

  // Every slow connection ends: beyond the cap at once, the others at the header deadline.
  EXPECT_TRUE(WaitFor([&] { return closedByServer.load() == 200; }, 40s)) << closedByServer.load();
  stop = true;
  attacker.join();
}

TEST_F(LANE2ETest, ADeviceWithManyAddressesLeavesRoomForOthers) {
  Enable();
  // One device, eight addresses, sixteen connections from each: together every place the listener
  // has, each connection held in an unfinished header (so none is idle and can be reaped).
  std::vector<int> held = InDevice([] {
    std::vector<int> fds;
    for (int a = 1; a <= 8; ++a) {
      for (int i = 0; i < 16; ++i) {
        int fd = DialFrom(Peer(a));
        if (fd < 0) continue;
        (void)::send(fd, "GET /api/v1/auth/session HTTP/1.1\r\n", 35, MSG_NOSIGNAL);
        fds.push_back(fd);
      }
    }
    return fds;
  });
  // The device keeps its share, and the listener the rest for others.
  size_t open = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(ctl_->mu);
    open = ctl_->server ? ctl_->server->Connections() : 0;
    return open == ctl_->limits.max_connections_per_share;
  }, 10s)) << open;
  // Another device logs in and is served at once, well within the header deadline of the held ones.
  auto [login, api] = InDevice([] { return LoginAndCall(Peer(20)); });
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(api.status, 200) << api.body;
  for (int fd : held) ::close(fd);
}

TEST_F(LANE2ETest, PasswordBurstsHitTheAttemptWindows) {
  Enable();
  // One peer: five wrong passwords, then even the right one waits.
  auto single = InDevice([] {
    std::vector<Resp> out;
    for (int i = 0; i < 5; ++i) out.push_back(Login(Peer(3), "incorrect horse battery"));
    out.push_back(Login(Peer(3), kPassword));
    return out;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(single[i].Code(), "password_incorrect") << i;
  EXPECT_EQ(single[5].status, 429);
  EXPECT_EQ(single[5].Header("Retry-After"), "60");

  // Many peers at once: every answer is a refusal, and once 60 attempts were counted in the window
  // a peer that has not tried yet is refused too.
  std::atomic<int> incorrect{0}, limited{0}, other{0};
  InDevice([&] {
    std::vector<std::thread> burst;
    for (int p = 4; p < 18; ++p) {
      burst.emplace_back([&, p] {
        for (int i = 0; i < 5; ++i) {
          Resp r = Login(Peer(p), "incorrect horse battery");
          if (r.status == 401) ++incorrect;
          else if (r.status == 429) ++limited;
          else ++other;
        }
      });
    }
    for (auto& t : burst) t.join();
    return 0;
  });
  EXPECT_EQ(other, 0);
  EXPECT_EQ(incorrect + limited, 70);
  EXPECT_GT(limited, 0);
  Resp fresh = InDevice([] { return Login(Peer(20), kPassword); });
  EXPECT_EQ(fresh.status, 429);
  std::lock_guard lock(ctl_->mu);
  EXPECT_EQ(ctl_->globalAttempts.count, 60);
  EXPECT_LE(ctl_->attempts.size(), 1024u);
}

TEST_F(LANE2ETest, ListenerPausesWhenItsAddressIsRemoved) {
  Enable();
  ASSERT_EQ(InDevice([] { return Login(Peer(21), kPassword); }).status, 200);

  Ip({"addr", "del", "192.168.50.1/24", "dev", "en0"});
  // The reconciler's next pass stops the listener and writes the pause.
  auto paused = [&] {
    auto file = base::ReadFile(dir_ + "/store/lan-access.json");
    return file && base::Json::parse(*file).value("paused", false);
  };
  ASSERT_TRUE(WaitFor(paused));
  EXPECT_EQ(Settings()["state"], "unavailable");
  EXPECT_EQ(Settings()["error"], "address_unavailable");
  EXPECT_EQ(ctl_->ListeningAddr(), "");

  // The address returns; several reconcile passes later the listener is still off.
  Ip({"addr", "add", "192.168.50.1/24", "dev", "en0"});
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(Settings()["error"], "address_unavailable");
  EXPECT_EQ(InDevice([] { return DialFrom(Peer(21)); }), -1);

  // Saving the settings again brings it back.
  auto r = Save(R"({"enabled":true,"interface":"en0","ipv4":"192.168.50.1","prefix_len":24,"port":61768})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::Json::parse(r.body)["state"], "listening");
  EXPECT_EQ(InDevice([] { return Login(Peer(22), kPassword); }).status, 200);
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
