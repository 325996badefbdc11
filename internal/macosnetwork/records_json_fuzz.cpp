// The package's JSON records come back from stored recovery records and helper requests: decoding
// any document must give a record or an error, and a record that decodes must encode to a document
// that decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/macosnetwork/routes.h"

using namespace nimbrel::macosnetwork;

namespace {

template <class Decode>
void RoundTrip(const nimbrel::base::Json& doc, Decode decode) {
  auto first = decode(doc);
  if (!first) return;
  std::string once = nimbrel::base::Marshal(ToJson(*first));
  auto reread = nimbrel::base::DecodeStrict(once);
  if (!reread) std::abort();
  auto second = decode(*reread);
  if (!second || nimbrel::base::Marshal(ToJson(*second)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = nimbrel::base::DecodeStrict(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 16);
  if (!doc) return 0;
  RoundTrip(*doc, SnapshotFromJson);
  RoundTrip(*doc, InterfaceOptionFromJson);
  RoundTrip(*doc, NeighborFromJson);
  RoundTrip(*doc, ManualConfigFromJson);
  RoundTrip(*doc, RouteSelectionFromJson);
  return 0;
}
