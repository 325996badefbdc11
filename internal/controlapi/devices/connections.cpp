/*
 * Turns the core's connection list, the lease file and the device policies into the traffic and
 * connection views that clients poll. A request first tries the cached observation; failing that,
 * observe reads the core, or reuses a reading less than a second old, and builds a new answer.
 * Three locks share the work: observationMu_ guards the reading and is taken first, with cacheMu_
 * or releaseMu_ inside it. A background thread drops the reading and the answer once they are
 * stale, so an idle service does not hold a large snapshot.
 */
#include <charconv>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/bundle.h"
#include "internal/device/leases.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// Used both as the age limit of a reading and as the releaser's waiting time. The tests are
// strict: a reading taken at 10.0 s serves at 10.9 s and no longer at 11.0 s.
constexpr auto kObservationReuse = 1s;

// Lowercase hexadecimal SHA-256 of a file's bytes; empty when the file cannot be read.
std::string fileDigest(const std::string& path) {
  if (path.empty()) return "";
  auto data = base::ReadFile(path);
  if (!data) return "";
  return base::Sha256Hex(*data);
}

std::string errorString(const base::Error& a, const base::Error& b) { return base::Join({a, b}).Message(); }

// One shared empty snapshot stands in after a failed fetch, so a response's snapshot pointer is
// not null and the encoders can follow it unchecked.
const std::shared_ptr<const mihomo::ConnectionsSnapshot>& emptySnapshot() {
  static const auto empty = std::make_shared<const mihomo::ConnectionsSnapshot>();
  return empty;
}

}  // namespace

// Operations the caller left empty get the real ones, so a test can replace just those it needs.
deviceRoom::deviceRoom(Server& server, DeviceCoreOps ops) : server_(server), ops_(std::move(ops)) {
  if (!ops_.FetchConnections) ops_.FetchConnections = mihomo::FetchConnections;
  if (!ops_.CloseConnections) ops_.CloseConnections = mihomo::CloseConnections;
  if (!ops_.FetchProxyGroups) ops_.FetchProxyGroups = mihomo::FetchProxyGroups;
  if (!ops_.FetchTUNRuntime) ops_.FetchTUNRuntime = mihomo::FetchTUNRuntimeState;
  if (!ops_.Now) ops_.Now = [] { return base::Now(); };
  if (!ops_.Monotonic) ops_.Monotonic = [] { return base::Clock::now(); };
  // Started last: the thread calls ops_.Monotonic, which must be filled in by then.
  releaser_ = std::jthread([this](std::stop_token stop) { releaseWhenStale(stop); });
}

deviceRoom::~deviceRoom() {
  // The stop request wakes either wait of the releaser. Joining here ends the thread before the
  // members it uses are destroyed.
  releaser_.request_stop();
  releaser_.join();
}

void deviceRoom::releaseWhenStale(std::stop_token stop) {
  std::unique_lock lock(releaseMu_);
  // Returns false only when a stop is requested with nothing pending, which ends the loop. The
  // wait inside has a predicate that stays false, so notifications do not shorten it and just a
  // stop does.
  while (releaseCv_.wait(lock, stop, [this] { return releasePending_; })) {
    // A reading was just stored: look again once its second is over.
    if (releaseCv_.wait_for(lock, stop, kObservationReuse, [] { return false; }) || stop.stop_requested()) return;
    // observe takes releaseMu_ while it holds observationMu_. Keeping releaseMu_ here while
    // waiting for observationMu_ would be the opposite order and could deadlock.
    lock.unlock();
    bool fresh = false;
    std::shared_ptr<servedObservation> stale;
    {
      std::lock_guard observing(observationMu_);
      auto now = ops_.Monotonic();
      if (reading_ && now - reading_->readAt >= kObservationReuse) reading_.reset();
      fresh = reading_.has_value();
      std::lock_guard cacheLock(cacheMu_);
      if (cached_ && now - cached_->readAt >= kObservationReuse) stale = std::move(cached_);
      fresh = fresh || cached_ != nullptr;
    }
    stale.reset();  // the answer's bytes go outside every lock (a reader may still hold them)
    lock.lock();
    // Something still fresh (a newer reading, or a clock of the room's own that stands still): look
    // again a second later.
    releasePending_ = fresh;
  }
}

