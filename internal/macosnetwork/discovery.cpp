/*
 * Turns the text printed by networksetup, netstat and arp into service, interface and neighbour
 * records, and converts those records to and from JSON. The parsers work on text alone; the
 * functions that take a context run a command, pass its output to a parser and add what
 * `interfaceTable` knows. The longest path is Discover, which settles the service, checks that it
 * owns the interface, reads its IPv4 settings and DNS, and then judges the IPv6 default routes
 * against the interface's own addresses. A failed service list or IPv4 read ends that path with an
 * error, while a failed DNS or route read only leaves default values.
 */
#include "internal/macosnetwork/discovery.h"

#include <algorithm>
#include <set>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/command.h"
#include "internal/macosnetwork/json_fields.h"
#include "internal/macosnetwork/routes.h"

namespace nimbrel::macosnetwork {
namespace {

using base::Error;
using base::Errorf;
using base::Json;
using base::Quote;
using base::Result;
using base::TrimSpace;
using detail::BoolField;
using detail::StringField;
using detail::StringListField;

// Cuts at the first "/" and then at the first "%"; the remaining text parsed as an address.
std::optional<base::IP> ParseCut(std::string_view text) {
  // `fe80::1%en0/64` becomes `fe80::1%en0` and then `fe80::1`. Text with neither mark is parsed
  // whole.
  if (size_t slash = text.find('/'); slash != std::string_view::npos) text = text.substr(0, slash);
  if (size_t pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  return base::ParseIP(text);
}

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call this only when HexDigit(c) holds: any other character falls through to the upper-case
// branch and yields a meaningless value.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

Result<std::string> ServiceList(const base::Context& ctx) {
  return runCommand(ctx, kNetworksetup, {"-listnetworkserviceorder"});
}

}  // namespace

// The third or fifth character picks the notation, and the length then fixes the number of bytes.
// `out` may be null, and is written only on success, so a failed call leaves the caller's value
// alone.
bool ParseMAC(std::string_view s, std::vector<uint8_t>* out) {
  std::vector<uint8_t> hw;
  // The shortest accepted form is six bytes as `xxxx.xxxx.xxxx`, 14 characters. This check also
  // keeps the reads of s[2] and s[4] in range.
  if (s.size() < 14) return false;
  if (s[2] == ':' || s[2] == '-') {
    // n two-digit groups with n - 1 separators take 3n - 1 characters: 17 characters give 18 / 3 =
    // 6 bytes.
    if ((s.size() + 1) % 3 != 0) return false;
    size_t n = (s.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0, x = 0; i < n; ++i, x += 3) {
      if (!HexDigit(s[x]) || !HexDigit(s[x + 1])) return false;
      hw.push_back(static_cast<uint8_t>(HexValue(s[x]) << 4 | HexValue(s[x + 1])));
      // Every separator must equal the first, so mixing ':' and '-' fails. The last group has no
      // separator, and the test on i keeps s[x + 2] from reading past the end.
      if (i + 1 < n && s[x + 2] != s[2]) return false;
    }
  } else if (s[4] == '.') {
    // Four-digit groups take 5g - 1 characters for g groups, each holding two bytes: 14 characters
    // give 2 * 15 / 5 = 6 bytes.
    if ((s.size() + 1) % 5 != 0) return false;
    size_t n = 2 * (s.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      for (size_t k = 0; k < 4; ++k)
        if (!HexDigit(s[x + k])) return false;
      hw.push_back(static_cast<uint8_t>(HexValue(s[x]) << 4 | HexValue(s[x + 1])));
      hw.push_back(static_cast<uint8_t>(HexValue(s[x + 2]) << 4 | HexValue(s[x + 3])));
      if (i + 2 < n && s[x + 4] != '.') return false;
    }
  } else {
    return false;
  }
  if (out) *out = std::move(hw);
  return true;
}

bool ParseARPHardwareAddr(std::string_view s, std::vector<uint8_t>* out) {
  // Dashes, dots and the 8 and 20 byte lengths are accepted only through this call. The loop below
  // takes colon groups alone, and exactly six of them.
  if (ParseMAC(s, out)) return true;
  std::vector<uint8_t> hw;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    std::string_view group = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty group, from `::` or a colon at either end, is refused here, and so is a group of
    // three digits.
    if (group.empty() || group.size() > 2 || !HexDigit(group[0]) || (group.size() == 2 && !HexDigit(group[1]))) return false;
    // A single digit is the whole byte: `8` gives 0x08, while `7e` gives 0x7e.
    hw.push_back(group.size() == 1 ? HexValue(group[0]) : static_cast<uint8_t>(HexValue(group[0]) << 4 | HexValue(group[1])));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hw.size() != 6) return false;
  if (out) *out = std::move(hw);
  return true;
}

bool isNetworkDevice(std::string_view device) {
  size_t letters = 0;
  while (letters < device.size() && device[letters] >= 'a' && device[letters] <= 'z') ++letters;
  // There must be at least one lower-case letter and at least one digit: `en` and `0` both fail.
  // An empty name stops here too, with letters at 0.
  if (letters == 0 || letters == device.size()) return false;
  return std::all_of(device.begin() + letters, device.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pairs each header line with the line right after it, which names the device. Services without a
// device are left out, so a name missing from the result may still exist on the Mac.
std::map<std::string, ListedService> parseServiceList(std::string_view output) {
  std::map<std::string, ListedService> services;
  std::vector<std::string_view> lines;
  // Blank lines are kept, because the device is looked for at exactly index i + 1.
  for (size_t start = 0;;) {
    size_t nl = output.find('\n', start);
    lines.push_back(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = TrimSpace(lines[i]);
    if (!trimmed.starts_with("(")) continue;
    // Device lines also start with "(", but one whose only ")" is its last character has no ") "
    // and is passed over. For `(1) Wi-Fi` close is 2, so the name starts at index 4.
    size_t close = trimmed.find(") ");
    if (close == std::string_view::npos) continue;
    std::string name(trimmed.substr(close + 2));
    bool enabled = trimmed.substr(0, close + 1) != "(*)";
    if (i + 1 >= lines.size()) continue;
    std::string_view next = TrimSpace(lines[i + 1]);
    size_t dev = next.find("Device: ");
    // A header without a device line after it ends the whole parse. Services found so far are
    // returned, later ones are not read.
    if (dev == std::string_view::npos) return services;
    std::string_view device = TrimSpace(next.substr(dev + 8));
    // `Device: en0)` leaves `en0`. `Device: )` leaves nothing, and the service is then not
    // recorded.
    if (device.ends_with(")")) device.remove_suffix(1);
    if (!device.empty()) services[name] = {std::string(device), enabled};
  }
  return services;
}

// The parsed list is a temporary that lives as long as the loop, so its device strings can be
// moved out.
std::map<std::string, std::string> parseServiceOrder(std::string_view output) {
  std::map<std::string, std::string> out;
  for (auto& [name, listed] : parseServiceList(output)) out.emplace(name, std::move(listed.Device));
  return out;
}

// The name is matched exactly, without trimming, and disabled services are found as well.
std::string parseServiceInterface(std::string_view output, std::string_view service) {
  auto services = parseServiceOrder(output);
  auto it = services.find(std::string(service));
  return it == services.end() ? std::string() : it->second;
}

std::vector<InterfaceOption> interfaceOptions(const std::map<std::string, ListedService>& services) {
  std::vector<InterfaceOption> out;
  for (const auto& [service, listed] : services) {
    if (base::IsBlank(service) || !listed.Enabled || !isNetworkDevice(base::TrimSpace(listed.Device))) continue;
    // The link-local address stays empty here, since it needs the interface table; ListInterfaces
    // fills it in.
    out.push_back({listed.Device, service, ""});
  }
  // The input is ordered by service name, so it is sorted again by interface, with the service
  // name deciding between services on one device. The comparison is by characters: `en10` comes
  // before `en2`.
  std::sort(out.begin(), out.end(), [](const InterfaceOption& a, const InterfaceOption& b) {
    return a.Interface != b.Interface ? a.Interface < b.Interface : a.NetworkService < b.NetworkService;
  });
  return out;
}

std::string firstLinkLocalIPv6(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    auto ip = ParseCut(a);
    // The first match in list order wins, not the lowest address. The IPv4 test keeps 169.254
    // addresses out, and the result carries neither zone nor prefix length.
    if (ip && !ip->IsV4() && ip->IsLinkLocalUnicast()) return ip->String();
  }
  return "";
}

Snapshot parseNetworkInfo(std::string_view output) {
  Snapshot s;
  for (const std::string& line : base::SplitLines(output)) {
    std::string_view t = TrimSpace(line);
    if (t == "DHCP Configuration") s.IPv4Mode = "dhcp";
    if (t == "Manual Configuration") s.IPv4Mode = "manual";
    // Only the first colon splits the line, so a value may contain colons itself, as in `Wi-Fi ID:
    // a0:b1:c2:d3:e4:f5`.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = TrimSpace(std::string_view(line).substr(0, colon));
    std::string value(TrimSpace(std::string_view(line).substr(colon + 1)));
    // networksetup prints a value the service lacks (a self-assigned link's router) as "(null)".
    if (value == "(null)") value.clear();
    // Keys must match in full. A search for "Router" inside the line would let `IPv6 Router: none`
    // overwrite the IPv4 router.
    if (key == "IP address") s.IPv4 = value;
    else if (key == "Subnet mask") s.SubnetMask = value;
    else if (key == "Router") s.Router = value;
  }
  return s;
}

std::vector<std::string> parseDNS(std::string_view output) {
  std::vector<std::string> out;
  if (output.find("There aren't any DNS Servers") != std::string_view::npos) return out;
  for (const std::string& line : base::SplitLines(output)) {
    std::string_view t = TrimSpace(line);
    // The text must parse as it stands: the zone is not cut here, so `fe80::1%en0` is dropped
    // along with any line that is no address.
    if (base::ParseIP(t)) out.emplace_back(t);
  }
  return out;
}

// Gives one spelling per address, so that strings can be compared: `FE80::0001%en0/64` becomes
// `fe80::1`. An empty result means no IPv6 address, and IPv4-mapped ones count as IPv4.
std::string normalizeIPv6Address(std::string_view text) {
  auto ip = ParseCut(text);
  if (!ip || ip->IsV4()) return "";
  return ip->String();
}

std::pair<bool, bool> ipv6DefaultRouteState(std::string_view output, std::string_view iface,
                                            const std::vector<std::string>& local) {
  std::set<std::string> own;
  for (const auto& a : local) {
    std::string n = normalizeIPv6Address(a);
    if (!n.empty()) own.insert(n);
  }
  // self_only starts true and a single foreign gateway clears it. Without a matching route it
  // would stay true, which is why the return combines it with active.
  bool active = false, self_only = true;
  for (const std::string& line : base::SplitLines(output)) {
    auto f = base::Fields(line);
    if (f.size() < 4 || (f[0] != "default" && f[0] != "::/0")) continue;
    // The interface is the last column, or the last but one when an expiry time follows.
    if (f[f.size() - 1] != iface && f[f.size() - 2] != iface) continue;
    active = true;
    std::string gw = normalizeIPv6Address(f[1]);
    // A gateway such as `link#12` is no address and normalises to an empty string, so it counts as
    // foreign.
    if (gw.empty() || !own.contains(gw)) self_only = false;
  }
  return {active, active && self_only};
}

std::vector<Neighbor> parseNeighbors(std::string_view output, std::string_view iface) {
  std::vector<Neighbor> out;
  std::set<std::string> seen;
  for (const std::string& line : base::SplitLines(output)) {
    auto f = base::Fields(line);
    if (f.size() < 6 || f[2] != "at" || f[4] != "on" || f[5] != iface) continue;
    std::string_view addr = f[1];
    while (!addr.empty() && (addr.front() == '(' || addr.front() == ')')) addr.remove_prefix(1);
    while (!addr.empty() && (addr.back() == '(' || addr.back() == ')')) addr.remove_suffix(1);
    auto ip = base::ParseIP(addr);
    if (!ip || !ip->IsV4()) continue;
    std::vector<uint8_t> hw;
    // Unresolved entries, printed as `(incomplete)`, drop out here.
    if (!ParseARPHardwareAddr(f[3], &hw)) continue;
    // Broadcast and multicast entries are the Mac's own mappings, not devices on the link.
    auto v4 = *ip->To4();
    bool group_address = (v4[0] & 0xf0) == 0xe0 || *ip == base::IP::V4(255, 255, 255, 255);
    // The lowest bit of the first byte marks a group hardware address, as in 1:0:5e:0:0:fb. hw has
    // at least six bytes once parsing succeeded, so hw[0] exists.
    if ((hw[0] & 0x01) != 0 || group_address) continue;
    std::string dotted = ip->String();
    // The first usable entry for an address wins; later ones are dropped even if their hardware
    // address differs.
    if (!seen.insert(dotted).second) continue;
    out.push_back({dotted, base::FormatHardwareAddr(hw), std::string(iface)});
  }
  return out;
}

// Unlike NetworkServiceForInterface, this also answers for a disabled service, because the caller
// named it.
Result<std::string> ServiceInterface(const base::Context& ctx, std::string_view service) {
  if (base::IsBlank(service)) return base::New("network service is required");
  auto out = ServiceList(ctx);
  if (!out) return out.error();
  std::string device = parseServiceInterface(*out, service);
  if (device.empty()) return Errorf("network service {} was not found", Quote(service));
  return device;
}

Result<std::string> NetworkServiceForInterface(const base::Context& ctx, std::string_view iface) {
  if (base::IsBlank(iface)) return base::New("interface is required");
  auto out = ServiceList(ctx);
  if (!out) return out.error();
  // Several services may share a device; the first enabled one in byte order of its name is
  // returned. A disabled service holds no settings the Mac uses, so it is never the device's service.
  for (const auto& [service, listed] : parseServiceList(*out)) {
    if (listed.Enabled && listed.Device == iface) return service;
  }
  return Errorf("no network service uses interface {}", Quote(iface));
}

Result<std::vector<InterfaceOption>> ListInterfaces(const base::Context& ctx) {
  auto out = ServiceList(ctx);
  if (!out) return out.error();
  std::vector<InterfaceOption> options = interfaceOptions(parseServiceList(*out));
  for (auto& o : options) {
    auto iface = interfaceTable.byName(o.Interface);
    // An interface missing from the table stays in the list, only without a link-local address.
    if (!iface) continue;
    auto addrs = interfaceTable.addrs(*iface);
    if (!addrs) continue;
    o.IPv6LinkLocal = firstLinkLocalIPv6(*addrs);
  }
  return options;
}

Result<Snapshot> Discover(const base::Context& ctx, std::string_view service_in, std::string_view iface) {
  std::string service(service_in);
  // When both arguments are blank, the lookup itself reports the missing interface. The check
  // after this block serves callers who named a service.
  if (base::IsBlank(service)) {
    auto found = NetworkServiceForInterface(ctx, iface);
    if (!found) return found.error();
    service = *found;
  }
  if (base::IsBlank(iface)) return base::New("interface is required");
  auto device = ServiceInterface(ctx, service);
  if (!device) return device.error();
  // A service found by the lookup passes through this check too, which costs a second run of the
  // service list.
  if (*device != iface) return Errorf("network service {} uses {}, not {}", Quote(service), *device, iface);

  auto info = runCommand(ctx, kNetworksetup, {"-getinfo", service});
  if (!info) return info.error();
  Snapshot s = parseNetworkInfo(*info);
  s.NetworkService = service;
  s.Interface = std::string(iface);

  // DNS is optional: when the command fails, the list stays empty and discovery goes on.
  if (auto dns = runCommand(ctx, kNetworksetup, {"-getdnsservers", service})) s.DNS = parseDNS(*dns);

  std::vector<std::string> addrs;
  if (auto found = interfaceTable.byName(iface)) {
    s.HardwareAddr = base::FormatHardwareAddr(found->hardware_addr);
    // If the addresses can't be read, addrs stays empty, and a default route on this interface
    // then can't be recognised as pointing at the Mac itself.
    if (auto listed = interfaceTable.addrs(*found)) addrs = std::move(*listed);
  }
  if (auto routes = runCommand(ctx, kNetstat, {"-rn", "-f", "inet6"})) {
    std::tie(s.IPv6Default, s.IPv6DefaultSelfOnly) = ipv6DefaultRouteState(*routes, iface, addrs);
  }
  // A snapshot is returned only with address, mask and router all present. A self-assigned link,
  // whose router is `(null)`, ends here.
  if (s.IPv4.empty() || s.SubnetMask.empty() || s.Router.empty()) {
    return Errorf("network service {} does not expose a complete IPv4 configuration", Quote(service));
  }
  return s;
}

Result<Snapshot> DiscoverDefault(const base::Context& ctx) {
  auto route = LookupRoute(ctx, "default");
  if (!route) return base::Wrap(route.error(), "discover default IPv4 route");
  // The empty service name makes Discover look up the service that owns the route's interface.
  return Discover(ctx, "", route->Interface);
}

Result<std::vector<Neighbor>> DiscoverNeighbors(const base::Context& ctx, std::string_view iface_in) {
  // The parser compares the name with arp's column exactly, so the blanks must go before both
  // uses.
  std::string_view iface = TrimSpace(iface_in);
  if (iface.empty()) return base::New("interface is required");
  auto out = runCommand(ctx, kArp, {"-an", "-i", std::string(iface)});
  if (!out) return out.error();
  return parseNeighbors(*out, iface);
}

// Empty strings and a false self-only flag are left out, while the service, interface, DNS list
// and IPv6 default flag are written in every case. IPv4Mode is not written, so it is lost on a
// round trip.
Json ToJson(const Snapshot& s) {
  Json j = Json::object();
  j["network_service"] = s.NetworkService;
  j["interface"] = s.Interface;
  if (!s.HardwareAddr.empty()) j["hardware_address"] = s.HardwareAddr;
  if (!s.IPv4.empty()) j["ipv4"] = s.IPv4;
  if (!s.SubnetMask.empty()) j["subnet_mask"] = s.SubnetMask;
  if (!s.Router.empty()) j["router"] = s.Router;
  // Created before the loop, so that no servers gives `[]` and not a missing key.
  j["dns"] = Json::array();
  for (const auto& d : s.DNS) j["dns"].push_back(d);
  j["ipv6_default"] = s.IPv6Default;
  if (s.IPv6DefaultSelfOnly) j["ipv6_default_self_only"] = true;
  return j;
}

Json ToJson(const InterfaceOption& o) {
  Json j = Json::object();
  j["interface"] = o.Interface;
  j["network_service"] = o.NetworkService;
  if (!o.IPv6LinkLocal.empty()) j["ipv6_link_local"] = o.IPv6LinkLocal;
  return j;
}

Json ToJson(const Neighbor& n) {
  return Json{{"ip", n.IP}, {"mac", n.MAC}, {"interface", n.Interface}};
}

// The key names must stay the same as in ToJson. IPv4Mode remains empty, as the JSON form has no
// key for it.
Result<Snapshot> SnapshotFromJson(const Json& j) {
  if (auto st = detail::RequireObject(j, "Snapshot"); !st) return st.error();
  Snapshot s;
  NIMBREL_JSON_FIELD(s.NetworkService, StringField(j, "network_service"));
  NIMBREL_JSON_FIELD(s.Interface, StringField(j, "interface"));
  NIMBREL_JSON_FIELD(s.HardwareAddr, StringField(j, "hardware_address"));
  NIMBREL_JSON_FIELD(s.IPv4, StringField(j, "ipv4"));
  NIMBREL_JSON_FIELD(s.SubnetMask, StringField(j, "subnet_mask"));
  NIMBREL_JSON_FIELD(s.Router, StringField(j, "router"));
  NIMBREL_JSON_FIELD(s.DNS, StringListField(j, "dns"));
  NIMBREL_JSON_FIELD(s.IPv6Default, BoolField(j, "ipv6_default"));
  NIMBREL_JSON_FIELD(s.IPv6DefaultSelfOnly, BoolField(j, "ipv6_default_self_only"));
  return s;
}

Result<InterfaceOption> InterfaceOptionFromJson(const Json& j) {
  if (auto st = detail::RequireObject(j, "InterfaceOption"); !st) return st.error();
  InterfaceOption o;
  NIMBREL_JSON_FIELD(o.Interface, StringField(j, "interface"));
  NIMBREL_JSON_FIELD(o.NetworkService, StringField(j, "network_service"));
  NIMBREL_JSON_FIELD(o.IPv6LinkLocal, StringField(j, "ipv6_link_local"));
  return o;
}

Result<Neighbor> NeighborFromJson(const Json& j) {
  if (auto st = detail::RequireObject(j, "Neighbor"); !st) return st.error();
  Neighbor n;
  NIMBREL_JSON_FIELD(n.IP, StringField(j, "ip"));
  NIMBREL_JSON_FIELD(n.MAC, StringField(j, "mac"));
  NIMBREL_JSON_FIELD(n.Interface, StringField(j, "interface"));
  return n;
}

}  // namespace nimbrel::macosnetwork
