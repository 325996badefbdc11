/*
 * Serves the HTTP side of the device policy: one handler reads and replaces the policy document,
 * another reports desired devices against applied ones, and the route table at the end binds both.
 * A write is guarded by the policy digest, which travels as the ETag on reads and must come back
 * in If-Match, so a client reads first and then writes. The report loads the desired bundle from
 * the configured file, the applied one from the runtime snapshot, and compares them device by
 * device. In same_lan mode it also adds hosts seen in live connections and the neighbor table.
 * Both handlers reload the runtime config on each request.
 */
#include "internal/config/device_policy.h"
#include "internal/config/load.h"
#include "internal/controlapi/devices/devices.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/compile.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {
namespace {

base::Json policyResponse(const std::string& revision, const device::PolicySet& policy) {
  return {{"schema_version", 1}, {"revision", revision}, {"policy", device::ToJson(policy)}};
}

// An ETag value carries its double quotes as part of the syntax, so revision abc is sent as "abc",
// quotes included.
std::string quotedETag(const std::string& revision) { return "\"" + revision + "\""; }

// The compiled form of one device within the set's profiles, rule sets and templates.
base::Result<std::string> compiledDeviceProjection(std::string_view id, const device::PolicySet& set) {
  // Builds a policy holding just the first device with this ID, so the compile result depends on
  // no other device. Profiles, rule sets and templates are carried over whole, so an edit to a
  // shared one shows up for a device whose compiled form it alters.
  device::PolicySet one;
  one.Devices = device::List<device::ManagedDevice>::Empty();
  for (const device::ManagedDevice& d : set.Devices) {
    if (d.ID == id) {
      one.Devices.push_back(d);
      break;
    }
  }
  one.Profiles = set.Profiles;
  one.RuleSets = set.RuleSets;
  one.Templates = set.Templates;
  auto compiled = device::CompilePolicySet(one);
  if (!compiled) return compiled.error();
  // The result is marshalled to text so that two projections can be compared with a plain string
  // comparison.
  return base::Marshal(device::ToJson(*compiled));
}

base::Json compiledDevices(const device::List<device::CompiledDevice>& devices, bool blockIPv6) {
  base::Json list = base::Json::array();
  // Each device is taken by value because the flag below is set on the copy; the bundle's own list
  // stays as it was compiled.
  for (device::CompiledDevice d : devices) {
    // Both conditions are needed: with blocking requested, a device that has any other gateway
    // target is still reported as not blocked.
    d.IPv6Blocked = blockIPv6 && d.GatewayTarget == device::kGatewayTargetUpstreamRouter;
    list.push_back(device::ToJson(d));
  }
  return list;
}

base::Json stringList(const std::vector<std::string>& v) {
  base::Json list = base::Json::array();
  for (const std::string& s : v) list.push_back(s);
  return list;
}

// The request body: one policy set document within the policy size limit, unknown keys refused.
base::Result<device::PolicySet> decodePolicySetBody(Request& r) {
  // The same limit is applied to the raw read and again by the strict decoder, so the two calls
  // should change together.
  auto body = r.ReadBody(device::kMaxPolicySetBytes);
  if (!body) return body.error();
  auto doc = base::DecodeStrict(*body, device::kMaxPolicySetBytes);
  if (!doc) return doc.error();
  return device::PolicySetFromJson(*doc);
}

}  // namespace

// Reports IDs present in both sets whose compiled forms differ, in the order of the desired set.
// With desired {a, b, c} and applied {b, c, d}, only b and c are compared; a is new and d is gone,
// so neither is listed.
std::vector<std::string> changedDeviceIDs(const device::PolicySet& desired, const device::PolicySet& applied) {
  std::unordered_set<std::string> appliedIDs;
  for (const device::ManagedDevice& d : applied.Devices) appliedIDs.insert(d.ID);
  std::vector<std::string> changed;
  for (const device::ManagedDevice& d : desired.Devices) {
    if (!appliedIDs.contains(d.ID)) continue;
    auto a = compiledDeviceProjection(d.ID, desired);
    auto b = compiledDeviceProjection(d.ID, applied);
    // A device that fails to compile on either side counts as changed, since equality cannot be
    // shown.
    if (!a || !b || *a != *b) changed.push_back(d.ID);
  }
  return changed;
}

