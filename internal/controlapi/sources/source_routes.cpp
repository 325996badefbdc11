/*
 * Serves the source endpoints by turning store, credential and config runner results into JSON
 * answers or coded errors. Import and refresh both end in the service's import; apply changes the
 * gateway configuration and goes through the boot check, the lifecycle lock, the recovery stage
 * and the config revision before it reaches the runner. Source records lose their fetch URL and
 * snapshot paths before they are answered, while location, reveal and export name a path on
 * purpose. SourceRoutes builds one service and shares it among the routes it binds.
 */
#include "internal/controlapi/sources/source_routes.h"

#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/helper_client.h"
#include "internal/controlapi/network/reload_recovery.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/sources/multipart.h"
#include "internal/controlapi/sources/source_preview.h"
#include "internal/controlapi/sources/source_files.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using base::Json;
using base::Status;

namespace {

// A JSON import names a URL and does not carry the file, so its body may be at most 64 KiB.
constexpr size_t kImportJSONLimit = 65536;
// A multipart body holds the file plus its part headers and the other fields.
constexpr size_t kUploadBodyLimit = kSourceMaxBytes + 1 + (1 << 20);

// A record as an import, refresh or apply answers it: no fetch URL, no snapshot path.
Json answerRecord(Source s) {
  // The record was passed by value, so clearing these fields leaves the caller's copy intact.
  // Unlike publicSources, this form drops the display path too.
  s.FetchURL.clear();
  s.SnapshotPath.clear();
  s.SnapshotDisplayPath.clear();
  for (SourceVersion& v : s.Versions) v.SnapshotPath.clear();
  return ToJson(s);
}

// Whether a failed apply on a running gateway got as far as its reload. The transaction's refusals
// (a stale revision, a candidate the core's test refuses, a bad payload) end before the running
// gateway is touched, and noting them as failed reloads would send the user into recovery for
// nothing; a lost helper exchange may have ended anywhere, so it counts.
bool reloadMayHaveRun(const base::Error& err, const ProfileApplyResult& result) {
  if (result.Rollback) return true;
  if (base::As<HelperExchangeLost>(err) != nullptr) return true;
  // The rest is decided by wording. "reload failed" also covers the "apply profile reload failed"
  // that handleSourceApply looks for, and the second phrase is the error handleSourceApply makes
  // itself. Rewording either one changes whether a failure is recorded for recovery.
  const std::string& text = err.Message();
  return text.find("reload failed") != std::string::npos ||
         text.find("did not reload the selected profile") != std::string::npos;
}

// An HTTP entity tag is a quoted string, so the revision abc is sent as "abc" with its quotes.
void setETag(ResponseWriter& w, std::string_view revision) { w.Header().Set("ETag", "\"" + std::string(revision) + "\""); }

Json snapshotFileAnswer(const Source& src, std::string_view kind, const std::string& path, const std::string& storeDir) {
  Json j = Json::object();
  j["schema_version"] = 1;
  j["source_id"] = src.ID;
  j["kind"] = kind;
  j["path"] = path;
  j["display_path"] = displayLocalPath(path, storeDir);
  return j;
}

// ok starts as false, so an empty result means that the error was already answered.
struct snapshotForAction {
  Source source;
  std::string path;
  bool ok = false;
};

// Shared by location, reveal and export. When ok is false the response already holds a 404 for a
// missing record or a 409 for an unusable snapshot, and the caller must return without writing
// again.
snapshotForAction sourceSnapshotForAction(const sourceService& svc, ResponseWriter& w, Request& r) {
  auto src = svc.sourceByID(r.PathValue("id"));
  if (!src) {
    writeError(w, 404, "source_not_found", src.error().Message());
    return {};
  }
  auto snap = readValidatedSourceSnapshot(svc.store->Dir(), *src);
  if (!snap) {
    writeError(w, 409, "source_snapshot_unavailable", snap.error().Message());
    return {};
  }
  // The path comes from the snapshot that was just validated, not from the stored record's own
  // SnapshotPath.
  return {std::move(*src), std::move(snap->path), true};
}

}  // namespace

