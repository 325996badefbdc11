// The whole gateway lifecycle on the simulated Mac: the production bindings of every service (simmac's
// networksetup, scutil, pfctl, sysctl, route; the real dnsmasq on the rig's LAN link) with the
// stand-in proxy core behind a small core service of this test, since the proxy core supervisor is
// not part of this build.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/netif.h"
#include "internal/doctor/doctor.h"
#include "internal/gateway/gateway.h"
#include "internal/process/child.h"
#include "internal/process/command.h"
#include "testing/rig/rig_support.h"
#include "internal/gateway/stubcore_service_test_util.h"
#include "testing/stubcore/harness.h"

extern char** environ;

namespace nimbrel::gateway {
namespace {

using namespace std::chrono_literals;
using testing::kProbeName;
using testing::RigConfig;
using testing::StubCore;

constexpr const char* kDeviceMAC = "02:00:00:00:00:42";
constexpr const char* kChildEnv = "NIMBREL_GATEWAY_E2E_CHILD";
constexpr const char* kActionEnv = "NIMBREL_GATEWAY_E2E_ACTION";
constexpr const char* kParkEnv = "NIMBREL_GATEWAY_E2E_PARK_AT";

// Every process whose command line mentions `needle` (our runtime folder).
std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> out;
  // Processes come and go while /proc is walked: never let a vanished entry throw.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its file is read fails the read (ESRCH); it mentions nothing then.
    std::string cmd = base::ReadFile((e.path() / "cmdline").string()).value_or("");
    if (cmd.find(needle) != std::string::npos && std::stoi(name) != ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* child = std::getenv(kChildEnv);
    if (child != nullptr) {
      dir_ = child;
    } else {
      char tmpl[] = "/tmp/gateway-e2e-XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      ::chmod(dir_.c_str(), 0755);  // dnsmasq drops to an unprivileged user
      ::setenv("SIMMAC_STATE", (dir_ + "/simmac.json").c_str(), 1);
      std::string defaults;
      ASSERT_TRUE(process::RunBufferedContext(base::Background(), 5s, &defaults, rig::SimmacBinary(), {"--defaults"}).ok());
      // A Mac whose proxies keep a stored endpoint while switched off: networksetup cannot store "no
      // endpoint" again, so only such a service can be compared byte for byte after a restore.
      base::Json mac = base::Json::parse(defaults);
      for (auto& svc : mac["services"]) {
        for (const char* kind : {"web", "secureweb"}) {
          svc["proxies"][kind]["server"] = "proxy.lan";
          svc["proxies"][kind]["port"] = 3128;
        }
      }
      ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/simmac.json", base::EncodeFile(mac), 0644).ok());
    }
    cfg_ = RigConfig(dir_);
    paths_ = runtime::NewPaths(cfg_);
    before_ = MacState();
  }
  void TearDown() override {
    if (std::getenv(kChildEnv) != nullptr) return;
    for (int pid : ProcessesMentioning(dir_)) (void)process::StopPID(pid, 1s);
    std::filesystem::remove_all(dir_);
  }

