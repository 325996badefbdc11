// The gateway room of the control service: what every screen of the GUI and the desktop's menu-bar
// item read about the gateway, and the actions that start, stop, reload and restart it.
//
// Presentation. The gateway state the GUI shows ("starting", "degraded", "recovery" ...) is never
// stored: observeGateway derives it on each read from the gateway status, the recovery record, the
// operations this service runs (its gateway activity) and whether another process holds the
// lifecycle lock. Other rooms that show the gateway call observeGateway (or readOverview) and never
// derive a state of their own. A status read whose activity or lock probe moved meanwhile is read
// again once; if it still moved the state is "unknown"/"status_refreshing".
//
// Sharing. One status derivation serves every reader that asks within the same moment: the events
// connections of one tick and menu-bar polls share it (statusCache), so the processes a derivation
// starts (pf, forwarding, fingerprints) do not multiply with the readers, and a poll is answered from
// the last reading while the next one is made in the background. Each events tick asks for a reading
// begun at its boundary, so a change reaches the stream at the next tick.
//
// Actions. POST /api/v1/gateway/{start,stop,reload,restart-mihomo} check what can be checked at once,
// answer 202 with a running operation and carry the action to the server's runner in a background
// task that holds the server's lifecycle mutex until the operation's final state is saved. When the
// runner's exchange ends without the action's own answer (a deadline, a broken helper connection)
// the task waits for the lifecycle lock to come free and settles the operation from what the
// gateway then is, so an operation never reports "failed" for an action that succeeded, nor the
// other way round.
//
// Everything here is safe from any thread; the room keeps its own lock for its caches and tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/controlapi/server/server.h"
#include "internal/controlapi/store/store.h"
#include "internal/gateway/gateway.h"
#include "internal/gatewayview/status.h"

namespace nimbrel::controlapi {

// The route binding of this room: overview, menu bar, UI preferences, sleep prevention, the four
// gateway actions and the events stream.
RouteBinding GatewayRoutes();

// ---- Presentation --------------------------------------------------------------------------------

// Whether a recovery record asks for the user: required, in a stage that is not a resting one.
bool recoveryNeedsAttention(const RecoveryState& rec);

// The derivation table. `status` null or `statusErr` set: the status read failed.
gatewayview::Status deriveGatewayPresentation(const gateway::Status* status, const base::Error& statusErr,
                                              const RecoveryState& recovery, const gatewayActivitySnapshot& activity,
                                              bool lockHeldElsewhere, base::Time now);

struct GatewayObservation {
  gateway::Status status;  // empty when the read failed
  base::Error statusErr;
  RecoveryState recovery;
  gatewayview::Status presentation;
};

// Reads status and activity so that they fit together (see above). The server's gatewayStatus does
// the status read, through the room's shared cache when the room is bound.
GatewayObservation observeGateway(Server& s, const base::Context& ctx, const config::Config& cfg);

// The data of one "state" event.
struct StateEvent {
  gatewayview::Status presentation;
  std::string revision;
  std::string gateway;
  std::string desiredDigest;
  std::string appliedDigest;
  std::string desiredProfileDigest;
  std::string appliedProfileDigest;
  bool drift = false;
  RecoveryState recovery;
  SleepPreventionStatus sleepPrevention;
  UIPreferences uiPreferences;
  base::Time at = base::kZeroTime;
  base::Json ToJson() const;  // "at" is the zero time until set
};
base::Result<StateEvent> stateEvent(Server& s, const base::Context& ctx);

// ---- Overview and menu bar -----------------------------------------------------------------------

struct Overview {
  gatewayview::Status presentation;
  std::string revision;
  std::string topology;
  std::string desiredDigest;
  std::string appliedDigest;
  std::string desiredProfileDigest;
  std::string appliedProfileDigest;
  bool drift = false;
  std::vector<std::string> warnings;
  gateway::Status status;
  std::string statusError;
  std::vector<base::Json> doctor;
  bool doctorHealthy = true;
  DoctorRunStatus doctorStatus;
  std::vector<base::Json> leases;
  std::vector<base::Json> policies;
  base::Json providers = base::Json::object();
  RecoveryState recovery;
  MihomoRecoveryStatus mihomoRecovery;
  SleepPreventionStatus sleepPrevention;
  UIPreferences uiPreferences;
  base::Json ToJson() const;
  base::Json MenuBarJson() const;  // the menu-bar cut
};
// `inventory`: also ask the running proxy core for its policy groups and providers.
base::Result<Overview> readOverview(Server& s, const base::Context& ctx, bool inventory);

UIPreferences uiPreferencesOrDefault(const Store& store);

// ---- Gateway actions -----------------------------------------------------------------------------

// The background run of an accepted action; the caller holds s.lifecycleMu and the run releases it
// (by `release`) before it returns. `done`, when given, gets the action's error. `life` ends when the
// service shuts down: the run's context ends with it (the root helper finishes a lifecycle action on
// its own), and an outcome that is still unknown then is not written: the record stays "running".
void runOperationLocked(Server& s, const std::string& topology, std::optional<PolicyWorkspaceInput> snapshot,
                        std::function<void(const base::Error&)> done, Operation op, RecoveryState before,
                        const std::function<void()>& release, const base::Context& life = base::Background());

void recordStartRecoveryFailure(Server& s, const std::string& topology, const base::Error& err,
                                const RecoveryState& before);

// How long a run waits, after an exchange that ended without the action's answer, for the lifecycle
// lock to come free before it settles the operation from the gateway's status. Tests shorten it.
inline std::chrono::milliseconds gatewaySettleLimit{std::chrono::minutes(5)};
// How long one status reading serves the readers that come after it while nothing it depends on moved;
// an older reading is still handed out, while a background refresh replaces it, until it is
// gatewayStatusServeLimit old. Readers that have to wait share the one refresh under way.
inline std::chrono::milliseconds gatewayStatusShareWindow{1000};
inline std::chrono::milliseconds gatewayStatusServeLimit{30000};

}  // namespace nimbrel::controlapi
