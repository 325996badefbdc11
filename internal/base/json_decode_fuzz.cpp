// The strict decoder takes outside bytes (API bodies, policy files): it must never crash, and what
// it accepts must re-encode and decode to the same document.
#include <cstdint>
#include <cstdlib>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = nimbrel::base::DecodeStrict(in, 1 << 20);
  if (!doc) return 0;
  std::string once = nimbrel::base::Marshal(*doc);
  auto again = nimbrel::base::DecodeStrict(once, 4 << 20);
  if (!again || nimbrel::base::Marshal(*again) != once) std::abort();
  return 0;
}
