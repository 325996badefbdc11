// LAN access: the control API and web GUI served a second time, on one private IPv4 address of the
// Mac, behind a management password.
//
// lanAccessController owns that second listener: its settings and password hash ("lan-access.json"
// in the store folder), the loopback-only endpoints that change them, a reconciler that starts,
// stops and pauses the listener as the Mac's addresses come and go (every 2 s), the front door of
// every LAN request (listener generation, peer network, Host and Origin), the LAN login with its
// attempt windows and two password slots, and the LAN sessions, which live in memory only.
//
// Locks: `opMu` serialises changes (reconcile passes, the settings endpoints, the LAN password
// change) and is always taken before `mu`, which guards the fields below it and is held only
// briefly; password derivations run outside `mu`. The listener's HTTP server runs its own
// connection threads; Close waits until they have ended, so no LAN handler outlives it.
//
// lanAccessRoutes() is the room's route binding: it makes the controller for the server and binds
// the LAN endpoints of both listeners.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/controlapi/server/http.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {

struct lanSettings {
  bool Enabled = false;
  std::string Interface;
  std::string IPv4;
  int64_t PrefixLen = 0;
  int64_t Port = 0;
  friend bool operator==(const lanSettings&, const lanSettings&) = default;
};

inline lanSettings defaultLANSettings() {
  lanSettings s;
  s.Port = 61768;
  return s;
}

struct lanAccessConfig {
  int64_t SchemaVersion = 1;
  lanSettings Settings = defaultLANSettings();
  std::string PasswordHash;
  bool Paused = false;
};

struct lanAddress {
  std::string Interface;
  std::string IPv4;
  int64_t PrefixLen = 0;
};

struct lanSession {
  base::Time expires;
  base::Time created;
  base::Context ctx;
  base::CancelFunc cancel;
  // Given once in the login answer's body; the browser sends it beside the cookie.
  std::string proof;
};

struct lanAttemptWindow {
  base::Time start;
  int count = 0;
};

// The generation of the listener that accepted a LAN request, in the request's context.
struct lanGenerationKey {
  uint64_t value = 0;
};

// The file and revision forms of a config (keys in their fixed order, empty hash and false pause
// left out).
base::Json lanConfigJSON(const lanAccessConfig& config);
std::string lanConfigRevision(const lanAccessConfig& config);

// The Mac's candidate addresses: up, neither loopback nor point-to-point, private IPv4 with a prefix
// of 1 to 30; sorted by interface name, then address text.
base::Result<std::vector<lanAddress>> localLANAddresses();

bool validLANSettings(const lanSettings& settings);

// Decoding of what LAN access reads from outside, exposed for the fuzz target: the settings file
// over the defaults (unknown keys ignored), and the bodies of the LAN access and LAN login
// endpoints, strictly ("settings", "password", "login", "change"); `password` gets the body's
// password ("password" key) where it has one.
base::Status decodeLANAccessFile(std::string_view data, lanAccessConfig& config);
base::Status decodeLANRequestBody(std::string_view kind, std::string_view body, std::string& password);
base::Status decodeLANLoginBody(std::string_view kind, std::string_view body, std::string& password);

