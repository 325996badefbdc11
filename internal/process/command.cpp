/*
 * Runs a program to its end, gathers what it writes into the caller's strings and turns its end
 * into a Status. RunExec does the work: it resolves the name through LookPath, spawns the child on
 * pipes, then loops in the calling thread over draining, watching the context and collecting the
 * child. The wrappers below it build an Exec and a context with a time limit, and replace the
 * plain "signal: killed" of a timed-out run with a message that names the command. RunExec must
 * have returned before they read the context or the buffers.
 */
#include "internal/process/command.h"

#include "internal/base/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/spawn.h"

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;

// Error of a missing or unusable executable, as exec.Error prints it.
Error ExecError(std::string_view name, std::string_view why) {
  return base::New(fmt::format("exec: {}: {}", base::Quote(name), why));
}

// "" when `path` is an executable regular file, else the reason.
std::string ExecutableProblem(const std::string& path, bool* missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *missing = errno == ENOENT;
    return base::PathError("stat", path, errno).Message();
  }
  *missing = false;
  // Directories usually carry execute bits too, so the mode test alone would accept them.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return "permission denied";
  return "";
}

// Keeps the code or signal as an ExitStatus payload beside the text, so callers need not parse the
// message. A child that ends with exit(3) gives code 3 and "exit status 3"; one ended by SIGKILL
// gives "signal: killed", the first letter of the system's "Killed" being lowered.
Error ExitFailure(int status, std::string stderr_text) {
  ExitStatus es;
  es.stderr_text = std::move(stderr_text);
  std::string text;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    text = fmt::format("exit status {}", es.code);
  } else if (WIFSIGNALED(status)) {
    es.signal = WTERMSIG(status);
    const char* s = ::strsignal(es.signal);
    std::string name = s ? s : fmt::format("signal {}", es.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    text = "signal: " + name;
  } else {
    text = fmt::format("wait status {}", status);
  }
  return base::WithPayload(std::move(text), std::move(es));
}

