/*
 * Builds the snapshot that the workspace runner works from and serves the workspace endpoint with
 * it. A request is decoded and validated first, then waits for the lifecycle mutex, and only then
 * takes its snapshot, so no gateway action holding that mutex can come between the snapshot and
 * the run. The server's lease must be held before the runner is called; the result goes out as one
 * JSON reply or as an event stream. The snapshot carries no more than the case needs.
 */
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/workspace_candidate.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/workspace/workspace.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/dns_targets.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

// The raw source of the imported profile: the snapshot file of a stored source (a version's file
// before the source's own) whose bytes still have the wanted digest.
base::Result<std::string> findProfileSource(const Store& store, const std::string& wanted) {
  auto sources = store.Sources();
  if (!sources) {
    // A store that has no sources yet is the same as no match: an empty string, not an error.
    if (base::IsNotExist(sources.error())) return std::string();
    return sources.error();
  }
  for (const Source& src : *sources) {
    // The source's own snapshot is the fallback; a version with the wanted digest replaces it.
    std::string candidate = src.Digest == wanted ? src.SnapshotPath : "";
    for (const SourceVersion& v : src.Versions) {
      if (v.Digest == wanted) {
        candidate = v.SnapshotPath;
        break;
      }
    }
    if (candidate.empty()) continue;
    // The recorded digest only picks the candidate. The bytes are hashed again, and a file that is
    // unreadable or has changed is passed over in favour of the next source.
    auto bytes = base::ReadFile(candidate);
    if (bytes && base::Sha256Hex(*bytes) == wanted) return std::move(*bytes);
  }
  return std::string();
}

// Holds the service's lifecycle mutex, waiting for a running gateway action, as long as the request
// lasts.
class lifecycleWait {
 public:
  // Waiting in slices of 100 ms lets a request that ended be noticed soon after. If the request is
  // already over on entry, the mutex is not tried at all.
  lifecycleWait(std::timed_mutex& mu, const base::Context& ctx) : mu_(mu) {
    while (!ctx.Done()) {
      if (mu_.try_lock_for(std::chrono::milliseconds(100))) {
        locked_ = true;
        return;
      }
    }
  }
  // Unlocking a mutex this thread does not hold is undefined behaviour, hence the flag.
  ~lifecycleWait() {
    if (locked_) mu_.unlock();
  }
  bool locked() const { return locked_; }

 private:
  std::timed_mutex& mu_;
  bool locked_ = false;
};

}  // namespace

base::Status DecodeRecord(const base::Json& j, PolicyWorkspaceRequest& r) {
  if (!j.is_object())
    return base::New("json: cannot unmarshal " + std::string(base::JsonKind(j)) +
                     " into Go value of type controlapi.PolicyWorkspaceRequest");
  for (const auto& [k, v] : j.items())
    if (k != "action" && k != "group" && k != "policy" && k != "names")
      return base::New("json: unknown field \"" + k + "\"");
  auto decoded = PolicyWorkspaceRequestFromJson(j);
  if (!decoded) return decoded.error();
  r = std::move(*decoded);
  return {};
}

