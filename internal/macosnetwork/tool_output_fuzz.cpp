// Every parser of macOS tool output on the same bytes: none may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/routes.h"
#include "internal/macosnetwork/system_dns.h"
#include "internal/macosnetwork/system_proxy.h"

using namespace nimbrel::macosnetwork;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseServiceOrder(in);
  (void)interfaceOptions(parseServiceList(in));
  (void)parseServiceInterface(in, "Wi-Fi");
  (void)parseNetworkInfo(in);
  (void)parseDNS(in);
  (void)ipv6DefaultRouteState(in, "en0", {"fe80::1/64"});
  (void)parseNeighbors(in, "en0");
  auto r = parseRouteGet(in);
  (void)routePrefix(r.Destination, r.Mask);
  (void)scScalar(in, "UserDefinedName");
  (void)scArray(in, "ServerAddresses");
  (void)serviceIDPattern(in);
  (void)parseSystemDNS(in, "Wi-Fi");
  (void)parseSystemProxySetting(in);
  (void)parseProxyFeatureEnabled(in, "-getautoproxyurl");
  (void)ParseMAC(in, nullptr);
  (void)ParseARPHardwareAddr(in, nullptr);
  return 0;
}
