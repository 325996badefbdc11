/*
 * Reads and changes the proxy core's connections and providers over its HTTP API. The WithClient
 * functions build a request, send it through the client they are given, check the status and
 * decode the JSON into typed records; the functions at the end call them with a client that has a
 * fixed timeout. Fetches stop at the first error and return nothing partial, while closing
 * connections goes through the whole list and gathers the failures. The ToJson overloads turn the
 * records into output JSON with its own snake_case keys.
 */
#include "internal/mihomo/api/connections_client.h"

#include <algorithm>
#include <set>

#include "internal/base/text.h"
#include "internal/mihomo/api/api_request.h"
#include "internal/mihomo/api/rest_client.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using base::Result;

// Leaves the key out for an empty string, so a reader of the output cannot tell an empty value
// from a missing one.
void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Guards the field readers that follow. The message has the wording of Go's JSON decoder, and what
// is used for nothing but the type name in it.
base::Status ExpectObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into Go value of type {}", base::JsonKind(j), what);
  return base::Ok();
}

// The "providers" object of a providers answer (empty when absent).
Result<Json> ProvidersObject(const base::Context& ctx, const config::Config& cfg, const HttpClient& client,
                             std::string_view path) {
  Json j = NIMBREL_TRY(GetAPIJson(ctx, cfg, client, path));
  NIMBREL_TRY(ExpectObject(j, "mihomo.providersResponse"));
  const Json* providers = NIMBREL_TRY(WireObject(j, "providers"));
  // Without the object the callers' loops run zero times and they return an empty list. Otherwise
  // the object is copied out, since it belongs to the local j.
  if (!providers) return Json::object();
  return *providers;
}

// The client made with this timeout sends both the update and the listing that follows it.
constexpr std::chrono::milliseconds kProviderUpdateTimeout{5000};

}  // namespace

// The id and the two counters are written even when empty or zero; the other fields appear when
// they have content.
Json ToJson(const Connection& c) {
  Json j = {{"id", c.ID}, {"upload", c.Upload}, {"download", c.Download}};
  PutIf(j, "start", c.Start);
  if (!c.Chains.empty()) j["chains"] = c.Chains;
  PutIf(j, "rule", c.Rule);
  PutIf(j, "rule_payload", c.RulePayload);
  if (!c.Metadata.empty()) j["metadata"] = c.Metadata.Tree();
  return j;
}

// The list is written as an empty array, not left out, when there are no connections.
Json ToJson(const ConnectionsSnapshot& s) {
  Json list = Json::array();
  for (const auto& c : s.Connections) list.push_back(ToJson(c));
  return {{"upload_total", s.UploadTotal}, {"download_total", s.DownloadTotal}, {"connections", list}};
}

Json ToJson(const ProviderProxy& p) { return {{"name", p.Name}, {"type", p.Type}, {"alive", p.Alive}}; }

Json ToJson(const ProxyProvider& p) {
  Json j = {{"name", p.Name}, {"type", p.Type}, {"vehicle_type", p.VehicleType}};
  PutIf(j, "updated_at", p.UpdatedAt);
  PutIf(j, "test_url", p.TestURL);
  PutIf(j, "expected_status", p.ExpectedStatus);
  // Taken from the stored field, not counted from the list below, so whoever fills the record must
  // keep the two in step.
  j["proxy_count"] = p.ProxyCount;
  Json list = Json::array();
  for (const auto& x : p.Proxies) list.push_back(ToJson(x));
  j["proxies"] = list;
  return j;
}

Json ToJson(const RuleProvider& p) {
  Json j = {{"name", p.Name}, {"type", p.Type}, {"vehicle_type", p.VehicleType}};
  PutIf(j, "behavior", p.Behavior);
  PutIf(j, "updated_at", p.UpdatedAt);
  // Written even when it is 0, unlike the optional strings above.
  j["rule_count"] = p.RuleCount;
  return j;
}

Json ToJson(const ProvidersSnapshot& s) {
  Json proxies = Json::array();
  for (const auto& p : s.ProxyProviders) proxies.push_back(ToJson(p));
  Json rules = Json::array();
  for (const auto& p : s.RuleProviders) rules.push_back(ToJson(p));
  return {{"proxy_providers", proxies}, {"rule_providers", rules}};
}

