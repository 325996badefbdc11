// The applied snapshot is read by every program that wants to know the applied policy: whatever the
// file holds, reading it must refuse or verify, never crash, and what it accepts must write back and
// read again to the same bundle.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/device/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto bundle = device::DecodePolicyBundleSnapshot(in);
  if (!bundle) return 0;
  auto bytes = device::EncodePolicyBundleSnapshot(*bundle);
  if (!bytes) std::abort();
  auto again = device::DecodePolicyBundleSnapshot(*bytes);
  if (!again || !(*again == *bundle)) std::abort();
  return 0;
}
