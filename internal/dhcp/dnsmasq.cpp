#include "internal/dhcp/dnsmasq.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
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

// dnsmasq.conf as dnsmasq reads it: one option per line, at most 1024 bytes a line (the rest of a
// longer one is read as a line of its own, an option of the value's choosing), white space collapsed,
// "#" after white space opening a comment, "," separating the fields of an option, and double quotes
// holding any of these literally, with \" and \\ inside them.
class ConfText {
 public:
  static constexpr size_t kMaxLine = 1024;

  // A value dnsmasq must read as one field, as it is: anything its syntax reads otherwise is refused.
  std::string Plain(std::string_view field, std::string_view value) {
    if (!status_) return "";
    bool ok = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("./:-_[]#").find(c) != std::string_view::npos;
    });
    if (!ok) status_ = base::Errorf("dnsmasq.conf cannot carry {} {}", field, base::Quote(value));
    return std::string(value);
  }

  // An IPv4 address in dotted form: dnsmasq refuses the IPv4-mapped IPv6 text that validation takes
  // for the same address.
  std::string IPv4(std::string_view field, std::string_view value) {
    if (!status_) return "";
    auto ip = base::ParseIP(value);
    if (!ip || !ip->IsV4()) {
      status_ = base::Errorf("dnsmasq.conf cannot carry {} {}", field, base::Quote(value));
      return "";
    }
    return ip->String();
  }

  // A whole-line value such as a path: double-quoted unless it is plain, refused with a control
  // character, which no form of the line carries.
  std::string Quoted(std::string_view field, std::string_view value) {
    if (!status_) return "";
    if (config::hasControlChar(value)) {
      status_ = base::Errorf("dnsmasq.conf cannot carry {} {}", field, base::Quote(value));
      return "";
    }
    bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+@%~=:").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // `field` names the configuration key that made the line too long, should it be.
  void Line(std::string_view line, std::string_view field = "") {
    if (!status_) return;
    if (line.size() > kMaxLine) {
      status_ = base::Errorf("dnsmasq.conf cannot carry {}: its line would exceed {} bytes", field, kMaxLine);
      return;
    }
    text_ += line;
    text_ += '\n';
  }
  void Blank(int n = 1) { text_.append(static_cast<size_t>(n), '\n'); }

  base::Result<std::string> Finish() {
    if (!status_) return status_.error();
    return std::move(text_);
  }

 private:
  std::string text_;
  base::Status status_;
};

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

  // Validation checked every value; the writer still takes only what dnsmasq reads back unchanged,
  // so a configuration that skipped it cannot add options of its own.
  ConfText o;
  std::string iface = o.Plain("gateway.interface", g.Interface);
  o.Line("interface=" + iface);
  o.Line("bind-interfaces");
  o.Blank();
  if (d.Enabled) {
    o.Blank();
    o.Line("dhcp-range=" + o.IPv4("dhcp.range_start", d.RangeStart) + "," + o.IPv4("dhcp.range_end", d.RangeEnd) +
           "," + lan::FormatIPv4(scope.Network.mask) + "," + o.Plain("dhcp.lease_time", d.LeaseTime));
    std::string gateway = o.IPv4("gateway.lan_ip", g.LANIP);
    o.Line("dhcp-option=option:router," + gateway);
    o.Line("dhcp-option=option:dns-server," + gateway);
    if (router_bypass) {
      // Validation looked at the trimmed forms; a line break around them would end the option early
      // and start a line of the value's choosing.
      std::vector<std::string> bypass_dns;
      for (const std::string& entry : d.BypassDNS) {
        bypass_dns.push_back(o.IPv4("dhcp.bypass_dns", config::TrimUnicodeSpace(entry)));
      }
      o.Line("dhcp-option=tag:nimbrel-router-bypass,option:router," +
             o.IPv4("dhcp.bypass_gateway", config::TrimUnicodeSpace(d.BypassGateway)));
      o.Line(fmt::format("dhcp-option=tag:nimbrel-router-bypass,option:dns-server,{}", fmt::join(bypass_dns, ",")),
             "dhcp.bypass_dns");
    }
    o.Blank();
    // An empty domain is dnsmasq's "no domain", written as the line alone.
    o.Line("domain=" + (d.Domain.empty() ? std::string() : o.Plain("dhcp.domain", d.Domain)));
    for (const auto& r : reservations) {
      std::string line = "dhcp-host=" + o.Plain("device_policy.file", r.MAC);
      if (r.GatewayTarget == "upstream_router") line += ",set:nimbrel-router-bypass";
      o.Line(line + "," + o.IPv4("device_policy.file", r.IPv4));
    }
    o.Blank();
    if (ipv6_ra) {
      o.Blank();
      o.Line("enable-ra");
      o.Line("dhcp-range=" + std::string(kIPv6Prefix) + ",ra-stateless,64," + o.Plain("dhcp.lease_time", d.LeaseTime));
      o.Line("dhcp-option=option6:dns-server,[fe80::]");
      o.Line("ra-param=" + iface + ",20,60");
    }
    o.Blank(2);
    o.Line("log-dhcp");
    o.Line("dhcp-leasefile=" + o.Quoted("runtime.dir", lease_file), "runtime.dir");
  }
  o.Blank();
  o.Line("log-queries");
  o.Blank();
  o.Line("pid-file=" + o.Quoted("runtime.dir", pid_file), "runtime.dir");
  o.Blank();
  if (!cfg.Mihomo.ProfileCustomDNSDigest.empty()) o.Line("no-hosts");
  o.Line("port=" + std::to_string(cfg.DNS.Port));
  o.Line("listen-address=" + o.IPv4("dns.listen", cfg.DNS.Listen));
  if (ipv6_gateway) o.Line("listen-address=" + std::string(kIPv6Gateway));
  o.Blank(2);
  o.Line("no-resolv");
  size_t hash = upstream.find('#');
  std::string server = o.IPv4("dns.upstream", std::string_view(upstream).substr(0, hash));
  if (hash != std::string::npos) server += "#" + o.Plain("dns.upstream", std::string_view(upstream).substr(hash + 1));
  o.Line("server=" + server);
  o.Blank();
  return o.Finish();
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
  std::string pid_file = NIMBREL_TRY(Absolute(paths_.DNSMasqPIDFile));
  NIMBREL_TRY(base::TruncateFileNoFollow(log, 0640));
  int pid = NIMBREL_TRY(process::StartDetachedWithLog(
      log, binary, {"--keep-in-foreground", "--log-facility=" + log, "--conf-file=" + conf}));
  if (started) {
    if (base::Status recorded = started(pid); !recorded.ok()) {
      return base::Join({recorded.error(), process::StopPID(pid, 3s).error()});
    }
  }
  // dnsmasq writes its pid file only once it has read its configuration and bound its sockets, the
  // steps where a bad line, a busy port or a missing interface end it: a pid file naming this process
  // settles the start before the window is over. A stale file from an earlier run names another id.
  auto wrote_pid_file = [&pid_file, pid] {
    auto text = base::ReadFile(pid_file, 64);
    return text.ok() && base::TrimSpace(*text) == std::to_string(pid);
  };
  if (!process::RequireAliveOrReady(pid, 300ms, wrote_pid_file).ok()) {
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
