// DHCP lease reconciliation: before dnsmasq starts, leases that give a reserved device another
// address than its reservation, and leases of other devices on a reserved address, are removed from
// dnsmasq's lease file, so dnsmasq hands every reserved device its address. Called under the gateway
// lifecycle lock while no gateway dnsmasq runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/device/compile.h"

namespace nimbrel::dhcp {

base::Status ReconcilePolicyLeases(const std::string& path, const std::vector<device::Reservation>& reservations);

// Exposed for tests: replaces `path` through a ".dnsmasq.leases-*.tmp" file in its folder (0640).
base::Status writeLeaseFileAtomically(const std::string& path, std::string_view bytes);

// The lease file text without the leases that contradict `reserved` (canonical MAC -> IPv4): a
// reserved device's lease on another address, and another device's lease (any line of three fields
// or more, whatever its second field) on a reserved address. nullopt when no line is dropped.
std::optional<std::string> reconcileLeaseText(std::string_view text,
                                              const std::map<std::string, std::string>& reserved);

// Go's net.ParseMAC (colon, hyphen or dot notation; 6, 8 or 20 bytes) in canonical form: lower-case
// hex pairs joined by colons; "" when the text is not a hardware address.
std::string canonicalMAC(std::string_view text);

}  // namespace nimbrel::dhcp
