/*
 * Saves the Tailscale section of the gateway configuration and deletes the node's saved identity.
 * A save decodes a strict JSON payload, normalises it, stores a new auth key if one came, and
 * writes the previous configuration with this section replaced. The key file and the configuration
 * are captured before the first write, because a rollback restores them from those copies. A
 * running gateway is then reloaded, and if that fails both files are put back before the previous
 * gateway is. Removing the identity demands a stopped gateway with Tailscale disabled and leaves
 * the configuration untouched.
 */
#include "internal/controlapi/helperclient/tailscale_transactions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

namespace {

namespace fs = std::filesystem;

const char* kHelperRequired = "privileged helper is required";
// The key is root's alone: written so, and never restored with more than this.
constexpr mode_t kAuthKeyMode = 0600;

constexpr std::string_view kRecord = "TailscaleUpdateRequest";

// Names the field and the expected type but not the value, so a mistyped auth key isn't echoed in
// the error. A wrong "enabled" ends in "field TailscaleUpdateRequest.enabled of type bool".
Error typeError(const base::Json& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", base::JsonKind(v), kRecord,
                      field, type);
}

// A null leaves `out` with the value it had, which for a fresh request is the struct's default;
// decodeText does the same.
Status decodeBool(const base::Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeError(v, field, "bool");
  out = v.get<bool>();
  return {};
}

Status decodeText(const base::Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return {};
}

Status decodeList(const base::Json& v, std::string_view field, std::vector<std::string>& out) {
  // Unlike the scalar decoders, null here empties the list instead of keeping what was there.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  // Collected aside and moved over at the end, so a bad element leaves `out` unchanged. A null
  // inside the array is refused like any other element that isn't a string.
  std::vector<std::string> items;
  for (const auto& e : v) {
    if (!e.is_string()) return typeError(e, field, "string");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

bool hasInnerWhitespace(std::string_view s) { return s.find_first_of(" \t\r\n") != std::string_view::npos; }

std::string lowerTrimmed(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

// The key file as it is now, read without following a link. Anything but a regular file there is
// refused: the transaction would otherwise read, and on rollback copy, whatever the link points at.
Result<fileSnapshot> snapshotAuthKey(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // No key file is a normal state, reported as an empty snapshot: the first save starts from it,
    // and applyTailscale uses its `exists` flag to decide whether a key must be supplied.
    if (errno == ENOENT) return fileSnapshot{};
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) return base::Errorf("tailscale auth key file {} must be a regular file", path);
  // Opened without following links as well, because the lstat above looked at the path and not at
  // this descriptor.
  int fd = NIMBREL_TRY(base::OpenNoFollow(path, O_RDONLY, 0));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    // Bounds the memory a wrong file at this path can take. Exactly 1 MiB still passes; the check
    // follows the append, so at most one buffer more is held.
    if (data.size() > (size_t{1} << 20)) {
      ::close(fd);
      return base::Errorf("tailscale auth key file {} is too large", path);
    }
  }
  ::close(fd);
  return fileSnapshot{true, std::move(data), mode_t(st.st_mode & 0777)};
}

// Puts the key file back as it was, but never more open than root-only.
Status restoreAuthKey(const std::string& path, const fileSnapshot& snapshot) {
  fileSnapshot tightened = snapshot;
  // The mask only takes bits away: a file found as 0644 comes back as 0600, while one found as
  // 0400 stays 0400.
  tightened.mode &= kAuthKeyMode;
  return restoreFile(path, tightened);
}

}  // namespace

// A new setting has to be added here, in ToJson, in DecodeRecord and in the copy inside
// applyTailscale; one left out of that copy would be accepted and then silently not saved.
TailscaleSettings tailscaleSettingsFrom(const config::TailscaleConfig& t) {
  TailscaleSettings s;
  s.Enabled = t.Enabled;
  s.DisplayName = t.DisplayName;
  s.Hostname = t.Hostname;
  s.ControlURL = t.ControlURL;
  s.AcceptRoutes = t.AcceptRoutes;
  s.MagicDNSSuffixes = t.MagicDNSSuffixes.items();
  s.PeerCIDRs = t.PeerCIDRs.items();
  s.SubnetRoutes = t.SubnetRoutes.items();
  s.AllowMac = t.AllowMac;
  s.AllowAllDevices = t.AllowAllDevices;
  s.AllowedDevices = t.AllowedDevices.items();
  s.ExitNode = t.ExitNode;
  s.ExitNodeAllowLANAccess = t.ExitNodeAllowLANAccess;
  return s;
}

