// scutil: the system configuration store of the services (mac_services.h), read from the commands
// on standard input ("list <pattern>", "show <key>", "quit"), printed as scutil prints dictionaries.
#include <iostream>
#include <iterator>
#include <sstream>

#include "internal/base/text.h"
#include "testing/simmac/mac_services.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

constexpr std::string_view kSetup = "Setup:/Network/Service/";
constexpr std::string_view kState = "State:/Network/Service/";

// Prints one array in scutil's nested form, numbering the values from 0. Each value must be a
// string.
void Array(std::string& out, const std::string& key, const Json& values) {
  out += "  " + key + " : <array> {\n";
  size_t i = 0;
  for (const Json& v : values) out += "    " + std::to_string(i++) + " : " + v.get<std::string>() + "\n";
  out += "  }\n";
}

// Null is not an array, so a setting the service lacks counts as empty.
bool NonEmpty(const Json& j) { return j.is_array() && !j.empty(); }

// Splits the key into prefix, service ID and the part after it, then prints the matching
// dictionary. "Setup:" answers with what is configured on the service, "State:" with what is in
// effect.
void Show(Invocation& inv, const std::string& key) {
  std::string_view k = key;
  bool setup = k.starts_with(kSetup), state = k.starts_with(kState);
  if (!setup && !state) {
    inv.out += "  No such key\n";
    return;
  }
  k.remove_prefix(setup ? kSetup.size() : kState.size());
  // "Setup:/Network/Service/ABC/DNS" gives the ID "ABC" and the rest "/DNS"; without a further
  // slash the rest is empty and the service itself is meant.
  std::string id(k.substr(0, k.find('/')));
  std::string sub = k.find('/') == std::string_view::npos ? "" : std::string(k.substr(k.find('/')));
  Json* svc = FindServiceByID(inv.state, id);
  if (!svc) {
    inv.out += "  No such key\n";
    return;
  }
  // Built apart from inv.out, so a branch that finds nothing to show can drop the half-made
  // dictionary and print only "No such key".
  std::string out = "<dictionary> {\n";
  if (setup && sub.empty()) {
    out += "  UserDefinedName : " + Text(*svc, "name") + "\n";
  } else if (setup && sub == "/Interface") {
    out += "  DeviceName : " + Text(*svc, "device") + "\n  Hardware : Ethernet\n  Type : Ethernet\n";
    out += "  UserDefinedName : " + Text(*svc, "hardware_port") + "\n";
  } else if (setup && sub == "/DNS") {
    if (!NonEmpty((*svc)["dns"]) && !NonEmpty((*svc)["search_domains"])) {
      inv.out += "  No such key\n";
      return;
    }
    if (NonEmpty((*svc)["search_domains"])) Array(out, "SearchDomains", (*svc)["search_domains"]);
    if (NonEmpty((*svc)["dns"])) Array(out, "ServerAddresses", (*svc)["dns"]);
  } else if (state && sub == "/DNS") {
    const Json& dhcp = (*svc)["dhcp"];
    std::string domain = Text(dhcp, "domain_name");
    if (!domain.empty()) out += "  DomainName : " + domain + "\n";
    // Manual search domains win over those from DHCP, and the servers below follow the same rule,
    // each on its own: manual servers can appear beside DHCP search domains. The reference keeps
    // the chosen temporary alive to the end of the branch.
    const Json& search = NonEmpty((*svc)["search_domains"]) ? (*svc)["search_domains"] : dhcp.value("search_domains", Json::array());
    if (NonEmpty(search)) Array(out, "SearchDomains", search);
    const Json& servers = NonEmpty((*svc)["dns"]) ? (*svc)["dns"] : dhcp.value("dns", Json::array());
    // Search domains alone do not make the key exist; it takes a server or a domain name.
    if (!NonEmpty(servers) && domain.empty()) {
      inv.out += "  No such key\n";
      return;
    }
    if (NonEmpty(servers)) Array(out, "ServerAddresses", servers);
  } else {
    inv.out += "  No such key\n";
    return;
  }
  inv.out += out + "}\n";
}

int Scutil(Invocation& inv) {
  if (!inv.args.empty()) {
    inv.err += "scutil: only queries on standard input are simulated\n";
    return 1;
  }
  // Reads to the end of input before answering, so the caller must close its side of the pipe.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  for (const std::string& raw : base::SplitLines(input)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line == "quit") break;
    // The line is already trimmed, so a bare "list" has lost its blank and ends up as an
    // unrecognized command.
    if (line.starts_with("list ")) {
      std::string_view pattern = base::TrimSpace(line.substr(5));
      // The pattern is compared as plain text, not run as an expression; another spelling of the
      // same match finds no keys.
      if (pattern != "Setup:/Network/Service/[^/]*$") {
        inv.out += "  no key(s).\n";
        continue;
      }
      size_t i = 0;
      for (const Json& svc : Services(inv.state)) {
        inv.out += "  subKey [" + std::to_string(i++) + "] = " + std::string(kSetup) + Text(svc, "id") + "\n";
      }
      continue;
    }
    if (line.starts_with("show ")) {
      Show(inv, std::string(base::TrimSpace(line.substr(5))));
      continue;
    }
    inv.out += "Unrecognized command: " + std::string(line) + "\n";
  }
  // Unknown keys and commands show only in the output; the exit status stays 0.
  return 0;
}

}  // namespace

SIMMAC_COMMAND("scutil", "/usr/sbin/scutil", Scutil);

}  // namespace nimbrel::simmac