// Keeps the applied devices that also appear in the compiled part, in policy order. A bundle that
// does not load gives an empty set, so traffic is still reported, only without applied devices.
device::PolicySet loadAppliedTrafficPolicy(const runtime::Paths& paths) {
  device::PolicySet out;
  auto bundle = loadAppliedDevicePolicyBundle(paths);
  if (!bundle) return out;
  std::unordered_set<std::string> compiled;
  for (const device::CompiledDevice& d : bundle->Compiled.Devices) compiled.insert(d.ID);
  for (const device::ManagedDevice& d : bundle->Policy.Devices)
    if (compiled.contains(d.ID)) out.Devices.push_back(d);
  return out;
}

// Adds the devices of the configured policy that the traffic rows do not show yet. A row that
// matches by address and MAC but has no device id takes the id and becomes "pending"; a row that
// has an id is left alone; a device without a row gets one of its own.
void appendPendingTrafficDevices(DeviceTrafficResponse& response, const device::PolicySet& policy,
                                 const config::Config& cfg) {
  for (const device::ManagedDevice& d : policy.Devices) {
    std::string address = normalizeTrafficIP(d.IPv4);
    DeviceTraffic* found = nullptr;
    for (DeviceTraffic& row : response.Devices) {
      // The address alone is not enough, since another machine may be using it; the MAC has to
      // agree too.
      if (row.DeviceID == d.ID || (row.IP == address && row.MAC == normalizeTrafficMAC(d.MAC))) {
        found = &row;
        break;
      }
    }
    if (found != nullptr) {
      if (found->DeviceID.empty()) {
        found->DeviceID = d.ID;
        found->ConfigurationState = "pending";
      }
      continue;
    }
    DeviceTraffic row;
    row.Key = "device:" + d.ID;
    row.DeviceID = d.ID;
    row.Name = device::DisplayName(d);
    row.IP = d.IPv4;
    row.MAC = normalizeTrafficMAC(d.MAC);
    row.Addresses = {d.IPv4};
    row.IdentitySource = "registered_static";
    row.ConfigurationState =
        sameLANSourceIPv4(d.IPv4, cfg.Gateway.LANIP, static_cast<int>(cfg.Gateway.LANPrefixLen)) ? "pending" : "out_of_lan";
    response.Devices.push_back(std::move(row));
  }
  // Counted again because rows may have been added after the aggregation.
  response.Totals.Devices = static_cast<int64_t>(response.Devices.size());
}

namespace {

// The cache key: the digests of the files an observation reads, colon-joined.
std::string observationKey(const std::vector<std::string>& paths) {
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) key += ":";
    key += fileDigest(paths[i]);
  }
  return key;
}

}  // namespace

std::shared_ptr<const ConnectionsResponse> deviceRoom::observeConnections(const base::Context& ctx,
                                                                          const config::Config& cfg) {
  return observe(ctx, cfg)->response;
}

// The quick way for pollers: it needs neither the configuration nor observationMu_, so it does not
// wait behind a slow reading of the core. Null means that the caller must go through observe.
std::shared_ptr<deviceRoom::servedObservation> deviceRoom::freshObservation() {
  std::shared_ptr<servedObservation> c;
  {
    std::lock_guard lock(cacheMu_);
    // The pointer is copied so that the files are hashed outside the lock; the copy keeps the
    // answer alive if the releaser drops it meanwhile.
    c = cached_;
  }
  if (!c || ops_.Monotonic() - c->readAt >= kObservationReuse) return nullptr;
  // The stored paths can stand for the current ones because the configuration file they came from
  // is itself in the key.
  if (observationKey(c->paths) != c->key) return nullptr;
  return c;
}

