// The Mac's network as the web GUI sees and changes it: discovery, the list of services, suggested
// gateway settings, the fixed IPv4 of the take-over and the proof that no other DHCP server answers.
#include <algorithm>
#include <bit>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/network/network.h"
#include "internal/controlapi/network/records.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/gateway/gateway.h"
#include "internal/lan/scope.h"
#include "internal/macosnetwork/ipv4.h"

namespace nimbrel::controlapi {

using namespace netroom;
using base::Json;

namespace {

constexpr int kMinSuggestedPrefix = 8;
constexpr int kMaxSuggestedPrefix = 30;
// As many addresses as the first search window, 100 to 200 with both ends, so the limit shortens
// pools from the wider windows only.
constexpr int64_t kMaxPoolSize = 101;

std::string joinServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& s : servers) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// Each failure carries a message meant for the user; handleNetworkDefaults passes it on as a
// blocker.
base::Result<int> snapshotPrefixLen(const macosnetwork::Snapshot& snapshot) {
  auto mask = base::ParseIP(snapshot.SubnetMask);
  if (snapshot.SubnetMask.empty() || !mask || !mask->IsV4()) return base::New("当前网络没有可用于自动填写的子网掩码");
  uint32_t bits = *mask->V4Uint();
  int ones = std::countl_one(bits);
  if (ones == 0 || (ones < 32 && (bits << ones) != 0))
    return base::Errorf("当前网络掩码 {} 不是连续的 IPv4 子网掩码", snapshot.SubnetMask);
  if (ones < kMinSuggestedPrefix || ones > kMaxSuggestedPrefix)
    return base::Errorf("当前网络掩码 {} 对应 /{}，超出网关支持的 /{}–/{} 范围", snapshot.SubnetMask, ones,
                        kMinSuggestedPrefix, kMaxSuggestedPrefix);
  return ones;
}

// Marks the taken host offsets, then looks for the longest free run in one window after another.
// The first window with a long enough run wins, so a longer run in a later window is not
// considered.
base::Result<std::pair<std::string, std::string>> suggestDHCPRange(const std::vector<std::string>& protectedIPv4,
                                                                   const macosnetwork::Snapshot& snapshot) {
  int prefix = NIMBREL_TRY(snapshotPrefixLen(snapshot));
  auto scope = lan::NewScope(snapshot.IPv4, prefix);
  if (!scope) return base::New("当前网络没有可用于自动填写的完整 IPv4 与子网掩码");
  int64_t hosts = static_cast<int64_t>(scope->HostCount());
  // Indexed directly by host offset; two extra slots make 0 and hosts + 1 valid indexes, while the
  // search stays within 1 to hosts.
  std::vector<bool> used(static_cast<size_t>(hosts) + 2, false);
  auto mark = [&](std::string_view text) {
    auto ip = base::ParseIP(text);
    // Texts that are not IPv4, and addresses outside this network, cannot collide with the pool
    // and are skipped without an error.
    if (!ip || !ip->IsV4()) return;
    auto [offset, inside] = scope->Offset(ip);
    if (inside && offset < used.size()) used[offset] = true;
  };
  mark(snapshot.IPv4);
  mark(snapshot.Router);
  for (const std::string& p : protectedIPv4) mark(p);

  // Half the network, at most 32 addresses: 254 hosts need a run of 32, 14 hosts a run of 7.
  int64_t minRun = std::min<int64_t>(hosts / 2, 32);
  const std::pair<int64_t, int64_t> windows[] = {{100, 200}, {20, 240}, {1, hosts}};
  for (auto [lo, hi] : windows) {
    // Clamping fits the windows to small networks. With 14 hosts the first two shrink to offset 14
    // alone, too short for the required 7, so the third, 1 to 14, decides.
    lo = std::clamp<int64_t>(lo, 1, hosts);
    hi = std::clamp<int64_t>(hi, 1, hosts);
    int64_t bestStart = 0, bestLen = 0, runStart = 0, runLen = 0;
    for (int64_t off = lo; off <= hi; ++off) {
      if (used[static_cast<size_t>(off)]) {
        runLen = 0;
        continue;
      }
      if (runLen == 0) runStart = off;
      ++runLen;
      // The strict comparison keeps the earliest of equally long runs. If offset 150 is taken in
      // the first window, 100 to 149 and 151 to 200 both hold 50 addresses, and 100 to 149 is
      // chosen.
      if (runLen > bestLen) {
        bestLen = runLen;
        bestStart = runStart;
      }
    }
    if (bestLen > 0 && bestLen >= minRun) {
      // Both ends belong to the pool, hence the minus one: a free run from 100 to 200 has length
      // 101 and ends at 200, and a run of 253 from offset 1 is cut to 1 to 101.
      int64_t end = bestLen > kMaxPoolSize ? bestStart + kMaxPoolSize - 1 : bestStart + bestLen - 1;
      return std::pair{lan::FormatIPv4(scope->HostAt(bestStart)), lan::FormatIPv4(scope->HostAt(end))};
    }
  }
  return base::Errorf("当前 {} 网络没有足够连续的安全地址可自动生成 DHCP 地址池", scope->String());
}

void handleNetworkDiscovery(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRuntime(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  auto snap = s.discoverNetwork(r.Ctx, r.QueryValue("service"), cfg->Gateway.Interface);
  if (!snap) {
    writeError(w, 422, "network_discovery_failed", snap.error().Message());
    return;
  }
  writeJSON(w, 200, macosnetwork::ToJson(*snap));
}

void handleNetworkInterfaces(Server& s, ResponseWriter& w, Request& r) {
  auto list = s.listInterfaces(r.Ctx);
  if (!list) {
    writeError(w, 422, "network_interfaces_failed", list.error().Message());
    return;
  }
  Json items = Json::array();
  for (const auto& o : *list) items.push_back(macosnetwork::ToJson(o));
  writeJSON(w, 200, Json{{"schema_version", 1}, {"interfaces", std::move(items)}});
}

// Suggests settings without saving anything. Bad input, an unreadable configuration or failed
// discovery gives an error status; a network that does not suit the mode still gives 200, with the
// reasons in "blockers", so the client can show the snapshot beside them.
void handleNetworkDefaults(Server& s, ResponseWriter& w, Request& r) {
  std::string mode(base::TrimSpace(r.QueryValue("mode")));
  if (mode != "same_lan" && mode != "same_wifi_dhcp") {
    writeError(w, 400, "network_defaults_mode_unsupported",
               "automatic network defaults are only available for bypass-router and same-LAN DHCP takeover modes");
    return;
  }
  auto cfg = config::Load(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  auto snap = s.discoverDefault(r.Ctx);
  if (!snap) {
    writeError(w, 422, "network_defaults_discovery_failed", snap.error().Message());
    return;
  }
  std::vector<std::string> warnings, blockers, bypassDNS;
  Json out = Json::object();
  out["schema_version"] = 1;
  out["mode"] = mode;
  out["snapshot"] = macosnetwork::ToJson(*snap);
  out["gateway_ipv4"] = snap->IPv4;
  auto prefix = snapshotPrefixLen(*snap);
  if (prefix) out["lan_prefix_len"] = *prefix;
  else blockers.push_back(prefix.error().Message());
  if (mode == "same_lan") {
    if (snap->IPv4Mode == "dhcp") warnings.push_back("当前 Mac IPv4 由主路由 DHCP 分配；旁路由长期使用时建议在主路由中保留该地址");
  } else {
    bypassDNS = snap->DNS;
    // Without known DNS servers the router's address stands in, if there is one. In mode
    // "same_lan" the list stays empty.
    if (bypassDNS.empty() && !snap->Router.empty()) bypassDNS.push_back(snap->Router);
    auto range = suggestDHCPRange(cfg->DevicePolicy.ProtectedIPv4.items(), *snap);
    if (range) {
      out["dhcp_range_start"] = range->first;
      out["dhcp_range_end"] = range->second;
    } else {
      blockers.push_back(range.error().Message());
    }
    out["bypass_gateway"] = snap->Router;
  }
  out["bypass_dns"] = textList(bypassDNS);
  out["warnings"] = textList(warnings);
  out["blockers"] = textList(blockers);
  writeJSON(w, 200, out);
}

// Moves the recovery record from "prepared" to "mac_static". The stage is saved after the change
// was made, read back and the router answered; a failure before that leaves "prepared" stored, so
// the request can be repeated even if the Mac already has the new address.
void handleApplyStatic(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::Load(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  // Taken before the record is read and held until return, so no other change can slip in between
  // the stage check and the save.
  auto guard = s.store->LockRecovery();
  auto rec = s.store->Recovery();
  if (!rec) {
    writeError(w, 500, "recovery_read_failed", rec.error().Message());
    return;
  }
  if (rec->Stage != "prepared" || !rec->NetworkSnapshot) {
    writeError(w, 409, "recovery_precondition", "prepare a recovery snapshot before setting static IPv4");
    return;
  }
  // The address comes from the configuration; service, interface, mask, router and DNS come from
  // the snapshot saved at preparation, not from the network as it is now.
  const macosnetwork::Snapshot& saved = *rec->NetworkSnapshot;
  macosnetwork::ManualConfig manual{saved.NetworkService, saved.Interface, cfg->Gateway.LANIP, saved.SubnetMask,
                                    saved.Router,         saved.DNS,       true};
  if (base::Status st = s.networkRunner->SetManual(r.Ctx, s.configPath, manual); !st) {
    writeError(w, 502, "set_static_failed", st.error().Message());
    return;
  }
  base::Status verified;
  // A successful SetManual is not taken as proof: the settings are discovered again and compared
  // with the requested ones.
  auto fresh = s.discoverNetwork(r.Ctx, manual.NetworkService, manual.Interface);
  if (!fresh) verified = fresh.error();
  else verified = macosnetwork::VerifyManual(*fresh, manual);
  if (!verified) {
    writeError(w, 502, "static_ipv4_not_applied",
               fmt::format("Mac 仍未使用预期的固定 IPv4 {}。请打开“系统设置 → 网络 → {} → 详细信息 → TCP/IP”，确认“配置 "
                           "IPv4”为“手动”且 IPv4 地址正确，然后重试。检查结果：{}",
                           manual.IPv4, manual.NetworkService, verified.error().Message()));
    return;
  }
  if (base::Status st = s.pingRouter(r.Ctx, saved.Router); !st) {
    writeError(w, 502, "upstream_unreachable", st.error().Message());
    return;
  }
  rec->Stage = "mac_static";
  rec->Required = true;
  if (base::Status st = s.store->SaveRecovery(*rec); !st) {
    writeError(w, 500, "recovery_write_failed", st.error().Message());
    return;
  }
  writeJSON(w, 200, actionResponse(*rec));
}

// Moves the record from "mac_static" to "router_dhcp_disabled_confirmed" once a probe finds no
// DHCP server answering. The recovery lock stays held during the probe.
void handleDHCPProbe(Server& s, ResponseWriter& w, Request& r) {
  auto cfg = config::LoadRecovery(s.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  auto guard = s.store->LockRecovery();
  auto rec = s.store->Recovery();
  if (!rec) {
    writeError(w, 500, "recovery_read_failed", rec.error().Message());
    return;
  }
  if (rec->Stage != "mac_static") {
    writeError(w, 409, "recovery_precondition", "Mac static IPv4 must be applied before probing for router DHCP");
    return;
  }
  // From here on each exit must call finishOperation, including the failed save, or the operation
  // would stay open.
  auto begun = s.beginRequestOperation(w, r, "dhcp-probe");
  if (!begun.ok) return;
  gateway::ReportProgress(begun.ctx, "probing_dhcp");
  auto probe = s.networkRunner->ProbeDHCP(begun.ctx, s.configPath, cfg->Gateway.Interface, kProbeTimeout);
  if (!probe.ok()) {
    s.finishOperation(*begun.op, probe.err);
    writeError(w, 502, "dhcp_probe_failed", probe.err.Message());
    return;
  }
  // Here an empty list is the success case. Any answering server leaves the stage unchanged, so
  // the user can turn it off and probe again.
  if (!probe.value.empty()) {
    base::Error competing = base::Errorf("DHCP server is still answering: {}", joinServers(probe.value));
    s.finishOperation(*begun.op, competing);
    writeError(w, 409, "competing_dhcp", competing.Message());
    return;
  }
  rec->Stage = "router_dhcp_disabled_confirmed";
  rec->Required = true;
  // Saved before the operation is finished as successful, so success is not reported for a stage
  // that was never stored.
  if (base::Status st = s.store->SaveRecovery(*rec); !st) {
    s.finishOperation(*begun.op, st.error());
    writeError(w, 500, "recovery_write_failed", st.error().Message());
    return;
  }
  s.finishOperation(*begun.op, base::Error());
  writeJSON(w, 200, actionResponse(*rec));
}

}  // namespace nimbrel::controlapi
