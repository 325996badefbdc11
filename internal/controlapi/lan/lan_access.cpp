// The LAN listener, its settings file, the loopback endpoints that change it and the reconciler.
#include "internal/controlapi/lan/lan_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/lan/password.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/store/store.h"

namespace nimbrel::controlapi {
namespace {

// Applied three times to the same file: to its size before opening, to the bytes read and again
// when decoding.
constexpr size_t kFileLimit = 16384;
constexpr size_t kSettingsBodyLimit = 2048;
constexpr size_t kPasswordBodyLimit = 1024;

std::string filePath(const Server& s) { return base::JoinPath({s.store->Dir(), "lan-access.json"}); }

// Go's decoding of a stored integer: an integral JSON number that fits, null leaves the default.
base::Status intField(const base::Json& j, std::string_view key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // An unsigned value above INT64_MAX would turn negative in the conversion: 9223372036854775807
  // is accepted, 9223372036854775808 is an error. A number written as 1.0 is refused too, as it is
  // not stored as an integer.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    out = it->get<int64_t>();
    return {};
  }
  return base::Errorf("json: cannot unmarshal {} into field {} of type int", base::JsonKind(*it), key);
}
base::Status boolField(const base::Json& j, std::string_view key, bool& out) {
  // A missing key and an explicit null both leave the caller's value in place, which is what lets
  // a stored file be laid over defaults.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return base::Errorf("json: cannot unmarshal {} into field {} of type bool", base::JsonKind(*it), key);
  out = it->get<bool>();
  return {};
}
base::Status strField(const base::Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::Errorf("json: cannot unmarshal {} into field {} of type string", base::JsonKind(*it), key);
  out = it->get<std::string>();
  return {};
}

// Shared by the stored file and the PUT body so both read settings alike. Fields are written as
// they are decoded, so after an error s may be half filled and must be discarded.
base::Status decodeSettingsInto(const base::Json& j, lanSettings& s) {
  NIMBREL_TRY(boolField(j, "enabled", s.Enabled));
  NIMBREL_TRY(strField(j, "interface", s.Interface));
  NIMBREL_TRY(strField(j, "ipv4", s.IPv4));
  NIMBREL_TRY(intField(j, "prefix_len", s.PrefixLen));
  return intField(j, "port", s.Port);
}

// The stored file over the defaults; unknown keys are ignored.
base::Status decodeConfig(std::string_view data, lanAccessConfig& c) {
  auto doc = base::DecodeStrict(data, kFileLimit);
  if (!doc) return doc.error();
  if (!doc->is_object()) return base::New("lan-access.json is not an object");
  NIMBREL_TRY(intField(*doc, "schema_version", c.SchemaVersion));
  NIMBREL_TRY(decodeSettingsInto(*doc, c.Settings));
  NIMBREL_TRY(strField(*doc, "password_hash", c.PasswordHash));
  return boolField(*doc, "paused", c.Paused);
}

// The body of PUT /api/v1/lan-access.
struct lanSettingsRequest {
  lanSettings Settings;
  std::string Password;
};
base::Status DecodeRecord(const base::Json& j, lanSettingsRequest& r) {
  // A null body succeeds and leaves the record at its defaults; judging those values is left to
  // the request handler.
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"enabled", "interface", "ipv4", "prefix_len", "port", "password"},
                                 "Go value of type controlapi.lanSettingsRequest"));
  NIMBREL_TRY(decodeSettingsInto(j, r.Settings));
  return stringField(j, "password", "lanSettingsRequest", r.Password);
}

struct lanPasswordRequest {
  std::string Password;
};
base::Status DecodeRecord(const base::Json& j, lanPasswordRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"password"}, "Go value of type controlapi.lanPasswordRequest"));
  return stringField(j, "password", "lanPasswordRequest", r.Password);
}

