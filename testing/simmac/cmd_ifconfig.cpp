// ifconfig IFACE inet6 [ADDRESS prefixlen N alias|-alias]: the IPv6 addresses of section
// "ifconfig": {"en1": {"inet6": [{"address", "prefixlen", "flags": ["tentative"]}],
//                      "alias_flags": [...] (flags a newly added alias starts with)}}.
//
// On a Mac an alias lands in the kernel's interface table, which the product reads back through
// getifaddrs. Inside a rig with its own network (--net) the interface of that name is real (the LAN
// veth), so an alias change is made there too; otherwise the product and the simulated Mac would
// disagree about which addresses exist. No host interface is ever touched.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (state.contains("ifconfig")) return;
  state["ifconfig"] = {{"en0", {{"inet6", Json::array({{{"address", "fe80::1c2d:3eff:fe4f:5a6b"}, {"prefixlen", 64}, {"flags", Json::array()}}})}}}};
}

bool IsIPv6(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Linux's struct in6_ifreq (linux/ipv6.h clashes with netinet/in.h).
struct In6Ifreq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// Mirrors an alias change into the rig's interface of the same name; "" when done or not applicable,
// else the text the Mac's ifconfig would print for the failed ioctl.
std::string MirrorAlias(const std::string& iface, const std::string& address, int prefixlen, bool add) {
  // Only in a rig with its own network namespace: without --net the rig shares the host's.
  const char* rig = std::getenv("NIMBREL_RIG");
  const char* netns = std::getenv("NIMBREL_RIG_GATEWAY_NETNS");
  if (rig == nullptr || std::string_view(rig) != "1" || netns == nullptr || *netns == '\0') return "";
  unsigned index = if_nametoindex(iface.c_str());
  if (index == 0) return "";
  In6Ifreq req{};
  inet_pton(AF_INET6, address.c_str(), &req.addr);
  req.prefixlen = static_cast<uint32_t>(prefixlen);
  req.ifindex = static_cast<int>(index);
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("ifconfig: socket: ") + std::strerror(errno) + "\n";
  int rc = ::ioctl(fd, add ? SIOCSIFADDR : SIOCDIFADDR, &req);
  int err = errno;
  ::close(fd);
  // The kernel already as wanted (an address put there by a test itself) is no failure.
  if (rc == 0 || (add && err == EEXIST) || (!add && err == EADDRNOTAVAIL)) return "";
  return std::string("ifconfig: ioctl (") + (add ? "SIOCAIFADDR_IN6" : "SIOCDIFADDR_IN6") + "): " +
         std::strerror(err) + "\n";
}

int Ifconfig(Invocation& inv) {
  const auto& a = inv.args;
  Json& all = Section(inv.state, "ifconfig");
  if (a.empty() || !all.contains(a[0])) {
    inv.err += "ifconfig: interface " + (a.empty() ? std::string() : a[0]) + " does not exist\n";
    return 1;
  }
  Json& iface = all[a[0]];
  Json& addrs = iface["inet6"];
  if (!addrs.is_array()) addrs = Json::array();
  if (a.size() == 2 && a[1] == "inet6") {
    inv.out += a[0] + ": flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n";
    for (const Json& e : addrs) {
      std::string addr = Text(e, "address");
      bool link_local = addr.starts_with("fe80:");
      inv.out += "\tinet6 " + addr + (link_local ? "%" + a[0] : "") + " prefixlen " +
                 std::to_string(e.value("prefixlen", 64));
      for (const Json& f : e.value("flags", Json::array())) inv.out += " " + f.get<std::string>();
      if (link_local) inv.out += " scopeid 0x4";
      inv.out += "\n";
    }
    return 0;
  }
  bool add = a.size() == 6 && a[1] == "inet6" && a[3] == "prefixlen" && a[5] == "alias" &&
             !a[4].empty() && a[4].size() <= 3 && a[4].find_first_not_of("0123456789") == std::string::npos;
  bool remove = a.size() == 4 && a[1] == "inet6" && a[3] == "-alias";
  if ((!add && !remove) || !IsIPv6(a[2])) {
    inv.err += "ifconfig: only inet6 aliases are simulated\n";
    return 1;
  }
  for (auto it = addrs.begin(); it != addrs.end(); ++it) {
    if (Text(*it, "address") != a[2]) continue;
    if (remove) {
      if (std::string failed = MirrorAlias(a[0], a[2], it->value("prefixlen", 64), false); !failed.empty()) {
        inv.err += failed;
        return 1;
      }
      addrs.erase(it);
      return 0;
    }
    inv.err += "ifconfig: ioctl (SIOCAIFADDR_IN6): File exists\n";
    return 1;
  }
  if (remove) {
    inv.err += "ifconfig: ioctl (SIOCDIFADDR_IN6): Can't assign requested address\n";
    return 1;
  }
  if (std::string failed = MirrorAlias(a[0], a[2], std::stoi(a[4]), true); !failed.empty()) {
    inv.err += failed;
    return 1;
  }
  addrs.push_back({{"address", a[2]}, {"prefixlen", std::stoi(a[4])}, {"flags", iface.value("alias_flags", Json::array())}});
  return 0;
}

}  // namespace

SIMMAC_COMMAND("ifconfig", "/sbin/ifconfig", Ifconfig);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
