// GET /api/v1/overview and /api/v1/menubar, the UI preferences and the sleep-prevention switch.
#include <algorithm>
#include <future>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/gateway/gateway_room.h"
#include "internal/controlapi/gateway/room_internal.h"
#include "internal/controlapi/devices/traffic.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/api/connections_client.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/mihomo/compose/local_routing_mode.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using namespace std::chrono_literals;

// A failed store read is swallowed here and replaced by version 1 and "system", so it can't stop
// the overview or the menu bar from being answered. The GET branch of handleUIPreferences reads
// the store directly instead and reports the same failure as a 500.
UIPreferences uiPreferencesOrDefault(const Store& store) {
  auto prefs = store.UIPreferences();
  if (!prefs) return {1, "system"};
  return *prefs;
}

// Builds the full reply from an Overview that readOverview has already filled; nothing is fetched
// or compared at this point.
base::Json Overview::ToJson() const {
  base::Json j = base::Json::object();
  j["presentation"] = gatewayview::ToJson(presentation);
  j["schema_version"] = 1;
  j["revision"] = revision;
  j["topology"] = topology;
  // An empty digest leaves its key out instead of sending "", so a client has to treat a missing
  // key as "no digest known". The same goes for the other three digests and for status_error.
  if (!desiredDigest.empty()) j["desired_digest"] = desiredDigest;
  if (!appliedDigest.empty()) j["applied_digest"] = appliedDigest;
  if (!desiredProfileDigest.empty()) j["desired_profile_digest"] = desiredProfileDigest;
  if (!appliedProfileDigest.empty()) j["applied_profile_digest"] = appliedProfileDigest;
  j["drift"] = drift;
  // The array is assigned before the loop so that the key is present as [] when there are no
  // warnings. The doctor, leases and policies lists follow the same pattern.
  j["warnings"] = base::Json::array();
  for (const std::string& w : warnings) j["warnings"].push_back(w);
  j["status"] = status.ToJson();
  if (!statusError.empty()) j["status_error"] = statusError;
  j["doctor"] = base::Json::array();
  for (const base::Json& c : doctor) j["doctor"].push_back(c);
  j["doctor_healthy"] = doctorHealthy;
  j["doctor_status"] = controlapi::ToJson(doctorStatus);
  j["leases"] = base::Json::array();
  for (const base::Json& l : leases) j["leases"].push_back(l);
  j["policies"] = base::Json::array();
  for (const base::Json& p : policies) j["policies"].push_back(p);
  j["providers"] = providers;
  j["recovery"] = controlapi::ToJson(recovery);
  j["mihomo_recovery"] = controlapi::ToJson(mihomoRecovery);
  j["sleep_prevention"] = sleepPrevention.ToJson();
  j["ui_preferences"] = controlapi::ToJson(uiPreferences);
  return j;
}

// A flatter, smaller view of the same Overview: selected status fields move to the top level,
// recovery shrinks to a flag and a stage, and leases, policies, providers and the single doctor
// checks are left out. A field added to ToJson doesn't appear here by itself.
base::Json Overview::MenuBarJson() const {
  base::Json j = base::Json::object();
  // Writes the key only for a non-empty value, so for the error fields a missing key means there
  // was nothing to report.
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["presentation"] = gatewayview::ToJson(presentation);
  j["schema_version"] = 1;
  j["revision"] = revision;
  j["gateway"] = status.Gateway;
  j["topology"] = topology;
  j["lan_ip"] = status.LANIP;
  j["dhcp"] = status.DHCP;
  j["mihomo"] = status.Mihomo;
  opt("mihomo_error", status.MihomoError);
  j["tun"] = status.TUN;
  opt("tun_interface", status.TUNInterface);
  opt("tun_error", status.TUNError);
  j["pf_anchor"] = status.PFAnchor;
  j["forwarding"] = status.Forwarding;
  j["ipv4_takeover"] = status.IPv4Takeover;
  j["ipv6_takeover"] = status.IPv6Takeover;
  j["client_count"] = status.ClientCount;
  opt("devices_error", status.DevicesError);
  j["drift"] = drift;
  j["doctor_healthy"] = doctorHealthy;
  j["recovery_required"] = recovery.Required;
  opt("recovery_stage", recovery.Stage);
  j["warnings"] = base::Json::array();
  for (const std::string& w : warnings) j["warnings"].push_back(w);
  j["mihomo_recovery"] = controlapi::ToJson(mihomoRecovery);
  j["sleep_prevention"] = sleepPrevention.ToJson();
  j["ui_preferences"] = controlapi::ToJson(uiPreferences);
  return j;
}

