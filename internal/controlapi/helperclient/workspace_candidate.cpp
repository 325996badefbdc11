/*
 * Turns a workspace snapshot into a startable configuration and commits it to disk.
 * materializeWorkspaceCandidate changes a copy of the caller's configuration, settles which raw
 * profile to compose from, may write the composed profile, and returns the copy with an optional
 * base record. startPolicyWorkspace calls it under the lifecycle lock and hands
 * persistPolicyWorkspaceCandidate to the gateway start as a callback, so the configuration file
 * and base record change only when that callback runs. The next composition reads the committed
 * record back, which lets it begin from the raw source again instead of from already composed
 * output.
 */
#include "internal/controlapi/helperclient/workspace_candidate.h"

#include <unistd.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/config/device_policy.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/json_fields.h"
#include "internal/controlapi/helperclient/transactions.h"
#include "internal/gateway/gateway.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/custom_dns_checks.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/mihomo/compose/local_routing.h"
#include "internal/mihomo/compose/policy_sections.h"
#include "internal/mihomo/compose/profile_overlay.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kProfileMode = 0640;
constexpr mode_t kBaseMode = 0600;
constexpr mode_t kConfigMode = 0640;

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

Error selectedProfileChanged() { return base::New("selected profile changed"); }

}  // namespace

// The keys must match those in policyWorkspaceBaseFromJson, since the record one commit writes is
// what a later composition parses.
Json ToJson(const policyWorkspaceBase& b) {
  Json j = Json::object();
  j["effective_path"] = b.EffectivePath;
  j["profile_mode"] = b.ProfileMode;
  j["profile_path"] = b.ProfilePath;
  j["source"] = EncodeBase64(b.Source);
  j["source_digest"] = b.SourceDigest;
  j["upstream_proxy"] = b.UpstreamProxy.ToJson();
  return j;
}

Result<policyWorkspaceBase> policyWorkspaceBaseFromJson(const Json& j) {
  if (!j.is_object()) return base::New("policy workspace base must be a JSON object");
  policyWorkspaceBase b;
  base::RecordReader f(j, "controlapi.policyWorkspaceBase");
  f.Text("effective_path", b.EffectivePath);
  f.Text("profile_mode", b.ProfileMode);
  f.Text("profile_path", b.ProfilePath);
  detail::ReadBase64(f, "source", b.Source);
  f.Text("source_digest", b.SourceDigest);
  // If the reader yields no object, the proxy keeps its defaults and f.err() below decides whether
  // that is an error.
  if (const Json* up = f.Object("upstream_proxy")) {
    auto parsed = config::UpstreamProxyConfig::FromJson(*up);
    if (!parsed) return parsed.error();
    b.UpstreamProxy = *parsed;
  }
  // The reads above report nothing themselves; their errors surface only here, so b must not be
  // handed out earlier.
  if (auto err = f.err()) return err;
  return b;
}

// Follows runtime.dir rather than the configuration file's folder. The read in
// materializeWorkspaceCandidate and the write in persistPolicyWorkspaceCandidate both derive it
// from the candidate, so they meet at the same file.
std::string policyWorkspaceBasePath(const config::Config& cfg) {
  return (fs::path(cfg.Runtime.Dir) / "policy-workspace" / "base.json").string();
}

std::string policyWorkspaceProfilePath(const std::string& configPath, std::string_view profile) {
  // The digest is 64 hex characters and the name keeps the first 16. With a configuration at
  // /a/b/config.yaml the result is /a/b/data/workspace-profile-<those 16>.yaml.
  std::string digest = base::Sha256Hex(profile);
  return (fs::path(configPath).parent_path() / "data" / ("workspace-profile-" + digest.substr(0, 16) + ".yaml"))
      .string();
}

