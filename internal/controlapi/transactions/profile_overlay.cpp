/*
 * Serves the global profile overlay from the store, as YAML text together with its parsed form,
 * and replaces it on a PUT. The digest of the text is the revision that clients send back in
 * If-Match. A PUT takes either YAML or a document, turns it into the text to store, and checks the
 * revision twice: before the body is read and again inside the store's save. A successful save
 * answers the same way as a GET.
 */
#include "internal/controlapi/transactions/profile_overlay.h"

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

const char* kValidation = "附加配置结构有效；每个来源会单独检查名称冲突和引用。";
const char* kConflict = "global profile overlay changed while it was being edited; reload and try again";

// An empty string counts as only space too, since the search finds nothing in it.
bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A missing or blank file stands for the default overlay, rendered to text so that it has a digest
// and can be matched by If-Match like a stored one. Other read errors are passed on, and text that
// does not parse is an error, not a reason to fall back to the default.
base::Result<loadedProfileOverlay> overlayFromRead(const base::Result<std::string>& read) {
  std::string text;
  if (!read) {
    if (!base::IsNotExist(read.error())) return read.error();
  } else {
    text = *read;
  }
  if (!read || onlySpace(text)) {
    auto rendered = mihomo::RenderProfileOverlay(mihomo::DefaultProfileOverlayDocument());
    if (!rendered) return rendered.error();
    text = std::move(*rendered);
  }
  auto doc = mihomo::ParseProfileOverlay(text);
  if (!doc) return base::Wrap(doc.error(), "stored global profile overlay is invalid");
  return loadedProfileOverlay{text, mihomo::ProfileOverlayDigest(text), std::move(*doc)};
}

// The revision is written only on success, so the caller must check the result before using it.
base::Result<base::Json> profileOverlayResponse(const Server& s, std::string* revision) {
  auto overlay = loadProfileOverlay(*s.store);
  if (!overlay) return overlay.error();
  bool desired = false, applied = false;
  if (auto cfg = config::LoadRuntime(s.configPath)) {
    // A disabled overlay is compared without its own digest, so editing it while it stays disabled
    // does not change desired.
    std::string effective = overlay->document.Enabled ? overlay->revision : "";
    desired = effective == cfg->Mihomo.ProfileOverlayDigest;
    // Only an imported profile can report the overlay as applied, and then the current state must
    // carry the same profile digest as the config.
    if (desired && cfg->Mihomo.ProfileMode == "imported") {
      if (auto digest = config::MihomoProfileDigest(*cfg)) {
        auto state = currentBootRuntimeState(*cfg);
        applied = state.current && state.state.ProfileDigest == *digest;
      }
    }
  }
  *revision = overlay->revision;
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["revision"] = overlay->revision;
  j["yaml"] = overlay->text;
  j["document"] = mihomo::ProfileOverlayToJson(overlay->document);
  j["desired"] = desired;
  j["applied"] = applied;
  j["validation"] = kValidation;
  return j;
}

void answer(Server& s, ResponseWriter& w) {
  std::string revision;
  auto j = profileOverlayResponse(s, &revision);
  if (!j) return writeError(w, 500, "profile_overlay_failed", j.error().Message());
  w.Header().Set("ETag", "\"" + revision + "\"");
  writeJSON(w, 200, *j);
}

// The optionals tell an absent field from an empty one, which handlePut needs to require exactly
// one of them. An explicit null counts as absent.
struct overlaySaveRequest {
  std::optional<std::string> yaml;
  std::optional<base::Json> document;
};
base::Status DecodeRecord(const base::Json& j, overlaySaveRequest& r) {
  if (!j.is_object()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) +
                                       " into Go value of type controlapi.ProfileOverlaySaveRequest");
  for (const auto& [k, v] : j.items()) {
    if (k == "yaml") {
      if (v.is_null()) continue;
      if (!v.is_string()) return fieldTypeError(v, "ProfileOverlaySaveRequest", "yaml", "string");
      r.yaml = v.get<std::string>();
    } else if (k == "document") {
      if (!v.is_null()) r.document = v;
    } else {
      return base::New("json: unknown field \"" + k + "\"");
    }
  }
  return {};
}

void handlePut(Server& s, ResponseWriter& w, Request& r) {
  auto current = loadProfileOverlay(*s.store);
  if (!current) return writeError(w, 500, "profile_overlay_failed", current.error().Message());
  const std::string ifMatch = ifMatchRevision(r);
  // Comes before decoding, so a stale client gets the 409 even when its body is invalid as well.
  if (ifMatch.empty() || ifMatch != current->revision) return writeError(w, 409, "revision_conflict", kConflict);

  overlaySaveRequest req;
  if (auto st = decodeJSON(r, req, kProfileOverlayLimit); !st)
    return writeError(w, 400, "profile_overlay_invalid", st.error().Message());
  // Equal flags mean that both fields were sent or neither was.
  if (req.yaml.has_value() == req.document.has_value())
    return writeError(w, 400, "profile_overlay_invalid", "provide exactly one of yaml or document");

  std::string text;
  if (req.yaml) {
    // Line ends at the end of the text shrink to a single one: text ending in "\r\n\n" is stored
    // ending in "\n", so the digest does not depend on how many the client sent. Those inside the
    // text are left alone.
    text = *req.yaml;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    text += '\n';
    if (auto doc = mihomo::ParseProfileOverlay(text); !doc)
      return writeError(w, 422, "profile_overlay_invalid", doc.error().Message());
  } else {
    auto doc = mihomo::ProfileOverlayFromJson(*req.document);
    if (!doc) return writeError(w, 422, "profile_overlay_invalid", doc.error().Message());
    auto rendered = mihomo::RenderProfileOverlay(*doc);
    if (!rendered) return writeError(w, 422, "profile_overlay_invalid", rendered.error().Message());
    text = std::move(*rendered);
  }
  // Rendering a document can give more text than the body it came in, so the limit is applied
  // again to what will be stored.
  if (text.size() > kProfileOverlayLimit)
    return writeError(w, 413, "profile_overlay_too_large", "global profile overlay exceeds 2 MiB");

  // The revision is checked again against what is on disk at the moment of the write: another save
  // may have landed since the check above.
  bool conflict = false;
  auto saved = s.store->SaveProfileOverlayIf(
      [&](const base::Result<std::string>& read) -> base::Status {
        auto now = overlayFromRead(read);
        if (!now) return now.error();
        if (now->revision != ifMatch) {
          // Set through the reference capture to tell a stale revision from other failures of the
          // save; this is why conflict is tested before saved below.
          conflict = true;
          return base::New(kConflict);
        }
        return {};
      },
      text);
  if (conflict) return writeError(w, 409, "revision_conflict", kConflict);
  if (!saved) return writeError(w, 500, "profile_overlay_save_failed", saved.error().Message());
  answer(s, w);
}

}  // namespace

RouteBinding ProfileOverlayRoutes() {
  // The handlers hold the server by reference, so it must outlive the routes bound here.
  return [](Server& s, RouteBinder& b) {
    b.Bind("GET", "/api/v1/profile-overlay", [&s](ResponseWriter& w, Request&) { answer(s, w); });
    b.Bind("PUT", "/api/v1/profile-overlay", [&s](ResponseWriter& w, Request& r) { handlePut(s, w, r); });
  };
}

}  // namespace nimbrel::controlapi
