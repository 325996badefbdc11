/*
 * Turns the core's REST answers into typed results and sends group selections back. A fetch gets
 * JSON through the passed client, checks that the outer value is an object and picks out its
 * fields, and NIMBREL_TRY leaves at the first error. Groups and health share one fetch and one
 * record reader but read different amounts of each record. The delay test is the exception to
 * early errors: it folds failures into the result it returns.
 */
#include "internal/mihomo/api/rest_client.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/mihomo/api/api_request.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using base::Result;

constexpr std::string_view kTailscaleOutbound = "nimbrel/tailscale";
constexpr std::string_view kTailscaleExitOutbound = "nimbrel/tailscale-exit";

// Leaves the key out for an empty value, so readers see a missing key and not an empty string.
void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Run before fields are read, so that an array or string in place of an object ends as a decoding
// error naming the kind found.
base::Status ExpectObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into Go value of type {}", base::JsonKind(j), what);
  return base::Ok();
}

// One proxy record of the proxies answer, as far as the calls read it.
struct ProxyRecord {
  std::string name;
  std::string type;
  std::string now;
  std::vector<std::string> all;
  std::string provider;
  bool udp = false;
  // Three states: no value means the core did not say, which leaves the proxy untested instead of
  // unreachable.
  std::optional<bool> alive;
  // Tells a recorded delay of 0, a failed test, from no test at all; last_delay is 0 in both
  // cases.
  bool has_history = false;
  std::string last_time;
  int64_t last_delay = 0;
};

// Without full, reading stops after the fields a group needs, so a malformed history or alive
// value cannot fail a group listing. With full, the same value fails the whole record.
Result<ProxyRecord> ReadRecord(const std::string& key, const Json& rec, bool full) {
  NIMBREL_TRY(ExpectObject(rec, "mihomo.proxyRecord"));
  ProxyRecord r;
  r.name = NIMBREL_TRY(WireString(rec, "name"));
  // A record without a name of its own goes by its key in the proxies object.
  if (r.name.empty()) r.name = key;
  r.type = NIMBREL_TRY(WireString(rec, "type"));
  r.now = NIMBREL_TRY(WireString(rec, "now"));
  r.all = NIMBREL_TRY(WireStrings(rec, "all"));
  if (!full) return r;
  r.provider = NIMBREL_TRY(WireString(rec, "provider"));
  r.udp = NIMBREL_TRY(WireBool(rec, "udp"));
  auto alive = rec.find("alive");
  // Null counts as missing; a value of another kind is an error.
  if (alive != rec.end() && !alive->is_null()) {
    if (!alive->is_boolean()) return base::Errorf("json: cannot unmarshal {} into field \"alive\" of type bool", base::JsonKind(*alive));
    r.alive = alive->get<bool>();
  }
  const Json* history = NIMBREL_TRY(WireArray(rec, "history"));
  if (history) {
    for (const auto& h : *history) {
      if (h.is_null()) continue;
      NIMBREL_TRY(ExpectObject(h, "mihomo.proxyDelayHistory"));
      // Each entry overwrites the one before, so the last one wins: delays of 40 and then 0 leave
      // 0, and the proxy later counts as unreachable despite the earlier success.
      r.last_time = NIMBREL_TRY(WireString(h, "time"));
      r.last_delay = NIMBREL_TRY(WireInt(h, "delay"));
    }
    r.has_history = !history->empty();
  }
  return r;
}

HttpClient DefaultClient() { return HttpClient(kAPITimeout); }

}  // namespace

Json ToJson(const Version& v) { return {{"version", v.Version}, {"meta", v.Meta}}; }

Json ToJson(const TUNRuntimeState& s) {
  Json j = {{"enabled", s.Enabled}};
  PutIf(j, "device", s.Device);
  if (!s.IPv4Addresses.empty()) j["ipv4_addresses"] = s.IPv4Addresses;
  if (!s.IPv6Addresses.empty()) j["ipv6_addresses"] = s.IPv6Addresses;
  return j;
}

Json ToJson(const ProxyGroup& g) {
  return {{"name", g.Name}, {"type", g.Type}, {"selected", g.Selected}, {"options", g.Options}};
}

