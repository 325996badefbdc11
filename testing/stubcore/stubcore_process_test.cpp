// The stand-in run as a program: test mode, run mode with its listeners, and the failure switches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/mihomo/api/cache_db.h"
#include "internal/mihomo/api/http_client.h"
#include "testing/stubcore/dns_server.h"
#include "testing/stubcore/harness.h"

namespace nimbrel::stubcore {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test its own directory for configuration, log, cache and sockets. The helpers return
// values, so they can't use ASSERT, which needs a void function; they record a failure and carry
// on, and the tests check what comes back.
class StubcoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name together keep tests that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("stubcore-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so an earlier run that was cut short may have left a directory of
    // this name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The core handles are locals of the test bodies, so they are destroyed before their directory
  // is removed here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The path is returned even when the write failed; the failure is then already recorded.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = (dir_ / name).string();
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0640).ok());
    return p;
  }

  // Yields null when the start fails, so callers assert on the result before using it. Each call
  // writes config.yaml again, so a second run in one test replaces the first one's configuration.
  std::unique_ptr<StubcoreProcess> Run(const std::string& config, const Env& env = {}) {
    auto p = StubcoreProcess::Start(dir_.string(), Write("config.yaml", config), (dir_ / "core.log").string(), env);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  std::string Socket() const { return (dir_ / "ipv6-packet.sock").string(); }

  // Port 0 lets the system pick free ports, so tests must learn the real addresses from the
  // running core. The policy entry makes one DNS name succeed, which the DNS checks tell apart
  // from any other name. The socket path lies in the test's directory, and the final rule names a
  // group defined just above it, as an unknown target would be refused.
  std::string FullConfig() const {
    return "external-controller: 127.0.0.1:0\nsecret: s3cret\nprofile: {store-selected: true}\n"
           "dns:\n  enable: true\n  listen: 127.0.0.1:0\n  nameserver-policy:\n"
           "    nimbrel-ready-abc.invalid: rcode://success\n"
           "tun: {enable: true, device: utun5}\n"
           "listeners:\n  - {name: nimbrel-ipv6, type: nimbrel-packet, socket: \"" + Socket() + "\", mtu: 1500}\n"
           "proxies: [{name: A, type: ss}]\n"
           "proxy-groups: [{name: device/tv/default, type: select, proxies: [A, DIRECT]}]\n"
           "rules:\n  - MATCH,device/tv/default\n";
  }

  // Sends the secret that FullConfig sets, so a configuration used with this helper has to set the
  // same one.
  base::Json Get(const std::string& api, const std::string& path) {
    mihomo::HttpClient client(2000ms);
    auto r = client.Do(base::Background(), {"GET", "http://" + api + path, {{"Authorization", "Bearer s3cret"}}, ""});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing here.
    return base::Json::parse(r->body, nullptr, false);
  }

  std::filesystem::path dir_;
};

// Builds a DNS query by hand: a 12-byte header, the name as length-prefixed labels, then type and
// class. "other.invalid" becomes 5 "other" 7 "invalid". The name must not end in a dot, since the
// loop would then add an empty label ahead of the root byte.
std::string Query(const std::string& name, uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // Recursion desired and one question. The explicit length is needed because the text holds zero
  // bytes, at which a plain literal would end.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  // After the last label start becomes size + 1, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The root label's zero byte, then type 16 (TXT) and class 1 (IN).
  q += std::string("\x00\x00\x10\x00\x01", 5);
  return q;
}