// Examines and reads the file without following a link; "" with ok=false when it must be refused.
struct loadedFile {
  bool missing = false;
  bool refused = false;
  std::string data;
};
// ENOENT alone counts as missing, which means a first start with defaults. Any other failure is a
// refusal, so an unreadable file is reported as a problem and not mistaken for an absent one.
loadedFile readSettingsFile(const std::string& path) {
  loadedFile out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) out.missing = true;
    else out.refused = true;
    return out;
  }
  // The mask 0077 rejects any permission for group or others: 0600 passes, while 0640 leaves 0040
  // and is refused. The file holds the password hash.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0077) != 0 || st.st_size > static_cast<off_t>(kFileLimit)) {
    out.refused = true;
    return out;
  }
  auto fd = base::OpenNoFollow(path, O_RDONLY, 0);
  if (!fd) {
    out.refused = true;
    return out;
  }
  // The file may have been swapped after the look: check what was opened, and read one byte past
  // the limit so that a file grown meanwhile is still refused.
  struct stat opened {};
  if (::fstat(*fd, &opened) != 0 || !S_ISREG(opened.st_mode) || (opened.st_mode & 0077) != 0) {
    ::close(*fd);
    out.refused = true;
    return out;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no fault of the file, so
    // the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.refused = true;
      break;
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<size_t>(n));
    // Four full reads of 4096 bytes give exactly 16384 and pass; a fifth that returns even one
    // byte refuses the file. After a refusal data may be partly filled, so callers look at refused
    // first.
    if (out.data.size() > kFileLimit) {
      out.refused = true;
      break;
    }
  }
  ::close(*fd);
  return out;
}

// The advertised URL and the expected Host and Origin values are all built from this text, so they
// agree exactly. The port is always written out.
std::string bindingHostPort(const lanSettings& s) { return fmt::format("{}:{}", s.IPv4, s.Port); }

}  // namespace

base::Status decodeLANAccessFile(std::string_view data, lanAccessConfig& config) { return decodeConfig(data, config); }

// Decodes a body by the same rules as its endpoint and hands back just the password. Kinds other
// than the two here go to the login decoder, which also decides about unknown ones.
base::Status decodeLANRequestBody(std::string_view kind, std::string_view body, std::string& password) {
  if (kind == "settings") {
    lanSettingsRequest r;
    NIMBREL_TRY(decodeJSONBytes(body, r, kSettingsBodyLimit));
    password = r.Password;
    return {};
  }
  if (kind == "password") {
    lanPasswordRequest r;
    NIMBREL_TRY(decodeJSONBytes(body, r, kPasswordBodyLimit));
    password = r.Password;
    return {};
  }
  return decodeLANLoginBody(kind, body, password);
}

// The form written to disk and hashed for the revision, so adding or renaming a key changes the
// revision of existing settings.
base::Json lanConfigJSON(const lanAccessConfig& c) {
  base::Json j = base::Json::object();
  j["schema_version"] = c.SchemaVersion;
  j["enabled"] = c.Settings.Enabled;
  j["interface"] = c.Settings.Interface;
  j["ipv4"] = c.Settings.IPv4;
  j["prefix_len"] = c.Settings.PrefixLen;
  j["port"] = c.Settings.Port;
  // The hash and the pause mark appear only when set. A pause made by the reconciler therefore
  // changes the revision, and a client holding the older one must reload.
  if (!c.PasswordHash.empty()) j["password_hash"] = c.PasswordHash;
  if (c.Paused) j["paused"] = true;
  return j;
}

// Covers the password hash as well, so a password change invalidates a pending settings edit and
// the other way round.
std::string lanConfigRevision(const lanAccessConfig& c) { return base::Sha256Hex(base::Marshal(lanConfigJSON(c))); }

base::Result<std::vector<lanAddress>> localLANAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Errorf("route ip+net: getifaddrs: {}", std::strerror(errno));
  std::vector<lanAddress> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs may return entries without an address or netmask, so both pointers are checked
    // before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) != 0) continue;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    int prefix = std::popcount(mask);
    base::IP ip = base::IP::FromV4(addr);
    // Prefixes outside 1 to 30 are left out, the same range validLANSettings accepts, so an
    // address offered here can also be saved.
    if (!ip.IsPrivate() || prefix < 1 || prefix > 30) continue;
    out.push_back({a->ifa_name, ip.String(), prefix});
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const lanAddress& x, const lanAddress& y) {
    if (x.Interface != y.Interface) return x.Interface < y.Interface;
    return x.IPv4 < y.IPv4;
  });
  return out;
}

