// pfctl's output is outside input: the status and anchor-list readers must never crash.
#include <cstdint>

#include "internal/pf/pf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::pf::statusEnabled(in);
  auto split = nimbrel::pf::splitAnchor(in.substr(0, 64));
  (void)nimbrel::pf::anchorOutputContains(in, split);
  (void)nimbrel::pf::anchorOutputContains(in, {"com.apple", "velkor"});
  return 0;
}