std::shared_ptr<deviceRoom::servedObservation> deviceRoom::observe(const base::Context& ctx, const config::Config& cfg) {
  runtime::Paths paths = runtime::NewPaths(cfg);
  std::vector<std::string> files = {server_.configPath, paths.StateFile, paths.DevicePolicyApplied, paths.LeaseFile,
                                    cfg.DevicePolicy.File};
  // The key is worked out before waiting for the lock: pollers that queue behind a reading of the
  // core then only compare texts.
  std::string key = observationKey(files);
  // The configuration file is first in the list and a hexadecimal digest has no colon, so the text
  // before the first colon is its digest. It becomes the response's revision.
  std::string configDigest = key.substr(0, key.find(':'));

  // Held for the rest of the call, so one caller at a time reads the core. Those that waited find
  // its answer in the check below.
  std::lock_guard lock(observationMu_);
  {
    std::lock_guard cacheLock(cacheMu_);
    if (cached_ && key == cached_->key && ops_.Monotonic() - cached_->readAt < kObservationReuse) return cached_;
  }

  // The files are read after their digests were taken. One that changes in between leaves a new
  // answer under an old key, so the next poll misses and builds again.
  device::Leases leases = device::LoadLeases(paths.LeaseFile);

  // A change of the input files is shown at once, but within a second of the last reading of the
  // core that reading is used again: files that keep changing must not turn the pollers into a
  // stream of core requests.
  bool reuse = reading_ && ops_.Monotonic() - reading_->readAt < kObservationReuse;
  if (!reuse) {
    // What the last reading left is of no further use: let it go before the next one arrives, so
    // two readings of a busy core are never held at once.
    reading_.reset();
    std::shared_ptr<servedObservation> stale;
    {
      std::lock_guard cacheLock(cacheMu_);
      stale = std::move(cached_);
    }
    stale.reset();
    coreReading fresh;
    auto snapshot = ops_.FetchConnections(ctx, cfg);
    if (snapshot) {
      fresh.snapshot = std::make_shared<const mihomo::ConnectionsSnapshot>(std::move(*snapshot));
      // Works on the snapshot just fetched. Its failure is kept apart from connectionErr, so the
      // connections are still shown and rated.
      identityResult id = fetchGatewayLocalIdentity(ctx, cfg, *fresh.snapshot, ops_.FetchTUNRuntime);
      fresh.identity = std::move(id.identity);
      fresh.identityErr = id.err;
    } else {
      // A failed fetch is stored as a reading too, so a core that does not answer is asked again
      // only after a second, not by every poller.
      fresh.snapshot = emptySnapshot();
      fresh.connectionErr = snapshot.error();
      fresh.identity = newGatewayLocalIdentity(cfg.Gateway.LANIP, {});
    }
    fresh.sampledAt = ops_.Now();
    fresh.readAt = ops_.Monotonic();
    reading_ = std::move(fresh);
    {
      std::lock_guard releaseLock(releaseMu_);
      // Set after reading_ is filled. The flag outlives the notification, so the releaser sees it
      // even if it was not waiting at that moment.
      releasePending_ = true;
    }
    releaseCv_.notify_one();
  }
  coreReading& reading = *reading_;

  auto response = std::make_shared<ConnectionsResponse>();
  DeviceTrafficResponse& traffic = response->traffic;
  traffic = aggregateDeviceTrafficWithPolicy(leases.clients, loadAppliedTrafficPolicy(paths), *reading.snapshot,
                                             reading.identity, static_cast<int>(cfg.Gateway.LANPrefixLen), true);

  bool blockIPv6 = cfg.Transparent.IPv6Requested();
  for (DeviceTraffic& row : traffic.Devices)
    row.IPv6Blocked = blockIPv6 && row.GatewayTarget == device::kGatewayTargetUpstreamRouter;
  if (traffic.GatewayLocal.Transport == "none" && cfg.Transparent.TUNEnabled()) traffic.GatewayLocal.Transport = "tun";

  if (reuse) {
    // The rates worked out for this reading are put back. Annotating again would feed the sampler
    // the same sample twice.
    applyConnectionRates(traffic, reading.rates);
  } else if (reading.connectionErr) {
    // There is no sample to continue from, so the next good reading starts the rates afresh.
    sampler_.reset();
  } else {
    sampler_.annotate(traffic, *reading.snapshot, reading.sampledAt);
    reading.rates = traffic.connectionRates;
  }

  base::Error policyErr;
  // The configured policy may be ahead of the applied one used above; what it adds is shown as
  // pending. A failure to load it goes into the inventory error and leaves the traffic in place.
  if (!cfg.DevicePolicy.File.empty()) {
    auto bundle = device::LoadPolicyBundle(cfg.DevicePolicy.File);
    if (bundle) {
      annotateRegisteredDeviceNames(traffic, bundle->Policy);
      appendPendingTrafficDevices(traffic, bundle->Policy, cfg);
    } else {
      policyErr = bundle.error();
    }
  }

  traffic.SchemaVersion = 1;
  traffic.Revision = configDigest;
  traffic.SampledAt = reading.sampledAt;
  traffic.Scope = "active_sessions";
  traffic.ConnectionError = errorString(reading.connectionErr, reading.identityErr);
  traffic.InventoryError = errorString(leases.error, policyErr);

  response->snapshot = reading.snapshot;

  auto served = std::make_shared<servedObservation>();
  // Encoded once here and then shared by all requests for this answer. The longer connection body
  // is left until someone asks for it.
  served->trafficBody = base::EncodeLine(ToJson(response->traffic));
  served->response = std::move(response);
  // From here `key` is empty; configDigest is a copy of its own and was used before.
  served->key = std::move(key);
  served->paths = std::move(files);
  // The age is that of the core reading, not of this answer. If the core was read at 10.0 s and a
  // file change at 10.4 s led to a new answer, that one expires at 11.0 s as well.
  served->readAt = reading.readAt;
  std::lock_guard cacheLock(cacheMu_);
  cached_ = served;
  return served;
}

