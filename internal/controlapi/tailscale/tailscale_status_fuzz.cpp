// The local Tailscale client's status output is another program's: reading any bytes must never
// crash, and every node it yields carries a name and only private, masked subnet routes.
#include <cstdint>
#include <cstdlib>

#include "internal/base/netaddr.h"
#include "internal/controlapi/tailscale/tailscale.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = controlapi::parseLocalTailscaleStatus(in);
  if (!d) return 0;
  for (const auto& p : d->Peers) {
    if (p.Name.empty()) std::abort();
    for (const auto& r : p.SubnetRoutes) {
      auto net = base::ParseCIDR(r);
      if (!net || net->String() != r || !net->Network().IsPrivate()) std::abort();
    }
  }
  return 0;
}
