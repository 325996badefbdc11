// The dnsmasq service: the LAN's DHCP and DNS server. Renders dnsmasq's configuration from the
// gateway configuration and the compiled device policy, starts dnsmasq detached with its log in
// the runtime folder, and stops it. A Manager is a value without shared state; the gateway calls
// it under the lifecycle lock. The service is wanted when DHCP is on or the gateway shares its LAN
// with a router (then dnsmasq serves DNS only); otherwise every operation does nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/runtime/paths.h"

namespace nimbrel::dhcp {

inline constexpr std::string_view kIPv6Gateway = "fdfe:dcba:9878::1";
inline constexpr std::string_view kIPv6Prefix = "fdfe:dcba:9878::";

// The text of dnsmasq.conf.
base::Result<std::string> RenderConfig(const config::Config& cfg, const runtime::Paths& paths);

class Manager {
 public:
  Manager(config::Config cfg, runtime::Paths paths) : cfg_(std::move(cfg)), paths_(std::move(paths)) {}

  // Writes Paths.DNSMasqConf (0640 for a new file, never through a symbolic link); nothing when
  // the service is not wanted.
  base::Status WriteConfig() const;
  // Whether the dnsmasq program can be found (when the service is wanted).
  base::Status Check() const;
  // Starts dnsmasq and requires it to live for 300 ms; returns its process id (0 when the service
  // is not wanted). `started`, when given, hears the pid as soon as the process exists; when it
  // fails (its caller could not record the pid) the fresh child is stopped and the start fails.
  base::Result<int> Start(const std::function<base::Status(int pid)>& started = {}) const;
  // Stops the process (3 s grace) and removes dnsmasq's pid file. Only a process that still matches
  // the fingerprint is signalled: an id now held by another program is left alone, and a positive id
  // without a fingerprint is not signalled at all (an error; the pid file stays).
  base::Status Stop(int pid, std::string_view fingerprint = "") const;
  bool Running(int pid) const;

  bool shouldRun() const;

 private:
  config::Config cfg_;
  runtime::Paths paths_;
};

Manager New(config::Config cfg, runtime::Paths paths);

// The program named by dhcp.binary: looked up on PATH without a slash, checked as a file with one.
base::Result<std::string> resolveBinary(std::string_view binary);

}  // namespace nimbrel::dhcp
