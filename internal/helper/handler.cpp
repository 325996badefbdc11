/*
 * Carries one helper connection from its request to the final reply. The handler decodes the
 * request, looks the action up in a fixed table, and has the files checked and the configuration
 * loaded before it takes a lease or calls the runner. Holds then stay on the open connection until
 * it ends. Other actions run under an optional time limit and lock, may stream progress or results
 * over the same connection, and finish with one reply built from the runner's value and error.
 */
#include "internal/helper/handler.h"

#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "internal/config/load.h"
#include "internal/controlapi/helperclient/direct_runner.h"
#include "internal/gateway/gateway.h"
#include "internal/runtime/paths.h"

namespace nimbrel::helper {

namespace {

namespace act = controlapi::helperaction;
using base::Clock;
using controlapi::HelperRequest;
using controlapi::HelperResponse;
using controlapi::UnixConn;

// Selects which of the three load functions in helperHandlerDeps reads the configuration for an
// action.
enum class Loader { kRecovery, kRuntime, kFull };

// The two hold actions return before the handler reaches the lock, so actionLock has no effect on
// them.
struct ActionSpec {
  std::string_view name;
  Loader loader;
  bool actionLock;  // runs under the lease manager's mutex
};

// The whitelist: exactly these names, compared exactly.
constexpr std::array<ActionSpec, 17> kActions{{
    {act::kStart, Loader::kFull, true},
    {act::kStop, Loader::kRecovery, true},
    {act::kReload, Loader::kFull, true},
    {act::kRestartMihomo, Loader::kRuntime, true},
    {act::kNetworkSetManual, Loader::kFull, false},
    {act::kNetworkSetDHCP, Loader::kRecovery, false},
    {act::kDHCPProbe, Loader::kRecovery, false},
    {act::kConfigApplyProfile, Loader::kFull, true},
    {act::kConfigApplyControl, Loader::kRecovery, true},
    {act::kConfigApplyTailscale, Loader::kFull, true},
    {act::kConfigApplyDevicePolicy, Loader::kFull, true},
    {act::kConfigForgetTailscaleIdentity, Loader::kFull, true},
    {act::kCustomDNSPreview, Loader::kRuntime, true},
    {act::kPolicyWorkspace, Loader::kRuntime, false},  // its lock is taken by the lease manager's run
    {act::kPolicyWorkspaceHold, Loader::kRuntime, false},
    {act::kSleepPreventionHold, Loader::kFull, false},
    {act::kPFAnchorStatus, Loader::kRecovery, false},
}};

// The pointer refers to the constant table, so it stays valid for the whole run; null means the
// action is not allowed.
const ActionSpec* findAction(std::string_view name) {
  for (const auto& a : kActions)
    if (a.name == name) return &a;
  return nullptr;
}

// A failed write is ignored on purpose: the action is over by then and there is no other way to
// reach the client.
void writeReply(UnixConn& conn, const HelperResponse& r) { (void)conn.WriteAll(base::EncodeLine(ToJson(r))); }

HelperResponse failure(const Error& err) {
  HelperResponse r;
  r.Error = err.Message();
  return r;
}

// Progress replies of one connection: each write may take the short limit; after one failure the
// rest is dropped and the action goes on.
struct progressStream {
  // Keeps setting the short deadline, writing and restoring the deadline together as one step when
  // progress arrives from several threads.
  std::mutex mu;
  bool watching = true;
  std::shared_ptr<UnixConn> conn;
  Clock::time_point restore;
  std::chrono::milliseconds limit;