// Collects configuration, leases, digests, doctor results, applied state and live gateway status
// into one Overview. The one error return is for a configuration that neither loader can read;
// later failures become warnings, status fields or empty values, so a partly broken gateway can
// still be shown.
base::Result<Overview> readOverview(Server& s, const base::Context& ctx, bool inventory) {
  Overview ov;
  base::Error desiredErr;
  auto full = config::Load(s.configPath);
  config::Config cfg;
  if (full) {
    cfg = std::move(*full);
  } else {
    // The strict load's error is kept, not returned. If the lenient load works, the reply is built
    // from its configuration and this error becomes the first warning.
    desiredErr = full.error();
    auto lenient = config::LoadRecovery(s.configPath);
    if (!lenient) return base::Wrap(lenient.error(), "read configuration for runtime status");
    cfg = std::move(*lenient);
  }
  ov.revision = fileDigest(s.configPath);
  ov.topology = cfg.Gateway.Mode;
  // The paths come from whichever configuration was loaded, so the lease and state files read
  // below belong to that one.
  runtime::Paths paths = runtime::NewPaths(cfg);

  device::Leases leases = device::LoadLeases(paths.LeaseFile);
  // Works on a copy of the client list. The leases object itself is still needed further down,
  // where its error is checked.
  std::vector<device::Client> clients(leases.clients.begin(), leases.clients.end());
  if (cfg.DevicePolicy.Bundle) annotateRegisteredLeaseNames(clients, cfg.DevicePolicy.Bundle->Policy);
  for (const device::Client& c : clients) ov.leases.push_back(device::ToJson(c));

  if (cfg.DevicePolicy.Bundle) ov.desiredDigest = cfg.DevicePolicy.Bundle->Digest;
  base::Error profileErr;
  // On failure the desired profile digest stays empty and the error is used twice: as part of the
  // doctor's input revision and as a warning. An empty desired digest next to a non-empty applied
  // one also counts as drift.
  if (auto d = config::MihomoProfileDigest(cfg)) {
    ov.desiredProfileDigest = *d;
  } else {
    profileErr = d.error();
  }

  // Ties the doctor snapshot to the present inputs: file revision, both desired digests and the
  // profile error text. It therefore has to be computed after all of them are set.
  std::string inputRevision =
      doctorInputRevision(ov.revision, ov.desiredDigest, ov.desiredProfileDigest, profileErr ? profileErr.Message() : "");
  ov.doctorStatus = s.doctor.snapshot(inputRevision);
  // Results that aren't current are ignored, leaving doctorHealthy at its initial value and the
  // check list unfilled. A failed run sets unhealthy without listing checks. A succeeded run may
  // still be unhealthy: it means the checks ran, and Healthy carries their verdict.
  if (ov.doctorStatus.Current) {
    if (ov.doctorStatus.State == "failed") ov.doctorHealthy = false;
    if (ov.doctorStatus.State == "succeeded") {
      ov.doctor.clear();
      for (const doctor::Check& c : ov.doctorStatus.Checks) ov.doctor.push_back(c.ToJson());
      ov.doctorHealthy = ov.doctorStatus.Healthy;
    }
  }

  // Without a readable state file both applied digests stay empty. With a desired digest of "abc"
  // the comparison below is then "abc" against "", which reports drift.
  if (auto st = runtime::LoadState(paths.StateFile); st && st->found) {
    ov.appliedDigest = st->state.DevicePolicyDigest;
    ov.appliedProfileDigest = st->state.ProfileDigest;
  }

  // The proxy core's groups and providers, each with its own 2 s limit, while the status is read.
  base::Error groupsErr, providersErr;
  std::future<void> inventoryRead;
  std::vector<mihomo::ProxyGroup> groups;
  mihomo::ProvidersSnapshot providers;
  if (inventory) {
    // The task writes groups, providers and both errors through references, with no lock. Nothing
    // on the calling thread may touch them until get() has returned.
    inventoryRead = std::async(std::launch::async, [&] {
      auto [gctx, gcancel] = base::WithTimeout(ctx, 2s);
      auto g = mihomo::FetchProxyGroups(gctx, cfg);
      gcancel();
      if (g) groups = std::move(*g); else groupsErr = g.error();
      // The second limit starts only after the first fetch has ended, so the two add up to 4 s
      // instead of sharing one budget. A failed group fetch doesn't prevent the provider fetch.
      auto [pctx, pcancel] = base::WithTimeout(ctx, 2s);
      auto p = mihomo::FetchProviders(pctx, cfg);
      pcancel();
      if (p) providers = std::move(*p); else providersErr = p.error();
    });
  }

  GatewayObservation o = observeGateway(s, ctx, cfg);
  // Without an inventory read the future has no shared state, and calling get() on it would be
  // undefined, hence the valid() test. The wait must stay ahead of the two lines that read the
  // results.
  if (inventoryRead.valid()) inventoryRead.get();
  for (const mihomo::ProxyGroup& g : mihomo::VisibleProxyGroups(groups)) ov.policies.push_back(mihomo::ToJson(g));
  ov.providers = mihomo::ToJson(mihomo::VisibleProviders(providers));

  ov.status = o.status;
  if (o.statusErr) ov.statusError = o.statusErr.Message();
  ov.recovery = o.recovery;
  // An error already reported by the observation takes precedence; the lease error only fills an
  // empty slot. Either way it leads to a single device warning below.
  if (ov.status.DevicesError.empty() && leases.error) ov.status.DevicesError = "read DHCP leases: " + leases.error.Message();

  // Either pair differing is enough. Two empty digests compare equal, so a setup with no policy
  // bundle desired or applied shows no drift from that pair.
  ov.drift = ov.desiredDigest != ov.appliedDigest || ov.desiredProfileDigest != ov.appliedProfileDigest;
  ov.presentation = o.presentation;
  // These two flags have to be set after the presentation is copied from the observation, or the
  // copy would overwrite them.
  ov.presentation.ConfigPending = ov.drift;
  ov.presentation.DiagnosisWarning = !ov.doctorHealthy;

  ov.mihomoRecovery = s.mihomoRecovery.snapshot();
  ov.sleepPrevention = s.sleepPrevention->Status();
  ov.uiPreferences = uiPreferencesOrDefault(*s.store);

  if (desiredErr) ov.warnings.push_back("desired configuration: " + desiredErr.Message());
  if (profileErr) ov.warnings.push_back("desired imported profile: " + profileErr.Message());
  if (!ov.status.DevicesError.empty()) ov.warnings.push_back("device observations incomplete: " + ov.status.DevicesError);
  // Fetch errors for policies and providers are reported only while the gateway is running, since
  // a stopped one can't be expected to answer. With inventory off both errors are empty and
  // neither warning appears.
  bool running = ov.status.Gateway == "running";
  if (running && groupsErr) ov.warnings.push_back("mihomo policies unavailable: " + groupsErr.Message());
  if (running && providersErr) ov.warnings.push_back("mihomo providers unavailable: " + providersErr.Message());
  if (!ov.status.TUNError.empty()) ov.warnings.push_back("mihomo TUN: " + ov.status.TUNError);
  if (ov.status.RuntimeState == "interrupted")
    ov.warnings.push_back(
        "gateway runtime was interrupted by a system reboot; stop to clean stale state before starting again");
  return ov;
}

