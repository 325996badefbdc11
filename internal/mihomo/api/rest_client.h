// Calls on the proxy core's REST controller: version, run-time TUN state, proxies and groups, proxy
// health, delay tests and group selections.
//
// Every public call builds its own HTTP client (2 s unless noted) and hands it to a body that takes
// the client, so tests and callers with special needs can pass their own. Calls keep no state and may
// run concurrently; the caller's context can end any of them early. Errors are returned, never
// retried; MeasureProxyDelay instead reports every failure inside its result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/http_client.h"

namespace nimbrel::mihomo {

// The delay-test target: a public HTTPS address answering 204 with no body.
inline constexpr std::string_view kDefaultDelayTestURL = "https://www.gstatic.com/generate_204";
inline constexpr std::chrono::milliseconds kAPITimeout{2000};

// Health states.
inline constexpr std::string_view kHealthUntested = "untested";
inline constexpr std::string_view kHealthReachable = "reachable";
inline constexpr std::string_view kHealthUnreachable = "unreachable";
inline constexpr std::string_view kHealthTimeout = "timeout";
inline constexpr std::string_view kHealthError = "error";
inline constexpr std::string_view kHealthAvailableOnDemand = "available_on_demand";
inline constexpr std::string_view kHealthNotApplicable = "not_applicable";

struct Version {
  std::string Version;
  bool Meta = false;
  bool operator==(const struct Version&) const = default;
};

struct TUNRuntimeState {
  bool Enabled = false;
  std::string Device;
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv6Addresses;
  bool operator==(const TUNRuntimeState&) const = default;
};

struct ProxyGroup {
  std::string Name;
  std::string Type;
  std::string Selected;
  std::vector<std::string> Options;
  bool operator==(const ProxyGroup&) const = default;
};

struct ProxyHealth {
  std::string Name;
  std::string DisplayName;
  std::string Type;
  std::string Role;
  std::string Selected;
  std::string Provider;
  bool UDP = false;
  std::string Status;
  int64_t DelayMS = 0;
  std::string TestedAt;
  bool Probeable = false;
  bool operator==(const ProxyHealth&) const = default;
};

struct ProxyHealthSnapshot {
  std::string TestURL;
  std::vector<ProxyHealth> Proxies;
};

struct ProxyDelayResult {
  std::string Name;
  std::string Status;
  int64_t DelayMS = 0;
  std::string TestedAt;
  std::string TestURL;
  std::string Error;
};

// JSON forms as the control API and the command-line tool write them.
base::Json ToJson(const Version& v);
base::Json ToJson(const TUNRuntimeState& s);
base::Json ToJson(const ProxyGroup& g);
base::Json ToJson(const ProxyHealth& h);
base::Json ToJson(const ProxyHealthSnapshot& s);
base::Json ToJson(const ProxyDelayResult& r);

// False for the proxy types a delay test means nothing for (pass, reject and the like).
bool proxyIsProbeable(std::string_view type);

// The proxies a list of delay tests runs for: names trimmed, blank and repeated ones dropped, sorted.
std::vector<std::string> UniqueProxyNames(const std::vector<std::string>& names);

base::Result<Version> FetchVersion(const base::Context& ctx, const config::Config& cfg);
base::Result<TUNRuntimeState> FetchTUNRuntimeState(const base::Context& ctx, const config::Config& cfg);
base::Result<std::vector<ProxyGroup>> FetchProxyGroups(const base::Context& ctx, const config::Config& cfg);
base::Result<ProxyHealthSnapshot> FetchProxyHealth(const base::Context& ctx, const config::Config& cfg);
// A limit of zero or less means 5 s; the client allows the limit plus 1 s.
ProxyDelayResult MeasureProxyDelay(const base::Context& ctx, const config::Config& cfg, const std::string& name,
                                   const std::string& test_url, std::chrono::milliseconds limit);
base::Status SelectProxyGroup(const base::Context& ctx, const config::Config& cfg, const std::string& group,
                              const std::string& member);

// The bodies, with the caller's client.
base::Result<Version> fetchVersionWithClient(const base::Context& ctx, const config::Config& cfg,
                                             const HttpClient& client);
base::Result<TUNRuntimeState> fetchTUNRuntimeStateWithClient(const base::Context& ctx, const config::Config& cfg,
                                                             const HttpClient& client);
// The proxies answer's "proxies" object (an empty object when the answer has none).
base::Result<base::Json> fetchProxiesWithClient(const base::Context& ctx, const config::Config& cfg,
                                                const HttpClient& client);
base::Result<std::vector<ProxyGroup>> fetchProxyGroupsWithClient(const base::Context& ctx, const config::Config& cfg,
                                                                 const HttpClient& client);
base::Result<ProxyHealthSnapshot> fetchProxyHealthWithClient(const base::Context& ctx, const config::Config& cfg,
                                                             const HttpClient& client);
ProxyDelayResult measureProxyDelayWithClient(const base::Context& ctx, const config::Config& cfg,
                                             const std::string& name, const std::string& test_url,
                                             std::chrono::milliseconds limit, const HttpClient& client);
base::Status selectProxyGroupWithClient(const base::Context& ctx, const config::Config& cfg, const std::string& group,
                                        const std::string& member, const HttpClient& client);

// Decoding of a proxies answer body, apart from the transport (the benchmark measures it alone).
base::Result<std::vector<ProxyGroup>> ProxyGroupsFromAnswer(const base::Json& proxies);
base::Result<ProxyHealthSnapshot> ProxyHealthFromAnswer(const base::Json& proxies, const config::Config& cfg);

}  // namespace nimbrel::mihomo