std::vector<Source> publicSources(std::vector<Source> sources, const std::string& storeDir) {
  for (Source& s : sources) {
    // Derived before SnapshotPath is cleared, since the whole record is handed over. A record
    // without a managed path gets an empty display path and does not fail the list.
    auto managed = managedSourceSnapshotPath(storeDir, s);
    s.SnapshotDisplayPath = managed ? displayLocalPath(*managed, storeDir) : "";
    s.FetchURL.clear();
    s.SnapshotPath.clear();
    for (SourceVersion& v : s.Versions) v.SnapshotPath.clear();
  }
  return sources;
}

void handleSources(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  // Whatever is not GET or HEAD is treated as an import.
  if (r.Method == "GET" || r.Method == "HEAD") {
    auto list = svc.store->Sources();
    if (!list) {
      writeError(w, 500, "sources_failed", list.error().Message());
      return;
    }
    // States are worked out on the full records; publicSources strips the private fields only
    // afterwards.
    std::vector<Source> decorated = svc.decorateSourceStates(*list);
    // The client sends this revision back in If-Match when it applies a source.
    std::string revision = configRevision(svc.configPath);
    setETag(w, revision);
    Json answer = Json::object();
    answer["schema_version"] = 1;
    answer["revision"] = revision;
    answer["sources"] = ToJson(publicSources(std::move(decorated), svc.store->Dir()));
    writeJSON(w, 200, answer);
    return;
  }
  // A placeholder that both branches below replace before it is read.
  base::Result<Source> imported = base::New("unreachable");
  if (std::string_view ct = r.Header.Get("Content-Type"); ct.starts_with("multipart/form-data")) {
    auto body = r.ReadBody(kUploadBodyLimit);
    if (!body) {
      writeError(w, 400, "source_import_failed", body.error().Message());
      return;
    }
    auto form = parseMultipartForm(ct, *body);
    if (!form) {
      writeError(w, 400, "source_import_failed", form.error().Message());
      return;
    }
    const multipartPart* file = form->File("file");
    if (file == nullptr) {
      writeError(w, 400, "source_import_failed", "http: no such file");
      return;
    }
    std::string name = form->Value("name");
    // Without a name, an upload of home.yaml is called "home.yaml" with the origin
    // "file:home.yaml". The ID is made from these two, so uploading that file again updates the
    // same record and does not add another.
    if (name.empty()) name = *file->filename;
    imported = svc.importReader(name, form->Value("kind"), "file:" + *file->filename, file->data);
  } else {
    SourceImportRequest req;
    if (Status st = decodeJSON(r, req, kImportJSONLimit); !st) {
      writeError(w, 400, "source_import_failed", st.error().Message());
      return;
    }
    imported = svc.importURL(r.Ctx, req);
  }
  if (!imported) {
    writeError(w, 400, "source_import_failed", imported.error().Message());
    return;
  }
  // A file that fails its inspection is still imported and answered with 201; its record says so
  // in Valid and Validation.
  writeJSON(w, 201, answerRecord(*imported));
}

void handleSourceRefresh(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  auto src = svc.sourceByID(r.PathValue("id"));
  if (!src) {
    writeError(w, 404, "source_not_found", src.error().Message());
    return;
  }
  auto url = svc.credentials->Get(r.Ctx, src->ID);
  // An HTTPS source whose stored URL exists but cannot be read is told as such: the user must learn
  // that the credential file is damaged, not that the source is of the wrong kind.
  if (!url && src->Origin.starts_with("https://") && url.error().Message() != "source credential not found") {
    writeError(w, 409, "source_not_refreshable", "the stored URL of this source cannot be read: " + url.error().Message());
    return;
  }
  if (!url || !url->starts_with("https://")) {
    writeError(w, 409, "source_not_refreshable", "only HTTPS sources can be refreshed");
    return;
  }
  // The stored name and URL lead to the ID the source already has, so the import replaces that
  // record. Changed content moves the old state into Versions.
  auto refreshed = svc.importURL(r.Ctx, SourceImportRequest{src->Name, src->Kind, *url});
  if (!refreshed) {
    writeError(w, 400, "source_refresh_failed", refreshed.error().Message());
    return;
  }
  writeJSON(w, 200, answerRecord(*refreshed));
}