// Asks for the inventory as well, so the answer can wait on the proxy core's two fetches.
void handleOverview(Server& s, ResponseWriter& w, Request& r) {
  auto ov = readOverview(s, r.Ctx, true);
  if (!ov) {
    writeError(w, 500, "overview_failed", ov.error().Message());
    return;
  }
  writeJSON(w, 200, ov->ToJson());
}

// Passes false to skip the proxy core's group and provider fetches, whose results MenuBarJson
// doesn't output.
void handleMenuBar(Server& s, ResponseWriter& w, Request& r) {
  auto ov = readOverview(s, r.Ctx, false);
  if (!ov) {
    writeError(w, 500, "menubar_unavailable", ov.error().Message());
    return;
  }
  writeJSON(w, 200, ov->MenuBarJson());
}

// ---- UI preferences and sleep prevention ---------------------------------------------------------

namespace {

struct uiPreferencesRequest {
  UIPreferences prefs;
};

// A null body is accepted and leaves the record unchanged, as does a null field. The language is
// only checked for its type here; whether it is supported is decided in the handler.
base::Status DecodeRecord(const base::Json& j, uiPreferencesRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"schema_version", "language"}, "Go value of type controlapi.UIPreferences"));
  if (auto it = j.find("schema_version"); it != j.end() && !it->is_null()) {
    // A version sent as the string "1" is refused. A valid integer is decoded but not stored,
    // because the handler saves version 1 whatever was sent.
    if (!it->is_number_integer()) return fieldTypeError(*it, "UIPreferences", "schema_version", "int");
    r.prefs.SchemaVersion = it->get<int64_t>();
  }
  return stringField(j, "language", "UIPreferences", r.prefs.Language);
}

