// System proxy take-over and restore: points the web and secure web proxies of the upstream network
// service at the proxy core's loopback listener and puts the previous settings back.
//
// Prepare refuses a service whose settings could not be put back faithfully (authenticated proxies,
// a proxy already in use, automatic configuration or discovery) before anything changes. Every write
// is read back; Enable undoes its own partial change when a later step fails. Only the HTTP and HTTPS
// proxies are touched. Stateless; the snapshot lives in the caller's runtime state record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/runtime/state.h"

namespace nimbrel::macosnetwork {

inline constexpr const char* kSystemProxyHost = "127.0.0.1";

class SystemProxy {
 public:
  base::Result<runtime::SystemProxySnapshot> Prepare(const base::Context& ctx, std::string_view iface,
                                                     int64_t port) const;
  base::Status Enable(const base::Context& ctx, const runtime::SystemProxySnapshot& snapshot, int64_t port) const;
  base::Status Restore(const base::Context& ctx, const runtime::SystemProxySnapshot& snapshot) const;
};

// Pure parsers, exposed for tests and fuzzing.
std::optional<bool> parseProxyBool(std::string_view text);
base::Result<runtime::SystemProxySetting> parseSystemProxySetting(std::string_view output);
// The enabled state of a "-getautoproxyurl" or "-getproxyautodiscovery" output.
base::Result<bool> parseProxyFeatureEnabled(std::string_view output, std::string_view get_command);

}  // namespace nimbrel::macosnetwork