void handleSourceApply(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  auto src = svc.sourceByID(r.PathValue("id"));
  if (!src || !src->Valid || src->Kind != "mihomo_profile") {
    writeError(w, 409, "source_not_applicable", "source must be a structurally valid mihomo profile");
    return;
  }
  auto cfg = config::Load(svc.configPath);
  if (!cfg) {
    writeError(w, 400, "config_invalid", cfg.error().Message());
    return;
  }
  auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
  if (!state) {
    writeError(w, 500, "runtime_state_invalid", state.error().Message());
    return;
  }
  // A record left from an earlier boot names a gateway that no longer runs: nothing is there to
  // reload, so the profile is saved for the next start as for a stopped gateway. A boot that cannot
  // be read leaves the record counting, the cautious side.
  bool active = state->found;
  if (active) {
    if (auto boot = runtime::CurrentBootSession(); boot && !state->state.BelongsToBoot(*boot)) active = false;
  }
  std::unique_lock<std::timed_mutex> lifecycle;
  if (active) {
    // A busy gateway is refused at once and not waited for. The lock is held until the handler
    // returns, so it covers the apply, the recovery note and the saving of the list. With no
    // active gateway it is not taken.
    lifecycle = std::unique_lock(s.lifecycleMu, std::try_to_lock);
    if (!lifecycle.owns_lock()) {
      writeError(w, 409, "operation_in_progress", "another gateway lifecycle operation is already running");
      return;
    }
  }
  auto recovery = svc.store->Recovery();
  // A recovery record that cannot be read gives an empty stage, which is none of the accepted
  // ones, so an active same-LAN takeover is refused.
  std::string stage = recovery ? recovery->Stage : "";
  if (active && cfg->Gateway.Mode == "same_wifi_dhcp" && stage != "gateway_active" && stage != "client_validated" &&
      stage != "client_validation_skipped") {
    writeError(w, 409, "recovery_precondition", "same-LAN DHCP takeover can apply a profile only while the gateway is active");
    return;
  }
  std::string ifMatch = ifMatchRevision(r);
  // A missing header is refused like a stale one. The same revision is passed on to ApplyProfile,
  // and a conflict reported from there is answered with the same 409 code.
  if (ifMatch.empty() || ifMatch != configRevision(svc.configPath)) {
    writeError(w, 409, "revision_conflict", "If-Match must contain the current config revision");
    return;
  }
  auto source = composeSourceOrAnswer(svc, *src, w);
  if (!source) return;
  // A disabled overlay is passed on as an empty revision.
  std::string overlayRevision = source->overlay.document.Enabled ? source->overlay.revision : "";
  // Begun only after the checks above, so a refused request leaves no operation behind. Once
  // begun, the code below must reach finishOperation whether the apply worked or not.
  Server::BegunOperation begun = s.beginRequestOperation(w, r, active ? "reload" : "apply-profile");
  if (!begun.ok) return;
  Outcome<ProfileApplyResult> outcome = s.configRunner->ApplyProfile(
      begun.ctx, svc.configPath, ifMatch, source->composition.ProfileYAML, src->Digest, overlayRevision);
  base::Error err = outcome.err;
  // A runner that reports success without a reload has not done the job while the gateway is
  // active, so this becomes a failure. Its text is matched in reloadMayHaveRun and in the status
  // choice below.
  if (!err && active && !outcome.value.Reloaded) err = base::New("running gateway did not reload the selected profile");
  if (err && active && reloadMayHaveRun(err, outcome.value)) {
    recordReloadRecoveryFailure(reloadRecoveryOf(s), cfg->Gateway.Mode, err, outcome.value.Rollback);
  }
  s.finishOperation(*begun.op, err);
  if (err) {
    const std::string& text = err.Message();
    // The first matching phrase decides the status, and text that matches none is answered with
    // 500. These phrases have to stay in step with the messages the runner returns.
    if (text.find("revision conflict") != std::string::npos) {
      writeError(w, 409, "revision_conflict", text);
    } else if (text.find("mihomo config validation failed") != std::string::npos) {
      writeError(w, 422, "mihomo_validation_failed", text);
    } else if (text.find("apply profile reload failed") != std::string::npos) {
      writeError(w, 409, "profile_reload_failed", text);
    } else if (text.find("did not reload the selected profile") != std::string::npos) {
      writeError(w, 500, "profile_reload_incomplete", text);
    } else {
      writeError(w, 500, "config_apply_failed", text);
    }
    return;
  }
  // The profile is already applied here, so trouble with the list no longer fails the request. If
  // the list cannot be read, the answer is the record as it was before the apply.
  Source answer = *src;
  if (auto list = svc.store->Sources(); list.ok()) {
    // An apply can change which sources are desired or applied, not just this one, so the whole
    // list is worked out again and saved.
    std::vector<Source> decorated = svc.decorateSourceStates(*list);
    (void)svc.store->SaveSources(decorated);
    for (const Source& d : decorated)
      if (d.ID == src->ID) answer = d;
  }
  // The new revision lets the client make its next change without listing the sources first.
  setETag(w, outcome.value.Revision);
  writeJSON(w, 200, answerRecord(std::move(answer)));
}

