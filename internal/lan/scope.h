// LAN scope: the arithmetic of the one IPv4 network on which the Mac is the gateway.
// Pure computation on plain values; no input or output, no state. Addresses may be given in 4-byte or
// IPv4-mapped form; anything else is simply not an IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/netaddr.h"
#include "internal/base/result.h"

namespace nimbrel::lan {

using IPv4 = std::array<uint8_t, 4>;

inline constexpr int kMinPrefixLen = 8;
inline constexpr int kMaxPrefixLen = 30;
inline constexpr int kDefaultPrefixLen = 24;

struct IPv4Net {
  IPv4 ip{};
  IPv4 mask{};
  friend bool operator==(const IPv4Net&, const IPv4Net&) = default;
};

class Scope {
 public:
  IPv4 Gateway{};
  IPv4Net Network{};

  std::string String() const;
  int PrefixLen() const;
  bool Contains(const std::optional<base::IP>& ip) const;
  IPv4 Broadcast() const;
  bool UsableHost(const std::optional<base::IP>& ip) const;
  uint64_t HostCount() const;
  // (offset, true) for an IPv4 address inside the network.
  std::pair<uint32_t, bool> Offset(const std::optional<base::IP>& ip) const;
  IPv4 HostAt(int64_t offset) const;

  base::IP GatewayIP() const { return base::IP::V4(Gateway[0], Gateway[1], Gateway[2], Gateway[3]); }
};

base::Result<Scope> NewScope(std::string_view gateway_ip, int prefix_len);
int PrefixLenOrDefault(int prefix_len);
bool ValidPrefixLen(int prefix_len);

std::string FormatIPv4(const IPv4& ip);
base::IP ToIP(const IPv4& ip);

}  // namespace nimbrel::lan
