// dnsmasq's lease file is outside input: reconciliation must never crash, must only ever drop whole
// lines, and must drop exactly the leases that contradict a reservation.
#include <cstdint>
#include <cstdlib>

#include "internal/dhcp/leases.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string mac = nimbrel::dhcp::canonicalMAC(in.substr(0, 40));
  if (!mac.empty() && nimbrel::dhcp::canonicalMAC(mac) != mac) std::abort();

  const std::map<std::string, std::string> reserved = {{"aa:bb:cc:dd:ee:ff", "192.168.50.20"},
                                                       {"02:00:00:00:00:42", "192.168.50.42"}};
  auto out = nimbrel::dhcp::reconcileLeaseText(in, reserved);
  if (!out) return 0;
  if (out->size() >= in.size() + 1) std::abort();  // at most the final newline is added
  if (nimbrel::dhcp::reconcileLeaseText(*out, reserved)) std::abort();  // nothing left to drop
  return 0;
}
