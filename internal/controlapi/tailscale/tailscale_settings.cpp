/*
 * Serves the Tailscale settings over HTTP: reads answer from the config file and the runtime
 * state, while changes are handed to the server's configRunner instead of being written here. A
 * client takes the revision from the ETag and sends it back in If-Match; a PUT or a forget with a
 * different revision is refused with 409. Both changes try the server's lifecycle mutex without
 * waiting, the PUT only when a gateway state is found. After a successful change the config is
 * loaded again, so the response shows what was saved, under the revision the runner returned.
 */
#include <sys/stat.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/helperclient/tailscale_transactions.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "internal/controlapi/tailscale/tailscale_room.h"
#include "internal/controlapi/network/reload_recovery.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

using base::Json;

const char* kStaleRevision = "If-Match must contain the current config revision";
const char* kBusy = "another gateway lifecycle operation is already running";

void setETag(ResponseWriter& w, const std::string& revision) { w.Header().Set("ETag", "\"" + revision + "\""); }

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The JSON parser quotes the text it stopped at, which in this body may be the auth key: the
// message keeps the parser's reason and drops the quote.
std::string withoutEcho(std::string message) {
  // For example, "bad token; last read: 'abc'" becomes "bad token"; a message without the marker
  // passes unchanged.
  if (size_t at = message.find("; last read:"); at != std::string::npos) message.erase(at);
  return message;
}

// Judges from the result and the error whether a reload may have been tried: a rollback, a lost
// helper exchange, or one of two phrases in the message. The second phrase also matches the error
// handlePut builds when Reloaded is false, so rewording either place alone would lose the recovery
// note.
bool reloadMayHaveRun(const base::Error& err, const ProfileApplyResult& result) {
  if (result.Rollback) return true;
  if (base::As<HelperExchangeLost>(err) != nullptr) return true;
  const std::string& text = err.Message();
  return text.find("reload failed") != std::string::npos || text.find("did not reload") != std::string::npos;
}

}  // namespace

