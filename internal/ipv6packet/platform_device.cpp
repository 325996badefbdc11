// Binds the broker's frame device to the platform's raw Ethernet access.
#include "internal/ipv6packet/packet_device_macos.h"
#include "internal/ipv6packet/frame_device.h"
#include "internal/ipv6packet/packet_device_linux.h"

namespace nimbrel::ipv6packet {

#if defined(__APPLE__)
openPacketDeviceFunc openPacketDevice = openBPFPacketDevice;
#elif defined(__linux__)
openPacketDeviceFunc openPacketDevice = openLinuxPacketDevice;
#else
openPacketDeviceFunc openPacketDevice = [](const std::string&, int) -> base::Result<std::unique_ptr<frameDevice>> {
  return base::New("no raw Ethernet access on this platform");
};
#endif

}  // namespace nimbrel::ipv6packet
