// The network services of the simulated Mac, shared by networksetup and scutil.
//
// State section "services": a list in service order, each
//   {"name", "id" (36-character service id), "device", "hardware_port", "enabled",
//    "ipv4": {"mode": "dhcp"|"manual", "ip", "mask", "router"}  (manual values),
//    "dhcp": {"ip", "mask", "router", "dns": [...], "domain_name", "search_domains": [...]}
//            (what the network's DHCP server supplies),
//    "dns": [...]  configured servers, "search_domains": [...] configured domains,
//    "proxies": {"web"|"secureweb": {"enabled", "server", "port", "authenticated"},
//                "autoproxyurl": {"enabled", "url"}, "autodiscovery": bool}}
#pragma once

#include <string>

#include "testing/simmac/simmac.h"

namespace nimbrel::simmac {

Json& Services(Json& state);
Json* FindService(Json& state, const std::string& name);
Json* FindServiceByID(Json& state, const std::string& id);
// A text field of an object, "" when missing or not text.
std::string Text(const Json& obj, const char* key);

}  // namespace nimbrel::simmac