// Sends a query over UDP or TCP and returns the reply's response code and answer count.
std::pair<int, int> Ask(const std::string& addr, bool tcp, const std::string& name) {
  auto hp = SplitHostPort(addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(hp->second));
  inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  // Two seconds bound the wait for a reply, so a silent server gives an error result rather than a
  // hanging test.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // The pair -1, -1 stands for no usable reply: a refused connection, a time-out or a reply
    // shorter than a DNS header.
    return {-1, -1};
  }
  std::string q = Query(name, 0x1234);
  // DNS over TCP puts a two-byte big-endian length before the message: the 43-byte query for
  // nimbrel-ready-abc.invalid is preceded by 00 2b.
  if (tcp) q = std::string{static_cast<char>(q.size() >> 8), static_cast<char>(q.size() & 0xff)} + q;
  ::send(fd, q.data(), q.size(), 0);
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, tcp ? MSG_WAITALL & 0 : 0);
  ::close(fd);
  // Skips the TCP length prefix, so the offsets below count from the DNS header on either
  // transport.
  size_t off = tcp ? 2 : 0;
  if (n < static_cast<ssize_t>(off + 12)) return {-1, -1};
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(buf[off + i]); };
  // A reply must repeat the query's id and have the response bit set; -2 tells a wrong reply from
  // a missing one.
  if (u8(0) != 0x12 || u8(1) != 0x34 || !(u8(2) & 0x80)) return {-2, -2};
  // The response code is the low four bits of byte 3, and the answer count is bytes 6 and 7.
  return {u8(3) & 0x0f, (u8(6) << 8) | u8(7)};
}

TEST_F(StubcoreProcessTest, TestModeAcceptsValidAndRefusesInvalidConfigurations) {
  auto good = RunConfigTest(dir_.string(), Write("good.yaml", FullConfig()));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->exit_code, 0);
  EXPECT_THAT(good->output, HasSubstr("test is successful"));

  // Nowhere is neither a proxy nor a group in this file, so the rule's target can't be resolved.
  auto bad = RunConfigTest(dir_.string(), Write("bad.yaml", "rules:\n  - MATCH,Nowhere\n"));
  EXPECT_EQ(bad->exit_code, 1);
  EXPECT_THAT(bad->output, HasSubstr("proxy [Nowhere] not found"));
  EXPECT_THAT(bad->output, HasSubstr("test failed"));

  auto missing = RunConfigTest(dir_.string(), (dir_ / "absent.yaml").string());
  EXPECT_EQ(missing->exit_code, 1);

  // This configuration is plain and the refusal text comes from the switch, so the output check
  // shows that the switch caused the exit.
  auto refused = RunConfigTest(dir_.string(), Write("ok.yaml", "mode: rule\n"), {{"STUBCORE_TEST_FAIL", "told to refuse"}});
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_THAT(refused->output, HasSubstr("told to refuse"));
}

TEST_F(StubcoreProcessTest, TestModeAcceptsRealProfiles) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  ASSERT_TRUE(src);
  auto dir = std::filesystem::path(src) / "testing/stubcore/testdata/profiles";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto run = RunConfigTest(dir_.string(), entry.path().string());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 0) << entry.path() << "\n" << run->output;
    ++seen;
  }
  // Without a minimum count, an empty profile directory would let the test pass with nothing
  // checked.
  EXPECT_GE(seen, 2);
}

