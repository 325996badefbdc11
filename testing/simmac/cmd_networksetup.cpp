// networksetup: the network services of section "services" (mac_services.h). Reads print the Mac's
// forms; writes change the service as the Mac would. A service name is one argument, matched exactly.
#include <arpa/inet.h>

#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Goes to stderr with exit status 4 wherever a command's arguments are rejected.
constexpr const char* kInvalid = "** Error: The parameters were not valid.\n";

bool IsAddress(const std::string& s) {
  unsigned char buf[16];
  std::string plain = s.substr(0, s.find('%'));
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, plain.c_str(), buf) == 1;
}

bool IsIPv4(const std::string& s) {
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

// The name goes to stdout and the general error to stderr, so a caller reading one stream sees
// half of the report.
int NotAService(Invocation& inv, const std::string& name) {
  inv.out += name + " is not a recognized network service.\n";
  inv.err += kInvalid;
  return 4;
}

std::string YesNo(bool b) { return b ? "Yes" : "No"; }

int ListOrder(Invocation& inv) {
  inv.out += "An asterisk (*) denotes that a network service is disabled.\n";
  int n = 0;
  for (const Json& svc : Services(inv.state)) {
    bool enabled = svc.value("enabled", true);
    // The counter advances for enabled services alone: enabled, disabled, enabled prints (1), (*),
    // (2). A service without the "enabled" key counts as enabled.
    inv.out += (enabled ? "(" + std::to_string(++n) + ") " : std::string("(*) ")) + Text(svc, "name") + "\n";
    inv.out += "(Hardware Port: " + Text(svc, "hardware_port") + ", Device: " + Text(svc, "device") + ")\n\n";
  }
  return 0;
}

int GetInfo(Invocation& inv, Json& svc) {
  const Json& v4 = svc["ipv4"];
  bool manual = Text(v4, "mode") == "manual";
  // A manual service shows the values stored by SetManual; any other mode shows the separate
  // "dhcp" entry, so the lease survives a switch to manual and back.
  const Json& src = manual ? v4 : svc["dhcp"];
  inv.out += manual ? "Manual Configuration\n" : "DHCP Configuration\n";
  // Leaves out a line whose value is empty, so a service without an address prints neither address
  // nor mask.
  auto line = [&](const char* label, const char* key) {
    std::string v = Text(src, key);
    if (!v.empty()) inv.out += std::string(label) + ": " + v + "\n";
  };
  line("IP address", "ip");
  line("Subnet mask", "mask");
  // An addressed service without a router (manual without one, or self-assigned after no DHCP
  // answer) shows it as "(null)"; a service without an address shows none of the three.
  if (!Text(src, "ip").empty() && Text(src, "router").empty()) inv.out += "Router: (null)\n";
  line("Router", "router");
  if (!manual) inv.out += "Client ID: \n";
  inv.out += "IPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n";
  return 0;
}

int GetDNS(Invocation& inv, Json& svc) {
  const Json& dns = svc["dns"];
  // No servers is a normal answer, given as a sentence on stdout with status 0, so callers must
  // tell it apart from a list of addresses.
  if (!dns.is_array() || dns.empty()) {
    inv.out += "There aren't any DNS Servers set on " + Text(svc, "name") + ".\n";
    return 0;
  }
  for (const Json& d : dns) inv.out += d.get<std::string>() + "\n";
  return 0;
}

int SetDNS(Invocation& inv, Json& svc, const std::vector<std::string>& values) {
  if (values.empty()) {
    inv.err += kInvalid;
    return 4;
  }
  // The new list is built aside and stored after the last value passes, so one bad address leaves
  // the previous servers in place.
  Json servers = Json::array();
  // "Empty" as the sole value clears the list. Next to other values it is checked as an address
  // and rejected.
  if (!(values.size() == 1 && values[0] == "Empty")) {
    for (const auto& v : values) {
      if (!IsAddress(v)) {
        inv.out += v + " is not a valid IP address.\n";
        inv.err += kInvalid;
        return 4;
      }
      servers.push_back(v);
    }
  }
  svc["dns"] = servers;
  return 0;
}

int SetManual(Invocation& inv, Json& svc, const std::vector<std::string>& v) {
  if (v.size() != 3 || !IsIPv4(v[0]) || !IsIPv4(v[1]) || !IsIPv4(v[2])) {
    inv.err += kInvalid;
    return 4;
  }
  // Replaces the whole "ipv4" entry, and the mode set here is what makes GetInfo read from it.
  svc["ipv4"] = {{"mode", "manual"}, {"ip", v[0]}, {"mask", v[1]}, {"router", v[2]}};
  return 0;
}

// Returns a reference into the service's state, first creating a disabled default entry if there
// is none. Writes through it change the state directly, and even a read by GetProxy can add the
// entry.
Json& Proxy(Json& svc, const std::string& kind) {
  Json& p = svc["proxies"];
  if (!p.is_object()) p = Json::object();
  Json& k = p[kind];
  if (!k.is_object()) k = {{"enabled", false}, {"server", ""}, {"port", 0}, {"authenticated", false}};
  return k;
}

int GetProxy(Invocation& inv, Json& svc, const std::string& kind) {
  const Json& p = Proxy(svc, kind);
  inv.out += "Enabled: " + YesNo(p.value("enabled", false)) + "\n";
  inv.out += "Server: " + Text(p, "server") + "\n";
  inv.out += "Port: " + std::to_string(p.value("port", 0)) + "\n";
  inv.out += "Authenticated Proxy Enabled: " + std::string(p.value("authenticated", false) ? "1" : "0") + "\n";
  return 0;
}

// -setwebproxy service host port [on|off [user password]]: also switches the proxy on.
int SetProxy(Invocation& inv, Json& svc, const std::string& kind, const std::vector<std::string>& v) {
  // Checks everything before Proxy is called, so rejected arguments leave the entry untouched. The
  // port must be non-empty and all digits.
  if (v.size() < 2 || v[1].empty() || v[1].find_first_not_of("0123456789") != std::string::npos ||
      (v.size() >= 3 && v[2] != "on" && v[2] != "off")) {
    inv.err += kInvalid;
    return 4;
  }
  Json& p = Proxy(svc, kind);
  p["server"] = v[0];
  p["port"] = std::stoi(v[1]);
  p["enabled"] = true;
  // Records just whether authentication is on; a user and password after it are accepted but not
  // stored. "host 8080" alone therefore gives an enabled proxy without authentication.
  p["authenticated"] = v.size() >= 3 && v[2] == "on";
  return 0;
}

int SetProxyState(Invocation& inv, Json& svc, const std::string& kind, const std::vector<std::string>& v) {
  if (v.size() != 1 || (v[0] != "on" && v[0] != "off")) {
    inv.err += kInvalid;
    return 4;
  }
  // Changes the switch alone, so server and port are kept while the proxy is off and apply again
  // when it is turned on.
  Proxy(svc, kind)["enabled"] = v[0] == "on";
  return 0;
}

// Picks the handler by verb. Listing needs no service; everything after it needs a service name as
// the second argument, and the handlers edit that service in place.
int Networksetup(Invocation& inv) {
  if (inv.args.empty()) {
    inv.err += "Usage: networksetup -listnetworkserviceorder ...\n";
    return 1;
  }
  const std::string& verb = inv.args[0];
  if (verb == "-listnetworkserviceorder") return ListOrder(inv);
  if (inv.args.size() < 2) {
    inv.err += kInvalid;
    return 4;
  }
  // The service is looked up before the verb is recognised, so an unknown verb with an unknown
  // service reports the service.
  Json* svc = FindService(inv.state, inv.args[1]);
  if (!svc) return NotAService(inv, inv.args[1]);
  std::vector<std::string> rest(inv.args.begin() + 2, inv.args.end());
  if (verb == "-getinfo") return GetInfo(inv, *svc);
  if (verb == "-getdnsservers") return GetDNS(inv, *svc);
  if (verb == "-setdnsservers") return SetDNS(inv, *svc, rest);
  if (verb == "-setmanual") return SetManual(inv, *svc, rest);
  // Blanks the manual values as well as the mode; GetInfo then reports from the "dhcp" entry,
  // which this leaves alone.
  if (verb == "-setdhcp") {
    (*svc)["ipv4"] = {{"mode", "dhcp"}, {"ip", ""}, {"mask", ""}, {"router", ""}};
    return 0;
  }
  if (verb == "-getwebproxy") return GetProxy(inv, *svc, "web");
  if (verb == "-getsecurewebproxy") return GetProxy(inv, *svc, "secureweb");
  if (verb == "-setwebproxy") return SetProxy(inv, *svc, "web", rest);
  if (verb == "-setsecurewebproxy") return SetProxy(inv, *svc, "secureweb", rest);
  if (verb == "-setwebproxystate") return SetProxyState(inv, *svc, "web", rest);
  if (verb == "-setsecurewebproxystate") return SetProxyState(inv, *svc, "secureweb", rest);
  if (verb == "-getautoproxyurl") {
    // Indexing creates missing keys as null, hence the is_object test before "enabled" is read
    // below.
    const Json& a = (*svc)["proxies"]["autoproxyurl"];
    std::string url = Text(a, "url");
    inv.out += "URL: " + (url.empty() ? std::string("(null)") : url) + "\nEnabled: " +
               YesNo(a.is_object() && a.value("enabled", false)) + "\n";
    return 0;
  }
  if (verb == "-getproxyautodiscovery") {
    // A missing or non-boolean entry prints as Off; the type is tested first because get<bool>
    // throws on anything else.
    const Json& d = (*svc)["proxies"]["autodiscovery"];
    inv.out += std::string("Auto Proxy Discovery: ") + (d.is_boolean() && d.get<bool>() ? "On" : "Off") + "\n";
    return 0;
  }
  inv.err += verb + " is not a recognized command.\n";
  return 1;
}

}  // namespace

SIMMAC_COMMAND("networksetup", "/usr/sbin/networksetup", Networksetup);

}  // namespace nimbrel::simmac
