// The network helper's command line: discover, probe-dhcp, restore-dhcp and ipv6-packet.
//
// runContext runs one subcommand and returns the process's exit code (0 done, 1 failed, 2 usage,
// 3 a DHCP probe whose expectation failed). The work itself is reached through the replaceable
// operations below, bound at start to the Mac network control and the packet broker, so tests can
// drive the command line without root or a Mac.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/ipv6packet/broker.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::networkcmd {

extern std::function<base::Result<macosnetwork::Snapshot>(const base::Context&, const std::string& service,
                                                          const std::string& iface)>
    discoverNetwork;
// Addresses of the DHCP servers that answered, sorted.
extern std::function<base::Result<std::vector<std::string>>(const base::Context&, const std::string& iface,
                                                            std::chrono::nanoseconds timeout)>
    probeDHCP;
extern std::function<base::Status(const base::Context&, const std::string& service)> restoreDHCP;
extern std::function<base::Status(const base::Context&, const ipv6packet::BrokerConfig&)> runIPv6Broker;
extern std::function<uid_t()> effectiveUID;

int runContext(const base::Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace nimbrel::networkcmd