// The keys must stay the same as those DecodeRecord accepts, since it refuses a key it doesn't
// know.
base::Json ToJson(const TailscaleSettings& s) {
  base::Json j = base::Json::object();
  j["enabled"] = s.Enabled;
  j["display_name"] = s.DisplayName;
  j["hostname"] = s.Hostname;
  j["control_url"] = s.ControlURL;
  j["accept_routes"] = s.AcceptRoutes;
  j["magic_dns_suffixes"] = s.MagicDNSSuffixes;
  j["peer_cidrs"] = s.PeerCIDRs;
  j["subnet_routes"] = s.SubnetRoutes;
  j["allow_mac"] = s.AllowMac;
  j["allow_all_devices"] = s.AllowAllDevices;
  j["allowed_devices"] = s.AllowedDevices;
  j["exit_node"] = s.ExitNode;
  j["exit_node_allow_lan_access"] = s.ExitNodeAllowLANAccess;
  return j;
}

base::Json ToJson(const TailscaleUpdateRequest& r) {
  base::Json j = ToJson(r.Settings);
  if (!r.AuthKey.empty()) j["auth_key"] = r.AuthKey;
  return j;
}

// Stops at the first bad field, and fields decoded before it stay changed in `r`, so the caller
// must drop the request on error. Keys missing from the object keep their value in `r`; with a
// fresh request, leaving out "accept_routes" therefore means false, not the saved setting.
base::Status DecodeRecord(const base::Json& j, TailscaleUpdateRequest& r) {
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type controlapi.{}", base::JsonKind(j), kRecord);
  TailscaleSettings& s = r.Settings;
  for (const auto& [k, v] : j.items()) {
    Status st;
    if (k == "enabled") st = decodeBool(v, k, s.Enabled);
    else if (k == "display_name") st = decodeText(v, k, s.DisplayName);
    else if (k == "hostname") st = decodeText(v, k, s.Hostname);
    else if (k == "control_url") st = decodeText(v, k, s.ControlURL);
    else if (k == "accept_routes") st = decodeBool(v, k, s.AcceptRoutes);
    else if (k == "magic_dns_suffixes") st = decodeList(v, k, s.MagicDNSSuffixes);
    else if (k == "peer_cidrs") st = decodeList(v, k, s.PeerCIDRs);
    else if (k == "subnet_routes") st = decodeList(v, k, s.SubnetRoutes);
    else if (k == "allow_mac") st = decodeBool(v, k, s.AllowMac);
    else if (k == "allow_all_devices") st = decodeBool(v, k, s.AllowAllDevices);
    else if (k == "allowed_devices") st = decodeList(v, k, s.AllowedDevices);
    else if (k == "exit_node") st = decodeText(v, k, s.ExitNode);
    else if (k == "exit_node_allow_lan_access") st = decodeBool(v, k, s.ExitNodeAllowLANAccess);
    else if (k == "auth_key") st = decodeText(v, k, r.AuthKey);
    else return base::Errorf("json: unknown field {}", base::Quote(k));
    if (!st) return st;
  }
  return {};
}

// Duplicates are judged after normalising, so two spellings of one value collapse into the first,
// and entries that normalise to nothing are dropped.
std::vector<std::string> normalizeStringList(const std::vector<std::string>& values,
                                             const std::function<std::string(std::string_view)>& normalize) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string n = normalize(v);
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<std::string>> normalizeCIDRs(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : values) {
    std::string entry(base::TrimSpace(raw));
    std::string normalized;
    std::string_view addr = entry;
    // An interface zone is cut off only from a plain IPv6 address: "fe80::1%en0" is read as
    // "fe80::1" and becomes "fe80::1/128". With a slash or without a colon the entry is parsed as
    // it stands.
    if (size_t zone = addr.find('%'); zone != std::string_view::npos && addr.find('/') == std::string_view::npos &&
                                      addr.find(':') != std::string_view::npos)
      addr = addr.substr(0, zone);
    if (auto ip = base::ParseIP(addr); ip && !entry.empty()) {
      normalized = ip->String() + (ip->IsV4() ? "/32" : "/128");
    } else if (auto net = base::ParseCIDR(entry)) {
      normalized = net->String();
    } else {
      return base::Errorf("{} is not an IP address or CIDR", base::Quote(entry));
    }
    if (seen.insert(normalized).second) out.push_back(std::move(normalized));
  }
  return out;
}

