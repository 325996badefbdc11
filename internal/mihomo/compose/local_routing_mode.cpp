/*
 * Reads and switches the Mac's routing mode through the selections of the generated groups. No
 * mode is stored here: localRoutingSnapshot works it out from the TCP and UDP selections each
 * time. SetLocalRouting checks the request against freshly fetched groups, applies just the
 * selections that differ, then fetches again and judges the result with that same function. A
 * failed selection, a failed second fetch or a mismatch leads to Rollback. The Visible functions
 * return copies of groups, health and providers without the reserved names.
 */
#include "internal/mihomo/compose/local_routing_mode.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/local_routing.h"

namespace nimbrel::mihomo {
namespace {

constexpr std::string_view kWarningNotApplied = "本机流量模式尚未应用；请使用当前配置重载或重启网关。";
constexpr std::string_view kWarningUDPRejected =
    "当前全局出口不支持 UDP；Mac 本机 UDP 将被拒绝，避免静默落回网关规则或直连。";
constexpr std::string_view kWarningInconsistent = "本机 TCP 与 UDP 模式状态不一致；请重新选择规则、全局或直连。";

// Bounds the whole rollback, not each selection, as its calls share one context.
constexpr std::chrono::seconds kRollbackTimeout{3};

// One group's change: SetLocalRouting selects to, and Rollback selects from, so from must be the
// value read before anything was changed.
struct selection {
  std::string group;
  std::string from;
  std::string to;
};

// Puts back what was applied, last first, on a context of its own so that a caller that gave up
// still gets its selections restored. Errors are ignored: there is nothing better to do with them.
void Rollback(const config::Config& cfg, const std::vector<selection>& applied) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kRollbackTimeout);
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    (void)SelectProxyGroup(ctx, cfg, it->group, it->from);
  }
  cancel();
}

}  // namespace

base::Json LocalRoutingSnapshot::ToJson() const {
  base::Json j = base::Json::object();
  j["mode"] = Mode;
  j["available_modes"] = AvailableModes;
  // The group and the warning are left out of the object when absent, not written as null or empty
  // text.
  if (GlobalGroup) j["global_group"] = mihomo::ToJson(*GlobalGroup);
  j["udp_behavior"] = UDPBehavior;
  j["transports"] = Transports;
  j["new_connections_only"] = NewConnectionsOnly;
  j["consistent"] = Consistent;
  if (!Warning.empty()) j["warning"] = Warning;
  return j;
}

// The pointer refers into groups, so it is valid only while that vector lives unchanged. Null
// means no group has the name.
const ProxyGroup* proxyGroupByName(const std::vector<ProxyGroup>& groups, std::string_view name) {
  for (const auto& g : groups) {
    if (g.Name == name) return &g;
  }
  return nullptr;
}

bool proxyGroupHasOption(const ProxyGroup& group, std::string_view name) {
  for (const auto& o : group.Options) {
    if (o == name) return true;
  }
  return false;
}

// A name missing from the list counts as having no UDP support, which makes SetLocalRouting choose
// REJECT.
bool proxySupportsUDP(const std::vector<ProxyHealth>& proxies, std::string_view name) {
  for (const auto& p : proxies) {
    if (p.Name == name) return p.UDP;
  }
  return false;
}