// Works on a parsed tree. One malformed connection fails the whole answer, while a missing list
// gives a snapshot with the totals and no connections.
Result<ConnectionsSnapshot> ConnectionsFromTree(const Json& j) {
  NIMBREL_TRY(ExpectObject(j, "mihomo.connectionsResponse"));
  ConnectionsSnapshot s;
  s.UploadTotal = NIMBREL_TRY(WireInt(j, "uploadTotal"));
  s.DownloadTotal = NIMBREL_TRY(WireInt(j, "downloadTotal"));
  const Json* list = NIMBREL_TRY(WireArray(j, "connections"));
  if (list) {
    for (const auto& c : *list) {
      NIMBREL_TRY(ExpectObject(c, "mihomo.connectionRecord"));
      Connection conn;
      conn.ID = NIMBREL_TRY(WireString(c, "id"));
      conn.Upload = NIMBREL_TRY(WireInt(c, "upload"));
      conn.Download = NIMBREL_TRY(WireInt(c, "download"));
      conn.Start = NIMBREL_TRY(WireString(c, "start"));
      conn.Chains = NIMBREL_TRY(WireStrings(c, "chains"));
      conn.Rule = NIMBREL_TRY(WireString(c, "rule"));
      // The API's keys are camelCase; ToJson writes this field as rule_payload.
      conn.RulePayload = NIMBREL_TRY(WireString(c, "rulePayload"));
      const Json* meta = NIMBREL_TRY(WireObject(c, "metadata"));
      if (meta) conn.Metadata = *meta;
      s.Connections.push_back(std::move(conn));
    }
  }
  return s;
}

Result<ConnectionsSnapshot> fetchConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                                       const HttpClient& client) {
  HttpRequest req = NIMBREL_TRY(newAPIRequest(cfg, "GET", "/connections"));
  // Receives the body separately from the response head, so the status can be checked before the
  // body is decoded and an error answer is not parsed as a snapshot.
  BodyBlocks body;
  HttpResponse resp = NIMBREL_TRY(client.DoInBlocks(ctx, req, body));
  NIMBREL_TRY(CheckAPIStatus(resp));
  return DecodeConnectionsBody(std::move(body));
}

// Sends one DELETE per id and carries on after a failure. Closed counts the successes and Err
// joins the failures, so both can be set after one call.
CloseResult closeConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                       const std::vector<std::string>& ids, const HttpClient& client) {
  CloseResult result;
  base::ErrorList failures;
  std::set<std::string> handled;
  for (const auto& raw : ids) {
    std::string id(base::TrimSpace(raw));
    // Blank and repeated ids count neither as closed nor as failed: " a ", "a" and "" lead to one
    // request. An id is marked before its request, so a repeat does not retry one that failed.
    if (id.empty() || !handled.insert(id).second) continue;
    // The id is escaped as a single path segment, so a slash in it does not change the path.
    auto req = newAPIRequest(cfg, "DELETE", "/connections/" + EscapePathSegment(id));
    // A request that could not be built becomes a failed response, so the error branch below
    // handles both cases.
    Result<HttpResponse> resp = req.ok() ? client.Do(ctx, *req) : Result<HttpResponse>(req.error());
    if (!resp.ok()) {
      // The answer's head came but its body did not: the status still decides first, as for a whole answer.
      if (const auto* body = base::As<ResponseBodyFailure>(resp.error())) {
        // Rebuilds the head without a body to use its status helpers. A 404 with a broken body is
        // reported as the 404; a 200 with a broken body is reported as a body failure and not
        // counted as closed.
        HttpResponse head{body->status, body->reason, {}};
        if (!head.Success()) {
          failures.Add(base::Errorf("close connection {}: mihomo API returned {}", base::Quote(id), head.StatusText()));
        } else {
          // Prefers the first underlying cause, when there is one, to the wrapper around it.
          const base::Error& cause = resp.error().Causes().empty() ? resp.error() : resp.error().Causes()[0];
          failures.Add(base::WrapWithMessage(cause, "close connection " + base::Quote(id) + " response: " + cause.Message()));
        }
        continue;
      }
      failures.Add(base::WrapWithMessage(resp.error(),
                                         "close connection " + base::Quote(id) + ": " + resp.error().Message()));
      continue;
    }
    if (!resp->Success()) {
      failures.Add(base::Errorf("close connection {}: mihomo API returned {}", base::Quote(id), resp->StatusText()));
      continue;
    }
    ++result.Closed;
  }
  result.Err = failures.Joined();
  return result;
}

