// The macOS frame device: a free /dev/bpfN attached to the LAN interface, configured for incoming
// Ethernet IPv6 frames of the broker's MTU (immediate delivery, complete headers on write, a 250 ms
// read time-out so a closed device is noticed). Compiled on macOS only; parseBPFFrames and
// openFirstBPF, which it builds on, are portable (frame_device.h).
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/ipv6packet/frame_device.h"

namespace nimbrel::ipv6packet {

#if defined(__APPLE__)
base::Result<int> openAvailableBPF();
base::Status setBPFSeeSent(int fd, bool enable);
base::Result<std::unique_ptr<frameDevice>> openBPFPacketDevice(const std::string& iface, int mtu);
#endif

}  // namespace nimbrel::ipv6packet
