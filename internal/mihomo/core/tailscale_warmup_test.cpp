/*
 * Checks the warm-up against loopback sockets: the planned limits, the exact request line, a
 * refused connection and a cancelled caller. SlowController plays a core that takes the request
 * but holds back its answer, which separates returning after the write from returning after the
 * reply.
 */
#include "internal/mihomo/core/tailscale_warmup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/mihomo/core/prepared_identity.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;

TEST(TailscaleWarmup, PlansFollowTheExitNode) {
  config::Config cfg = config::Default();
  WarmupPlan plain = tailscaleWarmupPlan(cfg);
  EXPECT_EQ(plain.url, "http://100.100.100.100/");
  EXPECT_EQ(plain.timeout_ms, 4000);
  EXPECT_EQ(plain.client_timeout, 5s);
  EXPECT_EQ(plain.request_limit, 6s);
  cfg.Tailscale.ExitNode = "exit-1";
  WarmupPlan exit = tailscaleWarmupPlan(cfg);
  EXPECT_EQ(exit.timeout_ms, 15000);
  EXPECT_EQ(exit.client_timeout, 16s);
  EXPECT_EQ(exit.request_limit, 17s);
}

// A controller that reads the request and answers only much later.
class SlowController {
 public:
  explicit SlowController(bool accept) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Port 0 was bound, so the kernel picked a free one; getsockname tells which.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    if (accept) {
      thread_ = std::thread([this] {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) request_.assign(buf, static_cast<size_t>(n));
        // Holds the connection open without an answer for up to 30 times 100 ms, three seconds,
        // unless the destructor sets stop_.
        for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(100ms);
        ::close(c);
      });
    }
  }
  // The flag ends the waiting loop and the socket is shut down before the join, since the thread
  // may still be blocked in accept.
  ~SlowController() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request_;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(TailscaleWarmup, ReturnsOnceTheRequestIsWritten) {
  SlowController core(true);
  config::Config cfg = config::Default();
  cfg.Mihomo.APIAddr = core.Addr();
  cfg.Mihomo.Secret = "s";
  auto start = base::Clock::now();
  EXPECT_TRUE(InitiateTailscaleWarmup(base::Background(), cfg));
  // 1.5 s lies below both the 2 s dispatch wait and the 3 s the controller stays silent, so
  // neither can have run out.
  EXPECT_LT(base::Clock::now() - start, 1500ms) << "does not wait for the core's answer";
  // The call may return before the controller thread has read the request, so this allows it about
  // one second.
  for (int i = 0; i < 50 && core.request_.empty(); ++i) std::this_thread::sleep_for(20ms);
  // The space at the end closes the request target, which proves that nothing follows the url
  // parameter.
  EXPECT_NE(core.request_.find("GET /proxies/nimbrel%2Ftailscale/delay?timeout=4000&url=http%3A%2F%2F100.100.100.100%2F "),
            std::string::npos)
      << core.request_;
}

TEST(TailscaleWarmup, RefusedConnectionComesBackAtOnce) {
  auto free_port = newPreparedControllerIdentity();
  ASSERT_TRUE(free_port);
  config::Config cfg = config::Default();
  cfg.Mihomo.APIAddr = free_port->addr;  // nothing listens there
  base::Status st = InitiateTailscaleWarmup(base::Background(), cfg);
  ASSERT_FALSE(st);
  // The connection error has to reach the caller rather than the dispatch time-out message.
  EXPECT_NE(st.error().Message().find("refused"), std::string::npos) << st.error().Message();
}

TEST(TailscaleWarmup, CancelledCallerGetsItsError) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The default configuration is enough, as the context is checked before a request is built.
  EXPECT_TRUE(base::Is(InitiateTailscaleWarmup(ctx, config::Default()).error(), base::Canceled()));
}

}  // namespace
}  // namespace nimbrel::mihomo
