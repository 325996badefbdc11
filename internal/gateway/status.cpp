// The gateway status: one record derived from the runtime state record, the recorded processes, the
// proxy core's REST API, the lease file, pf and the forwarding value. Read-only; no lock, no root.
#include <future>
#include <thread>

#include "internal/base/text.h"
#include "internal/device/leases.h"
#include "internal/gateway/gateway.h"
#include "internal/sysctl/sysctl.h"

namespace nimbrel::gateway {
namespace {

// One outcome of the version request: when err is set, value keeps its default and carries no
// answer. Results travel in this plain form because mihomoRuntimeAnswer needs a starting value
// before the requests finish.
struct versionResult {
  MihomoVersion value;
  Error err;
};
struct tunResult {
  MihomoTUNState value;
  Error err;
};

}  // namespace

// The two halves carry separate errors, so a failed TUN query does not hide a version that did
// arrive, and the reverse. Outside TUN mode the tun half stays at its defaults with no error, so a
// reader must check the mode before it trusts that half.
struct mihomoRuntimeAnswer {
  versionResult version;
  tunResult tun;
};

// Version and TUN state at once in TUN mode (each request bounded by its client's own 2 s), the
// version alone otherwise.
static mihomoRuntimeAnswer fetchMihomoRuntime(const Context& ctx, const config::Config& cfg) {
  mihomoRuntimeAnswer a;
  // A local copy of the request functions, which both threads then capture by value, so the two
  // requests go through the same set.
  const mihomoRuntimeClient client = mihomoRuntime;
  if (!cfg.Transparent.TUNEnabled()) {
    Result<MihomoVersion> v = client.fetchVersion(ctx, cfg);
    if (v.ok()) a.version.value = *v; else a.version.err = v.error();
    return a;
  }
  // One heap copy of the configuration serves both threads; the captured pointers keep it alive
  // until the last one finishes.
  auto shared = std::make_shared<const config::Config>(cfg);
  std::future<versionResult> vf = std::async(std::launch::async, [ctx, shared, client] {
    Result<MihomoVersion> v = client.fetchVersion(ctx, *shared);
    return v.ok() ? versionResult{*v, {}} : versionResult{{}, v.error()};
  });
  std::future<tunResult> tf = std::async(std::launch::async, [ctx, shared, client] {
    Result<MihomoTUNState> t = client.fetchTUNState(ctx, *shared);
    return t.ok() ? tunResult{*t, {}} : tunResult{{}, t.error()};
  });
  // Both answers are awaited before returning. Two requests that each run into their 2 s bound
  // cost about 2 s together, not 4.
  a.version = vf.get();
  a.tun = tf.get();
  return a;
}

// Maps words already settled by Status to one verdict, with no system access. "interrupted" is
// tested first because such a record arrives with gateway "degraded", which would otherwise fall
// through to "failed".
std::string deriveIPv4Takeover(std::string_view gateway, std::string_view runtimeState, std::string_view pf,
                               std::string_view forwarding) {
  if (runtimeState == "interrupted") return "interrupted";
  if (gateway == "stopped") return "stopped";
  // The three conditions hold together or the verdict is "failed": a running gateway with a loaded
  // anchor but forwarding "disabled" or "unknown" does not take traffic over. Past this test, an
  // anchor shown as "unloaded" fails as well.
  if (gateway == "running" && runtimeState == "active" && forwarding == "enabled") {
    if (pf == "loaded") return "ready";
    if (pf == "loaded_recorded") return "ready_recorded";
  }
  return "failed";
}

// The IPv6 counterpart, which also weighs what was requested. The order of the tests matters:
// "off" with a disabled packet path stays "disabled" even after a reboot, while "auto" in the same
// situation gives "interrupted".
std::string deriveIPv6Takeover(std::string_view gateway, std::string_view runtimeState, std::string_view requested,
                               std::string_view packet, std::string_view reason) {
  const bool packetMode = requested == "auto" || requested == "always";
  if (requested == "off" && packet == "disabled") return "disabled";
  if (runtimeState == "interrupted") return "interrupted";
  if (gateway == "stopped" && packetMode) return "stopped";
  if (gateway == "running" && runtimeState == "active" && packetMode && packet != "disabled") {
    if (packet == "ready") return "ready";
    // A missing native IPv6 is a normal wait under "auto" alone. With "always", the same packet
    // state and reason give "failed", as does "auto" with a different reason.
    if (requested == "auto" && packet == "stopped" && reason == "native_ipv6_unavailable") return "waiting";
  }
  return "failed";
}

Result<GatewayStatus> Manager::Status(const Context& ctx) const {
  GatewayStatus st;
  // An unreadable record ends the status with an error, whereas an absent one comes back with
  // found false and is reported as stopped. The boot lookup further down is the other step that
  // can fail the whole call; the remaining checks put their errors into the record.
  runtime::LoadedState loaded = NIMBREL_TRY(runtime::LoadState(paths.StateFile));
  const runtime::State& state = loaded.state;
  // Declared before the futures that use it by reference. A future from std::async waits for its
  // task when destroyed, and locals go in reverse order, so even an early error return lets the
  // tasks end while d still exists.
  gatewayDeps d = gatewayDepsRecord();
  // The forwarding value is read by a child program too; it runs while the rest is gathered.
  std::future<Result<std::string>> forwarding =
      std::async(std::launch::async, [&d] { return d.newSysctl()->Current(); });

  device::Leases leases = device::LoadLeases(paths.LeaseFile);
  // Clients that were parsed count even when the read reported an error; DevicesError then tells
  // Format that the number may be too low.
  st.ClientCount = static_cast<int64_t>(leases.clients.size());
  if (leases.error) st.DevicesError = "read DHCP leases: " + leases.error.Message();

  // Starting values taken from the configuration. They stand unless the active branch below learns
  // something better, so a stopped or interrupted gateway keeps "stopped" or "disabled" here.
  st.TUN = cfg.Transparent.TUNEnabled() ? "stopped" : "disabled";
  st.IPv6Packet = cfg.Transparent.TUNIPv6 == "off" ? "disabled" : "stopped";
  st.DNSIPv6 = cfg.DNS.IPv6;
  st.TUNIPv6Requested = cfg.Transparent.TUNIPv6;

  if (!loaded.found) {
    st.Gateway = "stopped";
    st.RuntimeState = "none";
    st.DHCP = "stopped";
    st.Mihomo = "stopped";
    st.PFAnchor = "unloaded";
    st.NativeIPv6Available = false;
    st.IPv6Reason = "stopped";
  } else {
    // With a record present, what the start recorded replaces the configured values, since the
    // configuration may have been edited since.
    st.DNSIPv6 = state.DNSIPv6;
    st.TUNIPv6Requested = state.TUNIPv6Requested;
    st.NativeIPv6Available = state.NativeIPv6Available;
    st.IPv6Reason = state.IPv6Reason;
    // Must come before the process checks: after a reboot the recorded pids may belong to
    // unrelated programs, and pf rules loaded earlier are gone. Another boot session therefore
    // skips those checks altogether.
    runtime::BootSession boot = NIMBREL_TRY_WRAP(currentBoot(d), "determine current boot session");
    if (!state.BelongsToBoot(boot)) {
      st.Gateway = "degraded";
      st.RuntimeState = "interrupted";
      st.DHCP = "stopped";
      st.Mihomo = "stopped";
      st.PFAnchor = "unloaded";
    } else {
      st.RuntimeState = "active";
      config::Config applied = appliedConfigFromState(cfg, state);
      // Each check below waits on a child program (the process fingerprints, pfctl) or on the core's
      // API; they run side by side, so a status read takes as long as the slowest one, not the sum.
      std::future<std::pair<bool, mihomoRuntimeAnswer>> core = std::async(std::launch::async, [&] {
        Ptr<mihomoService> mihomo = d.newMihomo(applied, runtime::NewPaths(applied));
        bool up = trackedProcessRunning(d, static_cast<int>(state.PIDMihomo), state.MihomoProcessFingerprint,
                                        [&](int pid) { return mihomo->Running(pid); });
        // The API is queried only once the recorded process is confirmed, so an answer from some
        // other program on that address cannot be taken for the core's.
        return std::pair{up, up ? fetchMihomoRuntime(ctx, applied) : mihomoRuntimeAnswer{}};
      });
      std::future<bool> broker;
      // Without a recorded packet service the future stays invalid. IPv6Packet then keeps its
      // starting value and does not count against the gateway's health.
      if (state.IPv6PacketEffective) {
        broker = std::async(std::launch::async, [&] {
          // Status is const, so the applied configuration and its paths go into a copy of the
          // manager, and the service is built from that copy.
          Manager am = *this;
          am.cfg = applied;
          am.paths = runtime::NewPaths(applied);
          Ptr<ipv6PacketService> service = am.ipv6Packet(d);
          return trackedProcessRunning(d, static_cast<int>(state.PIDIPv6Packet), state.IPv6PacketFingerprint,
                                       [&](int pid) { return service->Running(pid); });
        });
      }
      std::future<Result<bool>> anchor;
      // An anchor the start did not record as loaded is reported "unloaded" without running pfctl.
      if (state.PFAnchorLoaded) {
        anchor = std::async(std::launch::async, [&] {
          Result<bool> l = d.newPF(cfg, paths)->Loaded();
          // pfctl needs root, and the control service runs as the user: it asks the root helper.
          if (!l.ok() && d.privilegedPFLoaded) l = d.privilegedPFLoaded(ctx, cfg);
          return l;
        });
      }
      // A failed lookup counts as alive: an unfingerprinted process stays on the list until it is
      // known to be gone.
      st.UnverifiedProcesses = unverifiedProcesses(state, [&](int pid) {
        Result<bool> alive = processMatches(d, pid, "");
        return !alive.ok() || *alive;
      });
      Ptr<dhcpService> dhcp = d.newDHCP(cfg, paths);
      // Runs on the calling thread while the other checks proceed on theirs.
      bool dnsmasqUp = trackedProcessRunning(d, static_cast<int>(state.PIDDNSMasq), state.DNSMasqProcessFingerprint,
                                             [&](int pid) { return dhcp->Running(pid); });

      auto [coreUp, a] = core.get();
      if (!coreUp) {
        st.Mihomo = "stopped";
      } else {
        if (a.version.err) {
          // The process check already proved the core is up, so a failed version request costs the
          // version text and not the "running" state.
          st.Mihomo = "running";
          st.MihomoError = a.version.err.Message();
        } else {
          st.Mihomo = a.version.value.Version.empty() ? "running" : "running (" + a.version.value.Version + ")";
        }
        if (cfg.Transparent.TUNEnabled()) {
          if (a.tun.err) {
            st.TUN = "unknown";
            st.TUNError = a.tun.err.Message();
          } else if (a.tun.value.Enabled) {
            st.TUN = "ready";
            st.TUNInterface = a.tun.value.Device;
          } else {
            st.TUN = "failed";
            st.TUNInterface = a.tun.value.Device;
            st.TUNError = "mihomo runtime config reports TUN disabled";
          }
        }
      }
      bool packetHealthy = true;
      if (broker.valid()) {
        bool up = broker.get();
        st.IPv6Packet = up ? "ready" : "failed";
        packetHealthy = up;
      }
      st.DHCP = dnsmasqUp ? "running" : "stopped";
      // "unknown" passes as healthy because the core is up and merely did not answer about TUN;
      // one slow reply must not turn the gateway "degraded". A definite "failed" does.
      bool tunHealthy = !cfg.Transparent.TUNEnabled() || st.TUN == "ready" || st.TUN == "unknown";
      // The pf anchor and forwarding are left out here. Their loss shows in IPv4Takeover: gateway
      // "running" with anchor "unloaded" gives "failed".
      st.Gateway = dnsmasqUp && coreUp && tunHealthy && packetHealthy ? "running" : "degraded";
      if (anchor.valid()) {
        Result<bool> l = anchor.get();
        // Nobody could check: the anchor is shown as the gateway recorded it, and marked so, since
        // a plain "loaded" would claim a check that was not made.
        st.PFAnchor = !l.ok() ? "loaded_recorded" : (*l ? "loaded" : "unloaded");
      } else {
        st.PFAnchor = "unloaded";
      }
    }
  }

  Result<std::string> fwd = forwarding.get();
  // A failed read becomes "unknown", which is not "enabled", so IPv4Takeover cannot be "ready"
  // without a known forwarding value.
  st.Forwarding = fwd.ok() ? sysctl::FormatForwarding(base::TrimSpace(*fwd)) : "unknown";
  // Both verdicts are computed from the finished fields, so they have to follow everything that
  // sets those fields.
  st.IPv4Takeover = deriveIPv4Takeover(st.Gateway, st.RuntimeState, st.PFAnchor, st.Forwarding);
  st.IPv6Takeover = deriveIPv6Takeover(st.Gateway, st.RuntimeState, st.TUNIPv6Requested, st.IPv6Packet, st.IPv6Reason);
  if (!loaded.found) {
    st.MacTUNIPv6 = "stopped";
  } else if (st.RuntimeState == "interrupted") {
    st.MacTUNIPv6 = "interrupted";
  } else {
    // Repeats the TUN word, hence its place after the core's answer is folded in: a TUN that is
    // "unknown" makes this "unknown" too.
    st.MacTUNIPv6 = state.MacTUNIPv6 ? st.TUN : "disabled";
  }
  if (!loaded.found) {
    st.MacSystemDNS = "stopped";
  } else if (!state.LocalSystemDNS) {
    // Tested ahead of "interrupted": system DNS that the start did not take over has nothing to be
    // interrupted.
    st.MacSystemDNS = "unmanaged";
  } else if (st.RuntimeState == "interrupted") {
    st.MacSystemDNS = "interrupted";
  } else {
    // Reports the check made at start time, not a fresh look at the system's DNS settings.
    st.MacSystemDNS = base::IsZeroTime(state.LocalSystemDNS->VerifiedAt) ? "unverified" : "applied_at_start";
  }
  st.Interface = cfg.Gateway.Interface;
  st.LANIP = cfg.Gateway.LANIP;
  st.DHCPEnabled = cfg.DHCP.Enabled;
  return st;
}

// The text for an operator. The two takeover verdicts, NativeIPv6Available and MihomoError do not
// appear here; they are found in ToJson.
std::string Status::Format() const {
  // Values come from a configuration loaded without validation, the core and the system: a control
  // character in one of them is shown escaped, never sent to the terminal.
  auto q = [](const std::string& s) { return base::QuoteUnprintable(s); };
  // The parts are quoted one by one, so the brackets and colon added here stay outside the quotes.
  std::string tun = q(TUN);
  if (!TUNInterface.empty()) tun += " (" + q(TUNInterface) + ")";
  if (!TUNError.empty()) tun += ": " + q(TUNError);
  std::string clients = std::to_string(ClientCount);
  // With a read error, 3 parsed clients print as "3 (incomplete)", and 0 prints as "unavailable",
  // because a plain 0 would claim that nobody is connected.
  if (!DevicesError.empty()) clients = ClientCount > 0 ? fmt::format("{} (incomplete)", ClientCount) : "unavailable";
  std::string out;
  out += "Gateway: " + q(Gateway) + "\n";
  out += "Runtime state: " + q(RuntimeState) + "\n";
  out += "Interface: " + q(Interface) + "\n";
  out += "LAN IP: " + q(LANIP) + "\n";
  out += std::string(DHCPEnabled ? "DHCP" : "DNS") + ": " + q(DHCP) + "\n";
  out += "mihomo: " + q(Mihomo) + "\n";
  out += "TUN: " + tun + "\n";
  out += fmt::format("IPv6 DNS queries: {}\n", DNSIPv6);
  out += "Mac IPv6 TUN: " + q(MacTUNIPv6) + "\n";
  out += "Mac system DNS: " + q(MacSystemDNS) + "\n";
  out += fmt::format("IPv6 packet path: requested={} state={} ({})\n", q(TUNIPv6Requested), q(IPv6Packet),
                     q(IPv6Reason));
  out += "pf anchor: " + q(PFAnchor) + "\n";
  out += "IP forwarding: " + q(Forwarding) + "\n";
  out += "Clients: " + clients + "\n";
  if (!DevicesError.empty()) out += "Devices warning: " + q(DevicesError) + "\n";
  if (!UnverifiedProcesses.empty()) {
    std::string list;
    for (const std::string& p : UnverifiedProcesses) list += (list.empty() ? "" : ", ") + q(p);
    out += "Unverified processes (no recorded fingerprint; not signalled by stop): " + list + "\n";
  }
  return out;
}

// Values go out unescaped by this method, unlike in Format. Optional texts and the unverified list
// are left out when empty, so a consumer must treat those keys as possibly absent; the others are
// present even when their value is empty.
base::Json Status::ToJson() const {
  base::Json j = base::Json::object();
  j["gateway"] = Gateway;
  if (!RuntimeState.empty()) j["runtime_state"] = RuntimeState;
  j["interface"] = Interface;
  j["lan_ip"] = LANIP;
  j["dhcp"] = DHCP;
  j["dhcp_enabled"] = DHCPEnabled;
  j["mihomo"] = Mihomo;
  if (!MihomoError.empty()) j["mihomo_error"] = MihomoError;
  j["tun"] = TUN;
  if (!TUNInterface.empty()) j["tun_interface"] = TUNInterface;
  if (!TUNError.empty()) j["tun_error"] = TUNError;
  j["pf_anchor"] = PFAnchor;
  j["forwarding"] = Forwarding;
  j["ipv4_takeover"] = IPv4Takeover;
  j["ipv6_takeover"] = IPv6Takeover;
  j["client_count"] = ClientCount;
  if (!DevicesError.empty()) j["devices_error"] = DevicesError;
  j["dns_ipv6"] = DNSIPv6;
  j["mac_tun_ipv6"] = MacTUNIPv6;
  j["mac_system_dns"] = MacSystemDNS;
  j["tun_ipv6_requested"] = TUNIPv6Requested;
  j["ipv6_packet"] = IPv6Packet;
  j["native_ipv6_available"] = NativeIPv6Available;
  j["ipv6_reason"] = IPv6Reason;
  if (!UnverifiedProcesses.empty()) j["unverified_processes"] = UnverifiedProcesses;
  return j;
}

}  // namespace nimbrel::gateway