// Serves reads and writes from one body: the current bundle is loaded first in both cases, because
// a read returns its digest and a write has to be checked against it.
void deviceRoom::handleDevicePolicy(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(server_.configPath);
  if (!cfg || cfg->DevicePolicy.File.empty()) {
    writeError(w, 409, "device_policy_unconfigured", "device_policy.file is not configured");
    return;
  }
  auto bundle = device::LoadPolicyBundle(cfg->DevicePolicy.File);
  if (!bundle) {
    writeError(w, 400, "device_policy_invalid", bundle.error().Message());
    return;
  }
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("ETag", quotedETag(bundle->Digest));
    writeJSON(w, 200, policyResponse(bundle->Digest, bundle->Policy));
    return;
  }

  std::string expected = ifMatchRevision(r);
  // An empty value is refused too, so a write without If-Match cannot replace the policy. This
  // runs before the body is read, which means a stale client gets the conflict answer whatever it
  // sent.
  if (expected.empty() || expected != bundle->Digest) {
    writeError(w, 409, "revision_conflict", "If-Match must contain the current device policy revision");
    return;
  }
  auto decoded = decodePolicySetBody(r);
  if (!decoded) {
    writeError(w, 400, "invalid_request", decoded.error().Message());
    return;
  }
  // Status codes separate the two failures: 400 for a body that does not decode into a policy set,
  // 422 for one that decodes but does not pass validation against the loaded config.
  if (base::Status st = config::ValidateDevicePolicyCandidate(*cfg, *decoded); !st) {
    writeError(w, 422, "device_policy_validation_failed", st.error().Message());
    return;
  }
  // What gets saved is the decoded set marshalled again, not the client's bytes, so formatting in
  // the request is not kept.
  std::string payload = base::Marshal(device::ToJson(*decoded));

  // The operation starts only after every check above has passed, so a rejected request never
  // opens one. Once it has begun, finishOperation has to run on success and failure alike, hence
  // its place before the error branch.
  Server::BegunOperation begun = server_.beginRequestOperation(w, r, "save-device-policy");
  if (!begun.ok) return;
  // The expected revision is handed on as well, because the policy may change between the check
  // above and this write.
  Outcome<std::string> saved = server_.configRunner->ApplyDevicePolicy(begun.ctx, server_.configPath, expected, payload);
  server_.finishOperation(*begun.op, saved.err);
  if (saved.err) {
    const std::string& msg = saved.err.Message();
    // The conflict is recognised by its message text. Rewording that error in the runner would
    // turn this 409 into a 500.
    if (msg.find("revision conflict") != std::string::npos) {
      writeError(w, 409, "revision_conflict", msg);
    } else {
      writeError(w, 500, "device_policy_write_failed", msg);
    }
    return;
  }
  // The client receives the new revision and can use it for its next If-Match without reading
  // again.
  w.Header().Set("ETag", quotedETag(saved.value));
  writeJSON(w, 200, policyResponse(saved.value, *decoded));
}

