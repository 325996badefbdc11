// DHCP replies come from anyone on the LAN: the offer parser must survive any datagram, accept only
// the transaction it was asked about, name the server by an address the reply carries, and give the
// same answer when the reply ends in padding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/macosnetwork/dhcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macosnetwork = nimbrel::macosnetwork;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  uint32_t xid = size >= 8 ? (uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7]) : 0;
  auto server = macosnetwork::parseDHCPOffer(in, xid);
  if (!server) return 0;
  if (macosnetwork::parseDHCPOffer(in, xid ^ 1)) std::abort();
  auto ip = nimbrel::base::ParseIP(*server);
  auto b = ip ? ip->To4() : std::nullopt;
  if (!b || ip->String() != *server) std::abort();
  const std::string option{'\x36', '\x04', static_cast<char>((*b)[0]), static_cast<char>((*b)[1]),
                           static_cast<char>((*b)[2]), static_cast<char>((*b)[3])};
  if (in.find(option, 240) == std::string_view::npos) std::abort();
  if (macosnetwork::parseDHCPOffer(std::string(in) + std::string(3, '\0'), xid) != server) std::abort();
  return 0;
}
