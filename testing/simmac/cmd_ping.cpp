// ping -c 1 -W MS HOST: answers for the hosts listed in section "ping": {"reachable": [...]}.
#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Adds the default gateway's address as the one reachable host, unless the section already exists.
void Defaults(Json& state) {
  if (state.contains("ping")) return;
  state["ping"] = {{"reachable", Json::array({"192.168.1.1"})}};
}

int Ping(Invocation& inv) {
  std::string host;
  for (size_t i = 0; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    // The values of these options are skipped unread, so the count and the wait change nothing. As
    // the last argument, with no value to skip, such an option falls through to the invalid option
    // error.
    if ((a == "-c" || a == "-W" || a == "-t") && i + 1 < inv.args.size()) ++i;
    else if (!a.empty() && a[0] == '-') {
      inv.err += "ping: invalid option -- " + a + "\n";
      return 64;
    } else host = a;
  }
  if (host.empty()) {
    inv.err += "usage: ping [-c count] [-W waittime] host\n";
    return 64;
  }
  bool up = false;
  // Compares the text exactly and looks up no names; an empty or missing list makes every host
  // unreachable.
  for (const Json& r : Section(inv.state, "ping").value("reachable", Json::array())) up = up || r == host;
  inv.out += "PING " + host + " (" + host + "): 56 data bytes\n";
  if (up) inv.out += "64 bytes from " + host + ": icmp_seq=0 ttl=64 time=1.024 ms\n";
  inv.out += "\n--- " + host + " ping statistics ---\n";
  inv.out += up ? "1 packets transmitted, 1 packets received, 0.0% packet loss\n"
                : "1 packets transmitted, 0 packets received, 100.0% packet loss\n";
  // Silence from the host gives 2, distinct from the 64 of a usage error.
  return up ? 0 : 2;
}

}  // namespace

SIMMAC_COMMAND("ping", "/sbin/ping", Ping);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
