/*
 * Does the network arithmetic on 32-bit integers with the first address byte highest, converting
 * byte arrays on the way in and out. NewScope validates and masks once. The queries then compare
 * against Network.ip directly, so they rely on its host bits being zero.
 */
#include "internal/lan/scope.h"

#include <bit>

#include "internal/base/text.h"

namespace nimbrel::lan {
namespace {

uint32_t ToU32(const IPv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

IPv4 FromU32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

std::optional<uint32_t> V4(const std::optional<base::IP>& ip) {
  if (!ip) return std::nullopt;
  return ip->V4Uint();
}

}  // namespace

// Zero stands for "not set" and becomes 24; a negative length passes through and is left for
// ValidPrefixLen to refuse.
int PrefixLenOrDefault(int prefix_len) { return prefix_len == 0 ? kDefaultPrefixLen : prefix_len; }

bool ValidPrefixLen(int prefix_len) { return prefix_len >= kMinPrefixLen && prefix_len <= kMaxPrefixLen; }

std::string FormatIPv4(const IPv4& ip) { return ToIP(ip).String(); }

base::IP ToIP(const IPv4& ip) { return base::IP::V4(ip[0], ip[1], ip[2], ip[3]); }

base::Result<Scope> NewScope(std::string_view gateway_ip, int prefix_len) {
  auto ip = base::ParseIP(gateway_ip);
  std::optional<uint32_t> gw = ip ? ip->V4Uint() : std::nullopt;
  if (!gw) return base::Errorf("gateway LAN address {} must be a valid IPv4 address", base::Quote(gateway_ip));
  prefix_len = PrefixLenOrDefault(prefix_len);
  if (!ValidPrefixLen(prefix_len)) {
    return base::Errorf("gateway LAN prefix length must be between {} and {}", kMinPrefixLen, kMaxPrefixLen);
  }
  uint32_t mask = ~uint32_t{0} << (32 - prefix_len);
  Scope s;
  s.Gateway = FromU32(*gw);
  s.Network = IPv4Net{FromU32(*gw & mask), FromU32(mask)};
  return s;
}

int Scope::PrefixLen() const {
  uint32_t mask = ToU32(Network.mask);
  int ones = std::countl_one(mask);
  // A non-canonical mask (ones after a zero) has no prefix length.
  if (ones < 32 && (mask << ones) != 0) return 0;
  return ones;
}

std::string Scope::String() const { return FormatIPv4(Network.ip) + "/" + std::to_string(PrefixLen()); }

bool Scope::Contains(const std::optional<base::IP>& ip) const {
  auto v = V4(ip);
  return v && (*v & ToU32(Network.mask)) == ToU32(Network.ip);
}

IPv4 Scope::Broadcast() const { return FromU32(ToU32(Network.ip) | ~ToU32(Network.mask)); }

bool Scope::UsableHost(const std::optional<base::IP>& ip) const {
  if (!Contains(ip)) return false;
  uint32_t v = *V4(ip);
  return v != ToU32(Network.ip) && v != ToU32(Broadcast());
}

// Shifting in 64 bits stays defined even when PrefixLen returns 0. A /24 gives 256 - 2 = 254,
// without the network and broadcast addresses.
uint64_t Scope::HostCount() const { return (uint64_t{1} << (32 - PrefixLen())) - 2; }

std::pair<uint32_t, bool> Scope::Offset(const std::optional<base::IP>& ip) const {
  if (!Contains(ip)) return {0, false};
  return {*V4(ip) - ToU32(Network.ip), true};
}

IPv4 Scope::HostAt(int64_t offset) const {
  return FromU32(ToU32(Network.ip) + static_cast<uint32_t>(static_cast<uint64_t>(offset)));
}

}  // namespace nimbrel::lan
