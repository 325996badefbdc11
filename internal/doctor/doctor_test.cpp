/*
 * Drives the doctor with faked system operations and compares check names, positions and messages.
 * FakeOps swaps the global ops table for a test's duration, and a test may then override single
 * entries. Temp provides a folder for the runtime state, which the running-gateway tests save to
 * disk and Run loads back. Program lookup and file checks are not faked, so the configuration
 * names a real shell and real folders. Ten checks are the baseline, and additional ones start at
 * index 10.
 */
#include "internal/doctor/doctor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/runtime/state.h"

namespace nimbrel::doctor {
namespace {

// Swaps the checks' operations for the length of one test.
struct FakeOps {
  // Initialised before the constructor body runs, so it holds the table as it was before the fakes
  // went in.
  doctorOps saved = ops;
  std::map<std::string, std::vector<std::string>> ifaces{{"en0", {"10.0.0.5/24"}}, {"en1", {"192.168.50.1/24"}}};
  FakeOps() {
    ops.geteuid = [] { return 0; };
    ops.validateMihomoConfig = [](const config::Config&) -> base::Status { return {}; };
    ops.resolveIPv6PacketBroker = [](const config::Config&) -> base::Result<std::string> {
      return std::string("/opt/nimbrel/bin/nimbrel-network");
    };
    // This and other fakes capture this, so they see later changes to ifaces and alive, and the
    // object must stay in place while they are installed.
    ops.interfaceByName = [this](std::string_view name) -> base::Result<base::NetInterface> {
      if (!ifaces.contains(std::string(name))) return base::New("route ip+net: no such network interface");
      base::NetInterface i{.index = 1, .name = std::string(name), .hardware_addr = {}};
      // Only en0 gets a hardware address, so en1 covers the check that passes with an empty
      // message.
      if (name == "en0") i.hardware_addr = {0xaa, 0xbb, 0xcc, 0x00, 0x01, 0x02};
      return i;
    };
    ops.interfaceAddrs = [this](const base::NetInterface& i) -> base::Result<std::vector<std::string>> {
      return ifaces[i.name];
    };
    ops.currentBoot = []() -> base::Result<runtime::BootSession> {
      // Saved records are matched against this id: "boot-1" is the current boot, another value an
      // earlier one.
      return runtime::BootSession{.ID = "boot-1", .StartedAt = base::kZeroTime};
    };
    ops.verifyMacTUNRoutes = [](const base::Context&, std::string_view, bool) -> base::Status {
      // Routes fail and DNS passes by default, so one run shows both outcomes.
      return base::New("Mac TUN route for 198.18.0.2 selects en0, expected utun9");
    };
    ops.verifySystemDNS = [](const base::Context&, const runtime::SystemDNSSnapshot&) -> base::Status { return {}; };
    ops.processAlive = [this](int pid) { return alive.contains(pid); };
  }
  // Empty unless a test fills it, so recorded processes count as gone by default.
  std::set<int> alive;
  // Restores the whole table, including entries a test assigned directly after construction.
  ~FakeOps() { ops = saved; }
};

struct Temp {
  std::string path;
  Temp() {
    std::string p = (std::filesystem::temp_directory_path() / "doctor-test-XXXXXX").string();
    path = ::mkdtemp(p.data());
  }
  ~Temp() { std::filesystem::remove_all(path); }
};

// en1 faces the LAN and en0 the upstream, matching the fake interfaces. "sh" has no slash and is
// found through PATH, while the folder given as the mihomo binary takes the path branch and fails
// as a directory.
config::Config TestConfig(const std::string& dir) {
  config::Config c = config::Default();
  c.Gateway.Interface = "en1";
  c.Gateway.UpstreamInterface = "en0";
  c.DHCP.Binary = "sh";  // any program on PATH
  c.Mihomo.Binary = dir;  // a folder
  c.Runtime.Dir = dir + "/runtime";
  return c;
}

std::vector<std::string> Names(const Report& r) {
  std::vector<std::string> out;
  for (const Check& c : r.Checks) out.push_back(c.Name);
  return out;
}

TEST(DoctorTest, RunsTheFixedChecksInOrder) {
  FakeOps fake;
  Temp tmp;
  config::Config c = TestConfig(tmp.path);
  Report r = doctor::Run(c);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"root privileges", "dnsmasq", "mihomo", "mihomo config validation",
                                                "pfctl", "interface en1", "interface en0",
                                                "gateway interface topology", "LAN IP", "LAN IP bound to en1"}));
  EXPECT_TRUE(r.Checks[1].OK);
  // Where the shell lives differs between machines, so just the last letter of the found path is
  // compared.
  EXPECT_EQ(r.Checks[1].Message.back(), 'h');  // the path found for "sh"
  EXPECT_FALSE(r.Checks[2].OK);
  EXPECT_EQ(r.Checks[2].Message, "path is a directory");
  EXPECT_EQ(r.Checks[5].Message, "");  // no hardware address: no " - " part
  EXPECT_EQ(r.Checks[6].Message, "aa:bb:cc:00:01:02");
  // A value other than "off" adds the broker check, which takes the count from ten to eleven.
  c.Transparent.TUNIPv6 = "auto";
  EXPECT_EQ(doctor::Run(c).Checks.size(), 11u);
}

