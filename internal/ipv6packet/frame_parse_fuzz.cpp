// The inbound frame checks and the BPF read-buffer parser over arbitrary bytes: never crash, never read
// outside the input, and an accepted frame's packet lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/ipv6packet/broker_internal.h"
#include "internal/ipv6packet/frame_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbrel::ipv6packet;
  std::span<const uint8_t> in(data, size);
  const MAC gateway{0x02, 0, 0, 0, 0, 0x01};
  MAC own = gateway;
  if (size >= 6) std::copy(in.begin(), in.begin() + 6, own.begin());  // often the frame's own destination
  for (const MAC& g : {gateway, own}) {
    if (auto f = parseInboundFrame(in, g, 1500)) {
      if (f->packet.data() != data + ethernetHeaderSize || f->packet.size() + ethernetHeaderSize != size) std::abort();
      if (!inDownstreamPrefix(f->source)) std::abort();
    }
    (void)diagnoseInboundCandidate(in, g);
  }
  size_t total = 0;
  for (const auto& frame : parseBPFFrames(in)) total += frame.size();
  if (total > size) std::abort();
  (void)runFilterProgram(ipv6FilterProgram, in);
  return 0;
}
