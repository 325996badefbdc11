// The global profile overlay editor: GET and PUT "/api/v1/profile-overlay". The overlay is kept in
// the store as the text of its last save; a PUT must carry the revision it was edited from and is
// checked and written in one hold of the store lock, so of two editors of the same revision exactly
// one saves.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/sources/draft.h"
#include "internal/mihomo/compose/profile_overlay.h"

namespace nimbrel::controlapi {

inline constexpr size_t kProfileOverlayLimit = size_t{2} << 20;

// Binds the overlay editor's routes.
RouteBinding ProfileOverlayRoutes();

}  // namespace nimbrel::controlapi
