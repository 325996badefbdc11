// The package's JSON records come back from stored recovery records and helper requests: decoding
// any document must give a record or an error, and a record must encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/base/json.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/macosnetwork/routes.h"

using namespace nimbrel::macosnetwork;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = nimbrel::base::DecodeStrict(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 16);
  if (!doc) return 0;
  if (auto s = SnapshotFromJson(*doc)) (void)nimbrel::base::Marshal(ToJson(*s));
  if (auto o = InterfaceOptionFromJson(*doc)) (void)nimbrel::base::Marshal(ToJson(*o));
  if (auto n = NeighborFromJson(*doc)) (void)nimbrel::base::Marshal(ToJson(*n));
  if (auto m = ManualConfigFromJson(*doc)) (void)nimbrel::base::Marshal(ToJson(*m));
  if (auto r = RouteSelectionFromJson(*doc)) (void)nimbrel::base::Marshal(ToJson(*r));
  return 0;
}
