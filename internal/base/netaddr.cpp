/*
 * Stores an address as 16 bytes, with IPv4 in the mapped form ::ffff:a.b.c.d, and parses, prints
 * and classifies it. To4 is the hinge: the predicates, the reach lookup and the printing ask it
 * first and fall back to IPv6 rules when it gives nothing. Reach is found by matching against
 * prefix tables. A network keeps the address as written and derives its masked form when it is
 * compared or printed.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace nimbrel::base {

// Bytes 0 to 9 stay zero from the member initialiser; together with the two 0xff bytes they form
// the mark To4 looks for.
IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

// The top byte comes first: 0xC0A83201 becomes 192.168.50.1.
IP IP::FromV4(uint32_t v) {
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v));
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  return std::array<uint8_t, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::optional<uint32_t> IP::V4Uint() const {
  auto v4 = To4();
  if (!v4) return std::nullopt;
  // The bytes are widened to uint32_t before the shift, since a plain uint8_t would promote to int
  // and a first byte of 128 or more would reach the sign bit.
  return (uint32_t{(*v4)[0]} << 24) | (uint32_t{(*v4)[1]} << 16) | (uint32_t{(*v4)[2]} << 8) | (*v4)[3];
}

bool IP::IsUnspecified() const {
  if (auto v4 = To4()) return *v4 == std::array<uint8_t, 4>{0, 0, 0, 0};
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return (*v4)[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i]) return false;
  return bytes[15] == 1;
}

bool IP::IsLinkLocalUnicast() const {
  if (auto v4 = To4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match (fe80::/10).
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool IP::IsPrivate() const {
  if (auto v4 = To4()) {
    auto& a = *v4;
    // The mask 0xf0 accepts second bytes 16 to 31: 20 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

namespace {

// Compares the first `bits` bits a byte at a time. For 10 bits, byte 0 is compared under 0xff,
// then 2 bits remain and byte 1 is compared under 0xc0. Zero bits match any address. Both arrays
// need to hold enough bytes for `bits`.
bool InPrefix(const uint8_t* addr, const uint8_t* net, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((addr[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

template <size_t N>
struct Prefix {
  // Bytes left out of a table row are zero, so a row needs to spell out just the start of its
  // prefix.
  uint8_t net[N];
  int bits;
  AddressReach reach;
};

AddressReach ReachOfV4(const std::array<uint8_t, 4>& a) {
  using enum AddressReach;
  // The first matching row decides. These rows do not overlap, so their order is free; a narrower
  // prefix added inside one of them has to stand before it.
  static constexpr Prefix<4> table[] = {
      {{0, 0, 0, 0}, 8, kLocal},          // "this network": 0.0.0.0 reaches this host
      {{10, 0, 0, 0}, 8, kPrivate},
      {{100, 64, 0, 0}, 10, kPrivate},    // carrier-grade NAT (and Tailscale's addresses)
      {{127, 0, 0, 0}, 8, kLocal},        // loopback
      {{169, 254, 0, 0}, 16, kLocal},     // link-local, cloud metadata services included
      {{172, 16, 0, 0}, 12, kPrivate},
      {{192, 0, 0, 0}, 24, kNotPublic},   // IETF protocol assignments
      {{192, 0, 2, 0}, 24, kNotPublic},   // documentation
      {{192, 88, 99, 0}, 24, kNotPublic}, // 6to4 relay anycast
      {{192, 168, 0, 0}, 16, kPrivate},
      {{198, 18, 0, 0}, 15, kNotPublic},  // benchmarking
      {{198, 51, 100, 0}, 24, kNotPublic},// documentation
      {{203, 0, 113, 0}, 24, kNotPublic}, // documentation
      {{224, 0, 0, 0}, 4, kNotPublic},    // multicast
      {{240, 0, 0, 0}, 4, kNotPublic},    // reserved, broadcast included
  };
  for (const auto& p : table)
    if (InPrefix(a.data(), p.net, p.bits)) return p.reach;
  return kPublic;
}

}  // namespace

AddressReach ReachOf(const IP& ip) {
  using enum AddressReach;
  if (auto v4 = ip.To4()) return ReachOfV4(*v4);
  const uint8_t* a = ip.bytes.data();
  static constexpr Prefix<16> table[] = {
      {{0}, 128, kLocal},                          // unspecified
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, kLocal},  // loopback
      {{0xfe, 0x80}, 10, kLocal},                  // link-local
      {{0xfe, 0xc0}, 10, kLocal},                  // site-local
      {{0xfc}, 7, kPrivate},                       // unique-local
      {{0x20, 0x01, 0x00, 0x00}, 23, kNotPublic},  // IETF protocol assignments (Teredo, benchmarking, ORCHID)
      {{0x20, 0x01, 0x0d, 0xb8}, 32, kNotPublic},  // documentation
      {{0x20, 0x02}, 16, kNotPublic},              // 6to4: carries an arbitrary IPv4 address
      {{0x3f, 0xff, 0x00, 0x00}, 20, kNotPublic},  // documentation
  };
  for (const auto& p : table)
    if (InPrefix(a, p.net, p.bits)) return p.reach;
  // Only global unicast can be public; the rest is multicast, IPv4-compatible, translation
  // (64:ff9b::/96) or unassigned.
  static constexpr uint8_t global[16] = {0x20};
  // Three bits of 0x20 cover first bytes 0x20 to 0x3f, that is 2000::/3.
  return InPrefix(a, global, 3) ? kPublic : kNotPublic;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (auto v4 = To4()) {
    inet_ntop(AF_INET, v4->data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IP> ParseIP(std::string_view s) {
  // The size must stay below the buffer's, which leaves room for the terminator added below.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton reads a C string: an embedded NUL would end the text early and let whatever follows it
  // (a line break and a directive, in a generated file) pass as part of a valid address.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  IP ip;
  if (s.find(':') == std::string_view::npos) {
    // glibc refuses leading zeros in dotted quads, as Go does since 1.17.
    uint8_t v4[4];
    if (inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
    return IP::V4(v4[0], v4[1], v4[2], v4[3]);
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

IP IPNet::Network() const {
  IP out = ip;
  int total = v4 ? 32 : 128;
  int offset = v4 ? 96 : 0;
  for (int bit = bits; bit < total; ++bit) {
    int idx = (offset + bit) / 8;
    out.bytes[idx] &= static_cast<uint8_t>(~(0x80 >> ((offset + bit) % 8)));
  }
  return out;
}

bool IPNet::Contains(const IP& other) const {
  if (other.IsV4() != v4) return false;
  // The other address borrows this prefix length, so both sides are masked alike before they are
  // compared.
  IPNet probe{other, bits, v4};
  return probe.Network() == Network();
}

std::string IPNet::String() const { return Network().String() + "/" + std::to_string(bits); }

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = s.substr(slash + 1);
  // Three digits at most keep the number below 1000, so the sum cannot overflow.
  if (len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // "/0" passes, "/08" does not.
  if (len.size() > 1 && len[0] == '0') return std::nullopt;
  // The family follows the text, not the stored bytes, so an address written with a colon may have
  // a prefix length up to 128.
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return IPNet{*ip, bits, v4};
}

}  // namespace nimbrel::base
