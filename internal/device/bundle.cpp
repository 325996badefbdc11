/*
 * Turns a device policy into a bundle of policy, canonical JSON, digest and compiled form, and
 * stores bundles as snapshot files. The compile functions meet in compilePolicyBundle, which keeps
 * the whole policy but compiles only its active part; resolving compiles again from that kept
 * policy. Writing goes through a synced temporary file and a rename. Reading takes little from the
 * file on faith: it recomputes the canonical JSON and digest, compares them with the stored ones
 * and compiles anew. An empty ActiveLAN means that the policy is not narrowed to a network.
 */
#include "internal/device/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/device/json_read.h"
#include "internal/device/policy_json.h"

namespace nimbrel::device {
namespace {

using base::Json;
using base::Status;

lan::IPv4Net ToIPv4Net(const base::IPNet& net) {
  lan::IPv4Net out;
  auto ip = net.Network().To4().value_or(lan::IPv4{});
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0. A /24 shifts by 8
  // and gives 0xFFFFFF00, which the loop splits from the top byte down into 255, 255, 255, 0.
  uint32_t mask = net.bits == 0 ? 0 : ~uint32_t{0} << (32 - net.bits);
  for (size_t k = 0; k < 4; ++k) {
    out.ip[k] = ip[k];
    out.mask[k] = static_cast<uint8_t>(mask >> (24 - 8 * k));
  }
  return out;
}

// The policy restricted to the devices inside a network given as CIDR text.
base::Result<PolicySet> RestrictToCIDR(const PolicySet& policy, const std::string& cidr) {
  auto net = base::ParseCIDR(cidr);
  if (!net) return base::Errorf("invalid CIDR address: {}", cidr);
  if (!net->v4) {
    // No IPv4 device lies inside an IPv6 network.
    PolicySet out = policy;
    // Only the devices are cleared; the rest of the policy stays as it was.
    out.Devices = List<ManagedDevice>::Empty();
    return out;
  }
  return activePolicySetForNetwork(policy, ToIPv4Net(*net));
}

// Writes all of the data and then flushes it. One write may take only part of the buffer, so the
// loop drops what was taken and goes on; a call interrupted by a signal is repeated.
Status WriteSynced(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::PathError("write", name, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return base::PathError("sync", name, errno);
  return {};
}

constexpr size_t kMaxCanonicalDepth = 32;

// Whether a value nests deeper than `limit`, found without recursion.
bool JsonDepthExceeds(const Json& root, size_t limit) {
  // The root counts as level 1 and scalars count as levels too: with a limit of 1, a bare number
  // passes and [1] does not. The stack holds pointers into the caller's value, so nothing is
  // copied.
  std::vector<std::pair<const Json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    if (v->is_object() || v->is_array()) {
      for (const Json& child : *v) stack.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

// The whole policy is validated, hashed and kept, while `active` alone is compiled. That lets a
// later resolve narrow the same policy again from active_lan.
base::Result<PolicyBundle> compilePolicyBundle(const PolicySet& policy, const PolicySet& active,
                                               bool ip_only_devices_active, const std::string& active_lan) {
  NIMBREL_TRY(ValidatePolicySet(policy));
  std::string canonical = CanonicalJSON(policy);
  CompiledPolicy compiled = NIMBREL_TRY(CompilePolicySetForIPOnlyMode(active, ip_only_devices_active));
  PolicyBundle out;
  out.SchemaVersion = kPolicyBundleSchemaVersion;
  // Hashed before the text is moved into the bundle on the next line.
  out.Digest = base::Sha256Hex(canonical);
  out.CanonicalJSON = std::move(canonical);
  out.Policy = policy;
  out.Compiled = std::move(compiled);
  out.IPOnlyDevicesActive = ip_only_devices_active;
  out.ActiveLAN = active_lan;
  return out;
}

base::Result<PolicyBundle> CompilePolicyBundleForLAN(const PolicySet& set, const lan::Scope& scope,
                                                     bool ip_only_devices_active) {
  // The scope's text is recorded so that resolving and decoding can parse it as a CIDR and find
  // the same active devices.
  return compilePolicyBundle(set, ActivePolicySetForLAN(set, scope), ip_only_devices_active, scope.String());
}

base::Result<PolicyBundle> CompilePolicyBundleForIPOnlyMode(const PolicySet& set, bool ip_only_devices_active) {
  // The policy is its own active part here, and the empty LAN text records that.
  return compilePolicyBundle(set, set, ip_only_devices_active, "");
}

base::Result<PolicyBundle> LoadPolicyBundleForLAN(const std::string& path, const lan::Scope& scope,
                                                  bool ip_only_devices_active) {
  PolicySet set = NIMBREL_TRY(LoadPolicySet(path));
  return CompilePolicyBundleForLAN(set, scope, ip_only_devices_active);
}

base::Result<PolicyBundle> LoadPolicyBundleForIPOnlyMode(const std::string& path, bool ip_only_devices_active) {
  PolicySet set = NIMBREL_TRY(LoadPolicySet(path));
  return CompilePolicyBundleForIPOnlyMode(set, ip_only_devices_active);
}

base::Result<PolicyBundle> LoadPolicyBundle(const std::string& path) { return LoadPolicyBundleForIPOnlyMode(path, true); }

// Compiles from the full policy and not from the earlier compilation, so resolving again replaces
// the previous resolution instead of adding to it. The given bundle is left unchanged.
base::Result<PolicyBundle> ResolvePolicyBundle(const PolicyBundle& bundle, const PolicyResolution& resolution) {
  PolicyResolution copy = resolution;
  // A null list stays null and so remains distinct from an empty one. Sorting has to come first,
  // as std::unique removes only neighbouring duplicates: b, a, b becomes a, b.
  if (!copy.AvailableTargets.IsNull()) {
    std::sort(copy.AvailableTargets.begin(), copy.AvailableTargets.end());
    copy.AvailableTargets.erase(std::unique(copy.AvailableTargets.begin(), copy.AvailableTargets.end()),
                                copy.AvailableTargets.end());
  }
  PolicySet active = bundle.Policy;
  if (!bundle.ActiveLAN.empty()) active = NIMBREL_TRY(RestrictToCIDR(bundle.Policy, bundle.ActiveLAN));
  CompiledPolicy compiled = NIMBREL_TRY(compilePolicySet(active, bundle.IPOnlyDevicesActive, &copy));
  PolicyBundle out = bundle;
  out.Compiled = std::move(compiled);
  // Moved only now, because the compilation above reads it through a pointer.
  out.Resolution = std::move(copy);
  return out;
}

Json ToJson(const PolicyBundle& bundle) {
  Json out = Json::object();
  out["schema_version"] = bundle.SchemaVersion;
  out["digest"] = bundle.Digest;
  if (bundle.CanonicalJSON.empty()) {
    out["canonical_json"] = nullptr;
  } else {
    // Embedded as a JSON value, not as a string. Text that does not parse becomes null here, so
    // EncodePolicyBundleSnapshot checks it beforehand and reports the error.
    auto canonical = ParseOneDocument(bundle.CanonicalJSON);
    out["canonical_json"] = canonical ? *canonical : Json(nullptr);
  }
  out["policy"] = ToJson(bundle.Policy);
  out["compiled"] = ToJson(bundle.Compiled);
  if (bundle.IPOnlyDevicesActive) out["ip_only_devices_active"] = true;
  if (!bundle.ActiveLAN.empty()) out["active_lan"] = bundle.ActiveLAN;
  if (bundle.Resolution) out["resolution"] = ToJson(*bundle.Resolution);
  return out;
}

base::Result<std::string> EncodePolicyBundleSnapshot(const PolicyBundle& bundle) {
  // An empty text passes and is written as null, which decoding later refuses as a mismatch.
  if (!bundle.CanonicalJSON.empty()) {
    NIMBREL_TRY_WRAP(ParseOneDocument(bundle.CanonicalJSON), "encode device policy bundle canonical JSON");
  }
  return base::EncodeFile(ToJson(bundle));
}

Status WritePolicyBundleSnapshot(const std::string& path, const PolicyBundle& bundle) {
  if (bundle.SchemaVersion != kPolicyBundleSchemaVersion || bundle.Digest.empty()) {
    return base::New("invalid device policy bundle");
  }
  std::string data = NIMBREL_TRY(EncodePolicyBundleSnapshot(bundle));
  std::string dir = base::DirName(path);
  NIMBREL_TRY(base::MkdirAll(dir, 0755));
  std::string suffix = NIMBREL_TRY(base::RandomHex(8));
  // In the target's own directory, since a rename is atomic only within one filesystem. The random
  // suffix keeps concurrent writers apart, and O_EXCL refuses a name that already exists.
  std::string tmp = base::JoinPath({dir, ".device-policy-" + suffix + ".tmp"});
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", tmp, errno);
  // Cleans up after any failure once the temporary exists. Callers build the error from errno
  // before this runs, so the close and unlink here cannot overwrite it.
  auto fail = [&](base::Error err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The mode goes on the open descriptor: a chmod by path after the close would follow whatever
  // link took the temporary's name meanwhile.
  if (::fchmod(fd, 0644) != 0) return fail(base::PathError("chmod", tmp, errno));
  // Flushed before the rename: after a power loss the snapshot is the old one or the new one, never
  // an empty file.
  if (Status st = WriteSynced(fd, data, tmp); !st) return fail(st.error());
  int rc = ::close(fd);
  // The descriptor is given up even if close reported an error; closing it again in `fail` could
  // hit a number already reused by another thread.
  fd = -1;
  if (rc != 0) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(base::PathError("rename", tmp + " " + path, errno));
  // Syncing the directory makes the rename itself durable. The new file is already in place by
  // now, so a failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

base::Result<PolicyBundle> LoadPolicyBundleSnapshot(const std::string& path) {
  std::string data = NIMBREL_TRY(base::ReadFile(path));
  return DecodePolicyBundleSnapshot(data);
}

base::Result<PolicyBundle> DecodePolicyBundleSnapshot(std::string_view data) {
  PolicyBundle bundle;
  Json doc;
  // Points into doc: a stored value is never copied, however deep it nests.
  const Json* stored_canonical = nullptr;
  auto decode = [&]() -> Status {
    try {
      doc = Json::parse(data.begin(), data.end());
    } catch (const Json::exception& e) {
      std::string what = e.what();
      // The library's messages begin with a bracketed identifier; the text after the first "] " is
      // kept, and a message without one is used whole.
      size_t pos = what.find("] ");
      return base::New("invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2)));
    }
    namespace jr = jsonread;
    return jr::Object(
        doc, "", false,
        {
            {"schema_version", [&](const Json& x, const std::string& p) { return jr::Int(x, bundle.SchemaVersion, p); }},
            {"digest", [&](const Json& x, const std::string& p) { return jr::String(x, bundle.Digest, p); }},
            {"canonical_json",
             [&](const Json& x, const std::string&) -> Status {
               // Only remembered here, because its check needs the decoded policy and the keys may
               // come in any order.
               stored_canonical = &x;
               return {};
             }},
            {"policy", [&](const Json& x, const std::string& p) { return jr::ReadPolicySet(x, bundle.Policy, p, false); }},
            // The stored compilation is never used: it is compiled again below.
            {"compiled", [](const Json&, const std::string&) -> Status { return {}; }},
            {"ip_only_devices_active",
             [&](const Json& x, const std::string& p) { return jr::Bool(x, bundle.IPOnlyDevicesActive, p); }},
            {"active_lan", [&](const Json& x, const std::string& p) { return jr::String(x, bundle.ActiveLAN, p); }},
            {"resolution",
             [&](const Json& x, const std::string&) -> Status {
               // An explicit null means the same as a missing key: no resolution.
               if (x.is_null()) {
                 bundle.Resolution.reset();
                 return {};
               }
               bundle.Resolution = NIMBREL_TRY(PolicyResolutionFromJson(x));
               return {};
             }},
        });
  };
  NIMBREL_TRY_WRAP(decode(), "decode applied device policy bundle");
  if (bundle.SchemaVersion != kPolicyBundleSchemaVersion) {
    return base::Errorf("unsupported applied device policy bundle schema {}", bundle.SchemaVersion);
  }
  NIMBREL_TRY_WRAP(ValidatePolicySet(bundle.Policy), "validate applied device policy bundle");
  std::string canonical = CanonicalJSON(bundle.Policy);
  if (!stored_canonical) {
    return base::New("compact applied device policy canonical JSON: unexpected end of JSON input");
  }
  // A policy is a few levels deep; anything deeper cannot be its canonical form, and re-encoding an
  // arbitrarily deep value would recurse as deep.
  if (JsonDepthExceeds(*stored_canonical, kMaxCanonicalDepth)) {
    return base::New("applied device policy bundle canonical JSON mismatch");
  }
  std::string compacted = base::Marshal(*stored_canonical);
  // Compared after compacting, so differences in whitespace within the file do not matter.
  if (compacted != canonical) return base::New("applied device policy bundle canonical JSON mismatch");
  // The digest is checked against the recomputed text, the same input that compilePolicyBundle
  // hashed.
  if (base::Sha256Hex(canonical) != bundle.Digest) return base::New("applied device policy bundle digest mismatch");

  PolicySet active = bundle.Policy;
  if (!bundle.ActiveLAN.empty()) {
    auto net = base::ParseCIDR(bundle.ActiveLAN);
    if (!net || !net->v4 || net->bits < lan::kMinPrefixLen || net->bits > lan::kMaxPrefixLen ||
        net->String() != bundle.ActiveLAN || !(net->ip == net->Network())) {
      return base::Errorf("invalid applied device policy active LAN {}", base::Quote(bundle.ActiveLAN));
    }
    active = activePolicySetForNetwork(bundle.Policy, ToIPv4Net(*net));
  }
  // Points into the bundle, which must stay in place until the compilation is done; null compiles
  // without a resolution.
  const PolicyResolution* resolution = bundle.Resolution ? &*bundle.Resolution : nullptr;
  bundle.Compiled = NIMBREL_TRY_WRAP(compilePolicySet(active, bundle.IPOnlyDevicesActive, resolution),
                                     "compile applied device policy bundle");
  // Equal to the recomputed canonical text by this point.
  bundle.CanonicalJSON = std::move(compacted);
  return bundle;
}

Status RemovePolicyBundleSnapshot(const std::string& path) {
  // A file that is already gone counts as removed, so calling this twice is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace nimbrel::device
