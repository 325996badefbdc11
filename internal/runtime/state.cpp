/*
 * Turns the runtime records into JSON files and back. Saving runs a record through ToJson and
 * hands the value to SaveJSON, which replaces the target in one step; loading reads the file,
 * decodes it strictly and maps it to a record with the matching FromJson function. Both directions
 * use the same JsonFields tables, so a key is spelled in one place. No state is kept between
 * calls: the caller passes the path each time, and failures come back as a Status or Result.
 */
#include "internal/runtime/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/json_fields.h"
#include "internal/base/text.h"

namespace nimbrel::runtime {

using base::Error;
using base::Field;
using base::Json;
using base::SyncDir;
using base::Result;
using base::Status;

namespace {

// Go's os.CreateTemp pattern: a fresh name from random digits, created exclusively.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view prefix,
                                               std::string_view suffix) {
  // A name already taken leads to another random try; a different error ends the loop at once,
  // since a new name would not cure a missing folder or a lack of permission.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string hex = NIMBREL_TRY(base::RandomHex(4));
    // The hex digits are read in base 16 and printed in decimal: "ff" would give 255 and the name
    // ".state-255.tmp".
    uint32_t n = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    std::string name = base::JoinPath({dir, fmt::format("{}{}{}", prefix, n, suffix)});
    // O_EXCL makes the open fail with EEXIST if the name exists, even as a link, so an existing
    // file is not reused. Mode 0600 keeps the content from other users until SaveJSON sets the
    // final mode.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    if (errno == EEXIST) continue;
    // The error names the pattern, such as ".state-*.tmp", and not the random name that was tried.
    return base::PathError("open", base::JoinPath({dir, fmt::format("{}*{}", prefix, suffix)}), errno);
  }
  return base::PathError("open", base::JoinPath({dir, fmt::format("{}*{}", prefix, suffix)}), EEXIST);
}

// The one write path of both files: temporary file beside the target, write, mode 0640 set on the
// open descriptor (a chmod by path after the close would follow whatever link took the temporary's
// name meanwhile), fsync, close, rename, then fsync of the folder so the rename survives a power loss.
Status SaveJSON(const std::string& path, const Json& value) {
  std::string data;
  // Encoding comes before the temporary is created, so an exception here becomes an error with
  // nothing to clean up.
  try {
    data = base::EncodeFile(value);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  // The temporary goes into the target's own folder because rename cannot move a file to another
  // file system.
  std::string dir = base::DirName(path);
  auto [fd, tmp] = NIMBREL_TRY(CreateTemp(dir, ".state-", ".tmp"));
  // The error is built before this runs, so close and unlink cannot overwrite the errno it was
  // made from. Pass false for close_fd once close has been called: the number may by then belong
  // to another descriptor.
  auto fail = [&, fd = fd, tmp = tmp](Error err, bool close_fd) -> Status {
    if (close_fd) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // A write may take fewer bytes than asked. With 10 bytes left and 4 written, the view moves on
  // by 4 and the next round offers the other 6. A call interrupted by a signal is repeated from
  // the same place.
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
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno), true);
  if (::close(fd) != 0) return fail(base::PathError("close", tmp, errno), false);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is copied first because the string work that follows may change it. The first letter
    // is lowered to fit the other messages: "Is a directory" becomes "is a directory".
    int e = errno;
    std::string why = std::strerror(e);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(base::Errorf("rename {} {}: {}", tmp, path, why), false);
  }
  // By now the new file is in place, so an error from this step does not mean that the old content
  // is still there.
  return SyncDir(dir);
}

}  // namespace

// Records are read as Go reads them: keys matched without regard to letter case, unknown ones skipped.
constexpr base::ReadOptions kRead{.keys = base::RecordReader::Keys::FoldCase};

