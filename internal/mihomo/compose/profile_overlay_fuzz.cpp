// The overlay document arrives through the control API: reading must never crash, and a document it
// accepts must render to text that reads back to the same document.
#include <cstdint>
#include <cstdlib>

#include "internal/mihomo/compose/profile_overlay.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = mihomo::ParseProfileOverlay(in);
  if (!doc.ok()) return 0;
  auto text = mihomo::RenderProfileOverlay(*doc);
  if (!text.ok()) std::abort();
  auto again = mihomo::ParseProfileOverlay(*text);
  if (!again.ok()) std::abort();
  // Compared as the API writes them: a NaN read from ".nan" is no equal of itself as a value.
  if (nlohmann::json(mihomo::ProfileOverlayToJson(*again)).dump() !=
      nlohmann::json(mihomo::ProfileOverlayToJson(*doc)).dump()) {
    std::abort();
  }
  return 0;
}
