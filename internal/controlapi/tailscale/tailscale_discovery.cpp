/*
 * Asks the Mac's own Tailscale client for its status, turns the JSON it prints into a discovery
 * response, and answers the discovery request with it. A request runs from finding the binary,
 * through a time-limited run and the parser, to a check of the offered subnets against the Mac's
 * current routes. Good answers are saved in the store; when the client cannot be asked, the
 * handler serves the saved one with the failure text, or an empty answer if nothing is saved. The
 * route check also takes manually entered routes, which pass through the same candidate type.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/server/jsonio.h"
#include "internal/controlapi/tailscale/tailscale.h"
#include "internal/controlapi/tailscale/tailscale_room.h"
#include "internal/process/command.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

using base::Json;

// Reads a known key of the client's output as Go's decoder would: absent or null leaves the value,
// a value of another type fails the whole parse.
base::Status readText(const Json& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type string",
                                            base::JsonKind(*it), key);
  // Written only after the type check, so a failed read leaves the caller's value as it was.
  out = it->get<std::string>();
  return {};
}

base::Status readBool(const Json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean())
    return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type bool", base::JsonKind(*it), key);
  out = it->get<bool>();
  return {};
}

base::Status readTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array())
    return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type []string", base::JsonKind(*it), key);
  // Elements are appended as they are checked, so after an error the list may already hold the
  // earlier ones; readPeer then drops the whole peer.
  for (const auto& e : *it) {
    if (!e.is_string())
      return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type string", base::JsonKind(e), key);
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Hands back a pointer into obj rather than a copy, so obj must outlive its use. A null pointer
// with a good status means the key was absent or null.
base::Status readObject(const Json& obj, std::string_view key, const Json** out) {
  auto it = obj.find(key);
  *out = nullptr;
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object())
    return base::Errorf("json: cannot unmarshal {} into Go struct field .{} of type object", base::JsonKind(*it), key);
  *out = &*it;
  return {};
}

// A node as the client prints it, before trimming, sorting and filtering; used for both the Mac
// itself and its peers.
struct localTailscalePeer {
  std::string ID, HostName, DNSName;
  std::vector<std::string> TailscaleIPs, AllowedIPs;
  bool Online = false, ExitNode = false, ExitNodeOption = false;
};

// The first field of a wrong type ends the read with its error, and the parser then gives up on
// the whole output, not just on this node.
base::Result<localTailscalePeer> readPeer(const Json& j) {
  localTailscalePeer p;
  if (!j.is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type localTailscalePeer", base::JsonKind(j));
  // The client writes node IDs as text; numbers are taken too rather than losing the node.
  if (auto it = j.find("ID"); it != j.end() && it->is_number_integer()) p.ID = it->dump();
  else if (auto st = readText(j, "ID", p.ID); !st) return st.error();
  // The pairs bind each key to the member it fills, so one loop serves all fields of a type.
  for (auto [key, out] : {std::pair{"HostName", &p.HostName}, std::pair{"DNSName", &p.DNSName}})
    if (auto st = readText(j, key, *out); !st) return st.error();
  if (auto st = readTexts(j, "TailscaleIPs", p.TailscaleIPs); !st) return st.error();
  if (auto st = readTexts(j, "AllowedIPs", p.AllowedIPs); !st) return st.error();
  for (auto [key, out] : {std::pair{"Online", &p.Online}, std::pair{"ExitNode", &p.ExitNode},
                          std::pair{"ExitNodeOption", &p.ExitNodeOption}})
    if (auto st = readBool(j, key, *out); !st) return st.error();
  return p;
}

std::string withoutTrailingDot(std::string_view s) {
  std::string t(base::TrimSpace(s));
  // Trimming comes first, so a dot followed by spaces is still found. One dot is removed at most:
  // "nas.example." becomes "nas.example".
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// Entries that do not parse are skipped. Duplicates are compared as parsed addresses, so two
// spellings of one IPv6 address count once; the first keeps its place.
std::vector<base::IP> parsedIPs(const std::vector<std::string>& values) {
  std::vector<base::IP> ips;
  for (const auto& v : values) {
    auto ip = base::ParseIP(base::TrimSpace(v));
    if (!ip) continue;
    if (std::find(ips.begin(), ips.end(), *ip) == ips.end()) ips.push_back(*ip);
  }
  return ips;
}

std::vector<std::string> normalizedTailscaleIPs(const std::vector<std::string>& values) {
  std::vector<base::IP> ips = parsedIPs(values);
  std::sort(ips.begin(), ips.end(), [](const base::IP& a, const base::IP& b) {
    if (a.IsV4() != b.IsV4()) return a.IsV4();
    return a.bytes < b.bytes;
  });
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// Private subnets the node offers: its own addresses, default routes, public ranges and the
// tailnet's own range never count.
std::vector<std::string> discoveredSubnetRoutes(const localTailscalePeer& p) {
  std::vector<base::IP> own = parsedIPs(p.TailscaleIPs);
  std::set<std::string> routes;
  for (const auto& raw : p.AllowedIPs) {
    auto net = base::ParseCIDR(base::TrimSpace(raw));
    if (!net) continue;
    base::IP network = net->Network();
    const bool single = net->bits == (net->v4 ? 32 : 128);
    if (single && std::find(own.begin(), own.end(), network) != own.end()) continue;
    if (!network.IsPrivate()) continue;
    routes.insert(net->String());
  }
  // The set has already removed repeats and put the routes in text order, so the result does not
  // depend on the client's order.
  return {routes.begin(), routes.end()};
}

TailscaleDiscoveredNode discoveredTailscaleNode(const localTailscalePeer& p) {
  TailscaleDiscoveredNode n;
  n.ID = p.ID;
  n.DNSName = withoutTrailingDot(p.DNSName);
  n.Name = std::string(base::TrimSpace(p.HostName));
  // Falls back to the first label of the DNS name: "nas.example.ts.net" gives "nas". Without a
  // dot, find returns npos and the whole name is taken; an empty name leads to the fixed text
  // below.
  if (n.Name.empty()) n.Name = n.DNSName.substr(0, n.DNSName.find('.'));
  if (n.Name.empty()) n.Name = "Tailscale peer";
  n.TailscaleIPs = normalizedTailscaleIPs(p.TailscaleIPs);
  n.Online = p.Online;
  n.ExitNode = p.ExitNode;
  n.ExitNodeOption = p.ExitNodeOption;
  n.SubnetRoutes = discoveredSubnetRoutes(p);
  return n;
}

// Keeps a stopped client or an answer without any node or tailnet detail from replacing the last
// useful record in the store.
bool worthCaching(const TailscaleDiscoveryResponse& d) {
  return d.Available && d.BackendState == "Running" &&
         (d.Self || !d.Peers.empty() || !d.TailnetName.empty() || !d.MagicDNSSuffix.empty());
}

}  // namespace

// The order is the preference, since localTailscaleBinary takes the first match.
std::vector<std::string> localTailscaleCandidates(const std::string& home) {
  std::vector<std::string> c = {"/Applications/Tailscale.app/Contents/MacOS/Tailscale", "/opt/homebrew/bin/tailscale",
                                "/usr/local/bin/tailscale"};
  if (!home.empty()) c.push_back(base::JoinPath({home, "Applications", "Tailscale.app", "Contents", "MacOS", "Tailscale"}));
  return c;
}

base::Result<std::string> localTailscaleBinary(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    struct stat st{};
    // stat follows symbolic links, so a link to an executable file is accepted. Any one of the
    // three execute bits is enough; whether this process may run the file shows only when it is
    // started.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return path;
  }
  return base::New("local Tailscale CLI was not found");
}

base::Result<TailscaleDiscoveryResponse> discoverLocalTailscaleAt(const base::Context& ctx, const std::string& client,
                                                                  std::chrono::milliseconds limit) {
  // The limit is laid over the caller's context, so a cancelled request ends the run as well.
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  std::string out, err;
  process::Exec exec{client, {"status", "--json"}, {"TAILSCALE_BE_CLI=1"}, &out, &err, kLocalTailscaleOutputLimit};
  base::Status st = process::RunExec(limited, exec);
  // Must be read before cancel(), which ends the context itself; read afterwards, each run would
  // look timed out.
  const bool ended = limited.Done();
  cancel();
  if (!st) {
    const base::Error& e = st.error();
    // Tested before the time limit, so a run that hit both is reported as too much output.
    if (base::Is(e, process::ErrOutputLimit()))
      return base::Errorf("local Tailscale status exceeded {} bytes", kLocalTailscaleOutputLimit);
    if (ended) return base::New("local Tailscale status timed out");
    if (const auto* exit = base::As<process::ExitStatus>(e)) {
      // Prefers the captured error output, then the text kept in the exit status, and the plain
      // error message if what was chosen is blank.
      std::string text(base::TrimSpace(err.empty() ? exit->stderr_text : err));
      return base::Errorf("local Tailscale status failed: {}", text.empty() ? e.Message() : text);
    }
    return base::Wrap(e, "start local Tailscale status");
  }
  // A client that exits cleanly but only after the limit still counts as timed out, and its output
  // is not used.
  if (ended) return base::New("local Tailscale status timed out");
  return parseLocalTailscaleStatus(out);
}

base::Result<TailscaleDiscoveryResponse> discoverLocalTailscale(const base::Context& ctx) {
  const char* home = std::getenv("HOME");
  // An unset HOME becomes an empty string, which leaves out the candidate in the home folder.
  auto client = localTailscaleBinary(localTailscaleCandidates(home ? home : ""));
  if (!client) return client.error();
  return discoverLocalTailscaleAt(ctx, *client);
}

base::Result<TailscaleDiscoveryResponse> parseLocalTailscaleStatus(std::string_view output) {
  // The steps run inside a lambda so that an early return from any of them passes through the
  // single Wrap below and gets the same prefix.
  auto parsed = [&]() -> base::Result<TailscaleDiscoveryResponse> {
    auto doc = base::DecodeStrict(output, kLocalTailscaleOutputLimit);
    if (!doc) return doc.error();
    const Json& j = *doc;
    if (!j.is_object())
      return base::Errorf("json: cannot unmarshal {} into Go value of type localTailscaleStatus", base::JsonKind(j));
    std::string backend, suffix, tailnetName, tailnetSuffix;
    bool magicDNS = false;
    NIMBREL_TRY(readText(j, "BackendState", backend));
    NIMBREL_TRY(readText(j, "MagicDNSSuffix", suffix));
    const Json* tailnet = nullptr;
    NIMBREL_TRY(readObject(j, "CurrentTailnet", &tailnet));
    if (tailnet) {
      NIMBREL_TRY(readText(*tailnet, "Name", tailnetName));
      NIMBREL_TRY(readText(*tailnet, "MagicDNSSuffix", tailnetSuffix));
      NIMBREL_TRY(readBool(*tailnet, "MagicDNSEnabled", magicDNS));
    }
    TailscaleDiscoveryResponse d;
    // Means that the client answered, not that it is connected: a stopped backend also gives true,
    // and BackendState tells the two apart.
    d.Available = true;
    d.BackendState = std::string(base::TrimSpace(backend));
    d.TailnetName = std::string(base::TrimSpace(tailnetName));
    d.MagicDNS = magicDNS;
    d.MagicDNSSuffix = withoutTrailingDot(tailnetSuffix);
    // The tailnet's own suffix wins; the top-level one is used only when that is absent or blank.
    if (d.MagicDNSSuffix.empty()) d.MagicDNSSuffix = withoutTrailingDot(suffix);

    const Json* self = nullptr;
    NIMBREL_TRY(readObject(j, "Self", &self));
    if (self) {
      localTailscalePeer p = NIMBREL_TRY(readPeer(*self));
      // An object with no ID, host name or address leaves Self unset, so the answer has no self
      // entry instead of a node with a placeholder name.
      if (!p.ID.empty() || !p.HostName.empty() || !p.TailscaleIPs.empty()) d.Self = discoveredTailscaleNode(p);
    }
    const Json* peers = nullptr;
    NIMBREL_TRY(readObject(j, "Peer", &peers));
    if (peers) {
      d.Peers.reserve(peers->size());
      // The map key is ignored because the node's ID comes from the entry itself. Null entries are
      // skipped, but one malformed peer fails the whole parse.
      for (const auto& [key, value] : peers->items()) {
        (void)key;
        if (value.is_null()) continue;
        localTailscalePeer p = NIMBREL_TRY(readPeer(value));
        d.Peers.push_back(discoveredTailscaleNode(p));
      }
    }
    // Online peers come first, then names without regard to ASCII case. Peers equal in both keep
    // the order in which they were read.
    std::stable_sort(d.Peers.begin(), d.Peers.end(), [](const auto& a, const auto& b) {
      if (a.Online != b.Online) return a.Online;
      return base::ToLowerASCII(a.Name) < base::ToLowerASCII(b.Name);
    });
    return d;
  }();
  if (!parsed) return base::Wrap(parsed.error(), "parse local Tailscale status");
  return parsed;
}

// Puts a possibly multi-line client message on one line for the error field of the answer.
std::string compactTailscaleDiscoveryError(const base::Error& err) {
  std::string out;
  bool space = false;
  for (char c : err.Message()) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A run of white space is only remembered and written once another character follows, so
    // leading and trailing space disappears: " a\n\n b " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  if (out.size() > 240) out = out.substr(0, 240) + "…";
  return out;
}

// Leaves the peer fields empty, since a route typed into the settings belongs to no discovered
// node.
std::vector<tailscaleSubnetRouteCandidate> manualTailscaleSubnetRouteCandidates(const std::vector<std::string>& routes) {
  std::vector<tailscaleSubnetRouteCandidate> out;
  for (const auto& r : routes) out.push_back({r, "", ""});
  return out;
}

std::string tailscaleRouteConflictMessage(const TailscaleSubnetRouteConflict& c) {
  return "subnet route " + c.Route + " is already managed by the local Tailscale app on " + c.Interface +
         "; turn off accepting subnet routes in the Tailscale app or disconnect it before applying Nimbrel";
}

// Finds candidates that another tunnel interface already carries. It gives advice rather than
// errors: if the configuration, the state or a single route cannot be read, it reports fewer
// conflicts or none.
std::vector<TailscaleSubnetRouteConflict> tailscaleSubnetRouteConflicts(
    const base::Context& ctx, const tailscaleRouteCheck& check,
    const std::vector<tailscaleSubnetRouteCandidate>& candidates) {
  std::vector<TailscaleSubnetRouteConflict> out;
  // Leaves before the configuration and state files are read and the core is asked, as there is
  // nothing to compare.
  if (candidates.empty() || !check.lookupRoute) return out;
  auto cfg = config::Load(check.configPath);
  if (!cfg) return out;
  auto state = runtime::LoadState(runtime::NewPaths(*cfg).StateFile);
  if (!state) return out;
  const bool active = state->found;
  std::string ownTunnel;
  auto tun = check.fetchTUNRuntime ? check.fetchTUNRuntime(ctx, *cfg)
                                   : base::Result<mihomo::TUNRuntimeState>(base::New("no TUN reader"));
  // Knowing the gateway's device keeps its own routes from being reported. With no recorded
  // gateway state the name may stay empty, and then each utun interface counts as foreign.
  if (tun && tun->Enabled && !tun->Device.empty()) {
    ownTunnel = tun->Device;
  } else if (active) {
    // The gateway's own tunnel cannot be told from another one: better no warning than a false one.
    return out;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : candidates) {
    auto net = base::ParseCIDR(base::TrimSpace(c.route));
    if (!net) continue;
    const std::string masked = net->String();
    auto route = check.lookupRoute(ctx, net->Network().String());
    if (!route) continue;
    if (!route->Interface.starts_with("utun") || route->Interface == ownTunnel || route->Prefix != masked) continue;
    // Two peers offering the same subnet give one conflict, which names the first of them.
    if (!seen.insert({masked, route->Interface}).second) continue;
    out.push_back({masked, route->Interface, c.peerID, c.peerName});
  }
  return out;
}

std::vector<TailscaleSubnetRouteConflict> discoveredTailscaleSubnetRouteConflicts(
    const base::Context& ctx, const tailscaleRouteCheck& check, const TailscaleDiscoveryResponse& discovery) {
  std::vector<tailscaleSubnetRouteCandidate> candidates;
  // Only peers are walked; routes offered by the Mac itself, in Self, are not candidates.
  for (const auto& peer : discovery.Peers)
    for (const auto& route : peer.SubnetRoutes) candidates.push_back({route, peer.ID, peer.Name});
  return tailscaleSubnetRouteConflicts(ctx, check, candidates);
}

void tailscaleRoom::handleDiscovery(ResponseWriter& w, Request& r) {
  auto found = discover_(r.Ctx);
  if (found) {
    TailscaleDiscoveryResponse d = std::move(*found);
    d.SchemaVersion = 1;
    // Saved before the conflicts are filled in, because they depend on the Mac's routes at the
    // time of the request. A failed save is ignored and the fresh answer still goes out.
    if (worthCaching(d)) (void)s_.store->SaveTailscaleDiscovery(base::Now(), d);
    d.SubnetRouteConflicts = discoveredTailscaleSubnetRouteConflicts(r.Ctx, routeCheck(), d);
    writeJSON(w, 200, ToJson(d));
    return;
  }
  const std::string failure = compactTailscaleDiscoveryError(found.error());
  if (auto cache = s_.store->TailscaleDiscovery()) {
    TailscaleDiscoveryResponse d = std::move(cache->Discovery);
    d.SchemaVersion = 1;
    // available stays true for a saved answer; cached, the backend state and the error text show
    // that the client was not reached this time.
    d.Available = true;
    d.Cached = true;
    d.CachedAt = cache->SavedAt;
    d.BackendState = "Unavailable";
    d.Error = failure;
    // Worked out anew from the saved peers, so the warnings match the routes of now and not those
    // of the time of saving.
    d.SubnetRouteConflicts = discoveredTailscaleSubnetRouteConflicts(r.Ctx, routeCheck(), d);
    writeJSON(w, 200, ToJson(d));
    return;
  }
  // With nothing saved, the defaults stand: available is false, the lists are empty, and only the
  // error explains why.
  TailscaleDiscoveryResponse d;
  d.SchemaVersion = 1;
  d.Error = failure;
  writeJSON(w, 200, ToJson(d));
}

}  // namespace nimbrel::controlapi
