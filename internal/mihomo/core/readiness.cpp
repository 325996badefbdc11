/*
 * Runs one startup stage as a polling loop over two caller-supplied functions, a liveness check
 * and a probe, and turns each way the stage can end badly into a StartupError. waitForReadiness
 * drives the loop; its failures pass through attachStartupLog, which rereads the log from disk at
 * that moment, and then NewStartupError. The remaining functions work on log text alone: they pull
 * the text behind a known marker and, for route conflicts, add which interface already holds the
 * route. They keep no state between calls, so the log file is the only thing they share.
 */
#include "internal/mihomo/core/readiness.h"

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace nimbrel::mihomo {
namespace {

using base::Error;

// The pause between probes starts short and doubles up to its ceiling: a core that is ready within
// a few milliseconds of its launch is seen then, and a slow one is not probed more than ten times a
// second.
constexpr auto kFirstPollPause = std::chrono::milliseconds(5);
constexpr auto kPollPause = std::chrono::milliseconds(100);
constexpr size_t kLogLineLimit = 2048;

std::string Text(const Error& e) { return e ? e.Message() : "<nil>"; }

// The text after `marker` on the last line containing it, trimmed.
std::string LastMarked(std::string_view text, std::string_view marker) {
  // Later matches overwrite earlier ones, so a final marker with nothing behind it gives "", the
  // same result as no marker at all.
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t at = line.find(marker);
    if (at != std::string_view::npos) found = std::string(base::TrimSpace(line.substr(at + marker.size())));
  }
  return found;
}

}  // namespace

Error NewStartupError(StartupError e) {
  // Only the text is rounded, to the nearest millisecond (1.6ms reads as 2ms); the payload keeps
  // the full nanosecond value.
  auto ms = std::chrono::round<std::chrono::milliseconds>(e.Elapsed);
  std::string text = fmt::format("mihomo {} readiness {} after {}: {}", e.Stage, e.Reason, base::FormatDuration(ms),
                                 Text(e.Err));
  // Copied first because the next line moves e, and Err with it, into the payload.
  Error cause = e.Err;
  return base::WithPayload(std::move(text), std::move(e), std::move(cause));
}

// A log that can't be read must not hide the real failure, so cause then comes back unchanged, as
// it does when no line matches.
Error attachStartupLog(const Error& cause, const std::string& log_path) {
  if (log_path.empty()) return cause;
  auto log = base::ReadFile(log_path);
  if (!log) return cause;
  std::string_view text = *log;
  // A view into *log, so log has to stay alive until the message is formatted.
  std::string_view last;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // The markers have no priority among themselves: whichever matching line comes last in the
    // file wins.
    if (line.find("level=fatal") != std::string_view::npos ||
        line.find("Start TUN listening error:") != std::string_view::npos ||
        line.find("Listener nimbrel-ipv6 listen err:") != std::string_view::npos) {
      last = line;
    }
  }
  if (last.empty()) return cause;
  return base::WrapWithMessage(cause, fmt::format("{}; startup log: {}", Text(cause), last.substr(0, kLogLineLimit)));
}

base::Status waitForReadiness(const base::Context& ctx, int pid, const StageSpec& stage, const Probe& probe,
                              const AliveFunc& alive, const std::string& log_path) {
  auto started = base::Clock::now();
  // Derived from ctx, so it ends at the stage limit or when the caller cancels, whichever is
  // first.
  auto [stage_ctx, cancel] = base::WithTimeout(ctx, stage.limit);
  Error last_probe;

  // Braced initialisers are evaluated left to right, so Elapsed is taken before the log is read
  // and excludes that time.
  auto fail = [&](std::string reason, Error cause) -> base::Status {
    cancel();
    return NewStartupError(StartupError{stage.name, std::move(reason), base::Clock::now() - started,
                                        attachStartupLog(cause, log_path)});
  };
  // Call this only once stage_ctx has ended: any cause other than cancellation is reported as
  // "timed out". The last probe error is joined in to show what the stage was still waiting for.
  auto ended = [&]() -> base::Status {
    Error why = stage_ctx.Err();
    std::string reason = base::Is(why, base::Canceled()) ? "canceled" : "timed out";
    return fail(reason, base::Join({why, last_probe}));
  };

  auto pause = std::chrono::milliseconds(kFirstPollPause);
  while (!stage_ctx.Err()) {
    if (!alive(pid)) {
      return fail("process exited", base::Errorf("pid {} exited before readiness; last probe: {}", pid, Text(last_probe)));
    }
    auto [probe_ctx, cancel_probe] = base::WithTimeout(stage_ctx, stage.probe_timeout);
    auto [done, err] = probe(probe_ctx);
    cancel_probe();
    // Overwritten on each round, even by an empty error, so a failure report describes the latest
    // probe and not an older one.
    last_probe = err;
    // Checked before done, so an answer that arrives after the limit counts as a timeout, whether
    // it says ready or failed.
    if (stage_ctx.Err()) return ended();
    if (done) {
      if (err) return fail("failed", err);
      // The process may have died while the probe ran, so a ready answer counts only if the pid is
      // still alive afterwards.
      if (alive(pid)) {
        cancel();
        return {};
      }
      return fail("process exited", base::Errorf("pid {} exited during readiness probe", pid));
    }
    if (stage_ctx.Sleep(pause)) return ended();
    // The pauses run 5, 10, 20, 40, 80 and then 100ms, since 160 is capped.
    pause = std::min<std::chrono::milliseconds>(pause * 2, kPollPause);
  }
  return ended();
}

std::string tunStartupError(const std::string& log_path) {
  auto log = base::ReadFile(log_path);
  if (!log) return "";
  return LastMarked(*log, "Start TUN listening error:");
}

std::string ipv6PacketStartupError(std::string_view log_text) {
  return LastMarked(log_text, "Listener nimbrel-ipv6 listen err:");
}

std::string enrichTUNRouteError(const base::Context& ctx, const std::string& detail, const RouteLookup& lookup) {
  size_t at = detail.find("add route:");
  if (at == std::string::npos) return detail;
  std::string_view rest = base::TrimSpace(std::string_view(detail).substr(at + 10));
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return detail;
  std::string_view cidr = base::TrimSpace(rest.substr(0, colon));
  auto net = base::ParseCIDR(cidr);
  if (!net) return detail;
  // The lookup only improves a message, so it gets half a second at most, or less if ctx ends
  // sooner; when it fails, detail is returned as it was.
  auto [lookup_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(500));
  auto route = lookup(lookup_ctx, net->ip.String());
  cancel();
  if (!route || route->first.empty()) return detail;
  if (!route->second.empty()) {
    return fmt::format("{}; existing route selects {} via {}", detail, route->first, route->second);
  }
  return fmt::format("{}; existing route selects {}", detail, route->first);
}

}  // namespace nimbrel::mihomo
