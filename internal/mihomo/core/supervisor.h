// The gateway's handle on the proxy core program: resolve it, write the configuration the composer
// renders, run the core's own configuration test, start it detached into its log and bring it through
// the readiness stages, and stop it again (removing its IPv6 packet listener socket).
//
// Manager is a plain value and keeps no state between calls: the caller records the process id and
// fingerprint in the runtime state record and hands the id back for Running and Stop. Lifecycle calls
// run under the gateway lifecycle lock, which the caller holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/runtime/paths.h"

namespace nimbrel::mihomo {

inline constexpr auto kConfigTestLimit = std::chrono::seconds(90);
inline constexpr auto kStopGrace = std::chrono::seconds(3);
inline constexpr auto kStageLimit = std::chrono::seconds(10);

// Where the readiness query goes; the listener it checks is the one the composed configuration
// gives the core (CoreDNSListen), as lsof names it.
inline constexpr char kCoreDNSQueryAddr[] = "127.0.0.1:1053";

class Manager {
 public:
  using StopFunc = std::function<base::Status(int pid, base::Clock::duration grace)>;

  Manager(config::Config cfg, runtime::Paths paths, StopFunc stop_pid = {})
      : cfg_(std::move(cfg)), paths_(std::move(paths)), stopPID_(std::move(stop_pid)) {}

  base::Status Check() const;
  bool Running(int pid) const;
  base::Status WriteConfig() const;
  base::Status ValidateConfig() const;
  base::Status ValidateWrittenConfig() const;
  base::Status ValidateWrittenConfigContext(const base::Context& ctx) const;
  base::Result<int> Start() const;
  // On a failed readiness stage the result carries the StartupError; when the clean-up of the started
  // process failed as well, StartFailure below says which process may still be alive. `started`, when
  // given, hears the pid as soon as the process exists, before any readiness stage; when it fails
  // (its caller could not record the pid) the process is stopped as after a failed stage.
  base::Result<int> StartContext(const base::Context& ctx,
                                 const std::function<base::Status(int pid)>& started = {}) const;
  base::Status Stop(int pid) const;

  const config::Config& cfg() const { return cfg_; }
  const runtime::Paths& paths() const { return paths_; }

  // The core's working folder ("-d"): the imported profile's folder in imported mode, else the
  // folder of the configuration file.
  std::string configDir() const;

 private:
  base::Status stopStartedProcess(int pid) const;
  base::Status cleanupIPv6PacketSocket() const;
  // The readiness stages after "process", each with its own probe and the given limit.
  base::Status waitForAPI(const base::Context& ctx, int pid, base::Clock::duration limit) const;
  base::Status waitForDNS(const base::Context& ctx, int pid, base::Clock::duration limit,
                          const std::string& probe_name) const;
  base::Status waitForTUN(const base::Context& ctx, int pid, base::Clock::duration limit) const;
  base::Status waitForIPv6PacketListener(const base::Context& ctx, int pid, base::Clock::duration limit) const;
  base::Status runStages(const base::Context& ctx, int pid, const std::string& probe_name,
                         base::Clock::time_point started) const;

  config::Config cfg_;
  runtime::Paths paths_;
  StopFunc stopPID_;
};

// Payload attached when a failed start could not stop the process it started: the caller must record
// or stop `pid`.
struct StartFailure {
  int pid = 0;
};

// A bare name is looked up in PATH ("mihomo not found in PATH"); a path must not be a folder and is
// returned exactly as configured.
base::Result<std::string> resolveBinary(const std::string& configured);

// The core's configuration test: "-d DIR -t -f FILE", output collected; failure reads
// "mihomo config validation failed: <run error>: <output>".
base::Status validateConfigContext(const base::Context& ctx, base::Clock::duration limit, const std::string& program,
                                   const std::string& dir, const std::string& config_path);
base::Status validateConfig(const std::string& program, const std::string& dir, const std::string& config_path);

}  // namespace nimbrel::mihomo
