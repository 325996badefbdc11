#include "internal/dhcp/dnsmasq.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/device/bundle.h"
#include "internal/process/child.h"

namespace nimbrel::dhcp {
namespace {

using namespace std::chrono_literals;

// filepath.Abs: joined to the working folder when relative, cleaned.
base::Result<std::string> Absolute(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) {
    return base::Errorf("resolve dnsmasq runtime path {}: {}", base::Quote(path),
                        base::PathError("getwd", "", errno).Message());
  }
  return base::JoinPath({buf.data(), path});
}

}  // namespace

Manager New(config::Config cfg, runtime::Paths paths) { return Manager(std::move(cfg), std::move(paths)); }

bool Manager::shouldRun() const { return cfg_.DHCP.Enabled || cfg_.Gateway.SameLAN(); }

base::Result<std::string> RenderConfig(const config::Config& cfg, const runtime::Paths& paths) {
  lan::Scope scope = NIMBREL_TRY(cfg.LANScope());
  std::string lease_file = NIMBREL_TRY(Absolute(paths.LeaseFile));
  std::string pid_file = NIMBREL_TRY(Absolute(paths.DNSMasqPIDFile));

  std::vector<device::Reservation> reservations;
  const device::PolicyBundle* bundle = cfg.DevicePolicy.Bundle.get();
  device::PolicyBundle loaded;
  if (!bundle && !cfg.DevicePolicy.File.empty()) {
    loaded = NIMBREL_TRY(device::LoadPolicyBundleForLAN(cfg.DevicePolicy.File, scope,
                                                         cfg.Gateway.Mode == "same_lan"));
    bundle = &loaded;
  }
  bool router_bypass = false;
  if (bundle) {
    for (const auto& r : bundle->Compiled.Reservations) {
      if (!scope.Contains(base::ParseIP(r.IPv4))) continue;
      reservations.push_back(r);
      router_bypass |= r.GatewayTarget == "upstream_router";
    }
  }

  const auto& g = cfg.Gateway;
  const auto& d = cfg.DHCP;
  bool ipv6_gateway = cfg.Transparent.TUNIPv6 != "off";
  bool ipv6_ra = ipv6_gateway && d.Enabled;
  std::string upstream(base::TrimSpace(cfg.DNS.Upstream));
  if (upstream.empty()) upstream = "127.0.0.1#1053";

  // Every value goes in verbatim: the configuration was validated when it was loaded.
  std::string o;
  o += "interface=" + g.Interface + "\n";
  o += "bind-interfaces\n";
  o += "\n";
  if (d.Enabled) {
    o += "\n";
    o += "dhcp-range=" + d.RangeStart + "," + d.RangeEnd + "," + lan::FormatIPv4(scope.Network.mask) + "," +
         d.LeaseTime + "\n";
    o += "dhcp-option=option:router," + g.LANIP + "\n";
    o += "dhcp-option=option:dns-server," + g.LANIP + "\n";
    if (router_bypass) {
      // Validation looked at the trimmed forms; a line break around them would end the option early
      // and start a line of the value's choosing.
      std::vector<std::string_view> bypass_dns;
      for (const std::string& entry : d.BypassDNS) bypass_dns.push_back(config::TrimUnicodeSpace(entry));
      o += "dhcp-option=tag:nimbrel-router-bypass,option:router," +
           std::string(config::TrimUnicodeSpace(d.BypassGateway)) + "\n";
      o += fmt::format("dhcp-option=tag:nimbrel-router-bypass,option:dns-server,{}\n", fmt::join(bypass_dns, ","));
    }
    o += "\n";
    o += "domain=" + d.Domain + "\n";
    for (const auto& r : reservations) {
      o += "dhcp-host=" + r.MAC;
      if (r.GatewayTarget == "upstream_router") o += ",set:nimbrel-router-bypass";
      o += "," + r.IPv4 + "\n";
    }
    o += "\n";
    if (ipv6_ra) {
      o += "\n";
      o += "enable-ra\n";
      o += "dhcp-range=" + std::string(kIPv6Prefix) + ",ra-stateless,64," + d.LeaseTime + "\n";
      o += "dhcp-option=option6:dns-server,[fe80::]\n";
      o += "ra-param=" + g.Interface + ",20,60\n";
    }
    o += "\n\n";
    o += "log-dhcp\n";
    o += "dhcp-leasefile=" + lease_file + "\n";
  }
  o += "\n";
  o += "log-queries\n";
  o += "\n";
  o += "pid-file=" + pid_file + "\n";
  o += "\n";
  if (!cfg.Mihomo.ProfileCustomDNSDigest.empty()) o += "no-hosts\n";
  o += "port=" + std::to_string(cfg.DNS.Port) + "\n";
  o += "listen-address=" + cfg.DNS.Listen + "\n";
  if (ipv6_gateway) o += "listen-address=" + std::string(kIPv6Gateway) + "\n";
  o += "\n\n";
  o += "no-resolv\n";
  o += "server=" + upstream + "\n";
  o += "\n";
  return o;
}

base::Status Manager::WriteConfig() const {
  if (!shouldRun()) return {};
  std::string text = NIMBREL_TRY(RenderConfig(cfg_, paths_));
  return base::WriteFileNoFollow(paths_.DNSMasqConf, text, 0640);
}

base::Result<std::string> resolveBinary(std::string_view binary) {
  if (binary.find('/') == std::string_view::npos) {
    auto found = process::LookPath(binary);
    if (!found.ok()) return base::New("dnsmasq not found in PATH");
    return *found;
  }
  std::string path(binary);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::Errorf("{} is a directory", path);
  return path;
}

base::Status Manager::Check() const {
  if (!shouldRun()) return {};
  NIMBREL_TRY(resolveBinary(cfg_.DHCP.Binary));
  return {};
}

base::Result<int> Manager::Start(const std::function<base::Status(int pid)>& started) const {
  if (!shouldRun()) return 0;
  NIMBREL_TRY(Check());
  std::string binary = NIMBREL_TRY(resolveBinary(cfg_.DHCP.Binary));
  std::string conf = NIMBREL_TRY(Absolute(paths_.DNSMasqConf));
  std::string log = NIMBREL_TRY(Absolute(paths_.DNSMasqLog));
  NIMBREL_TRY(base::TruncateFileNoFollow(log, 0640));
  int pid = NIMBREL_TRY(process::StartDetachedWithLog(
      log, binary, {"--keep-in-foreground", "--log-facility=" + log, "--conf-file=" + conf}));
  if (started) {
    if (base::Status recorded = started(pid); !recorded.ok()) {
      return base::Join({recorded.error(), process::StopPID(pid, 3s).error()});
    }
  }
  if (!process::RequireAlive(pid, 300ms).ok()) {
    (void)process::StopPID(pid, 0s);
    return base::Errorf("pid {} exited during startup", pid);
  }
  return pid;
}

base::Status Manager::Stop(int pid, std::string_view fingerprint) const {
  NIMBREL_TRY(process::StopPIDMatching(pid, fingerprint, 3s));
  // dnsmasq removes nothing itself when killed; a missing file is fine.
  ::unlink(paths_.DNSMasqPIDFile.c_str());
  return {};
}

bool Manager::Running(int pid) const { return process::IsAlive(pid); }

}  // namespace nimbrel::dhcp
