// The pieces a source is composed with before it is shown or applied: the stored global profile
// overlay, the stored custom DNS document, their composition over a source's text, and the two
// readings of the gateway that tell what is desired and what runs (the configuration's revision and
// the runtime state record of this boot).
//
// Read-only: nothing here writes a file. The overlay and custom DNS documents are read under the
// store lock; the rest reads files that are replaced whole.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/control_config.h"  // configRevision
#include "internal/controlapi/store/store.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/profile_overlay.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

struct loadedProfileOverlay {
  std::string text;
  std::string revision;
  mihomo::ProfileOverlayDocument document;
};

// The stored overlay; with no stored overlay (or a blank one), the default overlay's rendering.
// A stored text that does not parse: "stored global profile overlay is invalid: %w".
base::Result<loadedProfileOverlay> loadProfileOverlay(const Store& store);

// The stored custom DNS document ("custom-dns.json", decoded over the default), normalised.
base::Result<mihomo::CustomDNSDocument> loadCustomDNS(const Store& store);

// The source composed with the overlay, then with the stored custom DNS document.
base::Result<mihomo::ProfileOverlayComposition> composeDNSDraft(const Store& store, std::string_view source,
                                                                const mihomo::ProfileOverlayDocument& overlay);

// The runtime state record when it exists, reads and belongs to the current boot.
struct bootRuntimeState {
  runtime::State state;
  bool current = false;
};
bootRuntimeState currentBootRuntimeState(const config::Config& cfg);

}  // namespace nimbrel::controlapi
