#include "internal/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/process/process_handle.h"
#include "internal/process/spawn.h"

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;


// A handle on one particular process. On Linux it is a pidfd, so signals reach the process that
// was alive when the handle was made, or nobody; elsewhere it falls back to the bare id.
class Pinned {
 public:
  explicit Pinned(int pid) : pid_(pid) {
    fd_ = detail::OpenProcessHandle(pid);
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
  }
  ~Pinned() {
    if (fd_ >= 0) ::close(fd_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  // 0 or the errno of the failed send; ESRCH means the process has finished.
  int Signal(int sig) {
    if (gone_) return ESRCH;
    if (fd_ >= 0) return detail::SignalProcessHandle(fd_, sig) == 0 ? 0 : errno;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
  }

  bool Alive() {
    if (gone_) return false;
    if (fd_ >= 0) {
      // The handle turns readable when the process exits, zombie or not.
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
    return IsAlive(pid_);
  }

  // Returns once the process has exited or `limit` has passed, whichever comes first; true when it
  // has exited. With a pidfd the exit itself wakes the wait; elsewhere it is looked for every 100 ms.
  bool WaitExit(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (Alive()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      if (fd_ >= 0) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
        continue;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, left));
    }
    if (fd_ >= 0) AwaitReaped();
    return true;
  }

  bool gone() const { return gone_; }

 private:
  // The handle tells the exit itself, a moment before the parent reaps the zombie, and where a
  // zombie cannot be told from a live process (IsAlive) the id still answers as alive until then. A
  // stop that returns must leave no such moment behind it, so it waits for the reaping, briefly: a
  // parent that does not reap at all leaves the zombie to a later look.
  void AwaitReaped() const {
    auto until = Clock::now() + 200ms;
    while (IsAlive(pid_) && Clock::now() < until) std::this_thread::sleep_for(500us);
  }

  int pid_;
  int fd_ = -1;
  bool gone_ = false;
};

// Whether the pinned process may still be signalled. A recorded fingerprint is read again right
// before every signal: without a pidfd it is the only guard against a recycled id, and even with
// one the pinned process may have exec'd into another program since the last look.
Result<bool> StillOurs(int pid, std::string_view fingerprint) {
  if (fingerprint.empty()) return true;
  return MatchesFingerprint(pid, fingerprint);
}

// An empty `fingerprint` signals the pinned process unchecked; only our own fresh children get that.
Status StopPinned(int pid, Pinned& target, Clock::duration grace, std::string_view fingerprint) {
  if (!target.Alive()) return {};
  if (!NIMBREL_TRY(StillOurs(pid, fingerprint))) return {};
  if (int e = target.Signal(SIGTERM); e != 0 && e != ESRCH) {
    return base::New(detail::ErrnoText(e));
  }
  if (target.WaitExit(grace)) return {};
  if (!NIMBREL_TRY(StillOurs(pid, fingerprint))) return {};
  if (int e = target.Signal(SIGKILL); e != 0 && e != ESRCH) {
    return base::Errorf("force stop pid {}: {}", pid, detail::ErrnoText(e));
  }
  return {};
}



}  // namespace

namespace detail {

std::string JoinFields(const std::string& text) {
  std::istringstream fields(text);
  std::string joined, field;
  while (fields >> field) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  return joined;
}

}  // namespace detail

Result<int> StartDetachedWithLog(const std::string& log_path, std::string_view name,
                                 const std::vector<std::string>& args) {
  int log = NIMBREL_TRY(base::OpenNoFollow(log_path, O_WRONLY | O_APPEND | O_CREAT, 0644));
  auto path = LookPath(name);
  if (!path.ok()) {
    ::close(log);
    return path.error();
  }
  detail::SpawnRequest req;
  req.path = *path;
  req.argv.emplace_back(name);
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.stdout_fd = log;
  req.stderr_fd = log;
  req.new_process_group = true;
  // Callers record the child's fingerprint as soon as this returns.
  req.settle_identity = true;
  auto pid = detail::Spawn(req);
  ::close(log);
  if (!pid.ok()) return pid.error();
  pid_t child = *pid;
  std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int>(child);
}

bool IsAlive(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // An exited process keeps its id until its parent collects it; a gateway child started by an
  // earlier command has been adopted by whichever process adopts orphans, which collects it at its
  // own pace. It is gone all the same.
  if (detail::ExitedUncollected(pid)) return false;
  // Collected between the two looks, its state can no longer be read: the id answers no more.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<std::string> Fingerprint(int pid) {
  if (pid <= 0) return std::string();
  if (auto text = detail::ProcIdentityText(pid)) return base::Sha256Hex(*text);
  std::string out;
  Exec exec{"/bin/ps", {"-ww", "-p", std::to_string(pid), "-o", "lstart=", "-o", "command="},
            {"LC_ALL=C"}, &out, nullptr};
  Status s = RunExec(base::Background(), exec);
  if (!s.ok()) {
    if (IsAlive(pid)) return base::Wrap(s.error(), fmt::format("inspect pid {} identity", pid));
    return std::string();
  }
  std::string joined = detail::JoinFields(out);
  if (joined.empty()) {
    if (IsAlive(pid)) return base::Errorf("inspect pid {} identity: empty output", pid);
    return std::string();
  }
  return base::Sha256Hex(joined);
}

Result<bool> MatchesFingerprint(int pid, std::string_view expected) {
  if (base::TrimSpace(expected).empty()) return IsAlive(pid);
  std::string current = NIMBREL_TRY(Fingerprint(pid));
  return !current.empty() && current == expected;
}

Status StopPID(int pid, Clock::duration grace) {
  if (pid <= 0 || !IsAlive(pid)) return {};
  Pinned target(pid);
  return StopPinned(pid, target, grace, {});
}

Status StopPIDMatching(int pid, std::string_view fingerprint, Clock::duration grace) {
  if (pid <= 0) return {};
  // Without a fingerprint nothing says which process the id stood for: a failed lookup at start or
  // an edited record must not turn into "stop whatever runs under that id now".
  if (base::TrimSpace(fingerprint).empty()) {
    return base::Errorf("pid {} has no recorded process fingerprint; not signalling it", pid);
  }
  if (!IsAlive(pid)) return {};
  // Pin first, check second: if the check passes, the pinned process is the one that matched (or
  // it has already exited, and the signals reach nobody).
  Pinned target(pid);
  if (target.gone()) return {};
  return StopPinned(pid, target, grace, fingerprint);
}

Status RequireAlive(int pid, Clock::duration window) {
  if (pid <= 0) return {};
  auto deadline = Clock::now() + window;
  while (Clock::now() < deadline) {
    if (!IsAlive(pid)) return base::Errorf("pid {} exited during startup", pid);
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, deadline - Clock::now()));
  }
  if (!IsAlive(pid)) return base::Errorf("pid {} exited during startup", pid);
  return {};
}

Status RequireAliveOrReady(int pid, Clock::duration window, const std::function<bool()>& ready) {
  if (pid <= 0) return {};
  Pinned target(pid);
  auto deadline = Clock::now() + window;
  while (Clock::now() < deadline) {
    if (!target.Alive() || !IsAlive(pid)) return base::Errorf("pid {} exited during startup", pid);
    if (ready() && target.Alive()) return {};
    target.WaitExit(std::min<Clock::duration>(5ms, deadline - Clock::now()));
  }
  if (!target.Alive() || !IsAlive(pid)) return base::Errorf("pid {} exited during startup", pid);
  return {};
}

}  // namespace nimbrel::process
