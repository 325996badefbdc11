// The network settings record arrives from the web GUI and crosses the helper socket: decoding any
// bytes must never crash, and what it accepts must read back the same after its own encoding (the
// control service re-encodes the decoded record before the helper decodes it again).
#include <cstdint>
#include <cstdlib>

#include "internal/controlapi/helperclient/control_config.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = base::DecodeStrict(in, 256 << 10);
  if (!doc) return 0;
  controlapi::ControlConfig once;
  if (!controlapi::DecodeRecord(*doc, once)) return 0;
  auto again = base::DecodeStrict(base::Marshal(controlapi::ToJson(once)));
  controlapi::ControlConfig twice;
  if (!again || !controlapi::DecodeRecord(*again, twice) || !(twice == once)) std::abort();
  return 0;
}
