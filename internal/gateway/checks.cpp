// The start's checks: the IPv6 mode, the preflight of services, interfaces and the LAN address, and
// the probe for devices already answering at reserved addresses.
#include <algorithm>
#include <thread>

#include "internal/base/netif.h"
#include "internal/base/text.h"
#include "internal/device/bundle.h"
#include "internal/dhcp/leases.h"
#include "internal/gateway/gateway.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/process/command.h"

namespace nimbrel::gateway {

// Decides whether the IPv6 packet path runs and records why. Besides returning the resolution it
// may rewrite cfg.Transparent.TUNIPv6, and preflight reads that field to decide whether to check
// the packet broker. It therefore has to run before preflight: an "auto" left unresolved there
// would count as on.
ipv6Resolution Manager::resolveIPv6(const gatewayDeps& d) {
  ipv6Resolution r;
  r.Requested = cfg.Transparent.TUNIPv6;
  // Leaving here keeps the host from being asked at all, so a disabled mode cannot be delayed or
  // disturbed by detection.
  if (r.Requested != "auto" && r.Requested != "always") {
    r.Reason = "disabled";
    return r;
  }
  Result<bool> native = ipv6Host(d)->NativeAvailable();
  if (r.Requested == "auto") {
    if (native.ok() && *native) {
      r.NativeAvailable = true;
      r.Effective = true;
      r.Reason = "native_ipv6_available";
      return r;
    }
    // A failed detection counts as no native IPv6 and does not stop the start. The error survives
    // only in the reason, for example "native_detection_failed: netstat failed".
    r.Reason = native.ok() ? "native_ipv6_unavailable" : "native_detection_failed: " + native.error().Message();
    // Turns "auto" into a firm "off" in the manager's own config, so later readers of the mode
    // need not repeat the detection.
    cfg.Transparent.TUNIPv6 = "off";
    return r;
  }
  // With "always" the path is on whatever the host answered; detection only fills in
  // NativeAvailable or adds its error to the reason.
  r.Effective = true;
  r.Reason = "forced_userspace_packet_path";
  if (native.ok()) {
    r.NativeAvailable = *native;
  } else {
    r.Reason += "; native_detection_failed: " + native.error().Message();
  }
  return r;
}

// Stops at the first failure, so the order decides which message the user sees: the services, then
// the packet broker, the interface names, their existence, and last the LAN address.
base::Status Manager::preflight(const dhcpService& dhcp, const mihomoService& mihomo, const pfService& pf,
                                const sysctlService& sysctl, const gatewayDeps& d) const {
  NIMBREL_TRY(dhcp.Check());
  NIMBREL_TRY(mihomo.Check());
  NIMBREL_TRY(pf.Check());
  NIMBREL_TRY(sysctl.Check());
  if (cfg.Transparent.TUNIPv6 != "off") {
    NIMBREL_TRY_WRAP(ipv6Packet(d)->Check(), "IPv6 packet broker");
  }
  // The trimmed names serve this comparison only, so " en1 " and "en1" count as the same
  // interface. The lookups further down use the configured text unchanged.
  std::string_view gw = base::TrimSpace(cfg.Gateway.Interface);
  std::string_view up = base::TrimSpace(cfg.Gateway.UpstreamInterface);
  // The two layouts have opposite rules: a same-LAN gateway works on one interface, and the others
  // need two different ones.
  if (cfg.Gateway.SameLAN()) {
    if (gw != up) return base::Errorf("gateway.mode {} requires gateway and upstream interfaces to match", cfg.Gateway.Mode);
  } else if (gw == up) {
    return base::New("gateway and upstream interfaces must differ");
  }
  NIMBREL_TRY_WRAP(d.interfaceByName(cfg.Gateway.Interface), "interface " + cfg.Gateway.Interface);
  NIMBREL_TRY_WRAP(d.interfaceByName(cfg.Gateway.UpstreamInterface), "upstream interface " + cfg.Gateway.UpstreamInterface);
  return checkLANIP(d);
}

bool addrHasIPv4(std::string_view address, const base::IP& target) {
  std::optional<base::IP> ip;
  if (address.find('/') != std::string_view::npos) {
    std::optional<base::IPNet> net = base::ParseCIDR(address);
    if (net) ip = net->ip;
  } else {
    ip = base::ParseIP(address);
  }
  if (!ip || !ip->IsV4()) return false;
  return ip->To4() == target.To4();
}

// Requires the LAN address to be on the gateway interface already; nothing here assigns it. The
// first match hands over to the duplicate check, whose answer becomes the result.
base::Status Manager::checkLANIP(const gatewayDeps& d) const {
  std::optional<base::IP> target = base::ParseIP(cfg.Gateway.LANIP);
  if (!target || !target->IsV4()) return base::Errorf("gateway LAN IP {} is not IPv4", cfg.Gateway.LANIP);
  base::NetInterface iface = NIMBREL_TRY(d.interfaceByName(cfg.Gateway.Interface));
  std::vector<std::string> addrs = NIMBREL_TRY(d.interfaceAddrs(iface));
  for (const std::string& a : addrs) {
    if (addrHasIPv4(a, *target)) return checkLANIPConflicts(*target, iface.name, d);
  }
  return base::Errorf("LAN IP {} is not configured on interface {}", cfg.Gateway.LANIP, cfg.Gateway.Interface);
}

// Looks for the same address on the other interfaces. One whose addresses cannot be read fails the
// check instead of being skipped, because a duplicate there would go unnoticed.
base::Status Manager::checkLANIPConflicts(const base::IP& target, const std::string& gatewayIface,
                                          const gatewayDeps& d) const {
  std::vector<base::NetInterface> all = NIMBREL_TRY(d.interfaces ? d.interfaces() : systemInterfaces());
  for (const base::NetInterface& iface : all) {
    if (iface.name == gatewayIface) continue;
    std::vector<std::string> addrs = NIMBREL_TRY_WRAP(d.interfaceAddrs(iface), "interface " + iface.name + " addresses");
    for (const std::string& a : addrs) {
      if (addrHasIPv4(a, target)) {
        return base::Errorf(
            "LAN IP {} is also configured on interface {}; remove the duplicate address before starting the gateway",
            cfg.Gateway.LANIP, iface.name);
      }
    }
  }
  return {};
}

base::Status Manager::checkReservationConflicts(const gatewayDeps& d) const {
  // The address is handed to the probe only when this gateway serves DHCP on the shared Wi-Fi and
  // a policy bundle is attached; otherwise the check passes without touching the network.
  if (cfg.Gateway.Mode != "same_wifi_dhcp" || !cfg.DevicePolicy.Bundle) return {};
  auto probe = d.probeReservationIP ? d.probeReservationIP : probeReservationIPConflict;
  const auto& reservations = cfg.DevicePolicy.Bundle->Compiled.Reservations;
  const size_t n = reservations.size();
  if (n == 0) return {};
  // Sized before the threads start and never resized, so workers can write to different elements
  // without holding the lock.
  std::vector<base::Status> results(n);
  // Indexes are handed out one at a time, like an unbuffered queue: at most four probes at once, and
  // every result lands in its own slot so the answer follows reservation order, not finishing order.
  std::mutex mu;
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        // The lock covers just the taking of an index. Holding it during the probe would make the
        // probes run one after another.
        std::lock_guard lk(mu);
        if (next >= n) return;
        i = next++;
      }
      results[i] = probe(reservations[i].IPv4, reservations[i].MAC);
    }
  };
  std::vector<std::thread> workers;
  // Ten reservations get four workers, two get two.
  for (size_t w = 0; w < std::min<size_t>(n, 4); ++w) workers.emplace_back(worker);
  // The workers refer to locals of this function, so they must have ended before the results are
  // read or the function returns.
  for (std::thread& t : workers) t.join();
  for (const base::Status& r : results) {
    if (!r.ok()) return r;
  }
  return {};
}

