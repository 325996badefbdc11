// Host side of the gateway's LAN IPv6: whether the Mac has native IPv6 upstream, the fixed LAN IPv6
// gateway address as an alias on the LAN interface (added, waited for, removed), and router
// advertisements with zero lifetimes that make LAN devices drop the route, prefix and DNS server at
// once when the gateway gives IPv6 up.
//
// A Manager keeps no state between calls (alias ownership lives in the runtime state record); its
// fields are the replaceable operations it reaches the system through. The changing operations run
// under the gateway lifecycle lock, which the caller holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/netaddr.h"
#include "internal/base/netif.h"
#include "internal/base/result.h"
#include "internal/config/config.h"

namespace nimbrel::macosipv6 {

inline constexpr const char* kGatewayAddress = "fdfe:dcba:9878::1";
inline constexpr const char* kGatewayPrefix = "fdfe:dcba:9878::/64";
inline constexpr size_t kRouterWithdrawalSize = 80;

// "downstream IPv6 withdrawal unavailable": no withdrawal is possible on this interface; callers find
// it anywhere in a wrapped error and report a notice instead of a failure.
const base::Error& ErrWithdrawalUnavailable();

using RunCommandFunc =
    std::function<base::Status(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;
using OutputFunc = std::function<base::Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;
using ByNameFunc = std::function<base::Result<base::NetInterface>(std::string_view name)>;
using AddrsFunc = std::function<base::Result<std::vector<std::string>>(const base::NetInterface& iface)>;
using WithdrawFunc = std::function<base::Status(const std::string& iface, const std::vector<uint8_t>& hardware_addr,
                                                const base::IP& prefix, const base::IP& dns)>;

struct Manager {
  config::Config cfg;
  RunCommandFunc runCommand;  // changing commands; `run` when empty
  OutputFunc output;          // reading commands; process::Output when empty
  ByNameFunc byName;          // the system's lookup when empty
  AddrsFunc addrs;            // the system's address list when empty
  WithdrawFunc withdraw;      // must be set; New sets sendRouterWithdrawal

  base::Result<bool> NativeAvailable() const;
  base::Status CheckGatewayAvailable() const;
  base::Status AddGateway(const base::Context& ctx) const;
  base::Status RemoveGateway(const base::Context& ctx) const;
  base::Status Withdraw(const base::Context& ctx) const;

 private:
  base::Status command(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) const;
  base::Result<std::string> readOutput(const std::string& program, const std::vector<std::string>& args) const;
  base::Result<base::NetInterface> lookup(std::string_view name) const;
  base::Result<std::vector<std::string>> listAddrs(const base::NetInterface& iface) const;
  base::Result<bool> gatewayAddressPresent() const;
  base::Status waitGatewayReady(const base::Context& ctx) const;
  base::Result<base::IP> linkLocalAddress(const base::NetInterface& iface) const;
};

Manager New(const config::Config& cfg);

// Runs a program under the caller's context (no limit of its own), output of both streams collected;
// failures read "<program> <args>: <cause>: <output>".
base::Status run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args);

// How long the alias may stay tentative; a variable only so tests need not wait 5 s.
extern std::chrono::milliseconds gatewayReadyLimit;

// Pure helpers, exposed for tests.
std::pair<bool, bool> gatewayAddressState(std::string_view output, std::string_view target);  // (ready, duplicated)
bool hasDefaultRouteOnInterface(std::string_view output, std::string_view name);
bool interfaceMissing(const base::Error& err);
base::Result<std::vector<uint8_t>> routerWithdrawalPayload(const std::vector<uint8_t>& hardware_addr,
                                                           const base::IP& prefix, const base::IP& dns);
base::Status sendRouterWithdrawal(const std::string& iface, const std::vector<uint8_t>& hardware_addr,
                                  const base::IP& prefix, const base::IP& dns);

}  // namespace nimbrel::macosipv6
