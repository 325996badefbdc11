// The note a failed reload leaves in the Mac-network recovery record. In the same-Wi-Fi DHCP topology
// the LAN depends on the gateway, so after a reload-type action failed the record is marked required
// and says, from the final gateway health, what the user must do before retrying or recovering.
// Called by the control service's reload and profile apply handlers (and the Tailscale settings
// handler) after their action failed; it reports nothing (the store write is best effort).
//
// The note is added to the record as it stands when the action has ended, in one read-change-save
// cycle under the recovery lock (updateRecovery): a recovery step taken by another window while the
// reload ran is kept, and a record that cannot be read is left alone rather than replaced by one
// without its network snapshot.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/store/store.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

class Server;

// What the note needs of the server.
struct reloadRecoveryServer {
  const Store* store = nullptr;
  std::string configPath;
  // The server's gateway status operation; empty means the gateway manager's own status.
  std::function<base::Result<gateway::Status>(const base::Context&, const config::Config&)> status;
};
reloadRecoveryServer reloadRecoveryOf(const Server& s);

void recordReloadRecoveryFailure(const reloadRecoveryServer& s, std::string_view topology,
                                 const base::Error& reloadErr, const std::optional<ConfigurationRollback>& rollback);

}  // namespace nimbrel::controlapi
