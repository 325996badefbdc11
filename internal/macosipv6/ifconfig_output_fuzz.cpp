// ifconfig and netstat output read by the IPv6 host side: no input may crash the readers, the first
// line naming the gateway address decides its state, and a default route once seen stays seen
// whatever follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/macosipv6/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macosipv6 = nimbrel::macosipv6;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text(in);

  auto state = macosipv6::gatewayAddressState(in, macosipv6::kGatewayAddress);
  if (state.first && state.second) std::abort();
  auto appended = macosipv6::gatewayAddressState(
      text + "\n\tinet6 " + std::string(macosipv6::kGatewayAddress) + " prefixlen 64\n", macosipv6::kGatewayAddress);
  if (state != std::pair{false, false} ? appended != state : appended.second) std::abort();

  bool route = macosipv6::hasDefaultRouteOnInterface(in, "en0");
  if (route && !macosipv6::hasDefaultRouteOnInterface(text + "\nfoo\n", "en0")) std::abort();
  if (!macosipv6::hasDefaultRouteOnInterface(text + "\ndefault fe80::1%en0 UGcg en0\n", "en0")) std::abort();
  return 0;
}
