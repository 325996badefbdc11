/*
 * Examines a configuration and the machine it is meant for, and turns each problem into a failed
 * Check with a message instead of an error. Run calls the check functions in a fixed order and
 * collects their results in a Report, which renders as text or JSON. Privileges, interfaces, boot
 * session, routes, DNS and process state are reached through the global ops table so tests can
 * replace them, while program lookup and the state file are used directly. After the configuration
 * checks Run loads the saved state, and goes on only if the record belongs to the current boot.
 */
#include "internal/doctor/doctor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/gateway/gateway.h"
#include "internal/ipv6packet/broker_service.h"
#include "internal/macosnetwork/routes.h"
#include "internal/macosnetwork/system_dns.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::doctor {

base::Json Check::ToJson() const {
  base::Json j = base::Json::object();
  j["name"] = Name;
  j["ok"] = OK;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

// A report without checks counts as healthy, because nothing in it failed.
bool Report::Healthy() const {
  for (const Check& c : Checks) {
    if (!c.OK) return false;
  }
  return true;
}

std::string Report::Format() const {
  std::string out;
  for (const Check& c : Checks) {
    // Names and messages carry configuration values (loaded unvalidated) and command output.
    out += fmt::format("[{}] {}", c.OK ? "OK" : "FAIL", base::QuoteUnprintable(c.Name));
    // A check without a message ends after its name, as in "[OK] root privileges", with no
    // dangling dash.
    if (!c.Message.empty()) out += fmt::format(" - {}", base::QuoteUnprintable(c.Message));
    out += "\n";
  }
  out += Healthy() ? "Doctor: healthy\n" : "Doctor: issues found\n";
  return out;
}

base::Json Report::ToJson() const {
  base::Json checks = base::Json::array();
  for (const Check& c : Checks) checks.push_back(c.ToJson());
  base::Json j = base::Json::object();
  j["checks"] = checks;
  return j;
}

// Tests the configuration the way the core would read it: a copy is pointed at a temporary folder,
// the core's file is written there, and the written file is validated. The caller's configuration
// and the real runtime folder are not written to.
base::Status validateMihomoConfigWithEngine(const config::Config& cfg) {
  std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-doctor-XXXXXX").string();
  // mkdtemp replaces the X characters in the string's own buffer, so from here on pattern is the
  // real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return base::PathError("mkdirtemp", pattern, errno);
  // Declared as soon as the folder exists, so the early returns of NIMBREL_TRY clean up too.
  // Locals are destroyed in reverse order, so core is released before its folder goes. The
  // error_code overload reports a failed removal without throwing from the destructor.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{pattern};
  config::Config copy = cfg;
  // Both fields must be redirected before NewPaths, which derives its paths from the copy.
  copy.Runtime.Dir = pattern;
  copy.Mihomo.Config = base::JoinPath({pattern, "mihomo.yaml"});
  runtime::Paths paths = runtime::NewPaths(copy);
  NIMBREL_TRY(runtime::Ensure(paths));
  gateway::Ptr<gateway::mihomoService> core = gateway::defaultGatewayDeps().newMihomo(copy, paths);
  // Has to come before validation, which works on the file written here.
  NIMBREL_TRY(core->WriteConfig());
  return core->ValidateWrittenConfigContext(base::Background());
}

doctorOps defaultDoctorOps() {
  doctorOps o;
  o.geteuid = [] { return static_cast<int>(::geteuid()); };
  o.validateMihomoConfig = validateMihomoConfigWithEngine;
  o.resolveIPv6PacketBroker = [](const config::Config& cfg) -> base::Result<std::string> {
    return ipv6packet::NewManager(cfg, runtime::NewPaths(cfg)).ResolveBinary();
  };
  o.interfaceByName = [](std::string_view name) { return base::InterfaceByName(name); };
  o.interfaceAddrs = [](const base::NetInterface& i) { return base::InterfaceAddrs(i); };
  o.currentBoot = [] { return runtime::CurrentBootSession(); };
  o.verifyMacTUNRoutes = [](const base::Context& ctx, std::string_view device, bool ipv6) {
    return macosnetwork::VerifyMacTUNRoutes(ctx, device, ipv6);
  };
  o.verifySystemDNS = [](const base::Context& ctx, const runtime::SystemDNSSnapshot& s) {
    return macosnetwork::SystemDNS().Verify(ctx, s);
  };
  o.processAlive = [](int pid) { return process::IsAlive(pid); };
  return o;
}

// Read at the time of each call, so a replaced entry takes effect at once for the check functions.
// Code that swaps entries must put the old ones back, or later checks keep using the replacements.
doctorOps ops = defaultDoctorOps();

// Uses the effective user id, so a run under sudo passes.
Check checkRoot() {
  Check c{.Name = "root privileges", .OK = ops.geteuid() == 0, .Message = {}};
  if (!c.OK) c.Message = "start/stop require sudo";
  return c;
}

Check checkCommand(const std::string& name, const std::string& program) {
  base::Result<std::string> found = process::LookPath(program);
  if (!found.ok()) return {.Name = name, .OK = false, .Message = "not found in PATH"};
  return {.Name = name, .OK = true, .Message = *found};
}

// A value without a slash is a program name and is searched for in PATH; a value with one is taken
// as a path. So "dnsmasq" goes to checkCommand, while "/opt/bin/dnsmasq" is looked at directly. An
// empty value has no slash and takes the PATH branch.
Check checkPath(const std::string& name, const std::string& configured) {
  if (configured.find('/') == std::string::npos) return checkCommand(name, configured);
  struct stat st{};
  // stat follows links, so a link to a program passes and a dangling one fails with the system's
  // error text.
  if (::stat(configured.c_str(), &st) != 0) {
    return {.Name = name, .OK = false, .Message = base::PathError("stat", configured, errno).Message()};
  }
  if (S_ISDIR(st.st_mode)) return {.Name = name, .OK = false, .Message = "path is a directory"};
  return {.Name = name, .OK = true, .Message = configured};
}

Check checkMihomoConfigRender(const config::Config& cfg) {
  base::Status s = ops.validateMihomoConfig(cfg);
  return {.Name = "mihomo config validation", .OK = s.ok(), .Message = s.ok() ? "" : s.error().Message()};
}

Check checkInterface(const std::string& iface) {
  Check c{.Name = "interface " + iface, .OK = false, .Message = {}};
  base::Result<base::NetInterface> found = ops.interfaceByName(iface);
  if (!found.ok()) {
    c.Message = found.error().Message();
    return c;
  }
  c.OK = true;
  // Stays empty for an interface without a hardware address, and the text report then shows just
  // the name.
  c.Message = base::FormatHardwareAddr(found->hardware_addr);
  return c;
}

Check checkGatewayInterfaceTopology(const config::GatewayConfig& gw) {
  Check c{.Name = "gateway interface topology", .OK = false, .Message = {}};
  // Names are trimmed before comparing, so "en0" and " en0" count as one interface. In
  // same_wifi_dhcp mode that pair passes; in isolated_lan mode it fails.
  const bool same = base::TrimSpace(gw.Interface) == base::TrimSpace(gw.UpstreamInterface);
  if (gw.SameLAN()) {
    c.OK = same;
    c.Message = same ? gw.Mode + " uses one LAN interface"
                     : fmt::format("{} requires gateway and upstream interfaces to match", gw.Mode);
  } else {
    // The opposite rule for modes that do not share one LAN: two distinct names pass with an empty
    // message.
    c.OK = !same;
    if (same) c.Message = "isolated_lan requires separate downstream and upstream interfaces";
  }
  return c;
}

namespace {

std::optional<base::IP> ipv4Of(std::string_view value) {
  std::optional<base::IP> ip = base::ParseIP(value);
  if (!ip || !ip->IsV4()) return std::nullopt;
  return ip;
}

bool addressHolds(std::string_view address, const base::IP& target) {
  std::optional<base::IP> ip;
  if (address.find('/') != std::string_view::npos) {
    std::optional<base::IPNet> net = base::ParseCIDR(address);
    if (net) ip = net->ip;
  } else {
    ip = base::ParseIP(address);
  }
  return ip && ip->IsV4() && ip->To4() == target.To4();
}

}  // namespace

Check checkIPv4(const std::string& name, const std::string& value) {
  if (!ipv4Of(value)) return {.Name = name, .OK = false, .Message = "invalid IPv4 address"};
  return {.Name = name, .OK = true, .Message = value};
}

Check checkInterfaceIPv4(const std::string& iface, const std::string& value) {
  Check c{.Name = "LAN IP bound to " + iface, .OK = false, .Message = {}};
  std::optional<base::IP> target = ipv4Of(value);
  // Checked before the interface is looked up, so a malformed address is reported as such even
  // when the interface is missing too.
  if (!target) {
    c.Message = "invalid IPv4 address";
    return c;
  }
  base::Result<base::NetInterface> found = ops.interfaceByName(iface);
  if (!found.ok()) {
    c.Message = found.error().Message();
    return c;
  }
  base::Result<std::vector<std::string>> addrs = ops.interfaceAddrs(*found);
  if (!addrs.ok()) {
    c.Message = addrs.error().Message();
    return c;
  }
  for (const std::string& a : *addrs) {
    if (addressHolds(a, *target)) {
      c.OK = true;
      c.Message = value;
      return c;
    }
  }
  // Reached when no address matched, which includes an interface with no addresses or with IPv6
  // ones alone.
  c.Message = "not configured on interface";
  return c;
}

Check checkIPv6PacketBroker(const config::Config& cfg) {
  base::Result<std::string> path = ops.resolveIPv6PacketBroker(cfg);
  if (!path.ok()) return {.Name = "IPv6 packet broker", .OK = false, .Message = path.error().Message()};
  return {.Name = "IPv6 packet broker", .OK = true, .Message = *path};
}

// The order of the calls is the order of the report, and the tests pick checks by position, so a
// new check in the middle shifts them. Ten checks run unconditionally; the broker check comes
// eleventh when IPv6 on the TUN is not off.
Report Run(const config::Config& cfg) {
  Report r;
  r.Checks.push_back(checkRoot());
  r.Checks.push_back(checkPath("dnsmasq", cfg.DHCP.Binary));
  r.Checks.push_back(checkPath("mihomo", cfg.Mihomo.Binary));
  r.Checks.push_back(checkMihomoConfigRender(cfg));
  r.Checks.push_back(checkCommand("pfctl", "pfctl"));
  r.Checks.push_back(checkInterface(cfg.Gateway.Interface));
  r.Checks.push_back(checkInterface(cfg.Gateway.UpstreamInterface));
  r.Checks.push_back(checkGatewayInterfaceTopology(cfg.Gateway));
  r.Checks.push_back(checkIPv4("LAN IP", cfg.Gateway.LANIP));
  r.Checks.push_back(checkInterfaceIPv4(cfg.Gateway.Interface, cfg.Gateway.LANIP));
  if (cfg.Transparent.TUNIPv6 != "off") r.Checks.push_back(checkIPv6PacketBroker(cfg));

  // The checks of a running gateway of this boot.
  base::Result<runtime::LoadedState> loaded = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
  if (!loaded.ok() || !loaded->found) return r;
  base::Result<runtime::BootSession> boot = ops.currentBoot();
  // Process ids from an earlier boot may belong to unrelated programs now, so a record of another
  // boot, or an unknown current boot, ends the report here.
  if (!boot.ok() || !loaded->state.BelongsToBoot(*boot)) return r;
  // A process the record names without a fingerprint may be the gateway's: stop will not signal it
  // and keeps the record until it is gone, so the user has to hear of it.
  std::vector<std::string> unverified = gateway::unverifiedProcesses(loaded->state, ops.processAlive);
  if (!unverified.empty()) {
    std::string list;
    for (const std::string& p : unverified) list += (list.empty() ? "" : ", ") + p;
    r.Checks.push_back({.Name = "recorded process identity",
                        .OK = false,
                        .Message = list + ": no recorded process fingerprint; stop will not signal it"});
  }
  // Placed after the identity check, so a record that names other processes but no core still has
  // those reported. Without a core the route and DNS checks are skipped.
  if (loaded->state.PIDMihomo <= 0) return r;
  // One deadline of five seconds covers both verifications together, so time spent on the routes
  // is taken from the DNS check.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  if (cfg.Transparent.TUNEnabled() && cfg.Transparent.TUNAutoRoute) {
    // The device comes from the configuration, but whether IPv6 routes are expected comes from the
    // record of the running gateway.
    base::Status s = ops.verifyMacTUNRoutes(ctx, cfg.Transparent.TUNDevice, loaded->state.MacTUNIPv6);
    r.Checks.push_back({.Name = "Mac TUN routes", .OK = s.ok(), .Message = s.ok() ? "" : s.error().Message()});
  }
  const auto& dns = loaded->state.LocalSystemDNS;
  // System DNS is verified only if the record marks it as owned; otherwise the gateway has no
  // claim on it to confirm.
  if (dns && dns->Owned) {
    base::Status s = ops.verifySystemDNS(ctx, *dns);
    r.Checks.push_back({.Name = "Mac system DNS ownership", .OK = s.ok(), .Message = s.ok() ? "" : s.error().Message()});
  }
  cancel();
  return r;
}

}  // namespace nimbrel::doctor
