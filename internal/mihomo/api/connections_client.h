// Calls on the proxy core's live connections and its providers: the connection list with byte
// totals, closing connections by id, proxy and rule providers, and the refresh of one proxy provider.
// Same addressing, authorisation and answer rules as the REST calls (api_request.h); stateless.
#pragma once

#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/http_client.h"

namespace nimbrel::mihomo {

struct Connection {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Start;
  std::vector<std::string> Chains;
  std::string Rule;
  std::string RulePayload;
  base::Json Metadata;  // passed through unchanged; null when the core sent none
};

struct ConnectionsSnapshot {
  int64_t UploadTotal = 0;
  int64_t DownloadTotal = 0;
  std::vector<Connection> Connections;
};

struct ProviderProxy {
  std::string Name;
  std::string Type;
  bool Alive = false;
  bool operator==(const ProviderProxy&) const = default;
};

struct ProxyProvider {
  std::string Name;
  std::string Type;
  std::string VehicleType;
  std::string UpdatedAt;
  std::string TestURL;
  std::string ExpectedStatus;
  int64_t ProxyCount = 0;
  std::vector<ProviderProxy> Proxies;
  bool operator==(const ProxyProvider&) const = default;
};

struct RuleProvider {
  std::string Name;
  std::string Type;
  std::string VehicleType;
  std::string Behavior;
  std::string UpdatedAt;
  int64_t RuleCount = 0;
  bool operator==(const RuleProvider&) const = default;
};

struct ProvidersSnapshot {
  std::vector<ProxyProvider> ProxyProviders;
  std::vector<RuleProvider> RuleProviders;
};

base::Json ToJson(const Connection& c);
base::Json ToJson(const ConnectionsSnapshot& s);
base::Json ToJson(const ProviderProxy& p);
base::Json ToJson(const ProxyProvider& p);
base::Json ToJson(const RuleProvider& p);
base::Json ToJson(const ProvidersSnapshot& s);

base::Result<ConnectionsSnapshot> FetchConnections(const base::Context& ctx, const config::Config& cfg);

// Closes each distinct non-blank id (trimmed) in turn; every id is tried. Returns how many closed,
// and, when some failed, all their failures joined in id order.
struct CloseResult {
  int Closed = 0;
  base::Error Err;
};
CloseResult CloseConnections(const base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& ids);

base::Result<ProvidersSnapshot> FetchProviders(const base::Context& ctx, const config::Config& cfg);
// Refreshes the provider and returns it as the core lists it afterwards (5 s per request).
base::Result<ProxyProvider> UpdateProxyProvider(const base::Context& ctx, const config::Config& cfg,
                                                const std::string& name);

// The bodies, with the caller's client.
base::Result<ConnectionsSnapshot> fetchConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                                             const HttpClient& client);
CloseResult closeConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                       const std::vector<std::string>& ids, const HttpClient& client);
base::Result<ProvidersSnapshot> fetchProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                         const HttpClient& client);
base::Result<std::vector<ProxyProvider>> fetchProxyProvidersWithClient(const base::Context& ctx,
                                                                       const config::Config& cfg,
                                                                       const HttpClient& client);
base::Result<std::vector<RuleProvider>> fetchRuleProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                                     const HttpClient& client);
base::Result<ProxyProvider> updateProxyProviderWithClient(const base::Context& ctx, const config::Config& cfg,
                                                          const std::string& name, const HttpClient& client);

}  // namespace nimbrel::mihomo
