// The stand-in core's REST controller: HTTP/1.1 on a TCP address, one thread per connection, every
// request handed to CoreState::Handle. The only file of the stand-in that includes Beast.
#pragma once

#include <string>

#include "internal/base/result.h"
#include "testing/stubcore/core_state.h"

namespace nimbrel::stubcore {

// Binds the address ("host:port"; port 0 picks a free one) and serves it on background threads for
// the life of the process. Returns the bound address.
base::Result<std::string> StartApiServer(const std::string& addr, CoreState& state);

}  // namespace nimbrel::stubcore
