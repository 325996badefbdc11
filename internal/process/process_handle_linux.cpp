// The Linux side of process_handle.h: pidfds, and the ps line read from /proc.
#if defined(__linux__)

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/process/process_handle.h"

namespace nimbrel::process::detail {

namespace {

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

}  // namespace

// Called through syscall(2): glibc 2.36's <sys/pidfd.h> misses the C linkage for C++ callers.
int OpenProcessHandle(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int SignalProcessHandle(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

bool ExitedUncollected(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!stat) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

std::optional<std::string> ProcIdentityText(int pid) {
  auto text = ProcIdentity(pid);
  if (!text) return std::nullopt;
  return JoinFields(*text);
}

}  // namespace nimbrel::process::detail

#endif  // __linux__
