// arp -an -i INTERFACE: the neighbour table of section "neighbors": {"en0": [{"ip", "mac"}, ...]},
// a "mac" of "(incomplete)" printed as the Mac prints an unanswered entry.
#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (state.contains("neighbors")) return;
  state["neighbors"] = {{"en0", Json::array({{{"ip", "192.168.1.1"}, {"mac", "a0:b1:c2:d3:e4:f5"}}})}};
}

int Arp(Invocation& inv) {
  std::string iface;
  bool all = false;
  for (size_t i = 0; i < inv.args.size(); ++i) {
    if (inv.args[i] == "-an" || inv.args[i] == "-a" || inv.args[i] == "-n") all = all || inv.args[i] != "-n";
    else if (inv.args[i] == "-i" && i + 1 < inv.args.size()) iface = inv.args[++i];
    else {
      inv.err += "usage: arp [-n] [-i interface] hostname\n       arp [-n] [-i interface] -a\n";
      return 1;
    }
  }
  if (!all) {
    inv.err += "arp: only -an is simulated\n";
    return 1;
  }
  Json& table = Section(inv.state, "neighbors");
  for (auto& [name, entries] : table.items()) {
    if (!iface.empty() && name != iface) continue;
    if (!entries.is_array()) continue;
    for (const Json& e : entries) {
      inv.out += "? (" + Text(e, "ip") + ") at " + Text(e, "mac") + " on " + name + " ifscope [ethernet]\n";
    }
  }
  if (!iface.empty() && !table.contains(iface)) {
    inv.err += "arp: " + iface + ": no such interface\n";
    return 1;
  }
  return 0;
}

}  // namespace

SIMMAC_COMMAND("arp", "/usr/sbin/arp", Arp);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
