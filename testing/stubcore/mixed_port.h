// The stand-in core's mixed port, served when a test asks for it (switch serve_mixed): an HTTP proxy
// that serves CONNECT tunnels the way the real core does. It answers 200 at once, sends the host the way the configuration's rules say, lists
// the tunnel on the REST API's connections while it is open, and logs the match. Tunnels really go
// only to loopback addresses: the control file's "mixed_hosts" maps host names to local servers; any
// other name fails like a name that does not resolve, so nothing ever leaves the machine. A plain
// HTTP request (an absolute http:// URL) is logged like a tunnel and answered 502; SOCKS is not served.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "testing/stubcore/core_state.h"

namespace nimbrel::stubcore {

// Binds 127.0.0.1:port (every address with allow_lan, as the real core's bind-address "*") and serves
// on background threads for the life of the process.
base::Result<std::string> StartMixedPort(int port, bool allow_lan, CoreState& state);

}  // namespace nimbrel::stubcore
