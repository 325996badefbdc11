/*
 * Looks up network interfaces by name and turns their addresses into "address/prefix" texts, and
 * builds errors that carry an errno. Both lookups walk a fresh getifaddrs list, in which one
 * interface appears in several entries, and pick their entries by name and address family.
 * Failures pass through SyscallError, whose payload HasErrno later finds however deeply the error
 * was wrapped.
 */
#include "internal/base/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cctype>
#include <cstring>

#include "internal/base/netaddr.h"
#include "internal/base/platform.h"


namespace nimbrel::base {
namespace {

// Owns the getifaddrs list and frees it on any return, so strings and bytes have to be copied out
// before it goes out of scope. A null head means there is nothing to free.
struct IfAddrs {
  ifaddrs* head = nullptr;
  ~IfAddrs() {
    if (head) freeifaddrs(head);
  }
};

int PrefixBits(const uint8_t* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      if (mask[i] & (1 << b)) ++bits;
    }
  }
  return bits;
}

}  // namespace

const Error& ErrNoSuchInterface() {
  static const Error kErr = New("no such network interface");
  return kErr;
}

Error SyscallError(std::string_view syscall, int errnum) {
  std::string why = std::strerror(errnum);
  // Lowers just the first letter, "Network is unreachable" to "network is unreachable". The cast
  // matters because tolower is undefined for negative char values.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return WithPayload(fmt::format("{}: {}", syscall, why), Errno{errnum});
}

// Checks the error's own payload, then searches its causes depth first, so wrapping does not hide
// the errno.
bool HasErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (const Errno* e = err.Payload<Errno>(); e && e->value == errnum) return true;
  for (const Error& c : err.Causes()) {
    if (HasErrno(c, errnum)) return true;
  }
  return false;
}

std::string FormatHardwareAddr(const std::vector<uint8_t>& addr) {
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", addr[i]);
  }
  return out;
}

Result<NetInterface> InterfaceByName(std::string_view name) {
  std::string n(name);
  // IFNAMSIZ counts the terminator, so a name of that length cannot exist. Empty, overlong and
  // unknown names all end as index 0, which if_nametoindex never gives to a real interface.
  unsigned index = n.empty() || n.size() >= IFNAMSIZ ? 0 : if_nametoindex(n.c_str());
  if (index == 0) return WrapWithMessage(ErrNoSuchInterface(), "route ip+net: no such network interface");
  NetInterface iface;
  iface.index = static_cast<int>(index);
  iface.name = n;
  IfAddrs list;
  if (getifaddrs(&list.head) != 0) return Wrap(SyscallError("getifaddrs", errno), "route ip+net");
  for (ifaddrs* a = list.head; a; a = a->ifa_next) {
    // An entry may have no address, so the pointer is tested before use.
    if (!a->ifa_addr || n != a->ifa_name) continue;
    auto link = LinkLayerAddress(a->ifa_addr);
    if (!link) continue;
    std::vector<uint8_t> hw = std::move(*link);
    // An address of zeros, as loopback has on Linux, leaves hardware_addr empty. The search ends
    // at the first link-layer entry either way, and an interface without one is still returned.
    bool nonzero = false;
    for (uint8_t b : hw) nonzero = nonzero || b != 0;
    if (nonzero) iface.hardware_addr = std::move(hw);
    break;
  }
  return iface;
}

Result<std::vector<std::string>> InterfaceAddrs(const NetInterface& iface) {
  IfAddrs list;
  if (getifaddrs(&list.head) != 0) return Wrap(SyscallError("getifaddrs", errno), "route ip+net");
  std::vector<std::string> out;
  for (ifaddrs* a = list.head; a; a = a->ifa_next) {
    if (!a->ifa_addr || iface.name != a->ifa_name) continue;
    IP ip;
    int bits = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      uint32_t v = ntohl(sin->sin_addr.s_addr);
      ip = IP::FromV4(v);
      // The full length stands when the entry has no netmask.
      bits = 32;
      if (a->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        bits = PrefixBits(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
#if defined(__APPLE__)
      // The kernel embeds the scope id in bytes 2-3 of link-local addresses; it is not part of them.
      if (ip.IsLinkLocalUnicast()) ip.bytes[2] = ip.bytes[3] = 0;
#endif
      bits = 128;
      if (a->ifa_netmask) {
        auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        bits = PrefixBits(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
      }
    } else {
      // Other families, such as the link-layer entries, have no place in the result.
      continue;
    }
    out.push_back(ip.String() + "/" + std::to_string(bits));
  }
  return out;
}

}  // namespace nimbrel::base