bool validLANSettings(const lanSettings& s) {
  auto ip = base::ParseIP(s.IPv4);
  // A plain dotted address only: no IPv4-mapped IPv6 text.
  if (!ip || !ip->IsV4() || s.IPv4.find(':') != std::string::npos || !ip->IsPrivate()) return false;
  // Checks form alone; whether the interface exists and still has this address is for
  // bindingAvailable to find out.
  return !s.Interface.empty() && s.PrefixLen >= 1 && s.PrefixLen <= 30 && s.Port >= 1024 && s.Port <= 65535;
}

// ---- controller ------------------------------------------------------------------------------------

std::string lanDeviceTable::ShareOf(int fd) const {
  // Finds the key that groups a socket's connections for the limits: the peer's hardware address
  // as last read from the neighbour table. An empty string means the peer or its device is not
  // known.
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return "";
  char ip[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip) == nullptr) return "";
  // Lookups can coincide with a refresh that replaces the table, and the result is copied out
  // before the lock is released.
  std::lock_guard lock(mu_);
  auto it = macByIP_.find(ip);
  return it == macByIP_.end() ? std::string() : it->second;
}

// May take up to two seconds, so callers release mu first; otherwise every request and status
// query would wait for it.
void lanAccessController::refreshDevices(const std::string& iface) {
  if (!owner.discoverNeighbors) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto neighbours = owner.discoverNeighbors(ctx, iface);
  cancel();
  if (!neighbours) return;  // the table read before stays
  // The new table is completed here and then swapped in whole, so a lookup does not meet a
  // half-filled one. Lower-casing makes the same device give the same key however its address was
  // written.
  std::map<std::string, std::string> macByIP;
  for (const auto& n : *neighbours)
    if (!n.MAC.empty()) macByIP[n.IP] = base::ToLowerASCII(n.MAC);
  devices->Replace(std::move(macByIP));
}

lanAccessController::lanAccessController(Server& o) : owner(o) {
  // Captures its own copy of the devices pointer and not the controller, so the limits can be
  // handed to a listener without referring back to this object.
  limits.share_key = [devices = devices](int fd) { return devices->ShareOf(fd); };
  loadedFile file = readSettingsFile(filePath(owner));
  if (file.missing) return;
  lanAccessConfig loaded;
  // The order matters: the data of a refused file may be incomplete and must not be decoded.
  bool accepted = !file.refused && decodeConfig(file.data, loaded).ok() && loaded.SchemaVersion == 1;
  if (accepted && !loaded.PasswordHash.empty() && !parseLANPassword(loaded.PasswordHash).ok) accepted = false;
  // Enabled settings need both a password and a well-formed binding. A disabled configuration may
  // lack either, as it does before the first setup.
  if (accepted && loaded.Settings.Enabled &&
      (loaded.PasswordHash.empty() || !validLANSettings(loaded.Settings)))
    accepted = false;
  if (!accepted) {
    // config keeps its defaults here, so the rejected values are not used and the reported
    // revision is that of the defaults. The problem text stops reconcile from opening a listener
    // until a save clears it.
    problem = "configuration_invalid";
    return;
  }
  config = loaded;
  // A pause survives a restart: with the problem set, reconcile leaves the listener closed even if
  // the address is back, until the settings are saved again.
  if (config.Paused) problem = "address_unavailable";
}

lanAccessController::~lanAccessController() {
  // Close normally ran already. Otherwise the reconciler may be the thread dropping the last
  // reference, and a thread cannot join itself.
  if (reconciler.joinable() && reconciler.get_id() == std::this_thread::get_id()) {
    reconciler.detach();
    return;
  }
  stopReconciler();
}

std::string lanAccessController::ListeningAddr() {
  std::lock_guard lock(mu);
  return server ? server->Addr() : std::string();
}

// Interface, address and prefix must all match one current entry, so the same address on another
// interface or with a new netmask does not count. A failure to list addresses counts as
// unavailable.
bool lanAccessController::bindingAvailable(const lanSettings& s) {
  if (!validLANSettings(s)) return false;
  auto list = addresses();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const lanAddress& a) {
    return a.Interface == s.Interface && a.IPv4 == s.IPv4 && a.PrefixLen == s.PrefixLen;
  });
}

