#include "internal/controlapi/server/server.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/peer_uid.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/server/router.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultAddr = "127.0.0.1:61767";
constexpr size_t kLoopbackConnectionCap = 1024;
// What one local user may hold of it: the service's own user (its GUI, desktop app and command-line
// tool) keeps room whatever another user of the Mac opens.
constexpr size_t kLoopbackUserShare = 256;

base::Result<std::string> absolutePath(const std::string& p) {
  if (base::IsAbsPath(p)) return base::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::PathError("getwd", ".", errno);
  return base::JoinPath({buf, p});
}

// `given`, else the action runner when it offers the interface, else a client of the default socket.
template <class I>
std::shared_ptr<I> runnerOr(std::shared_ptr<I> given, const std::shared_ptr<ActionRunner>& runner) {
  if (given) return given;
  if (auto same = std::dynamic_pointer_cast<I>(runner)) return same;
  return std::make_shared<HelperClient>();
}

HttpHandler sourceMutation(Server& s, HttpHandler next) {
  return [&s, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::unique_lock lock(s.sourcesMu, std::try_to_lock);
    if (!lock.owns_lock()) {
      writeError(w, 409, "source_operation_in_progress",
                 "another source operation is already running; retry when it finishes");
      return;
    }
    next(w, r);
  };
}

// The server room's own endpoints.
void bindServerRoutes(Server& s, RouteBinder& b) {
  auto method = [&s](void (Server::*fn)(ResponseWriter&, Request&)) -> HttpHandler {
    return [&s, fn](ResponseWriter& w, Request& r) { (s.*fn)(w, r); };
  };
  b.Bind("GET", "/bootstrap", method(&Server::exchangeBootstrap));
  b.Bind("POST", "/api/v1/session/bootstrap", method(&Server::handleSessionBootstrap));
  b.Bind("GET", "/api/v1/auth/session", method(&Server::handleLocalSession), Listener::kLoopback);
  b.Bind("GET", "/api/v1/operations/{id}", method(&Server::handleOperation));
  b.Bind("GET", "/api/v1/operations", method(&Server::handleOperations));
}

}  // namespace

base::Result<std::string> defaultStoreDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::New("$HOME is not defined");
  return base::JoinPath({home, "Library", "Application Support", "Nimbrel"});
}

