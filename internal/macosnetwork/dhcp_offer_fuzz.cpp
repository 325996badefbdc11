// DHCP replies come from anyone on the LAN: the offer parser must survive any datagram.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/macosnetwork/dhcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint32_t xid = size >= 8 ? (uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7]) : 0;
  (void)nimbrel::macosnetwork::parseDHCPOffer(in, xid);
  return 0;
}