void deviceRoom::handleDevices(ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(server_.configPath);
  if (!cfg || cfg->DevicePolicy.File.empty()) {
    // With no usable policy configuration the answer is still 200 and has the list fields in
    // place, so a client can render an empty view without treating it as an error.
    writeJSON(w, 200,
              base::Json{{"schema_version", 1},
                         {"drift", false},
                         {"applied", false},
                         {"devices", base::Json::array()},
                         {"desired_devices", nullptr},
                         {"applied_devices", nullptr},
                         {"changed_devices", nullptr},
                         {"out_of_lan_devices", base::Json::array()},
                         {"leases", base::Json::array()},
                         {"observed_devices", base::Json::array()}});
    return;
  }
  auto scope = cfg->LANScope();
  if (!scope) {
    writeError(w, 400, "gateway_lan_invalid", scope.error().Message());
    return;
  }
  bool ipOnly = cfg->Gateway.Mode == "same_lan";
  auto desired = device::LoadPolicyBundleForLAN(cfg->DevicePolicy.File, *scope, ipOnly);
  if (!desired) {
    writeError(w, 400, "device_policy_invalid", desired.error().Message());
    return;
  }
  runtime::Paths paths = runtime::NewPaths(*cfg);
  device::Leases leases = device::LoadLeases(paths.LeaseFile);

  std::string appliedDigest;
  bool applied = false;
  // Starting value for when nothing has been applied: three desired devices mean drift, an empty
  // policy means none. A recorded digest replaces it below.
  bool drift = !desired->Policy.Devices.empty();
  // Points at the desired list until a snapshot loads, then into the snapshot. Both owners must
  // stay alive and unmoved until the response is built.
  const device::List<device::CompiledDevice>* devices = &desired->Compiled.Devices;
  std::optional<device::PolicyBundle> snapshot;
  std::vector<std::string> changed;
  if (auto state = runtime::LoadState(paths.StateFile); state && state->found && !state->state.DevicePolicyDigest.empty()) {
    applied = true;
    appliedDigest = state->state.DevicePolicyDigest;
    drift = appliedDigest != desired->Digest;
    // If the snapshot cannot be loaded, applied and drift still come from the recorded digest,
    // while devices falls back to the desired list and the changed list stays empty.
    if (auto loaded = device::LoadPolicyBundleSnapshot(paths.DevicePolicyApplied)) {
      snapshot = std::move(*loaded);
      devices = &snapshot->Compiled.Devices;
      changed = changedDeviceIDs(desired->Policy, snapshot->Policy);
    }
  }

  std::vector<ObservedDevice> observed;
  std::string observationError;
  // The two sources fail independently: an error leaves that source empty and the other is still
  // used. The request succeeds either way, with the messages joined by "; " in observation_error.
  if (cfg->Gateway.Mode == "same_lan") {
    mihomo::ConnectionsSnapshot connections;
    base::Error connErr, neighborErr;
    if (auto got = ops_.FetchConnections(r.Ctx, *cfg)) {
      connections = std::move(*got);
    } else {
      connErr = got.error();
    }
    std::vector<macosnetwork::Neighbor> neighbors;
    if (auto got = server_.discoverNeighbors(r.Ctx, cfg->Gateway.Interface)) {
      neighbors = std::move(*got);
    } else {
      neighborErr = got.error();
    }
    observed = observedLANDevices(connections, neighbors, cfg->Gateway.LANIP, static_cast<int>(cfg->Gateway.LANPrefixLen),
                                  desired->Policy.Devices);
    std::vector<std::string> parts;
    if (connErr) parts.push_back("mihomo connections: " + connErr.Message());
    if (neighborErr) parts.push_back("macOS neighbor table: " + neighborErr.Message());
    for (size_t i = 0; i < parts.size(); ++i) observationError += (i ? "; " : "") + parts[i];
  }

  bool blockIPv6 = cfg->Transparent.IPv6Requested();
  // Gives null for an empty list, unlike the "devices" field, which is an array even when it has
  // no entries.
  auto copyOrNull = [&](const device::List<device::CompiledDevice>& list) -> base::Json {
    if (list.empty()) return nullptr;
    return compiledDevices(list, blockIPv6);
  };
  base::Json out = base::Json::object();
  out["schema_version"] = 1;
  if (!desired->Digest.empty()) out["desired_digest"] = desired->Digest;
  if (!appliedDigest.empty()) out["applied_digest"] = appliedDigest;
  out["drift"] = drift;
  out["applied"] = applied;
  out["devices"] = compiledDevices(*devices, blockIPv6);
  out["desired_devices"] = copyOrNull(desired->Compiled.Devices);
  out["applied_devices"] = snapshot ? copyOrNull(snapshot->Compiled.Devices) : base::Json(nullptr);
  out["changed_devices"] = stringList(changed);
  out["out_of_lan_devices"] = stringList(device::OutOfLANDevices(desired->Policy, *scope));
  out["lan_prefix"] = scope->String();
  base::Json leaseList = base::Json::array();
  for (const device::Client& c : leases.clients) leaseList.push_back(device::ToJson(c));
  out["leases"] = std::move(leaseList);
  base::Json observedList = base::Json::array();
  for (const ObservedDevice& d : observed) observedList.push_back(ToJson(d));
  out["observed_devices"] = std::move(observedList);
  if (!observationError.empty()) out["observation_error"] = observationError;
  writeJSON(w, 200, out);
}

void bindDeviceRoutes(const std::shared_ptr<deviceRoom>& room, RouteBinder& b) {
  // The handlers hold the room, so it lives as long as the server's route table.
  auto h = [room](void (deviceRoom::*fn)(ResponseWriter&, Request&)) -> HttpHandler {
    // Calls the member through the captured shared pointer, so each bound route keeps a share in
    // the same room.
    return [room, fn](ResponseWriter& w, Request& r) { (room.get()->*fn)(w, r); };
  };
  b.Bind("GET", "/api/v1/device-policy", h(&deviceRoom::handleDevicePolicy));
  b.Bind("PUT", "/api/v1/device-policy", h(&deviceRoom::handleDevicePolicy));
  b.Bind("GET", "/api/v1/devices", h(&deviceRoom::handleDevices));
  // These two paths share one handler and differ only in the flag passed to it.
  b.Bind("GET", "/api/v1/device-traffic",
         [room](ResponseWriter& w, Request& r) { room->handleConnectionObservation(w, r, false); });
  b.Bind("GET", "/api/v1/connections",
         [room](ResponseWriter& w, Request& r) { room->handleConnectionObservation(w, r, true); });
  b.Bind("POST", "/api/v1/devices/{device}/connections/refresh", h(&deviceRoom::handleDeviceConnectionRefresh));
  b.Bind("POST", "/api/v1/policies/{group}/connections/refresh", h(&deviceRoom::handlePolicyConnectionRefresh));
  b.Bind("POST", "/api/v1/local-routing/connections/refresh", h(&deviceRoom::handleLocalConnectionRefresh));
}

RouteBinding DeviceRoutes(DeviceCoreOps ops) {
  // The captured operations are passed without being moved out, so the binding can be called
  // again; each call makes its own room for the server it is given.
  return [ops = std::move(ops)](Server& s, RouteBinder& b) { bindDeviceRoutes(std::make_shared<deviceRoom>(s, ops), b); };
}

}  // namespace nimbrel::controlapi