TEST(DoctorTest, FailuresAreMessagesNotErrors) {
  FakeOps fake;
  Temp tmp;
  ops.geteuid = [] { return 501; };
  ops.validateMihomoConfig = [](const config::Config&) -> base::Status {
    return base::New("mihomo config validation failed: exit status 1: bad");
  };
  // With only an IPv6 address on en1, the LAN IP is valid but bound nowhere, which is what check 9
  // must report.
  fake.ifaces["en1"] = {"fe80::1/64"};
  config::Config c = TestConfig(tmp.path);
  c.DHCP.Binary = "no-such-dnsmasq-here";
  c.Mihomo.Binary = tmp.path + "/missing/mihomo";
  c.Gateway.Mode = "isolated_lan";
  // Upstream and downstream are now both en1, which isolated_lan forbids.
  c.Gateway.UpstreamInterface = "en1";
  Report r = doctor::Run(c);
  EXPECT_EQ(r.Checks[0].Message, "start/stop require sudo");
  EXPECT_EQ(r.Checks[1].Message, "not found in PATH");
  EXPECT_EQ(r.Checks[2].Message, "stat " + tmp.path + "/missing/mihomo: no such file or directory");
  EXPECT_EQ(r.Checks[3].Message, "mihomo config validation failed: exit status 1: bad");
  EXPECT_EQ(r.Checks[7].Message, "isolated_lan requires separate downstream and upstream interfaces");
  EXPECT_EQ(r.Checks[9].Message, "not configured on interface");
  EXPECT_FALSE(r.Healthy());
  std::string text = r.Format();
  // The first line is 49 characters with its newline, so 52 also takes in the start of the second
  // line and shows that it failed too.
  EXPECT_EQ(text.substr(0, 52), "[FAIL] root privileges - start/stop require sudo\n[FA");
  EXPECT_EQ(text.substr(text.size() - 21), "Doctor: issues found\n");
}

TEST(DoctorTest, TopologyAndAddresses) {
  FakeOps fake;
  // The leading space in the upstream name is deliberate input: names are compared after trimming,
  // so this still counts as one interface.
  config::GatewayConfig gw{.Mode = "same_wifi_dhcp", .Interface = "en0", .LANIP = "", .LANPrefixLen = 0,
                           .UpstreamInterface = " en0"};
  Check t = checkGatewayInterfaceTopology(gw);
  EXPECT_TRUE(t.OK);
  EXPECT_EQ(t.Message, "same_wifi_dhcp uses one LAN interface");
  gw.UpstreamInterface = "en1";
  EXPECT_EQ(checkGatewayInterfaceTopology(gw).Message, "same_wifi_dhcp requires gateway and upstream interfaces to match");
  EXPECT_TRUE(checkIPv4("LAN IP", "::ffff:192.168.50.1").OK);
  EXPECT_EQ(checkIPv4("LAN IP", "192.168.50").Message, "invalid IPv4 address");
  EXPECT_EQ(checkInterfaceIPv4("en9", "192.168.50.1").Message, "route ip+net: no such network interface");
  EXPECT_EQ(checkInterfaceIPv4("en1", "192.168.50.1").Message, "192.168.50.1");
}

