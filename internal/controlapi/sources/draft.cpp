/*
 * Loads the stored overlay and custom DNS documents, with defaults standing in for missing ones,
 * and layers them over a source's text: the overlay first, then DNS on the YAML that step
 * produced. A failed read or parse is returned rather than replaced by a default. The boot state
 * reader is the exception, as it turns every failure into an empty record.
 */
#include "internal/controlapi/sources/draft.h"

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/mihomo/compose/custom_dns_compose.h"
#include "internal/runtime/boot.h"
#include "internal/runtime/paths.h"

namespace nimbrel::controlapi {

using base::Result;

Result<loadedProfileOverlay> loadProfileOverlay(const Store& store) {
  loadedProfileOverlay out;
  auto stored = store.ProfileOverlay();
  if (stored.ok() && !base::IsBlank(*stored)) {
    out.text = std::move(*stored);
  } else if (stored.ok() || base::IsNotExist(stored.error())) {
    // The default is rendered to text so that it takes the same parse and digest below as a stored
    // overlay; the revision is thus the digest of the text returned.
    out.text = NIMBREL_TRY(mihomo::RenderProfileOverlay(mihomo::DefaultProfileOverlayDocument()));
  } else {
    return stored.error();
  }
  auto doc = mihomo::ParseProfileOverlay(out.text);
  if (!doc) return base::Wrap(doc.error(), "stored global profile overlay is invalid");
  out.document = std::move(*doc);
  out.revision = mihomo::ProfileOverlayDigest(out.text);
  return out;
}

Result<mihomo::CustomDNSDocument> loadCustomDNS(const Store& store) {
  return store.WithLock([&]() -> Result<mihomo::CustomDNSDocument> {
    auto data = base::ReadFile(base::JoinPath({store.Dir(), "custom-dns.json"}));
    if (!data) {
      if (base::IsNotExist(data.error())) return mihomo::NormalizeCustomDNS(mihomo::EmptyCustomDNSDocument());
      return data.error();
    }
    auto j = base::DecodeStrict(*data);
    if (!j) return j.error();
    // Decoded over the default: keys the file lacks keep their default values.
    base::Json merged = mihomo::CustomDNSDocumentToJson(mihomo::EmptyCustomDNSDocument());
    if (!j->is_object()) return base::New("json: cannot unmarshal " + std::string(base::JsonKind(*j)) +
                                          " into Go value of type mihomo.CustomDNSDocument");
    // The merge is shallow: a key in the file replaces the whole default value, so an object
    // nested under it is not filled in from the default.
    for (const auto& [k, v] : j->items()) merged[k] = v;
    auto doc = mihomo::CustomDNSDocumentFromJson(merged);
    if (!doc) return doc.error();
    return mihomo::NormalizeCustomDNS(*doc);
  });
}

Result<mihomo::ProfileOverlayComposition> composeDNSDraft(const Store& store, std::string_view source,
                                                          const mihomo::ProfileOverlayDocument& overlay) {
  mihomo::ProfileOverlayComposition composed = NIMBREL_TRY(mihomo::ComposeProfileOverlay(source, overlay));
  mihomo::CustomDNSDocument dns = NIMBREL_TRY_WRAP(loadCustomDNS(store), "custom DNS");
  mihomo::CustomDNSComposition withDNS = NIMBREL_TRY(mihomo::ComposeCustomDNS(composed.ProfileYAML, dns));
  // Inspection and digest come from the DNS step, which ran last; those of the overlay step are
  // dropped.
  return mihomo::ProfileOverlayComposition{std::move(withDNS.ProfileYAML), std::move(withDNS.Inspection),
                                           std::move(withDNS.Digest)};
}

bootRuntimeState currentBootRuntimeState(const config::Config& cfg) {
  auto loaded = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
  if (!loaded || !loaded->found) return {};
  auto boot = runtime::CurrentBootSession();
  // A record left by an earlier boot counts as no record, so callers must look at current before
  // they use state.
  if (!boot || !loaded->state.BelongsToBoot(*boot)) return {};
  return {std::move(loaded->state), true};
}

}  // namespace nimbrel::controlapi
