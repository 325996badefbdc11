// Closing connections against a controller that breaks off its answers part way.
#include "internal/mihomo/api/connections_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/platform.h"
#include "internal/config/config.h"

namespace nimbrel::mihomo {
namespace {

// Answers each of `answers.size()` connections, in turn, with the next canned text, then hangs up.
class CannedController {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the backlog holds it until the accept.
  explicit CannedController(std::vector<std::string> answers) {
    fd_ = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back for
    // Addr().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this, answers = std::move(answers)] {
      for (const auto& answer : answers) {
        int c = base::AcceptConnection(fd_);
        if (c < 0) return;
        std::string request;
        char buf[4096];
        // One read may bring only part of a request, so reading goes on to the blank line that
        // ends the headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        ::send(c, answer.data(), answer.size(), base::kSendNoSignal);
        ::close(c);
      }
    });
  }
  ~CannedController() {
    // Joined before the close because the thread still accepts on fd_. It ends after the last
    // answer or a failed accept, so a test should make one connection per answer.
    server_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

TEST(CloseConnections, AnAnswerCutShortIsAResponseFailureUnlessItsStatusAlreadyFailed) {
  CannedController core({
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nshort",
  });
  config::Config cfg = config::Default();
  cfg.Mihomo.APIAddr = core.Addr();
  // Ids are closed in order, one connection each, so "a" meets the 204, "b" the cut-short 200 and
  // "c" the 404.
  auto r = closeConnectionsWithClient(base::Background(), cfg, {"a", "b", "c"}, HttpClient(std::chrono::seconds(5)));
  EXPECT_EQ(r.Closed, 1);
  ASSERT_EQ(r.Err.Causes().size(), 2u) << r.Err.Message();
  EXPECT_TRUE(r.Err.Causes()[0].Message().starts_with("close connection \"b\" response: ")) << r.Err.Message();
  // The 404 alone decides here: the body, 5 bytes of a promised 100, adds no response error.
  EXPECT_EQ(r.Err.Causes()[1].Message(), "close connection \"c\": mihomo API returned 404 Not Found");
}

}  // namespace
}  // namespace nimbrel::mihomo
