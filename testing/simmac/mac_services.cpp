/*
 * Seeds the state's service list with a DHCP Wi-Fi on en0 and a disabled USB adapter on en7, and
 * gives commands lookups into that list by name or id. Seeding runs through the registered
 * Defaults and leaves a section that is already there alone, so services a test wrote survive. The
 * lookups return pointers into the caller's document, so an edit through one changes the state
 * itself.
 */
#include "testing/simmac/mac_services.h"

#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

Json Proxies() {
  Json off = {{"enabled", false}, {"server", ""}, {"port", 0}, {"authenticated", false}};
  return {{"web", off}, {"secureweb", off}, {"autoproxyurl", {{"enabled", false}, {"url", ""}}}, {"autodiscovery", false}};
}

void Defaults(Json& state) {
  // Presence alone counts: an empty list or a value of the wrong type also stays as it is.
  if (state.contains("services")) return;
  state["services"] = Json::array({
      {{"name", "Wi-Fi"},
       {"id", "8A9B2C3D-1E2F-4A5B-8C7D-0E1F2A3B4C5D"},
       {"device", "en0"},
       {"hardware_port", "Wi-Fi"},
       {"enabled", true},
       {"ipv4", {{"mode", "dhcp"}, {"ip", ""}, {"mask", ""}, {"router", ""}}},
       {"dhcp",
        {{"ip", "192.168.1.23"},
         {"mask", "255.255.255.0"},
         {"router", "192.168.1.1"},
         {"dns", {"192.168.1.1"}},
         {"domain_name", "lan"},
         {"search_domains", Json::array()}}},
       {"dns", Json::array()},
       {"search_domains", Json::array()},
       {"proxies", Proxies()}},
      {{"name", "USB 10/100/1000 LAN"},
       {"id", "1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5"},
       {"device", "en7"},
       {"hardware_port", "USB 10/100/1000 LAN"},
       {"enabled", false},
       {"ipv4", {{"mode", "dhcp"}, {"ip", ""}, {"mask", ""}, {"router", ""}}},
       {"dhcp", Json::object()},
       {"dns", Json::array()},
       {"search_domains", Json::array()},
       {"proxies", Proxies()}},
  });
}

}  // namespace

Json& Services(Json& state) {
  // Indexing inserts null for a missing key, and whatever is not a list is then replaced by an
  // empty one, so callers can loop without a check.
  Json& s = state["services"];
  if (!s.is_array()) s = Json::array();
  return s;
}

// The first match in service order wins; the pointer goes stale once the list grows or shrinks.
Json* FindService(Json& state, const std::string& name) {
  for (Json& svc : Services(state)) {
    if (svc.is_object() && Text(svc, "name") == name) return &svc;
  }
  return nullptr;
}

Json* FindServiceByID(Json& state, const std::string& id) {
  for (Json& svc : Services(state)) {
    if (svc.is_object() && Text(svc, "id") == id) return &svc;
  }
  return nullptr;
}

std::string Text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  // The type test comes first because get throws on a value that is not text.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