// The type_identity argument carries just the type, which lets one overload per record describe
// its keys. Fields marked OmitEmpty are left out at their zero value, so a default setting is
// written with "enabled" alone.
constexpr auto JsonFields(std::type_identity<SystemProxySetting>) {
  return base::RecordFields("runtime.SystemProxySetting",
                            Field("enabled", &SystemProxySetting::Enabled),
                            Field("server", &SystemProxySetting::Server).OmitEmpty(),
                            Field("port", &SystemProxySetting::Port).OmitEmpty().GoType("int"),
                            Field("authenticated", &SystemProxySetting::Authenticated).OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<SystemDNSSnapshot>) {
  using S = SystemDNSSnapshot;
  // "servers" is not marked OmitEmpty, so a service without configured servers is written with an
  // empty list, while empty resolvers and domains leave no key.
  return base::RecordFields("runtime.SystemDNSSnapshot",
                            Field("network_service", &S::NetworkService),
                            Field("service_id", &S::ServiceID),
                            Field("interface", &S::Interface),
                            Field("servers", &S::Servers),
                            Field("resolvers", &S::Resolvers).OmitEmpty(),
                            Field("domains", &S::Domains).OmitEmpty(),
                            Field("owned", &S::Owned),
                            Field("verified_at", &S::VerifiedAt));
}

constexpr auto JsonFields(std::type_identity<SystemProxySnapshot>) {
  using S = SystemProxySnapshot;
  return base::RecordFields("runtime.SystemProxySnapshot",
                            Field("network_service", &S::NetworkService),
                            Field("interface", &S::Interface),
                            Field("http", &S::HTTP),
                            Field("https", &S::HTTPS),
                            Field("auto_config_enabled", &S::AutoConfigEnabled).OmitEmpty(),
                            Field("auto_discovery_enabled", &S::AutoDiscoveryEnabled).OmitEmpty());
}

// The order here is the order of keys in the file. Change a key with care: files written under the
// former name still load, but that key is skipped as unknown and the field stays at zero without
// an error. The fields without OmitEmpty are written even when false or zero.
constexpr auto JsonFields(std::type_identity<State>) {
  return base::RecordFields("runtime.State",
                            Field("pid_dnsmasq", &State::PIDDNSMasq).OmitEmpty().GoType("int"),
                            Field("dnsmasq_process_fingerprint", &State::DNSMasqProcessFingerprint).OmitEmpty(),
                            Field("pid_mihomo", &State::PIDMihomo).OmitEmpty().GoType("int"),
                            Field("mihomo_process_fingerprint", &State::MihomoProcessFingerprint).OmitEmpty(),
                            Field("pid_ipv6_packet", &State::PIDIPv6Packet).OmitEmpty().GoType("int"),
                            Field("ipv6_packet_process_fingerprint", &State::IPv6PacketFingerprint).OmitEmpty(),
                            Field("boot_session_id", &State::BootSessionID).OmitEmpty(),
                            Field("ip_forwarding_before", &State::IPForwardingBefore).OmitEmpty(),
                            Field("pf_enabled_before", &State::PFEnabledBefore),
                            Field("pf_anchor_loaded", &State::PFAnchorLoaded),
                            Field("device_policy_digest", &State::DevicePolicyDigest).OmitEmpty(),
                            Field("profile_digest", &State::ProfileDigest).OmitEmpty(),
                            Field("local_system_proxy", &State::LocalSystemProxy).OmitEmpty(),
                            Field("local_system_dns", &State::LocalSystemDNS).OmitEmpty(),
                            Field("mac_tun_ipv6", &State::MacTUNIPv6),
                            Field("dns_ipv6", &State::DNSIPv6),
                            Field("tun_ipv6_requested", &State::TUNIPv6Requested).OmitEmpty(),
                            Field("ipv6_packet_effective", &State::IPv6PacketEffective),
                            Field("native_ipv6_available", &State::NativeIPv6Available),
                            Field("ipv6_reason", &State::IPv6Reason).OmitEmpty(),
                            Field("ipv6_gateway_alias_owned", &State::IPv6GatewayAliasOwned),
                            Field("ipv6_ra_effective", &State::IPv6RAEffective),
                            Field("started_at", &State::StartedAt));
}

Json ToJson(const SystemDNSSnapshot& s) { return base::WriteRecord(s); }
Json ToJson(const SystemProxySnapshot& s) { return base::WriteRecord(s); }
Json ToJson(const State& s) { return base::WriteRecord(s); }

Result<SystemDNSSnapshot> SystemDNSSnapshotFromJson(const Json& j) {
  return base::ReadRecordAs<SystemDNSSnapshot>(j, kRead);
}
Result<SystemProxySnapshot> SystemProxySnapshotFromJson(const Json& j) {
  return base::ReadRecordAs<SystemProxySnapshot>(j, kRead);
}
Result<State> StateFromJson(const Json& j) { return base::ReadRecordAs<State>(j, kRead); }

Result<LoadedState> LoadState(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) {
    // Returns the default with found false, which callers can tell from a file holding "{}": that
    // one gives the same zero state with found true.
    if (base::IsNotExist(data.error())) return LoadedState{};
    return data.error();
  }
  Json j = NIMBREL_TRY(base::DecodeStrict(*data));
  State s = NIMBREL_TRY(StateFromJson(j));
  return LoadedState{std::move(s), true};
}

Status SaveState(const std::string& path, const State& state) { return SaveJSON(path, ToJson(state)); }

Status RemoveState(const std::string& path) {
  // ENOENT counts as success, so removing the record twice works.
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
  // The null check must come before the object check, which would reject null as a wrong kind.
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type map[string]runtime.SystemDNSSnapshot",
                        base::JsonKind(j));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    // One entry that cannot be read fails the whole load; the entries collected so far are dropped
    // and not returned as a partial map.
    out[it.key()] = NIMBREL_TRY(SystemDNSSnapshotFromJson(it.value()));
  }
  return out;
}

Status SaveSystemDNSBackups(const std::string& path, const SystemDNSBackups& backups) {
  // With no backups left the file is deleted, and a later load gives the same empty map through
  // its missing-file case.
  if (!backups.empty()) {
    Json j = Json::object();
    for (const auto& [id, snap] : backups) j[id] = ToJson(snap);
    return SaveJSON(path, j);
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("remove", path, errno);
  }
  // Reached after a real deletion; the folder is synced so that the old backups do not come back
  // after a power loss.
  return SyncDir(base::DirName(path));
}

}  // namespace nimbrel::runtime