// Besides tidying text, this makes dependent settings agree, so it has to run before the settings
// are copied into a configuration. On error the request is left partly changed.
base::Status normalizeTailscaleUpdate(TailscaleUpdateRequest& r) {
  TailscaleSettings& s = r.Settings;
  s.DisplayName = std::string(base::TrimSpace(s.DisplayName));
  if (s.DisplayName.empty()) s.DisplayName = "Tailnet";
  s.Hostname = lowerTrimmed(s.Hostname);
  if (s.Hostname.empty()) s.Hostname = "nimbrel-mac";
  s.ControlURL = std::string(base::TrimSpace(s.ControlURL));
  while (!s.ControlURL.empty() && s.ControlURL.back() == '/') s.ControlURL.pop_back();
  // Tested after the slashes are stripped, so a value of nothing but slashes also gets the
  // default.
  if (s.ControlURL.empty()) s.ControlURL = std::string(config::kDefaultControlURL);
  r.AuthKey = std::string(base::TrimSpace(r.AuthKey));
  // Checked after trimming, so a pasted key with a trailing newline passes while one with a space
  // or line break in the middle is refused. The message leaves the key out.
  if (hasInnerWhitespace(r.AuthKey)) return base::New("tailscale auth key must not contain whitespace");
  s.MagicDNSSuffixes = normalizeStringList(s.MagicDNSSuffixes, [](std::string_view v) {
    std::string n = lowerTrimmed(v);
    // The wildcard goes first and then one leading dot, so "*.Corp.Example", ".corp.example" and
    // "corp.example" all become "corp.example".
    if (n.starts_with("*.")) n.erase(0, 2);
    if (n.starts_with(".")) n.erase(0, 1);
    return n;
  });
  auto peers = normalizeCIDRs(s.PeerCIDRs);
  if (!peers) return base::Wrap(peers.error(), "tailscale peer targets");
  s.PeerCIDRs = std::move(*peers);
  auto routes = normalizeCIDRs(s.SubnetRoutes);
  if (!routes) return base::Wrap(routes.error(), "tailscale subnet routes");
  s.SubnetRoutes = std::move(*routes);
  s.AllowedDevices =
      normalizeStringList(s.AllowedDevices, [](std::string_view v) { return std::string(base::TrimSpace(v)); });
  // A list of devices has no meaning once all are allowed, so it isn't saved beside the flag.
  if (s.AllowAllDevices) s.AllowedDevices.clear();
  // Subnet routes listed here need route acceptance, so naming any turns it on even if the request
  // said false.
  if (!s.SubnetRoutes.empty()) s.AcceptRoutes = true;
  s.ExitNode = std::string(base::TrimSpace(s.ExitNode));
  // LAN access is an option of the exit node and is reset when none is chosen.
  if (s.ExitNode.empty()) s.ExitNodeAllowLANAccess = false;
  return {};
}

// Derived from the configuration path alone: "/x/config.yaml" gives "/x/data/tailscale-auth-key"
// and "/x/data/tailscale". Saving and forgetting both rely on this one derivation to agree on the
// folder.
tailscaleManagedPaths tailscaleManagedPathsFor(const std::string& configPath) {
  fs::path data = fs::path(configPath).parent_path() / "data";
  return {(data / "tailscale-auth-key").string(), (data / "tailscale").string()};
}

// A folder that is missing or can't be opened counts as no identity. The entries themselves aren't
// examined, so any file, even a hidden one, is enough.
bool tailscaleLocalIdentityPresent(const std::string& stateDir) {
  if (stateDir.empty()) return false;
  DIR* d = ::opendir(stateDir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    any = true;
    break;
  }
  ::closedir(d);
  return any;
}