// Lists the proxy providers sorted by name. One malformed provider or proxy record fails the whole
// call.
Result<std::vector<ProxyProvider>> fetchProxyProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                                 const HttpClient& client) {
  Json providers = NIMBREL_TRY(ProvidersObject(ctx, cfg, client, "/providers/proxies"));
  std::vector<ProxyProvider> out;
  for (const auto& [key, rec] : providers.items()) {
    NIMBREL_TRY(ExpectObject(rec, "mihomo.proxyProviderRecord"));
    ProxyProvider p;
    p.Name = NIMBREL_TRY(WireString(rec, "name"));
    // The record's own name wins; the key it is stored under stands in when that is empty.
    if (p.Name.empty()) p.Name = key;
    p.Type = NIMBREL_TRY(WireString(rec, "type"));
    p.VehicleType = NIMBREL_TRY(WireString(rec, "vehicleType"));
    p.UpdatedAt = NIMBREL_TRY(WireString(rec, "updatedAt"));
    p.TestURL = NIMBREL_TRY(WireString(rec, "testUrl"));
    p.ExpectedStatus = NIMBREL_TRY(WireString(rec, "expectedStatus"));
    const Json* proxies = NIMBREL_TRY(WireArray(rec, "proxies"));
    if (proxies) {
      for (const auto& x : *proxies) {
        NIMBREL_TRY(ExpectObject(x, "mihomo.providerProxyRecord"));
        ProviderProxy pp;
        pp.Name = NIMBREL_TRY(WireString(x, "name"));
        pp.Type = NIMBREL_TRY(WireString(x, "type"));
        pp.Alive = NIMBREL_TRY(WireBool(x, "alive"));
        p.Proxies.push_back(std::move(pp));
      }
    }
    // Counted from the decoded list, so it is 0 when the answer has no proxies.
    p.ProxyCount = static_cast<int64_t>(p.Proxies.size());
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<std::vector<RuleProvider>> fetchRuleProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                               const HttpClient& client) {
  Json providers = NIMBREL_TRY(ProvidersObject(ctx, cfg, client, "/providers/rules"));
  std::vector<RuleProvider> out;
  for (const auto& [key, rec] : providers.items()) {
    NIMBREL_TRY(ExpectObject(rec, "mihomo.ruleProviderRecord"));
    RuleProvider p;
    p.Name = NIMBREL_TRY(WireString(rec, "name"));
    if (p.Name.empty()) p.Name = key;
    p.Type = NIMBREL_TRY(WireString(rec, "type"));
    p.VehicleType = NIMBREL_TRY(WireString(rec, "vehicleType"));
    p.Behavior = NIMBREL_TRY(WireString(rec, "behavior"));
    p.UpdatedAt = NIMBREL_TRY(WireString(rec, "updatedAt"));
    p.RuleCount = NIMBREL_TRY(WireInt(rec, "ruleCount"));
    const Json* rules = NIMBREL_TRY(WireArray(rec, "rules"));
    // The reported count wins unless it is 0: a count of 0 with 12 listed rules gives 12, while 40
    // with 12 listed stays 40.
    if (p.RuleCount == 0 && rules && !rules->empty()) p.RuleCount = static_cast<int64_t>(rules->size());
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<ProvidersSnapshot> fetchProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                   const HttpClient& client) {
  ProvidersSnapshot s;
  // The two requests run one after the other. If the first fails the second is not sent, and a
  // failure of either fails the whole snapshot.
  s.ProxyProviders = NIMBREL_TRY(fetchProxyProvidersWithClient(ctx, cfg, client));
  s.RuleProviders = NIMBREL_TRY(fetchRuleProvidersWithClient(ctx, cfg, client));
  return s;
}

// Asks the core to update one provider, then lists all providers again and returns the fresh
// record. An error can therefore also come from the listing, after the update itself was accepted.
Result<ProxyProvider> updateProxyProviderWithClient(const base::Context& ctx, const config::Config& cfg,
                                                    const std::string& raw_name, const HttpClient& client) {
  std::string name(base::TrimSpace(raw_name));
  if (name.empty()) return base::New("proxy provider is required");
  HttpRequest req = NIMBREL_TRY(newAPIRequest(cfg, "PUT", "/providers/proxies/" + EscapePathSegment(name)));
  HttpResponse resp = NIMBREL_TRY(client.Do(ctx, req));
  NIMBREL_TRY(CheckAPIStatus(resp));
  auto providers = NIMBREL_TRY(fetchProxyProvidersWithClient(ctx, cfg, client));
  for (auto& p : providers) {
    // The comparison is exact, against the trimmed name. The list is local, so the record can be
    // moved out of it.
    if (p.Name == name) return std::move(p);
  }
  // The update was accepted but the new listing has no provider of this name.
  return base::Errorf("proxy provider {} not found after update", base::Quote(name));
}

Result<ConnectionsSnapshot> FetchConnections(const base::Context& ctx, const config::Config& cfg) {
  return fetchConnectionsWithClient(ctx, cfg, HttpClient(kAPITimeout));
}

CloseResult CloseConnections(const base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& ids) {
  return closeConnectionsWithClient(ctx, cfg, ids, HttpClient(kAPITimeout));
}

Result<ProvidersSnapshot> FetchProviders(const base::Context& ctx, const config::Config& cfg) {
  return fetchProvidersWithClient(ctx, cfg, HttpClient(kAPITimeout));
}

Result<ProxyProvider> UpdateProxyProvider(const base::Context& ctx, const config::Config& cfg,
                                          const std::string& name) {
  // Uses the update timeout, where the other calls here use kAPITimeout.
  return updateProxyProviderWithClient(ctx, cfg, name, HttpClient(kProviderUpdateTimeout));
}

}  // namespace nimbrel::mihomo
