/*
 * Keeps one custom DNS document as a JSON file in the store and serves it with a revision, the
 * SHA-256 of its normalised form. Loading and saving both go through customDNSLocked under the
 * store lock, so a save compares against the same kind of revision a reader was given. An answer
 * also sets the stored document against the config and the runtime state, to tell whether it is
 * the one configured and the one running. A successful PUT answers by reading the store again.
 */
#include "internal/controlapi/transactions/custom_dns.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/load.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/mihomo/compose/custom_dns_compose.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

std::string customDNSPath(const Store& store) {
  return (std::filesystem::path(store.Dir()) / "custom-dns.json").string();
}

// Hashes the document encoded anew, not the bytes on disk, so spacing or key order in the file
// does not change the revision.
std::string revisionOf(const mihomo::CustomDNSDocument& doc) {
  return base::Sha256Hex(base::Marshal(mihomo::CustomDNSDocumentToJson(doc)));
}

// The caller holds the store lock.
base::Result<storedCustomDNS> customDNSLocked(const Store& store) {
  auto data = base::ReadFile(customDNSPath(store));
  base::Json j = mihomo::CustomDNSDocumentToJson(mihomo::EmptyCustomDNSDocument());
  if (!data) {
    // Only a missing file falls back to the default document; another read error is passed on, so
    // an unreadable file is not mistaken for an empty editor.
    if (!base::IsNotExist(data.error())) return data.error();
  } else {
    auto doc = base::DecodeStrict(*data);
    if (!doc) return doc.error();
    if (!doc->is_object()) return base::New("custom DNS document must be a JSON object");
    for (const auto& [k, v] : doc->items()) j[k] = v;  // over the default: missing keys keep it
  }
  auto doc = mihomo::CustomDNSDocumentFromJson(j);
  if (!doc) return doc.error();
  auto norm = mihomo::NormalizeCustomDNS(*doc);
  if (!norm) return norm.error();
  return storedCustomDNS{*norm, revisionOf(*norm)};
}

struct documentBody {
  base::Json json;
};
// Checks only that the body is an object with known keys; the values are left to
// CustomDNSDocumentFromJson. The object goes on as sent, without the defaults that customDNSLocked
// lays under a stored file.
base::Status DecodeRecord(const base::Json& j, documentBody& b) {
  if (!j.is_object()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) +
                                       " into Go value of type mihomo.CustomDNSDocument");
  for (const auto& [k, v] : j.items())
    if (k != "schema_version" && k != "enabled" && k != "yaml") return base::New("json: unknown field \"" + k + "\"");
  b.json = j;
  return {};
}

struct importBody {
  base::Json document = base::Json::object();
  std::string format, content;
};
base::Status DecodeRecord(const base::Json& j, importBody& b) {
  if (!j.is_object()) return base::New("json: cannot unmarshal " + std::string(j.type_name()) +
                                       " into Go value of type controlapi.customDNSImportRequest");
  for (const auto& [k, v] : j.items()) {
    if (k == "document") {
      // A null document counts as absent and leaves the empty object in place.
      if (!v.is_null()) b.document = v;
    } else if (k == "format") {
      if (auto st = stringField(j, k, "customDNSImportRequest", b.format); !st) return st;
    } else if (k == "content") {
      if (auto st = stringField(j, k, "customDNSImportRequest", b.content); !st) return st;
    } else {
      return base::New("json: unknown field \"" + k + "\"");
    }
  }
  return {};
}

void answer(Server& s, ResponseWriter& w) {
  auto stored = loadCustomDNSWithRevision(*s.store);
  if (!stored) return writeError(w, 500, "custom_dns_failed", stored.error().Message());
  auto [hosts, policies] = mihomo::CustomDNSCounts(stored->document);
  // Both flags stay false when the config cannot be loaded, so the document is still served.
  bool desired = false, applied = false;
  if (auto cfg = config::LoadRuntime(s.configPath)) {
    desired = mihomo::CustomDNSDigest(stored->document) == cfg->Mihomo.ProfileCustomDNSDigest;
    if (desired) {
      auto digest = config::MihomoProfileDigest(*cfg);
      auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
      auto boot = runtime::CurrentBootSession();
      // A state left from an earlier boot does not count, nor does one with another profile
      // digest. When the config already names this document but the recorded state still has the
      // old profile, desired is true and applied false.
      applied = digest && state && state->found && boot && state->state.BelongsToBoot(*boot) &&
                state->state.ProfileDigest == *digest;
    }
  }
  base::Json j = base::Json::object();
  j["schema_version"] = 1;
  j["revision"] = stored->revision;
  j["document"] = mihomo::CustomDNSDocumentToJson(stored->document);
  j["desired"] = desired;
  j["applied"] = applied;
  j["hosts"] = hosts;
  j["policies"] = policies;
  w.Header().Set("ETag", "\"" + stored->revision + "\"");
  writeJSON(w, 200, j);
}

