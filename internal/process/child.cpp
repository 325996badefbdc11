#include "internal/process/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/process/spawn.h"

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;

#ifdef __linux__
// Called through syscall(2): glibc 2.36's <sys/pidfd.h> misses the C linkage for C++ callers.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
#endif

// A handle on one particular process. On Linux it is a pidfd, so signals reach the process that
// was alive when the handle was made, or nobody; elsewhere it falls back to the bare id.
class Pinned {
 public:
  explicit Pinned(int pid) : pid_(pid) {
#ifdef __linux__
    fd_ = PidfdOpen(pid);
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
#endif
  }
  ~Pinned() {
    if (fd_ >= 0) ::close(fd_);
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  // 0 or the errno of the failed send; ESRCH means the process has finished.
  int Signal(int sig) {
    if (gone_) return ESRCH;
#ifdef __linux__
    if (fd_ >= 0) return PidfdSendSignal(fd_, sig) == 0 ? 0 : errno;
#endif
    return ::kill(pid_, sig) == 0 ? 0 : errno;
  }

  bool Alive() {
    if (gone_) return false;
#ifdef __linux__
    if (fd_ >= 0) {
      // The pidfd turns readable when the process exits, zombie or not.
      pollfd p{fd_, POLLIN, 0};
      return ::poll(&p, 1, 0) == 0;
    }
#endif
    return IsAlive(pid_);
  }

  // Returns once the process has exited or `limit` has passed, whichever comes first; true when it
  // has exited. With a pidfd the exit itself wakes the wait; elsewhere it is looked for every 100 ms.
  bool WaitExit(Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (Alive()) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
#ifdef __linux__
      if (fd_ >= 0) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
        continue;
      }
#endif
      std::this_thread::sleep_for(std::min<Clock::duration>(100ms, left));
    }
    return true;
  }

  bool gone() const { return gone_; }

 private:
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

#ifdef __linux__
// The text "/bin/ps -ww -p PID -o lstart= -o command=" prints, read from /proc instead: ps reads
// every process of the system to report one, which costs tens of milliseconds on a busy machine.
// Only the common case is taken here (a live process whose command line is plain printable ASCII);
// for anything else (kernel threads, zombies, escaped characters, a thread id) nullopt sends the
// caller to ps itself, so the text never differs from what ps would have printed.
std::optional<std::string> ProcIdentity(int pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  auto status = base::ReadFile(dir + "/status", 1 << 16);
  if (!status) return std::nullopt;
  // ps -p names processes, never the threads that also appear under /proc.
  if (status->find("\nTgid:\t" + std::to_string(pid) + "\n") == std::string::npos) return std::nullopt;
  auto stat = base::ReadFile(dir + "/stat", 1 << 16);
  auto cmdline = base::ReadFile(dir + "/cmdline", 1 << 20);
  auto system = base::ReadFile("/proc/stat", 1 << 20);
  if (!stat || !cmdline || !system || cmdline->empty()) return std::nullopt;

  // Fields after the parenthesised name: state is the first, start time (in clock ticks after
  // boot) the twentieth.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream after(stat->substr(close + 1));
  std::string state;
  unsigned long long ignored = 0, ticks = 0;
  after >> state;
  for (int i = 0; i < 18; ++i) after >> ignored;
  after >> ticks;
  if (!after || state == "Z" || state == "X") return std::nullopt;
  size_t bt = system->find("\nbtime ");
  if (bt == std::string::npos) return std::nullopt;
  long long boot = std::strtoll(system->c_str() + bt + 7, nullptr, 10);
  long hz = ::sysconf(_SC_CLK_TCK);
  if (boot <= 0 || hz <= 0) return std::nullopt;

  std::string command;
  for (char c : *cmdline) {
    if (c == '\0') {
      command += ' ';
    } else if (c < 0x20 || c > 0x7e) {
      return std::nullopt;
    } else {
      command += c;
    }
  }
  // ps prints the start time as ctime(3) does, in local time, with C-locale names.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t started = static_cast<time_t>(boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hz)));
  struct tm tm {};
  if (!::localtime_r(&started, &tm)) return std::nullopt;
  return fmt::format("{} {} {:2} {:02}:{:02}:{:02} {} {}", kDays[tm.tm_wday], kMonths[tm.tm_mon], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900, command);
}
#endif

// The fields of the process lister's line joined by single blanks: the text a fingerprint hashes.
std::string JoinFields(const std::string& text) {
  std::istringstream fields(text);
  std::string joined, field;
  while (fields >> field) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  return joined;
}

}  // namespace

#ifdef __linux__
namespace detail {
std::optional<std::string> ProcIdentityText(int pid) {
  auto text = ProcIdentity(pid);
  if (!text) return std::nullopt;
  return JoinFields(*text);
}
}  // namespace detail
#endif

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
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

Result<std::string> Fingerprint(int pid) {
  if (pid <= 0) return std::string();
#ifdef __linux__
  if (auto text = detail::ProcIdentityText(pid)) return base::Sha256Hex(*text);
#endif
  std::string out;
  Exec exec{"/bin/ps", {"-ww", "-p", std::to_string(pid), "-o", "lstart=", "-o", "command="},
            {"LC_ALL=C"}, &out, nullptr};
  Status s = RunExec(base::Background(), exec);
  if (!s.ok()) {
    if (IsAlive(pid)) return base::Wrap(s.error(), fmt::format("inspect pid {} identity", pid));
    return std::string();
  }
  std::string joined = JoinFields(out);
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
