// The policy workspace's candidate configuration and the gateway start from a snapshot.
//
// A snapshot (PolicyWorkspaceInput) names the configuration the next start would use: the current
// configuration plus the stored global overlay, the stored custom DNS document and, where needed, the
// raw profile source. materializeWorkspaceCandidate composes that profile, writes it beside the
// configuration as "data/workspace-profile-<16 hex>.yaml" (named by its content, so rewriting the same
// bytes touches nothing) and gives the configuration pointing at it, with the base record that says
// what the composition started from ("policy-workspace/base.json" in runtime.dir). The same candidate
// feeds the prepared proxy core of a workspace run and the custom DNS preview.
//
// startPolicyWorkspace runs the start as a transaction: under the gateway lifecycle lock it checks that
// the configuration is still the snapshot's revision and that no runtime appeared, builds the
// candidate, and commits configuration file and base record at the gateway's "saving_config" step;
// a failure inside the commit restores both.
//
// Root only (the helper, or the control service in "direct-root" mode). No state is kept here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/mihomo/compose/custom_dns_compose.h"

namespace nimbrel::controlapi {

// What a workspace profile was composed from. "source" includes the upstream proxy's password: the
// file is written 0600 in the root-owned runtime folder.
struct policyWorkspaceBase {
  std::string EffectivePath;
  std::string ProfileMode;
  std::string ProfilePath;
  std::string Source;  // raw bytes; base64 in JSON
  std::string SourceDigest;
  config::UpstreamProxyConfig UpstreamProxy;
  friend bool operator==(const policyWorkspaceBase&, const policyWorkspaceBase&) = default;
};
Json ToJson(const policyWorkspaceBase& b);
Result<policyWorkspaceBase> policyWorkspaceBaseFromJson(const Json& j);

std::string policyWorkspaceBasePath(const config::Config& cfg);
// "data/workspace-profile-<first 16 hex of the digest>.yaml" beside the configuration file.
std::string policyWorkspaceProfilePath(const std::string& configPath, std::string_view profile);

// Writes nothing when the file already holds exactly `data`; otherwise replaces it whole.
Status writeWorkspaceArtifact(const std::string& path, std::string_view data, mode_t mode);

// The request rules of the workspace endpoint and of every privileged run.
Status validatePolicyWorkspaceRequest(const PolicyWorkspaceRequest& request);
bool isBareReadRequest(const PolicyWorkspaceRequest& request);
// The snapshot's gateway state must still hold: `exists` is whether a runtime state record exists now.
Status requirePolicyWorkspaceSnapshotState(const PolicyWorkspaceInput& input, bool exists);

struct workspaceCandidate {
  config::Config candidate;
  std::optional<policyWorkspaceBase> base;  // absent when no composition was needed
};

// `preview`, when given, receives the custom DNS composition, and the composed profile's custom DNS
// is then not checked against the configuration (the preview reports that check as a blocker).
Result<workspaceCandidate> materializeWorkspaceCandidate(const std::string& configPath, const config::Config& cfg,
                                                         const PolicyWorkspaceInput& input,
                                                         mihomo::CustomDNSComposition* preview);
inline Result<workspaceCandidate> workspaceCandidateFor(const std::string& configPath, const config::Config& cfg,
                                                        const PolicyWorkspaceInput& input) {
  return materializeWorkspaceCandidate(configPath, cfg, input, nullptr);
}

// The gateway start with a commit step, called holding the lifecycle lock.
struct policyWorkspaceStartDeps {
  std::function<int()> geteuid;
  std::function<Status(const Context&, const std::function<Status()>& commit, const config::Config& candidate)>
      startLocked;
};
policyWorkspaceStartDeps defaultPolicyWorkspaceStartDeps();

inline constexpr std::chrono::seconds kPolicyWorkspaceStartTimeout{110};

Status startPolicyWorkspace(const Context& ctx, const std::string& configPath, const PolicyWorkspaceInput& input,
                            const policyWorkspaceStartDeps& deps);

Status persistPolicyWorkspaceCandidate(const Context& ctx, const std::string& configPath,
                                       const config::Config& previous, const config::Config& candidate,
                                       const std::optional<policyWorkspaceBase>& record);

}  // namespace nimbrel::controlapi