struct sleepPreventionRequest {
  bool enabled = false;
};

// null, {} and {"enabled": null} all succeed and leave enabled at false, so the handler treats
// them like a request to switch sleep prevention off.
base::Status DecodeRecord(const base::Json& j, sleepPreventionRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"enabled"}, "Go value of type struct { Enabled bool \"json:\\\"enabled\\\"\" }"));
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    // The request is an unnamed record: the field is named with an empty record name.
    if (!it->is_boolean()) return fieldTypeError(*it, "", "enabled", "bool");
    r.enabled = it->get<bool>();
  }
  return {};
}

}  // namespace

// Any method other than GET is handled as a write. Malformed input gives 400, while a well-formed
// request naming an unsupported language gives 422, before the store is touched.
void handleUIPreferences(Server& s, ResponseWriter& w, Request& r) {
  if (r.Method == "GET") {
    auto prefs = s.store->UIPreferences();
    if (!prefs) {
      writeError(w, 500, "ui_preferences_read_failed", prefs.error().Message());
      return;
    }
    writeJSON(w, 200, ToJson(*prefs));
    return;
  }
  uiPreferencesRequest req;
  if (base::Status st = decodeJSON(r, req, 4096); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  if (!validUILanguage(req.prefs.Language)) {
    writeError(w, 422, "ui_language_unsupported", "language must be system, zh-Hans, or en");
    return;
  }
  // Builds a fresh record instead of saving the request's own, which fixes the schema version at
  // 1. The same record is returned to the client once the save has succeeded.
  UIPreferences saved{1, req.prefs.Language};
  if (base::Status st = s.store->SaveUIPreferences(saved); !st) {
    writeError(w, 500, "ui_preferences_write_failed", st.error().Message());
    return;
  }
  writeJSON(w, 200, ToJson(saved));
}

// GET reports the current status; other methods set the switch and answer with the status that
// SetEnabled returned.
void handleSleepPrevention(Server& s, ResponseWriter& w, Request& r) {
  if (r.Method == "GET") {
    writeJSON(w, 200, s.sleepPrevention->Status().ToJson());
    return;
  }
  sleepPreventionRequest req;
  if (base::Status st = decodeJSON(r, req, 16384); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  auto out = s.sleepPrevention->SetEnabled(r.Ctx, req.enabled);
  if (!out.ok()) {
    // By identity when the refusal came from this process; by its exact text when it came from the
    // root helper, because only the text crosses the helper's socket. That text is therefore part of
    // the helper's interface and must not change on one side alone.
    bool external = base::Is(out.err, errSleepPreventionExternallyOwned()) ||
                    out.err.Message() == errSleepPreventionExternallyOwned().Message();
    // Ownership by something outside gives 409, other failures 500. The message is the same text
    // in both cases, so a client should tell them apart by the status or the code.
    writeError(w, external ? 409 : 500, external ? "sleep_prevention_conflict" : "sleep_prevention_failed",
               out.err.Message());
    return;
  }
  writeJSON(w, 200, out.value.ToJson());
}

}  // namespace nimbrel::controlapi
