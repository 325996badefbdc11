/*
 * Answers what an imported profile would turn into if it were applied, without applying it. The
 * handler composes the stored snapshot with the overlay and the custom DNS document, writes the
 * composed text to a temporary folder, renders it through the gateway configuration and masks the
 * secrets of the rendering. The first step that fails is answered with its own error code and ends
 * the request. The composing step is shared with the apply handler, so both work from a profile
 * built the same way.
 */
#include "internal/controlapi/sources/source_preview.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/sources/source_files.h"
#include "internal/controlapi/sources/sources.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/mihomo/compose/tailscale_outbounds.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::controlapi {

namespace fs = std::filesystem;
using base::Json;
using base::Result;

namespace {

const char* kPreviewValidation = "结构组合通过；实际应用前仍会运行 mihomo 引擎校验。";

// Removed with everything in it when the preview ends, whichever way it ends.
struct previewFolder {
  // Set only after mkdtemp has succeeded, so an empty path means there is no folder to remove.
  std::string path;
  ~previewFolder() {
    if (path.empty()) return;
    // With an error code, a failed removal is not thrown; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Replaces the value of `key` in `mapping` when it is there and, unless `always`, not empty.
bool redactKey(const yaml::YAMLNodePtr& mapping, std::string_view key, bool always) {
  int at = yaml::mappingValueIndex(mapping, key);
  if (at < 0) return false;
  auto& value = mapping->content[static_cast<size_t>(at)];
  if (!always) {
    // An alias is followed only to test for emptiness. An empty secret stays visible as empty, so
    // the reader can tell an unset value from a hidden one.
    auto resolved = yaml::resolveAlias(value);
    if (resolved && resolved->IsScalar() && resolved->value.empty()) return false;
  }
  value = yaml::quotedStringNode(kRedactedValue);
  return true;
}

}  // namespace

Result<std::string> redactProfilePreviewSecrets(std::string_view rendered, std::string_view upstreamProxy) {
  auto root = yaml::decodeSingleYAMLMapping(rendered);
  if (!root) return base::Wrap(root.error(), "parse rendered preview for redaction");
  bool replaced = false;
  if (auto proxies = yaml::resolveAlias(yaml::mappingValue(*root, "proxies")); proxies && proxies->IsSequence()) {
    for (const auto& item : proxies->content) {
      auto proxy = yaml::resolveAlias(item);
      if (!proxy || !proxy->IsMapping()) continue;
      auto [name, ok] = yaml::mappingScalar(proxy, "name");
      if (!ok) continue;
      // The |= evaluates its right side even when a value was already replaced; a short-circuiting
      // || would skip the later secrets. An auth-key is masked even when it is empty.
      if (name == mihomo::kTailscaleProxyName) replaced |= redactKey(proxy, "auth-key", true);
      if (!upstreamProxy.empty() && name == upstreamProxy) replaced |= redactKey(proxy, "password", false);
    }
  }
  replaced |= redactKey(*root, "secret", false);
  // Encoding the tree again may change quoting and layout, so it is done only when a value was
  // replaced.
  if (!replaced) return std::string(rendered);
  auto text = yaml::encodeYAMLNode(*root, rendered.size());
  if (!text) return base::Wrap(text.error(), "render redacted profile preview");
  return std::move(*text);
}

Result<std::string> renderProfileOverlayPreview(const std::string& configPath, const std::string& storeDir,
                                                std::string_view effectiveProfile) {
  config::Config cfg = NIMBREL_TRY(config::Load(configPath));
  previewFolder tmp;
  {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and it holds the real folder name afterwards.
    std::string pattern = (fs::path(storeDir) / ".profile-overlay-preview-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return base::PathError("mkdirtemp", pattern, errno);
    tmp.path = std::move(pattern);
  }
  std::string profile = (fs::path(tmp.path) / "effective-profile.yaml").string();
  NIMBREL_TRY(base::WriteFileAtomic(profile, effectiveProfile, 0600));
  // Only this local copy of the configuration points at the temporary file. The profile has to be
  // on disk before RenderConfig runs, because cfg carries just its path.
  cfg.Mihomo.ProfileMode = "imported";
  cfg.Mihomo.Profile = profile;
  mihomo::CustomDNSDocument dns = NIMBREL_TRY(mihomo::CustomDNSFromProfile(effectiveProfile));
  cfg.Mihomo.ProfileCustomDNSDigest = mihomo::CustomDNSDigest(dns);
  std::string rendered = NIMBREL_TRY(mihomo::RenderConfig(cfg));
  // A disabled upstream proxy gives an empty name, which turns the password step of the redaction
  // off.
  return redactProfilePreviewSecrets(rendered, cfg.UpstreamProxy.Enabled ? cfg.UpstreamProxy.Name : "");
}

std::optional<composedSource> composeSourceOrAnswer(const sourceService& svc, const Source& src, ResponseWriter& w) {
  auto snapshot = readValidatedSourceSnapshot(svc.store->Dir(), src);
  if (!snapshot) {
    writeError(w, 409, "source_snapshot_unavailable", snapshot.error().Message());
    return std::nullopt;
  }
  auto overlay = loadProfileOverlay(*svc.store);
  if (!overlay) {
    writeError(w, 500, "profile_overlay_failed", overlay.error().Message());
    return std::nullopt;
  }
  auto composed = composeDNSDraft(*svc.store, snapshot->content, overlay->document);
  if (!composed) {
    writeError(w, 422, "profile_overlay_incompatible", composed.error().Message());
    return std::nullopt;
  }
  return composedSource{std::move(*snapshot), std::move(*overlay), std::move(*composed)};
}

void handleSourcePreview(Server& s, const sourceService& svc, ResponseWriter& w, Request& r) {
  (void)s;
  auto src = svc.sourceByID(r.PathValue("id"));
  // An unknown ID, a rule provider and a profile that failed its inspection all get the same 409
  // here.
  if (!src || !src->Valid || src->Kind != "mihomo_profile") {
    writeError(w, 409, "source_not_previewable", "source must be a structurally valid mihomo profile");
    return;
  }
  auto source = composeSourceOrAnswer(svc, *src, w);
  if (!source) return;
  // These names refer into source, which therefore has to outlive the building of the answer.
  const auto& [snapshot, overlay, composed] = *source;
  auto final = renderProfileOverlayPreview(svc.configPath, svc.store->Dir(), composed.ProfileYAML);
  if (!final) {
    writeError(w, 422, "profile_overlay_preview_failed", final.error().Message());
    return;
  }
  // Taken from the composed profile and not from the final rendering, so what the rendering itself
  // adds is not reported as a change to the source.
  Inventory effective = inventoryFromInspection(composed.Inspection);
  auto references = mihomo::DNSReferenceBindings(*final);
  if (!references) {
    writeError(w, 422, "dns_reference_preview_failed", references.error().Message());
    return;
  }
  Json answer = Json::object();
  answer["schema_version"] = 1;
  answer["source_id"] = src->ID;
  answer["source_yaml"] = snapshot.content;
  answer["overlay_yaml"] = overlay.text;
  answer["effective_profile_yaml"] = composed.ProfileYAML;
  answer["final_mihomo_yaml"] = *final;
  answer["original_inventory"] = ToJson(src->Inventory);
  answer["effective_inventory"] = ToJson(effective);
  answer["diff"] = ToJson(diffInventory(src->Digest, src->Inventory, effective));
  answer["validation"] = kPreviewValidation;
  if (!references->empty()) {
    Json refs = Json::array();
    for (const auto& ref : *references) refs.push_back(ref.ToJson());
    answer["dns_references"] = std::move(refs);
  }
  writeJSON(w, 200, answer);
}

}  // namespace nimbrel::controlapi