Status writeWorkspaceArtifact(const std::string& path, std::string_view data, mode_t mode) {
  auto current = base::ReadFile(path);
  if (current && *current == data) return {};
  // Only a missing file may be created; any other read failure stops here rather than replacing
  // something that could not be inspected. When the bytes already match, the function has returned
  // above and the file's mode is left as it was.
  if (!current && !base::IsNotExist(current.error())) return current.error();
  // The helper checks these folders as root-owned and not group-writable.
  if (auto st = base::MkdirAll(fs::path(path).parent_path().string(), 0755); !st) return st;
  return base::WriteFileAtomic(path, data, mode);
}

// Stricter than validatePolicyWorkspaceRequest, which accepts a read whatever its other fields
// hold.
bool isBareReadRequest(const PolicyWorkspaceRequest& r) {
  return r.Action == "read" && r.Group.empty() && r.Policy.empty() && r.Names.empty();
}

Status validatePolicyWorkspaceRequest(const PolicyWorkspaceRequest& r) {
  if (r.Action == "read") return {};
  if (r.Action == "test") {
    std::vector<std::string> unique;
    for (const std::string& n : r.Names) {
      std::string name(base::TrimSpace(n));
      if (!name.empty() && std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
    }
    // The lower bound counts distinct, trimmed, non-blank names, while the upper bound counts the
    // raw list. Two blank names are therefore refused as empty, and 129 copies of one name are
    // refused as too many.
    if (unique.empty() || r.Names.size() > 128) return base::New("choose between 1 and 128 nodes");
    return {};
  }
  if (r.Action == "select") {
    // Local routing groups are refused both as the group and as the member. Whether the member
    // really belongs to the group is checked later, in runPolicyWorkspace, against the groups the
    // core reports.
    if (r.Group.empty() || r.Policy.empty() || mihomo::IsLocalRoutingGroup(r.Group) ||
        mihomo::IsLocalRoutingGroup(r.Policy))
      return base::New("choose an available user policy group and member");
    return {};
  }
  return base::New("unsupported policy workspace action");
}

Status requirePolicyWorkspaceSnapshotState(const PolicyWorkspaceInput& input, bool exists) {
  const std::string& want = input.ExpectedGatewayState;
  // A value that is neither state is refused first, so the mismatch message below is kept for
  // snapshots that were valid but have gone stale, such as "stopped" when a state record now
  // exists.
  if (want != "running" && want != "stopped")
    return base::New("policy workspace snapshot has no valid gateway state; refresh policies");
  if (want != (exists ? "running" : "stopped"))
    return base::New("gateway state changed after the policy snapshot; refresh policies and retry");
  return {};
}

Result<workspaceCandidate> materializeWorkspaceCandidate(const std::string& configPath, const config::Config& cfg,
                                                         const PolicyWorkspaceInput& input,
                                                         mihomo::CustomDNSComposition* preview) {
  // Work on a copy: cfg must stay as loaded, because the commit compares the candidate with it to
  // decide whether the file needs writing.
  config::Config candidate = cfg;
  if (auto st = config::PrepareDevicePolicy(candidate); !st) return st.error();

  mihomo::ProfileOverlayDocument overlay = mihomo::DefaultProfileOverlayDocument();
  if (!blank(input.Overlay)) overlay = NIMBREL_TRY(mihomo::ParseProfileOverlay(input.Overlay));
  mihomo::CustomDNSDocument customDNS = mihomo::EmptyCustomDNSDocument();
  if (input.CustomDNS) customDNS = NIMBREL_TRY(mihomo::NormalizeCustomDNS(*input.CustomDNS));
  // The overlay digest covers the input text as given and is empty for a disabled overlay; the
  // custom DNS digest covers the normalized document. Both are compared with the recorded digests
  // below.
  const std::string overlayDigest = overlay.Enabled ? mihomo::ProfileOverlayDigest(input.Overlay) : "";
  const std::string customDigest = mihomo::CustomDNSDigest(customDNS);

  auto& m = candidate.Mihomo;
  // Nothing to compose: the profile is imported, no extension is wanted and none is recorded as
  // applied. The profile file is used as it stands, with no base record.
  if (!overlay.Enabled && !customDNS.Enabled && m.ProfileMode == "imported" && m.ProfileOverlayDigest.empty() &&
      m.ProfileCustomDNSDigest.empty()) {
    if (!input.Source.empty() && !m.ProfileSourceDigest.empty() && base::Sha256Hex(input.Source) != m.ProfileSourceDigest)
      return selectedProfileChanged();
    std::error_code ec;
    // exists() returns false with a clear error code when the file is simply missing, so ENOENT is
    // filled in for that case.
    if (!fs::exists(m.Profile, ec)) {
      return base::PathError("stat", m.Profile, ec ? ec.value() : ENOENT);
    }
    return workspaceCandidate{std::move(candidate), std::nullopt};
  }

  // Start by assuming the current configuration is the base; a matching stored record replaces
  // this below.
  policyWorkspaceBase record;
  record.ProfileMode = m.ProfileMode;
  record.ProfilePath = m.Profile;
  record.UpstreamProxy = candidate.UpstreamProxy;
  std::optional<policyWorkspaceBase> stored;
  auto storedBytes = base::ReadFile(policyWorkspaceBasePath(candidate));
  if (storedBytes) {
    auto doc = base::DecodeStrict(*storedBytes);
    Result<policyWorkspaceBase> parsed = doc ? policyWorkspaceBaseFromJson(*doc) : Result<policyWorkspaceBase>(doc.error());
    if (!parsed) return base::Wrap(parsed.error(), "read policy workspace base");
    stored = std::move(*parsed);
    // The stored record counts only while the configuration still names the profile it produced.
    // Then its mode, path, source and proxy describe the real origin; without this, composed
    // output would be taken for the source. After another profile is selected the paths differ and
    // the current configuration is the base.
    if (stored->EffectivePath == m.Profile) record = *stored;
  } else if (!base::IsNotExist(storedBytes.error())) {
    return storedBytes.error();
  }

  // A source from the caller is taken only when it is the profile this configuration already names
  // (its recorded source digest, else the profile file's own digest or the stored base's source),
  // and never over the managed rendering: the caller must not be able to choose what root composes.
  if (!input.Source.empty() && record.ProfileMode != "managed") {
    const std::string digest = base::Sha256Hex(input.Source);
    bool known = false;
    if (!m.ProfileSourceDigest.empty()) {
      known = digest == m.ProfileSourceDigest;
    } else {
      // A digest that cannot be computed is not fatal, as the stored base may still match. That
      // base is consulted here even if its EffectivePath did not match above.
      auto fileDigest = config::MihomoProfileDigest(candidate);
      known = (fileDigest && *fileDigest == digest) || (stored && stored->SourceDigest == digest);
    }
    if (!known) return selectedProfileChanged();
    record.Source = input.Source;
    record.SourceDigest = digest;
  } else if (record.ProfileMode == "managed") {
    // Managed source is rendered anew each time, replacing any bytes in the stored record, so
    // configuration changes reach the composition.
    config::Config managed = candidate;
    managed.Tailscale.Enabled = false;
    // The managed sections carry the upstream proxy of managed mode, which the record keeps while
    // the committed configuration has it switched off.
    managed.UpstreamProxy = record.UpstreamProxy;
    std::string source = NIMBREL_TRY(mihomo::RenderManagedBaseProfile(managed));
    record.SourceDigest = base::Sha256Hex(source);
    record.Source = std::move(source);
  } else if (record.Source.empty()) {
    // No raw source came from the caller or the record. Recorded digests mean the profile on disk
    // already has extensions applied, so it can be kept only if both extensions are unchanged;
    // composing on top of it would apply them twice.
    if (!m.ProfileOverlayDigest.empty() || !m.ProfileCustomDNSDigest.empty()) {
      if (m.ProfileOverlayDigest != overlayDigest || m.ProfileCustomDNSDigest != customDigest)
        return base::New("raw source is unavailable; import or select the source before changing its extension");
      std::string profile = NIMBREL_TRY(base::ReadFile(m.Profile));
      if (!preview) {
        if (auto st = mihomo::ValidateCustomDNSCandidate(profile, candidate); !st) return st.error();
      }
      if (mihomo::NeedsDNSSourceRecovery(profile))
        return base::New(
            "original DNS listener metadata and raw source are unavailable; reimport the selected source to rebuild "
            "DNS references");
      // This return, like the early one for an unextended imported profile, leaves `preview`
      // untouched; only the composing branch fills it.
      return workspaceCandidate{std::move(candidate), std::nullopt};
    }
    // With no extension recorded, the file at ProfilePath is itself the raw source. Its bytes go
    // into the record, so later compositions do not depend on that file.
    std::string source = NIMBREL_TRY(base::ReadFile(record.ProfilePath));
    record.SourceDigest = base::Sha256Hex(source);
    record.Source = std::move(source);
  }

  // Only a managed profile without extensions skips this branch. An imported profile whose overlay
  // was just switched off comes here, because its recorded digest blocks the early return, and is
  // recomposed from the raw source. The overlay is applied first and custom DNS works on its
  // result.
  if (overlay.Enabled || customDNS.Enabled || record.ProfileMode != "managed") {
    auto withOverlay = NIMBREL_TRY(mihomo::ComposeProfileOverlay(record.Source, overlay));
    auto composed = NIMBREL_TRY(mihomo::ComposeCustomDNS(withOverlay.ProfileYAML, customDNS));
    m.ProfileCustomDNSDigest = customDigest;
    if (preview) {
      *preview = composed;
    } else if (auto st = mihomo::ValidateCustomDNSCandidate(composed.ProfileYAML, candidate); !st) {
      return st.error();
    }
    record.EffectivePath = policyWorkspaceProfilePath(configPath, composed.ProfileYAML);
    // The file must exist before a configuration naming it is handed out. Changed content gets
    // another name, so the profile currently in use is not overwritten.
    if (auto st = writeWorkspaceArtifact(record.EffectivePath, composed.ProfileYAML, kProfileMode); !st)
      return st.error();
    // The configuration now says "imported", while record.ProfileMode keeps the original mode.
    // That is how a later run still knows to render a managed base.
    m.ProfileMode = "imported";
    m.Profile = record.EffectivePath;
    m.ProfileSourceDigest = record.SourceDigest;
    m.ProfileOverlayDigest = overlayDigest;
    if (record.ProfileMode == "managed") candidate.UpstreamProxy.Enabled = false;
    return workspaceCandidate{std::move(candidate), std::move(record)};
  }

  // Back to plain managed mode: path and upstream proxy return from the record and the digests are
  // cleared. No record is given, so the commit leaves an older base.json in place; it is ignored
  // later unless its EffectivePath matches the profile.
  m.ProfileMode = record.ProfileMode;
  m.Profile = record.ProfilePath;
  m.ProfileSourceDigest.clear();
  m.ProfileOverlayDigest.clear();
  m.ProfileCustomDNSDigest.clear();
  candidate.UpstreamProxy = record.UpstreamProxy;
  return workspaceCandidate{std::move(candidate), std::nullopt};
}

policyWorkspaceStartDeps defaultPolicyWorkspaceStartDeps() {
  policyWorkspaceStartDeps d;
  d.geteuid = [] { return int(::geteuid()); };
  d.startLocked = [](const Context& ctx, const std::function<Status()>& commit, const config::Config& candidate) {
    // The gateway is built from the candidate because the configuration file still holds the
    // previous settings until `commit` runs.
    return gateway::New(candidate).StartCandidateLocked(ctx, commit);
  };
  return d;
}

Status startPolicyWorkspace(const Context& parent, const std::string& configPath, const PolicyWorkspaceInput& input,
                            const policyWorkspaceStartDeps& deps) {
  auto [ctx, cancel] = base::WithTimeout(parent, kPolicyWorkspaceStartTimeout);
  // Releases the timeout on every return path, including the early returns hidden in NIMBREL_TRY.
  struct CancelOnReturn {
    base::CancelFunc& c;
    ~CancelOnReturn() { c(); }
  } cancelOnReturn{cancel};
  // These refusals come before any file is read or lock taken. A missing geteuid counts as not
  // privileged.
  if (!deps.geteuid || deps.geteuid() != 0) return base::New("privileged helper is required");
  if (!isBareReadRequest(input.Request))
    return base::New("gateway start requires a read-only policy workspace snapshot");
  if (input.ExpectedGatewayState != "stopped")
    return base::New("gateway start requires a snapshot captured while the gateway was stopped");
  if (!deps.startLocked) return base::New("gateway start transaction is unavailable");
  // The lock needs a loaded configuration, so loading comes first. The revision and gateway state
  // are therefore compared only inside, where the lock is held.
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(configPath));
  return runtime::WithLifecycleLock(cfg, [&]() -> Status {
    if (auto err = ctx.Err()) return err;
    if (configRevision(configPath) != input.Revision) return base::New("config revision conflict; retry gateway start");
    auto state = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
    if (!state) return state.error();
    if (auto st = requirePolicyWorkspaceSnapshotState(input, state->found); !st) return st;
    workspaceCandidate built = NIMBREL_TRY(workspaceCandidateFor(configPath, cfg, input));
    // The commit callback refers to locals of this scope, so startLocked must call it before
    // returning and must not keep it.
    return deps.startLocked(
        ctx, [&]() { return persistPolicyWorkspaceCandidate(ctx, configPath, cfg, built.candidate, built.base); },
        built.candidate);
  });
}

