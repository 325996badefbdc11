// The privileged side of a policy workspace request: check the snapshot is still current, pick the
// proxy core to talk to (the running gateway's, or a loopback-only prepared core started from the
// workspace candidate while the gateway is stopped), then read groups and node health, switch a
// group's member or run delay tests.
//
// The whole run holds the gateway lifecycle lock (tried once). Delay tests run on at most six worker
// threads; each result goes to the context's result reporter as soon as it is known. A run whose
// time budget ends during the tests answers with what was measured and a time-out result for every
// node it could not reach, rather than throwing the finished measurements away.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/mihomo/api/prepared_state.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/runtime/boot.h"

namespace nimbrel::controlapi {

inline constexpr size_t kPolicyWorkspaceWorkers = 6;
// Time kept back from the run's deadline for the answer after the tests (health read, reply).
inline constexpr std::chrono::seconds kPolicyWorkspaceAnswerReserve{5};
inline constexpr std::string_view kWorkspaceExitNodeTestURL = "http://1.1.1.1/cdn-cgi/trace";
inline constexpr std::string_view kNodeBudgetExhausted = "policy test time budget ended before this node was measured";

using measureNodeFunc = std::function<mihomo::ProxyDelayResult(const Context&, const std::string& name)>;

// One result per name, in the order of names; a name never measured keeps an empty result (blank
// Name). At most six measurements run at once; each finished one goes to the context's reporter.
std::vector<mihomo::ProxyDelayResult> measurePolicyWorkspaceNodes(const Context& ctx,
                                                                  const std::vector<std::string>& names,
                                                                  const measureNodeFunc& measure);

// The proxy core operations of a run; the defaults are the real REST client and prepared core.
struct policyWorkspaceRunDeps {
  std::function<Result<runtime::BootSession>()> boot;
  std::function<Status(config::Config&)> prepareDevicePolicy;
  std::function<Result<std::string>(const config::Config&)> render;
  std::function<Result<mihomo::PreparedState>(const Context&, const config::Config&, const std::string& rendered)>
      prepareLocked;
  std::function<Result<std::vector<mihomo::ProxyGroup>>(const Context&, const config::Config&)> fetchGroups;
  std::function<Result<mihomo::ProxyHealthSnapshot>(const Context&, const config::Config&)> fetchHealth;
  std::function<Status(const Context&, const config::Config&, const std::string&, const std::string&)> select;
  std::function<mihomo::ProxyDelayResult(const Context&, const config::Config&, const std::string& name,
                                         const std::string& url, std::chrono::milliseconds limit)>
      measure;
};
policyWorkspaceRunDeps defaultPolicyWorkspaceRunDeps();

Result<PolicyWorkspaceResponse> runPolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                   const PolicyWorkspaceInput& input,
                                                   const policyWorkspaceRunDeps& deps);

}  // namespace nimbrel::controlapi
