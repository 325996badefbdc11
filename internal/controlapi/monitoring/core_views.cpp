// The handlers that read or drive the running proxy core through its REST API: connectivity tests,
// proxy health and delay tests, policies and selections, local routing, providers and diagnostics.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "internal/config/load.h"
#include "internal/controlapi/monitoring/monitoring.h"
#include "internal/controlapi/monitoring/requests.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/bundle.h"
#include "internal/device/compile.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/api/run_secret.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/mihomo/compose/local_routing_mode.h"
#include "internal/runtime/logs.h"
#include "internal/runtime/paths.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// Bodies of the two test requests, which carry lists of ids or names, may reach 128 KiB (128 << 10
// = 131072 bytes). Selection and local routing requests hold a few short fields and get half of
// that.
constexpr size_t kTestBodyLimit = 128 << 10;
constexpr size_t kCoreBodyLimit = 64 << 10;
// Upper bounds on probes in flight for one request. They hold per request: two clients testing at
// the same time each start their own set of threads.
constexpr size_t kConnectivityWorkers = 4;
constexpr size_t kDelayWorkers = 6;
// Counted after duplicates are removed. The number is also spelled out in the invalid_proxy_names
// message below, so change both together.
constexpr size_t kMaxProxyNames = 128;
constexpr size_t kLogTailLines = 80;
constexpr int kDiagnosticsOperations = 20;

// Runs work(i) for i in [0, count) on min(count, workers) tasks fed from one queue, and waits.
void runWorkers(size_t count, size_t workers, const std::function<void(size_t)>& work) {
  // The shared counter is the queue: next++ hands each index to exactly one thread, so work(i) may
  // write slot i of a presized vector without a lock. With count 5 and 4 workers, four threads
  // start and whichever finishes first takes index 4. A count of 0 starts no thread. The work must
  // not throw, since an exception leaving a std::thread ends the process.
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t w = 0; w < std::min(count, workers); ++w) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) work(i);
    });
  }
  // Joining here is what lets the threads capture locals by reference, both in this function and
  // in the callers' lambdas, and lets callers read the results without further synchronisation.
  for (std::thread& t : pool) t.join();
}

// Builds the reply for both connectivity endpoints. A null results pointer means that no test was
// run: the list of targets is still sent, results is an empty array, and started_at and
// completed_at are left out, so the two time arguments are ignored.
base::Json connectivityResponse(const std::vector<ConnectivityResult>* results, base::Time started, base::Time completed) {
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["source"] = "gateway_mihomo";
  j["scope"] = "local_mac_runtime";
  j["rounds"] = 3;
  base::Json targets = base::Json::array();
  for (const ConnectivityTarget& t : defaultConnectivityTargets()) targets.push_back(ToJson(t));
  j["targets"] = std::move(targets);
  base::Json list = base::Json::array();
  if (results != nullptr) {
    for (const ConnectivityResult& r : *results) list.push_back(ToJson(r));
    j["results"] = std::move(list);
    j["started_at"] = base::FormatRFC3339Nano(started);
    j["completed_at"] = base::FormatRFC3339Nano(completed);
  } else {
    j["results"] = std::move(list);
  }
  return j;
}

base::Json groupsJson(const std::vector<mihomo::ProxyGroup>& groups) {
  // Starting from an explicit array makes an empty input come out as [] instead of null.
  base::Json list = base::Json::array();
  for (const mihomo::ProxyGroup& g : groups) list.push_back(mihomo::ToJson(g));
  return list;
}

// Splits on newlines and keeps empty pieces, so the result has one entry more than the text has
// newlines: "a\nb" gives two lines, "a\n" gives "a" and "", and an empty text gives one empty
// line. Callers that don't want the last empty entry must strip the final newline first.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty pattern matches at every position, so without this return the loop would keep
  // inserting the replacement without end. It also makes an unset credential harmless to the line
  // being masked.
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not replaced again. Masking "RED" with "[REDACTED]" would otherwise never finish.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

// ---- Connectivity ----------------------------------------------------------------------------------

void monitoringRoom::handleConnectivity(ResponseWriter& w, Request&) {
  writeJSON(w, 200, connectivityResponse(nullptr, base::kZeroTime, base::kZeroTime));
}

