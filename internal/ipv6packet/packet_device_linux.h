// The Linux frame device: an AF_PACKET socket bound to one interface for IPv6 frames, with the same
// classic BPF filter as the macOS BPF device. It captures only frames the interface receives (not
// the host's own), writes frames with the caller's Ethernet header, and is woken by Close through an
// eventfd, so closing never races a blocked read.
#pragma once

#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/ipv6packet/frame_device.h"

namespace nimbrel::ipv6packet {

#if defined(__linux__)
base::Result<std::unique_ptr<frameDevice>> openLinuxPacketDevice(const std::string& iface, int mtu);
#endif

}  // namespace nimbrel::ipv6packet
