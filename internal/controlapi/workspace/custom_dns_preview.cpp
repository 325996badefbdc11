/*
 * Answers what the configuration would look like with a posted custom DNS document, without saving
 * that document. The document is decoded, normalized and put in place of the stored one in a fresh
 * snapshot, which the preview runner then works on. The status tells how far it got: 400 for the
 * body's shape, 422 for its content or the snapshot, 502 for the runner.
 */
#include "internal/base/json.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/workspace/workspace.h"
#include "internal/mihomo/compose/custom_dns.h"

namespace nimbrel::controlapi {

namespace {

// 14 MiB (14 * 1048576).
inline constexpr size_t kPreviewBodyLimit = 14680064;

struct previewBody {
  base::Json json;
};
// Looks at the key names alone; the values are judged later by CustomDNSDocumentFromJson.
base::Status DecodeRecord(const base::Json& j, previewBody& b) {
  if (!j.is_object())
    return base::New("json: cannot unmarshal " + std::string(base::JsonKind(j)) +
                     " into Go value of type mihomo.CustomDNSDocument");
  for (const auto& [k, v] : j.items())
    if (k != "schema_version" && k != "enabled" && k != "yaml") return base::New("json: unknown field \"" + k + "\"");
  b.json = j;
  return {};
}

}  // namespace

void handleCustomDNSPreview(Server& s, ResponseWriter& w, Request& r) {
  previewBody body;
  if (auto st = decodeJSON(r, body, kPreviewBodyLimit); !st)
    return writeError(w, 400, "custom_dns_invalid", st.error().Message());
  auto doc = mihomo::CustomDNSDocumentFromJson(body.json);
  if (!doc) return writeError(w, 400, "custom_dns_invalid", doc.error().Message());
  auto normalized = mihomo::NormalizeCustomDNS(*doc);
  if (!normalized) return writeError(w, 422, "custom_dns_invalid", normalized.error().Message());

  PolicyWorkspaceRequest read;
  read.Action = "read";
  // With preview set, the snapshot is filled in even while the gateway runs, where it would
  // otherwise stop at the gateway's state.
  auto draft = policyWorkspaceDraftInput(s, read, true);
  if (!draft) return writeError(w, 422, "custom_dns_preview_failed", draft.error().Message());
  draft->CustomDNS = std::move(*normalized);
  if (!s.dnsPreviewRunner) return writeError(w, 502, "custom_dns_preview_failed", "custom DNS preview runner is unavailable");
  auto preview = s.dnsPreviewRunner->PreviewCustomDNS(r.Ctx, s.configPath, *draft);
  if (!preview) return writeError(w, 502, "custom_dns_preview_failed", preview.error().Message());
  writeJSON(w, 200, ToJson(*preview));
}

}  // namespace nimbrel::controlapi