// True only for a regular file of at least one byte: an empty path, a failed stat, a directory and
// an empty file all count as absent. stat follows symbolic links, so a link to a non-empty file
// counts.
bool fileHasContent(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

Json tailscaleResponseFrom(const std::string& revision, const config::Config& cfg) {
  const config::TailscaleConfig& t = cfg.Tailscale;
  // A state that fails to load counts as not active here, so a read still answers; handlePut turns
  // the same failure into a 500.
  auto state = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
  const bool active = state && state->found;
  const bool keyPresent = fileHasContent(t.AuthKeyFile);
  const bool identityPresent = tailscaleLocalIdentityPresent(t.StateDir);

  Json warnings = Json::array();
  std::string runtimeState = "disabled";
  if (t.Enabled) {
    if (active) {
      runtimeState = "available_on_demand";
    } else {
      runtimeState = "pending_gateway_start";
      warnings.push_back("网关启动后生效");
    }
    // With Tailscale enabled but no gateway state, identity or key, all three warnings appear, in
    // this order. Once an identity exists, a missing key is no longer reported.
    if (!identityPresent) warnings.push_back("Nimbrel 会在网关启动后主动预热并注册节点；首次访问仍可能需要重试");
    if (!keyPresent && !identityPresent) warnings.push_back("首次连接前需要设置 Auth Key");
  }
  Json j = Json::object();
  j["schema_version"] = 1;
  j["revision"] = revision;
  j["settings"] = ToJson(tailscaleSettingsFrom(t));
  j["auth_key_present"] = keyPresent;
  j["identity_present"] = identityPresent;
  j["gateway_active"] = active;
  j["runtime_state"] = runtimeState;
  j["selectable_exit"] = t.Enabled && !t.ExitNode.empty();
  j["warnings"] = std::move(warnings);
  return j;
}

tailscaleRoom::tailscaleRoom(Server& s, TailscaleOptions options)
    : s_(s),
      discover_(options.DiscoverTailscale ? std::move(options.DiscoverTailscale) : discoverLocalTailscale),
      fetchTUN_(options.FetchTUNRuntime ? std::move(options.FetchTUNRuntime) : mihomo::FetchTUNRuntimeState),
      lookupRoute_(std::move(options.LookupRoute)) {
  // With no lookup supplied, route lookups go through the server's own method. The lambda refers
  // to the server and not to the room, so it holds no pointer back to the object that stores it.
  if (!lookupRoute_) lookupRoute_ = [&s](const base::Context& ctx, std::string_view destination) {
    return s.lookupRoute(ctx, destination);
  };
}

void tailscaleRoom::handleSettings(ResponseWriter& w, Request& r) {
  auto cfg = config::Load(s_.configPath);
  if (!cfg) return writeError(w, 400, "config_invalid", cfg.error().Message());
  const std::string revision = configRevision(s_.configPath);
  if (r.Method == "PUT") return handlePut(w, r, revision, *cfg);
  setETag(w, revision);
  writeJSON(w, 200, tailscaleResponseFrom(revision, *cfg));
}

void tailscaleRoom::handlePut(ResponseWriter& w, Request& r, const std::string& revision, const config::Config& cfg) {
  const std::string ifMatch = ifMatchRevision(r);
  // A missing If-Match is refused like a stale one, before the body is read.
  if (ifMatch.empty() || ifMatch != revision) return writeError(w, 409, "revision_conflict", kStaleRevision);

  TailscaleUpdateRequest req;
  if (auto st = decodeJSON(r, req, kTailscalePayloadLimit); !st)
    return writeError(w, 400, "invalid_request", withoutEcho(st.error().Message()));

  auto state = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
  if (!state) return writeError(w, 500, "runtime_state_invalid", state.error().Message());
  const bool active = state->found;

  std::unique_lock<std::timed_mutex> lifecycle;
  if (active) {
    // A second operation is answered at once instead of waiting. The lock lasts until the handler
    // returns, so the apply, the recovery note and the final load all run under it; with no
    // gateway state it stays unowned.
    lifecycle = std::unique_lock(s_.lifecycleMu, std::try_to_lock);
    if (!lifecycle.owns_lock()) return writeError(w, 409, "operation_in_progress", kBusy);
    if (req.Settings.Enabled && req.Settings.AcceptRoutes) {
      auto conflicts = tailscaleSubnetRouteConflicts(r.Ctx, routeCheck(),
                                                     manualTailscaleSubnetRouteCandidates(req.Settings.SubnetRoutes));
      if (!conflicts.empty())
        return writeError(w, 409, "tailscale_route_conflict", tailscaleRouteConflictMessage(conflicts.front()));
    }
  }

  const std::string payload = base::Marshal(ToJson(req));

  // An operation that did not begin ends here with nothing more written by this handler. One that
  // did must reach finishOperation below, on failure as well as on success.
  Server::BegunOperation begun = s_.beginRequestOperation(w, r, "apply-tailscale");
  if (!begun.ok) return;
  Outcome<ProfileApplyResult> outcome = s_.configRunner->ApplyTailscale(begun.ctx, s_.configPath, ifMatch, payload);
  base::Error err = outcome.err;
  // The apply can return no error and still report no reload; with a gateway state present that
  // counts as a failure.
  if (!err && active && !outcome.value.Reloaded)
    err = base::New("running gateway did not reload the Tailscale configuration");
  // Only a reload that may have run can have left the LAN without its gateway; a refused revision or
  // a validation failure changed nothing and leaves no recovery note.
  if (err && active && reloadMayHaveRun(err, outcome.value)) {
    reloadRecoveryServer rs{s_.store.get(), s_.configPath, s_.gatewayStatus};
    recordReloadRecoveryFailure(rs, cfg.Gateway.Mode, err, outcome.value.Rollback);
  }
  s_.finishOperation(*begun.op, err);
  if (err) {
    const std::string& text = err.Message();
    // The status is picked from phrases in the message and the first match wins: a text with both
    // "operation" and "reload failed" gives operation_in_progress. The "did not reload" error
    // built above matches none of them and ends as a 422.
    if (contains(text, "revision conflict")) return writeError(w, 409, "revision_conflict", text);
    if (contains(text, "operation")) return writeError(w, 409, "operation_in_progress", text);
    if (contains(text, "reload failed")) return writeError(w, 409, "tailscale_reload_failed", text);
    return writeError(w, 422, "tailscale_validation_failed", text);
  }
  auto saved = config::Load(s_.configPath);
  if (!saved) return writeError(w, 500, "config_reload_failed", saved.error().Message());
  setETag(w, outcome.value.Revision);
  writeJSON(w, 200, tailscaleResponseFrom(outcome.value.Revision, *saved));
}

void tailscaleRoom::handleForgetIdentity(ResponseWriter& w, Request& r) {
  const std::string ifMatch = ifMatchRevision(r);
  if (ifMatch.empty() || ifMatch != configRevision(s_.configPath))
    return writeError(w, 409, "revision_conflict", kStaleRevision);
  // Unlike the PUT, this takes the lifecycle lock whether or not a gateway state exists.
  std::unique_lock lifecycle(s_.lifecycleMu, std::try_to_lock);
  if (!lifecycle.owns_lock()) return writeError(w, 409, "operation_in_progress", kBusy);
  Outcome<std::string> outcome = s_.configRunner->ForgetTailscaleIdentity(r.Ctx, s_.configPath, ifMatch);
  if (outcome.err) {
    const std::string& text = outcome.err.Message();
    if (contains(text, "must be stopped") || contains(text, "disable Tailscale"))
      return writeError(w, 409, "tailscale_identity_in_use", text);
    return writeError(w, 422, "tailscale_identity_forget_failed", text);
  }
  auto cfg = config::Load(s_.configPath);
  if (!cfg) return writeError(w, 500, "config_reload_failed", cfg.error().Message());
  setETag(w, outcome.value);
  writeJSON(w, 200, tailscaleResponseFrom(outcome.value, *cfg));
}

RouteBinding TailscaleRoutes(TailscaleOptions options) {
  // The options are copied into a new room for each server the binding is applied to. The handlers
  // share that room through the shared_ptr, which keeps it alive as long as one of them exists.
  return [options = std::move(options)](Server& s, RouteBinder& b) {
    auto room = std::make_shared<tailscaleRoom>(s, options);
    b.Bind("GET", "/api/v1/tailscale", [room](ResponseWriter& w, Request& r) { room->handleSettings(w, r); });
    b.Bind("PUT", "/api/v1/tailscale", [room](ResponseWriter& w, Request& r) { room->handleSettings(w, r); });
    b.Bind("POST", "/api/v1/tailscale/forget-identity",
           [room](ResponseWriter& w, Request& r) { room->handleForgetIdentity(w, r); });
    b.Bind("GET", "/api/v1/tailscale/discovery", [room](ResponseWriter& w, Request& r) { room->handleDiscovery(w, r); });
  };
}

}  // namespace nimbrel::controlapi
