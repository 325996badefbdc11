// DHCP server probe: one DHCP DISCOVER broadcast from UDP port 68 on one interface, collecting the
// server identifiers of every OFFER that answers it within the time-out. Needs root (port 68). Holds
// the port and blocks its caller for the whole time-out, so that every answering server is found.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::macosnetwork {

inline constexpr size_t kDHCPDiscoverSize = 254;

// Sorted dotted server addresses; an empty list when nobody answered.
base::Result<std::vector<std::string>> ProbeDHCPServers(const base::Context& ctx, std::string_view iface,
                                                        std::chrono::nanoseconds timeout);

struct DHCPDiscover {
  std::array<uint8_t, kDHCPDiscoverSize> packet{};
  uint32_t xid = 0;
};
// The DISCOVER for a hardware address (its first 6 bytes) with a random transaction id.
base::Result<DHCPDiscover> dhcpDiscover(const std::vector<uint8_t>& hardware_addr);
// The same with a given transaction id (the random source stays out of the byte layout).
std::array<uint8_t, kDHCPDiscoverSize> dhcpDiscoverWithID(const std::vector<uint8_t>& hardware_addr, uint32_t xid);
// The server identifier of an OFFER answering `xid`; nullopt for anything else.
std::optional<std::string> parseDHCPOffer(std::string_view packet, uint32_t xid);

template <class T>
T minTime(T a, T b) {
  return b < a ? b : a;
}

}  // namespace nimbrel::macosnetwork