TEST_F(StubcoreProcessTest, RunModeServesControllerDNSTUNAndPacketListener) {
  auto core = Run(FullConfig());
  ASSERT_TRUE(core);
  auto api = core->WaitForAPI();
  ASSERT_TRUE(api.ok()) << api.error().Message();
  // The value returned is the address the DNS server really got, which the queries below connect
  // to.
  auto dns = core->WaitForLog("DNS server listening at: ", 5s);
  ASSERT_TRUE(dns.ok()) << dns.error().Message();
  ASSERT_TRUE(core->WaitForLog("Nimbrel packet listener ready: ", 5s).ok());
  ASSERT_TRUE(core->WaitForLog("[TUN] Tun adapter listening at: ", 5s).ok());

  EXPECT_EQ(Get(*api, "/configs")["tun"]["enable"], true);
  EXPECT_EQ(Get(*api, "/configs")["tun"]["device"], "utun5");
  // On each transport the policy's name gives code 0 with no answers, and any other name gives 3,
  // name does not exist.
  for (bool tcp : {false, true}) {
    EXPECT_EQ(Ask(*dns, tcp, "nimbrel-ready-abc.invalid"), std::make_pair(0, 0)) << tcp;
    EXPECT_EQ(Ask(*dns, tcp, "other.invalid").first, 3) << tcp;
  }

  // The packet listener sends an inbound packet back as an outbound one to the broker's socket.
  std::string mine = (dir_ / "broker.sock").string();
  // Binding this socket to a path gives the listener an address to reply to.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un me{};
  me.sun_family = AF_UNIX;
  std::strcpy(me.sun_path, mine.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_un core_addr{};
  core_addr.sun_family = AF_UNIX;
  std::strcpy(core_addr.sun_path, Socket().c_str());
  // A hello is a bare 12-byte header: magic, version 1, type 1 and six zero bytes.
  std::string hello = std::string("NV6P\x01\x01", 6) + std::string(6, '\0');
  // Type 2 with six recognisable header bytes and a six-byte payload, 18 bytes in all. The payload
  // is too short to be an IPv6 packet, so it must come back as it is and not as an echo reply.
  std::string inbound = std::string("NV6P\x01\x02", 6) + "\xaa\xbb\xcc\xdd\xee\xff" + "packet";
  ASSERT_EQ(::sendto(fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&core_addr), sizeof core_addr),
            static_cast<ssize_t>(hello.size()));
  ::sendto(fd, inbound.data(), inbound.size(), 0, reinterpret_cast<sockaddr*>(&core_addr), sizeof core_addr);
  // A lost reply then shows as n = -1 in the size check instead of blocking for good.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[128];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(inbound.size()));
  // The type byte has changed from 2, inbound, to 3, outbound.
  EXPECT_EQ(buf[5], 3);
  EXPECT_EQ(std::string(buf + 12, 6), "packet");

  // While it runs, the core holds its cache file: a reader gives up after its wait.
  auto locked = mihomo::ReadCacheFileBucket((dir_ / "cache.db").string(), "selected", 50ms);
  ASSERT_FALSE(locked.ok());
  EXPECT_THAT(locked.error().Message(), HasSubstr("timeout"));

  // A normal exit with status 0 shows that the core ended by itself on the stop request and was
  // not killed.
  int status = core->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The switches act on separate parts of the core, so one run can show them all, while the API
// stays up to be asked about them.
TEST_F(StubcoreProcessTest, FailureSwitchesShowInTheLogAndTheAPI) {
  auto core = Run(FullConfig(), {{"STUBCORE_TUN_ERROR", "configure tun interface: add route: 198.18.0.1/30: exists"},
                                 {"STUBCORE_LISTENER_ERROR", "bind: address already in use"},
                                 {"STUBCORE_DNS", "none"},
                                 {"STUBCORE_EMPTY_VERSION", "1"},
                                 {"STUBCORE_IGNORE_SIGTERM", "true"}});
  ASSERT_TRUE(core);
  auto api = core->WaitForAPI();
  ASSERT_TRUE(api.ok()) << api.error().Message();
  EXPECT_TRUE(core->WaitForLog("Start TUN listening error: configure tun interface: add route:", 2s).ok());
  EXPECT_TRUE(core->WaitForLog("Listener nimbrel-ipv6 listen err: bind: address already in use", 2s).ok());
  // The configuration asks for TUN, so false here reflects the failed start and not the file.
  EXPECT_EQ(Get(*api, "/configs")["tun"]["enable"], false);
  EXPECT_EQ(Get(*api, "/version")["version"], "");
  // The absent lines are looked for only after the API is up and both error lines were waited for,
  // so start-up has had time to log them.
  EXPECT_THAT(core->Log(), ::testing::Not(HasSubstr("DNS server listening")));
  EXPECT_THAT(core->Log(), ::testing::Not(HasSubstr("Nimbrel packet listener ready")));
  // The core ignores the termination signal, so a short grace period is enough before it has to be
  // killed.
  int status = core->Stop(300ms);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Shows that the polite signal did arrive before the kill.
  EXPECT_THAT(core->Log(), HasSubstr("ignoring signal terminated"));
}

// The API's request lines are debug lines: at the rendered "info" (or with no level at all) a polled
// core keeps its log to what a user needs, as the real core does.
TEST_F(StubcoreProcessTest, LogsAtItsConfiguredLevel) {
  // The first case sets no level and is expected to behave like info.
  const struct {
    std::string level;
    bool requestLines;
  } cases[] = {{"", false}, {"log-level: info\n", false}, {"log-level: debug\n", true}};
  // Numbered files (0.yaml with 0.log, and so on) keep each case's log apart, so a request line
  // can't be found in another case's output.
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = std::to_string(n++);
    auto core = StubcoreProcess::Start(dir_.string(), Write(tag + ".yaml", "external-controller: 127.0.0.1:0\nsecret: s3cret\n" + c.level),
                                       (dir_ / (tag + ".log")).string());
    ASSERT_TRUE(core.ok()) << core.error().Message();
    auto api = (*core)->WaitForAPI();
    ASSERT_TRUE(api.ok()) << api.error().Message();
    // This request is the one whose log line is looked for next, so it has to come first.
    EXPECT_TRUE(Get(*api, "/version").contains("version"));
    EXPECT_EQ((*core)->Log().find("[API] GET /version") != std::string::npos, c.requestLines) << c.level;
    (*core)->Stop();
  }
}

