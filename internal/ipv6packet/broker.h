// The IPv6 packet broker: carries the IPv6 traffic of LAN devices through the proxy core.
//
// RunBroker reads Ethernet frames from the LAN interface (frame_device.h), keeps those from a device
// in the gateway's LAN prefix to a global destination, and hands each to the proxy core's packet
// listener as a MessageInbound datagram (protocol.h). It writes the packets of the core's
// MessageOutbound datagrams back to the LAN, addressed to the MAC learned for their destination.
// Datagrams leave from the broker's own socket (the core's socket path + ".broker", mode 0600), and
// only datagrams sent from the core's socket are accepted on it. Readiness is the file ReadyFile
// ("ready\n"), written once the core's listener accepted a hello. RunBroker blocks until its context
// ends (no error) or a relay loop fails; either way the socket file and the ready file are removed.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::ipv6packet {

struct BrokerConfig {
  std::string Interface;  // the LAN interface, such as the gateway interface
  std::string Socket;     // the proxy core's packet listener socket
  std::string ReadyFile;  // the readiness marker
  int64_t MTU = 1500;     // the IPv6 packet MTU
};

inline constexpr size_t ethernetHeaderSize = 14;
inline constexpr uint16_t etherTypeIPv6 = 0x86DD;

base::Status RunBroker(const base::Context& ctx, const BrokerConfig& cfg);

// Creates the socket's parent folder and its missing ancestors with mode 0755.
base::Status EnsureSocketParent(const std::string& socket_path);

}  // namespace nimbrel::ipv6packet
