// The Mac network Parts against the simulated Mac: real processes of the stand-in tools over the
// state file, and a real dnsmasq on the rig's LAN link for the DHCP probe.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/netif.h"
#include "internal/macosnetwork/dhcp_probe.h"
#include "internal/macosnetwork/discovery.h"
#include "internal/macosnetwork/ipv4.h"
#include "internal/macosnetwork/routes.h"
#include "internal/macosnetwork/system_dns.h"
#include "internal/macosnetwork/system_proxy.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::macosnetwork {
namespace {

using ::testing::ElementsAre;
using base::Json;
using namespace std::chrono_literals;

// A private simulated Mac for one test: a state file in a temp folder, built from the defaults.
class SimMac {
 public:
  SimMac() {
    // mkdtemp writes the chosen name over the Xs, so the template has to be a writable array, not
    // a literal.
    char tmpl[] = "/tmp/macnet-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/state.json";
    auto defaults = process::Output(rig::SimmacBinary(), {"--defaults"});
    EXPECT_TRUE(defaults) << defaults.error().Message();
    doc_ = Json::parse(defaults.value_or(std::string("{}")));
    saved_env_ = std::getenv("SIMMAC_STATE") ? std::getenv("SIMMAC_STATE") : "";
    ::setenv("SIMMAC_STATE", path_.c_str(), 1);
    Save();
  }
  ~SimMac() {
    ::setenv("SIMMAC_STATE", saved_env_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  Json& doc() { return doc_; }
  // Writes the whole of doc_, replacing what the tools have put in the file since. The ASSERT
  // leaves only this function, so a failed write marks the test failed but does not stop it.
  void Save() { ASSERT_TRUE(base::WriteFileAtomic(path_, base::EncodeFile(doc_), 0644)); }
  // Reads the file afresh, because the tools run as separate processes and their changes do not
  // reach doc_ by themselves.
  Json Load() {
    auto text = base::ReadFile(path_);
    EXPECT_TRUE(text) << text.error().Message();
    return Json::parse(text.value_or(std::string("{}")));
  }
  // The Mac's settings without the framework's call log and fault list.
  Json Settings() {
    Json j = Load();
    j.erase("calls");
    j.erase("faults");
    return j;
  }
  void AddFault(Json fault) {
    // Starts from the file, not doc_, so settings changed by the tools survive the Save below.
    // Replacing doc_ also invalidates references handed out earlier by Service or doc().
    Json j = Load();
    j["faults"].push_back(std::move(fault));
    doc_ = j;
    Save();
  }
  // Gives a reference into doc_, for edits that reach the tools after Save. It lasts until the
  // services array grows or doc_ is replaced. An unknown name fails the test and yields doc_
  // itself, just to have something to return.
  Json& Service(const std::string& name) {
    for (Json& s : doc_["services"])
      if (s["name"] == name) return s;
    ADD_FAILURE() << "no service " << name;
    return doc_;
  }

 private:
  std::string dir_, path_, saved_env_;
  Json doc_;
};

TEST(MacNetworkE2E, DiscoversTwoServicesOneDisabled) {
  NIMBREL_REQUIRE_RIG();
  SimMac mac;
  Json& usb = mac.Service("USB 10/100/1000 LAN");
  usb["name"] = "USB \"Dock\" LAN ü";
  // Copied after the rename, and appended only when usb is no longer used, since push_back may
  // move the array's elements.
  Json modem = usb;
  modem["name"] = "Bluetooth DUN";
  modem["device"] = "Bluetooth-Modem";
  // Switched on, so that its device is what keeps it out of the list, not the disabled flag.
  modem["enabled"] = true;
  modem["id"] = "2C3D4E5F-6A7B-4C8D-9E0F-A1B2C3D4E5F6";
  mac.doc()["services"].push_back(modem);
  mac.doc()["neighbors"]["en0"].push_back({{"ip", "192.168.1.20"}, {"mac", "04:0c:ce:0a:0b:0c"}});
  mac.Save();
  auto ctx = base::Background();

  auto list = ListInterfaces(ctx);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u) << "neither the disabled service nor the modem is a LAN interface";
  EXPECT_EQ((*list)[0].Interface, "en0");
  EXPECT_EQ((*list)[0].NetworkService, "Wi-Fi");
  EXPECT_THAT((*list)[0].IPv6LinkLocal, ::testing::StartsWith("fe80::")) << "read from the rig's real en0";
  EXPECT_EQ(Discover(ctx, "", "en7").error().Message(), "no network service uses interface \"en7\"")
      << "a disabled service is not the service of its device";

  auto en0 = base::InterfaceByName("en0");
  ASSERT_TRUE(en0);
  auto snap = DiscoverDefault(ctx);
  ASSERT_TRUE(snap) << snap.error().Message();
  Json want = {{"network_service", "Wi-Fi"}, {"interface", "en0"},
               {"hardware_address", base::FormatHardwareAddr(en0->hardware_addr)},
               {"ipv4", "192.168.1.23"}, {"subnet_mask", "255.255.255.0"}, {"router", "192.168.1.1"},
               {"dns", Json::array()}, {"ipv6_default", false}};
  EXPECT_EQ(ToJson(*snap), want);

  // The disabled service, by its awkward name, passes through as one argument.
  auto usb_snap = Discover(ctx, "USB \"Dock\" LAN ü", "en7");
  // Naming the service gets past the lookup that failed for en7 alone, so the error is now about
  // the missing addresses.
  EXPECT_EQ(usb_snap.error().Message(),
            "network service \"USB \\\"Dock\\\" LAN ü\" does not expose a complete IPv4 configuration");

  auto neighbors = DiscoverNeighbors(ctx, "en0");
  ASSERT_TRUE(neighbors) << neighbors.error().Message();
  // The table also holds the broadcast and mDNS entries, and the Mac prints 4:c:ce:a:b:c.
  EXPECT_THAT(*neighbors, ElementsAre(Neighbor{"192.168.1.1", "a0:b1:c2:d3:e4:f5", "en0"},
                                      Neighbor{"192.168.1.20", "04:0c:ce:0a:0b:0c", "en0"}));

  // A Wi-Fi whose DHCP never answered: self-assigned, and networksetup shows the router as (null).
  mac.Service("Wi-Fi")["dhcp"] = {{"ip", "169.254.20.30"}, {"mask", "255.255.0.0"}, {"router", ""}};
  mac.Save();
  EXPECT_EQ(Discover(ctx, "Wi-Fi", "en0").error().Message(),
            "network service \"Wi-Fi\" does not expose a complete IPv4 configuration");
}

TEST(MacNetworkE2E, DNSAndProxyTakeOverRestoresTheMacExactly) {
  NIMBREL_REQUIRE_RIG();
  for (bool fail_midway : {false, true}) {
    SCOPED_TRACE(fail_midway ? "a restore step fails and is retried" : "plain restore");
    SimMac mac;
    Json& wifi = mac.Service("Wi-Fi");
    wifi["dns"] = {"9.9.9.9", "fe80::53%en0"};
    wifi["search_domains"] = {"Corp.Example."};
    // Both switches are off but endpoints are stored, on ports 3128 and 3129, so a lost or swapped
    // endpoint shows up in the comparison at the end.
    wifi["proxies"]["web"] = {{"enabled", false}, {"server", "old.proxy"}, {"port", 3128}, {"authenticated", false}};
    wifi["proxies"]["secureweb"] = {{"enabled", false}, {"server", "old.proxy"}, {"port", 3129}, {"authenticated", false}};
    mac.Save();
    Json before = mac.Settings();
    auto ctx = base::Background();

    SystemDNS dns;
    auto dsnap = dns.Prepare(ctx, "en0");
    ASSERT_TRUE(dsnap) << dsnap.error().Message();
    EXPECT_THAT(dsnap->Servers, ElementsAre("9.9.9.9", "fe80::53%en0"));
    // The snapshot holds Corp.Example. in lower case without its final dot; the closing comparison
    // still demands the stored spelling.
    EXPECT_THAT(dsnap->Domains, ElementsAre("corp.example", "lan"));
    dsnap->Owned = true;
    ASSERT_TRUE(dns.Enable(ctx, *dsnap));
    EXPECT_TRUE(dns.Verify(ctx, *dsnap));

    SystemProxy proxy;
    auto psnap = proxy.Prepare(ctx, "en0", 7890);
    ASSERT_TRUE(psnap) << psnap.error().Message();
    ASSERT_TRUE(proxy.Enable(ctx, *psnap, 7890));

    Json during = mac.Settings();
    EXPECT_EQ(during["services"][0]["dns"], Json({"114.114.114.114"}));
    EXPECT_EQ(during["services"][0]["proxies"]["secureweb"],
              Json({{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}, {"authenticated", false}}));

    if (fail_midway) {
      // Both faults fire once (times 1), one in the proxy restore and one in the DNS restore, so
      // the first attempts fail and the repeats after this block go through.
      mac.AddFault({{"command", "networksetup"}, {"args_contain", {"-setsecurewebproxystate"}}, {"exit", 1},
                    {"stderr", "** Error: busy\n"}, {"times", 1}});
      mac.AddFault({{"command", "networksetup"}, {"args", {"-setdnsservers"}}, {"exit", 1}, {"times", 1}});
      base::Status st = proxy.Restore(ctx, *psnap);
      EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("-setsecurewebproxystate Wi-Fi off: exit status 1"));
      auto r = dns.Restore(ctx, *dsnap);
      EXPECT_TRUE(r.Attempted);
      EXPECT_TRUE(r.Err);
      // Confirms that the failed attempts left something to repair, so the retry with the same
      // snapshots starts from settings not yet restored.
      EXPECT_NE(mac.Settings(), before);
    }
    ASSERT_TRUE(proxy.Restore(ctx, *psnap));
    auto r = dns.Restore(ctx, *dsnap);
    EXPECT_TRUE(r.Attempted);
    EXPECT_FALSE(r.Err) << r.Err.Message();
    EXPECT_EQ(mac.Settings(), before);
  }
}

// A proxy that never had an endpoint gets the empty endpoint back, not the take-over's 127.0.0.1
// endpoint beside an off switch, which a later switch-on would point at a core no longer running.
TEST(MacNetworkE2E, ProxyWithoutStoredEndpointGetsTheEmptyEndpointBack) {
  NIMBREL_REQUIRE_RIG();
  SimMac mac;
  Json before = mac.Settings();
  auto ctx = base::Background();
  SystemProxy proxy;
  auto snap = proxy.Prepare(ctx, "en0", 7890);
  ASSERT_TRUE(snap) << snap.error().Message();
  // Precondition of the test: the default state stores no HTTP endpoint, so a server name left
  // after Restore would come from Enable.
  ASSERT_EQ(snap->HTTP.Server, "");
  ASSERT_TRUE(proxy.Enable(ctx, *snap, 7890));
  ASSERT_TRUE(proxy.Restore(ctx, *snap));
  EXPECT_EQ(mac.Settings(), before);
}

TEST(MacNetworkE2E, ManualIPv4AndBackToDHCP) {
  NIMBREL_REQUIRE_RIG();
  SimMac mac;
  Json before = mac.Settings();
  auto ctx = base::Background();
  ManualConfig m{"Wi-Fi", "en0", "192.168.1.50", "255.255.255.0", "192.168.1.1", {"192.168.1.1"}, true};
  ASSERT_TRUE(SetManual(ctx, m));
  auto snap = Discover(ctx, "Wi-Fi", "en0");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_TRUE(VerifyManual(*snap, m));
  EXPECT_TRUE(PingRouter(ctx, "192.168.1.1"));
  // ping exits with 2 when the packet was sent but no reply came, and PingRouter passes that error
  // on unchanged.
  EXPECT_THAT(PingRouter(ctx, "192.168.1.254").error().Message(), ::testing::HasSubstr("exit status 2"));
  ASSERT_TRUE(SetDHCP(ctx, "Wi-Fi"));
  // Service and interface still match, so VerifyManual gets as far as the mode and reports DHCP
  // without comparing addresses.
  EXPECT_EQ(VerifyManual(*Discover(ctx, "Wi-Fi", "en0"), m).error().Message(),
            "network service \"Wi-Fi\" still reports DHCP configuration");
  EXPECT_EQ(mac.Settings(), before);
}

TEST(MacNetworkE2E, TUNRouteChecks) {
  NIMBREL_REQUIRE_RIG();
  SimMac mac;
  Json& inet = mac.doc()["routes"]["inet"];
  inet.push_back({{"destination", "114.114.114.114"}, {"gateway", "198.18.0.1"}, {"interface", "utun4"}, {"flags", "UGHS"}});
  inet.push_back({{"destination", "198.18.0.0/15"}, {"gateway", "198.18.0.1"}, {"interface", "utun4"}, {"flags", "UGSc"}});
  // Replaces the IPv6 table with a single private prefix, which leaves 2001:4860:4860::8888
  // without a route: the check with true fails while the one with false passes.
  mac.doc()["routes"]["inet6"] = {
      {{"destination", "fdfe:dcba:9876::/64"}, {"gateway", "fdfe:dcba:9877::1"}, {"interface", "utun4"}, {"flags", "UGSc"}}};
  mac.Save();
  auto ctx = base::Background();
  EXPECT_TRUE(VerifyMacTUNRoutes(ctx, "utun4", false));
  EXPECT_EQ(VerifyMacTUNRoutes(ctx, "utun4", true).error().Message(),
            "/sbin/route -n get -inet6 2001:4860:4860::8888: exit status 1: route: writing to routing socket: not in table");
  auto r = LookupRoute(ctx, "198.18.3.4");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Marshal(ToJson(*r)), R"({"interface":"utun4","gateway":"198.18.0.1","prefix":"198.18.0.0/15"})");
}

