// ifconfig IFACE inet6 [ADDRESS prefixlen N alias|-alias]: the IPv6 addresses of section
// "ifconfig": {"en1": {"inet6": [{"address", "prefixlen", "flags": ["tentative"]}],
//                      "alias_flags": [...] (flags a newly added alias starts with)}}.
//
// In a rig with a LAN link (testing/rig --net) an alias also goes onto, or comes off, the link's
// real interface of the same name, so that devices on the link reach the address as they would
// reach the Mac's. Nowhere else is a real interface touched.
#include <arpa/inet.h>
#include <net/if.h>

#include <chrono>

#include "internal/base/text.h"
#include "internal/process/command.h"
#include "testing/simmac/mac_services.h"
#include "testing/simmac/rig_netns.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// True only inside the rig's own gateway namespace, and only for an interface that exists there.
bool RigInterface(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && InRigGatewayNetns() && ::if_nametoindex(name.c_str()) != 0;
}

// Mirrors an alias change onto the rig's interface; "" on success, else ip's complaint. Both
// directions are idempotent there: the state file is what decides whether the Mac has the alias.
std::string MirrorAlias(const std::string& iface, const std::string& address, int prefixlen, bool add) {
  if (!RigInterface(iface)) return "";
  std::string cidr = address + "/" + std::to_string(prefixlen);
  std::vector<std::string> args = add ? std::vector<std::string>{"-6", "addr", "replace", cidr, "dev", iface, "nodad"}
                                      : std::vector<std::string>{"-6", "addr", "del", cidr, "dev", iface};
  std::string out;
  auto st = process::RunBufferedContext(base::Background(), std::chrono::seconds(5), &out, "ip", args);
  if (st || (!add && out.find("Cannot assign requested address") != std::string::npos)) return "";
  return std::string(base::TrimSpace(out.empty() ? st.error().Message() : out));
}

void Defaults(Json& state) {
  if (state.contains("ifconfig")) return;
  state["ifconfig"] = {{"en0", {{"inet6", Json::array({{{"address", "fe80::1c2d:3eff:fe4f:5a6b"}, {"prefixlen", 64}, {"flags", Json::array()}}})}}}};
}

bool IsIPv6(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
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
      if (std::string why = MirrorAlias(a[0], a[2], it->value("prefixlen", 64), false); !why.empty()) {
        inv.err += "ifconfig: ioctl (SIOCDIFADDR_IN6): " + why + "\n";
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
  if (std::string why = MirrorAlias(a[0], a[2], std::stoi(a[4]), true); !why.empty()) {
    inv.err += "ifconfig: ioctl (SIOCAIFADDR_IN6): " + why + "\n";
    return 1;
  }
  addrs.push_back({{"address", a[2]}, {"prefixlen", std::stoi(a[4])}, {"flags", iface.value("alias_flags", Json::array())}});
  return 0;
}

}  // namespace

SIMMAC_COMMAND("ifconfig", "/sbin/ifconfig", Ifconfig);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
