// What a running gateway offers besides its LAN: the proxy core's controller to other users of the
// Mac, and the core's ports to the network the Mac is a client of (a namespace on the far end of the
// simulated Mac's upstream link en0, 192.168.1.1). The real product runs on the simulated Mac.
//
// The simulated Mac's pf enforces the loaded anchor's filter rules in the rig's kernel, so what the
// upstream side cannot reach is what it could not reach on a Mac.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>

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

class ExposureE2E : public rig::ProductFixture {
 protected:
  explicit ExposureE2E(rig::ProductOptions options = {.name = "exposure", .stubcore_control = true})
      : ProductFixture(std::move(options)) {}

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
  // It routes the LAN's prefix through the Mac, as a host there may (by hand, or its router's
  // table), so the Mac's LAN address is one hop away from it.
  Shell("ip netns add " + up + " && ip link set wan0 netns " + up + " && ip -n " + up +
        " addr add 192.168.1.1/24 dev wan0 && ip -n " + up + " link set wan0 up && ip -n " + up + " link set lo up" +
        " && ip -n " + up + " route add 192.168.50.0/24 via 192.168.1.23");
  // The LAN device with an address of its own on the LAN link.
  Shell("ip -n " + device + " addr replace 192.168.50.77/24 dev eth0 && ip -n " + device + " link set eth0 up");

  // The mixed port's tunnels to "svc.example" end at the core's own controller.
  StubcoreControl({{"serve_mixed", true}, {"mixed_hosts", {{"svc.example", "127.0.0.1:9090"}}}});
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

  // From upstream nothing of the core answers, nor dnsmasq; pf drops, so each probe waits out its
  // short limit. The link itself works: a port the Mac opens beside them is reached.
  using rig::DNSAnswers;
  using rig::TCPOpens;
  const std::string mac = "192.168.1.23";
  rig::TCPListener other;
  EXPECT_TRUE(TCPOpens(up, mac, other.port()));
  std::vector<std::pair<std::string, std::future<bool>>> probes;
  for (int port : {7890, 1053, 9090, 53}) {
    probes.emplace_back("tcp " + std::to_string(port),
                        std::async(std::launch::async, [&, port] { return TCPOpens(up, mac, port, 500ms); }));
  }
  for (int port : {1053, 53}) {
    probes.emplace_back("dns " + std::to_string(port),
                        std::async(std::launch::async, [&, port] { return DNSAnswers(up, mac, port, 500ms); }));
  }
  // dnsmasq on the LAN address, reached through the upstream link, answers no one there either.
  const std::string lanAddr = "192.168.50.1";
  probes.emplace_back("dns on the LAN address",
                      std::async(std::launch::async, [&] { return DNSAnswers(up, lanAddr, 53, 500ms); }));
  probes.emplace_back("tcp 53 on the LAN address",
                      std::async(std::launch::async, [&] { return TCPOpens(up, lanAddr, 53, 500ms); }));
  for (auto& [what, open] : probes) EXPECT_FALSE(open.get()) << what << " from upstream";
  // The mixed port does listen on the upstream address: it is pf that closes it there.
  EXPECT_TRUE(TCPOpens("", mac, 7890));
  // The Mac itself keeps the core's ports.
  EXPECT_TRUE(DNSAnswers("", "127.0.0.1", 1053));
  EXPECT_TRUE(TCPOpens("", "127.0.0.1", 9090));
  EXPECT_TRUE(TCPOpens("", "127.0.0.1", 7890));

  // The LAN device keeps its DNS through dnsmasq, and its traffic goes through the core's mixed port.
  EXPECT_TRUE(DNSAnswers(device, "192.168.50.1", 53)) << ReadRoot("runtime/logs/dnsmasq.log");
  std::string tunnel = rig::Exchange(device, "192.168.50.1", 7890,
                                     "CONNECT svc.example:443 HTTP/1.1\r\nHost: svc.example:443\r\n\r\n"
                                     "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                     "\r\n\r\nHTTP/1.1 401");
  EXPECT_THAT(tunnel, ::testing::StartsWith("HTTP/1.1 200")) << ReadRoot("runtime/logs/mihomo.log");
  EXPECT_THAT(tunnel, ::testing::HasSubstr("\r\n\r\nHTTP/1.1 401"))
      << "the controller's answer came through the tunnel";

  Reply stop = post("/api/v1/gateway/stop", "exposure-stop");
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(finished("exposure-stop")["state"], "succeeded");
  EXPECT_FALSE(base::FileExists(secretFile));
  // Stopped, the gateway leaves the upstream link as it found it: the mixed port's number is open
  // to whatever listens there next.
  rig::TCPListener next(7890);
  ASSERT_EQ(next.port(), 7890);
  EXPECT_TRUE(TCPOpens(up, mac, 7890));
}

// Where the upstream network is the LAN, its devices are the ones the core serves: pf blocks nothing.
class SameLANExposureE2E : public ExposureE2E {
 protected:
  SameLANExposureE2E()
      : ExposureE2E({.name = "samelan-exposure", .stubcore_control = true, .edit_config = [](std::string& yaml) {
                          rig::SetConfigValue(yaml, "gateway", "mode", "\"same_lan\"");
                          rig::SetConfigValue(yaml, "gateway", "upstream_interface", "\"en7\"");
                          rig::SetConfigValue(yaml, "dhcp", "enabled", "false");
                          rig::SetConfigValue(yaml, "transparent", "mode", "\"tun\"");
                          rig::SetConfigValue(yaml, "transparent", "mac_tun_ipv6", "false");
                          // Nothing here is about the TUN's routes; without auto-route none are checked.
                          rig::SetConfigValue(yaml, "transparent", "tun_auto_route", "false");
                        }}) {}
};

TEST_F(SameLANExposureE2E, TheLANsDevicesReachTheCore) {
  NIMBREL_REQUIRE_RIG();
  const std::string device = rig::DeviceNetns();
  struct Restore {
    std::string cmd;
    ~Restore() { (void)std::system(cmd.c_str()); }
  } restore{"ip -n " + device + " addr del 192.168.50.77/24 dev eth0"};
  Shell("ip -n " + device + " addr replace 192.168.50.77/24 dev eth0 && ip -n " + device + " link set eth0 up");

  StubcoreControl({{"serve_mixed", true}});
  Reply started = post("/api/v1/gateway/start", "samelan-start");
  ASSERT_EQ(started.status, 202) << started.body;
  base::Json done = finished("samelan-start");
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << ReadRoot("helper.log");

  // pf is enforcing the anchor, and the anchor lets the core's ports be.
  std::string tables = Run("nft list tables").first;
  EXPECT_THAT(tables, ::testing::HasSubstr("simmac_pf/com.apple/velkor"));
  EXPECT_THAT(MacState()["pf"]["anchors"].dump(), ::testing::Not(::testing::HasSubstr("block")));
  EXPECT_TRUE(rig::TCPOpens(device, "192.168.50.1", 7890));
  EXPECT_TRUE(rig::DNSAnswers(device, "192.168.50.1", 53)) << ReadRoot("runtime/logs/dnsmasq.log");

  Reply stop = post("/api/v1/gateway/stop", "samelan-stop");
  ASSERT_EQ(stop.status, 202) << stop.body;
  EXPECT_EQ(finished("samelan-stop")["state"], "succeeded");
  EXPECT_EQ(Run("nft list tables").first, "");
}

}  // namespace
}  // namespace nimbrel::controlapi
