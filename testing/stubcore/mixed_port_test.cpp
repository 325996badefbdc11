// The mixed port as a program serves it: a CONNECT tunnel to a local server, listed on the REST API
// while open with the chain the rules give; names it cannot map and addresses off this machine are
// never dialled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/mihomo/api/http_client.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::stubcore {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 8);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

// Reads until the peer closes or nothing comes for a while.
std::string Drain(int fd, std::chrono::milliseconds quiet = 3000ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out + "<closed>";
    out.append(buf, static_cast<size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos && out.find("pong") != std::string::npos) return out;
  }
}

TEST(StubcoreMixedPort, TunnelsOnlyToLoopbackAndListsTheConnection) {
  std::string dir = (std::filesystem::temp_directory_path() / ("stubcore-mixed-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  uint16_t upstreamPort = 0;
  int upstream = Listen(upstreamPort);
  uint16_t mixed = 0;
  ::close(Listen(mixed));  // a free port for the core
  std::string control = dir + "/control.json";
  base::Json hosts = {{"svc.example", "127.0.0.1:" + std::to_string(upstreamPort)}, {"far.example", "10.1.2.3:443"}};
  ASSERT_TRUE(base::WriteFileAtomic(control, base::Json{{"mixed_hosts", hosts}}.dump(), 0600).ok());
  std::string cfg = "external-controller: 127.0.0.1:0\nmixed-port: " + std::to_string(mixed) +
                    "\nproxies: [{name: A, type: ss}]\nproxy-groups: [{name: P, type: select, proxies: [A, DIRECT]}]\n"
                    "rules:\n  - DOMAIN-SUFFIX,example,P\n  - MATCH,DIRECT\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/config.yaml", cfg, 0640).ok());
  auto core = StubcoreProcess::Start(dir, dir + "/config.yaml", dir + "/core.log", {{"STUBCORE_CONTROL", control}, {"STUBCORE_SERVE_MIXED", "1"}});
  ASSERT_TRUE(core.ok());
  auto api = (*core)->WaitForAPI();
  ASSERT_TRUE(api.ok());
  ASSERT_TRUE((*core)->WaitForLog("Mixed(http+socks) proxy listening at: ", 10s).ok());

  // A mapped name: the tunnel reaches the local server and is listed while open.
  int c = Dial(mixed);
  ASSERT_GE(c, 0);
  std::string req = "CONNECT svc.example:443 HTTP/1.1\r\nHost: svc.example:443\r\n\r\nping";
  ASSERT_EQ(::write(c, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  int accepted = ::accept(upstream, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  char buf[16] = {0};
  ASSERT_EQ(::read(accepted, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::write(accepted, "pong", 4), 4);
  EXPECT_THAT(Drain(c), HasSubstr("200 Connection established\r\n\r\npong"));
  mihomo::HttpClient client(2s);
  auto conns = client.Do(base::Background(), {"GET", "http://" + *api + "/connections", {}, ""});
  ASSERT_TRUE(conns.ok());
  base::Json list = base::Json::parse(conns->body)["connections"];
  ASSERT_EQ(list.size(), 1u) << conns->body;
  EXPECT_EQ(list[0]["metadata"]["host"], "svc.example");
  EXPECT_EQ(list[0]["chains"], base::Json::array({"A", "P"}));
  EXPECT_EQ(list[0]["rule"], "DomainSuffix");
  ::close(accepted);
  ::close(c);

  // An address off this machine and a name it cannot map: answered, then closed, never dialled.
  for (std::string host : {"far.example", "unmapped.test"}) {
    int d = Dial(mixed);
    std::string r = "CONNECT " + host + ":443 HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(d, r.data(), r.size()), static_cast<ssize_t>(r.size()));
    EXPECT_THAT(Drain(d), HasSubstr("<closed>")) << host;
    ::close(d);
  }
  EXPECT_THAT((*core)->Log(), HasSubstr("stand-in core dials loopback addresses only"));
  EXPECT_THAT((*core)->Log(), HasSubstr("lookup unmapped.test: no such host"));
  ::close(upstream);
  core->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::stubcore
