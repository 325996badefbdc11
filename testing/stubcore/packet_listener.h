// The stand-in core's IPv6 packet listener: a Unix datagram socket speaking the broker's datagram
// format ("NV6P", version 1). It remembers the broker's address from its hello and answers every
// inbound packet by sending it straight back as an outbound message, a loopback peer that lets
// tests see packets cross in both directions; an ICMPv6 echo request is answered with its echo reply
// instead (echo mode), so a LAN device's ping comes back through the broker.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace nimbrel::stubcore {

// Binds the socket and serves it on a background thread for the life of the process. Fails when the
// socket cannot be bound (for example when a file already sits at its path).
base::Status StartPacketListener(const std::string& socket_path);

}  // namespace nimbrel::stubcore
