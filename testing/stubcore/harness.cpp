#include "testing/stubcore/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"

extern char** environ;

namespace nimbrel::stubcore {
namespace {

// Goes through a map so that a variable in extra replaces the inherited one instead of standing
// beside it.
std::vector<std::string> MergedEnv(const Env& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Starts args[0] as a path, with no search in PATH, and returns without waiting. The caller has to
// reap the pid.
base::Result<pid_t> Spawn(const std::vector<std::string>& args, const Env& env, const std::string& log_path,
                          bool append) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_path.c_str(), flags, 0640);
  // Must come after the open, so that stderr joins stdout in the log file.
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group keeps a Ctrl-C in the terminal from reaching the child. The empty signal
  // mask keeps it from inheriting a blocked SIGTERM, which Stop depends on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> envp;
  // These pointers lead into envs, which must stay unchanged until the spawn.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) return base::Errorf("start {}: {}", args[0], std::strerror(rc));
  return pid;
}

}  // namespace

std::string StubcoreBinary() { return NIMBREL_STUBCORE_BINARY; }

base::Result<std::string> StubcorePathDir(const std::string& parent) {
  std::string dir = base::JoinPath({parent, "stubcore-bin"});
  NIMBREL_TRY(base::MkdirAll(dir, 0755));
  std::string link = base::JoinPath({dir, "mihomo"});
  ::unlink(link.c_str());
  if (::symlink(StubcoreBinary().c_str(), link.c_str()) != 0) return base::PathError("symlink", link, errno);
  return dir;
}

base::Result<TestRun> RunConfigTest(const std::string& dir, const std::string& file, const Env& env) {
  std::string out_path = base::JoinPath({dir, ".stubcore-test.out"});
  pid_t pid = NIMBREL_TRY(Spawn({StubcoreBinary(), "-d", dir, "-t", "-f", file}, env, out_path, false));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  TestRun run;
  // -1 means that a signal ended the child.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = base::ReadFile(out_path).value_or("");
  ::unlink(out_path.c_str());
  return run;
}

base::Result<std::unique_ptr<StubcoreProcess>> StubcoreProcess::Start(const std::string& dir, const std::string& file,
                                                                      const std::string& log_path, const Env& env) {
  // Appends, so a restart on the same log path keeps the earlier output, which WaitForLog then
  // searches too.
  pid_t pid = NIMBREL_TRY(Spawn({StubcoreBinary(), "-d", dir, "-f", file}, env, log_path, true));
  return std::unique_ptr<StubcoreProcess>(new StubcoreProcess(pid, log_path));
}

StubcoreProcess::~StubcoreProcess() {
  // After the child is reaped its pid may belong to another process, which must not be killed.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string StubcoreProcess::Log() const { return base::ReadFile(log_path_).value_or(""); }

// Reaps the child if it has just exited and keeps its status for Stop.
bool StubcoreProcess::Alive() {
  if (reaped_) return false;
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

base::Result<std::string> StubcoreProcess::WaitForLog(std::string_view needle, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string log = Log();
    size_t at = log.find(needle);
    if (at != std::string::npos) {
      size_t start = at + needle.size();
      size_t end = log.find_first_of("\"\n", start);
      return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return base::Errorf("stand-in core exited; log:\n{}", log);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Errorf("no log line with {} in time; log:\n{}", base::Quote(needle), log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Asks with SIGTERM, polls for the grace period and then kills. The result is the raw wait status,
// to be read with WIFEXITED and its like. A further call returns the stored status.
int StubcoreProcess::Stop(std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

}  // namespace nimbrel::stubcore
