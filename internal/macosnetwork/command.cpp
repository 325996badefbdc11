/*
 * Runs a program to its end, feeding it input and collecting its output until it exits or the
 * context ends. ExecCombined does the work: it spawns the child, moves data both ways in one poll
 * loop, then reaps it and turns its status into a cause. `run` and `scQuery` put the time limit on
 * top and word the failures. The replaceable variables at the end start out pointing at these
 * defaults.
 */
#include "internal/macosnetwork/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/platform.h"
#include "internal/base/text.h"

extern char** environ;

namespace nimbrel::macosnetwork {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns one descriptor. Close may be called early and again by the destructor, because it resets
// the number to -1. Don't copy one: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};


std::string ExitCause(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // These two texts are fixed because the wording of strsignal differs between systems. Other
    // signals use it with the first letter lowered, so "Hangup" becomes "signal: hangup".
    if (sig == SIGKILL) return "signal: killed";
    if (sig == SIGTERM) return "signal: terminated";
    std::string name = strsignal(sig);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

}  // namespace

// Adds no quotes, so the result is for reading and cannot be split back into arguments. An empty
// list gives an empty string.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

ExecResult ExecCombined(const base::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, std::string_view input) {
  ExecResult res;
  // A context that has already ended starts no child at all.
  if (base::Error e = ctx.Err()) {
    res.cause = e;
    return res;
  }
  // Every descriptor is close-on-exec from its making. Made first and marked after, another thread's
  // child spawned in between kept the write end of this child's standard input: a child reading to
  // its end (scutil) then waited for the other one to exit, and two such children waited for each
  // other until both were killed at the time limit.
  int out_pipe[2];
  if (!base::MakePipe(out_pipe)) {
    res.cause = base::SyscallError("pipe", errno);
    return res;
  }
  // Ownership is taken at once, so each return below closes both ends.
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  // A socket pair for standard input, so a child that exits without reading cannot raise SIGPIPE here.
  int in_pair[2];
  if (!base::MakeSocketPair(in_pair)) {
    res.cause = base::SyscallError("socketpair", errno);
    return res;
  }
  Fd in_w{in_pair[0]}, in_r{in_pair[1]};
#if defined(__APPLE__)
  int one = 1;
  ::setsockopt(in_w.fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose the close-on-exec mark, which is how these three survive into the
  // program. Sharing one pipe for 1 and 2 keeps the output in the order it was written.
  posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 2);
  // Only 0, 1 and 2 reach the child, whatever another part of the process left open.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (short flags = base::SpawnClosingInherited(&fa)) posix_spawnattr_setflags(&attr, flags);
  // The pointers refer to the strings of `program` and `args`, which must stay unchanged until
  // posix_spawn returns. The list has to end in a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, and does not search PATH. On failure
  // there is no child to reap.
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::string why = std::strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    res.cause = base::WithPayload(fmt::format("fork/exec {}: {}", program, why), base::Errno{rc});
    return res;
  }
  // The parent must drop the child's ends. With its own write end open, the read below would never
  // see the end of the output; with `in_r` open, sending to a child that has exited would not
  // fail.
  out_w.Close();
  in_r.Close();
  ::fcntl(out_r.fd, F_SETFL, O_NONBLOCK);
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  // With nothing to send, the child sees the end of its input straight away.
  if (input.empty()) in_w.Close();

  bool killed = false;
  Clock::time_point drain_until{};
  // The drain time is set on the first call only; otherwise each pass of the loop would push it
  // back and the wait would not end.
  auto kill_once = [&] {
    if (!killed) {
      ::kill(pid, SIGKILL);
      // A grandchild may still hold the output pipe open; read what is there, then stop waiting.
      drain_until = Clock::now() + 200ms;
    }
    killed = true;
  };
  char buf[8192];
  while (out_r.fd >= 0) {
    if (ctx.Done()) kill_once();
    // The pipe may still be open here, so the loop cannot rely on reaching the end of the output
    // once the child is killed.
    if (killed && Clock::now() >= drain_until) break;
    pollfd fds[2];
    int n = 0;
    fds[n++] = {out_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(50ms));
    // At least 1 ms, since a remainder such as 400 µs is cut to 0 and would make the loop spin.
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::max<int64_t>(wait.count(), 1)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    // A hang-up is read as well, because data may still be waiting in the pipe; the end is reached
    // only when read returns 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out_r.fd, buf, sizeof buf);
      if (r > 0) {
        res.output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.Close();
      }
    }
    // `n` tells whether the second entry was filled in this round.
    if (n > 1 && (fds[1].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t w = ::send(in_w.fd, input.data(), input.size(), base::kSendNoSignal);
      if (w > 0) {
        // A send may take only part of the input, and the rest goes in later rounds. Closing after
        // the last byte is what tells the child that its input is over.
        input.remove_prefix(static_cast<size_t>(w));
        if (input.empty()) in_w.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // A child that stops reading is no failure in itself; its exit status decides.
        in_w.Close();
      }
    }
  }
  // A child may close its output while it still reads, so its input must end before the wait.
  in_w.Close();
  int status = 0;
  for (;;) {
    // Polls instead of blocking, so that a child that closed its output but keeps running can
    // still be killed when the context ends.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.cause = base::SyscallError("wait", errno);
      return res;
    }
    if (ctx.Done()) kill_once();
    ::usleep(2000);
  }
  // The status decides, not the context: a child that exits with 0 just as the time runs out still
  // counts as a success.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) res.cause = base::New(ExitCause(status));
  return res;
}

base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  // The limit only shortens the time; an earlier deadline of the caller still applies.
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  ExecResult r = ExecCombined(limited, program, args, {});
  cancel();
  if (r.cause) {
    return base::WrapWithMessage(r.cause, fmt::format("{} {}: {}: {}", program, JoinArgs(args), r.cause.Message(),
                                                      base::TrimSpace(r.output)));
  }
  return std::move(r.output);
}

base::Result<std::string> scQuery(const base::Context& ctx, const std::string& query) {
  auto [limited, cancel] = base::WithTimeout(ctx, kCommandLimit);
  // The closing "quit" ends the scutil session, so "show X" is sent as "show X", a line break and
  // "quit".
  ExecResult r = ExecCombined(limited, kScutil, {}, query + "\nquit\n");
  cancel();
  if (r.cause) {
    return base::WrapWithMessage(
        r.cause, fmt::format("read SystemConfiguration: {}: {}", r.cause.Message(), base::TrimSpace(r.output)));
  }
  return std::move(r.output);
}

InterfaceTable SystemInterfaceTable() {
  return {
      [](std::string_view name) { return base::InterfaceByName(name); },
      [](const base::NetInterface& iface) { return base::InterfaceAddrs(iface); },
  };
}

RunFunc runCommand = run;
SCQueryFunc runSCQuery = scQuery;
InterfaceTable interfaceTable = SystemInterfaceTable();

}  // namespace nimbrel::macosnetwork
