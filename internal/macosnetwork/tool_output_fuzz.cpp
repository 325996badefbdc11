// Every parser of macOS tool output on the same bytes: none may crash or read out of bounds. What
// the parsers yield is stored in recovery records and helper replies, so it must survive its own
// JSON record, and a hardware address reads back from the form this system prints it in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/routes.h"
#include "internal/macosnetwork/system_dns.h"
#include "internal/macosnetwork/system_proxy.h"

using namespace nimbrel::macosnetwork;

namespace {

template <class T, class Decode>
void SurvivesRecord(const T& value, Decode decode) {
  std::string once = nimbrel::base::Marshal(ToJson(value));
  auto doc = nimbrel::base::DecodeStrict(once);
  if (!doc) std::abort();
  auto back = decode(*doc);
  if (!back || nimbrel::base::Marshal(ToJson(*back)) != once) {
    std::fprintf(stderr, "record does not read back: %s\n", once.c_str());
    std::abort();
  }
}

// Hardware addresses read back from the forms this system prints: a MAC from its colon form, an
// arp address from arp's own form without leading zeros.
std::string Joined(const std::vector<uint8_t>& hw, const char* format) {
  std::string out;
  for (uint8_t b : hw) {
    char hex[4];
    std::snprintf(hex, sizeof hex, format, b);
    if (!out.empty()) out += ':';
    out += hex;
  }
  return out;
}

void CheckHardwareAddrs(std::string_view in) {
  std::vector<uint8_t> mac;
  if (ParseMAC(in, &mac)) {
    std::vector<uint8_t> again;
    if (!ParseMAC(Joined(mac, "%02x"), &again) || again != mac) std::abort();
  }
  std::vector<uint8_t> arp;
  if (ParseARPHardwareAddr(in, &arp) && arp.size() == 6) {
    std::vector<uint8_t> again;
    if (!ParseARPHardwareAddr(Joined(arp, "%x"), &again) || again != arp) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseServiceOrder(in);
  for (const InterfaceOption& o : interfaceOptions(parseServiceList(in))) SurvivesRecord(o, InterfaceOptionFromJson);
  (void)parseServiceInterface(in, "Wi-Fi");
  SurvivesRecord(parseNetworkInfo(in), SnapshotFromJson);
  (void)parseDNS(in);
  (void)ipv6DefaultRouteState(in, "en0", {"fe80::1/64"});
  for (const Neighbor& n : parseNeighbors(in, "en0")) SurvivesRecord(n, NeighborFromJson);
  auto r = parseRouteGet(in);
  (void)routePrefix(r.Destination, r.Mask);
  (void)scScalar(in, "UserDefinedName");
  (void)scArray(in, "ServerAddresses");
  (void)serviceIDPattern(in);
  (void)parseSystemDNS(in, "Wi-Fi");
  (void)parseSystemProxySetting(in);
  (void)parseProxyFeatureEnabled(in, "-getautoproxyurl");
  CheckHardwareAddrs(in);
  return 0;
}