base::Json lanAccessController::response() {
  lanAccessConfig c;
  std::string prob;
  bool running = false;
  {
    // State is copied under the lock and the interface list and configuration file are read after
    // it, so slow system calls do not hold up requests.
    std::lock_guard lock(mu);
    c = config;
    prob = problem;
    running = server != nullptr;
  }
  std::vector<lanAddress> list;
  if (auto got = addresses()) list = std::move(*got);

  // "disabled" needs both the switch off and no problem; a rejected file therefore shows as
  // "unavailable" although its settings read as off.
  std::string state = (c.Settings.Enabled || !prob.empty()) ? "unavailable" : "disabled";
  std::string url;
  std::string err = prob;
  if (running) {
    bool available = validLANSettings(c.Settings) && std::any_of(list.begin(), list.end(), [&](const lanAddress& a) {
                       return a.Interface == c.Settings.Interface && a.IPv4 == c.Settings.IPv4 &&
                              a.PrefixLen == c.Settings.PrefixLen;
                     });
    if (available) {
      state = "listening";
      url = "http://" + bindingHostPort(c.Settings) + "/";
    } else {
      // The reconciler may not have noticed a lost address yet, so a running listener alone is not
      // reported as listening.
      err = "address_unavailable";
    }
  }

  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["enabled"] = c.Settings.Enabled;
  j["interface"] = c.Settings.Interface;
  j["ipv4"] = c.Settings.IPv4;
  j["prefix_len"] = c.Settings.PrefixLen;
  j["port"] = c.Settings.Port;
  j["revision"] = lanConfigRevision(c);
  // Clients learn whether a password exists, not its hash.
  j["password_set"] = !c.PasswordHash.empty();
  j["state"] = state;
  if (!url.empty()) j["url"] = url;
  if (!err.empty()) j["error"] = err;
  if (auto cfg = config::Load(owner.configPath); cfg && !cfg->Gateway.Interface.empty())
    j["recommended_interface"] = cfg->Gateway.Interface;
  base::Json addrs = base::Json::array();
  for (const lanAddress& a : list) {
    base::Json e = base::Json::object();
    e["interface"] = a.Interface;
    e["ipv4"] = a.IPv4;
    e["prefix_len"] = a.PrefixLen;
    addrs.push_back(std::move(e));
  }
  j["addresses"] = std::move(addrs);
  return j;
}

void lanAccessController::start(const base::Context& ctx) {
  {
    // The first pass runs on the calling thread, so the listener has been tried by the time start
    // returns. Later passes belong to the reconciler.
    std::lock_guard op(opMu);
    reconcile();
  }
  std::lock_guard lock(taskMu);
  // A second start does nothing, and neither does one after stopReconciler, since stopTasks is not
  // reset.
  if (reconciler.joinable() || stopTasks) return;
  reconciler = std::thread([self = shared_from_this(), ctx] {
    // Without this wake-up a cancelled context would go unnoticed until the interval ran out.
    // Taking taskMu before notifying keeps the signal from falling between the waiter's check and
    // its sleep.
    uint64_t wake = ctx.OnDone([self] {
      std::lock_guard lock(self->taskMu);
      self->taskCv.notify_all();
    });
    for (;;) {
      {
        std::unique_lock lock(self->taskMu);
        self->taskCv.wait_for(lock, self->reconcileInterval, [&] { return self->stopTasks || ctx.Done(); });
        // Whoever set stopTasks is doing the rest of the shutdown, so the thread simply leaves.
        if (self->stopTasks) break;
      }
      if (ctx.Done()) {
        // Runs close on the reconciler thread itself; stopReconciler recognises that and skips the
        // join.
        self->close();
        break;
      }
      self->expireSessions();
      std::lock_guard op(self->opMu);
      self->reconcile();
    }
    // The callback holds a reference to the controller, so leaving it registered could keep the
    // controller alive as long as the context.
    ctx.RemoveCallback(wake);
  });
}

void lanAccessController::stopReconciler() {
  std::thread t;
  {
    std::lock_guard lock(taskMu);
    stopTasks = true;
    taskCv.notify_all();
    // The thread is moved out under the lock and joined after it, because the reconciler needs
    // taskMu to see stopTasks and would otherwise never finish.
    if (reconciler.joinable() && reconciler.get_id() != std::this_thread::get_id()) t = std::move(reconciler);
  }
  if (t.joinable()) t.join();
}