LocalRoutingSnapshot localRoutingSnapshot(const config::Config& cfg, const std::vector<ProxyGroup>& groups) {
  LocalRoutingSnapshot s;
  // "rule" is also what the two inconsistent outcomes below report, so Mode means little unless
  // Consistent is read with it.
  s.Mode = "rule";
  s.AvailableModes = {"rule", "direct"};
  s.UDPBehavior = "rules";
  if (cfg.Transparent.Mode == "tun") s.Transports.push_back("tun");
  s.Transports.push_back("loopback_explicit_proxy");
  s.NewConnectionsOnly = true;

  const ProxyGroup* tcp = proxyGroupByName(groups, kLocalRoutingModeTCPGroup);
  const ProxyGroup* udp = proxyGroupByName(groups, kLocalRoutingModeUDPGroup);
  const ProxyGroup* global = proxyGroupByName(groups, kLocalRoutingGlobalGroup);
  if (global) {
    s.GlobalGroup = *global;
    s.AvailableModes.push_back("global");
  }
  if (!tcp || !udp) {
    s.Warning = std::string(kWarningNotApplied);
  } else if (tcp->Selected == "PASS" && udp->Selected == "PASS") {
    s.Consistent = true;
  } else if (tcp->Selected == "DIRECT" && udp->Selected == "DIRECT") {
    s.Mode = "direct";
    s.UDPBehavior = "direct";
    // Global mode accepts two UDP states. TCP on the global group with UDP on REJECT is consistent
    // but carries a warning, while TCP on DIRECT with UDP on PASS matches no mode and ends in the
    // last branch.
    s.Consistent = true;
  } else if (global && tcp->Selected == kLocalRoutingGlobalGroup &&
             (udp->Selected == kLocalRoutingGlobalGroup || udp->Selected == "REJECT")) {
    s.Mode = "global";
    s.Consistent = true;
    if (udp->Selected == "REJECT") {
      s.UDPBehavior = "reject";
      s.Warning = std::string(kWarningUDPRejected);
    } else {
      s.UDPBehavior = "proxy";
    }
  } else {
    s.Warning = std::string(kWarningInconsistent);
  }
  return s;
}

base::Result<LocalRoutingSnapshot> FetchLocalRouting(const base::Context& ctx, const config::Config& cfg) {
  auto groups = NIMBREL_TRY(FetchProxyGroups(ctx, cfg));
  return localRoutingSnapshot(cfg, groups);
}

base::Result<LocalRoutingSnapshot> SetLocalRouting(const base::Context& ctx, const config::Config& cfg,
                                                   std::string_view mode_text, std::string_view global_text) {
  // Case and outer spaces don't matter for the mode, so " Global " is accepted. The policy name
  // below is only trimmed, because it must equal an option exactly.
  std::string mode = base::ToLowerASCII(base::TrimSpace(mode_text));
  if (mode != "rule" && mode != "global" && mode != "direct") {
    return base::New("local routing mode must be rule, global, or direct");
  }
  auto groups = NIMBREL_TRY(FetchProxyGroups(ctx, cfg));
  const ProxyGroup* tcp = proxyGroupByName(groups, kLocalRoutingModeTCPGroup);
  const ProxyGroup* udp = proxyGroupByName(groups, kLocalRoutingModeUDPGroup);
  const ProxyGroup* global = proxyGroupByName(groups, kLocalRoutingGlobalGroup);
  if (!tcp || !udp) {
    return base::New(
        "local Mac routing groups are not available; reload or restart the gateway with the current Nimbrel "
        "configuration");
  }
  std::string policy(base::TrimSpace(global_text));
  // An empty policy keeps the current global selection. The check that follows applies in every
  // mode, so a policy sent along with "rule" or "direct" must exist too, and it is selected even
  // though that mode doesn't use it.
  if (policy.empty() && global) policy = global->Selected;
  if (!policy.empty() && (!global || !proxyGroupHasOption(*global, policy))) {
    return base::Errorf("global policy {} is not available for local Mac routing", base::Quote(policy));
  }

  std::string tcp_target, udp_target;
  if (mode == "rule") {
    tcp_target = udp_target = "PASS";
  } else if (mode == "direct") {
    tcp_target = udp_target = "DIRECT";
  } else {
    if (!global || policy.empty()) return base::New("global mode requires at least one imported or managed proxy policy");
    tcp_target = std::string(kLocalRoutingGlobalGroup);
    // UDP goes to the global group only on positive evidence. If the health fetch fails, the
    // switch still proceeds, with UDP rejected.
    udp_target = "REJECT";
    auto health = FetchProxyHealth(ctx, cfg);
    if (health.ok() && proxySupportsUDP(health->Proxies, policy)) udp_target = std::string(kLocalRoutingGlobalGroup);
  }
  // Last check before anything is changed, so a refusal up to here leaves the selections as they
  // were.
  if (!proxyGroupHasOption(*tcp, tcp_target) || !proxyGroupHasOption(*udp, udp_target)) {
    return base::New("generated local Mac routing groups do not support the requested mode");
  }

  // The global policy comes first, so that traffic reaching the global group after the mode groups
  // switch already uses the new exit. Going from rule to global with policy B in place of A gives
  // A to B, then TCP from PASS to the global group, then UDP. Groups already on target are
  // skipped, and the list may be empty.
  std::vector<selection> changes;
  if (global && !policy.empty() && policy != global->Selected) changes.push_back({global->Name, global->Selected, policy});
  if (tcp->Selected != tcp_target) changes.push_back({tcp->Name, tcp->Selected, tcp_target});
  if (udp->Selected != udp_target) changes.push_back({udp->Name, udp->Selected, udp_target});

  std::vector<selection> applied;
  for (const auto& c : changes) {
    base::Status st = SelectProxyGroup(ctx, cfg, c.group, c.to);
    if (!st.ok()) {
      Rollback(cfg, applied);
      return base::Wrap(st.error(), fmt::format("select {}", c.group));
    }
    // Recorded only after success, so Rollback restores just the selections that went through.
    applied.push_back(c);
  }
  auto after = FetchProxyGroups(ctx, cfg);
  if (!after.ok()) {
    Rollback(cfg, applied);
    return after.error();
  }
  LocalRoutingSnapshot snapshot = localRoutingSnapshot(cfg, *after);
  // A warning doesn't make this fail: global mode with UDP rejected is returned as success. Any
  // other mode or an inconsistent pair is undone, even though each selection reported success.
  if (snapshot.Consistent && snapshot.Mode == mode) return snapshot;
  Rollback(cfg, applied);
  return base::Errorf("mihomo did not apply local Mac routing mode {} consistently", base::Quote(mode));
}