TEST_F(StubcoreProcessTest, ExitsEarlyWithAFatalLine) {
  auto core = Run("mode: rule\n", {{"STUBCORE_EXIT_AFTER", "50ms"}, {"STUBCORE_EXIT_MESSAGE", "tun device busy"}});
  ASSERT_TRUE(core);
  // The deadline bounds the polling: a core that never exits fails the check below instead of
  // hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (core->Alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(core->Alive());
  EXPECT_THAT(core->Log(), HasSubstr("level=fatal msg=\"tun device busy\""));
}

// The refusal that only a start shows: the test passes the file, the run ends at once; a file
// without the text runs on.
TEST_F(StubcoreProcessTest, RefuseRunPassesTheTestButEndsTheRun) {
  // The same environment goes to the test mode and to both runs, so a different outcome comes from
  // the mode or the file.
  const Env env = {{"STUBCORE_REFUSE_RUN", "refused-at-start"}};
  const std::string refused = "mode: rule\nproxies: [{name: refused-at-start, type: direct}]\n";
  auto tested = RunConfigTest(dir_.string(), Write("refused.yaml", refused), env);
  ASSERT_TRUE(tested.ok());
  EXPECT_EQ(tested->exit_code, 0) << tested->output;

  auto core = Run(refused, env);
  ASSERT_TRUE(core);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (core->Alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(core->Alive());
  EXPECT_THAT(core->Log(), HasSubstr("level=fatal msg=\"Start initial configuration error: listener of refused-at-start"));

  // The switch is still set, but this file lacks its text.
  auto fine = Run("mode: rule\n", env);
  ASSERT_TRUE(fine);
  // A refused core ends right after reading its file, so one still alive after this pause has got
  // past that point.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fine->Alive());
}

TEST_F(StubcoreProcessTest, AnInvalidConfigurationEndsTheRunWithAFatalLine) {
  auto core = Run("rules:\n  - MATCH,Nowhere\n");
  ASSERT_TRUE(core);
  // The wait is expected to fail; reading the log only afterwards gives the core time to write its
  // fatal line.
  auto never = core->WaitForAPI(5s);
  EXPECT_FALSE(never.ok());
  EXPECT_THAT(core->Log(), HasSubstr("level=fatal msg=\"Parse config error:"));
}

TEST_F(StubcoreProcessTest, LateControllerAndLateListener) {
  auto core = Run(FullConfig(), {{"STUBCORE_API_LATE", "1s"}, {"STUBCORE_LISTENER_DELAY", "1s"},
                                 {"STUBCORE_TUN_DELAY", "1s"}});
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->WaitForLog("Initial configuration complete", 5s).ok());
  // A copy taken at once, well inside the one-second delays. The absence checks use this copy, as
  // a later reading could already hold the delayed lines.
  std::string early = core->Log();
  EXPECT_THAT(early, ::testing::Not(HasSubstr("RESTful API listening")));
  EXPECT_THAT(early, ::testing::Not(HasSubstr("Nimbrel packet listener ready")));
  // Five seconds leave ample room for the one-second delay.
  EXPECT_TRUE(core->WaitForAPI(5s).ok());
  EXPECT_TRUE(core->WaitForLog("Nimbrel packet listener ready: ", 5s).ok());
  EXPECT_TRUE(core->WaitForLog("[TUN] Tun adapter listening at: ", 5s).ok());
}

}  // namespace
}  // namespace nimbrel::stubcore