// Brings the listener in line with the settings. The caller holds opMu and not mu; mu is dropped
// around address and neighbour lookups, and state is checked again each time it is retaken.
void lanAccessController::reconcile() {
  std::unique_lock lock(mu);
  if (closed) return;
  // Retries a pause that could not be written earlier, so that a restart will still find it on
  // disk.
  if (pauseDirty && persist(config).ok()) pauseDirty = false;
  if (!config.Settings.Enabled || !problem.empty()) return;
  lanSettings binding = config.Settings;
  lock.unlock();
  bool available = bindingAvailable(binding);
  lock.lock();
  // opMu keeps the settings as they were and rules out a close; a listener that died meanwhile has
  // set its problem.
  if (closed || !problem.empty()) return;
  if (available) {
    if (server) {
      // From half the connection limit upward, for example 50 of 100, the device table is
      // refreshed on each pass so that newly joined devices get their own key.
      if (server->Connections() * 2 >= limits.max_connections) {
        lock.unlock();
        refreshDevices(binding.Interface);
      }
      return;
    }
    lock.unlock();
    refreshDevices(binding.Interface);
    lock.lock();
    if (closed || !problem.empty() || server) return;
    auto http = listen(binding.IPv4, static_cast<uint16_t>(binding.Port), limits);
    if (!http) {
      // Blocks further attempts until a save with rebind clears it. It is not stored, so a restart
      // tries to listen again.
      problem = "listen_failed";
      return;
    }
    // Raised before the handler is built, which remembers this value and compares it with the
    // current one on each request.
    ++generation;
    server = std::shared_ptr<HttpServer>(std::move(*http));
    serve(server, handler(binding, generation));
    return;
  }
  stopLocked();
  problem = "address_unavailable";
  // The pause is recorded so that the listener does not reopen by itself when the address returns.
  // If writing fails, pauseDirty makes the next pass try again.
  config.Paused = true;
  if (!persist(config).ok()) pauseDirty = true;
}

// Called with mu held, so taskMu is taken inside mu here. The thread below avoids the reverse
// order by releasing mu before it takes taskMu.
void lanAccessController::serve(std::shared_ptr<HttpServer> http, HttpHandler h) {
  {
    std::lock_guard lock(taskMu);
    // Counted before the thread exists; otherwise close could see zero and return while a listener
    // was about to be served.
    ++servingTasks;
  }
  std::thread([self = shared_from_this(), http = std::move(http), h = std::move(h)]() mutable {
    base::Status served = http->Serve(std::move(h));
    {
      std::lock_guard lock(self->mu);
      // After stopLocked the member is empty or already names a newer listener, and this thread
      // must then leave both the sessions and the problem alone.
      if (self->server == http) {
        // The listener died on its own.
        self->server.reset();
        self->endAllSessionsLocked();
        if (!served) self->problem = "listen_failed";
      }
    }
    // The last reference waits here, outside every lock, for the connections to end.
    http.reset();
    std::lock_guard lock(self->taskMu);
    // Counted down after the connections have ended, so a close that sees zero knows no handler is
    // still running.
    --self->servingTasks;
    self->taskCv.notify_all();
  }).detach();
}

void lanAccessController::stopLocked() {
  // Requests still inside the old listener's handler carry the former number and are answered with
  // 503 from here on.
  ++generation;
  endAllSessionsLocked();
  if (server) {
    // A zero limit closes the listener and every connection without waiting: their handlers may
    // be waiting for `mu`, which the caller holds. The serving task reaps them.
    (void)server->Shutdown(std::chrono::milliseconds(0));
    server.reset();
  }
}

void lanAccessController::close() {
  {
    // This block must end before stopReconciler: the reconciler may be waiting for opMu, and
    // joining it with the lock held would deadlock.
    std::lock_guard op(opMu);
    std::lock_guard lock(mu);
    closed = true;
    stopLocked();
  }
  stopReconciler();
  std::unique_lock lock(taskMu);
  // Waits for listeners replaced earlier as well as the current one, since each has its own
  // serving thread.
  taskCv.wait(lock, [&] { return servingTasks == 0; });
}

base::Status lanAccessController::persist(const lanAccessConfig& c) {
  // Mode 0600 is required by the reader: with any group or other permission the file would be
  // refused at the next start.
  return writeAtomic(filePath(owner), base::EncodeFile(lanConfigJSON(c)), 0600);
}