// The steps run from harmless to hard to undo: checks, decoding and snapshots first, then the key
// file, the configuration, and last the gateway. Errors before the key write need no undoing;
// later ones must restore what was already replaced.
Outcome<ProfileApplyResult> applyTailscale(const Context& ctx, const std::string& configPath,
                                           const std::string& revision, const std::string& payload,
                                           const profileApplyDeps& deps) {
  using R = Outcome<ProfileApplyResult>;
  gateway::ReportProgress(ctx, gateway::phase::kPreparingConfig);
  if (deps.geteuid() != 0) return R{{}, base::New(kHelperRequired)};
  if (payload.empty() || payload.size() > kTailscalePayloadLimit)
    return R{{}, base::New("tailscale payload must be between 1 byte and 256 KiB")};
  // An empty revision is refused on its own, so it can't match by chance if the current revision
  // is empty too. The comparison keeps a save based on an older configuration from overwriting a
  // newer one.
  if (revision.empty() || revision != configRevision(configPath)) return R{{}, base::New("config revision conflict")};

  auto doc = base::DecodeStrict(payload, kTailscalePayloadLimit);
  if (!doc) return R{{}, doc.error()};
  TailscaleUpdateRequest req;
  if (auto st = DecodeRecord(*doc, req); !st) return R{{}, st.error()};
  if (auto st = normalizeTailscaleUpdate(req); !st) return R{{}, st.error()};

  auto start = loadTransactionStart(configPath, deps);
  if (!start) return R{{}, start.error()};
  // References into `start`, which must stay alive to the end: `saved` is what a rollback writes
  // back, `previous` is the parsed form used for the candidate and for restoring the gateway.
  const auto& [saved, previous, wasRunning] = *start;

  const tailscaleManagedPaths managed = tailscaleManagedPathsFor(configPath);
  // Taken even when no new key was sent: a link or folder at the key path stops the save, and the
  // presence of a key matters for the check on first connection below.
  auto keyBefore = snapshotAuthKey(managed.authKeyFile);
  if (!keyBefore) return R{{}, keyBefore.error()};

  if (!req.AuthKey.empty()) {
    passCheckpoint(deps, "write_auth_key");
    if (auto st = base::MkdirAll(fs::path(managed.authKeyFile).parent_path().string(), 0700); !st)
      return R{{}, st.error()};
    // A fresh temporary file (created 0600) renamed over the path: nothing at the path is followed
    // or reused, and the key is never readable by others, not even for a moment.
    if (auto st = base::WriteFileAtomic(managed.authKeyFile, req.AuthKey + "\n", kAuthKeyMode); !st)
      return R{{}, st.error()};
  }

  // Begins as a copy so that everything outside the Tailscale section is carried over unchanged.
  config::Config candidate = previous;
  config::TailscaleConfig& t = candidate.Tailscale;
  const TailscaleSettings& s = req.Settings;
  t.Enabled = s.Enabled;
  t.DisplayName = s.DisplayName;
  t.Hostname = s.Hostname;
  t.ControlURL = s.ControlURL;
  t.AcceptRoutes = s.AcceptRoutes;
  t.MagicDNSSuffixes = config::TextList(s.MagicDNSSuffixes);
  t.PeerCIDRs = config::TextList(s.PeerCIDRs);
  t.SubnetRoutes = config::TextList(s.SubnetRoutes);
  t.AllowMac = s.AllowMac;
  t.AllowAllDevices = s.AllowAllDevices;
  t.AllowedDevices = config::TextList(s.AllowedDevices);
  t.ExitNode = s.ExitNode;
  t.ExitNodeAllowLANAccess = s.ExitNodeAllowLANAccess;
  // Set on each save, whatever paths the previous configuration named. forgetTailscaleIdentity
  // later insists on this state folder before it deletes.
  t.AuthKeyFile = managed.authKeyFile;
  t.StateDir = managed.stateDir;

  // Turning Tailscale on needs a new key, a saved key or an existing identity. A plain return is
  // enough here: the condition holds only when the request had no key, so the key file wasn't
  // touched.
  if (s.Enabled && req.AuthKey.empty() && !keyBefore->exists && !tailscaleLocalIdentityPresent(managed.stateDir))
    return R{{}, base::New("an auth key is required before the first Tailscale connection")};

  // For failures after the key write and before the configuration is in place. The key is restored
  // only if this save replaced it, and the caller gets the error that stopped the save.
  auto undoKey = [&](const Error& err) -> R {
    if (!req.AuthKey.empty()) (void)restoreAuthKey(managed.authKeyFile, *keyBefore);
    return R{{}, err};
  };
  if (auto st = config::Validate(candidate); !st) return undoKey(st.error());
  gateway::ReportProgress(ctx, gateway::phase::kValidatingConfig);
  if (auto st = deps.validate(candidate); !st) return undoKey(st.error());
  gateway::ReportProgress(ctx, gateway::phase::kSavingConfig);
  passCheckpoint(deps, "write_config");
  auto rendered = config::Render(candidate);
  if (!rendered) return undoKey(rendered.error());
  if (auto st = writeTransactionFile(deps, configPath, *rendered); !st) return undoKey(st.error());

  ProfileApplyResult result;
  // The digest covers the exact text written, not the request, whose values were normalised on the
  // way.
  result.Revision = base::Sha256Hex(*rendered);
  // With the gateway stopped there is nothing to reload, so the save is complete and Reloaded
  // stays false.
  if (!wasRunning) return R{result, Error()};

  passCheckpoint(deps, "reload");
  Error reloadErr = deps.reload(ctx, candidate).error();
  if (!reloadErr) {
    result.Reloaded = true;
    return R{result, Error()};
  }

  gateway::ReportProgress(ctx, "restoring_config");
  passCheckpoint(deps, "restore_config");
  // The configuration goes back as its saved text instead of being rendered again from `previous`,
  // which keeps its exact content.
  Error rollbackErr = writeTransactionFile(deps, configPath, saved).error();
  if (!req.AuthKey.empty())
    rollbackErr = base::Join({rollbackErr, restoreAuthKey(managed.authKeyFile, *keyBefore).error()});
  // The third argument tells whether the files were put back without error. The result then
  // carries an empty revision, as the new configuration wasn't kept.
  auto restored = restorePreviousGateway(ctx, previous, !rollbackErr, reloadErr, deps);
  return R{ProfileApplyResult{"", false, restored.rollback},
           configurationApplyRollbackError("Tailscale", "config and auth key", reloadErr, rollbackErr,
                                           restored.rollback, restored.err)};
}

