// What a running gateway offers besides its LAN: the proxy core's controller to other users of the
// Mac, and the core's ports to the network the Mac is a client of (a namespace on the far end of the
// simulated Mac's upstream link en0, 192.168.1.1). The real product runs on the simulated Mac.
//
// The simulated Mac's pf is a record of the loaded rules, not a filter in the kernel: what the rig
// proves about the upstream side rests on the sockets the core binds, and on the loaded anchor for
// the rules a Mac's pf enforces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/rig/product_fixture.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Fetch;
using testing::Reply;

constexpr gid_t kAdminGID = 4242;
constexpr const char* kUpstreamNetns = "nimbrel-exposure-up";

// Runs `f` on a thread inside network namespace `ns` ("" for this one) and gives its result.
template <class F>
auto InNetns(const std::string& ns, F f) {
  decltype(f()) out{};
  std::thread([&] {
    if (!ns.empty()) {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
    }
    out = f();
  }).join();
  return out;
}

sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// Whether a TCP connection to ip:port opens within 2 s.
bool TCPOpens(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr(ip, port);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    open = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return open;
}

// Whether a DNS query for "example.com" to ip:port over UDP gets an answer within 2 s.
bool DNSAnswers(const std::string& ip, int port) {
  static const unsigned char kQuery[] = {0x4e, 0x42, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         7,    'e',  'x',  'a',  'm',  'p',  'l',  'e',  3,    'c',  'o',  'm',
                                         0,    0x00, 0x01, 0x00, 0x01};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr(ip, port);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, kQuery, sizeof kQuery, 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    answered = ::poll(&p, 1, 2000) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 12 && reply[0] == 0x4e &&
               reply[1] == 0x42;
  }
  ::close(fd);
  return answered;
}

class ExposureE2E : public rig::ProductFixture {
 protected:
  ExposureE2E() : ProductFixture({.name = "exposure", .stubcore_control = true}) {}

