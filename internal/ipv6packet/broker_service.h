// The starter of the IPv6 packet broker (`nimbrel-network ipv6-packet`): finds the broker program,
// starts it detached with its log, waits until it reports readiness through its ready file, and
// stops it and removes what it leaves behind. The proxy core's packet socket is not touched here.
// A Manager is a value; the gateway calls Start and Stop under the lifecycle lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/runtime/paths.h"

namespace nimbrel::ipv6packet {

class Manager {
 public:
  Manager(config::Config cfg, runtime::Paths paths) : cfg_(std::move(cfg)), paths_(std::move(paths)) {}

  // Where the broker program is (transparent.ipv6_packet_broker_binary).
  base::Result<std::string> ResolveBinary() const;
  base::Status Check() const;
  // Starts the broker and waits up to 5 s for its ready file; returns its process id. On failure no
  // broker of this start is left running. `started`, when given, hears the pid as soon as the
  // process exists; when it fails (its caller could not record the pid) the start stops it and fails.
  base::Result<int> Start(const std::function<base::Status(int pid)>& started = {}) const;
  // Stops the broker (3 s grace) and removes its ready file and its ".broker" socket. Only a process
  // that still matches the fingerprint is signalled; a positive id without one is not signalled.
  base::Status Stop(int pid, std::string_view fingerprint = "") const;
  bool Running(int pid) const;

 private:
  config::Config cfg_;
  runtime::Paths paths_;
};

Manager NewManager(config::Config cfg, runtime::Paths paths);

// A name without a slash is looked for on PATH, beside the running program, then in the "bin"
// folder beside the runtime folder; a path with a slash must exist and not be a folder.
base::Result<std::string> resolveBrokerBinary(std::string_view path, std::string_view runtime_dir);

}  // namespace nimbrel::ipv6packet
