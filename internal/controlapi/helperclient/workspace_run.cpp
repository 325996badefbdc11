/*
 * Answers a read, select or test request against one proxy core. runPolicyWorkspace validates the
 * request, then under the lifecycle lock compares revision and gateway state with the snapshot and
 * settles `api`, the configuration that addresses the chosen core in the calls that follow. Those
 * calls go through policyWorkspaceRunDeps. For tests, measurePolicyWorkspaceNodes spreads the
 * nodes over threads and leaves blank slots for unmeasured ones, which the caller then turns into
 * time-out results.
 */
#include "internal/controlapi/helperclient/workspace_run.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/workspace_candidate.h"
#include "internal/mihomo/compose/local_routing_mode.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/mihomo/compose/selections.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/runtime/lock.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::controlapi {

namespace {

using namespace std::chrono_literals;

Json groupsJson(const std::vector<mihomo::ProxyGroup>& groups) {
  Json list = Json::array();
  for (const auto& g : groups) list.push_back(mihomo::ToJson(g));
  return list;
}

// Takes the visible list separately because snap.Proxies is unfiltered; only the test URL comes
// from the snapshot.
Json healthJson(const mihomo::ProxyHealthSnapshot& snap, const std::vector<mihomo::ProxyHealth>& visible) {
  Json proxies = Json::array();
  for (const auto& p : visible) proxies.push_back(mihomo::ToJson(p));
  Json j = Json::object();
  j["test_url"] = snap.TestURL;
  j["proxies"] = std::move(proxies);
  return j;
}

// The first group with the name decides: an unknown group, or a member found only in another
// group, gives false.
bool validSelection(const std::vector<mihomo::ProxyGroup>& groups, const std::string& group,
                    const std::string& member) {
  for (const auto& g : groups) {
    if (g.Name != group) continue;
    return std::find(g.Options.begin(), g.Options.end(), member) != g.Options.end();
  }
  return false;
}

// The result of a node the run's time budget left untested: a time-out, so the list stays complete
// and the measured nodes keep their results.
mihomo::ProxyDelayResult budgetTimeout(const std::string& name, const std::string& url) {
  mihomo::ProxyDelayResult r;
  r.Name = name;
  r.Status = std::string(mihomo::kHealthTimeout);
  r.TestedAt = base::FormatRFC3339(base::Now());
  r.TestURL = url;
  r.Error = std::string(kNodeBudgetExhausted);
  return r;
}

}  // namespace

std::vector<mihomo::ProxyDelayResult> measurePolicyWorkspaceNodes(const Context& ctx,
                                                                  const std::vector<std::string>& names,
                                                                  const measureNodeFunc& measure) {
  // Every slot exists before the threads start, so each worker writes its own element without a
  // lock and the vector never reallocates.
  std::vector<mihomo::ProxyDelayResult> results(names.size());
  if (names.empty()) return results;
  const bool report = hasPolicyWorkspaceResults(ctx);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (ctx.Done()) return;
      // Hands each index to exactly one worker. With three names and three workers, indexes 0 to 2
      // are measured and the draws of 3, 4 and 5 end the workers.
      size_t i = next.fetch_add(1);
      if (i >= names.size()) return;
      mihomo::ProxyDelayResult r = measure(ctx, names[i]);
      // A measurement the end of the context cut short says nothing about the node; a finished
      // success stands.
      if (ctx.Done() && r.Status != mihomo::kHealthReachable) return;
      results[i] = std::move(r);
      // Runs on the worker threads, so reports can overlap and arrive in finishing order, not in
      // the order of names.
      if (report && !ctx.Done()) reportPolicyWorkspaceResult(ctx, results[i]);
    }
  };
  std::vector<std::thread> workers;
  // Two names start two threads; forty start six.
  const size_t count = std::min(names.size(), kPolicyWorkspaceWorkers);
  for (size_t w = 0; w < count; ++w) workers.emplace_back(worker);
  // The workers use this function's locals by reference, so all must be joined before it returns.
  // After a cancellation this still waits for measurements in progress.
  for (auto& t : workers) t.join();
  return results;
}

policyWorkspaceRunDeps defaultPolicyWorkspaceRunDeps() {
  policyWorkspaceRunDeps d;
  d.boot = [] { return runtime::CurrentBootSession(); };
  d.prepareDevicePolicy = [](config::Config& cfg) { return mihomo::PrepareDevicePolicy(cfg); };
  d.render = mihomo::RenderConfig;
  d.prepareLocked = [](const Context& ctx, const config::Config& cfg, const std::string& rendered) {
    return mihomo::PrepareLocked(ctx, cfg, rendered);
  };
  d.fetchGroups = mihomo::FetchProxyGroups;
  d.fetchHealth = mihomo::FetchProxyHealth;
  d.select = mihomo::SelectProxyGroup;
  d.measure = mihomo::MeasureProxyDelay;
  return d;
}

