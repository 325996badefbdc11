// IP addresses with Go's net.ParseIP / net.IP.String rules: dotted IPv4 without leading zeros, IPv6
// with an optional embedded IPv4 tail, no zones; IPv4-mapped IPv6 prints as dotted IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::base {

struct IP {
  // Always kept in 16-byte form, as Go does; To4 gives the 4-byte form of IPv4 and IPv4-mapped.
  std::array<uint8_t, 16> bytes{};

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromV4(uint32_t host_order);

  std::optional<std::array<uint8_t, 4>> To4() const;
  std::optional<uint32_t> V4Uint() const;  // most significant byte first
  bool IsV4() const { return To4().has_value(); }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;  // RFC 1918 and fc00::/7
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

std::optional<IP> ParseIP(std::string_view s);

// Where an address leads, for the guards on URLs that come from outside: this machine or its links
// (loopback, unspecified, link-local, IPv6 site-local), a private network (RFC 1918, carrier-grade
// NAT, unique-local), addresses that are never a public host (multicast, documentation,
// benchmarking, reserved, relay and translation forms, IPv4-compatible IPv6), or a public host.
// IPv4-mapped IPv6 is taken as the IPv4 address it carries.
enum class AddressReach { kLocal, kPrivate, kNotPublic, kPublic };
AddressReach ReachOf(const IP& ip);

// An address with a prefix length, as net.ParseCIDR gives it (address kept, network derived).
struct IPNet {
  IP ip;          // the address as written
  int bits = 0;   // prefix length
  bool v4 = false;
  IP Network() const;
  bool Contains(const IP& ip) const;
  std::string String() const;  // network/bits
};
std::optional<IPNet> ParseCIDR(std::string_view s);

}  // namespace nimbrel::base
