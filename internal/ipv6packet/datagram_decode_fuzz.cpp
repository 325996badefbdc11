// DecodeMessage over arbitrary datagrams: never crashes, and what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/ipv6packet/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::ipv6packet;
  std::span<const uint8_t> in(data, size);
  auto m = DecodeMessage(in);
  if (!m) return 0;
  auto again = EncodeMessage(m->Type, m->Mac, m->Packet);
  if (in.size() <= 65535) {
    if (!again || again->size() != in.size() || !std::equal(again->begin(), again->end(), in.begin())) std::abort();
  }
  return 0;
}
