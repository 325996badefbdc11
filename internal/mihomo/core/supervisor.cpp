/*
 * Prepares the core's configuration, launches the core detached and holds the caller until it has
 * passed its readiness stages, or stops it again. The configuration file links the steps:
 * WriteConfig renders it, validation runs the binary against it, and StartContext only reads it,
 * so it must have been written before a start. The log file links launch and readiness, because
 * the TUN and IPv6 stages learn of failures by scanning it. Processes are known by the pid that
 * StartContext returns and the caller hands back to Stop.
 */
#include "internal/mihomo/core/supervisor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/macosnetwork/routes.h"
#include "internal/mihomo/compose/dns_bindings.h"
#include "internal/mihomo/core/dns_probe.h"
#include "internal/mihomo/core/readiness.h"
#include "internal/mihomo/compose/renderer.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/mihomo/api/run_secret.h"
#include "internal/process/child.h"
#include "internal/process/command.h"

namespace nimbrel::mihomo {
namespace {

using base::Context;
using base::Error;
using base::Status;

// Measured from just before the launch, not from the first probe.
constexpr auto kProcessWindow = std::chrono::milliseconds(300);

bool isAlive(int pid) { return process::IsAlive(pid); }

// Writes `data` to `path` in place (created 0640 or truncated), never through a symbolic link.
Status WriteInPlace(const std::string& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail if the last path component is a link, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile. The mode applies only on creation; an existing
  // file keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return base::PathError("open", path, errno);
  // write may accept only part of the data, so the rest is retried. Empty data skips the loop and
  // leaves a truncated file, which is how StartContext clears the log.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return {};
}

}  // namespace

// A name without a slash is searched in PATH; anything with a slash is taken as a path and
// returned unchanged, so a relative one stays relative to the working directory.
base::Result<std::string> resolveBinary(const std::string& configured) {
  if (configured.find('/') == std::string::npos) {
    auto found = process::LookPath(configured);
    if (!found) return base::New("mihomo not found in PATH");
    return *found;
  }
  struct stat st;
  if (::stat(configured.c_str(), &st) != 0) return base::PathError("stat", configured, errno);
  if (S_ISDIR(st.st_mode)) return base::Errorf("{} is a directory", configured);
  return configured;
}

Status validateConfigContext(const Context& ctx, base::Clock::duration limit, const std::string& program,
                             const std::string& dir, const std::string& config_path) {
  // The program's output goes into the error, as it tells what is wrong with the configuration
  // where the exit status alone does not.
  std::string output;
  Status st = process::RunBufferedContext(ctx, limit, &output, program, {"-d", dir, "-t", "-f", config_path});
  if (st) return {};
  return base::WrapWithMessage(st.error(), fmt::format("mihomo config validation failed: {}: {}",
                                                       st.error().Message(), base::TrimSpace(output)));
}

Status validateConfig(const std::string& program, const std::string& dir, const std::string& config_path) {
  return validateConfigContext(base::Background(), kConfigTestLimit, program, dir, config_path);
}

// Used as -d for both validation and launch, so the core is tested with the same directory it
// later runs in. An imported profile uses its own directory; a blank profile path falls back to
// that of the written configuration.
std::string Manager::configDir() const {
  if (cfg_.Mihomo.ProfileMode == "imported" && !base::IsBlank(cfg_.Mihomo.Profile)) {
    return base::DirName(cfg_.Mihomo.Profile);
  }
  return base::DirName(paths_.MihomoConfig);
}

Status Manager::Check() const { return resolveBinary(cfg_.Mihomo.Binary).error(); }

bool Manager::Running(int pid) const { return process::IsAlive(pid); }

Status Manager::WriteConfig() const {
  // Rendered in full before the file is opened, so a rendering error leaves the previous
  // configuration untouched.
  std::string text = NIMBREL_TRY(RenderConfig(WithControllerSecret(cfg_)));
  return WriteInPlace(paths_.MihomoConfig, text);
}

// The order matters: the test reads the file from disk, so a failed write has to return here or an
// older configuration would be tested in its place.
Status Manager::ValidateConfig() const {
  NIMBREL_TRY(runtime::Ensure(paths_));
  NIMBREL_TRY(WriteConfig());
  return ValidateWrittenConfigContext(base::Background());
}

Status Manager::ValidateWrittenConfig() const { return ValidateWrittenConfigContext(base::Background()); }

Status Manager::ValidateWrittenConfigContext(const Context& ctx) const {
  std::string program = NIMBREL_TRY(resolveBinary(cfg_.Mihomo.Binary));
  return validateConfigContext(ctx, kConfigTestLimit, program, configDir(), paths_.MihomoConfig);
}

base::Result<int> Manager::Start() const { return StartContext(base::Background()); }

// On success the result is the pid of a core that passed its stages. `started` runs once, after
// the launch and before the first stage; if it returns an error the stages are skipped and the
// process is stopped just as after a failed stage.
base::Result<int> Manager::StartContext(const Context& ctx, const std::function<Status(int pid)>& started) const {
  // With a context that has already ended, nothing is launched and the old log stays intact.
  if (Error e = ctx.Err()) return e;
  std::string program = NIMBREL_TRY(resolveBinary(cfg_.Mihomo.Binary));
  std::string dir = configDir();
  // The probe name is taken from the file the core is about to load, not from cfg_, so it matches
  // what was really written.
  auto text = base::ReadFile(paths_.MihomoConfig);
  if (!text) return base::Wrap(text.error(), "prepared mihomo config");
  std::string probe_name = NIMBREL_TRY(finalDNSProbeName(*text));
  // Must come before the launch: the TUN and IPv6 probes scan the whole log, and a ready or error
  // line from an earlier run would be taken for this one's.
  NIMBREL_TRY(WriteInPlace(paths_.MihomoLog, ""));

  auto started_at = base::Clock::now();
  int pid = NIMBREL_TRY(process::StartDetachedWithLog(paths_.MihomoLog, program,
                                                      {"-d", dir, "-f", paths_.MihomoConfig}));
  Status ready = started ? started(pid) : Status();
  if (ready) ready = runStages(ctx, pid, probe_name, started_at);
  if (ready) return pid;

  // failedStart: stop what was started; when that fails too the caller learns the pid.
  Status cleanup = stopStartedProcess(pid);
  // With the process stopped, the caller gets only the reason for the failed start.
  if (cleanup) return ready.error();
  Error joined = base::Join({ready.error(), base::Wrap(cleanup.error(), "cleanup failed mihomo startup")});
  return base::WithPayload(joined.Message(), StartFailure{pid}, joined);
}

Status Manager::runStages(const Context& ctx, int pid, const std::string& probe_name,
                          base::Clock::time_point started) const {
  // The window is there to catch a core that dies on its configuration right after launch. A core
  // whose controller already answers has come through that, so its answer ends the window early;
  // every later stage still checks that the process lives.
  Probe process_probe = [this, started](const Context& c) {
    // If 120ms have passed since the launch, 180ms are left, and the version request may use no
    // more than that. Time spent in the started callback counts against the window too.
    auto left = kProcessWindow - (base::Clock::now() - started);
    // Once the window is over, this stage passes even if the controller has never answered; the
    // liveness check after the probe still applies.
    if (left <= base::Clock::duration::zero()) return std::pair<bool, Error>{true, {}};
    auto [window_ctx, cancel] = base::WithTimeout(c, left);
    auto v = FetchVersion(window_ctx, cfg_);
    cancel();
    // A failed request is not recorded as an error, since a silent controller is normal this
    // early.
    return std::pair<bool, Error>{v && !base::IsBlank(v->Version), {}};
  };
  NIMBREL_TRY(waitForReadiness(ctx, pid, {"process", kStageLimit, std::chrono::seconds(1)}, process_probe, isAlive,
                               paths_.MihomoLog));
  // Runs before the TUN stage, which reads its state through the same controller.
  NIMBREL_TRY(waitForAPI(ctx, pid, kStageLimit));
  // The configuration may yield no probe name, and then there is nothing to query and the stage is
  // skipped.
  if (!probe_name.empty()) NIMBREL_TRY(waitForDNS(ctx, pid, kStageLimit, probe_name));
  if (cfg_.Transparent.TUNEnabled()) NIMBREL_TRY(waitForTUN(ctx, pid, kStageLimit));
  if (cfg_.Transparent.TUNIPv6 != "off") NIMBREL_TRY(waitForIPv6PacketListener(ctx, pid, kStageLimit));
  return {};
}

// No answer from the controller is treated as final: errors and blank versions both mean poll
// again, so the stage fails only when the process dies, the limit passes or the caller cancels.
Status Manager::waitForAPI(const Context& ctx, int pid, base::Clock::duration limit) const {
  Probe api_probe = [this](const Context& c) -> std::pair<bool, Error> {
    auto v = FetchVersion(c, cfg_);
    if (!v) return {false, v.error()};
    if (base::IsBlank(v->Version)) return {false, base::New("controller returned an empty version")};
    return {true, {}};
  };
  return waitForReadiness(ctx, pid, {"API", limit, std::chrono::milliseconds(250)}, api_probe, isAlive,
                          paths_.MihomoLog);
}

Status Manager::waitForDNS(const Context& ctx, int pid, base::Clock::duration limit,
                           const std::string& probe_name) const {
  std::string listen = CoreDNSListen(cfg_);
  PreparedState expected;
  expected.PID = pid;
  expected.DNSAddr = listen.starts_with("0.0.0.0:") ? "*:" + listen.substr(8) : listen;
  Probe dns_probe = [expected, probe_name](const Context& c) -> std::pair<bool, Error> {
    // The sockets are checked against the expected pid and address first, and no query is sent
    // until that check passes.
    if (Status s = verifyPreparedDNSSockets(c, expected); !s) return {false, s.error()};
    // Both transports must answer within the same poll, sharing its 2s; a failure on either starts
    // over with the socket check.
    for (const char* transport : {"udp", "tcp"}) {
      if (Status s = queryPreparedDNS(c, transport, kCoreDNSQueryAddr, probe_name); !s) return {false, s.error()};
    }
    return {true, {}};
  };
  return waitForReadiness(ctx, pid, {"DNS", limit, std::chrono::seconds(2)}, dns_probe, isAlive, paths_.MihomoLog);
}

Status Manager::waitForTUN(const Context& ctx, int pid, base::Clock::duration limit) const {
  const std::string& log = paths_.MihomoLog;
  Probe tun_probe = [this, &log](const Context& c) -> std::pair<bool, Error> {
    Error not_ready;
    auto state = FetchTUNRuntimeState(c, cfg_);
    if (state && state->Enabled) {
      // Starts out as success, so with automatic routes off an enabled TUN device is enough to be
      // ready.
      Status routes;
      if (cfg_.Transparent.TUNAutoRoute) {
        routes = macosnetwork::VerifyMacTUNRoutes(c, state->Device, cfg_.Transparent.MacTUNIPv6Enabled());
      }
      if (routes) return {true, {}};
      not_ready = routes.error();
    } else if (!state) {
      not_ready = state.error();
    }
    // Read only after the live state has failed to show readiness, so a logged error cannot
    // overrule a working TUN. Once such a line exists, polling ends at once with done set, without
    // waiting for the limit.
    std::string detail = tunStartupError(log);
    if (!detail.empty()) {
      RouteLookup lookup = [](const Context& lc,
                              const std::string& addr) -> base::Result<std::pair<std::string, std::string>> {
        auto r = macosnetwork::LookupRoute(lc, addr);
        if (!r) return r.error();
        return std::pair<std::string, std::string>{r->Interface, r->Gateway};
      };
      return {true, base::Errorf("mihomo TUN failed to start: {}", enrichTUNRouteError(c, detail, lookup))};
    }
    // Reached without an error only when the controller answered and reported TUN as disabled.
    if (!not_ready) not_ready = base::New("runtime config still reports TUN disabled");
    return {false, not_ready};
  };
  return waitForReadiness(ctx, pid, {"TUN", limit, std::chrono::milliseconds(300)}, tun_probe, isAlive, log);
}

Status Manager::waitForIPv6PacketListener(const Context& ctx, int pid, base::Clock::duration limit) const {
  const std::string& log = paths_.MihomoLog;
  Probe listener_probe = [&log](const Context&) -> std::pair<bool, Error> {
    // A log that can't be read counts as empty, so the stage keeps polling.
    std::string text = base::ReadFile(log).value_or("");
    // Looked for before the failure marker, so a ready line anywhere in the log wins over a
    // listener error.
    if (text.find("Nimbrel packet listener ready:") != std::string::npos) return {true, {}};
    std::string failure = ipv6PacketStartupError(text);
    if (!failure.empty()) return {true, base::Errorf("mihomo IPv6 packet listener failed to start: {}", failure)};
    return {false, base::New("listener has not reported ready")};
  };
  return waitForReadiness(ctx, pid, {"IPv6 packet listener", limit, std::chrono::seconds(10)}, listener_probe,
                          isAlive, log);
}

Status Manager::Stop(int pid) const { return stopStartedProcess(pid); }

// Takes no context, so a core whose start was cancelled is still stopped. stopPID_ replaces the
// normal stop when it is set. The socket is cleaned up even if stopping failed, and both errors
// are reported together.
Status Manager::stopStartedProcess(int pid) const {
  Status stopped = stopPID_ ? stopPID_(pid, kStopGrace) : process::StopPID(pid, kStopGrace);
  Status socket = cleanupIPv6PacketSocket();
  return base::Join({stopped.error(), socket.error()});
}

Status Manager::cleanupIPv6PacketSocket() const {
  if (cfg_.Transparent.TUNIPv6 == "off") return {};
  const std::string& path = paths_.IPv6PacketSocket;
  struct stat st;
  // lstat looks at the path itself, so a symbolic link fails the socket test below and is not
  // removed. A missing path means there is nothing to do.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("refusing to remove non-socket IPv6 packet listener path {}", path);
  // The socket may vanish between the two calls, which is the wanted result and no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return {};
}

}  // namespace nimbrel::mihomo
