/*
 * Tests the soak helpers against real resources: this process's own figures, a live Unix socket
 * server and the environment. The storm test runs client and server in one process, with
 * EchoServer answering on its own thread while RunStorm opens connections from the test body. Both
 * sides meet at a socket path, so the server has to be listening before a storm starts and has to
 * be gone before the refused case runs.
 */
#include "testing/soak/soak.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::soak {
namespace {

TEST(ProcessFigures, SeesThisProcessesThreadsAndMappings) {
  auto before = ReadProcessFigures();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->maps, 0);
  EXPECT_GT(before->rssBytes, 0);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Taken while the extra thread is still looping, since after the join its stack mapping and its
  // place in the thread count could be gone.
  auto during = ReadProcessFigures(::getpid());
  stop = true;
  t.join();
  // Checked only after the join: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the process.
  ASSERT_TRUE(during);
  EXPECT_EQ(during->threads, before->threads + 1);
  // A thread's stack and guard page are mappings of their own.
  EXPECT_GT(during->maps, before->maps);
  EXPECT_FALSE(ReadProcessFigures(-1));
}

// The margin is inclusive and one-sided: 10 MiB plus a margin of 1 MiB passes at exactly 11 MiB
// and fails at 12 MiB, while figures far below the base pass. One figure over its limit is enough
// to fail.
TEST(ProcessFigures, WithinMargin) {
  ProcessFigures base{100, 4, 10 << 20};
  Margin m{2, 1, 1 << 20};
  struct Case {
    ProcessFigures now;
    bool within;
  } cases[] = {
      {{102, 5, (10 << 20) + (1 << 20)}, true},
      {{103, 4, 10 << 20}, false},
      {{100, 6, 10 << 20}, false},
      {{100, 4, (12 << 20)}, false},
      {{50, 1, 1 << 20}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.now, base, m), c.within) << c.now.maps << " " << c.now.threads;
}

// A tiny echo server that answers each line on its connection and counts what it saw at once.
class EchoServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns
  // and waits in the backlog until run() accepts it.
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, which leaves the copied path terminated, as the copy itself brings no null
    // byte. The path has to be shorter than sun_path.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(lfd_, 512);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    // The shutdown above makes poll report a hang-up on the listener, which ends run(). The
    // descriptor is closed only after the join, so its number can't be reused while the thread
    // still polls it.
    thread_.join();
    ::close(lfd_);
  }
  int maxOpen() const { return maxOpen_; }

 private:
  void run() {
    // Entry 0 is the listener for the whole run; connections start at index 1.
    std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        // The new entry has revents 0, so the loop below passes over it until the next poll has
        // filled it in.
        fds.push_back({c, POLLIN, 0});
        maxOpen_ = std::max<int>(maxOpen_, int(fds.size()) - 1);
      }
      // Advances only when the entry stays: after an erase the next connection has moved into
      // index i.
      for (size_t i = 1; i < fds.size();) {
        if (fds[i].revents & (POLLIN | POLLHUP)) {
          char buf[64];
          ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
          if (n <= 0) {
            ::close(fds[i].fd);
            fds.erase(fds.begin() + i);
            continue;
          }
          (void)!::write(fds[i].fd, buf, n);
        }
        ++i;
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  std::string path_;
  int lfd_ = -1;
  // Written by the server thread alone and read by the test thread, hence atomic.
  std::atomic<int> maxOpen_{0};
  std::thread thread_;
};

TEST(RunStorm, MixesQuickRequestsWithABoundedIdleSet) {
  std::string path = std::filesystem::temp_directory_path() / ("soak-" + std::to_string(::getpid()) + ".sock");
  ::unlink(path.c_str());
  {
    EchoServer server(path);
    StormPlan plan;
    plan.endpoint = Endpoint::Unix(path);
    plan.connections = 300;
    plan.idleHeld = 20;
    // One in three of the 300 connections is quick, which gives the 100 expected below.
    plan.quickEvery = 3;
    plan.quick = [](int fd) {
      if (::write(fd, "ping\n", 5) != 5) return false;
      char buf[8];
      return ::read(fd, buf, sizeof(buf)) == 5;
    };
    auto r = RunStorm(plan);
    EXPECT_EQ(r.opened, 300);
    EXPECT_EQ(r.connectFailed, 0);
    EXPECT_EQ(r.quickOk, 100);
    EXPECT_EQ(r.quickFailed, 0);
    EXPECT_EQ(r.idlePeak, 20);
    EXPECT_FALSE(r.budgetExhausted);
    // The idle set never grows past its bound (plus the quick one and a not yet noticed close).
    EXPECT_LE(server.maxOpen(), 20 + 2);
  }
  ::unlink(path.c_str());
  // Nothing listens any more: every connection fails and is counted, none is opened.
  StormPlan gone;
  gone.endpoint = Endpoint::Unix(path);
  gone.connections = 5;
  auto r = RunStorm(gone);
  EXPECT_EQ(r.opened, 0);
  EXPECT_EQ(r.connectFailed, 5);
}

// Unset, empty and "0" select the first argument; other values, even "yes", select the second.
TEST(Scaled, LongRunOnlyWhenAsked) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"1", 9}, {"yes", 9}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("NIMBREL_SOAK_LONG", c.value, 1);
    else
      ::unsetenv("NIMBREL_SOAK_LONG");
    EXPECT_EQ(Scaled(1, 9), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("NIMBREL_SOAK_LONG");
}

}  // namespace
}  // namespace nimbrel::soak