base::Result<PolicyWorkspaceInput> policyWorkspaceDraftInput(Server& s, const PolicyWorkspaceRequest& request,
                                                             bool preview) {
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(s.configPath));
  PolicyWorkspaceInput in;
  in.Request = request;
  // The revision travels with the snapshot, so that a start can be refused when the configuration
  // has changed since.
  in.Revision = configRevision(s.configPath);
  auto state = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
  if (!state) return state.error();
  in.ExpectedGatewayState = state->found ? "running" : "stopped";
  // A running gateway is queried as it is, so overlay, custom DNS and source stay unset.
  if (state->found && !preview) return in;

  loadedProfileOverlay overlay = NIMBREL_TRY(loadProfileOverlay(*s.store));
  in.Overlay = overlay.text;
  in.CustomDNS = NIMBREL_TRY(loadCustomDNS(*s.store));
  const auto& m = cfg.Mihomo;
  if (m.ProfileMode != "imported") return in;

  bool needsDNSRecovery = false;
  if (!m.ProfileOverlayDigest.empty()) {
    if (auto profile = base::ReadFile(m.Profile)) needsDNSRecovery = mihomo::NeedsDNSSourceRecovery(*profile);
  }
  // A disabled overlay counts as none. If the recorded digest is empty too, the two match and the
  // stored overlay text alone causes no new composition.
  const std::string effectiveOverlay = overlay.document.Enabled ? overlay.revision : "";
  // When overlay and custom DNS both equal what the profile was composed with, and its DNS needs
  // no recovery, the source is left empty.
  if (!preview && effectiveOverlay == m.ProfileOverlayDigest &&
      mihomo::CustomDNSDigest(*in.CustomDNS) == m.ProfileCustomDNSDigest && !needsDNSRecovery)
    return in;

  // Without a recorded source digest the profile file itself is taken as the source, and its own
  // digest is looked up.
  std::string wanted = m.ProfileSourceDigest;
  if (wanted.empty()) {
    // An unreadable profile file leaves nothing to match; the privileged side reports the file.
    auto digest = config::MihomoProfileDigest(cfg);
    if (!digest) return in;
    wanted = *digest;
  }
  in.Source = NIMBREL_TRY(findProfileSource(*s.store, wanted));
  return in;
}

void handlePolicyWorkspace(Server& s, ResponseWriter& w, Request& r) {
  PolicyWorkspaceRequest req;
  if (auto st = decodeJSON(r, req, kPolicyWorkspaceBodyLimit); !st)
    return writeError(w, 400, "invalid_request", st.error().Message());
  if (auto st = validatePolicyWorkspaceRequest(req); !st)
    return writeError(w, 422, "invalid_policy_request", st.error().Message());

  // Held until the handler returns, a whole stream included. Being declared before `end`, it is
  // destroyed after it, so the activity is ended while the mutex is still held.
  lifecycleWait lifecycle(s.lifecycleMu, r.Ctx);
  if (!lifecycle.locked()) return writeError(w, 503, "request_cancelled", "request ended before it could run");
  auto done = s.activity.beginPolicyWorkspace();
  struct EndOnReturn {
    std::function<void()>& f;
    ~EndOnReturn() { f(); }
  } end{done};

  auto input = policyWorkspaceInput(s, req);
  if (!input) return writeError(w, 422, "policy_workspace_invalid", input.error().Message());
  if (!s.policyWorkspaceRunner) return writeError(w, 502, "policy_workspace_unavailable", "policy workspace runner is unavailable");
  if (auto st = s.workspaceLease.hold(r.Ctx, *s.policyWorkspaceRunner, s.configPath); !st)
    return writeError(w, 502, "policy_workspace_unavailable", st.error().Message());

  // Only "test" streams; the other actions get plain JSON whatever the Accept header asks for.
  if (req.Action == "test" && r.Header.Get("Accept").find("text/event-stream") != std::string_view::npos)
    return streamPolicyWorkspace(s, w, r, *input);

  auto resp = s.policyWorkspaceRunner->PolicyWorkspace(r.Ctx, s.configPath, *input);
  // A failed run gives up the lease, so the next request has to take a new hold.
  if (!resp) {
    (void)s.workspaceLease.reset();
    return writeError(w, 502, "policy_workspace_unavailable", resp.error().Message());
  }
  writeJSON(w, 200, ToJson(*resp));
}

// The handlers keep a reference to the server, which must therefore outlive the bound routes.
RouteBinding WorkspaceRoutes() {
  return [](Server& s, RouteBinder& b) {
    b.Bind("POST", "/api/v1/policy-workspace", [&s](ResponseWriter& w, Request& r) { handlePolicyWorkspace(s, w, r); });
    b.Bind("POST", "/api/v1/custom-dns/preview", [&s](ResponseWriter& w, Request& r) { handleCustomDNSPreview(s, w, r); });
  };
}

}  // namespace nimbrel::controlapi
