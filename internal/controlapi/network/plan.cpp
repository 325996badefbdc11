// Before anything changes on the Mac: the gateway plan (what a start would protect, find and refuse)
// and the editable network settings with their revision.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/network/records.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {

using namespace netroom;
using base::Json;

std::vector<std::string> uniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t(base::TrimSpace(item));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Config, body and discovery errors end the request, because later steps need their results. After
// that, findings are only collected, so a plan with blockers still answers 200 and the caller must
// look at the blockers list.
void handleGatewayPlan(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::Load(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  GatewayPlanRequest req;
  // A GET or an empty POST plans with the defaults of GatewayPlanRequest.
  if (r.Method == "POST" && r.ContentLength != 0) {
    if (base::Status st = decodeJSON(r, req, kSmallBodyLimit); !st) {
      writeError(w, 400, "invalid_request", st.error().Message());
      return;
    }
  }
  auto snap = s.discoverNetwork(r.Ctx, req.NetworkService, cfg->Gateway.Interface);
  if (!snap) {
    writeError(w, 422, "network_discovery_failed", snap.error().Message());
    return;
  }
  // The gateway's own address and the discovered router are listed ahead of the configured ones.
  // uniqueStrings later removes repeats, so a router that is also in the config appears once.
  std::vector<std::string> protectedIPv4{cfg->Gateway.LANIP, snap->Router};
  for (const std::string& p : cfg->DevicePolicy.ProtectedIPv4) protectedIPv4.push_back(p);
  std::vector<std::string> servers, warnings, blockers;

  // A prefix length of 0 counts as unset and is read as 24. With it unset and a snapshot prefix of
  // 22, the warning compares /22 with /24; a snapshot that yields no prefix length gives no
  // warning.
  int configured = cfg->Gateway.LANPrefixLen == 0 ? 24 : static_cast<int>(cfg->Gateway.LANPrefixLen);
  if (auto prefix = snapshotPrefixLen(*snap); prefix && *prefix != configured) {
    warnings.push_back(fmt::format(
        "当前网络掩码为 {}（/{}），配置的 gateway.lan_prefix_len 是 /{}；请在网络设置中用“根据当前网络重新填入”对齐",
        snap->SubnetMask, *prefix, configured));
  }
  // Blockers come only from this mode; any other topology gets an empty list. The checks don't
  // stop at the first failure, so one plan can report several problems.
  if (cfg->Gateway.Mode == "same_wifi_dhcp") {
    if (cfg->Gateway.Interface != cfg->Gateway.UpstreamInterface)
      blockers.push_back("same-LAN DHCP takeover requires one shared interface");
    if (snap->IPv4 != cfg->Gateway.LANIP)
      blockers.push_back(fmt::format("Mac IPv4 {} differs from configured gateway.lan_ip {}", snap->IPv4, cfg->Gateway.LANIP));
    if (snap->CompetingIPv6Default())
      warnings.push_back("IPv6 default route is active; per-device IPv4 policy can be bypassed");
    if (base::Status st = s.pingRouter(r.Ctx, snap->Router); !st)
      blockers.push_back("upstream router is not reachable: " + st.error().Message());
    // The probe waits for the caller to say that the router's DHCP is off, since before that an
    // answer from the router is expected. An empty dhcp_servers list can therefore also mean that
    // no probe ran.
    if (req.RouterDHCPDisabled) {
      auto probe = s.networkRunner->ProbeDHCP(r.Ctx, s.configPath, cfg->Gateway.Interface, kProbeTimeout);
      if (!probe.ok()) {
        blockers.push_back("DHCP probe failed: " + probe.err.Message());
      } else {
        servers = probe.value;
        if (!servers.empty()) {
          std::string joined;
          // The separator goes in front of each server but the first, so two servers read "a, b".
          for (const std::string& sv : servers) joined += (joined.empty() ? "" : ", ") + sv;
          blockers.push_back("another DHCP server is still answering: " + joined);
        }
      }
    }
  }
  Json plan = Json::object();
  plan["schema_version"] = 1;
  plan["revision"] = digestOf(s.configPath);
  plan["topology"] = cfg->Gateway.Mode;
  plan["snapshot"] = macosnetwork::ToJson(*snap);
  plan["protected_ipv4"] = textList(uniqueStrings(protectedIPv4));
  plan["dhcp_servers"] = textList(servers);
  plan["warnings"] = textList(warnings);
  plan["blockers"] = textList(blockers);
  writeJSON(w, 200, plan);
}

namespace {

// The caller computes the revision before the lock is taken. The expected revision is passed on to
// ApplyControlConfig as well, which can still report a conflict if the file changed in between.
void putControlConfig(Server& s, ResponseWriter& w, Request& r, const std::string& revision) {
  // The record stays locked from its read to its reset, so a recovery step that lands meanwhile is
  // neither lost nor overwritten by the reset.
  auto guard = s.store->LockRecovery();
  auto rec = s.store->Recovery();
  if (!rec) {
    writeError(w, 500, "recovery_read_failed", rec.error().Message());
    return;
  }
  // A required recovery blocks editing unless it is only at the "prepared" stage, which is dropped
  // once the new settings are saved.
  if (rec->Required && rec->Stage != "prepared") {
    writeError(w, 409, "recovery_required", "finish network recovery before editing topology");
    return;
  }
  std::string expected = ifMatchRevision(r);
  // The empty check matters because digestOf returns an empty string for a file it can't read.
  // Without it, a request with no If-Match would equal that revision and pass.
  if (expected.empty() || expected != revision) {
    writeError(w, 409, "revision_conflict", "If-Match must contain the current config revision");
    return;
  }
  ControlConfig edited;
  if (base::Status st = decodeJSON(r, edited, kConfigBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  auto applied = s.configRunner->ApplyControlConfig(r.Ctx, s.configPath, expected, base::Marshal(ToJson(edited)));
  if (!applied.ok()) {
    std::string msg = applied.err.Message();
    // The runner's failures are told apart by their wording, so changing either phrase there turns
    // a 409 into the general 422.
    if (msg.find("must be stopped") != std::string::npos) writeError(w, 409, "gateway_running", msg);
    else if (msg.find("revision conflict") != std::string::npos) writeError(w, 409, "revision_conflict", msg);
    else writeError(w, 422, "config_validation_failed", msg);
    return;
  }
  // The file is loaded again so that the recovery record and the response use the saved topology,
  // not the one the client sent.
  auto saved = config::Load(s.configPath);
  if (!saved) {
    writeError(w, 500, "config_reload_failed", saved.error().Message());
    return;
  }
  // The stage read before the save still holds because the lock has been kept. From here on a
  // failure answers 500 although the new configuration is already on disk.
  if (rec->Stage == "prepared") {
    if (base::Status st = s.store->DiscardPreparedRecovery(saved->Gateway.Mode); !st) {
      writeError(w, 500, "recovery_discard_failed",
                 "configuration was saved but the prepared recovery card could not be discarded: " + st.error().Message());
      return;
    }
  } else {
    // Only a record that is neither required nor prepared gets here. A fresh state replaces it, so
    // its other fields return to their defaults and the topology follows the saved mode.
    RecoveryState idle;
    idle.SchemaVersion = 1;
    idle.Stage = "idle";
    idle.Topology = saved->Gateway.Mode;
    if (base::Status st = s.store->SaveRecovery(idle); !st) {
      writeError(w, 500, "recovery_write_failed", st.error().Message());
      return;
    }
  }
  // This is the revision after the save, quoted as ETag syntax requires. A client sends it back in
  // If-Match for its next edit.
  w.Header().Set("ETag", "\"" + applied.value + "\"");
  writeJSON(w, 200, ToJson(controlConfigFrom(applied.value, *saved)));
}

}  // namespace

// The current file must load before either method goes on, so a PUT against a config that
// LoadEditable rejects gets 400 and changes nothing.
void handleControlConfig(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::LoadEditable(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  std::string revision = digestOf(s.configPath);
  // Every method other than PUT is treated as a read; the routes below bind just GET and PUT here.
  if (r.Method == "PUT") return putControlConfig(s, w, r, revision);
  w.Header().Set("ETag", "\"" + revision + "\"");
  writeJSON(w, 200, ToJson(controlConfigFrom(revision, *cfg)));
}

// The returned function does the binding when it is called with a server and a binder. The
// handlers keep a reference to that server, so it must outlive them.
RouteBinding NetworkRoutes() {
  return [](Server& s, RouteBinder& b) {
    auto bind = [&](std::string_view method, std::string_view path, void (*fn)(Server&, ResponseWriter&, Request&)) {
      // The function pointer is captured by value because bind's parameters are gone by the time a
      // request arrives.
      b.Bind(method, path, [&s, fn](ResponseWriter& w, Request& r) { fn(s, w, r); });
    };
    bind("GET", "/api/v1/gateway/plan", handleGatewayPlan);
    bind("POST", "/api/v1/gateway/plan", handleGatewayPlan);
    bind("GET", "/api/v1/config", handleControlConfig);
    bind("PUT", "/api/v1/config", handleControlConfig);
    bind("GET", "/api/v1/recovery", handleRecovery);
    bind("POST", "/api/v1/recovery", handleRecovery);
    bind("GET", "/api/v1/recovery/card", handleRecoveryCard);
    bind("POST", "/api/v1/recovery/discard", handleRecoveryDiscard);
    bind("POST", "/api/v1/recovery/prepare", handleRecoveryPrepare);
    bind("POST", "/api/v1/recovery/abandon-takeover", handleAbandonTakeover);
    bind("POST", "/api/v1/recovery/router-restored", handleRouterRestored);
    bind("POST", "/api/v1/recovery/manual-finish", handleManualRecoveryFinish);
    bind("POST", "/api/v1/recovery/client-validated", handleClientValidated);
    bind("POST", "/api/v1/recovery/client-validation-skip", handleClientValidationSkip);
    bind("POST", "/api/v1/recovery/keep-static", handleKeepStaticFinish);
    bind("GET", "/api/v1/network/discovery", handleNetworkDiscovery);
    bind("GET", "/api/v1/network/defaults", handleNetworkDefaults);
    bind("GET", "/api/v1/network/interfaces", handleNetworkInterfaces);
    bind("POST", "/api/v1/network/apply-static", handleApplyStatic);
    bind("POST", "/api/v1/network/dhcp-probe", handleDHCPProbe);
    bind("POST", "/api/v1/network/restore-dhcp", handleRestoreDHCP);
  };
}

}  // namespace nimbrel::controlapi