// A body or field that cannot be read gives 400; a document that reads but does not normalise
// gives 422.
void handlePut(Server& s, ResponseWriter& w, Request& r) {
  documentBody body;
  if (auto st = decodeJSON(r, body, kCustomDNSBodyLimit); !st)
    return writeError(w, 400, "custom_dns_invalid", st.error().Message());
  auto doc = mihomo::CustomDNSDocumentFromJson(body.json);
  if (!doc) return writeError(w, 400, "custom_dns_invalid", doc.error().Message());
  auto norm = mihomo::NormalizeCustomDNS(*doc);
  if (!norm) return writeError(w, 422, "custom_dns_invalid", norm.error().Message());
  auto st = saveCustomDNS(*s.store, *norm, ifMatchRevision(r));
  if (!st && base::Is(st.error(), errCustomDNSRevision()))
    return writeError(w, 409, "revision_conflict", st.error().Message());
  if (!st) return writeError(w, 500, "custom_dns_save_failed", st.error().Message());
  answer(s, w);
}

// Works on the posted document alone, so it needs neither the server nor an If-Match. To keep the
// merged result the client has to send it back with a PUT.
void handleImport(ResponseWriter& w, Request& r) {
  importBody body;
  if (auto st = decodeJSON(r, body, kCustomDNSImportLimit); !st)
    return writeError(w, 400, "custom_dns_import_invalid", st.error().Message());
  auto doc = mihomo::CustomDNSDocumentFromJson(body.document);
  if (!doc) return writeError(w, 400, "custom_dns_import_invalid", doc.error().Message());
  auto merged = mihomo::ImportCustomDNS(*doc, body.format, body.content);
  if (!merged) return writeError(w, 422, "custom_dns_import_invalid", merged.error().Message());
  base::Json j = base::Json::object();
  j["document"] = mihomo::CustomDNSDocumentToJson(merged->Document);
  j["sections"] = merged->Sections;
  writeJSON(w, 200, j);
}

}  // namespace

const base::Error& errCustomDNSRevision() {
  // Built once, on first use, so the save and the base::Is test in handlePut refer to one shared
  // error.
  static const base::Error e = base::New("custom DNS changed while it was being edited; reload before saving");
  return e;
}

base::Result<storedCustomDNS> loadCustomDNSWithRevision(const Store& store) {
  return store.WithLock([&] { return customDNSLocked(store); });
}

base::Status saveCustomDNS(const Store& store, const mihomo::CustomDNSDocument& doc, const std::string& expected) {
  // Done before the lock is taken, so an invalid document never holds up other users of the store.
  // handlePut has normalised already; repeating it here keeps the rule for other callers too.
  auto norm = mihomo::NormalizeCustomDNS(doc);
  if (!norm) return norm.error();
  return store.WithLock([&]() -> base::Status {
    auto current = customDNSLocked(store);
    // A stored file that does not parse or normalise also stops the save, since it gives no
    // revision to compare with.
    if (!current) return current.error();
    // An empty revision is refused even for the first save: with no file yet, the caller must
    // still send the revision of the default document.
    if (expected.empty() || expected != current->revision) return errCustomDNSRevision();
    return writeAtomic(customDNSPath(store), base::EncodeFile(mihomo::CustomDNSDocumentToJson(*norm)), 0600);
  });
}

RouteBinding CustomDNSRoutes() {
  return [](Server& s, RouteBinder& b) {
    b.Bind("GET", "/api/v1/custom-dns", [&s](ResponseWriter& w, Request&) { answer(s, w); });
    b.Bind("PUT", "/api/v1/custom-dns", [&s](ResponseWriter& w, Request& r) { handlePut(s, w, r); });
    b.Bind("POST", "/api/v1/custom-dns/import", [](ResponseWriter& w, Request& r) { handleImport(w, r); });
  };
}

}  // namespace nimbrel::controlapi