  void write(const gateway::Progress& p) {
    std::lock_guard lock(mu);
    if (!watching) return;
    // A client that stops reading can hold up the action by about one limit, 250 ms by default,
    // because the failed write also turns off the later ones.
    conn->SetWriteDeadline(Clock::now() + limit);
    HelperResponse r;
    r.Progress = p;
    if (!conn->WriteAll(base::EncodeLine(ToJson(r)))) watching = false;
    conn->SetWriteDeadline(restore);
  }
};

Context withHelperProgress(const Context& ctx, const std::shared_ptr<UnixConn>& conn,
                           const helperHandlerDeps& deps) {
  auto stream = std::make_shared<progressStream>();
  stream->conn = conn;
  // Counted from this moment and not from the start of the connection. With the default 120 s, an
  // action that waited 20 s for its lock gets a restored write deadline about 140 s after the
  // connection began.
  stream->restore = Clock::now() + deps.connectionTimeout;
  stream->limit = deps.progressWriteTimeout;
  return gateway::WithProgress(ctx, [stream](const gateway::Progress& p) { stream->write(p); });
}

// Reads and discards until the client closes its side (or the read fails), then calls `done`.
std::thread discardUntilClosed(const std::shared_ptr<UnixConn>& conn, std::function<void()> done) {
  // The thread holds its own reference to the connection, so the object outlives the read. A read
  // that fails, for example on a passed deadline, calls done just as a close does.
  return std::thread([conn, done = std::move(done)] {
    char buf[4096];
    for (;;) {
      auto n = conn->Read(buf, sizeof(buf));
      if (!n || *n == 0) break;
    }
    if (done) done();
  });
}

// A hold: answer, then keep it until the client closes its side or the server stops.
template <class ReleaseFn>
void keepHold(const Context& serverCtx, const std::shared_ptr<UnixConn>& conn, ReleaseFn release) {
  // The caller must have acquired the lease already. Both ways out of this function call release
  // exactly once.
  HelperResponse ok;
  ok.OK = true;
  if (auto st = conn->WriteAll(base::EncodeLine(ToJson(ok))); !st) {
    // The client never learned that it has the hold, so it is given back at once.
    release();
    return;
  }
  // Without this the connection's deadline would end the hold, after 120 s by default.
  conn->SetDeadline(std::nullopt);
  // The loop below blocks in Read and does not look at the context; closing the connection is what
  // wakes it when the server stops.
  uint64_t id = serverCtx.OnDone([conn] { (void)conn->Close(); });
  char buf[4096];
  for (;;) {
    auto n = conn->Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
  }
  serverCtx.RemoveCallback(id);
  release();
}

// Runs from the cheapest proof to the most specific: path inside the root, ownership, load, then
// the files that this action will use. The two outputs may be filled even when a later check
// fails, so they count only when the result is a success.
Status checkRequest(const Context& ctx, const HelperRequest& req, const std::string& allowedRoot,
                    const helperHandlerDeps& deps, std::string* resolvedConfig, config::Config* cfg) {
  auto resolved = configWithinRoot(req.ConfigPath, allowedRoot);
  if (!resolved) return resolved.error();
  if (auto st = requireRootOwnedConfig(*resolved); !st) return st;
  // From here on the checked, link-free path is the one every loader and runner reads.
  *resolvedConfig = *resolved;
  auto loaded = loadHelperConfig(deps, req.Action, *resolved);
  if (!loaded) return loaded.error();
  *cfg = std::move(*loaded);
  if (auto st = requireTrustedRuntime(allowedRoot, *cfg); !st) return st;

  // The data directory sits beside the configuration file: /x/config.yaml gives /x/data.
  const std::string dataDir = base::JoinPath({base::DirName(*resolved), "data"});
  const std::string& a = req.Action;
  if (a == act::kStart || a == act::kReload || a == act::kConfigApplyProfile || a == act::kConfigApplyTailscale) {
    if (auto st = requireTrustedStartInputs(allowedRoot, *cfg); !st) return st;
  }
  if (a == act::kRestartMihomo) {
    if (auto st = requireTrustedRestartInputs(allowedRoot, *cfg); !st) return st;
  }
  if (a == act::kCustomDNSPreview) {
    if (auto st = requireTrustedProfileInputs(allowedRoot, *cfg); !st) return st;
  }
  // These actions need the data directory proven as well; a start does so only when it carries a
  // workspace.
  bool needData = a == act::kConfigApplyProfile || a == act::kConfigApplyControl || a == act::kConfigApplyTailscale ||
                  a == act::kConfigForgetTailscaleIdentity || (a == act::kStart && req.Workspace);
  // Without a recorded state the prepared inputs and the data directory are checked too. A state
  // that cannot be read refuses the request and is not treated as absent.
  if (a == act::kPolicyWorkspace) {
    auto state = deps.loadState(runtime::NewPaths(*cfg).StateFile);
    if (!state) return state.error();
    if (!state->found) {
      if (auto st = requireTrustedPreparedInputs(*cfg, allowedRoot); !st) return st;
      needData = true;
    }
  }
  if (needData) {
    if (auto st = requireTrustedDirectory(dataDir, allowedRoot); !st) return st;
  }
  if (a == act::kConfigApplyDevicePolicy) {
    // Tested first so that a missing setting gets its own message and no empty path reaches the
    // file check.
    if (cfg->DevicePolicy.File.empty()) return base::New("device_policy.file is not configured");
    if (auto st = requireTrustedFile(cfg->DevicePolicy.File, allowedRoot, false); !st) return st;
    if (auto st = requireTrustedStartInputs(allowedRoot, *cfg); !st) return st;
  }
  (void)ctx;
  return {};
}

}  // namespace

// The three time limits are not set here and keep the defaults of the struct: 120 s, 250 ms and 1
// s.
helperHandlerDeps defaultHelperHandlerDeps() {
  helperHandlerDeps d;
  d.runner = std::make_shared<controlapi::DirectRunner>();
  d.serviceInterface = defaultServiceInterface();
  d.loadRecovery = config::LoadRecovery;
  d.loadRuntime = config::LoadRuntime;
  d.load = config::Load;
  d.loadState = runtime::LoadState;
  d.pfAnchorLoaded = gateway::PFAnchorLoaded;
  return d;
}

bool helperActionAllowed(std::string_view action) { return findAction(action) != nullptr; }

bool helperGatewayLifecycleAction(std::string_view action) {
  return action == act::kStop || action == act::kStart || action == act::kReload || action == act::kRestartMihomo;
}

Result<config::Config> loadHelperConfig(const helperHandlerDeps& deps, std::string_view action,
                                        const std::string& configPath) {
  const ActionSpec* spec = findAction(action);
  // A name outside the table falls back to the full load. The connection handler refuses such
  // names before it gets here.
  Loader loader = spec ? spec->loader : Loader::kFull;
  switch (loader) {
    case Loader::kRecovery:
      return deps.loadRecovery(configPath);
    case Loader::kRuntime:
      return deps.loadRuntime(configPath);
    case Loader::kFull:
      break;
  }
  return deps.load(configPath);
}

std::chrono::milliseconds helperProbeTimeout(int64_t millis) {
  // Values outside the range are replaced, not clamped: 999 and 10001 both give 3 s, while 1000
  // and 10000 are kept.
  if (millis >= 1000 && millis <= 10000) return std::chrono::milliseconds(millis);
  return std::chrono::seconds(3);
}

void handleHelperConnWithManagers(const Context& serverCtx, const std::shared_ptr<UnixConn>& conn,
                                  const std::string& allowedRoot, systemSleepLeaseManager* sleepManager,
                                  helperPolicyLeases* policyManager, const helperHandlerDeps& deps) {
  // Declared first and so destroyed last: the connection is closed on every return, after the
  // final reply has been written.
  struct CloseOnReturn {
    std::shared_ptr<UnixConn> conn;
    ~CloseOnReturn() { (void)conn->Close(); }
  } closer{conn};
  const auto start = Clock::now();
  // One deadline, counted from the start, covers reading the request and the replies unless a
  // later step changes it.
  conn->SetDeadline(start + deps.connectionTimeout);

  controlapi::JsonValueReader reader(conn, controlapi::kHelperRequestLimit, "helper request too large");
  auto raw = reader.NextRaw();
  Result<HelperRequest> decoded = raw ? controlapi::DecodeHelperRequest(*raw) : Result<HelperRequest>(raw.error());
  if (!decoded) {
    // The reason reaches the client even when it was the connection's own deadline that passed.
    conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
    return writeReply(*conn, failure(decoded.error()));
  }
  HelperRequest req = std::move(*decoded);
  const ActionSpec* spec = findAction(req.Action);
  // Refused before checkRequest, so an unknown action causes no file to be opened.
  if (!spec) return writeReply(*conn, failure(base::New("action is not allowed")));

  std::string configPath;
  config::Config cfg;
  // The result is not acted on yet, because each hold adds its own test for a missing manager
  // before it answers.
  Status checked = checkRequest(serverCtx, req, allowedRoot, deps, &configPath, &cfg);

  if (req.Action == act::kPolicyWorkspaceHold) {
    if (checked && !policyManager) checked = base::New("policy workspace lease manager is unavailable");
    if (!checked) return writeReply(*conn, failure(checked.error()));
    // Acquired before keepHold sends its OK, so a client that reads the OK already has the lease.
    // The lambda may refer to locals because keepHold blocks until the hold is over.
    policyManager->acquire(cfg);
    keepHold(serverCtx, conn, [&] { policyManager->release(cfg); });
    return;
  }

  if (req.Action == act::kSleepPreventionHold) {
    if (checked && !sleepManager) checked = base::New("sleep prevention lease manager is unavailable");
    if (checked) {
      // Limits the wait for the sleep lease to 5 s, and the server's end cancels it too.
      auto [acquireCtx, cancel] = base::WithTimeout(serverCtx, std::chrono::seconds(5));
      checked = sleepManager->Acquire(acquireCtx);
      cancel();
    }
    if (!checked) return writeReply(*conn, failure(checked.error()));
    keepHold(serverCtx, conn, [&] {
      // The client can no longer be told about a failed release, so the error goes to the retry
      // function instead.
      if (auto st = sleepManager->Release(); !st) retrySystemSleepRelease(serverCtx, *sleepManager, st.error());
    });
    return;
  }

  if (!checked) return writeReply(*conn, failure(checked.error()));

  // The action's context: the server's values, never cancelled by the server's end (an action
  // finishes), except for the two kinds that stop when their client goes away.
  Context actionCtx = base::WithoutCancel(serverCtx);
  base::CancelFunc cancelAction;
  std::thread watcher;
  const bool workspaceStart = req.Action == act::kStart && req.Workspace.has_value();
  const bool watchedTest = req.Action == act::kPolicyWorkspace && req.WatchPolicyResults && req.Workspace &&
                           req.Workspace->Request.Action == "test";
  // Both limits lie below the default connection deadline of 120 s, which leaves time for the
  // final reply. If the checks took 2 s, a workspace start is cancelled at about 112 s, with some
  // 8 s left. Waiting for the action lock counts against the limit, since the lock is taken later.
  if (workspaceStart) {
    std::tie(actionCtx, cancelAction) = base::WithTimeout(actionCtx, std::chrono::seconds(110));
  } else if (req.Action == act::kPolicyWorkspace) {
    std::tie(actionCtx, cancelAction) = base::WithTimeout(actionCtx, std::chrono::seconds(90));
  }
  // In both cases cancelAction has been set above, so a client that leaves cancels the running
  // action.
  if (workspaceStart || watchedTest) watcher = discardUntilClosed(conn, cancelAction);
  // Must stand after watcher, which it refers to. Destroying a joinable std::thread ends the
  // program, so every return has to join. The connection is closed first because the watcher may
  // be blocked in Read and the join would otherwise wait for the client.
  struct JoinOnReturn {
    std::thread& t;
    std::shared_ptr<UnixConn> conn;
    base::CancelFunc cancel;
    ~JoinOnReturn() {
      if (!t.joinable()) return;
      (void)conn->Close();
      t.join();
      cancel();
    }
  } joiner{watcher, conn, cancelAction};

  // Held until the function returns, so the final reply is also written under it. It is declared
  // after the joiner and therefore released before the watcher is joined.
  std::unique_lock<std::mutex> actionLock;
  if (spec->actionLock && policyManager) actionLock = policyManager->lockActions();
  if (req.WatchProgress) actionCtx = withHelperProgress(actionCtx, conn, deps);

  HelperResponse reply;
  Error err;
  auto& runner = *deps.runner;
  // Every action in kActions that is not a hold needs a branch below. Without one err stays empty
  // and the client would get an OK for work that was not done.
  const std::string& a = req.Action;
  // Has to come before the lifecycle test, which also matches a start and would drop the
  // workspace.
  if (a == act::kStart && req.Workspace) {
    err = runner.StartPolicyWorkspace(actionCtx, configPath, *req.Workspace).error();
  } else if (helperGatewayLifecycleAction(a)) {
    err = runner.Run(actionCtx, a, configPath).error();
  } else if (a == act::kNetworkSetManual) {
    if (!req.Manual) {
      err = base::New("manual network configuration is required");
    } else if (auto st = validateHelperManualNetwork(actionCtx, cfg, *req.Manual, deps.serviceInterface); !st) {
      err = st.error();
    } else {
      err = runner.SetManual(actionCtx, configPath, *req.Manual).error();
    }
  } else if (a == act::kNetworkSetDHCP) {
    // The named service is checked against the gateway's configured interface before the runner
    // changes anything.
    if (auto st = validateHelperNetworkTarget(actionCtx, cfg, req.NetworkService, cfg.Gateway.Interface,
                                              deps.serviceInterface);
        !st) {
      err = st.error();
    } else {
      err = runner.SetDHCP(actionCtx, configPath, req.NetworkService).error();
    }
  } else if (a == act::kDHCPProbe) {
    if (auto st = validateHelperDHCPProbe(cfg, req.Interface); !st) {
      err = st.error();
    } else {
      auto r = runner.ProbeDHCP(actionCtx, configPath, req.Interface, helperProbeTimeout(req.TimeoutMillis));
      // Value and error are both copied, so a failed probe can still report the servers it
      // returned.
      reply.DHCPServers = std::move(r.value);
      err = r.err;
    }
  } else if (a == act::kConfigApplyProfile || a == act::kConfigApplyTailscale) {
    auto r = a == act::kConfigApplyProfile
                 ? runner.ApplyProfile(actionCtx, configPath, req.Revision, req.Payload, req.SourceDigest,
                                       req.OverlayDigest)
                 : runner.ApplyTailscale(actionCtx, configPath, req.Revision, req.Payload);
    // Copied before the error is looked at: a failed apply can still tell the client its revision
    // and whether a rollback was reported.
    reply.Revision = r.value.Revision;
    reply.Reloaded = r.value.Reloaded;
    reply.Rollback = r.value.Rollback;
    err = r.err;
  } else if (a == act::kConfigApplyControl || a == act::kConfigApplyDevicePolicy ||
             a == act::kConfigForgetTailscaleIdentity) {
    auto r = a == act::kConfigApplyControl ? runner.ApplyControlConfig(actionCtx, configPath, req.Revision, req.Payload)
             : a == act::kConfigApplyDevicePolicy
                 ? runner.ApplyDevicePolicy(actionCtx, configPath, req.Revision, req.Payload)
                 : runner.ForgetTailscaleIdentity(actionCtx, configPath, req.Revision);
    reply.Revision = r.value;
    err = r.err;
  } else if (a == act::kPFAnchorStatus) {
    // An unset function becomes an ordinary error reply, since calling it would throw.
    auto loaded = deps.pfAnchorLoaded ? deps.pfAnchorLoaded(cfg) : Result<bool>(base::New("pf check is unavailable"));
    if (loaded) reply.PFAnchorLoaded = *loaded;
    else err = loaded.error();
  } else if (a == act::kCustomDNSPreview) {
    if (!req.Workspace) {
      err = base::New("custom DNS preview snapshot is required");
    } else {
      auto r = runner.PreviewCustomDNS(actionCtx, configPath, *req.Workspace);
      if (r) reply.DNSPreview = std::move(*r);
      else err = r.error();
    }
  } else if (a == act::kPolicyWorkspace) {
    if (!req.Workspace || !policyManager) {
      err = base::New("policy workspace lease is required");
    } else {
      Context runCtx = actionCtx;
      if (watchedTest) {
        // Each node's result goes out at once; a result that cannot be written ends the test.
        auto restore = start + deps.connectionTimeout;
        auto limit = deps.resultWriteTimeout;
        runCtx = controlapi::withPolicyWorkspaceResults(
            actionCtx, [conn, restore, limit, runCtx = actionCtx, cancel = cancelAction](const mihomo::ProxyDelayResult& x) {
              // This runCtx is the lambda's own copy of actionCtx, the context that cancel ends.
              // Once a write has failed or the client has left, later results are dropped without
              // another attempt to write.
              if (runCtx.Done()) return;
              conn->SetWriteDeadline(Clock::now() + limit);
              HelperResponse msg;
              msg.PolicyResult = x;
              if (!conn->WriteAll(base::EncodeLine(ToJson(msg)))) cancel();
              conn->SetWriteDeadline(restore);
            });
      }
      // The runner call is passed in as a function so that the lease manager decides when it runs.
      auto r = policyManager->run(cfg, [&] { return runner.PolicyWorkspace(runCtx, configPath, *req.Workspace); });
      if (r) reply.Workspace = std::move(*r);
      else err = r.error();
    }
  }

  if (err) {
    reply.OK = false;
    reply.Error = err.Message();
    // Only a reload error carries a phase; with other errors the field is left untouched.
    if (const auto* re = base::As<gateway::ReloadError>(err)) reply.ReloadPhase = re->Phase;
  } else {
    reply.OK = true;
  }
  writeReply(*conn, reply);
}

}  // namespace nimbrel::helper
