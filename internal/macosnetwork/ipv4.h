// Manual and DHCP IPv4 of one network service: check a fixed setting, apply it, compare what the
// service reports afterwards, and go back to DHCP with automatic DNS; and a one-shot router ping.
// The changing operations need root. Stateless; the caller serialises changes of one service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/macosnetwork/discovery.h"

namespace nimbrel::macosnetwork {

struct ManualConfig {
  std::string NetworkService;
  std::string Interface;
  std::string IPv4;
  std::string SubnetMask;
  std::string Router;
  std::vector<std::string> DNS;
  bool DNSPresent = false;  // false writes "dns": null, as an absent list is written
  friend bool operator==(const ManualConfig&, const ManualConfig&) = default;
};

base::Status ValidateManual(const ManualConfig& cfg);
base::Status SetManual(const base::Context& ctx, const ManualConfig& cfg);
base::Status VerifyManual(const Snapshot& snapshot, const ManualConfig& expected);
base::Status SetDHCP(const base::Context& ctx, std::string_view service);
base::Status PingRouter(const base::Context& ctx, std::string_view router);

base::Json ToJson(const ManualConfig& m);
base::Result<ManualConfig> ManualConfigFromJson(const base::Json& j);

}  // namespace nimbrel::macosnetwork