// The tree form of the response with its connections. EncodeConnectionsBody writes the same
// members directly as text, so a field added here has to be added there too.
base::Json ToJson(const ConnectionsResponse& r) {
  base::Json j = ToJson(r.traffic);
  base::Json list = base::Json::array();
  for (size_t i = 0; i < r.snapshot->Connections.size(); ++i) {
    // A copy, since the snapshot is shared and const. Negative counters are raised to 0 before
    // they are shown.
    mihomo::Connection c = r.snapshot->Connections[i];
    c.Upload = std::max<int64_t>(c.Upload, 0);
    c.Download = std::max<int64_t>(c.Download, 0);
    base::Json one = mihomo::ToJson(c);
    one["owner_key"] = std::string(r.traffic.ownerKey(i));
    one["source_family"] = connectionSourceFamily(c);
    // Owners and rates are matched to connections by index. After an error the rate list may be
    // shorter, and the missing ones take the default.
    TrafficRates rates = i < r.traffic.connectionRates.size() ? r.traffic.connectionRates[i] : TrafficRates{};
    one["upload_rate"] = rates.Upload;
    one["download_rate"] = rates.Download;
    list.push_back(std::move(one));
  }
  j["connections"] = std::move(list);
  return j;
}

namespace {

// The buffer suffices for any int64_t, whose longest form has 20 characters. 1050 gives 4, 0 gives
// 1, and a minus sign counts as well.
size_t decimalDigits(int64_t v) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// Appends `,"key":` (or `{"key":` for the first member of a record).
void member(std::string& out, std::string_view key, bool first = false) {
  out.push_back(first ? '{' : ',');
  out.push_back('"');
  out.append(key);
  out += "\":";
}

}  // namespace

