// route -n get [-inet6] DESTINATION: the route the table (mac_routes.h) picks, printed as the Mac's
// route tool prints it. Only lookups are simulated.
#include "testing/simmac/mac_routes.h"
#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Sets the leading bits one by one, from the top of each byte. IPv4 addresses sit in the last four
// of the 16 bytes, hence the offset of 12. For 20 bits, two bytes become 255 and the third 0xf0,
// giving 255.255.240.0.
std::string MaskText(int bits, bool v6) {
  base::IP mask = v6 ? base::IP{} : base::IP::V4(0, 0, 0, 0);
  size_t offset = v6 ? 0 : 12;
  for (int b = 0; b < bits; ++b) mask.bytes[offset + static_cast<size_t>(b / 8)] |= static_cast<uint8_t>(0x80 >> (b % 8));
  return mask.String();
}

int Route(Invocation& inv) {
  std::vector<std::string> a = inv.args;
  bool v6 = false;
  std::vector<std::string> rest;
  // The family flags may stand before or after "get", and the last one wins.
  for (const auto& x : a) {
    if (x == "-n") continue;
    if (x == "-inet6") v6 = true;
    else if (x == "-inet") v6 = false;
    else rest.push_back(x);
  }
  if (rest.size() != 2 || rest[0] != "get") {
    inv.err += "usage: route [-dnqtv] command [[modifiers] args]\n";
    return 64;
  }
  const std::string& target = rest[1];
  // "default" is looked up as the all-zero address of the family.
  base::IP dst = v6 ? base::IP{} : base::IP::V4(0, 0, 0, 0);
  if (target != "default") {
    // A zone is cut off for parsing only: "fe80::1%en0" is looked up as "fe80::1" but printed back
    // as given. An address of the other family is refused.
    auto ip = base::ParseIP(target.substr(0, target.find('%')));
    if (!ip || ip->IsV4() == v6) {
      inv.err += "route: bad address: " + target + "\n";
      return 1;
    }
    dst = *ip;
  }
  auto m = MatchRoute(inv.state, v6 ? "inet6" : "inet", dst);
  if (!m) {
    inv.err += "route: writing to routing socket: not in table\n";
    return 1;
  }
  // The entry points into the state's own table, so the table must not change while the match is
  // in use.
  std::string gw = Text(*m->entry, "gateway");
  inv.out += "   route to: " + target + "\n";
  inv.out += "destination: " + (m->is_default ? std::string("default") : m->network.String()) + "\n";
  if (!m->is_host) inv.out += "       mask: " + (m->is_default ? std::string("default") : MaskText(m->bits, v6)) + "\n";
  if (!gw.empty()) inv.out += "    gateway: " + gw + "\n";
  inv.out += "  interface: " + Text(*m->entry, "interface") + "\n";
  inv.out += std::string("      flags: <UP,") + (gw.empty() || gw.starts_with("link#") ? "" : "GATEWAY,") + "DONE,STATIC>\n";
  inv.out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  inv.out += "       0         0         0         0         0         0      1500         0 \n";
  return 0;
}

}  // namespace

SIMMAC_COMMAND("route", "/sbin/route", Route);

}  // namespace nimbrel::simmac
