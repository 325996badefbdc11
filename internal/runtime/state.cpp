#include "internal/runtime/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/json_record.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

using base::Error;
using base::Json;
using base::SyncDir;
using base::Result;
using base::Status;

namespace {

Json TimeJson(base::Time t) { return base::FormatRFC3339Nano(t); }

Status NotObject(const Json& j, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go value of type runtime.{}", base::JsonKind(j), type);
}

Json SettingJson(const SystemProxySetting& s) {
  Json j = Json::object();
  j["enabled"] = s.Enabled;
  if (!s.Server.empty()) j["server"] = s.Server;
  if (s.Port != 0) j["port"] = s.Port;
  if (s.Authenticated) j["authenticated"] = s.Authenticated;
  return j;
}

Result<SystemProxySetting> SettingFromJson(const Json& j) {
  SystemProxySetting s;
  if (j.is_null()) return s;
  if (!j.is_object()) return NotObject(j, "SystemProxySetting").error();
  base::RecordReader r(j, "runtime.SystemProxySetting", base::RecordReader::Keys::FoldCase);
  r.Bool("enabled", s.Enabled);
  r.Text("server", s.Server);
  r.Int("port", s.Port, "int");
  r.Bool("authenticated", s.Authenticated);
  if (r.err()) return r.err();
  return s;
}

// Go's os.CreateTemp pattern: a fresh name from random digits, created exclusively.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view prefix,
                                               std::string_view suffix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string hex = NIMBREL_TRY(base::RandomHex(4));
    uint32_t n = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    std::string name = base::JoinPath({dir, fmt::format("{}{}{}", prefix, n, suffix)});
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno == EEXIST) continue;
    return base::PathError("open", base::JoinPath({dir, fmt::format("{}*{}", prefix, suffix)}), errno);
  }
  return base::PathError("open", base::JoinPath({dir, fmt::format("{}*{}", prefix, suffix)}), EEXIST);
}

// The one write path of both files: temporary file beside the target, write, mode 0640 set on the
// open descriptor (a chmod by path after the close would follow whatever link took the temporary's
// name meanwhile), fsync, close, rename, then fsync of the folder so the rename survives a power loss.
Status SaveJSON(const std::string& path, const Json& value) {
  std::string data;
  try {
    data = base::EncodeFile(value);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  std::string dir = base::DirName(path);
  auto [fd, tmp] = NIMBREL_TRY(CreateTemp(dir, ".state-", ".tmp"));
  auto fail = [&, fd = fd, tmp = tmp](Error err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathError("write", tmp, errno), true);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0640) != 0) return fail(base::PathError("chmod", tmp, errno), true);
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno), true);
  if (::close(fd) != 0) return fail(base::PathError("close", tmp, errno), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    std::string why = std::strerror(e);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(base::Errorf("rename {} {}: {}", tmp, path, why), false);
  }
  return SyncDir(dir);
}

}  // namespace

Json ToJson(const SystemDNSSnapshot& s) {
  Json j = Json::object();
  j["network_service"] = s.NetworkService;
  j["service_id"] = s.ServiceID;
  j["interface"] = s.Interface;
  j["servers"] = s.Servers;
  if (!s.Resolvers.empty()) j["resolvers"] = s.Resolvers;
  if (!s.Domains.empty()) j["domains"] = s.Domains;
  j["owned"] = s.Owned;
  j["verified_at"] = TimeJson(s.VerifiedAt);
  return j;
}

Json ToJson(const SystemProxySnapshot& s) {
  Json j = Json::object();
  j["network_service"] = s.NetworkService;
  j["interface"] = s.Interface;
  j["http"] = SettingJson(s.HTTP);
  j["https"] = SettingJson(s.HTTPS);
  if (s.AutoConfigEnabled) j["auto_config_enabled"] = true;
  if (s.AutoDiscoveryEnabled) j["auto_discovery_enabled"] = true;
  return j;
}

Json ToJson(const State& s) {
  Json j = Json::object();
  if (s.PIDDNSMasq != 0) j["pid_dnsmasq"] = s.PIDDNSMasq;
  if (!s.DNSMasqProcessFingerprint.empty()) j["dnsmasq_process_fingerprint"] = s.DNSMasqProcessFingerprint;
  if (s.PIDMihomo != 0) j["pid_mihomo"] = s.PIDMihomo;
  if (!s.MihomoProcessFingerprint.empty()) j["mihomo_process_fingerprint"] = s.MihomoProcessFingerprint;
  if (s.PIDIPv6Packet != 0) j["pid_ipv6_packet"] = s.PIDIPv6Packet;
  if (!s.IPv6PacketFingerprint.empty()) j["ipv6_packet_process_fingerprint"] = s.IPv6PacketFingerprint;
  if (!s.BootSessionID.empty()) j["boot_session_id"] = s.BootSessionID;
  if (!s.IPForwardingBefore.empty()) j["ip_forwarding_before"] = s.IPForwardingBefore;
  j["pf_enabled_before"] = s.PFEnabledBefore;
  j["pf_anchor_loaded"] = s.PFAnchorLoaded;
  if (!s.DevicePolicyDigest.empty()) j["device_policy_digest"] = s.DevicePolicyDigest;
  if (!s.ProfileDigest.empty()) j["profile_digest"] = s.ProfileDigest;
  if (s.LocalSystemProxy) j["local_system_proxy"] = ToJson(*s.LocalSystemProxy);
  if (s.LocalSystemDNS) j["local_system_dns"] = ToJson(*s.LocalSystemDNS);
  j["mac_tun_ipv6"] = s.MacTUNIPv6;
  j["dns_ipv6"] = s.DNSIPv6;
  if (!s.TUNIPv6Requested.empty()) j["tun_ipv6_requested"] = s.TUNIPv6Requested;
  j["ipv6_packet_effective"] = s.IPv6PacketEffective;
  j["native_ipv6_available"] = s.NativeIPv6Available;
  if (!s.IPv6Reason.empty()) j["ipv6_reason"] = s.IPv6Reason;
  j["ipv6_gateway_alias_owned"] = s.IPv6GatewayAliasOwned;
  j["ipv6_ra_effective"] = s.IPv6RAEffective;
  j["started_at"] = TimeJson(s.StartedAt);
  return j;
}