// dnsmasq on the device side of the link, answering DISCOVERs from the gateway's en0.
class DeviceDnsmasq {
 public:
  explicit DeviceDnsmasq(const std::string& dir) {
    std::string ns = rig::DeviceNetns();
    // Unlike add, replace also succeeds when an earlier instance left the address on eth0.
    EXPECT_TRUE(process::Run("ip", {"netns", "exec", ns, "ip", "addr", "replace", "192.168.50.2/24", "dev", "eth0"}));
    // ip netns exec replaces itself with dnsmasq, and --keep-in-foreground stops that from
    // forking, so the pid returned stays the one to stop. --port=0 turns DNS off,
    // --conf-file=/dev/null keeps the machine's own configuration out, and --no-ping skips the
    // address check that would delay an offer.
    auto pid = process::StartDetachedWithLog(
        dir + "/dnsmasq.log", "ip",
        {"netns", "exec", ns, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
         "--interface=eth0", "--bind-interfaces", "--dhcp-range=192.168.50.100,192.168.50.150,255.255.255.0,1h",
         "--no-ping", "--leasefile-ro", "--pid-file=" + dir + "/dnsmasq.pid", "--user=root", "--group=root",
         "--log-facility=-"});
    EXPECT_TRUE(pid) << pid.error().Message();
    pid_ = pid.value_or(0);
    std::this_thread::sleep_for(300ms);  // let it bind before the probe broadcasts
  }
  ~DeviceDnsmasq() { Stop(); }
  // Called by the test and again by the destructor; clearing pid_ makes the second call a no-op,
  // so a reused pid is not signalled.
  void Stop() {
    if (pid_ > 0) (void)process::StopPID(pid_, 2s);
    pid_ = 0;
  }