// The caller holds opMu but not mu. The file is written first, so when that fails the running
// listener, the sessions and the settings in memory stay as they were.
base::Status lanAccessController::save(bool rebind, lanAccessConfig c) {
  NIMBREL_TRY(persist(c));
  {
    std::lock_guard lock(mu);
    if (rebind) {
      stopLocked();
    } else {
      // A password change keeps the listener open but ends every session, so all clients must log
      // in again.
      endAllSessionsLocked();
    }
    config = std::move(c);
    pauseDirty = false;
    // Without a rebind, only the complaint about the file is cleared, since a valid one has just
    // been written. A missing address or a failed listener is not cured by a new password.
    if (rebind || problem == "configuration_invalid") problem.clear();
  }
  // Runs at once instead of at the next interval, so the response that follows shows whether the
  // new binding works.
  if (rebind) reconcile();
  return {};
}

void lanAccessController::handleConfig(ResponseWriter& w, Request& r) {
  if (r.Method == "GET" || r.Method == "HEAD") {
    base::Json body = response();
    // The revision is quoted as an entity tag; a client sends it back in If-Match when it saves.
    w.Header().Set("ETag", "\"" + body["revision"].get<std::string>() + "\"");
    writeJSON(w, 200, body);
    return;
  }
  lanSettingsRequest req;
  if (!decodeJSON(r, req, kSettingsBodyLimit).ok()) {
    writeError(w, 400, "invalid_request", "invalid LAN settings");
    return;
  }
  // Held until the response is written, so no other save or reconciler pass can come between the
  // revision check and the write.
  std::lock_guard op(opMu);
  lanAccessConfig c;
  {
    std::lock_guard lock(mu);
    if (closed) {
      writeError(w, 503, "service_stopping", "control service is stopping");
      return;
    }
    c = config;
  }
  if (!secureEqual(ifMatchRevision(r), lanConfigRevision(c))) {
    writeError(w, 409, "revision_conflict", "reload LAN settings before saving");
    return;
  }
  // Checked only when enabling, so access can still be switched off after the address has gone.
  if (req.Settings.Enabled && !bindingAvailable(req.Settings)) {
    writeError(w, 400, "lan_address_unavailable", "choose a current private IPv4 address and subnet");
    return;
  }
  // An empty password keeps the stored one, so other settings can be changed without entering it
  // again.
  if (!req.Password.empty()) {
    auto hash = hashLANPassword(req.Password);
    if (!hash) {
      writeError(w, 400, "password_invalid", kLANPasswordRule);
      return;
    }
    c.PasswordHash = std::move(*hash);
  }
  if (!req.Settings.Enabled) {
    // Switching off ignores the other submitted fields and keeps the stored interface, address and
    // port for the next time.
    c.Settings.Enabled = false;
  } else {
    // Tested after a submitted password has been hashed, so one request can set the first password
    // and enable access.
    if (c.PasswordHash.empty()) {
      writeError(w, 400, "password_required", "set a management password before enabling LAN access");
      return;
    }
    c.Settings = req.Settings;
  }
  // An explicit save ends a pause, whether access is being turned on or off.
  c.Paused = false;
  if (!save(true, std::move(c)).ok()) {
    writeError(w, 500, "lan_save_failed", "could not save LAN settings");
    return;
  }
  writeJSON(w, 200, response());
}

void lanAccessController::handleResetPassword(ResponseWriter& w, Request& r) {
  lanPasswordRequest req;
  if (!decodeJSON(r, req, kPasswordBodyLimit).ok()) {
    writeError(w, 400, "invalid_request", "invalid password request");
    return;
  }
  std::lock_guard op(opMu);
  lanAccessConfig c;
  {
    std::lock_guard lock(mu);
    if (closed) {
      writeError(w, 503, "service_stopping", "control service is stopping");
      return;
    }
    c = config;
  }
  if (!secureEqual(ifMatchRevision(r), lanConfigRevision(c))) {
    writeError(w, 409, "revision_conflict", "reload LAN settings before saving");
    return;
  }
  // Here an empty password is not skipped but goes to the hashing rule, because setting one is the
  // whole purpose of the request.
  auto hash = hashLANPassword(req.Password);
  if (!hash) {
    writeError(w, 400, "password_invalid", kLANPasswordRule);
    return;
  }
  c.PasswordHash = std::move(*hash);
  // Passing false leaves the listener and any pause or address problem in place.
  if (!save(false, std::move(c)).ok()) {
    writeError(w, 500, "lan_save_failed", "could not save password");
    return;
  }
  writeJSON(w, 200, response());
}

