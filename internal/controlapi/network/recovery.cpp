// The same-LAN DHCP take-over's stages and its way back. Each changing handler holds the store's
// recovery lock from its read of the record to its save, probes and Mac changes included.
#include <optional>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/network/records.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/device/leases.h"
#include "internal/gateway/gateway.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/runtime/logs.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using namespace netroom;

namespace {

constexpr std::string_view kCardFileName = "Nimbrel-WiFi-DHCP-Recovery-Card.txt";

// The stored record, or the 500 answer when a stored record cannot be read.
std::optional<RecoveryState> readRecord(Server& s, ResponseWriter& w) {
  auto rec = s.store->Recovery();
  if (!rec) {
    writeError(w, 500, "recovery_read_failed", rec.error().Message());
    return std::nullopt;
  }
  return std::move(*rec);
}

bool saveRecord(Server& s, ResponseWriter& w, const RecoveryState& rec) {
  if (base::Status st = s.store->SaveRecovery(rec); !st) {
    writeError(w, 500, "recovery_write_failed", st.error().Message());
    return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether an address that ends before `end` ends there as a whole: "192.168.50.1" ends in
// "192.168.50.1:443" and "192.168.50.1." (end of a sentence), not in "192.168.50.10" or "192.168.50.1.7".
bool tokenEndsAt(std::string_view text, size_t end) {
  if (end >= text.size()) return true;
  char after = text[end];
  if (isAlnum(after)) return false;
  return !(after == '.' && end + 1 < text.size() && isDigit(text[end + 1]));
}

// Splits into lines without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isActiveStage(std::string_view stage) {
  return stage == "gateway_active" || stage == "client_validated" || stage == "client_validation_skipped";
}

}  // namespace

// ---- The record ----------------------------------------------------------------------------------

base::Result<RecoveryState> updateRecovery(const Store& store, const std::function<bool(RecoveryState&)>& change) {
  auto guard = store.LockRecovery();
  RecoveryState rec = NIMBREL_TRY(store.Recovery());
  if (change(rec)) NIMBREL_TRY(store.SaveRecovery(rec));
  return rec;
}

bool stopMovesRecovery(std::string_view stage) {
  return stage == "router_dhcp_disabled_confirmed" || isActiveStage(stage) ||
         stage == "gateway_stopped_waiting_router_dhcp";
}

base::Result<bool> recordGatewayStopped(const Store& store, std::string_view topology) {
  bool moved = false;
  NIMBREL_TRY(updateRecovery(store, [&](RecoveryState& rec) {
    if (!stopMovesRecovery(rec.Stage)) return false;
    rec.Topology = std::string(topology);
    rec.Stage = "gateway_stopped_waiting_router_dhcp";
    rec.Required = true;
    moved = true;
    return true;
  }));
  return moved;
}

bool containsAddressToken(std::string_view text, std::string_view addr) {
  if (addr.empty()) return false;
  for (size_t at = text.find(addr); at != std::string_view::npos; at = text.find(addr, at + 1)) {
    if (at > 0 && (isAlnum(text[at - 1]) || text[at - 1] == '.')) continue;
    if (tokenEndsAt(text, at + addr.size())) return true;
  }
  return false;
}

base::Status validateClientAcceptance(std::string_view client, const config::Config& cfg) {
  auto ip = base::ParseIP(client);
  if (!ip || !ip->IsV4() || client.find(':') != std::string_view::npos)
    return base::New("client_ipv4 must be valid IPv4");
  runtime::Paths paths = runtime::NewPaths(cfg);
  device::Leases leases = device::LoadLeases(paths.LeaseFile);
  if (leases.error) return base::Wrap(leases.error, "load leases");
  bool leased = false;
  for (const device::Client& c : leases.clients) leased = leased || (c.IP == client && c.Online);
  if (!leased) return base::Errorf("no active DHCP lease for {}", client);

  // The evidence may sit on either side of a rotation.
  std::string dnsmasqLog = runtime::ReadLogAcrossRotation(paths.DNSMasqLog, 2 * size_t(runtime::kRuntimeLogCap));
  bool acked = false, queried = false;
  for (std::string_view line : lines(dnsmasqLog)) {
    if (!containsAddressToken(line, client)) continue;
    if (line.find("DHCPACK") != std::string_view::npos) acked = true;
    // dnsmasq's query lines end "from <address>": the address right after "from ", whole.
    std::string needle = "from " + std::string(client);
    for (size_t at = line.find(needle); at != std::string_view::npos && !queried; at = line.find(needle, at + 1)) {
      queried = tokenEndsAt(line, at + needle.size());
    }
  }
  if (!acked) return base::Errorf("DHCPACK evidence for {} was not found", client);
  if (!queried) return base::Errorf("DNS query evidence from {} was not found", client);

  std::string mihomoLog = runtime::ReadLogAcrossRotation(paths.MihomoLog, 2 * size_t(runtime::kRuntimeLogCap));
  if (!containsAddressToken(mihomoLog, client))
    return base::Errorf("mihomo TUN source evidence for {} was not found", client);
  return {};
}

// ---- Handlers ------------------------------------------------------------------------------------

void handleRecovery(Server& s, ResponseWriter& w, Request& r) {
  if (r.Method != "POST") {
    auto rec = readRecord(s, w);
    if (rec) writeJSON(w, 200, ToJson(*rec));
    return;
  }
  RecoveryUpdate update;
  if (base::Status st = decodeJSON(r, update, kSmallBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  rec->RecoveryNotes = update.RecoveryNotes;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, ToJson(*rec));
}

void handleRecoveryCard(Server& s, ResponseWriter& w, Request& r) {
  auto rec = readRecord(s, w);
  if (!rec) return;
  auto missing = [&] { writeError(w, 404, "recovery_card_missing", "no recovery card is available"); };
  if (!rec->NetworkSnapshot || rec->Stage == "idle") return missing();
  auto card = s.store->RecoveryCard();
  if (!card) {
    if (base::IsNotExist(card.error())) return missing();
    writeError(w, 500, "recovery_card_read_failed", card.error().Message());
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  std::string disposition = r.QueryValue("download") == "1" ? "attachment" : "inline";
  w.Header().Set("Content-Disposition", disposition + "; filename=\"" + std::string(kCardFileName) + "\"");
  w.WriteHeader(200);
  w.Write(*card);
}

void handleRecoveryDiscard(Server& s, ResponseWriter& w, Request&) {
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "prepared") {
    writeError(w, 409, "recovery_precondition", "only prepared recovery data can be discarded before network changes begin");
    return;
  }
  if (base::Status st = s.store->DiscardPreparedRecovery(rec->Topology); !st) {
    writeError(w, 500, "recovery_discard_failed", st.error().Message());
    return;
  }
  auto after = readRecord(s, w);
  if (after) writeJSON(w, 200, actionResponse(*after));
}

void handleRecoveryPrepare(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::Load(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  if (cfg->Gateway.Mode != "same_wifi_dhcp") {
    writeError(w, 409, "same_wifi_config_required", "save the same-LAN DHCP takeover topology before preparing recovery");
    return;
  }
  PrepareRequest req;
  if (r.ContentLength > 0) {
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
  macosnetwork::ManualConfig manual{snap->NetworkService, snap->Interface, cfg->Gateway.LANIP, snap->SubnetMask,
                                    snap->Router,         snap->DNS,       true};
  if (base::Status st = macosnetwork::ValidateManual(manual); !st) {
    writeError(w, 422, "static_config_invalid",
               fmt::format("configured Mac LAN IPv4 {} is incompatible with router {} and subnet mask {}: {}",
                           cfg->Gateway.LANIP, snap->Router, snap->SubnetMask, st.error().Message()));
    return;
  }
  RecoveryState rec;
  rec.SchemaVersion = 1;
  rec.Stage = "prepared";
  rec.Topology = cfg->Gateway.Mode;
  rec.NetworkService = snap->NetworkService;
  rec.OriginalIPv4 = snap->IPv4;
  rec.OriginalRouter = snap->Router;
  rec.NetworkSnapshot = *snap;
  rec.Required = true;
  auto guard = s.store->LockRecovery();
  if (!saveRecord(s, w, rec)) return;
  if (base::Status st = s.store->SaveRecoveryCard(rec); !st) {
    RecoveryState idle;
    idle.SchemaVersion = 1;
    idle.Stage = "idle";
    idle.Topology = cfg->Gateway.Mode;
    (void)s.store->SaveRecovery(idle);
    writeError(w, 500, "recovery_card_failed", st.error().Message());
    return;
  }
  writeJSON(w, 200, actionResponse(rec));
}

void handleAbandonTakeover(Server& s, ResponseWriter& w, Request& r) {
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "mac_static" && rec->Stage != "router_dhcp_disabled_confirmed") {
    writeError(w, 409, "recovery_precondition",
               "takeover can be abandoned only after the Mac uses fixed IPv4 and before the gateway becomes active");
    return;
  }
  if (!rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_snapshot_missing", "saved network recovery data is missing");
    return;
  }
  auto cfg = config::LoadRuntime(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  if (cfg->Gateway.Mode != "same_wifi_dhcp") {
    writeError(w, 409, "same_wifi_config_required", "takeover abandonment requires the same-LAN DHCP takeover topology");
    return;
  }
  auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
  if (!state) {
    writeError(w, 500, "runtime_state_invalid", state.error().Message());
    return;
  }
  if (state->found) {
    writeError(w, 409, "gateway_still_active", "stop the gateway before abandoning DHCP takeover");
    return;
  }
  auto probe = s.networkRunner->ProbeDHCP(r.Ctx, s.configPath, rec->NetworkSnapshot->Interface, kProbeTimeout);
  if (!probe.ok()) {
    writeError(w, 502, "dhcp_probe_failed", probe.err.Message());
    return;
  }
  if (!probe.value.empty()) {
    if (base::Status st = s.networkRunner->SetDHCP(r.Ctx, s.configPath, rec->NetworkSnapshot->NetworkService); !st) {
      writeError(w, 502, "restore_dhcp_failed", st.error().Message());
      return;
    }
    appendNote(*rec, "DHCP takeover abandoned; a DHCP server answered and the Mac was restored to automatic DHCP");
    rec->Stage = "complete";
  } else {
    appendNote(*rec,
               "DHCP takeover abandoned while no DHCP server answered; the Mac remains on fixed IPv4 and router DHCP "
               "availability was not verified");
    rec->Stage = "complete_static";
  }
  rec->Required = false;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec, probe.value));
}

void handleClientValidated(Server& s, ResponseWriter& w, Request& r) {
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "gateway_active") {
    writeError(w, 409, "recovery_precondition", "gateway must be active before client acceptance");
    return;
  }
  ClientAcceptanceRequest req;
  if (base::Status st = decodeJSON(r, req, kSmallBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  if (!req.GatewayDNSConfirmed || !req.NoExplicitProxyConfirmed) {
    writeError(w, 422, "client_confirmation_required", "confirm client gateway/DNS and no explicit proxy");
    return;
  }
  if (rec->NetworkSnapshot && rec->NetworkSnapshot->CompetingIPv6Default() && !req.IPv6BypassWarningConfirmed) {
    writeError(w, 422, "ipv6_warning_unacknowledged", "acknowledge that IPv6 may bypass cooperative IPv4 policy");
    return;
  }
  auto cfg = config::LoadRuntime(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  if (base::Status st = validateClientAcceptance(req.ClientIPv4, *cfg); !st) {
    writeError(w, 422, "client_acceptance_failed", st.error().Message());
    return;
  }
  rec->Stage = "client_validated";
  rec->ClientValidationSkipped = false;
  rec->RecoveryNotes = fmt::format(
      "client {}: DHCP ACK, DNS and TUN source observed; gateway/DNS and no explicit proxy confirmed", req.ClientIPv4);
  rec->Required = true;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec));
}

void handleClientValidationSkip(Server& s, ResponseWriter& w, Request& r) {
  ClientValidationSkipRequest req;
  if (base::Status st = decodeJSON(r, req, kSmallBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  if (!req.SkipConfirmed) {
    writeError(w, 422, "skip_confirmation_required",
               "confirm that client DHCP, DNS and TUN evidence will not be validated");
    return;
  }
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "gateway_active") {
    writeError(w, 409, "recovery_precondition", "gateway must be active before skipping client acceptance");
    return;
  }
  rec->Stage = "client_validation_skipped";
  rec->ClientValidationSkipped = true;
  appendNote(*rec,
             "client DHCP, DNS and TUN acceptance explicitly skipped by operator; no client-path validation evidence "
             "was collected");
  rec->Required = true;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec));
}

void handleRouterRestored(Server& s, ResponseWriter& w, Request& r) {
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "gateway_stopped_waiting_router_dhcp" || !rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_precondition", "stop Nimbrel before verifying restored router DHCP");
    return;
  }
  auto begun = s.beginRequestOperation(w, r, "router-dhcp-restored");
  if (!begun.ok) return;
  gateway::ReportProgress(begun.ctx, "probing_dhcp");
  auto probe = s.networkRunner->ProbeDHCP(begun.ctx, s.configPath, rec->NetworkSnapshot->Interface, kProbeTimeout);
  if (!probe.ok()) {
    s.finishOperation(*begun.op, probe.err);
    writeError(w, 502, "dhcp_probe_failed", probe.err.Message());
    return;
  }
  if (probe.value.empty()) {
    base::Error missing = base::New("no DHCP server answered after the router was marked restored");
    s.finishOperation(*begun.op, missing);
    writeError(w, 409, "router_dhcp_missing", missing.Message());
    return;
  }
  rec->Stage = "router_dhcp_restored";
  rec->Required = true;
  if (base::Status st = s.store->SaveRecovery(*rec); !st) {
    s.finishOperation(*begun.op, st.error());
    writeError(w, 500, "recovery_write_failed", st.error().Message());
    return;
  }
  s.finishOperation(*begun.op, base::Error());
  writeJSON(w, 200, actionResponse(*rec, probe.value));
}

