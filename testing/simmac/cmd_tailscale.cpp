// tailscale: the Mac's own Tailscale command-line client, as far as the control service asks it
// ("status --json"). The simulated Mac's section "tailscale" holds what it answers:
//   "status": the document printed (indented, as the client prints it), or
//   "output": text printed instead, verbatim (a client printing something that is not JSON);
//   "pad_to": when larger than the output, blanks are appended up to that many bytes (valid JSON
//             stays valid, so only the size decides), without keeping megabytes in the state file;
//   "running": false makes it fail as a client whose service is not running does.
// Hangs and other failures come from the framework's faults ("command": "tailscale").
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

Json DefaultStatus() {
  auto node = [](std::string id, std::string host, std::string dns, Json ips, Json allowed, bool online) {
    return Json{{"ID", id},          {"PublicKey", "nodekey:" + id}, {"HostName", host},
                {"DNSName", dns},    {"OS", "linux"},                {"TailscaleIPs", ips},
                {"AllowedIPs", allowed}, {"Online", online},         {"ExitNode", false},
                {"ExitNodeOption", false}, {"Tags", Json::array()}};
  };
  Json self = node("nSelf", "office-mac", "office-mac.tail0a1b2.ts.net.", {"100.101.1.1", "fd7a:115c:a1e0::1"},
                   {"100.101.1.1/32", "fd7a:115c:a1e0::1/128"}, true);
  self["OS"] = "macOS";
  Json router = node("nRouter", "home-router", "home-router.tail0a1b2.ts.net.", {"100.101.1.2"},
                     {"100.101.1.2/32", "192.168.77.0/24", "10.20.0.0/16"}, true);
  Json exit = node("nExit", "", "exit-sg.tail0a1b2.ts.net.", {"100.101.1.3", "fd7a:115c:a1e0::3"},
                   {"100.101.1.3/32", "0.0.0.0/0", "::/0"}, true);
  exit["ExitNodeOption"] = true;
  Json laptop = node("nLaptop", "laptop", "laptop.tail0a1b2.ts.net.", {"100.101.1.4"}, {"100.101.1.4/32"}, false);
  return Json{{"Version", "1.76.1"},
              {"BackendState", "Running"},
              {"AuthURL", ""},
              {"TailscaleIPs", {"100.101.1.1", "fd7a:115c:a1e0::1"}},
              {"Self", self},
              {"MagicDNSSuffix", "tail0a1b2.ts.net"},
              {"CurrentTailnet",
               {{"Name", "office@example.com"}, {"MagicDNSSuffix", "tail0a1b2.ts.net"}, {"MagicDNSEnabled", true}}},
              {"Peer",
               {{"nodekey:nRouter", router}, {"nodekey:nExit", exit}, {"nodekey:nLaptop", laptop}}}};
}

void Defaults(Json& state) {
  if (!state.contains("tailscale")) state["tailscale"] = Json{{"running", true}, {"status", DefaultStatus()}};
}

int Tailscale(Invocation& inv) {
  if (inv.args.size() != 2 || inv.args[0] != "status" || inv.args[1] != "--json") {
    inv.err += "USAGE\n  tailscale status --json\n";
    return 2;
  }
  // Only read: the client changes nothing on the Mac, and users other than root may run it.
  const Json ts = inv.state.contains("tailscale") && inv.state["tailscale"].is_object() ? inv.state["tailscale"]
                                                                                         : Json::object();
  if (ts.contains("running") && ts.at("running").is_boolean() && !ts.at("running").get<bool>()) {
    inv.err += "failed to connect to local Tailscale service; is Tailscale running?\n";
    return 1;
  }
  std::string out;
  if (ts.contains("output") && ts.at("output").is_string()) {
    out = ts.at("output").get<std::string>();
  } else {
    out = base::MarshalIndent(ts.contains("status") ? ts.at("status") : Json::object()) + "\n";
  }
  if (ts.contains("pad_to") && ts.at("pad_to").is_number_integer()) {
    int64_t want = ts.at("pad_to").get<int64_t>();
    if (want > int64_t(out.size())) out.append(size_t(want) - out.size(), ' ');
  }
  inv.out += out;
  return 0;
}

}  // namespace

SIMMAC_COMMAND("tailscale", "/usr/local/bin/tailscale", Tailscale);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
