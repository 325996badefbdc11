// The source preview, "GET /api/v1/sources/{id}/preview": what one imported source becomes before
// it is applied. The source's snapshot is composed with the stored global profile overlay and the
// stored custom DNS document, rendered into the proxy core's configuration exactly as a start would
// render it, and answered with both inventories, their difference and the DNS reference bindings.
//
// The rendering carries secrets the user never typed into the source (the Tailscale auth key, the
// controller secret, the upstream proxy's password from the gateway configuration); the preview
// shows them as "<redacted>". Nothing here changes the gateway; the rendering works in a temporary
// folder of the store that is removed on every path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/controlapi/sources/source_files.h"

namespace nimbrel::controlapi {

class Server;
struct sourceService;
class ResponseWriter;
struct Request;

inline constexpr std::string_view kRedactedValue = "<redacted>";

// The proxy core configuration for an effective profile text, rendered with the gateway
// configuration at `configPath` in a ".profile-overlay-preview-*" folder of `storeDir`, redacted.
base::Result<std::string> renderProfileOverlayPreview(const std::string& configPath, const std::string& storeDir,
                                                      std::string_view effectiveProfile);

// Replaces the secrets of a rendered configuration by "<redacted>": the "auth-key" of the proxy
// "nimbrel/tailscale", the root "secret" when it is not empty, and the "password" of the proxy named
// `upstreamProxy` (empty: none). A text with nothing to hide comes back byte for byte.
base::Result<std::string> redactProfilePreviewSecrets(std::string_view rendered, std::string_view upstreamProxy = {});

// A source's snapshot composed with the stored overlay and custom DNS document, as both the preview
// and an apply build it.
struct composedSource {
  validatedSnapshot snapshot;
  loadedProfileOverlay overlay;
  mihomo::ProfileOverlayComposition composition;
};
// nullopt once a step failed and its error is answered: 409 "source_snapshot_unavailable", 500
// "profile_overlay_failed" or 422 "profile_overlay_incompatible".
std::optional<composedSource> composeSourceOrAnswer(const sourceService& svc, const Source& src, ResponseWriter& w);

void handleSourcePreview(Server& s, const sourceService& svc, ResponseWriter& w, Request& r);

}  // namespace nimbrel::controlapi
