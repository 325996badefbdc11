/*
 * Measures a process through /proc and puts a server under a bounded run of connections. RunStorm
 * opens them one after another on the calling thread through Connect, uses some for a quick
 * request and queues the rest as idle. AwaitSettled then rereads the figures until Within accepts
 * them against an earlier reading or time runs out.
 */
#include "testing/soak/soak.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

namespace nimbrel::soak {

namespace {

std::string procDir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

void closeAll(std::deque<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

base::Result<ProcessFigures> ReadProcessFigures(pid_t pid) {
  std::string dir = procDir(pid);
  ProcessFigures f;
  {
    std::ifstream maps(dir + "/maps");
    if (!maps) return base::Errorf("read {}/maps: {}", dir, std::strerror(errno));
    std::string line;
    while (std::getline(maps, line)) ++f.maps;
  }
  // Counting task entries rather than trusting "Threads:" keeps this right for any pid we may read.
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (!tasks) return base::Errorf("read {}/task: {}", dir, std::strerror(errno));
  while (dirent* e = ::readdir(tasks))
    if (e->d_name[0] != '.') ++f.threads;
  ::closedir(tasks);
  std::ifstream status(dir + "/status");
  std::string line;
  bool rss = false;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // Skips the six characters of "VmRSS:" and converts from kB: "VmRSS: 2048 kB" gives 2097152
      // bytes.
      f.rssBytes = std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
      rss = true;
      break;
    }
  }
  // An error rather than 0 bytes, because a zero would pass any margin.
  if (!rss) return base::Errorf("read {}/status: no VmRSS line", dir);
  return f;
}

// Only growth counts, and the limit itself still passes: with a baseline of 4 threads and a margin
// of 2, 6 is accepted and 7 is not. Figures below the baseline always pass.
bool Within(const ProcessFigures& now, const ProcessFigures& baseline, const Margin& margin) {
  return now.maps <= baseline.maps + margin.maps && now.threads <= baseline.threads + margin.threads &&
         now.rssBytes <= baseline.rssBytes + margin.rssBytes;
}

base::Result<ProcessFigures> AwaitSettled(pid_t pid, const ProcessFigures& baseline, const Margin& margin,
                                          std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto f = ReadProcessFigures(pid);
    // Reads at least once, even with no budget. A failed read ends the wait at once, and figures
    // returned at the deadline may still be outside the margin, so the caller must check them.
    if (!f || Within(*f, baseline, margin) || std::chrono::steady_clock::now() >= deadline) return f;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

int connectTo(int family, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    // Keeps connect's error for the caller, since close may change errno.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

int Connect(const Endpoint& endpoint) {
  if (!endpoint.unixPath.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero, which the zeroed struct supplies. On Linux sun_path
    // has 108 bytes, so a path of 107 fits and one of 108 is refused.
    if (endpoint.unixPath.size() >= sizeof(addr.sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(addr.sun_path, endpoint.unixPath.data(), endpoint.unixPath.size());
    return connectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(endpoint.tcpPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connectTo(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
}

StormReport RunStorm(const StormPlan& plan) {
  StormReport r;
  std::deque<int> idle;
  auto deadline = std::chrono::steady_clock::now() + plan.budget;
  for (int i = 0; i < plan.connections; ++i) {
    // Checked only between connections, so a connect or request already under way can run past the
    // budget.
    if (std::chrono::steady_clock::now() >= deadline) {
      r.budgetExhausted = true;
      break;
    }
    int fd = Connect(plan.endpoint);
    if (fd < 0) {
      ++r.connectFailed;
      continue;
    }
    ++r.opened;
    // With quickEvery 2, connections 0, 2, 4 and so on are quick. A failed connect still uses up
    // its index, and without a callback every connection counts as idle.
    bool quick = plan.quickEvery > 0 && plan.quick && i % plan.quickEvery == 0;
    if (quick) {
      timeval tv{};
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A timeout of
      // 0 would mean waiting without limit.
      tv.tv_sec = plan.ioTimeout.count() / 1000;
      tv.tv_usec = (plan.ioTimeout.count() % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      if (plan.quick(fd))
        ++r.quickOk;
      else
        ++r.quickFailed;
      ::close(fd);
      continue;
    }
    if (plan.idleHeld <= 0) {
      ::close(fd);
      continue;
    }
    // Makes room before adding, so the queue never exceeds idleHeld: with 2 held, the third closes
    // the first.
    if (int(idle.size()) >= plan.idleHeld) {
      ::close(idle.front());
      idle.pop_front();
    }
    idle.push_back(fd);
    if (int(idle.size()) > r.idlePeak) r.idlePeak = int(idle.size());
  }
  closeAll(idle);
  return r;
}

bool LongRun() {
  const char* v = std::getenv("NIMBREL_SOAK_LONG");
  return v && *v && std::string_view(v) != "0";
}

int Scaled(int shortValue, int longValue) { return LongRun() ? longValue : shortValue; }

}  // namespace nimbrel::soak