// Builds the request filter for one listener. Its checks run before the route table and stay tied
// to the binding and generation given here, even if the settings change later.
HttpHandler lanAccessController::handler(lanSettings binding, uint64_t gen) {
  HttpHandler table = owner.routes([this](HttpHandler h) { return auth(std::move(h)); }, false);
  auto network = base::ParseCIDR(fmt::format("{}/{}", binding.IPv4, binding.PrefixLen));
  std::string hostPort = bindingHostPort(binding);
  std::string origin = "http://" + hostPort;
  // The plain pointer stays valid because the serving thread holds a reference to the controller
  // until the listener and its connections are gone.
  return [this, table = std::move(table), binding, gen, network, hostPort, origin](ResponseWriter& w, Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    setControlSecurityHeaders(w);
    bool current = false;
    {
      std::lock_guard lock(mu);
      current = config.Settings.Enabled && generation == gen && !closed && problem.empty();
    }
    // The address is looked up again for each request, outside mu, so a lost address takes effect
    // before the reconciler's next pass.
    if (!current || !bindingAvailable(binding)) {
      writeError(w, 503, "lan_unavailable", "LAN access is unavailable");
      return;
    }
    auto peer = splitHostPort(r.RemoteAddr);
    std::optional<base::IP> peerIP = peer ? base::ParseIP(peer->first) : std::nullopt;
    if (!peerIP || !peerIP->IsV4() || !network || !network->Contains(*peerIP)) {
      writeError(w, 403, "lan_peer_rejected", "client is outside the configured LAN");
      return;
    }
    // The host must be the literal address and port, so a name that resolves to this machine is
    // not accepted.
    if (r.Host != hostPort) {
      writeError(w, 403, "invalid_host", "request host is not allowed");
      return;
    }
    // Requests that may change something must come from this listener's own pages; a missing
    // Origin header fails the comparison as well.
    if (r.Method != "GET" && r.Method != "HEAD" && r.Header.Get("Origin") != origin) {
      writeError(w, 403, "origin_rejected", "mutation origin is not allowed");
      return;
    }
    // Answered as if these paths did not exist. The second test is a plain prefix, so it covers
    // everything beginning with /desktop.
    if (r.Path == "/bootstrap" || r.Path.starts_with("/desktop")) {
      writeText(w, 404, "404 page not found");
      return;
    }
    // Passes the generation on with the request, so code behind the route table can tell which
    // listener it came through.
    r.Ctx = r.Ctx.With(lanGenerationKey{gen});
    table(w, r);
  };
}

RouteBinding lanAccessRoutes() {
  return [](Server& s, RouteBinder& b) {
    // Must be a shared pointer: start and serve call shared_from_this to keep the controller alive
    // in their threads.
    auto c = std::make_shared<lanAccessController>(s);
    s.lan = c;
    auto method = [c](void (lanAccessController::*fn)(ResponseWriter&, Request&)) -> HttpHandler {
      // The server owns the controller; a plain pointer keeps the route table from owning it back.
      lanAccessController* p = c.get();
      return [p, fn](ResponseWriter& w, Request& r) { (p->*fn)(w, r); };
    };
    // GET and PUT share one function, which branches on the method.
    b.Bind("GET", "/api/v1/lan-access", method(&lanAccessController::handleConfig));
    b.Bind("PUT", "/api/v1/lan-access", method(&lanAccessController::handleConfig));
    b.Bind("POST", "/api/v1/lan-access/password", method(&lanAccessController::handleResetPassword));
    b.Bind("GET", "/api/v1/auth/session", method(&lanAccessController::handleSession), Listener::kLAN);
    b.Bind("POST", "/api/v1/auth/login", method(&lanAccessController::handleLogin));
    b.Bind("POST", "/api/v1/auth/logout", method(&lanAccessController::handleLogout));
    b.Bind("POST", "/api/v1/auth/password", method(&lanAccessController::handleChangePassword));
  };
}

}  // namespace nimbrel::controlapi