  Manager Gateway(bool failCoreStart = false) const { return testing::RigGateway(cfg_, failCoreStart); }
  Context Recording() {
    progress_.clear();
    return WithProgress(base::Background(), [this](const Progress& p) {
      if (!p.Phase.empty()) progress_.push_back(p.Phase);
    });
  }
  base::Status Quiet(const std::function<base::Status()>& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base::Status s = f();
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return s;
  }
  // The simulated Mac's whole state, without its call log and its scripted faults, and the addresses
  // of the LAN interface in the table the gateway reads them from.
  base::Json MacState() const {
    base::Json j = base::Json::parse(base::ReadFile(dir_ + "/simmac.json").value_or("{}"), nullptr, false);
    j.erase("calls");
    j.erase("faults");
    base::Json addrs = base::Json::array();
    if (auto iface = base::InterfaceByName(cfg_.Gateway.Interface); iface.ok()) {
      auto list = base::InterfaceAddrs(*iface);
      if (list.ok()) {
        std::sort(list->begin(), list->end());
        for (const std::string& a : *list) addrs.push_back(a);
      }
    }
    j["interface_table"] = addrs;
    return j;
  }
  // The IPv6 gateway in force whatever the upstream offers: the packet broker and the LAN alias.
  void WithIPv6() {
    cfg_.Transparent.TUNIPv6 = "always";
    cfg_.Transparent.IPv6SharedL2Ready = true;  // the rig's LAN has no other router
    const char* build = std::getenv("NIMBREL_BINARY_DIR");
    if (build != nullptr) cfg_.Transparent.IPv6PacketBrokerBinary = std::string(build) + "/cmd/nimbrel-network/nimbrel-network";
  }
  void AddFault(base::Json fault) {
    base::Json j = base::Json::parse(*base::ReadFile(dir_ + "/simmac.json"));
    j["faults"].push_back(std::move(fault));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/simmac.json", base::EncodeFile(j), 0644).ok());
  }
  runtime::State Record() const { return runtime::LoadState(paths_.StateFile)->state; }
  GatewayStatus StatusNow() const {
    Result<GatewayStatus> st = Gateway().Status(base::Background());
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return st.ok() ? *st : GatewayStatus{};
  }
  doctor::Report Doctor() const {
    doctor::doctorOps saved = doctor::ops;
    config::Config c = cfg_;
    doctor::ops.validateMihomoConfig = [](const config::Config& cfg) -> base::Status {
      std::string tmp = cfg.Runtime.Dir + "-doctor";
      config::Config copy = cfg;
      copy.Runtime.Dir = tmp;
      copy.Mihomo.Config = tmp + "/mihomo.yaml";
      runtime::Paths p = runtime::NewPaths(copy);
      NIMBREL_TRY(runtime::Ensure(p));
      StubCore core(copy, p, false);
      NIMBREL_TRY(core.WriteConfig());
      base::Status s = core.ValidateWrittenConfig();
      std::filesystem::remove_all(tmp);
      return s;
    };
    doctor::Report r = doctor::Run(c);
    doctor::ops = saved;
    return r;
  }
  // Runs a command in the device's namespace.
  Result<std::string> OnDevice(std::vector<std::string> args, std::chrono::seconds limit = 5s) const {
    args.insert(args.begin(), {"netns", "exec", rig::DeviceNetns()});
    std::string out;
    base::Status s = process::RunBufferedContext(base::Background(), limit, &out, "ip", args);
    if (!s.ok()) return base::Wrap(s.error(), out);
    return out;
  }
  std::string CheckNamed(const doctor::Report& r, const std::string& name) const {
    for (const doctor::Check& c : r.Checks) {
      if (c.Name == name) return std::string(c.OK ? "OK" : "FAIL") + (c.Message.empty() ? "" : " - " + c.Message);
    }
    return "absent";
  }

