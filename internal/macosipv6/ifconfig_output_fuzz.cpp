// ifconfig and netstat output read by the IPv6 host side: no input may crash the readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/macosipv6/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nimbrel::macosipv6::gatewayAddressState(in, nimbrel::macosipv6::kGatewayAddress);
  (void)nimbrel::macosipv6::hasDefaultRouteOnInterface(in, "en0");
  return 0;
}
