// The control service as a separate process under many connections and under a thread limit. The
// service runs in a child (this test program started again), so that what is measured is the
// service alone: its threads, memory maps and resident size as /proc shows them.
//
// NIMBREL_SOAK_LONG=1 makes the soak a long manual run (200,000 connections instead of 20,000).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/server.h"
#include "testing/soak/soak.h"

extern char** environ;

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The child's part: serve until killed. Only runs when started by ServiceProcess below.
TEST(ControlServiceChild, Serve) {
  const char* dir = std::getenv("NIMBREL_SOAK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the soak tests";
  if (const char* uid = std::getenv("NIMBREL_SOAK_CHILD_UID")) {
    // Thread limits count every thread of a user and do not bind root: serve as a user of its own.
    uid_t u = static_cast<uid_t>(std::stoul(uid));
    ASSERT_EQ(::setgid(u), 0);
    ASSERT_EQ(::setuid(u), 0);
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max = std::stoul(std::getenv("NIMBREL_SOAK_CHILD_NPROC"));
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &lim), 0);
  }
  Options o;
  o.ConfigPath = std::string(dir) + "/config.yaml";
  o.StoreDir = std::string(dir) + "/store";
  o.Addr = std::string("127.0.0.1:") + std::getenv("NIMBREL_SOAK_CHILD_PORT");
  auto s = New(std::move(o));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  base::Status served = (*s)->Serve(base::Background());
  FAIL() << "serve ended: " << (served ? "" : served.error().Message());
}

// A control service in a child process on a free port, killed with the object.
class ServiceProcess {
 public:
  // `uid` and `nproc` (when uid is not 0) run it as that user under that thread limit.
  explicit ServiceProcess(uid_t uid = 0, long nproc = 0) {
    char tmpl[] = "/tmp/nimbrel-soak-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = testing::FreePort();
    if (uid != 0) {
      ::chown(dir_.c_str(), uid, uid);
      ::chmod(dir_.c_str(), 0700);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("ASAN_OPTIONS=")) env.emplace_back(v);
    }
    // Without the sanitizer's quarantine of freed memory, resident size means what it does in a
    // release build; the child is killed, so leak checks at its exit have nothing to say.
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + given;
    env.push_back(asan);
    env.push_back("NIMBREL_SOAK_CHILD_DIR=" + dir_);
    env.push_back("NIMBREL_SOAK_CHILD_PORT=" + std::to_string(port_));
    if (uid != 0) {
      env.push_back("NIMBREL_SOAK_CHILD_UID=" + std::to_string(uid));
      env.push_back("NIMBREL_SOAK_CHILD_NPROC=" + std::to_string(nproc));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ControlServiceChild.Serve";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // True once the service answers, within twenty seconds.
  bool Ready() const {
    for (int i = 0; i < 2000; ++i) {
      if (Answers()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool Alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  bool Answers() const {
    return testing::RawExchange(port_, "GET /api/v1/auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 2000ms)
               .find("{\"mode\":\"local\"}") != std::string::npos;
  }
  pid_t Pid() const { return pid_; }
  uint16_t Port() const { return port_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

constexpr std::string_view kQuick = "GET /api/v1/auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// `count` connections, 200 held at once: every other one asks a quick request on a kept-alive
// connection, the others stay silent.
soak::StormReport storm(uint16_t port, int count) {
  soak::StormPlan plan;
  plan.endpoint = soak::Endpoint::Loopback(port);
  plan.connections = count;
  plan.idleHeld = 200;
  plan.quickEvery = 2;
  plan.quick = [](int fd) {
    testing::SendAll(fd, kQuick);
    char buf[1024];
    return ::read(fd, buf, sizeof buf) > 0;
  };
  return soak::RunStorm(plan);
}

TEST(ControlServiceSoak, ManyConnectionsLeaveNoThreadsMapsOrMemoryBehind) {
  int count = soak::Scaled(20000, 200000);
  ServiceProcess service;
  ASSERT_TRUE(service.Ready());
  // A first round brings the allocator and the pool to their working size.
  storm(service.Port(), 2000);
  std::this_thread::sleep_for(300ms);
  auto before = soak::ReadProcessFigures(service.Pid());
  ASSERT_TRUE(before.ok()) << before.error().Message();

  soak::StormReport report = storm(service.Port(), count);
  EXPECT_GE(report.quickOk, count / 2 * 9 / 10);
  // Closed connections leave the service as its threads notice them. A few mappings may come and go
  // with the allocator; a leak per connection would show as thousands.
  auto after = soak::AwaitSettled(service.Pid(), *before, soak::Margin{.maps = 16, .threads = 0, .rssBytes = 4 << 20},
                                  10s);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_LE(after->threads, before->threads);
  EXPECT_LE(after->maps, before->maps + 16);
  EXPECT_LE(after->rssBytes, before->rssBytes + (4 << 20))
      << "resident " << before->rssBytes << " bytes before, " << after->rssBytes << " after";
  EXPECT_TRUE(service.Answers());
}

TEST(ControlServiceSoak, AThreadLimitBelowTheConnectionsDoesNotStopTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as a user of its own";
  // An otherwise unused user, so that the limit counts only the service's threads.
  uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
  ServiceProcess service(uid, 12);
  ASSERT_TRUE(service.Ready());
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    int fd = testing::Dial(service.Port());
    if (fd >= 0) held.push_back(fd);
    if (i % 3 == 0 && fd >= 0) testing::SendAll(fd, kQuick);
  }
  EXPECT_TRUE(service.Alive());
  EXPECT_TRUE(service.Answers());
  auto figures = soak::ReadProcessFigures(service.Pid());
  ASSERT_TRUE(figures.ok());
  EXPECT_LE(figures->threads, 12);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(service.Answers());
  EXPECT_TRUE(service.Alive());
}

}  // namespace
}  // namespace nimbrel::controlapi
