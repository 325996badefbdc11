// netstat -rn [-f inet|inet6]: the routing table of mac_routes.h in the Mac's column layout.
#include <fmt/format.h>

#include "testing/simmac/mac_routes.h"
#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Appends one address family's heading, column titles and routes to the output.
void Table(Invocation& inv, const std::string& family) {
  bool v6 = family == "inet6";
  inv.out += v6 ? "Internet6:\n" : "Internet:\n";
  int w = v6 ? 40 : 20;
  // Each `{:<{}}` takes two arguments, the text and then its width `w`. Rows use the same widths,
  // so an IPv4 gateway starts at column 20 and an IPv6 one at column 40, unless a longer
  // destination pushes it right, as padding never truncates.
  inv.out += fmt::format("{:<{}}{:<{}}{:<10}{:>6} {}\n", "Destination", w, "Gateway", w, "Flags", "Netif", "Expire");
  for (const Json& e : RouteTable(inv.state, family)) {
    inv.out += fmt::format("{:<{}}{:<{}}{:<10}{:>6} {}\n", Text(e, "destination"), w, Text(e, "gateway"), w,
                           Text(e, "flags"), Text(e, "interface"), Text(e, "expire"));
  }
}

int Netstat(Invocation& inv) {
  bool routes = false;
  std::string family;
  for (size_t i = 0; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // `-r -n` given separately works like `-rn`; `-n` alone is accepted here but fails the check
    // after the loop. A trailing `-f` without a value is reported as an illegal option.
    if (a == "-rn" || a == "-nr") routes = true;
    else if (a == "-r" || a == "-n") routes = routes || a == "-r";
    else if (a == "-f" && i + 1 < inv.args.size()) family = inv.args[++i];
    else {
      inv.err += "netstat: illegal option -- " + a + "\n";
      return 1;
    }
  }
  if (!routes || (family != "" && family != "inet" && family != "inet6")) {
    inv.err += "netstat: only routing tables (-rn [-f inet|inet6]) are simulated\n";
    return 1;
  }
  inv.out += "Routing tables\n\n";
  if (family != "inet6") Table(inv, "inet");
  // With no family both tables are printed, and this blank line separates them.
  if (family == "") inv.out += "\n";
  if (family != "inet") Table(inv, "inet6");
  return 0;
}

}  // namespace

SIMMAC_COMMAND("netstat", "/usr/sbin/netstat", Netstat);

}  // namespace nimbrel::simmac