  std::string dir_;
  config::Config cfg_;
  runtime::Paths paths_;
  base::Json before_;
  std::vector<std::string> progress_;
  std::string out_, err_;
};

TEST_F(GatewayE2E, StartServesTheDeviceAndStopRestoresTheMac) {
  NIMBREL_REQUIRE_RIG();
  Manager gw = Gateway();
  base::Status s = Quiet([&] { return gw.Start(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << err_ << base::ReadFile(paths_.DNSMasqLog).value_or("");
  EXPECT_EQ(progress_, (std::vector<std::string>{"checking_runtime", "validating_network", "checking_reservations",
                                                 "preparing_config", "validating_config", "saving_runtime",
                                                 "enabling_forwarding", "starting_mihomo", "starting_dns",
                                                 "applying_firewall", "enabling_system_dns", "enabling_system_proxy"}));
  runtime::State rec = Record();
  ASSERT_GT(rec.PIDMihomo, 0);
  ASSERT_GT(rec.PIDDNSMasq, 0);
  EXPECT_EQ(*process::Fingerprint(static_cast<int>(rec.PIDMihomo)), rec.MihomoProcessFingerprint);
  EXPECT_EQ(*process::Fingerprint(static_cast<int>(rec.PIDDNSMasq)), rec.DNSMasqProcessFingerprint);
  EXPECT_EQ(rec.IPForwardingBefore, "0");
  EXPECT_TRUE(rec.PFAnchorLoaded);
  ASSERT_TRUE(rec.LocalSystemDNS && rec.LocalSystemDNS->Owned);
  EXPECT_FALSE(base::IsZeroTime(rec.LocalSystemDNS->VerifiedAt));
  EXPECT_NE(out_.find("dnsmasq started with pid " + std::to_string(rec.PIDDNSMasq)), std::string::npos);
  base::Json mac = MacState();
  EXPECT_EQ(mac["sysctl"]["net.inet.ip.forwarding"], "1");
  EXPECT_EQ(mac["pf"]["enabled"], true);

  // The device gets a lease and resolves a name through dnsmasq and the core's DNS.
  ASSERT_TRUE(OnDevice({"ip", "link", "set", "eth0", "address", kDeviceMAC}).ok());
  auto lease = OnDevice({"busybox", "udhcpc", "-i", "eth0", "-n", "-q", "-f", "-t", "5", "-T", "1", "-s", "/bin/true"}, 15s);
  ASSERT_TRUE(lease.ok()) << lease.error().Message();
  EXPECT_NE(base::ReadFile(paths_.LeaseFile).value_or("").find(kDeviceMAC), std::string::npos);
  // udhcpc runs no script here: put the leased address on the device's link by hand.
  size_t at = lease->find("lease of ");
  ASSERT_NE(at, std::string::npos) << *lease;
  std::string leased = lease->substr(at + 9, lease->find(' ', at + 9) - at - 9);
  ASSERT_TRUE(OnDevice({"ip", "addr", "add", leased + "/24", "dev", "eth0"}).ok());
  auto resolved = OnDevice({"busybox", "nslookup", "-type=a", kProbeName, "192.168.50.1"});
  EXPECT_TRUE(resolved.ok()) << resolved.error().Message();
  auto missing = OnDevice({"busybox", "nslookup", "-type=a", "unknown.invalid", "192.168.50.1"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("NXDOMAIN"), std::string::npos) << missing.error().Message();

  GatewayStatus st = StatusNow();
  EXPECT_EQ(st.Gateway, "running");
  EXPECT_EQ(st.IPv4Takeover, "ready");
  EXPECT_EQ(st.TUN, "ready");
  EXPECT_EQ(st.MacSystemDNS, "applied_at_start");
  EXPECT_EQ(st.ClientCount, 1);
  EXPECT_EQ(st.Mihomo.rfind("running (", 0), 0u) << st.Mihomo;
  doctor::Report dr = Doctor();
  EXPECT_EQ(CheckNamed(dr, "root privileges"), "OK");
  EXPECT_EQ(CheckNamed(dr, "LAN IP bound to en0"), "OK - 192.168.50.1");
  EXPECT_EQ(CheckNamed(dr, "mihomo config validation"), "OK");
  EXPECT_EQ(CheckNamed(dr, "Mac system DNS ownership"), "OK");
  // The stand-in core adds no routes: the TUN route check tells the truth.
  EXPECT_EQ(CheckNamed(dr, "Mac TUN routes").rfind("FAIL - Mac TUN route for ", 0), 0u) << CheckNamed(dr, "Mac TUN routes");

  s = Quiet([&] { return gw.Stop(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(progress_, (std::vector<std::string>{"checking_runtime", "restoring_system_dns", "restoring_system_proxy",
                                                 "stopping_dns", "stopping_ipv6", "stopping_mihomo",
                                                 "restoring_network", "clearing_runtime"}));
  EXPECT_EQ(MacState(), before_) << MacState().dump(2);
  EXPECT_FALSE(process::IsAlive(static_cast<int>(rec.PIDMihomo)));
  EXPECT_FALSE(process::IsAlive(static_cast<int>(rec.PIDDNSMasq)));
  for (const std::string& f : {paths_.StateFile, paths_.DevicePolicyApplied, paths_.DNSMasqPIDFile,
                               paths_.SystemDNSBackupFile}) {
    EXPECT_FALSE(base::FileExists(f)) << f;
  }
  st = StatusNow();
  EXPECT_EQ(st.Gateway, "stopped");
  EXPECT_EQ(st.Forwarding, "disabled");
  EXPECT_EQ(CheckNamed(Doctor(), "Mac TUN routes"), "absent");
}

// The reservation probe reads the Mac's own arp answer, whose bytes carry no leading zeros.
TEST_F(GatewayE2E, ReservationProbeReadsTheMacsArpAnswer) {
  NIMBREL_REQUIRE_RIG();
  base::Json mac = base::Json::parse(*base::ReadFile(dir_ + "/simmac.json"));
  mac["neighbors"]["en0"] = {{{"ip", "192.168.50.20"}, {"mac", "02:00:00:00:00:42"}},
                             {{"ip", "192.168.50.21"}, {"mac", "0e:24:6c:7e:08:94"}},
                             {{"ip", "192.168.50.22"}, {"mac", "(incomplete)"}}};
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/simmac.json", base::EncodeFile(mac), 0644).ok());
  struct Case {
    std::string ip, reserved, want;
  } cases[] = {
      {"192.168.50.20", "02:00:00:00:00:42", ""},
      {"192.168.50.20", "02-00-00-00-00-42", ""},
      {"192.168.50.21", kDeviceMAC,
       "reserved IPv4 192.168.50.21 is already present at MAC 0e:24:6c:7e:08:94; expected 02:00:00:00:00:42"},
      {"192.168.50.22", kDeviceMAC, ""},  // nobody answered
      {"192.168.50.23", kDeviceMAC, ""},  // no entry at all
  };
  for (const Case& c : cases) {
    base::Status s = probeReservationIPConflict(c.ip, c.reserved);
    EXPECT_EQ(s.ok() ? "" : s.error().Message(), c.want) << c.ip;
    if (!c.want.empty()) {
      EXPECT_NE(base::As<reservationConflictError>(s.error()), nullptr);
    }
  }
}

// A packet socket on the device's eth0 that sees the IPv6 frames reaching the device.
int CaptureIPv6OnDevice() {
  int fd = -1;
  std::thread([&] {
    int ns = ::open(("/run/netns/" + rig::DeviceNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
    ::close(ns);
    fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_IPV6);
    sll.sll_ifindex = static_cast<int>(::if_nametoindex("eth0"));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Router advertisements with a router lifetime of zero that arrive within `window`.
int RouterWithdrawalsSeen(int fd, std::chrono::milliseconds window) {
  int seen = 0;
  uint8_t buf[2048];
  for (auto end = base::Clock::now() + window; base::Clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // IPv6 header (next header 58), then ICMPv6 type 134 with the router lifetime at bytes 6-7.
    if (n >= 40 + 16 && buf[6] == 58 && buf[40] == 134 && buf[46] == 0 && buf[47] == 0) ++seen;
  }
  return seen;
}

// The IPv6 packet path on the rig's real link: the gateway alias lands on the real en0, the real
// network helper runs the broker, dnsmasq advertises the LAN prefix, a device's ping to a global
// address is answered by the stand-in core's packet listener, and a stop withdraws the router and
// takes the alias away again.
TEST_F(GatewayE2E, IPv6PacketPathCarriesADevicesPingUntilTheStop) {
  NIMBREL_REQUIRE_RIG();
  const char* bin = std::getenv("NIMBREL_BINARY_DIR");
  ASSERT_NE(bin, nullptr) << "run through ctest";
  cfg_.Transparent.TUNIPv6 = "always";
  cfg_.Transparent.IPv6SharedL2Ready = true;  // the rig's link has no other router
  cfg_.Transparent.IPv6PacketBrokerBinary = std::string(bin) + "/cmd/nimbrel-network/nimbrel-network";
  auto gatewayAddresses = [] {
    std::string out;
    (void)process::RunBufferedContext(base::Background(), 5s, &out, "ip", {"-6", "addr", "show", "dev", "en0"});
    return out;
  };
  ASSERT_EQ(gatewayAddresses().find("fdfe:dcba:9878::1/64"), std::string::npos);
  // The gateway's own stack neither forwards nor answers the LAN's global traffic: only the broker
  // can bring a reply back.
  ASSERT_TRUE(process::Run("ip", {"-6", "route", "add", "blackhole", "default"}).ok());
  struct Unroute {
    ~Unroute() { (void)process::Run("ip", {"-6", "route", "del", "blackhole", "default"}); }
  } unroute;

  Manager gw = Gateway();
  base::Status s = Quiet([&] { return gw.Start(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << err_ << base::ReadFile(paths_.IPv6PacketLog).value_or("");
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "starting_ipv6"), progress_.end());
  runtime::State rec = Record();
  ASSERT_GT(rec.PIDIPv6Packet, 0);
  EXPECT_TRUE(rec.IPv6GatewayAliasOwned);
  EXPECT_EQ(*process::Fingerprint(static_cast<int>(rec.PIDIPv6Packet)), rec.IPv6PacketFingerprint);
  EXPECT_NE(gatewayAddresses().find("inet6 fdfe:dcba:9878::1/64"), std::string::npos) << gatewayAddresses();

  // The device configures itself from dnsmasq's advertisement: an address in the LAN prefix and a
  // default route through the gateway.
  std::string addr;
  for (auto deadline = base::Clock::now() + 15s; base::Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    auto shown = OnDevice({"ip", "-6", "route", "show", "default"});
    auto global = OnDevice({"ip", "-6", "addr", "show", "dev", "eth0", "scope", "global"});
    if (shown.ok() && global.ok() && shown->find("via fe80::") != std::string::npos &&
        global->find("fdfe:dcba:9878:") != std::string::npos) {
      addr = *global;
      break;
    }
  }
  ASSERT_FALSE(addr.empty()) << OnDevice({"ip", "-6", "addr"}).value_or("") << base::ReadFile(paths_.DNSMasqLog).value_or("");
  // The rig's ping is the Mac's stand-in: the device uses busybox's.
  auto ping = OnDevice({"busybox", "ping", "-6", "-c", "2", "-W", "3", "2001:db8::1"}, 10s);
  ASSERT_TRUE(ping.ok()) << ping.error().Message() << base::ReadFile(paths_.IPv6PacketLog).value_or("");
  EXPECT_NE(ping->find("2 packets received"), std::string::npos) << *ping;

  int capture = CaptureIPv6OnDevice();
  ASSERT_GE(capture, 0);
  s = Quiet([&] { return gw.Stop(Recording()); });
  int withdrawals = RouterWithdrawalsSeen(capture, 500ms);
  ::close(capture);
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << err_;
  EXPECT_GE(withdrawals, 1);
  auto route = OnDevice({"ip", "-6", "route", "show", "default"});
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(*route, "") << "the device dropped the gateway as its router";
  EXPECT_EQ(gatewayAddresses().find("fdfe:dcba:9878::1"), std::string::npos) << gatewayAddresses();
  EXPECT_FALSE(process::IsAlive(static_cast<int>(rec.PIDIPv6Packet)));
  EXPECT_EQ(MacState(), before_) << MacState().dump(2);
  EXPECT_EQ(ProcessesMentioning(paths_.Dir), std::vector<int>{});
  // The device keeps its address; later tests of this rig must not see it.
  (void)OnDevice({"ip", "-6", "addr", "flush", "dev", "eth0", "scope", "global"});
}

// A port 53 taken on the LAN address makes dnsmasq fail at its start.
int OccupyDNSPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, "192.168.50.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(GatewayE2E, AStartFailingAtEachStepLeavesTheMacAsItWas) {
  NIMBREL_REQUIRE_RIG();
  struct Case {
    std::string name;
    std::string lastPhase;
    base::Json fault;  // a simmac fault, or null
    bool failCore = false;
    bool busyDNS = false;
    bool ipv6Only = false;
  };
  std::vector<Case> cases = {
      {"forwarding", "enabling_forwarding",
       {{"command", "sysctl"}, {"args_contain", {"-w"}}, {"exit", 1}, {"stderr", "sysctl: denied\n"}, {"times", 1}}},
      {"core", "starting_mihomo", nullptr, true},
      {"IPv6 gateway alias", "starting_ipv6",
       {{"command", "ifconfig"}, {"args_contain", {"alias"}}, {"exit", 1}, {"times", 1}}, false, false, true},
      {"dnsmasq", "starting_dns", nullptr, false, true},
      {"pf load", "applying_firewall", {{"command", "pfctl"}, {"args_contain", {"-f"}}, {"exit", 1}, {"times", 1}}},
      {"system DNS", "enabling_system_dns",
       {{"command", "networksetup"}, {"args_contain", {"-setdnsservers"}}, {"exit", 1}, {"times", 1}}},
      {"system proxy", "enabling_system_proxy",
       {{"command", "networksetup"}, {"args_contain", {"-setwebproxy"}}, {"exit", 1}, {"times", 1}}},
  };
  for (bool ipv6 : {false, true}) {
    if (ipv6) WithIPv6();
    for (const Case& c : cases) {
      if (c.ipv6Only && !ipv6) continue;
      SCOPED_TRACE(c.name + (ipv6 ? " with IPv6" : ""));
      if (!c.fault.is_null()) AddFault(c.fault);
      int busy = c.busyDNS ? OccupyDNSPort() : -1;
      if (c.busyDNS) {
        ASSERT_GE(busy, 0);
      }
      base::Status s = Quiet([&] { return Gateway(c.failCore).Start(Recording()); });
      if (busy >= 0) ::close(busy);
      ASSERT_FALSE(s.ok());
      auto rb = std::find(progress_.begin(), progress_.end(), "rolling_back");
      ASSERT_NE(rb, progress_.end()) << s.error().Message();
      EXPECT_EQ(*(rb - 1), c.lastPhase) << s.error().Message();
      if (ipv6 && c.lastPhase != "enabling_forwarding" && c.lastPhase != "starting_mihomo") {
        EXPECT_NE(std::find(progress_.begin(), rb, "starting_ipv6"), rb) << "the IPv6 step ran before the failure";
      }
      EXPECT_EQ(s.error().Message().find("rollback failed"), std::string::npos) << s.error().Message();
      EXPECT_EQ(MacState(), before_) << MacState().dump(2);
      EXPECT_FALSE(base::FileExists(paths_.StateFile));
      EXPECT_EQ(ProcessesMentioning(paths_.Dir), std::vector<int>{});
      EXPECT_EQ(StatusNow().Gateway, "stopped");
      // A later stop finds nothing to undo and leaves the Mac as it is.
      ASSERT_TRUE(Quiet([&] { return Gateway().Stop(base::Background()); }).ok()) << err_;
      EXPECT_EQ(MacState(), before_) << MacState().dump(2);
    }
  }
}

TEST_F(GatewayE2E, AnIPv6StartAndStopGiveTheLANInterfaceBack) {
  NIMBREL_REQUIRE_RIG();
  WithIPv6();
  base::Status s = Quiet([&] { return Gateway().Start(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message() << "\n" << err_ << base::ReadFile(paths_.DNSMasqLog).value_or("")
                      << base::ReadFile(paths_.IPv6PacketLog).value_or("");
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "starting_ipv6"), progress_.end());
  runtime::State rec = Record();
  EXPECT_TRUE(rec.IPv6GatewayAliasOwned);
  EXPECT_GT(rec.PIDIPv6Packet, 0);
  base::Json mac = MacState();
  EXPECT_NE(mac["ifconfig"].dump().find("fdfe:dcba:9878::1"), std::string::npos) << mac["ifconfig"].dump();
  EXPECT_NE(mac["interface_table"].dump().find("fdfe:dcba:9878::1"), std::string::npos) << mac["interface_table"];

  s = Quiet([&] { return Gateway().Stop(base::Background()); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(MacState(), before_) << MacState().dump(2);
  EXPECT_FALSE(process::IsAlive(static_cast<int>(rec.PIDIPv6Packet)));
  EXPECT_EQ(ProcessesMentioning(paths_.Dir), std::vector<int>{});
}

// The half of the SIGKILL tests that runs in a child process: an action (kActionEnv: "start" or
// "reload") that parks itself at a step (kParkEnv: a progress phase, or "core" for the replacement
// core's readiness wait, after its pid is recorded) until the parent kills it.
TEST_F(GatewayE2E, ChildParksInTheMiddleOfAnAction) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child of AnActionKilledAtAStepIsUndoneByStop";
  const std::string park = std::getenv(kParkEnv);
  const std::string parked = dir_ + "/parked";
  if (park == "core") ::setenv("NIMBREL_GATEWAY_E2E_PARK_CORE", parked.c_str(), 1);
  Context ctx = WithProgress(base::Background(), [&](const Progress& p) {
    if (p.Phase != park) return;
    (void)base::WriteFileAtomic(parked, "", 0644);
    for (;;) ::pause();
  });
  if (std::string(std::getenv(kActionEnv)) == "reload") {
    (void)Gateway().Reload(ctx);
  } else {
    (void)Gateway().Start(ctx);
  }
}

// kill -9 of the program in the middle of a start or a reload: whatever it had started or changed is
// in the record, and a stop by another program gives the Mac back exactly.
TEST_F(GatewayE2E, AnActionKilledAtAStepIsUndoneByStop) {
  NIMBREL_REQUIRE_RIG();
  struct Case {
    std::string action, park;
  };
  const std::vector<Case> cases = {
      {"start", "core"},                    // the core started and recorded, its readiness not passed
      {"start", "applying_firewall"},       // core and dnsmasq up, the anchor not yet loaded
      {"start", "enabling_system_proxy"},   // pf, forwarding and the Mac's DNS taken over
      {"reload", "stopping_mihomo"},        // the old gateway half stopped
      {"reload", "core"},                   // the new start's core up, nothing after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " parked at " + c.park);
    if (c.action == "reload") {
      ASSERT_TRUE(Quiet([&] { return Gateway().Start(base::Background()); }).ok()) << err_;
    }
    std::filesystem::remove(dir_ + "/parked");
    std::string filter = "--gtest_filter=GatewayE2E.ChildParksInTheMiddleOfAnAction";
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ::setenv(kChildEnv, dir_.c_str(), 1);
    ::setenv(kActionEnv, c.action.c_str(), 1);
    ::setenv(kParkEnv, c.park.c_str(), 1);
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    int rc = ::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ);
    for (const char* e : {kChildEnv, kActionEnv, kParkEnv}) ::unsetenv(e);
    ASSERT_EQ(rc, 0);
    for (auto deadline = base::Clock::now() + 30s;
         !base::FileExists(dir_ + "/parked") && base::Clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(base::FileExists(dir_ + "/parked"));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    runtime::State rec = Record();
    ASSERT_GT(rec.PIDMihomo, 0) << "the core is in the record";
    EXPECT_TRUE(process::IsAlive(static_cast<int>(rec.PIDMihomo)));  // detached: it outlives its starter
    if (c.park == "applying_firewall" && c.action == "start") {
      ASSERT_GT(rec.PIDDNSMasq, 0);
      EXPECT_TRUE(process::IsAlive(static_cast<int>(rec.PIDDNSMasq)));
      EXPECT_EQ(StatusNow().Gateway, "running");
      EXPECT_EQ(StatusNow().IPv4Takeover, "failed");  // the anchor never loaded
    }

    base::Status s = Quiet([&] { return Gateway().Stop(base::Background()); });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(MacState(), before_) << MacState().dump(2);
    EXPECT_EQ(ProcessesMentioning(paths_.Dir), std::vector<int>{});
    EXPECT_FALSE(base::FileExists(paths_.StateFile));
  }
}

TEST_F(GatewayE2E, ARecordFromAnEarlierBootIsClearedWithoutSignals) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_TRUE(Quiet([&] { return Gateway().Start(base::Background()); }).ok()) << err_;
  runtime::State rec = Record();
  rec.BootSessionID = "00000000-0000-0000-0000-000000000000";
  ASSERT_TRUE(runtime::SaveState(paths_.StateFile, rec).ok());

  GatewayStatus st = StatusNow();
  EXPECT_EQ(st.Gateway, "degraded");
  EXPECT_EQ(st.RuntimeState, "interrupted");
  EXPECT_EQ(st.IPv4Takeover, "interrupted");
  EXPECT_EQ(st.MacSystemDNS, "interrupted");
  EXPECT_EQ(CheckNamed(Doctor(), "Mac system DNS ownership"), "absent");

  base::Status s = Quiet([&] { return Gateway().Stop(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(progress_, (std::vector<std::string>{"checking_runtime", "restoring_system_dns", "restoring_system_proxy",
                                                 "clearing_runtime"}));
  EXPECT_NE(out_.find("Interrupted gateway runtime from a previous system boot was cleared"), std::string::npos);
  EXPECT_TRUE(process::IsAlive(static_cast<int>(rec.PIDMihomo)));
  EXPECT_TRUE(process::IsAlive(static_cast<int>(rec.PIDDNSMasq)));
  base::Json mac = MacState();
  EXPECT_EQ(mac["pf"]["enabled"], true);  // pf and forwarding are left as they are now
  EXPECT_EQ(mac["sysctl"]["net.inet.ip.forwarding"], "1");
  EXPECT_EQ(mac["services"], before_["services"]);  // DNS and proxy restored
  EXPECT_FALSE(base::FileExists(paths_.StateFile));
  EXPECT_EQ(StatusNow().Gateway, "stopped");
}

TEST_F(GatewayE2E, ReloadWithABadCandidateLeavesTheGatewayRunning) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_TRUE(Quiet([&] { return Gateway().Start(base::Background()); }).ok()) << err_;
  std::string recordBefore = *base::ReadFile(paths_.StateFile);
  ::setenv("STUBCORE_TEST_FAIL", "proxy group device/tv/default: unknown member", 1);
  base::Status s = Quiet([&] { return Gateway().Reload(Recording()); });
  ::unsetenv("STUBCORE_TEST_FAIL");
  ASSERT_FALSE(s.ok());
  const ReloadError* re = base::As<ReloadError>(s.error());
  ASSERT_NE(re, nullptr) << s.error().Message();
  EXPECT_EQ(re->Phase, "validation");
  EXPECT_EQ(s.error().Message().rfind("reload candidate validation failed: mihomo config validation failed: ", 0), 0u)
      << s.error().Message();
  EXPECT_EQ(*base::ReadFile(paths_.StateFile), recordBefore);
  EXPECT_EQ(StatusNow().Gateway, "running");
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind(".nimbrel-reload-", 0), std::string::npos) << e.path();
  }

  // A good candidate: the gateway is stopped and started again with new processes.
  runtime::State old = Record();
  s = Quiet([&] { return Gateway().Reload(base::Background()); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_NE(Record().PIDMihomo, old.PIDMihomo);
  EXPECT_FALSE(process::IsAlive(static_cast<int>(old.PIDMihomo)));
  EXPECT_EQ(StatusNow().Gateway, "running");
  ASSERT_TRUE(Quiet([&] { return Gateway().Stop(base::Background()); }).ok());
  EXPECT_EQ(MacState(), before_);
}

TEST_F(GatewayE2E, RestartArchivesTheCoreLog) {
  NIMBREL_REQUIRE_RIG();
  ASSERT_TRUE(Quiet([&] { return Gateway().Start(base::Background()); }).ok()) << err_;
  runtime::State old = Record();
  base::Status s = Quiet([&] { return Gateway().RestartMihomo(Recording()); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(progress_, (std::vector<std::string>{"checking_runtime", "validating_config", "restoring_system_dns",
                                                 "stopping_mihomo", "starting_mihomo", "enabling_system_dns"}));
  runtime::State now = Record();
  EXPECT_NE(now.PIDMihomo, old.PIDMihomo);
  EXPECT_EQ(now.PIDDNSMasq, old.PIDDNSMasq);
  EXPECT_FALSE(process::IsAlive(static_cast<int>(old.PIDMihomo)));
  int archived = 0;
  for (const auto& e : std::filesystem::directory_iterator(paths_.LogDir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("mihomo-before-restart-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".log") ++archived;
  }
  EXPECT_EQ(archived, 1);
  EXPECT_NE(out_.find("previous mihomo log archived at " + paths_.LogDir + "/mihomo-before-restart-"), std::string::npos);
  GatewayStatus st = StatusNow();
  EXPECT_EQ(st.Gateway, "running");
  EXPECT_EQ(st.MacSystemDNS, "applied_at_start");

  // A core killed by hand: status and reload tell.
  ASSERT_TRUE(process::StopPID(static_cast<int>(now.PIDMihomo), 1s).ok());
  st = StatusNow();
  EXPECT_EQ(st.Mihomo, "stopped");
  EXPECT_EQ(st.Gateway, "degraded");
  EXPECT_EQ(Quiet([&] { return Gateway().Reload(base::Background()); }).error().Message(),
            "gateway is degraded; reload requires both DHCP/DNS and mihomo to be running");
  ASSERT_TRUE(Quiet([&] { return Gateway().Stop(base::Background()); }).ok());
  EXPECT_EQ(MacState(), before_);
}

}  // namespace
}  // namespace nimbrel::gateway

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
