// One connection of the helper socket: read exactly one request (through the 32 MiB bound), accept
// only the fixed actions, prove the configuration file and every file the action will use
// trusted, load the configuration, then run the action through the in-process runner or serve one of
// the two holds, and write the replies.
//
// Every action except a workspace start and a watched policy test runs to its end even when the
// client has gone (its final reply is then lost), so nothing is left half done. Holds last until the
// client closes its side or the server context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/helper_protocol.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/unix_conn.h"
#include "internal/helper/policy_leases.h"
#include "internal/helper/sleep_leases.h"
#include "internal/helper/trusted.h"
#include "internal/runtime/state.h"

namespace nimbrel::helper {

// What a connection needs besides the connection itself; built once by the server and shared.
struct helperHandlerDeps {
  std::shared_ptr<controlapi::Runners> runner;  // DirectRunner in the program
  ServiceInterfaceFunc serviceInterface;
  std::function<Result<config::Config>(const std::string&)> loadRecovery;
  std::function<Result<config::Config>(const std::string&)> loadRuntime;
  std::function<Result<config::Config>(const std::string&)> load;
  std::function<Result<runtime::LoadedState>(const std::string&)> loadState;
  std::function<Result<bool>(const config::Config&)> pfAnchorLoaded;
  std::chrono::milliseconds connectionTimeout{120000};
  std::chrono::milliseconds progressWriteTimeout{250};
  std::chrono::milliseconds resultWriteTimeout{1000};
};
helperHandlerDeps defaultHelperHandlerDeps();

// The closed table of actions.
bool helperActionAllowed(std::string_view action);
bool helperGatewayLifecycleAction(std::string_view action);
Result<config::Config> loadHelperConfig(const helperHandlerDeps& deps, std::string_view action,
                                        const std::string& configPath);

// The "dhcp-probe" time-out: the request's milliseconds from 1000 to 10000, else 3 s.
std::chrono::milliseconds helperProbeTimeout(int64_t millis);

void handleHelperConnWithManagers(const Context& serverCtx, const std::shared_ptr<controlapi::UnixConn>& conn,
                                  const std::string& allowedRoot, systemSleepLeaseManager* sleepManager,
                                  helperPolicyLeases* policyManager, const helperHandlerDeps& deps);

}  // namespace nimbrel::helper