TEST(DoctorTest, RunningGatewayChecksOnlyForACurrentRecordWithACore) {
  FakeOps fake;
  Temp tmp;
  config::Config c = TestConfig(tmp.path);
  c.Transparent.Mode = "tun";
  // The route check needs both a TUN mode and automatic routes; the DNS check depends on the
  // record alone.
  c.Transparent.TUNAutoRoute = true;
  runtime::Paths paths = runtime::NewPaths(c);
  ASSERT_TRUE(base::MkdirAll(paths.Dir, 0755).ok());
  runtime::State st;
  st.BootSessionID = "boot-1";
  // This process has no recorded fingerprint, but alive is empty, so no identity check appears.
  // The total is ten plus routes plus DNS, twelve.
  st.PIDMihomo = 4242;
  st.LocalSystemDNS = runtime::SystemDNSSnapshot{};
  st.LocalSystemDNS->Owned = true;
  ASSERT_TRUE(runtime::SaveState(paths.StateFile, st).ok());
  Report r = doctor::Run(c);
  ASSERT_EQ(r.Checks.size(), 12u);
  EXPECT_EQ(r.Checks[10].Name, "Mac TUN routes");
  EXPECT_EQ(r.Checks[10].Message, "Mac TUN route for 198.18.0.2 selects en0, expected utun9");
  EXPECT_EQ(r.Checks[11].Name, "Mac system DNS ownership");
  EXPECT_TRUE(r.Checks[11].OK);
  EXPECT_EQ(base::Marshal(r.Checks[11].ToJson()), R"({"name":"Mac system DNS ownership","ok":true})");

  // The same record under another boot id brings none of the extra checks.
  st.BootSessionID = "boot-0";
  ASSERT_TRUE(runtime::SaveState(paths.StateFile, st).ok());
  EXPECT_EQ(doctor::Run(c).Checks.size(), 10u);
  st.BootSessionID = "boot-1";
  // The boot matches again, but without a core pid neither routes nor DNS are verified, although
  // the DNS snapshot is still marked as owned.
  st.PIDMihomo = 0;
  ASSERT_TRUE(runtime::SaveState(paths.StateFile, st).ok());
  EXPECT_EQ(doctor::Run(c).Checks.size(), 10u);
}

TEST(DoctorTest, NamesRecordedProcessesThatNoFingerprintTiesToTheGateway) {
  FakeOps fake;
  Temp tmp;
  config::Config c = TestConfig(tmp.path);
  runtime::Paths paths = runtime::NewPaths(c);
  ASSERT_TRUE(base::MkdirAll(paths.Dir, 0755).ok());
  runtime::State st;
  st.BootSessionID = "boot-1";
  st.PIDDNSMasq = 31;
  st.DNSMasqProcessFingerprint = "fp-31";  // tied to the gateway: not named
  st.PIDMihomo = 32;                       // its lookup failed at start
  st.PIDIPv6Packet = 33;                   // gone since: nothing to name
  ASSERT_TRUE(runtime::SaveState(paths.StateFile, st).ok());
  // Process 31 is alive with a fingerprint, 32 is alive without one, and 33 is not alive. Just 32
  // meets both conditions for being named, which makes eleven checks.
  fake.alive = {31, 32};
  Report r = doctor::Run(c);
  ASSERT_EQ(r.Checks.size(), 11u);
  EXPECT_EQ(r.Checks[10].Name, "recorded process identity");
  EXPECT_FALSE(r.Checks[10].OK);
  EXPECT_EQ(r.Checks[10].Message, "mihomo pid 32: no recorded process fingerprint; stop will not signal it");

  // Once 32 is gone too, nothing is left to name and the identity check disappears.
  fake.alive = {31};
  EXPECT_EQ(doctor::Run(c).Checks.size(), 10u);
}

TEST(DoctorTest, TextEscapesControlCharacters) {
  Report r;
  // A field with an escape byte is quoted as a whole, while the plain name in the second check
  // stays bare.
  r.Checks = {{"LAN IP bound to en0\x1b[8m", false, "interface en0\x1b[8m not found"}, {"root privileges", true, ""}};
  EXPECT_EQ(r.Format(),
            "[FAIL] \"LAN IP bound to en0\\x1b[8m\" - \"interface en0\\x1b[8m not found\"\n[OK] root privileges\n"
            "Doctor: issues found\n");
}

TEST(DoctorTest, AnEmptyReportIsHealthy) {
  Report r;
  EXPECT_TRUE(r.Healthy());
  EXPECT_EQ(r.Format(), "Doctor: healthy\n");
}

}  // namespace
}  // namespace nimbrel::doctor
