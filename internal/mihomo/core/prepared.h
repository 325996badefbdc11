// The prepared proxy core: a second, loopback-only proxy core that runs while the gateway is stopped,
// so the policy workspace can list groups, switch selections and run delay tests against exactly the
// configuration the gateway would run, without touching any network setting of the Mac.
//
// It is known by its record "prepared-mihomo/state.json" in the runtime folder, which outlives the
// program that started it: any later holder of the gateway lifecycle lock finds it there and reuses
// or stops it. Operations ending in Locked expect the caller to hold that lock.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/mihomo/core/prepared_identity.h"
#include "internal/mihomo/api/prepared_state.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/runtime/boot.h"

namespace nimbrel::mihomo {

// "gateway runtime exists; prepared engine is unavailable", compared by identity.
const base::Error& ErrGatewayOwnsEngine();

// Replaceable operations, so the whole life cycle can be driven in tests without a real core.
struct preparedDeps {
  std::function<base::Result<runtime::BootSession>()> boot;
  std::function<base::Result<std::string>(int64_t pid)> fingerprint;
  std::function<base::Result<bool>(int64_t pid, const std::string& fingerprint)> matches;
  std::function<base::Result<int>(const std::string& log, const std::string& program, const std::string& dir,
                                  const std::string& config_path)>
      start;
  // Stops the process only while it matches the fingerprint, looked at on the pinned process before
  // each signal; a blank fingerprint signals nothing.
  std::function<base::Status(int64_t pid, const std::string& fingerprint, base::Clock::duration grace)> stop;
  // Stops a child this attempt has just started and whose identity could not be read: still our own
  // child, so it is signalled by pid.
  std::function<base::Status(int64_t pid, base::Clock::duration grace)> stopChild;
  // Passes only when the process itself listens on the controller address: the controller port is
  // free between its choice and the core's bind, so whatever answers there is not trusted with the
  // secret until this holds.
  std::function<base::Status(const base::Context&, const PreparedState&)> controllerOwned;
  std::function<base::Status(const std::string& program, const std::string& dir, const std::string& config_path)>
      validate;
  std::function<base::Result<Version>(const base::Context&, const config::Config&)> version;
  std::function<base::Result<DNSReservation>()> reserveDNS;
  std::function<base::Status(const base::Context&, const PreparedState&)> dnsReady;
  base::Clock::duration readyTimeout{};  // zero means 10 s
};
preparedDeps defaultPreparedDeps();

base::Result<PreparedState> PrepareLocked(const base::Context& ctx, const config::Config& cfg,
                                          const std::string& rendered);
base::Status StopPreparedLocked(const config::Config& cfg);
base::Status StopPrepared(const config::Config& cfg);

// Internals with their operations record, for tests.
base::Result<PreparedState> prepareLocked(const base::Context& ctx, const config::Config& cfg,
                                          const std::string& rendered, const preparedDeps& deps);
base::Status stopPreparedLocked(const config::Config& cfg, const preparedDeps& deps);
std::string preparedDir(const config::Config& cfg);

// The prepared core's DNS readiness: socket ownership of dns_addr, then the probe over UDP and TCP.
base::Status probePreparedDNS(const base::Context& ctx, const PreparedState& state);

}  // namespace nimbrel::mihomo