// Works in two passes over the connections, first adding up the size and then writing. The order
// of both must follow the snapshot, as owner keys, rates and families are looked up by index.
std::string EncodeConnectionsBody(const ConnectionsResponse& r) {
  std::string head = base::Marshal(ToJson(r.traffic));
  const std::vector<mihomo::Connection>& conns = r.snapshot->Connections;
  std::vector<std::string> families(conns.size());
  auto rateAt = [&r](size_t i) {
    return i < r.traffic.connectionRates.size() ? r.traffic.connectionRates[i] : TrafficRates{};
  };
  // The body is sized before it is written (texts that need escapes aside): a body of tens of
  // megabytes that doubled its buffer as it grew would hold up to twice its size.
  size_t size = head.size() + 20;
  for (size_t i = 0; i < conns.size(); ++i) {
    const mihomo::Connection& c = conns[i];
    families[i] = connectionSourceFamily(c);
    TrafficRates rate = rateAt(i);
    // 160 is the fixed text of a record with all members: key names, quotes, colons, brackets and
    // the comma between records. A new member has to be added to it, or the buffer may grow during
    // writing.
    size += 160 + c.ID.size() + c.Start.size() + c.Rule.size() + c.RulePayload.size() + c.Metadata.text().size() +
            r.traffic.ownerKey(i).size() + families[i].size() + decimalDigits(std::max<int64_t>(c.Upload, 0)) +
            decimalDigits(std::max<int64_t>(c.Download, 0)) + decimalDigits(rate.Upload) +
            decimalDigits(rate.Download);
    // Three more for each link: its two quotes and the bracket or comma before it.
    for (const std::string& link : c.Chains) size += link.size() + 3;
  }
  std::string out;
  out.reserve(size);
  // Leaves out the closing brace of the traffic object, so that "connections" becomes its last
  // member; the brace returns in the final "]}".
  out.append(head, 0, head.size() - 1);
  out += ",\"connections\":[";
  for (size_t i = 0; i < conns.size(); ++i) {
    const mihomo::Connection& c = conns[i];
    if (i > 0) out.push_back(',');
    member(out, "id", true);
    base::AppendJsonString(out, c.ID);
    member(out, "upload");
    base::AppendJsonInt(out, std::max<int64_t>(c.Upload, 0));
    member(out, "download");
    base::AppendJsonInt(out, std::max<int64_t>(c.Download, 0));
    if (!c.Start.empty()) {
      member(out, "start");
      base::AppendJsonString(out, c.Start);
    }
    if (!c.Chains.empty()) {
      member(out, "chains");
      for (size_t k = 0; k < c.Chains.size(); ++k) {
        out.push_back(k == 0 ? '[' : ',');
        base::AppendJsonString(out, c.Chains[k]);
      }
      out.push_back(']');
    }
    if (!c.Rule.empty()) {
      member(out, "rule");
      base::AppendJsonString(out, c.Rule);
    }
    if (!c.RulePayload.empty()) {
      member(out, "rule_payload");
      base::AppendJsonString(out, c.RulePayload);
    }
    if (!c.Metadata.empty()) {
      member(out, "metadata");
      // Appended as it is, without escaping, so the metadata must already hold valid JSON text.
      out.append(c.Metadata.text());
    }
    member(out, "owner_key");
    base::AppendJsonString(out, r.traffic.ownerKey(i));
    member(out, "source_family");
    base::AppendJsonString(out, families[i]);
    TrafficRates rate = rateAt(i);
    member(out, "upload_rate");
    base::AppendJsonInt(out, rate.Upload);
    member(out, "download_rate");
    base::AppendJsonInt(out, rate.Download);
    out.push_back('}');
  }
  out += "]}\n";
  return out;
}

// Serves both views from one observation. A core that cannot be reached still gives 200, with the
// reason in the body's error fields; only a configuration that does not load is refused.
void deviceRoom::handleConnectionObservation(ResponseWriter& w, Request& r, bool withConnections) {
  std::shared_ptr<servedObservation> served = freshObservation();
  if (!served) {
    auto cfg = config::LoadRuntime(server_.configPath);
    if (!cfg) {
      writeError(w, 400, "config_invalid", cfg.error().Message());
      return;
    }
    served = observe(r.Ctx, *cfg);
  }
  if (withConnections) {
    // Requests that share this observation may arrive together; the first builds the body and the
    // others wait for it instead of each encoding tens of megabytes.
    std::call_once(served->connectionsOnce, [&] {
      served->connectionsBody = std::make_shared<const std::string>(EncodeConnectionsBody(*served->response));
    });
  }
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (withConnections) {
    // Handed over as a shared pointer, so the writer can hold the body even after the cache has
    // let go of the observation.
    w.WriteShared(served->connectionsBody);
  } else {
    w.Write(served->trafficBody);
  }
}

}  // namespace nimbrel::controlapi
