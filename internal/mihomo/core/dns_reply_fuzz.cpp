// DNS readiness replies come off the network: the check must never crash and must accept only a reply
// whose id and question are the ones sent.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/mihomo/core/dns_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kName = "nimbrel-ready-00000000000000000000000000000000.invalid";
  if (nimbrel::mihomo::checkDNSProbeReply(reply, kName, 0x1234).ok()) {
    if (size < 12 || data[0] != 0x12 || data[1] != 0x34) std::abort();
  }
  return 0;
}
