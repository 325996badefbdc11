#include "internal/process/spawn.h"

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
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

// What a /proc file holds now, up to `limit` bytes; nullopt when it cannot be read (the process is gone).
std::optional<std::string> ProcText(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(limit, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), limit);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

// Whether the child has ended (a zombie's command line stays empty for good).
bool Ended(pid_t pid) {
  auto stat = ProcText("/proc/" + std::to_string(pid) + "/stat", 512);
  if (!stat || stat->empty()) return true;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

// The child's command line reads first as this process's own (the child still runs in our memory
// until its exec has replaced it), then as empty (the new program's arguments not yet laid out), and
// only then as its own. A child given exactly our arguments is taken as settled once they show.
void WaitForArguments(pid_t pid, const std::vector<std::string>& argv) {
  std::string expected;
  for (const auto& a : argv) expected.append(a).push_back('\0');
  const std::string ours = ProcText("/proc/self/cmdline", 1 << 16).value_or("");
  // Enough to tell the child's from ours and from what it was given.
  const size_t limit = std::max(expected.size(), ours.size()) + 1;
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < give_up) {
    auto now = ProcText(path, limit);
    if (!now) return;
    if (!now->empty() && (*now != ours || expected == ours)) return;
    if (Ended(pid)) return;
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
  if (req.settle_identity) WaitForArguments(pid, req.argv);
  return pid;
}

}  // namespace nimbrel::process::detail