  // A command's standard output and exit status.
  std::pair<std::string, int> Run(const std::string& cmd) {
    std::string out = root_ + "/cmd.out";
    int status = std::system((cmd + " >" + out + " 2>/dev/null").c_str());
    return {base::ReadFile(out).value_or(""), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  // The core's controller asked as another user (setpriv options), with an optional secret.
  std::string ControllerStatusAs(const std::string& setpriv, const std::string& secret = "") {
    std::string auth = secret.empty() ? "" : " -H 'Authorization: Bearer " + secret + "'";
    return Run("setpriv " + setpriv + " curl -s --noproxy '*' -o /dev/null -w '%{http_code}' --max-time 5" + auth +
               " http://127.0.0.1:9090/configs")
        .first;
  }
};

TEST_F(ExposureE2E, TheCoreAnswersNeitherOtherUsersNorTheUpstreamNetwork) {
  NIMBREL_REQUIRE_RIG();
  // The network the Mac is a client of: the far end of en0 in a namespace of its own.
  const char* gatewayNetns = std::getenv("NIMBREL_RIG_GATEWAY_NETNS");
  ASSERT_NE(gatewayNetns, nullptr);
  const std::string up = kUpstreamNetns;
  const std::string device = rig::DeviceNetns();
  // The other tests of this program share the rig's links: give them back whatever happens here.
  struct Restore {
    std::string cmd;
    ~Restore() { (void)std::system(cmd.c_str()); }
  } restore{"ip -n " + up + " link set wan0 netns " + gatewayNetns + "; ip link set wan0 up; ip netns del " + up +
            "; ip -n " + device + " addr del 192.168.50.77/24 dev eth0"};
  Shell("ip netns add " + up + " && ip link set wan0 netns " + up + " && ip -n " + up +
        " addr add 192.168.1.1/24 dev wan0 && ip -n " + up + " link set wan0 up && ip -n " + up + " link set lo up");
  // The LAN device with an address of its own on the LAN link.
  Shell("ip -n " + device + " addr replace 192.168.50.77/24 dev eth0 && ip -n " + device + " link set eth0 up");

  StubcoreControl({{"serve_mixed", true}});
  Reply started = post("/api/v1/gateway/start", "exposure-start");
  ASSERT_EQ(started.status, 202) << started.body;
  base::Json done = finished("exposure-start");
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << ReadRoot("helper.log");

  // The configuration leaves the secret empty: the run made one, readable by root and the admin
  // group (the control service's user nobody is a member), by nobody else.
  const std::string secretFile = root_ + "/runtime/mihomo-secret";
  std::string secret = base::ReadFile(secretFile).value_or("");
  ASSERT_THAT(secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  struct stat st {};
  ASSERT_EQ(::stat(secretFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kAdminGID);
  const std::string admin = "--reuid=65534 --regid=65534 --init-groups";
  const std::string outsider = "--reuid=1 --regid=1 --clear-groups";
  EXPECT_EQ(Run("setpriv " + admin + " cat " + secretFile).first, secret);
  EXPECT_NE(Run("setpriv " + outsider + " cat " + secretFile).second, 0);
  // The core's own configuration holds it too, and is not for other users either.
  ASSERT_EQ(::stat((root_ + "/runtime/mihomo.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // Another user of the Mac is refused by the core's controller; the secret opens it.
  EXPECT_EQ(ControllerStatusAs(outsider), "401");
  EXPECT_EQ(ControllerStatusAs(outsider, secret), "200");
  // The product's own calls carry it: the running core's groups reach the overview.
  EXPECT_FALSE(getJSON("/api/v1/overview")["policies"].empty()) << ReadRoot("control.log");

  // Never shown: in no answer of the control service, no status of nimctl, no file of the tree but
  // its own and the core's configuration.
  std::string shown;
  for (std::string_view path : {"/api/v1/overview", "/api/v1/menubar", "/api/v1/config", "/api/v1/diagnostics",
                                "/api/v1/doctor", "/api/v1/local-routing", "/api/v1/connections"}) {
    shown += Fetch({"GET", url(path), auth()}).body;
  }
  for (std::string format : {"text", "json"}) {
    auto [out, rc] = Run(bin_ + "/cmd/nimctl/nimctl status --format " + format + " --config " + config_);
    EXPECT_EQ(rc, 0) << format;
    shown += out;
  }
  EXPECT_EQ(shown.find(secret), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (!e.is_regular_file() || e.path() == secretFile || e.path() == root_ + "/runtime/mihomo.yaml") continue;
    EXPECT_EQ(base::ReadFile(e.path().string()).value_or("").find(secret), std::string::npos) << e.path();
  }

  // From upstream: the core's DNS listener and controller do not answer (they bind loopback), nor
  // does dnsmasq. The mixed port still listens on every address for the LAN's explicit proxies; on
  // a Mac the loaded anchor closes it, with the core's other ports, on en0.
  EXPECT_FALSE(InNetns(up, [] { return DNSAnswers("192.168.1.23", 1053); }));
  EXPECT_FALSE(InNetns(up, [] { return TCPOpens("192.168.1.23", 1053); }));
  EXPECT_FALSE(InNetns(up, [] { return TCPOpens("192.168.1.23", 9090); }));
  EXPECT_FALSE(InNetns(up, [] { return DNSAnswers("192.168.1.23", 53); }));
  std::string anchor = MacState()["pf"]["anchors"].dump();
  EXPECT_THAT(anchor, ::testing::HasSubstr("block in quick on en0 proto { tcp udp } from any to any port { 7890 1053 9090 }"));
  // What the upstream probe would have seen open is open from the Mac itself.
  EXPECT_TRUE(InNetns("", [] { return DNSAnswers("127.0.0.1", 1053); }));
  EXPECT_TRUE(InNetns("", [] { return TCPOpens("127.0.0.1", 9090); }));
  EXPECT_TRUE(InNetns("", [] { return TCPOpens("127.0.0.1", 7890); }));

  // The LAN device keeps its DNS through dnsmasq and the mixed port for an explicit proxy.
  EXPECT_TRUE(InNetns(device, [] { return DNSAnswers("192.168.50.1", 53); })) << ReadRoot("runtime/logs/dnsmasq.log");
  EXPECT_TRUE(InNetns(device, [] { return TCPOpens("192.168.50.1", 7890); }));

  Reply stop = post("/api/v1/gateway/stop", "exposure-stop");
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(finished("exposure-stop")["state"], "succeeded");
  EXPECT_FALSE(base::FileExists(secretFile));
}

}  // namespace
}  // namespace nimbrel::controlapi