void handleSourceSnapshotLocation(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  snapshotForAction a = sourceSnapshotForAction(svc, w, r);
  if (!a.ok) return;
  // Keeps HTTP caches from storing an answer that holds a local path.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, snapshotFileAnswer(a.source, "managed_snapshot", a.path, svc.store->Dir()));
}

void handleSourceReveal(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  snapshotForAction a = sourceSnapshotForAction(svc, w, r);
  if (!a.ok) return;
  if (Status st = svc.revealInFinder(r.Ctx, a.path); !st) {
    writeError(w, 500, "finder_reveal_failed", "Finder could not select the managed snapshot: " + st.error().Message());
    return;
  }
  writeJSON(w, 200, snapshotFileAnswer(a.source, "managed_snapshot", a.path, svc.store->Dir()));
}

void handleSourceExport(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  snapshotForAction a = sourceSnapshotForAction(svc, w, r);
  if (!a.ok) return;
  auto exported = exportSourceSnapshot(svc.store->Dir(), a.source, a.path);
  if (!exported) {
    writeError(w, 500, "source_export_failed", exported.error().Message());
    return;
  }
  // The copy exists by now and stays when the reveal fails, so the error tells the user where to
  // find it.
  if (Status st = svc.revealInFinder(r.Ctx, *exported); !st) {
    writeError(w, 500, "finder_reveal_failed",
               fmt::format("editable copy was exported to {}, but Finder could not select it: {}",
                           displayLocalPath(*exported, svc.store->Dir()), st.error().Message()));
    return;
  }
  writeJSON(w, 201, snapshotFileAnswer(a.source, "editable_export", *exported, svc.store->Dir()));
}

RouteBinding SourceRoutes(SourceRouteOptions options) {
  return [options = std::move(options)](Server& s, RouteBinder& b) {
    auto svc = std::make_shared<sourceService>();
    svc->configPath = s.configPath;
    svc->store = s.store;
    svc->credentials = s.credentials;
    svc->fetch = options.Fetch;
    svc->revealInFinder = options.RevealInFinder ? options.RevealInFinder : RevealFunc(revealPathInFinder);
    using Fn = void (*)(Server&, const sourceService&, ResponseWriter&, Request&);
    auto bind = [&](std::string_view method, std::string_view path, Fn fn) {
      // Each route holds a share of svc, which keeps the service alive after this function
      // returns. The server is held by reference and must outlive the routes.
      b.Bind(method, path, [&s, svc, fn](ResponseWriter& w, Request& r) { fn(s, *svc, w, r); });
    };
    bind("GET", "/api/v1/sources", handleSources);
    bind("POST", "/api/v1/sources", handleSources);
    bind("POST", "/api/v1/sources/{id}/refresh", handleSourceRefresh);
    bind("POST", "/api/v1/sources/{id}/apply", handleSourceApply);
    bind("DELETE", "/api/v1/sources/{id}", handleSourceDelete);
    bind("GET", "/api/v1/sources/{id}/preview", handleSourcePreview);
    bind("GET", "/api/v1/sources/{id}/snapshot-location", handleSourceSnapshotLocation);
    bind("POST", "/api/v1/sources/{id}/reveal", handleSourceReveal);
    bind("POST", "/api/v1/sources/{id}/export", handleSourceExport);
  };
}

}  // namespace nimbrel::controlapi