// Type, udp, status and probeable are written even when empty or false, while optional texts are
// dropped. A delay of 0 means none was measured and is dropped too.
Json ToJson(const ProxyHealth& h) {
  Json j = {{"name", h.Name}};
  PutIf(j, "display_name", h.DisplayName);
  j["type"] = h.Type;
  PutIf(j, "role", h.Role);
  PutIf(j, "selected", h.Selected);
  PutIf(j, "provider", h.Provider);
  j["udp"] = h.UDP;
  j["status"] = h.Status;
  if (h.DelayMS != 0) j["delay_ms"] = h.DelayMS;
  PutIf(j, "tested_at", h.TestedAt);
  j["probeable"] = h.Probeable;
  return j;
}

Json ToJson(const ProxyHealthSnapshot& s) {
  Json list = Json::array();
  for (const auto& p : s.Proxies) list.push_back(ToJson(p));
  return {{"test_url", s.TestURL}, {"proxies", list}};
}

Json ToJson(const ProxyDelayResult& r) {
  Json j = {{"name", r.Name}, {"status", r.Status}};
  if (r.DelayMS != 0) j["delay_ms"] = r.DelayMS;
  // The time and target are written for failed tests as well, so a failure can still be placed.
  j["tested_at"] = r.TestedAt;
  j["test_url"] = r.TestURL;
  PutIf(j, "error", r.Error);
  return j;
}

// Compares the trimmed, lower-cased type, so "RejectDrop" and "Reject-Drop" both match. A type not
// listed here, even an empty one, counts as probeable.
bool proxyIsProbeable(std::string_view type) {
  std::string t = base::ToLowerASCII(base::TrimSpace(type));
  return t != "pass" && t != "reject" && t != "pass-rule" && t != "compatible" && t != "rejectdrop" &&
         t != "reject-drop";
}

// Trims before comparing, so {" b", "a", "b", ""} gives {"a", "b"}. Case matters. The search runs
// over the output so far, so the cost grows with the square of the number of distinct names.
std::vector<std::string> UniqueProxyNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    std::string name(base::TrimSpace(n));
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Version> fetchVersionWithClient(const base::Context& ctx, const config::Config& cfg, const HttpClient& client) {
  Json j = NIMBREL_TRY(GetAPIJson(ctx, cfg, client, "/version"));
  NIMBREL_TRY(ExpectObject(j, "mihomo.versionResponse"));
  Version v;
  v.Version = NIMBREL_TRY(WireString(j, "version"));
  v.Meta = NIMBREL_TRY(WireBool(j, "meta"));
  return v;
}

Result<TUNRuntimeState> fetchTUNRuntimeStateWithClient(const base::Context& ctx, const config::Config& cfg,
                                                       const HttpClient& client) {
  Json j = NIMBREL_TRY(GetAPIJson(ctx, cfg, client, "/configs"));
  NIMBREL_TRY(ExpectObject(j, "mihomo.configsResponse"));
  const Json* tun = NIMBREL_TRY(WireObject(j, "tun"));
  // A missing section is an error and not a disabled TUN, so callers can tell "off" from
  // "unknown".
  if (!tun) return base::New("mihomo runtime config did not report TUN state");
  TUNRuntimeState s;
  s.Enabled = NIMBREL_TRY(WireBool(*tun, "enable"));
  s.Device = NIMBREL_TRY(WireString(*tun, "device"));
  s.IPv4Addresses = NIMBREL_TRY(WireStrings(*tun, "inet4-address"));
  s.IPv6Addresses = NIMBREL_TRY(WireStrings(*tun, "inet6-address"));
  return s;
}

Result<Json> fetchProxiesWithClient(const base::Context& ctx, const config::Config& cfg, const HttpClient& client) {
  Json j = NIMBREL_TRY(GetAPIJson(ctx, cfg, client, "/proxies"));
  NIMBREL_TRY(ExpectObject(j, "mihomo.proxiesResponse"));
  const Json* proxies = NIMBREL_TRY(WireObject(j, "proxies"));
  if (!proxies) return Json::object();
  // The pointer above looks into j and serves only as a presence test; moving the object out
  // spares a copy of what can be thousands of records.
  return std::move(j["proxies"]);
}

