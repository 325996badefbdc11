// The stand-in core's mixed proxy port, served only when a test asks for it (switch serve_mixed): it
// takes a connection, reads the request's first line (CONNECT host:port, or an absolute http:// URL),
// logs the routing line the real core writes for it ("[TCP] <source>:<port> --> <host>:<port> match
// Match using DIRECT") and answers 502, since the stand-in reaches nothing beyond this machine. It is
// how the client's source address gets into the core's log, which the client acceptance looks for.
#pragma once

#include <string>

#include "internal/base/result.h"

namespace nimbrel::stubcore {

// Listens on `port` (all addresses when `allow_lan`, else 127.0.0.1) and serves on a background thread
// for the life of the process.
base::Status StartMixedListener(int port, bool allow_lan);

}  // namespace nimbrel::stubcore
