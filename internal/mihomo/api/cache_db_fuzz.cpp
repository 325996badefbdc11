// The cache file reader over arbitrary bytes: it must return an error or entries, never read out of
// bounds or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/mihomo/api/cache_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view image(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::mihomo::ReadCacheImageBucket(image, "selected");
  return 0;
}