// A record is a group when its member list is not empty; plain proxies are skipped. One malformed
// record fails the whole list, so callers never get a partial one.
Result<std::vector<ProxyGroup>> ProxyGroupsFromAnswer(const Json& proxies) {
  std::vector<ProxyGroup> groups;
  for (const auto& [key, rec] : proxies.items()) {
    ProxyRecord r = NIMBREL_TRY(ReadRecord(key, rec, false));
    if (r.all.empty()) continue;
    groups.push_back({std::move(r.name), std::move(r.type), std::move(r.now), std::move(r.all)});
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return groups;
}

// Status is settled in order: a type that cannot be probed, then the last history entry, then the
// alive flag, else untested. History outranks alive: a last delay of 0 with alive true gives
// unreachable.
Result<ProxyHealthSnapshot> ProxyHealthFromAnswer(const Json& proxies, const config::Config& cfg) {
  ProxyHealthSnapshot snap;
  snap.TestURL = std::string(kDefaultDelayTestURL);
  const auto& ts = cfg.Tailscale;
  for (const auto& [key, rec] : proxies.items()) {
    ProxyRecord r = NIMBREL_TRY(ReadRecord(key, rec, true));
    ProxyHealth h;
    h.Name = r.name;
    h.Type = r.type;
    h.Selected = r.now;
    h.Provider = r.provider;
    h.UDP = r.udp;
    // Judged by the type the core sent, before the Tailscale branch below replaces it for display.
    h.Probeable = proxyIsProbeable(r.type);
    h.Status = std::string(kHealthUntested);
    // With an exit node this outbound stays probeable by its type and gets its status from its
    // history like others. Without one it has nothing to send a public test through, so it is
    // shown as available on demand.
    if (h.Name == kTailscaleOutbound && ts.Enabled) {
      h.DisplayName = ts.DisplayName;
      h.Type = "Tailscale";
      h.Role = "tailnet";
      if (!ts.ExitNode.empty()) {
        h.Role = "exit_node";
      } else {
        h.Probeable = false;
        h.Status = std::string(kHealthAvailableOnDemand);
      }
    }
    // Keeps the type the core reported. With Tailscale or the exit node off, the record is handled
    // as an ordinary proxy.
    if (h.Name == kTailscaleExitOutbound && ts.Enabled && !ts.ExitNode.empty()) {
      h.DisplayName = ts.DisplayName + " \u00b7 Exit Node";
      h.Role = "exit_node";
    }
    if (!h.Probeable) {
      // The tailnet role already has its on-demand status, which must not be overwritten here.
      if (h.Role != "tailnet") h.Status = std::string(kHealthNotApplicable);
    } else if (r.has_history) {
      h.DelayMS = r.last_delay;
      h.TestedAt = r.last_time;
      h.Status = std::string(r.last_delay > 0 ? kHealthReachable : kHealthUnreachable);
    } else if (r.alive) {
      // The flag alone gives a state but no delay or test time.
      h.Status = std::string(*r.alive ? kHealthReachable : kHealthUnreachable);
    }
    snap.Proxies.push_back(std::move(h));
  }
  std::sort(snap.Proxies.begin(), snap.Proxies.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return snap;
}

Result<std::vector<ProxyGroup>> fetchProxyGroupsWithClient(const base::Context& ctx, const config::Config& cfg,
                                                           const HttpClient& client) {
  Json proxies = NIMBREL_TRY(fetchProxiesWithClient(ctx, cfg, client));
  return ProxyGroupsFromAnswer(proxies);
}

Result<ProxyHealthSnapshot> fetchProxyHealthWithClient(const base::Context& ctx, const config::Config& cfg,
                                                       const HttpClient& client) {
  Json proxies = NIMBREL_TRY(fetchProxiesWithClient(ctx, cfg, client));
  return ProxyHealthFromAnswer(proxies, cfg);
}

// Two limits apply: this one goes to the core as the timeout query value in milliseconds, while
// the client has its own. The client's should be the longer, or the call ends before the core can
// report its own timeout.
ProxyDelayResult measureProxyDelayWithClient(const base::Context& ctx, const config::Config& cfg,
                                             const std::string& name, const std::string& test_url,
                                             std::chrono::milliseconds limit, const HttpClient& client) {
  if (limit.count() <= 0) limit = std::chrono::seconds(5);
  std::string url = base::IsBlank(test_url) ? std::string(kDefaultDelayTestURL) : test_url;
  ProxyDelayResult r;
  r.Name = name;
  // The starting assumption; the paths below change it only when they know better, so a refused
  // connection stays unreachable with its error text.
  r.Status = std::string(kHealthUnreachable);
  // Taken before the request goes out, so it marks the start of the test.
  r.TestedAt = base::FormatRFC3339(base::Now());
  r.TestURL = url;
  std::string query = base::EncodeQuery({{"timeout", std::to_string(limit.count())}, {"url", url}});
  // Names can hold slashes, as in "nimbrel/tailscale", and must be escaped to stay one path
  // segment.
  auto req = newAPIRequest(cfg, "GET", "/proxies/" + EscapePathSegment(name) + "/delay?" + query);
  if (!req.ok()) {
    r.Status = std::string(kHealthError);
    r.Error = req.error().Message();
    return r;
  }
  auto resp = client.Do(ctx, *req);
  if (!resp.ok()) {
    r.Error = resp.error().Message();
    if (base::Is(resp.error(), base::DeadlineExceeded())) r.Status = std::string(kHealthTimeout);
    return r;
  }
  if (resp->Success()) {
    auto body = DecodeAPIBody(resp->body);
    // A success answer that cannot be decoded becomes an error and not unreachable: it says
    // nothing about the proxy. A missing object, a wrong kind of delay and broken JSON all end in
    // the same branch.
    Result<int64_t> delay = body.ok() ? (body->is_object() ? WireInt(*body, "delay")
                                                           : Result<int64_t>(base::Errorf(
                                                                 "json: cannot unmarshal {} into Go value of type "
                                                                 "mihomo.delayResponse",
                                                                 base::JsonKind(*body))))
                                      : Result<int64_t>(body.error());
    if (!delay.ok()) {
      r.Status = std::string(kHealthError);
      r.Error = delay.error().Message();
    } else if (*delay > 0) {
      r.Status = std::string(kHealthReachable);
      r.DelayMS = *delay;
    } else {
      // The status stays unreachable, since a delay of 0 or less is no measurement.
      r.Error = "proxy delay probe returned no usable delay";
    }
    return r;
  }
  // Looks at no more than 4096 bytes, so a long error page cannot fill the result.
  std::string text(base::TrimSpace(std::string_view(resp->body).substr(0, 4096)));
  std::string lower = base::ToLowerASCII(text);
  // The core may report a timeout by status or only in words: a 503 whose text holds "Timeout"
  // becomes a timeout, while other text leaves it unreachable.
  if (resp->status == 504 || lower.find("timeout") != std::string::npos ||
      lower.find("deadline exceeded") != std::string::npos) {
    r.Status = std::string(kHealthTimeout);
  }
  r.Error = text.empty() ? "mihomo API returned " + resp->StatusText() : text;
  return r;
}

base::Status selectProxyGroupWithClient(const base::Context& ctx, const config::Config& cfg, const std::string& group,
                                        const std::string& member, const HttpClient& client) {
  // Blank names are refused before any request is built. Other names are sent as given, outer
  // spaces included.
  if (base::IsBlank(group)) return base::New("policy group is required");
  if (base::IsBlank(member)) return base::New("selected policy is required");
  HttpRequest req = NIMBREL_TRY(newAPIRequest(cfg, "PUT", "/proxies/" + EscapePathSegment(group),
                                              base::Marshal(Json{{"name", member}})));
  req.headers.emplace_back("Content-Type", "application/json");
  HttpResponse resp = NIMBREL_TRY(client.Do(ctx, req));
  return CheckAPIStatus(resp);
}

Result<Version> FetchVersion(const base::Context& ctx, const config::Config& cfg) {
  // The temporary client lives until the full call has returned, so passing it by reference is
  // sound; the same holds for the wrappers below.
  return fetchVersionWithClient(ctx, cfg, DefaultClient());
}

Result<TUNRuntimeState> FetchTUNRuntimeState(const base::Context& ctx, const config::Config& cfg) {
  return fetchTUNRuntimeStateWithClient(ctx, cfg, DefaultClient());
}

Result<std::vector<ProxyGroup>> FetchProxyGroups(const base::Context& ctx, const config::Config& cfg) {
  return fetchProxyGroupsWithClient(ctx, cfg, DefaultClient());
}

Result<ProxyHealthSnapshot> FetchProxyHealth(const base::Context& ctx, const config::Config& cfg) {
  return fetchProxyHealthWithClient(ctx, cfg, DefaultClient());
}

ProxyDelayResult MeasureProxyDelay(const base::Context& ctx, const config::Config& cfg, const std::string& name,
                                   const std::string& test_url, std::chrono::milliseconds limit) {
  // Settled here as well as in the body because the client is built from it: a limit of 0 gives
  // the core 5 s and the client 6 s, where the raw value would leave the client 1 s.
  if (limit.count() <= 0) limit = std::chrono::seconds(5);
  return measureProxyDelayWithClient(ctx, cfg, name, test_url, limit, HttpClient(limit + std::chrono::seconds(1)));
}

base::Status SelectProxyGroup(const base::Context& ctx, const config::Config& cfg, const std::string& group,
                              const std::string& member) {
  return selectProxyGroupWithClient(ctx, cfg, group, member, DefaultClient());
}

}  // namespace nimbrel::mihomo
