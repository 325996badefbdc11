// The policy workspace room of the control service: POST "/api/v1/policy-workspace" (groups, node
// health, a member switch or delay tests against the running proxy core, or against a prepared one
// while the gateway is stopped), its server-sent event stream of delay results, the snapshot that a
// workspace request, a gateway start and the custom DNS preview are built from, and POST
// "/api/v1/custom-dns/preview".
//
// Workspace requests run one at a time under the service's lifecycle mutex, which also keeps gateway
// actions out meanwhile; the privileged work goes through the workspace runner (the root helper, or
// in-process in "direct-root" mode) while the server's lease keeps the prepared proxy core alive.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi {

inline constexpr size_t kPolicyWorkspaceBodyLimit = 131072;

// The snapshot of the configuration the next start would use. `preview` always looks up the raw
// source of an imported profile (the custom DNS preview composes again whatever is recorded).
base::Result<PolicyWorkspaceInput> policyWorkspaceDraftInput(Server& s, const PolicyWorkspaceRequest& request,
                                                             bool preview);
inline base::Result<PolicyWorkspaceInput> policyWorkspaceInput(Server& s, const PolicyWorkspaceRequest& request) {
  return policyWorkspaceDraftInput(s, request, false);
}

// Strict decoding of the endpoint's body (unknown keys refused).
base::Status DecodeRecord(const base::Json& j, PolicyWorkspaceRequest& r);

void handlePolicyWorkspace(Server& s, ResponseWriter& w, Request& r);
// Writes each delay result as a "result" event as it is measured, then "complete" or "error".
void streamPolicyWorkspace(Server& s, ResponseWriter& w, Request& r, const PolicyWorkspaceInput& input);
void handleCustomDNSPreview(Server& s, ResponseWriter& w, Request& r);

RouteBinding WorkspaceRoutes();

}  // namespace nimbrel::controlapi