std::vector<ProxyGroup> VisibleProxyGroups(const std::vector<ProxyGroup>& groups) {
  std::vector<ProxyGroup> out;
  for (const auto& g : groups) {
    if (IsLocalRoutingGroup(g.Name)) continue;
    ProxyGroup v = g;
    v.Options.clear();
    for (const auto& o : g.Options) {
      if (!IsLocalRoutingGroup(o)) v.Options.push_back(o);
    }
    // A group whose current choice is a reserved one stays listed, with an empty selection in
    // place of the hidden name.
    if (IsLocalRoutingGroup(v.Selected)) v.Selected.clear();
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<ProxyHealth> VisibleProxyHealth(const std::vector<ProxyHealth>& proxies) {
  std::vector<ProxyHealth> out;
  for (const auto& p : proxies) {
    if (IsLocalRoutingGroup(p.Name)) continue;
    ProxyHealth v = p;
    if (IsLocalRoutingGroup(v.Selected)) v.Selected.clear();
    out.push_back(std::move(v));
  }
  return out;
}

ProvidersSnapshot VisibleProviders(const ProvidersSnapshot& providers) {
  ProvidersSnapshot out;
  out.RuleProviders = providers.RuleProviders;
  for (const auto& p : providers.ProxyProviders) {
    if (IsLocalRoutingGroup(p.Name)) continue;
    ProxyProvider v = p;
    v.Proxies.clear();
    for (const auto& proxy : p.Proxies) {
      if (!IsLocalRoutingGroup(proxy.Name)) v.Proxies.push_back(proxy);
    }
    // The count is taken again after filtering, so a provider with three proxies, one of them
    // reserved, reports two.
    v.ProxyCount = static_cast<int64_t>(v.Proxies.size());
    out.ProxyProviders.push_back(std::move(v));
  }
  return out;
}

}  // namespace nimbrel::mihomo
