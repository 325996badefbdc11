// The loopback HTTP exchanges of the client, over libcurl: every connection goes to 127.0.0.1 over
// IPv4 whatever the URL's host name says, no proxy, no redirects followed, a 5 s connect limit.
// Internal to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::desktop::controlclient::detail {

enum class Lane {
  kBootstrap,  // whole exchange within 5 s
  kAPI,        // no whole limit; the answer's header within 120 s
  kMutation,   // as kAPI, on a connection of its own
};

struct Outgoing {
  std::string method;
  std::string url;  // absolute, host "127.0.0.1" or "localhost"
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Head {
  long status = 0;
  controlapi::Headers headers;
  std::string_view Get(std::string_view name) const { return headers.Get(name); }
  std::vector<std::string_view> Values(std::string_view name) const { return headers.Values(name); }
};

// Runs one exchange. `on_head` sees the answer's header once; returning false ends the exchange
// there. `on_data` gets the body in parts of at most 4,096 bytes; returning false ends it. An exchange
// ended by a callback is not an error. Transport failures are errors (the context's own once it ended).
base::Status Perform(const base::Context& ctx, Lane lane, const Outgoing& out,
                     const std::function<bool(const Head&)>& on_head,
                     const std::function<bool(std::string_view)>& on_data);

}  // namespace nimbrel::desktop::controlclient::detail