 private:
  int pid_ = 0;
};

TEST(MacNetworkE2E, DHCPProbeFindsTheRealServer) {
  NIMBREL_REQUIRE_RIG();
  char tmpl[] = "/tmp/macnet-dhcp-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto ctx = base::Background();
  {
    DeviceDnsmasq dnsmasq(dir);
    // A loaded machine may still be starting dnsmasq when the first window closes.
    auto servers = ProbeDHCPServers(ctx, "en0", 3s);
    // Up to two more windows, and only after an empty answer; an error ends the loop at once for
    // the ASSERT to report. With the first probe that makes three windows of three seconds, nine
    // in all.
    for (int retry = 0; retry < 2 && servers && servers->empty(); ++retry) servers = ProbeDHCPServers(ctx, "en0", 3s);
    ASSERT_TRUE(servers) << servers.error().Message();
    EXPECT_THAT(*servers, ElementsAre("192.168.50.2"));
    dnsmasq.Stop();
    auto none = ProbeDHCPServers(ctx, "en0", 1s);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_THAT(*none, ::testing::IsEmpty()) << "nobody answers once dnsmasq is down";
  }
  // A zero window is a valid request that finds nothing, not an error.
  auto zero = ProbeDHCPServers(ctx, "en0", 0s);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  // The context is cancelled before the call, so the probe must return this error rather than an
  // empty list, despite its ten-second window.
  EXPECT_EQ(ProbeDHCPServers(cancelled, "en0", 10s).error().Message(), "context canceled");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::macosnetwork

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