namespace {

// A damaged source list must not keep the service from starting: it is set aside and what still reads
// is kept. Only after a list read whole are the leftovers of interrupted imports and deletions
// collected, so that no snapshot of a record the damage hid is removed.
// Returns whether the list read whole.
bool recoverSourceStore(const Store& store, const std::string& configPath) {
  auto recovered = store.RecoverSources();
  if (!recovered) {
    fmt::print(stderr, "Warning: {}\n", recovered.error().Message());
    return false;
  }
  if (!recovered->empty()) {
    fmt::print(stderr, "Warning: {}\n", *recovered);
    return false;
  }
  auto cfg = config::LoadRecovery(configPath);
  if (!cfg) return false;
  if (auto collected = store.CollectUnlistedSnapshots(cfg->Mihomo.Profile); !collected) {
    fmt::print(stderr, "Warning: collect unlisted source snapshots: {}\n", collected.error().Message());
    return false;
  }
  return true;
}

void collectUnlistedCredentials(const Store& store, FileCredentialStore& credentials) {
  auto list = store.Sources();
  if (!list) return;
  std::vector<std::string> ids;
  for (const Source& src : *list) ids.push_back(src.ID);
  if (auto removed = credentials.RetainOnly(ids); !removed) {
    fmt::print(stderr, "Warning: collect unlisted source credentials: {}\n", removed.error().Message());
  }
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(Options options) {
  if (options.ConfigPath.empty()) return base::New("config path is required");
  std::string configPath = NIMBREL_TRY(absolutePath(options.ConfigPath));

  std::string addr = options.Addr.empty() ? std::string(kDefaultAddr) : options.Addr;
  auto hostPort = splitHostPort(addr);
  if (!hostPort || (hostPort->first != "127.0.0.1" && hostPort->first != "localhost"))
    return base::New("control API must listen on loopback IPv4");

  std::string storeDir = options.StoreDir;
  if (storeDir.empty()) storeDir = NIMBREL_TRY(defaultStoreDir());

  auto s = std::make_unique<Server>();
  s->store = NewStore(storeDir);
  NIMBREL_TRY(s->store->Ensure());
  s->token = NIMBREL_TRY(s->store->Token());
  bool sourceListWhole = recoverSourceStore(*s->store, configPath);

  if (!options.Runner) options.Runner = std::make_shared<HelperClient>();
  s->runner = options.Runner;
  s->networkRunner = runnerOr(options.NetworkRunner, options.Runner);
  s->configRunner = runnerOr(options.ConfigRunner, options.Runner);
  s->policyWorkspaceRunner = runnerOr(options.PolicyRunner, options.Runner);
  s->dnsPreviewRunner = runnerOr(options.DNSPreviewRunner, options.Runner);
  if (options.Credentials) {
    s->credentials = options.Credentials;
    NIMBREL_TRY(migrateSourceCredentials(base::Background(), *s->store, *s->credentials));
  } else {
    auto file = std::make_shared<FileCredentialStore>(sourceCredentialPath(storeDir));
    s->credentials = file;
    NIMBREL_TRY(migrateSourceCredentials(base::Background(), *s->store, *file));
    LegacyKeychainCredentialReader keychain;
    NIMBREL_TRY(migrateLegacyKeychainCredentials(base::Background(), *s->store, *file, keychain));
    if (sourceListWhole) collectUnlistedCredentials(*s->store, *file);
  }

  s->configPath = configPath;
  s->addr = addr;
  s->discoverNetwork = options.DiscoverNetwork ? std::move(options.DiscoverNetwork) : DiscoverNetworkFunc(macosnetwork::Discover);
  s->discoverDefault = options.DiscoverDefault ? std::move(options.DiscoverDefault) : DiscoverDefaultFunc(macosnetwork::DiscoverDefault);
  s->listInterfaces = options.ListInterfaces ? std::move(options.ListInterfaces) : ListInterfacesFunc(macosnetwork::ListInterfaces);
  s->discoverNeighbors =
      options.DiscoverNeighbors ? std::move(options.DiscoverNeighbors) : DiscoverNeighborsFunc(macosnetwork::DiscoverNeighbors);
  s->lookupRoute = options.LookupRoute ? std::move(options.LookupRoute) : LookupRouteFunc(macosnetwork::LookupRoute);
  s->pingRouter = options.PingRouter ? std::move(options.PingRouter) : PingRouterFunc(macosnetwork::PingRouter);
  s->static_ = std::move(options.Static);
  s->gatewayStatus = [check = std::move(options.PFAnchorCheck), configPath](const base::Context& ctx,
                                                                          const config::Config& cfg) {
    gateway::Manager m = gateway::New(cfg);
    if (check) {
      m.deps.privilegedPFLoaded = [&check, &configPath](const base::Context& c, const config::Config&) {
        // A status read stays quick: a helper that does not answer soon leaves the record shown.
        auto [limited, cancel] = base::WithTimeout(c, std::chrono::seconds(2));
        base::Result<bool> loaded = check(limited, configPath);
        cancel();
        return loaded;
      };
    }
    return m.Status(ctx);
  };
  s->sleepPrevention = std::make_unique<sleepPreventionController>(runnerOr(options.SleepRunner, options.Runner),
                                                                   configPath);
  s->baseURL = "http://" + addr;
  s->newLinkHint = std::move(options.NewLinkHint);

  s->binder_.AddRoutes(std::move(options.ExtraRoutes));
  bindServerRoutes(*s, s->binder_);
  for (const RouteBinding& bind : options.Routes) bind(*s, s->binder_);
  if (s->binder_.Err()) return s->binder_.Err();
  return s;
}

HttpHandler Server::routes(const std::function<HttpHandler(HttpHandler)>& authWrapper, bool loopback) {
  auto router = std::make_shared<Router>();
  Listener other = loopback ? Listener::kLAN : Listener::kLoopback;
  for (const RouteSpec* entry : binder_.Specs()) {
    const RouteSpec& spec = *entry;
    if (spec.listener == other) continue;
    const HttpHandler* bound = binder_.Find(spec);
    HttpHandler h = bound != nullptr ? *bound : HttpHandler(notAvailable);
    if (spec.source_mutation) h = sourceMutation(*this, std::move(h));
    if (spec.auth) h = authWrapper(std::move(h));
    router->Handle(spec.method, spec.path, std::move(h));
  }
  router->HandlePrefix("/api/", [](ResponseWriter& w, Request&) { writeText(w, 404, "404 page not found"); });
  if (static_) {
    router->HandlePrefix("/", static_);
  } else {
    router->HandlePrefix("/", [](ResponseWriter& w, Request&) { writeText(w, 503, "Web UI is not built"); });
  }
  return [router](ResponseWriter& w, Request& r) { router->Serve(w, r); };
}

HttpHandler Server::Handler() {
  HttpHandler table = routes([this](HttpHandler h) { return auth(std::move(h)); }, true);
  return [table = std::move(table)](ResponseWriter& w, Request& r) {
    std::string_view host = r.Host;
    // A host without a port (what most clients send) is taken whole, as a failed split would give it.
    std::optional<std::pair<std::string, std::string>> split;
    if (host.find(':') != std::string_view::npos) {
      if (auto parts = splitHostPort(host)) split = std::move(*parts);
    }
    std::string_view hostOnly = split ? std::string_view(split->first) : host;
    if (hostOnly != "127.0.0.1" && hostOnly != "localhost") {
      // Any other name reached us through DNS rebinding or a proxy: refuse before anything else.
      writeError(w, 403, "invalid_host", "request host is not allowed");
      return;
    }
    setControlSecurityHeaders(w);
    table(w, r);
  };
}

base::Status Server::Serve(const base::Context& ctx) {
  auto [host, portText] = NIMBREL_TRY(splitHostPort(addr));
  auto port = base::ParseInt(portText);
  if (!port || *port < 0 || *port > 65535) return base::Errorf("listen tcp4 {}: address {}: invalid port", addr, portText);
  HttpServerOptions httpOptions;
  httpOptions.header_timeout = 5s;
  httpOptions.idle_timeout = 30s;
  // Far above what the GUI, the desktop app and the command-line tool hold open together (a few
  // each, an events stream per window), yet bounded: another local user cannot take the service's
  // memory or threads with connections of their own.
  httpOptions.max_connections = kLoopbackConnectionCap;
  httpOptions.max_connections_per_share = kLoopbackUserShare;
  httpOptions.share_key = [](int fd) {
    std::optional<uid_t> uid = base::PeerUID(fd);
    return uid ? std::to_string(*uid) : std::string();
  };
  httpOptions.reap_idle = true;
  httpOptions.max_threads = 256;
  // The GUI's event streams, its polls and the desktop app's requests land on different lanes.
  httpOptions.io_threads = 4;
  auto http = NIMBREL_TRY(HttpServer::Listen(host, static_cast<uint16_t>(*port), httpOptions));

  base::Json endpoint = base::Json::object();
  endpoint["pid"] = static_cast<int64_t>(::getpid());
  endpoint["schema_version"] = 1;
  endpoint["url"] = baseURL;
  if (base::Status st = writeAtomic(base::JoinPath({store->Dir(), "control-endpoint.json"}), base::EncodeFile(endpoint), 0600);
      !st) {
    http->Close();
    return st;
  }
  servingPort_.store(http->Port());

  // The shutdown watcher: when the context ends, stop the HTTP server within 5 s.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool stop = false;
  uint64_t onDone = ctx.OnDone([&] {
    std::lock_guard lock(watchMu);
    stop = true;
    watchCv.notify_all();
  });
  std::thread watcher([&] {
    std::unique_lock lock(watchMu);
    watchCv.wait(lock, [&] { return stop; });
    lock.unlock();
    (void)http->Shutdown(5s);
  });

  if (lan) lan->Start(ctx);
  auto [monitorCtx, stopMonitor] = base::WithCancel(ctx);
  std::thread monitor;
  if (recoveryMonitor) monitor = std::thread([this, monitorCtx = monitorCtx] { recoveryMonitor(monitorCtx); });

  base::Status served = http->Serve(Handler());
  ctx.RemoveCallback(onDone);
  stopMonitor();
  if (monitor.joinable()) monitor.join();
  {
    std::lock_guard lock(watchMu);
    stop = true;
    watchCv.notify_all();
  }
  watcher.join();
  servingPort_.store(0);

  // Releases, in order; the listener closes with `http`.
  if (lan) (void)lan->Close();
  (void)workspaceLease.Close();
  (void)sleepPrevention->Close();
  http.reset();
  if (ctx.Done()) return {};
  return served;
}

}  // namespace nimbrel::controlapi