Status persistPolicyWorkspaceCandidate(const Context& ctx, const std::string& configPath,
                                       const config::Config& previous, const config::Config& candidate,
                                       const std::optional<policyWorkspaceBase>& record) {
  if (auto err = ctx.Err()) return err;
  const std::string basePath = policyWorkspaceBasePath(candidate);
  // Both snapshots are taken before the first write, so a failure to read either leaves nothing to
  // undo.
  fileSnapshot baseBefore = NIMBREL_TRY(snapshotFile(basePath));
  fileSnapshot configBefore = NIMBREL_TRY(snapshotFile(configPath));
  bool baseWritten = false, configWritten = false;
  // Restores only what was written, in reverse order, and puts the original cause first in the
  // joined error.
  auto undo = [&](const Error& cause) -> Error {
    std::vector<Error> errs{cause};
    if (configWritten) errs.push_back(restoreFile(configPath, configBefore).error());
    if (baseWritten) errs.push_back(restoreFile(basePath, baseBefore).error());
    return base::Join(errs);
  };
  // The record goes first, so a configuration naming a newly composed profile is not on disk
  // before the record that explains it. If this write fails, nothing has been marked written and
  // the error returns directly.
  if (record) {
    if (auto st = writeWorkspaceArtifact(basePath, base::Marshal(ToJson(*record)), kBaseMode); !st) return st.error();
    baseWritten = true;
  }
  if (auto err = ctx.Err()) return undo(err);
  auto rendered = config::Render(candidate);
  if (!rendered) return undo(rendered.error());
  // Compares rendered text, so an unchanged configuration leaves the file alone. If the previous
  // one cannot be rendered, the new one is written.
  if (auto before = config::Render(previous); !before || *rendered != *before) {
    // The control service reads the file through its group: owner, group and mode stay.
    mode_t mode = configBefore.exists ? configBefore.mode : kConfigMode;
    if (auto st = base::ReplaceFileAtomic(configPath, *rendered, mode); !st) return undo(st.error());
    configWritten = true;
  }
  // Last chance to cancel: both files are in place, yet an ended context still rolls them back.
  // Past this check the commit stands.
  if (auto err = ctx.Err()) return undo(err);
  return {};
}

}  // namespace nimbrel::controlapi
