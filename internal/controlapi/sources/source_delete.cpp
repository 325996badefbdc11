/*
 * Deletes a source on request. Under the lifecycle lock the handler checks the config revision,
 * finds the record and asks checkSourceUnused whether config or runtime state still depends on it;
 * only then does it start removing things. That check refuses whenever it cannot decide, so an
 * unreadable or contradictory config blocks the deletion. Each failed step answers with an error
 * and returns, and nothing already removed is put back.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/sources/source_routes.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

using base::Result;
using base::Status;

namespace {

// The empty string fails too, so the caller tests for an empty digest first. Uppercase hex is
// refused.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// Success means that neither the config nor the runtime state ties the gateway to this source. A
// load error counts as a refusal, because a source that might be in use must stay.
Status checkSourceUnused(const std::string& configPath, const Source& source) {
  auto cfg = config::LoadRecovery(configPath);
  if (!cfg) return base::Wrap(cfg.error(), "cannot verify the selected source");
  const config::MihomoConfig& m = cfg->Mihomo;
  // A managed profile with import metadata contradicts itself: it cannot be told which profile is
  // meant, so neither reading is trusted.
  if (m.ProfileMode == "managed") {
    if (!m.Profile.empty() || !m.ProfileSourceDigest.empty())
      return base::New("cannot verify the selected source: managed profile has imported source metadata");
  } else if (m.ProfileMode == "imported") {
    if (m.Profile.empty()) return base::New("cannot verify the selected source: imported profile path is missing");
  } else {
    return base::New("cannot verify the selected source: unknown profile mode");
  }
  if (!m.ProfileSourceDigest.empty() && !lowerHex64(m.ProfileSourceDigest))
    return base::New("cannot verify the selected source: invalid raw source digest");
  // The current version joins the historical ones, so a config still pointing at an older snapshot
  // blocks the deletion as well.
  std::vector<SourceVersion> versions{sourceVersion(source)};
  versions.insert(versions.end(), source.Versions.begin(), source.Versions.end());
  if (m.ProfileMode == "imported") {
    // Both sides are cleaned before comparing, so "/s/x/../a.yaml" and "/s/a.yaml" count as the
    // same file.
    std::string selected = base::CleanPath(m.Profile);
    for (const SourceVersion& v : versions)
      if (!v.SnapshotPath.empty() && base::CleanPath(v.SnapshotPath) == selected)
        return base::New("this source is selected; apply another source before deleting it");
  }
  auto profileDigest = config::MihomoProfileDigest(*cfg);
  if (!profileDigest) return base::Wrap(profileDigest.error(), "cannot verify the selected profile");
  // The recorded source digest wins over the computed profile digest. In managed mode the recorded
  // one is empty by the check above, so the computed one is used.
  std::string desired = !m.ProfileSourceDigest.empty() ? m.ProfileSourceDigest : *profileDigest;
  // Without this test an empty digest would match a version that has no digest either.
  if (!desired.empty()) {
    for (const SourceVersion& v : versions)
      if (v.Digest == desired)
        return base::New("this source or a historical version is selected; apply another source before deleting it");
  }
  auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
  if (!state) return base::Wrap(state.error(), "cannot verify the running profile");
  // A running profile that differs from the selected one could come from any source, so every
  // deletion is refused until the two agree. A state that was not found, or one with an empty
  // digest, passes.
  if (state->found && !state->state.ProfileDigest.empty() && state->state.ProfileDigest != *profileDigest)
    return base::New(
        "the running profile differs from the selected profile; apply the selected profile or stop the gateway before "
        "deleting sources");
  return {};
}

// A folder that is already gone counts as success, so calling this again after a partial failure
// is harmless.
Status removeSourceSnapshots(const std::string& storeDir, std::string_view id) {
  // Callers pass only checked ids; a name that could climb out of the folder is refused again here.
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..")
    return base::New("source id is invalid");
  return removeInSourcesFolder(storeDir, id);
}

void handleSourceDelete(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  // Refuses at once instead of waiting. The lock is held until the handler returns, so no other
  // holder of this mutex can run between the checks and the removal.
  std::unique_lock lifecycle(s.lifecycleMu, std::try_to_lock);
  if (!lifecycle.owns_lock()) {
    writeError(w, 409, "operation_in_progress", "another gateway lifecycle operation is already running");
    return;
  }
  std::string ifMatch = ifMatchRevision(r);
  // The empty case is tested on its own, so a missing header can never equal an empty revision.
  if (ifMatch.empty() || ifMatch != configRevision(svc.configPath)) {
    writeError(w, 409, "revision_conflict", "If-Match must contain the current config revision");
    return;
  }
  auto list = svc.store->Sources();
  if (!list) {
    writeError(w, 500, "sources_failed", list.error().Message());
    return;
  }
  std::string id = r.PathValue("id");
  auto it = std::find_if(list->begin(), list->end(), [&](const Source& src) { return src.ID == id; });
  if (it == list->end()) {
    writeError(w, 404, "source_not_found", "source not found");
    return;
  }
  if (Status st = checkSourceUnused(svc.configPath, *it); !st) {
    writeError(w, 409, "source_in_use", st.error().Message());
    return;
  }
  // The id came from a listed record, but below it names a credential and a folder, so its form is
  // checked before the list changes.
  if (!validSourceID(id)) {
    writeError(w, 409, "source_delete_failed", "source id is invalid");
    return;
  }
  // The record goes first, then its credential and its snapshots: a crash or failure after the list
  // was saved leaves files that no record names, which the next start collects, never a listed source
  // whose snapshots are gone. A "sources" folder that is not one is refused before anything changes.
  if (Status st = checkSourcesFolder(svc.store->Dir()); !st) {
    writeError(w, 500, "source_delete_failed", st.error().Message());
    return;
  }
  // This invalidates `it`; the later steps use the copied `id`.
  list->erase(it);
  if (Status st = svc.store->SaveSources(*list); !st) {
    writeError(w, 500, "source_delete_failed", st.error().Message());
    return;
  }
  // Once the list is saved, a client that hangs up must not cancel the credential removal, hence
  // the detached context.
  if (Status st = svc.credentials->Delete(base::WithoutCancel(r.Ctx), id); !st) {
    writeError(w, 500, "source_delete_failed",
               "source removed from the list; its stored URL could not be removed yet: " + st.error().Message());
    return;
  }
  if (Status st = removeSourceSnapshots(svc.store->Dir(), id); !st) {
    writeError(w, 500, "source_delete_failed",
               "source removed from the list; its snapshots could not be removed yet: " + st.error().Message());
    return;
  }
  base::Json answer = base::Json::object();
  answer["schema_version"] = 1;
  answer["deleted"] = id;
  writeJSON(w, 200, answer);
}

}  // namespace nimbrel::controlapi
