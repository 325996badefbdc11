// The Linux side of internal/base/platform.h.
#if defined(__linux__)

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/base/platform.h"

namespace nimbrel::base {

bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

bool MakeSocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0; }

int OpenSocket(int domain, int type, int protocol, bool nonblocking) {
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int AcceptConnection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

const int kSendNoSignal = MSG_NOSIGNAL;

short SpawnClosingInherited(posix_spawn_file_actions_t* actions) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return 0;
}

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

}  // namespace

// posix_spawn here returns before the exec has finished: the child's command line reads first as this
// process's own (it still runs in our memory), then as empty (the new program's arguments not yet laid
// out), and only then as its own. A child given exactly our arguments is taken as settled once they show.
void WaitForExecToShow(pid_t pid, const std::vector<std::string>& argv) {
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

Result<std::string> ExecutablePath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return New("find the running program: " + ec.message());
  return self.string();
}

std::optional<std::vector<uint8_t>> LinkLayerAddress(const sockaddr* addr) {
  if (!addr || addr->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(addr);
  return std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
}

}  // namespace nimbrel::base

#endif  // __linux__
