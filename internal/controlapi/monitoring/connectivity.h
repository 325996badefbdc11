// Connectivity tests: whether well-known public services can be reached through the running proxy
// core, and which way the core sends them. Each round is one HTTPS request from this machine through
// the core's mixed port on 127.0.0.1; the core's connection list then tells the route it chose.
//
// Nothing here keeps state between calls: every round builds and drops its own HTTP client. The
// functions may run on any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/connections_client.h"

namespace nimbrel::controlapi {

struct ConnectivityTarget {
  std::string ID;
  std::string Name;
  std::string Category;
  std::string Symbol;
  std::string URL;
  std::string ExpectedRoute;
};
base::Json ToJson(const ConnectivityTarget& t);

struct ConnectivitySample {
  std::string Status;
  int64_t DelayMS = 0;
  int64_t HTTPStatus = 0;
  std::string Error;
};
base::Json ToJson(const ConnectivitySample& s);

struct ConnectivityResult {
  std::string TargetID;
  std::string Status;
  std::string Grade;
  int64_t MedianMS = 0;
  int64_t HTTPStatus = 0;
  std::vector<std::string> Chain;
  std::string Rule;
  std::string RulePayload;
  std::string Route;
  std::optional<bool> RouteMatch;
  std::vector<ConnectivitySample> Samples;
  base::Time TestedAt = base::kZeroTime;
};
base::Json ToJson(const ConnectivityResult& r);

const std::vector<ConnectivityTarget>& defaultConnectivityTargets();

// The targets to test in table order, or "too many connectivity targets" / "one or more
// connectivity targets are unknown".
base::Result<std::vector<ConnectivityTarget>> selectedConnectivityTargets(const std::vector<std::string>& ids);

// What one HTTPS exchange through the core's mixed port gave.
struct connectivityExchange {
  int64_t HTTPStatus = 0;
  std::string FinalHost;  // host of the request that produced the response
  std::chrono::microseconds Elapsed{0};
  base::Error Err;
};

// The seams of one round: the HTTPS exchange (which calls `onHeaders` once the final response's
// headers are in and before its body is read) and the reader of the core's connection list.
struct connectivityDeps {
  std::function<connectivityExchange(const base::Context&, const config::Config&, const std::string& url,
                                     const std::function<void(const std::string& finalHost)>& onHeaders)>
      exchange;
  std::function<base::Result<mihomo::ConnectionsSnapshot>(const base::Context&, const config::Config&)> fetchConnections;
};
// The real exchange (libcurl through 127.0.0.1:<mihomo.mixed_port>) and the core's REST client.
// `caFile` names the trust roots to verify servers with; empty takes the system's.
connectivityDeps defaultConnectivityDeps(const std::string& caFile = "");

ConnectivityResult probeConnectivityTarget(const base::Context& ctx, const config::Config& cfg,
                                           const ConnectivityTarget& target, const connectivityDeps& deps);
struct connectivityRound {
  ConnectivitySample sample;
  std::optional<mihomo::Connection> connection;
};
connectivityRound probeConnectivityRound(const base::Context& ctx, const config::Config& cfg,
                                         const ConnectivityTarget& target, const connectivityDeps& deps);

std::set<std::string> currentConnectionIDs(const base::Context& ctx, const config::Config& cfg,
                                           const connectivityDeps& deps);
std::optional<mihomo::Connection> captureProbeConnection(const base::Context& ctx, const config::Config& cfg,
                                                         const std::set<std::string>& before,
                                                         const std::string& finalHost, const connectivityDeps& deps);
bool sameConnectionHost(const mihomo::ConnectionMetadata& metadata, const std::string& host);
std::string connectivityErrorStatus(const base::Error& err);
std::string connectivityRoute(const std::vector<std::string>& chain);
std::string connectivityGrade(int64_t medianMS);

// Payloads that tell a failed exchange's kind apart, beside its text.
struct connectivityDNSError {};
struct connectivityNetTimeout {};

}  // namespace nimbrel::controlapi