// Limits of the LAN listener. It faces every device of the LAN over plain HTTP, so besides the
// header deadline and idle limit it also bounds body reads and the connections one peer, and all
// peers together, may hold open.
inline HttpServerOptions lanListenerLimits() {
  HttpServerOptions o;
  o.header_timeout = std::chrono::milliseconds(5'000);
  o.idle_timeout = std::chrono::milliseconds(30'000);
  o.body_timeout = std::chrono::milliseconds(10'000);
  o.write_timeout = std::chrono::milliseconds(30'000);
  o.header_limit = 16384;
  o.max_connections = 128;
  o.max_connections_per_peer = 16;
  // One device, from however many addresses, where the neighbour table tells its hardware address.
  o.max_connections_per_share = 32;
  // A device that holds many idle connections gives them up before another device is refused.
  o.reap_idle = true;
  return o;
}

// The LAN's devices by address, from the Mac's neighbour table, for the listener's device shares.
class lanDeviceTable {
 public:
  void Replace(std::map<std::string, std::string> macByIP) {
    std::lock_guard lock(mu_);
    macByIP_ = std::move(macByIP);
  }
  // The share of the peer of accepted socket `fd`: its device's hardware address, "" when unknown.
  std::string ShareOf(int fd) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> macByIP_;
};

class lanAccessController : public lanAccessService, public std::enable_shared_from_this<lanAccessController> {
 public:
  using AddressesFunc = std::function<base::Result<std::vector<lanAddress>>()>;
  using ListenFunc = std::function<base::Result<std::unique_ptr<HttpServer>>(const std::string& host, uint16_t port,
                                                                              const HttpServerOptions& options)>;
  using NowFunc = std::function<base::Time()>;

  explicit lanAccessController(Server& owner);
  ~lanAccessController() override;

  void Start(const base::Context& ctx) override { start(ctx); }
  base::Status Close() override {
    close();
    return {};
  }

  // ---- listener, settings and reconciler ----
  base::Json response();
  void start(const base::Context& ctx);
  void reconcile();  // the caller holds opMu
  void stopLocked();  // the caller holds mu
  void close();
  base::Status persist(const lanAccessConfig& config);
  base::Status save(bool rebind, lanAccessConfig config);  // the caller holds opMu
  bool bindingAvailable(const lanSettings& settings);
  void handleConfig(ResponseWriter& w, Request& r);
  void handleResetPassword(ResponseWriter& w, Request& r);
  HttpHandler handler(lanSettings binding, uint64_t generation);

  // ---- login and sessions ----
  struct authResult {
    std::optional<lanSession> session;
    std::string token;
  };
  HttpHandler auth(HttpHandler next);
  authResult authenticated(Request& r, bool renew);
  // Admits one password check (holding a slot until the returned guard goes) or answers the refusal.
  class passwordSlot;
  std::optional<passwordSlot> beginPasswordCheck(ResponseWriter& w, Request& r);
  void pruneLocked(base::Time now);
  void expireSessions();
  bool isLocalClient(const Request& r);
  void setLANSessionCookie(ResponseWriter& w, std::string_view token, base::Time now);
  static void clearLANSessionCookie(ResponseWriter& w);
  void handleSession(ResponseWriter& w, Request& r);
  void handleLogin(ResponseWriter& w, Request& r);
  void handleLogout(ResponseWriter& w, Request& r);
  void handleChangePassword(ResponseWriter& w, Request& r);

  // Fields.
  Server& owner;
  std::mutex opMu;
  std::mutex mu;
  lanAccessConfig config;
  std::string problem;
  std::shared_ptr<HttpServer> server;
  uint64_t generation = 0;
  bool closed = false;
  bool pauseDirty = false;
  std::map<std::string, lanSession> sessions;
  std::map<std::string, lanAttemptWindow> attempts;
  lanAttemptWindow globalAttempts;
  std::counting_semaphore<2> passwordSlots{2};
  AddressesFunc addresses = localLANAddresses;
  ListenFunc listen = [](const std::string& host, uint16_t port, const HttpServerOptions& options) {
    return HttpServer::Listen(host, port, options);
  };
  NowFunc now = [] { return base::Now(); };
  HttpServerOptions limits = lanListenerLimits();
  std::chrono::milliseconds reconcileInterval{2'000};
  // Read again when the listener starts and, while it holds half its connections or more, at each
  // reconcile: the table costs a child program, and the shares matter only when places run short.
  std::shared_ptr<lanDeviceTable> devices = std::make_shared<lanDeviceTable>();

  // The listening address of the running listener ("" when none); for tests.
  std::string ListeningAddr();

 private:
  void endSessionLocked(std::map<std::string, lanSession>::iterator it);
  void endAllSessionsLocked();
  std::map<std::string, lanSession>::iterator findSessionLocked(std::string_view token);
  void serve(std::shared_ptr<HttpServer> http, HttpHandler h);
  void stopReconciler();
  void refreshDevices(const std::string& iface);

  // The reconciler task and the serving tasks, so that close can wait for them.
  std::mutex taskMu;
  std::condition_variable taskCv;
  bool stopTasks = false;
  std::thread reconciler;
  int servingTasks = 0;
};

class lanAccessController::passwordSlot {
 public:
  explicit passwordSlot(std::counting_semaphore<2>* s) : sem_(s) {}
  passwordSlot(passwordSlot&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  passwordSlot& operator=(passwordSlot&&) = delete;
  ~passwordSlot() {
    if (sem_ != nullptr) sem_->release();
  }

 private:
  std::counting_semaphore<2>* sem_;
};

// The room's route binding for cmd/nimbrel-control.
RouteBinding lanAccessRoutes();

}  // namespace nimbrel::controlapi
