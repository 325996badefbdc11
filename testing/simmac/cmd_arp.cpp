// arp -an [-i INTERFACE] and arp -n HOST: the neighbour table of section "neighbors":
// {"en0": [{"ip", "mac", "permanent" (optional)}, ...]}. A "mac" of "(incomplete)" is printed as the
// Mac prints an unanswered entry; any other is printed as the Mac prints hardware addresses, each
// byte in hexadecimal without a leading zero (0:18:1:8f:23:ed), whatever form the state holds it in.
#include <cstdio>

#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (state.contains("neighbors")) return;
  // The router, the subnet broadcast and the mDNS group: what a Mac on a home network lists.
  state["neighbors"] = {{"en0", Json::array({{{"ip", "192.168.1.1"}, {"mac", "a0:b1:c2:d3:e4:f5"}},
                                             {{"ip", "192.168.1.255"}, {"mac", "ff:ff:ff:ff:ff:ff"}},
                                             {{"ip", "224.0.0.251"}, {"mac", "01:00:5e:00:00:fb"}, {"permanent", true}}})}};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six groups of one or two hex digits separated by ':' or '-', printed the Mac's way; anything else
// is printed as it stands.
std::string MacForm(const std::string& mac) {
  std::string out;
  size_t groups = 0, i = 0;
  while (i <= mac.size()) {
    int value = 0;
    size_t digits = 0;
    for (; i < mac.size() && HexValue(mac[i]) >= 0 && digits < 3; ++i, ++digits) value = value * 16 + HexValue(mac[i]);
    if (digits == 0 || digits > 2) return mac;
    char buf[9];  // room for any int in hex, though a group is at most two digits
    std::snprintf(buf, sizeof buf, "%x", value);
    out += (groups++ ? ":" : "") + std::string(buf);
    if (i == mac.size()) break;
    if (mac[i] != ':' && mac[i] != '-') return mac;
    ++i;
  }
  return groups == 6 ? out : mac;
}

std::string Line(const std::string& iface, const Json& e) {
  std::string scope = e.value("permanent", false) ? " ifscope permanent [ethernet]\n" : " ifscope [ethernet]\n";
  return "? (" + Text(e, "ip") + ") at " + MacForm(Text(e, "mac")) + " on " + iface + scope;
}

int Usage(Invocation& inv) {
  inv.err += "usage: arp [-n] [-i interface] hostname\n       arp [-n] [-i interface] -a\n";
  return 1;
}

int Arp(Invocation& inv) {
  std::string iface, host;
  bool all = false, numeric = false;
  for (size_t i = 0; i < inv.args.size(); ++i) {
    const std::string& a = inv.args[i];
    if (a == "-an" || a == "-na") all = numeric = true;
    else if (a == "-a") all = true;
    else if (a == "-n") numeric = true;
    else if (a == "-i" && i + 1 < inv.args.size()) iface = inv.args[++i];
    else if (!a.starts_with("-") && host.empty()) host = a;
    else return Usage(inv);
  }
  if (all == !host.empty()) return Usage(inv);
  if (!numeric) {
    inv.err += "arp: only numeric output (-n) is simulated\n";
    return 1;
  }
  Json& table = Section(inv.state, "neighbors");
  if (!iface.empty() && !table.contains(iface)) {
    inv.err += "arp: " + iface + ": no such interface\n";
    return 1;
  }
  for (auto& [name, entries] : table.items()) {
    if (!iface.empty() && name != iface) continue;
    if (!entries.is_array()) continue;
    for (const Json& e : entries) {
      if (all) {
        inv.out += Line(name, e);
      } else if (Text(e, "ip") == host) {
        inv.out += Line(name, e);
        return 0;
      }
    }
  }
  if (!all) {
    inv.out += host + " (" + host + ") -- no entry\n";
    return 1;
  }
  return 0;
}

}  // namespace

SIMMAC_COMMAND("arp", "/usr/sbin/arp", Arp);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