Outcome<std::string> forgetTailscaleIdentity(const std::string& configPath, const std::string& revision,
                                             const forgetTailscaleDeps& deps) {
  using R = Outcome<std::string>;
  if (deps.geteuid() != 0) return R{{}, base::New(kHelperRequired)};
  if (revision.empty() || revision != configRevision(configPath)) return R{{}, base::New("config revision conflict")};
  auto cfg = config::Load(configPath);
  if (!cfg) return R{{}, cfg.error()};
  // Refused while enabled, since the gateway's next start would need the identity that is about to
  // go.
  if (cfg->Tailscale.Enabled) return R{{}, base::New("disable Tailscale before forgetting its local identity")};
  // A state that can't be determined is returned as an error instead of being taken for stopped,
  // because deleting the folder under a running gateway would pull its identity away.
  auto running = deps.stateExists(*cfg);
  if (!running) return R{{}, running.error()};
  if (*running) return R{{}, base::New("gateway must be stopped before forgetting the Tailscale identity")};
  const std::string managed = tailscaleManagedPathsFor(configPath).stateDir;
  // Both paths are cleaned so that spelling differences such as a doubled slash don't matter. A
  // configuration naming another folder is refused: removing the managed one would leave the
  // identity really in use in place.
  if (base::CleanPath(cfg->Tailscale.StateDir) != base::CleanPath(managed))
    return R{{}, base::New("tailscale.state_dir is not managed by Nimbrel")};
  if (auto st = deps.removeAll(managed); !st) return R{{}, st.error()};
  // The configuration wasn't written, so the caller's revision still holds and is handed back.
  return R{revision, Error()};
}

}  // namespace nimbrel::controlapi