void handleManualRecoveryFinish(Server& s, ResponseWriter& w, Request& r) {
  ManualRecoveryFinishRequest req;
  if (base::Status st = decodeJSON(r, req, kSmallBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  if (!req.RouterDHCPRestoredConfirmed) {
    writeError(w, 422, "manual_confirmation_required",
               "confirm that router DHCP has been restored before using the manual recovery fallback");
    return;
  }
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "gateway_stopped_waiting_router_dhcp" || !rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_precondition", "stop Nimbrel before manually finishing network recovery");
    return;
  }
  if (base::Status st = s.networkRunner->SetDHCP(r.Ctx, s.configPath, rec->NetworkSnapshot->NetworkService); !st) {
    writeError(w, 502, "restore_dhcp_failed", st.error().Message());
    return;
  }
  appendNote(*rec, "router DHCP manually confirmed; OFFER evidence skipped; Mac restored to automatic DHCP");
  rec->Stage = "complete";
  rec->Required = false;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec));
}

void handleKeepStaticFinish(Server& s, ResponseWriter& w, Request& r) {
  KeepStaticFinishRequest req;
  if (base::Status st = decodeJSON(r, req, kSmallBodyLimit); !st) {
    writeError(w, 400, "invalid_request", st.error().Message());
    return;
  }
  if (!req.KeepStaticConfirmed) {
    writeError(w, 422, "keep_static_confirmation_required", "confirm that the Mac will keep its static IPv4 configuration");
    return;
  }
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if ((rec->Stage != "gateway_stopped_waiting_router_dhcp" && rec->Stage != "router_dhcp_restored") ||
      !rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_precondition", "stop Nimbrel before finishing the flow with a static Mac IPv4");
    return;
  }
  appendNote(*rec,
             "post-stop router DHCP verification and Mac automatic DHCP restore explicitly skipped by operator; Mac "
             "kept static IPv4");
  rec->Stage = "complete_static";
  rec->Required = false;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec));
}

void handleRestoreDHCP(Server& s, ResponseWriter& w, Request& r) {
  auto guard = s.store->LockRecovery();
  auto rec = readRecord(s, w);
  if (!rec) return;
  if (rec->Stage != "router_dhcp_restored" || !rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_precondition", "verify restored router DHCP before restoring the Mac");
    return;
  }
  if (base::Status st = s.networkRunner->SetDHCP(r.Ctx, s.configPath, rec->NetworkSnapshot->NetworkService); !st) {
    writeError(w, 502, "restore_dhcp_failed", st.error().Message());
    return;
  }
  rec->Stage = "complete";
  rec->Required = false;
  if (!saveRecord(s, w, *rec)) return;
  writeJSON(w, 200, actionResponse(*rec));
}

}  // namespace nimbrel::controlapi