// An end holds -1 once closed, which makes closing it twice harmless. There is no destructor, so
// every way out of RunExec has to close what it opened. The sink belongs to the caller.
struct Pipe {
  int read = -1;
  int write = -1;
  std::string* sink = nullptr;
  size_t limit = 0;  // 0: none
  bool exceeded = false;
  bool open() const { return read >= 0; }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Only the read end is made non-blocking: Drain reads until the pipe is empty and would otherwise
// hang there while the child is silent.
Status MakePipe(Pipe& p, std::string* sink) {
  int fds[2];
  if (!base::MakePipe(fds)) return base::New("pipe: " + detail::ErrnoText(errno));
  p.read = fds[0];
  p.write = fds[1];
  p.sink = sink;
  ::fcntl(p.read, F_SETFL, O_NONBLOCK);
  return {};
}

// Reads what is available; closes the pipe at end of file.
void Drain(Pipe& p) {
  char buf[8192];
  while (p.open()) {
    ssize_t n = ::read(p.read, buf, sizeof buf);
    if (n > 0) {
      size_t take = static_cast<size_t>(n);
      // Takes one byte beyond the limit, which tells an overflow from output that fits exactly.
      // With a limit of 10, 8 bytes held and 5 read, 3 are kept, and the size of 11 marks the pipe
      // exceeded. Bytes in the sink beforehand count too, and must not be more than the limit.
      if (p.limit > 0) take = std::min(take, p.limit + 1 - p.sink->size());
      p.sink->append(buf, take);
      if (p.limit > 0 && p.sink->size() > p.limit) {
        // Nothing more is wanted; the caller kills the writer.
        p.exceeded = true;
        p.CloseRead();
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now, but a writer still holds the other end, so the pipe stays open for the next
    // pass.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    p.CloseRead();
  }
}

}  // namespace

const Error& ErrOutputLimit() {
  static const Error e = base::New("output limit exceeded");
  return e;
}

// Joins with blanks and quotes nothing, so {"a b"} and {"a", "b"} look alike: fit for messages,
// not for a shell.
std::string CommandLine(std::string_view name, const std::vector<std::string>& args) {
  std::string out(name);
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

Result<std::string> LookPath(std::string_view name) {
  bool missing = false;
  // A name with a slash is a path already and is never searched for in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    std::string why = ExecutableProblem(path, &missing);
    if (why.empty()) return path;
    return ExecError(name, why);
  }
  if (name.empty()) return ExecError(name, "executable file not found in $PATH");
  const char* env = std::getenv("PATH");
  // An unset PATH acts as one empty entry, which is skipped, so the search ends in "not found". In
  // "/usr/bin::bin" only the first entry is tried. A candidate that cannot be run does not end the
  // search.
  std::string_view rest = env ? env : "";
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // A relative entry would make the program depend on the working folder; os/exec refuses it too.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = base::JoinPath({dir, name});
      if (ExecutableProblem(candidate, &missing).empty()) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return ExecError(name, "executable file not found in $PATH");
}

Status RunExec(const Context& ctx, const Exec& exec) {
  std::string path = NIMBREL_TRY(LookPath(exec.name));
  if (Error e = ctx.Err()) return e;

  Pipe out, err;
  std::string stderr_for_exit;
  // Without a buffer from the caller, stderr is still collected, to travel in the ExitStatus of a
  // failure.
  std::string* stderr_sink = exec.stderr_buffer ? exec.stderr_buffer : &stderr_for_exit;
  if (exec.stdout_buffer) {
    NIMBREL_TRY(MakePipe(out, exec.stdout_buffer));
    out.limit = exec.stdout_limit;
  }
  // One buffer for both streams means one pipe, which keeps the order in which the child wrote;
  // the stdout limit then covers both together.
  bool shared = exec.stderr_buffer && exec.stderr_buffer == exec.stdout_buffer;
  if (!shared) {
    if (Status s = MakePipe(err, stderr_sink); !s.ok()) {
      out.CloseRead();
      out.CloseWrite();
      return s;
    }
  }

  detail::SpawnRequest req;
  req.path = path;
  req.argv.emplace_back(exec.name);
  req.argv.insert(req.argv.end(), exec.args.begin(), exec.args.end());
  req.extra_env = exec.extra_env;
  req.stdout_fd = out.write;
  req.stderr_fd = shared ? out.write : err.write;
  auto pid = detail::Spawn(req);
  // The parent's copies of the write ends must go, or the reads would never see end of file.
  out.CloseWrite();
  err.CloseWrite();
  if (!pid.ok()) {
    out.CloseRead();
    err.CloseRead();
    return pid.error();
  }

  bool killed = false;
  bool reaped = false;
  int status = 0;
  Clock::time_point reaped_at;
  while (true) {
    // After the child is collected its id may belong to another process, so no signal is sent once
    // `reaped` is set.
    if (!killed && !reaped && ctx.Done()) {
      ::kill(*pid, SIGKILL);
      killed = true;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out.open()) fds[n++] = {out.read, POLLIN, 0};
    if (err.open()) fds[n++] = {err.read, POLLIN, 0};
    if (n > 0) {
      ::poll(fds, n, 10);
    } else if (!reaped) {
      std::this_thread::sleep_for(5ms);
    }
    Drain(out);
    Drain(err);
    if (out.exceeded && !killed && !reaped) {
      ::kill(*pid, SIGKILL);
      killed = true;
    }
    if (!reaped) {
      // The wait must not block, since a child stuck on a full pipe needs the next Drain to
      // finish. ECHILD means there is nothing left to collect; without that case the loop would
      // not end. Output written between the last Drain and the exit is picked up on the following
      // pass.
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r == *pid || (r < 0 && errno == ECHILD)) {
        reaped = true;
        reaped_at = Clock::now();
      }
    }
    // Once the program has exited its output is in the pipes; a descendant that keeps them open
    // gets a moment, not the power to hold the caller.
    if (reaped && ((!out.open() && !err.open()) || Clock::now() - reaped_at > 200ms)) break;
  }
  out.CloseRead();
  err.CloseRead();

  // Comes before the exit status, which would only show the kill that the overflow caused.
  if (out.exceeded) return ErrOutputLimit();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return ExitFailure(status, exec.stderr_buffer ? std::string() : stderr_for_exit);
}

Result<std::string> Output(std::string_view name, const std::vector<std::string>& args) {
  return OutputTimeout(kDefaultLimit, name, args);
}

Result<std::string> OutputTimeout(Clock::duration limit, std::string_view name,
                                  const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  std::string out;
  Exec exec{std::string(name), args, {}, &out, nullptr};
  Status s = RunExec(ctx, exec);
  // Read before cancel(), which ends the context itself. A deadline that has passed by now wins
  // even over a successful run, and the output is dropped.
  bool timed_out = base::Is(ctx.Err(), base::DeadlineExceeded());
  cancel();
  if (timed_out) {
    return base::Errorf("{} timed out after {}", CommandLine(name, args),
                        base::FormatDuration(limit));
  }
  if (!s.ok()) return s.error();
  return out;
}

Status Run(std::string_view name, const std::vector<std::string>& args) {
  return RunTimeout(kDefaultLimit, name, args);
}

Status RunTimeout(Clock::duration limit, std::string_view name, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  std::string errbuf;
  Exec exec{std::string(name), args, {}, nullptr, &errbuf};
  Status s = RunExec(ctx, exec);
  bool timed_out = base::Is(ctx.Err(), base::DeadlineExceeded());
  cancel();
  if (timed_out) {
    return base::Errorf("{} timed out after {}", CommandLine(name, args),
                        base::FormatDuration(limit));
  }
  if (s.ok()) return s;
  // Anything written counts, even white space alone: the message then ends in ": ".
  if (errbuf.empty()) return s;
  std::string_view trimmed = base::TrimSpace(errbuf);
  const ExitStatus* es = s.error().Payload<ExitStatus>();
  Error failure = s.error();
  // RunExec leaves stderr_text empty when the caller supplies the buffer, so it is filled in here,
  // untrimmed. Only the message is trimmed: "exit status 1" with "no such\n" becomes "exit status
  // 1: no such".
  if (es) {
    ExitStatus with_stderr = *es;
    with_stderr.stderr_text = errbuf;
    failure = base::WithPayload(s.error().Message(), std::move(with_stderr));
  }
  return base::WrapWithMessage(failure, fmt::format("{}: {}", s.error().Message(), trimmed));
}

Status RunBufferedContext(const Context& parent, Clock::duration limit, std::string* buffer,
                          std::string_view name, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  Exec exec{std::string(name), args, {}, buffer, buffer};
  Status s = RunExec(ctx, exec);
  bool timed_out = base::Is(ctx.Err(), base::DeadlineExceeded());
  cancel();
  // The parent is asked first, so that its own end is not reported as this call's limit running
  // out. It also overrides a run that succeeded; what was read by then stays in `buffer`.
  if (Error perr = parent.Err()) {
    return base::WrapWithMessage(perr, fmt::format("{}: {}", CommandLine(name, args), perr.Message()));
  }
  if (timed_out) {
    return base::Errorf("{} timed out after {}", CommandLine(name, args),
                        base::FormatDuration(limit));
  }
  return s;
}

}  // namespace nimbrel::process
