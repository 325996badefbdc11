// Smoke mode of the desktop replaces four outside effects by requests below
// "/api/v1/desktop-smoke/" through the control-service client, so an acceptance run on an isolated
// control folder changes no launchd job, login item or installation, and reads no public feed:
//   - launchd commands: POST lifecycle {"executable", "arguments"}; a failed call is the command's
//     failure, the reply is read and ignored;
//   - the login item: GET login {"state"} (a failed read is "unavailable"), PUT login {"enabled"};
//   - the release feed: GET release, read as a release record;
//   - the uninstaller: POST uninstall {"mode"} -> {"outcome"}: "success", "cancel" (a dismissed
//     administrator prompt) or anything else (a failure).
// The client must outlive what these return.
#pragma once

#include <memory>
#include <string>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/loginitem/login.h"
#include "apps/desktop/servicelife/service.h"
#include "apps/desktop/uninstall/uninstall.h"
#include "apps/desktop/updates/updates.h"

namespace nimbrel::desktop::smokemode {

servicelife::Runner LifecycleRunner(controlclient::Client& client);
std::shared_ptr<loginitem::Provider> LoginProvider(controlclient::Client& client);
updates::Fetch ReleaseFetch(controlclient::Client& client);
uninstall::Manager::Runner UninstallRun(controlclient::Client& client);

}  // namespace nimbrel::desktop::smokemode
