// Readiness stages of a freshly started proxy core: each stage polls a probe until it reports ready,
// reports a definite failure, the process disappears, or the stage's limit passes. A failure is a
// StartupError naming the stage, the reason and the time spent, with the last telling line of the
// core's log attached. Everything runs on the caller's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::mihomo {

// Payload of a failed readiness stage; its error text is
// "mihomo <stage> readiness <reason> after <elapsed>: <err>" and it unwraps to Err.
struct StartupError {
  std::string Stage;   // "process", "API", "DNS", "TUN", "IPv6 packet listener"
  std::string Reason;  // "failed", "process exited", "timed out", "canceled"
  std::chrono::nanoseconds Elapsed{};
  base::Error Err;
};

base::Error NewStartupError(StartupError e);

// A probe answers (done, error): not done = poll again (the error is remembered); done without an
// error = ready; done with an error = definite failure.
using Probe = std::function<std::pair<bool, base::Error>(const base::Context&)>;
using AliveFunc = std::function<bool(int pid)>;

struct StageSpec {
  std::string name;
  std::chrono::nanoseconds limit{};
  std::chrono::nanoseconds probe_timeout{};
};

// The stage loop. `log_path` is the core log whose last fatal, TUN or listener error line is attached
// to a failure; an empty path attaches nothing.
base::Status waitForReadiness(const base::Context& ctx, int pid, const StageSpec& stage, const Probe& probe,
                              const AliveFunc& alive, const std::string& log_path);

// Log scanners: the text after the marker on the last line that holds it, trimmed; "" when none.
std::string tunStartupError(const std::string& log_path);
std::string ipv6PacketStartupError(std::string_view log_text);

// "detail; existing route selects <if> [via <gw>]" when the detail names an "add route:" destination
// that another interface already routes. The lookup returns (interface, gateway) for an address.
using RouteLookup =
    std::function<base::Result<std::pair<std::string, std::string>>(const base::Context&, const std::string& addr)>;
std::string enrichTUNRouteError(const base::Context& ctx, const std::string& detail, const RouteLookup& lookup);

// The log-line attachment alone: cause becomes "<cause>; startup log: <line>" (line cut at 2048 bytes).
base::Error attachStartupLog(const base::Error& cause, const std::string& log_path);

}  // namespace nimbrel::mihomo