Result<SystemDNSSnapshot> SystemDNSSnapshotFromJson(const Json& j) {
  SystemDNSSnapshot s;
  if (j.is_null()) return s;
  if (!j.is_object()) return NotObject(j, "SystemDNSSnapshot").error();
  base::RecordReader r(j, "runtime.SystemDNSSnapshot", base::RecordReader::Keys::FoldCase);
  r.Text("network_service", s.NetworkService);
  r.Text("service_id", s.ServiceID);
  r.Text("interface", s.Interface);
  r.Texts("servers", s.Servers);
  r.Texts("resolvers", s.Resolvers);
  r.Texts("domains", s.Domains);
  r.Bool("owned", s.Owned);
  r.Time("verified_at", s.VerifiedAt);
  if (r.err()) return r.err();
  return s;
}

Result<SystemProxySnapshot> SystemProxySnapshotFromJson(const Json& j) {
  SystemProxySnapshot s;
  if (j.is_null()) return s;
  if (!j.is_object()) return NotObject(j, "SystemProxySnapshot").error();
  base::RecordReader r(j, "runtime.SystemProxySnapshot", base::RecordReader::Keys::FoldCase);
  r.Text("network_service", s.NetworkService);
  r.Text("interface", s.Interface);
  r.Record("http", s.HTTP, &SettingFromJson);
  r.Record("https", s.HTTPS, &SettingFromJson);
  r.Bool("auto_config_enabled", s.AutoConfigEnabled);
  r.Bool("auto_discovery_enabled", s.AutoDiscoveryEnabled);
  if (r.err()) return r.err();
  return s;
}

Result<State> StateFromJson(const Json& j) {
  State s;
  if (j.is_null()) return s;
  if (!j.is_object()) return NotObject(j, "State").error();
  base::RecordReader r(j, "runtime.State", base::RecordReader::Keys::FoldCase);
  r.Int("pid_dnsmasq", s.PIDDNSMasq, "int");
  r.Text("dnsmasq_process_fingerprint", s.DNSMasqProcessFingerprint);
  r.Int("pid_mihomo", s.PIDMihomo, "int");
  r.Text("mihomo_process_fingerprint", s.MihomoProcessFingerprint);
  r.Int("pid_ipv6_packet", s.PIDIPv6Packet, "int");
  r.Text("ipv6_packet_process_fingerprint", s.IPv6PacketFingerprint);
  r.Text("boot_session_id", s.BootSessionID);
  r.Text("ip_forwarding_before", s.IPForwardingBefore);
  r.Bool("pf_enabled_before", s.PFEnabledBefore);
  r.Bool("pf_anchor_loaded", s.PFAnchorLoaded);
  r.Text("device_policy_digest", s.DevicePolicyDigest);
  r.Text("profile_digest", s.ProfileDigest);
  r.Record("local_system_proxy", s.LocalSystemProxy, &SystemProxySnapshotFromJson);
  r.Record("local_system_dns", s.LocalSystemDNS, &SystemDNSSnapshotFromJson);
  r.Bool("mac_tun_ipv6", s.MacTUNIPv6);
  r.Bool("dns_ipv6", s.DNSIPv6);
  r.Text("tun_ipv6_requested", s.TUNIPv6Requested);
  r.Bool("ipv6_packet_effective", s.IPv6PacketEffective);
  r.Bool("native_ipv6_available", s.NativeIPv6Available);
  r.Text("ipv6_reason", s.IPv6Reason);
  r.Bool("ipv6_gateway_alias_owned", s.IPv6GatewayAliasOwned);
  r.Bool("ipv6_ra_effective", s.IPv6RAEffective);
  r.Time("started_at", s.StartedAt);
  if (r.err()) return r.err();
  return s;
}

Result<LoadedState> LoadState(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return LoadedState{};
    return data.error();
  }
  Json j = NIMBREL_TRY(base::DecodeStrict(*data));
  State s = NIMBREL_TRY(StateFromJson(j));
  return LoadedState{std::move(s), true};
}

Status SaveState(const std::string& path, const State& state) { return SaveJSON(path, ToJson(state)); }

Status RemoveState(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

Result<SystemDNSBackups> LoadSystemDNSBackups(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    if (base::IsNotExist(data.error())) return SystemDNSBackups{};
    return data.error();
  }
  Json j = NIMBREL_TRY(base::DecodeStrict(*data));
  SystemDNSBackups out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type map[string]runtime.SystemDNSSnapshot",
                        base::JsonKind(j));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    out[it.key()] = NIMBREL_TRY(SystemDNSSnapshotFromJson(it.value()));
  }
  return out;
}

Status SaveSystemDNSBackups(const std::string& path, const SystemDNSBackups& backups) {
  if (!backups.empty()) {
    Json j = Json::object();
    for (const auto& [id, snap] : backups) j[id] = ToJson(snap);
    return SaveJSON(path, j);
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("remove", path, errno);
  }
  return SyncDir(base::DirName(path));
}

}  // namespace nimbrel::runtime