// Takes the word after "at" in arp's output and returns it in the canonical form, so
// "a:bb:cc:dd:ee:f" gives "0a:bb:cc:dd:ee:0f". The result is empty when there is no entry, when
// the word is "(incomplete)", or when the address is not six bytes long.
std::string arpObservedMAC(std::string_view output) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i]))) ++i;
    size_t j = i;
    while (j < output.size() && !std::isspace(static_cast<unsigned char>(output[j]))) ++j;
    if (j > i) words.push_back(output.substr(i, j - i));
    i = j;
  }
  // Comparing k + 1 with the size keeps an output that ends in "at" from being read past its end,
  // and also holds for no words at all.
  for (size_t k = 0; k + 1 < words.size(); ++k) {
    if (words[k] == "at") {
      std::vector<uint8_t> hw;
      if (!macosnetwork::ParseARPHardwareAddr(words[k + 1], &hw) || hw.size() != 6) return {};
      return base::FormatHardwareAddr(hw);
    }
  }
  return {};
}

// Reports a conflict only when a different MAC was positively seen at the address. A failed arp,
// no usable entry or an expected MAC that cannot be compared all pass, so a silent network does
// not block the start.
base::Status probeReservationIPConflict(const std::string& ip, const std::string& expectedMAC) {
  // The ping only fills the ARP table; its outcome does not matter. Both commands run with the
  // standard limit so that a hung tool cannot hold the lifecycle lock.
  (void)process::RunTimeout(process::kDefaultLimit, "/sbin/ping", {"-c", "1", "-W", "1000", ip});
  Result<std::string> out = process::OutputTimeout(process::kDefaultLimit, "/usr/sbin/arp", {"-n", ip});
  if (!out.ok()) return {};
  std::string observed = arpObservedMAC(*out);
  if (observed.empty()) return {};
  std::string expected = dhcp::canonicalMAC(expectedMAC);
  // Six two-digit groups and five separators make 17 characters; any other length means there is
  // no full MAC to compare with.
  if (expected.size() != 17) return {};
  if (observed == expected) return {};
  std::string text = "reserved IPv4 " + ip + " is already present at MAC " + observed + "; expected " + expected;
  // The payload carries the three values as fields, so a caller can use them without parsing the
  // message.
  return base::WithPayload(text, reservationConflictError{.ip = ip, .observedMAC = observed, .expectedMAC = expected});
}

}  // namespace nimbrel::gateway