// Checks run from cheap to costly and each has its own code: body (400), target ids (422),
// configuration (400). No probe starts until all three have passed.
void monitoringRoom::handleConnectivityTests(ResponseWriter& w, Request& r) {
  ConnectivityTestRequest req;
  if (base::Status st = decodeJSON(r, req, kTestBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  auto targets = selectedConnectivityTargets(req.TargetIDs);
  if (!targets) {
    writeError(w, 422, "invalid_connectivity_targets", targets.error().Message());
    return;
  }
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  // Taken after the checks, so the reported span covers the probes and not the decoding or the
  // loading of the configuration.
  base::Time started = base::Now();
  // Sized up front so that each worker writes its own element and the vector never reallocates
  // under them. The reply also keeps the order of the selected targets, whichever probe ends
  // first.
  std::vector<ConnectivityResult> results(targets->size());
  runWorkers(targets->size(), kConnectivityWorkers,
             [&](size_t i) { results[i] = o_.ProbeConnectivity(r.Ctx, *cfg, (*targets)[i]); });
  writeJSON(w, 200, connectivityResponse(&results, started, base::Now()));
}

// ---- Proxy health ----------------------------------------------------------------------------------

proxyProbe proxyHealthProbe(const mihomo::ProxyHealth& proxy, const std::string& snapshotURL) {
  if (proxy.Role == "exit_node") return {std::string(kExitNodeTestURL), 15s};
  return {snapshotURL, 5s};
}

// A configuration that can't be loaded is a 400, while a core that can't be reached or read is a
// 502. The other handlers that read from the core follow the same split, so clients can tell the
// two apart.
void monitoringRoom::handleProxyHealth(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  auto snap = mihomo::FetchProxyHealth(r.Ctx, *cfg);
  if (!snap) return writeError(w, 502, "mihomo_unavailable", snap.error().Message());
  base::Json proxies = base::Json::array();
  for (const mihomo::ProxyHealth& p : mihomo::VisibleProxyHealth(snap->Proxies)) proxies.push_back(mihomo::ToJson(p));
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["test_url"] = snap->TestURL;
  j["proxies"] = std::move(proxies);
  writeJSON(w, 200, j);
}

void monitoringRoom::handleProxyHealthTests(ResponseWriter& w, Request& r) {
  ProxyHealthTestRequest req;
  if (base::Status st = decodeJSON(r, req, kTestBodyLimit); !st) {
    return writeError(w, 400, "invalid_request", st.error().Message());
  }
  // The size check below applies to the cleaned list, so repeated names don't count against the
  // limit, and a list with nothing but blanks is refused as empty.
  std::vector<std::string> names = mihomo::UniqueProxyNames(req.Names);
  if (names.empty() || names.size() > kMaxProxyNames) {
    return writeError(w, 422, "invalid_proxy_names", "choose between 1 and 128 current proxies");
  }
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  auto snap = mihomo::FetchProxyHealth(r.Ctx, *cfg);
  if (!snap) return writeError(w, 502, "mihomo_unavailable", snap.error().Message());
  // Built from the visible proxies alone, so a hidden internal proxy is refused exactly like a
  // name that doesn't exist.
  std::map<std::string, mihomo::ProxyHealth> index;
  for (mihomo::ProxyHealth& p : mihomo::VisibleProxyHealth(snap->Proxies)) index[p.Name] = p;
  // Every name is checked before the first probe. One bad name refuses the whole request, so a
  // client never gets a partial result and no time is spent on the good ones.
  for (const std::string& name : names) {
    auto it = index.find(name);
    if (it == index.end() || !it->second.Probeable) {
      return writeError(w, 422, "invalid_proxy_names", "one or more proxies are unavailable or cannot be tested");
    }
  }
  std::vector<mihomo::ProxyDelayResult> results(names.size());
  runWorkers(names.size(), kDelayWorkers, [&](size_t i) {
    // The at() lookup can't fail, because the loop above has found each name in the index. The
    // workers share the map but merely read it.
    proxyProbe probe = proxyHealthProbe(index.at(names[i]), snap->TestURL);
    results[i] = o_.MeasureProxyDelay(r.Ctx, *cfg, names[i], probe.url, probe.limit);
  });
  base::Json list = base::Json::array();
  for (const mihomo::ProxyDelayResult& res : results) list.push_back(mihomo::ToJson(res));
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["test_url"] = snap->TestURL;
  j["results"] = std::move(list);
  writeJSON(w, 200, j);
}

// ---- Policies, selections, local routing, providers ------------------------------------------------

void monitoringRoom::handlePolicies(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  auto groups = mihomo::FetchProxyGroups(r.Ctx, *cfg);
  if (!groups) return writeError(w, 502, "mihomo_unavailable", groups.error().Message());
  writeJSON(w, 200, base::Json{{"groups", groupsJson(mihomo::VisibleProxyGroups(*groups))}, {"schema_version", 1}});
}

// Switches one policy group in the running core. The group must not be a reserved one, and the
// wanted policy must be among the options that the core reports and that clients are allowed to
// see. The core is asked to switch only after both checks.
void monitoringRoom::handlePolicySelection(ResponseWriter& w, Request& r) {
  SelectionRequest req;
  if (base::Status st = decodeJSON(r, req, kCoreBodyLimit); !st) {
    return writeError(w, 400, "invalid_request", st.error().Message());
  }
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  std::string group = r.PathValue("group");
  // Refused by name before the core is contacted, which gives the client a pointer to the right
  // endpoint instead of the general invalid_selection answer.
  if (mihomo::IsLocalRoutingGroup(group)) {
    return writeError(w, 422, "reserved_policy_group",
                      "use the local Mac routing endpoint to change this internal policy group");
  }
  auto groups = mihomo::FetchProxyGroups(r.Ctx, *cfg);
  bool available = false;
  // A failed fetch leaves available false, so a core that is down answers 422 invalid_selection
  // here and not 502 as in handlePolicies. The 502 below is for a switch that was tried and
  // failed.
  if (groups) {
    for (const mihomo::ProxyGroup& g : mihomo::VisibleProxyGroups(*groups)) {
      if (g.Name == group) available = std::find(g.Options.begin(), g.Options.end(), req.Policy) != g.Options.end();
    }
  }
  if (!available) return writeError(w, 422, "invalid_selection", "group or policy is not available");
  if (base::Status st = mihomo::SelectProxyGroup(r.Ctx, *cfg, group, req.Policy); !st) {
    return writeError(w, 502, "selection_failed", st.error().Message());
  }
  // base::Json writes keys in the order they were added, so the order of this list is the order in
  // the reply. A test compares the body byte for byte.
  writeJSON(w, 200, base::Json{{"group", group}, {"schema_version", 1}, {"selected", req.Policy}});
}

// Does for one slot of a device what handlePolicySelection does for a named group. The client
// names a device and a slot, and the group behind them is looked up in the policy bundle that was
// last applied.
void monitoringRoom::handleDeviceSelection(ResponseWriter& w, Request& r) {
  SelectionRequest req;
  if (base::Status st = decodeJSON(r, req, kCoreBodyLimit); !st) {
    return writeError(w, 400, "invalid_request", st.error().Message());
  }
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  // The applied snapshot is used because the group must be one the running core was given. Without
  // a readable snapshot no slot can be resolved, hence the 409.
  auto bundle = device::LoadPolicyBundleSnapshot(runtime::NewPaths(*cfg).DevicePolicyApplied);
  if (!bundle) return writeError(w, 409, "device_policy_not_applied", bundle.error().Message());
  std::string deviceID = r.PathValue("device");
  std::string slot = r.PathValue("slot");
  auto group = device::DeviceGroupFromCompiled(bundle->Compiled, deviceID, slot);
  if (!group) return writeError(w, 422, "invalid_device_slot", group.error().Message());
  auto groups = mihomo::FetchProxyGroups(r.Ctx, *cfg);
  bool available = false;
  if (groups) {
    // Searches the full list, not VisibleProxyGroups as the policy handlers do: the group name
    // comes from the compiled bundle and not from the client. As there, a failed fetch ends in the
    // 422 below.
    for (const mihomo::ProxyGroup& g : *groups) {
      if (g.Name == *group && std::find(g.Options.begin(), g.Options.end(), req.Policy) != g.Options.end()) {
        available = true;
      }
    }
  }
  if (!available) return writeError(w, 422, "invalid_selection", "device policy is not available");
  if (base::Status st = mihomo::SelectProxyGroup(r.Ctx, *cfg, *group, req.Policy); !st) {
    return writeError(w, 502, "selection_failed", st.error().Message());
  }
  writeJSON(w, 200, base::Json{{"device", deviceID},
                               {"group", *group},
                               {"schema_version", 1},
                               {"selected", req.Policy},
                               {"slot", slot}});
}

// Serves both reading and changing the mode: GET fetches the current state, and any other method
// is treated as a change. The configuration is loaded before the body is decoded, so a broken file
// is reported even when the body is malformed too.
void monitoringRoom::handleLocalRouting(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  base::Result<mihomo::LocalRoutingSnapshot> snap;
  if (r.Method == "GET") {
    snap = mihomo::FetchLocalRouting(r.Ctx, *cfg);
    if (!snap) return writeError(w, 502, "mihomo_unavailable", snap.error().Message());
  } else {
    LocalRoutingRequest req;
    if (base::Status st = decodeJSON(r, req, kCoreBodyLimit); !st) {
      return writeError(w, 400, "invalid_request", st.error().Message());
    }
    // The mode and the policy are checked inside this call, so its failures are reported as 422, a
    // problem with the request.
    snap = mihomo::SetLocalRouting(r.Ctx, *cfg, req.Mode, req.GlobalPolicy);
    if (!snap) return writeError(w, 422, "local_routing_failed", snap.error().Message());
  }
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  // Held in a named variable because items() refers to the object it is called on. Iterating over
  // the temporary directly could leave the loop reading a destroyed value.
  base::Json fields = snap->ToJson();
  for (auto& [k, v] : fields.items()) j[k] = v;
  writeJSON(w, 200, j);
}

void monitoringRoom::handleProviders(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  auto providers = mihomo::FetchProviders(r.Ctx, *cfg);
  if (!providers) return writeError(w, 502, "mihomo_unavailable", providers.error().Message());
  writeJSON(w, 200, base::Json{{"providers", mihomo::ToJson(mihomo::VisibleProviders(*providers))}, {"schema_version", 1}});
}

// Has the core fetch one proxy provider again and returns its new state. Reserved names are
// refused before the core is contacted; a name the core doesn't know comes back as 502
// provider_refresh_failed.
void monitoringRoom::handleProviderRefresh(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  std::string name = r.PathValue("name");
  if (mihomo::IsLocalRoutingGroup(name)) {
    return writeError(w, 422, "reserved_provider", "Nimbrel local Mac routing groups are internal and cannot be refreshed");
  }
  auto provider = mihomo::UpdateProxyProvider(r.Ctx, *cfg, name);
  if (!provider) return writeError(w, 502, "provider_refresh_failed", provider.error().Message());
  writeJSON(w, 200, base::Json{{"provider", mihomo::ToJson(*provider)}, {"schema_version", 1}});
}

// ---- Diagnostics -----------------------------------------------------------------------------------

namespace {

// The last `limit` lines of one file; `whole` tells whether the file held no more than those.
std::vector<std::string> tailLinesOf(const std::string& path, size_t limit, bool& whole) {
  // Stays true on the early returns, so a missing log counts as fully read and tailLines goes on
  // to look in the rotated file.
  whole = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  // Opening a folder read-only succeeds, so the type has to be checked on the descriptor. Anything
  // but a regular file reads as having no lines.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // Read backwards in chunks until the kept lines are complete or the cap is reached: a log of any
  // size costs at most the cap.
  constexpr size_t kChunk = 64 << 10;
  // The end of the part not read yet, moving towards 0. The size is taken once, so lines appended
  // during the read are not seen. An empty file sets fromStart at once and skips the loop.
  off_t end = st.st_size;
  std::string tail;
  bool fromStart = end == 0;
  while (!fromStart && tail.size() < kTailByteCap) {
    // The smallest of a chunk, the bytes left in the file and the room left under the cap; the
    // loop condition keeps all three above 0. Given room under the cap, a 100 KiB file is read as
    // 64 KiB from offset 36 KiB, then 36 KiB from offset 0.
    size_t want = std::min<size_t>({kChunk, static_cast<size_t>(end), kTailByteCap - tail.size()});
    std::string chunk(want, '\0');
    size_t got = 0;
    while (got < want) {
      // pread may return fewer bytes than asked, so the loop fills the chunk piece by piece, each
      // time at the chunk's start plus what has arrived. An interrupted call is retried; end of
      // file or an error leaves the chunk short.
      ssize_t n = ::pread(fd, chunk.data() + got, want - got, end - static_cast<off_t>(want) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < want) {  // the file shrank or failed under us: keep what is whole
      chunk.resize(0);
      fromStart = true;
      break;
    }
    tail.insert(0, chunk);
    end -= static_cast<off_t>(want);
    fromStart = end == 0;
    // Newlines at the very end are left out of the count because they are stripped below; counting
    // them would stop the read too early. With limit 3 the loop stops at four newlines before the
    // last character: five pieces, of which four remain once the cut first one is dropped.
    size_t body = tail.find_last_not_of('\n');
    if (body != std::string::npos &&
        static_cast<size_t>(std::count(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(body), '\n')) > limit) {
      break;
    }
  }
  ::close(fd);
  while (!tail.empty() && tail.back() == '\n') tail.pop_back();
  std::vector<std::string> lines = splitLines(tail);
  // Unless the read reached the file's start, the first line is cut: drop it.
  if (!fromStart && lines.size() > 1) lines.erase(lines.begin());
  // Must be worked out before the next line trims the list, or a longer file would look complete
  // and tailLines would add rotated lines to it.
  whole = fromStart && lines.size() <= limit;
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(limit));
  return lines;
}

}  // namespace

// Returns up to limit lines from the end of a log, oldest first, reaching into the rotated file
// when the current one is too short, with credentials masked. With limit 3, a current log of "d"
// and a rotated one of "a", "b", "c", it asks the rotated file for 2 lines and returns b, c, d.
std::vector<std::string> tailLines(const std::string& path, size_t limit, const config::Config& cfg) {
  bool whole = false;
  std::vector<std::string> lines = tailLinesOf(path, limit, whole);
  // A log that was just rotated holds few lines; the ones before them are in the rotated generation.
  if (whole && lines.size() < limit) {
    // An emptied log reads as one empty line; it adds nothing once earlier lines come before it.
    bool empty = lines.size() == 1 && lines[0].empty();
    bool rotatedWhole = false;
    // The subtraction can't wrap, since lines.size() is below limit here. The single blank line of
    // an emptied log is not counted, because it is about to be dropped.
    std::vector<std::string> earlier =
        tailLinesOf(runtime::RotatedLogPath(path), limit - (empty ? 0 : lines.size()), rotatedWhole);
    if (empty && !earlier.empty()) lines.clear();
    lines.insert(lines.begin(), earlier.begin(), earlier.end());
  }
  const std::string secret = mihomo::ControllerSecret(cfg);
  for (std::string& line : lines) {
    // The password goes before the user name because it may contain it. With user "alice" and
    // password "xalicex", masking the name first would leave "x[REDACTED]x" and the password would
    // no longer match.
    replaceAll(line, secret, "[REDACTED]");
    replaceAll(line, cfg.UpstreamProxy.Password, "[REDACTED]");
    replaceAll(line, cfg.UpstreamProxy.Username, "[REDACTED]");
  }
  return lines;
}

// Gathers what it can and answers 200 even when parts fail; a configuration that can't be loaded
// is the one error that ends the request. That keeps the page useful when the core is down, which
// is when it is needed.
void monitoringRoom::handleDiagnostics(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  runtime::Paths paths = runtime::NewPaths(*cfg);
  mihomo::ConnectionsSnapshot connections;
  std::string connectionError;
  if (auto snap = mihomo::FetchConnections(r.Ctx, *cfg)) {
    connections = std::move(*snap);
  } else {
    connectionError = snap.error().Message();
  }
  base::Json logs = base::Json::object();
  logs["dnsmasq"] = tailLines(paths.DNSMasqLog, kLogTailLines, *cfg);
  logs["mihomo"] = tailLines(paths.MihomoLog, kLogTailLines, *cfg);
  // Null tells the client that the operations could not be read; an empty array means that there
  // are none.
  base::Json operations = nullptr;
  if (auto ops = s_.store->Operations(kDiagnosticsOperations)) {
    operations = base::Json::array();
    for (const Operation& op : *ops) operations.push_back(ToJson(op));
  }
  RecoveryState recovery;
  // If the store can't be read, the default-constructed state is reported.
  if (auto rec = s_.store->Recovery()) recovery = *rec;
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["revision"] = fileDigest(s_.configPath);
  base::Json conns = mihomo::ToJson(connections);
  // Clients can rely on connections being an array, also when the fetch failed and the snapshot is
  // still empty.
  if (!conns.contains("connections") || conns["connections"].is_null()) conns["connections"] = base::Json::array();
  j["connections"] = std::move(conns);
  // The key is present only when there is a message, so its presence marks a connection list that
  // could not be fetched.
  if (!connectionError.empty()) j["connection_error"] = connectionError;
  j["logs"] = std::move(logs);
  j["operations"] = std::move(operations);
  j["recovery"] = ToJson(recovery);
  writeJSON(w, 200, j);
}

}  // namespace nimbrel::controlapi
