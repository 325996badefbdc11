#include "internal/process/spawn.h"

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace nimbrel::process::detail {

std::string ErrnoText(int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  auto key_of = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      if (key_of(x) == key_of(kv)) replaced = true;
    }
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {
std::atomic<uint64_t> spawned{0};
}  // namespace

uint64_t SpawnedCount() { return spawned.load(std::memory_order_relaxed); }

namespace {

// Bytes a /proc file of the child holds now; -1 when it cannot be read (the child is gone).
ssize_t ProcBytes(const std::string& path, char* buf, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n;
}

// Whether the child has ended (a zombie's command line stays empty for good).
bool Ended(pid_t pid) {
  char stat[512];
  ssize_t n = ProcBytes("/proc/" + std::to_string(pid) + "/stat", stat, sizeof stat - 1);
  if (n <= 0) return true;
  std::string_view text(stat, static_cast<size_t>(n));
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state == 'Z' || state == 'X';
}

void WaitForArguments(pid_t pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char byte;
  while (ProcBytes(cmdline, &byte, 1) == 0 && !Ended(pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnRequest& req) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (req.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, req.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (req.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, req.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A child service must not keep the parent's sockets, locks or log files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (req.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = MergedEnvironment(req.extra_env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, req.path.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc == 0) spawned.fetch_add(1, std::memory_order_relaxed);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::New(fmt::format("fork/exec {}: {}", req.path, ErrnoText(rc)));
  if (req.settle_identity) WaitForArguments(pid);
  return pid;
}

}  // namespace nimbrel::process::detail