Result<PolicyWorkspaceResponse> runPolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                   const PolicyWorkspaceInput& input,
                                                   const policyWorkspaceRunDeps& deps) {
  // A malformed request is refused before the configuration is loaded or the lock is tried.
  if (auto st = validatePolicyWorkspaceRequest(input.Request); !st) return st.error();
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(configPath));
  PolicyWorkspaceResponse out;
  Status locked = runtime::WithLifecycleLock(cfg, [&]() -> Status {
    if (configRevision(configPath) != input.Revision) return base::New("config revision conflict; refresh policies");
    auto state = runtime::LoadState(runtime::NewPaths(cfg).StateFile);
    if (!state) return state.error();
    if (auto st = requirePolicyWorkspaceSnapshotState(input, state->found); !st) return st;

    config::Config api;
    if (state->found) {
      out.Mode = "running";
      auto boot = deps.boot();
      if (!boot) return boot.error();
      // A state record can outlast a reboot, so its presence alone does not show that the gateway
      // is running. One from another boot session is refused.
      if (!state->state.BelongsToBoot(*boot))
        return base::New("gateway runtime was interrupted; stop it before preparing policies");
      api = cfg;
    } else {
      out.Mode = "prepared";
      // Builds the same candidate a gateway start would use, but drops its base record and commits
      // nothing: the configuration file stays as it is.
      workspaceCandidate built = NIMBREL_TRY(workspaceCandidateFor(configPath, cfg, input));
      config::Config candidate = std::move(built.candidate);
      // Order matters: the device policy step may change the candidate, and both the rendered text
      // and the prepared core must come from the changed one.
      if (auto st = deps.prepareDevicePolicy(candidate); !st) return st;
      std::string rendered = NIMBREL_TRY(deps.render(candidate));
      mihomo::PreparedState prepared = NIMBREL_TRY(deps.prepareLocked(ctx, candidate, rendered));
      api = mihomo::PreparedConfig(candidate, prepared);
    }

    auto groups = mihomo::VisibleProxyGroups(NIMBREL_TRY(deps.fetchGroups(ctx, api)));
    const PolicyWorkspaceRequest& req = input.Request;
    if (req.Action == "select") {
      // Checked against the visible groups, so a group filtered out above cannot be switched.
      if (!validSelection(groups, req.Group, req.Policy)) return base::New("group or member is unavailable");
      if (auto st = deps.select(ctx, api, req.Group, req.Policy); !st) return st;
      // Read again, because the groups fetched before the switch still show the old member.
      groups = mihomo::VisibleProxyGroups(NIMBREL_TRY(deps.fetchGroups(ctx, api)));
    }
    mihomo::ProxyHealthSnapshot health = NIMBREL_TRY(deps.fetchHealth(ctx, api));
    std::vector<mihomo::ProxyHealth> visible = mihomo::VisibleProxyHealth(health.Proxies);

    if (req.Action == "test") {
      std::map<std::string, mihomo::ProxyHealth> index;
      for (const auto& p : visible) index[p.Name] = p;
      std::vector<std::string> names = mihomo::UniqueProxyNames(req.Names);
      // All or nothing: one unknown or unprobeable name refuses the request before any test
      // starts. It also guarantees that index.at() in `probe` finds its key; an exception there
      // would leave a worker thread and end the process.
      for (const auto& n : names) {
        auto it = index.find(n);
        if (it == index.end() || !it->second.Probeable) return base::New("node is unavailable or cannot be tested");
      }
      auto probe = [&](const std::string& name) -> std::pair<std::string, std::chrono::milliseconds> {
        const auto& node = index.at(name);
        // Exit nodes have their own test address and 15 seconds; other nodes use the core's test
        // URL and 5 seconds.
        if (node.Role == "exit_node") return {std::string(kWorkspaceExitNodeTestURL), 15s};
        return {health.TestURL, 5s};
      };
      // The tests end early enough that the answer still fits in the run's own deadline.
      Context measureCtx = ctx;
      base::CancelFunc cancelMeasure;
      // With 60 seconds left on the run, for example, the tests get 55. Without a deadline the
      // tests have no budget of their own and end only by finishing or when ctx is cancelled.
      if (auto deadline = ctx.Deadline()) {
        std::tie(measureCtx, cancelMeasure) = base::WithDeadline(ctx, *deadline - kPolicyWorkspaceAnswerReserve);
      } else {
        std::tie(measureCtx, cancelMeasure) = base::WithCancel(ctx);
      }
      auto results = measurePolicyWorkspaceNodes(measureCtx, names, [&](const Context& c, const std::string& name) {
        auto [url, limit] = probe(name);
        return deps.measure(c, api, name, url, limit);
      });
      // The workers are already joined, so this only releases the child context. The check below
      // must look at ctx, since measureCtx is now done in any case.
      cancelMeasure();
      // A caller that went away (or cancelled) gets nothing more; only the budget's end is answered.
      if (auto err = ctx.Err()) return err;
      for (size_t i = 0; i < names.size(); ++i) {
        // A blank Name marks a slot no worker completed. The substitute carries the URL the test
        // would have used, or the default one if the core reported none.
        if (results[i].Name.empty()) {
          std::string url = probe(names[i]).first;
          results[i] = budgetTimeout(names[i], url.empty() ? std::string(mihomo::kDefaultDelayTestURL) : url);
        }
      }
      out.Results = std::move(results);
      // The health read before the tests is out of date, so it is fetched again for the answer.
      health = NIMBREL_TRY(deps.fetchHealth(ctx, api));
      visible = mihomo::VisibleProxyHealth(health.Proxies);
    }
    out.SchemaVersion = 1;
    out.Groups = groupsJson(groups);
    out.Health = healthJson(health, visible);
    out.Revision = configRevision(configPath);
    return {};
  });
  // Fields such as Mode may already be set when a step fails; the partly filled response is
  // dropped and only the error is returned.
  if (!locked) return locked.error();
  return out;
}

}  // namespace nimbrel::controlapi
