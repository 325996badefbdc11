// The doctor: whether this Mac could run the gateway with a given configuration, and whether a
// running gateway still holds what it took over, as a fixed list of named checks. It changes
// nothing: apart from a temporary folder for the proxy core configuration test it only reads files,
// looks up programs and interfaces, and asks the system. Run never fails; every problem becomes a
// failed check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::doctor {

struct Check {
  std::string Name;
  bool OK = false;
  std::string Message;

  base::Json ToJson() const;  // "name", "ok", "message" (left out when empty)
  friend bool operator==(const Check&, const Check&) = default;
};

struct Report {
  std::vector<Check> Checks;

  bool Healthy() const;
  std::string Format() const;
  base::Json ToJson() const;  // {"checks": [...]}
};

Report Run(const config::Config& cfg);

// The replaceable operations of the checks; tests swap them.
struct doctorOps {
  std::function<int()> geteuid;
  std::function<base::Status(const config::Config&)> validateMihomoConfig;
  std::function<base::Result<std::string>(const config::Config&)> resolveIPv6PacketBroker;
  std::function<base::Result<base::NetInterface>(std::string_view)> interfaceByName;
  std::function<base::Result<std::vector<std::string>>(const base::NetInterface&)> interfaceAddrs;
  std::function<base::Result<runtime::BootSession>()> currentBoot;
  std::function<base::Status(const base::Context&, std::string_view device, bool ipv6)> verifyMacTUNRoutes;
  std::function<base::Status(const base::Context&, const runtime::SystemDNSSnapshot&)> verifySystemDNS;
  std::function<bool(int pid)> processAlive;
};
doctorOps defaultDoctorOps();
extern doctorOps ops;

// The proxy core configuration test in a throw-away folder (the default of validateMihomoConfig).
base::Status validateMihomoConfigWithEngine(const config::Config& cfg);

Check checkRoot();
Check checkPath(const std::string& name, const std::string& configured);
Check checkCommand(const std::string& name, const std::string& program);
Check checkMihomoConfigRender(const config::Config& cfg);
Check checkInterface(const std::string& iface);
Check checkGatewayInterfaceTopology(const config::GatewayConfig& gw);
Check checkIPv4(const std::string& name, const std::string& value);
Check checkInterfaceIPv4(const std::string& iface, const std::string& value);
Check checkIPv6PacketBroker(const config::Config& cfg);

}  // namespace nimbrel::doctor
