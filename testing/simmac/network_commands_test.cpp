// The network stand-ins, driven through the simmac program as the product drives them.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/process/command.h"

namespace nimbrel::simmac {
namespace {

using base::Json;

// Gives each test its own folder and state path. Every Cmd is a separate process, so what one call
// changes reaches the next only through the state file, and the order of calls within a test
// matters.
class NetworkCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/simmac-net-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("SIMMAC_STATE", (dir_ + "/state.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SIMMAC_STATE");
    std::filesystem::remove_all(dir_);
  }
  // Standard output, or "ERR <status>: " and everything the command wrote.
  std::string Cmd(const std::string& name, std::vector<std::string> args, const std::string& input = "") {
    // Rewritten on each call, empty by default, so a command that reads standard input meets end
    // of file instead of the test's own input.
    std::string script = dir_ + "/stdin";
    EXPECT_TRUE(base::WriteFileAtomic(script, input, 0644));
    args.insert(args.begin(), name);
    std::string out, err;
    // The shell takes the program as $0 and the command name with its arguments as "$@", so a
    // service name with spaces stays one argument without quoting. exec makes the status the
    // program's own. The redirect path is unquoted, so dir_ must not contain spaces.
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" <" + script, SIMMAC_BIN};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    process::Exec exec{"/bin/sh", sh_args, {}, &out, &err};
    auto st = process::RunExec(base::Background(), exec);
    if (!st) return "ERR " + st.error().Message() + ": " + out + err;
    // What a successful command wrote to standard error is dropped here, so an expected "" says
    // nothing about it.
    return out;
  }
  // Asks the program for its defaults without touching the state file; a test edits this copy and
  // must write it to state.json for commands to see it.
  Json Defaults() { return Json::parse(process::Output(SIMMAC_BIN, {"--defaults"}).value_or("{}")); }
  std::string dir_;
};

TEST_F(NetworkCommandsTest, NetworksetupServicesDNSAndProxies) {
  std::string order = Cmd("networksetup", {"-listnetworkserviceorder"});
  EXPECT_NE(order.find("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"), std::string::npos) << order;
  // A disabled service shows an asterisk where its number would be.
  EXPECT_NE(order.find("(*) USB 10/100/1000 LAN\n"), std::string::npos) << order;

  EXPECT_EQ(Cmd("networksetup", {"-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
  // Both families are accepted, including an IPv6 address with an interface zone; the host name
  // further down is refused.
  EXPECT_EQ(Cmd("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1", "fe80::1%en0"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getdnsservers", "Wi-Fi"}), "1.1.1.1\nfe80::1%en0\n");
  // The first 17 characters are exactly "ERR exit status 4", which leaves the wording of the
  // message open.
  EXPECT_EQ(Cmd("networksetup", {"-setdnsservers", "Wi-Fi", "dns.example"}).substr(0, 17), "ERR exit status 4");
  EXPECT_EQ(Cmd("networksetup", {"-getinfo", "Ethernet"}).substr(0, 17), "ERR exit status 4");

  EXPECT_EQ(Cmd("networksetup", {"-setmanual", "Wi-Fi", "192.168.1.50", "255.255.255.0", "192.168.1.1"}), "");
  EXPECT_TRUE(Cmd("networksetup", {"-getinfo", "Wi-Fi"})
                  .starts_with("Manual Configuration\nIP address: 192.168.1.50\nSubnet mask: 255.255.255.0\n"));

  // Setting the proxy also enables it: the closing "off" is about authentication, hence "Enabled:
  // Yes" beside "Authenticated Proxy Enabled: 0" below.
  EXPECT_EQ(Cmd("networksetup", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890", "off"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getwebproxy", "Wi-Fi"}),
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(Cmd("networksetup", {"-setwebproxystate", "Wi-Fi", "off"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getwebproxy", "Wi-Fi"}).substr(0, 12), "Enabled: No\n");
  // The default URL is the empty string, which is printed as (null).
  EXPECT_EQ(Cmd("networksetup", {"-getautoproxyurl", "Wi-Fi"}), "URL: (null)\nEnabled: No\n");
  EXPECT_EQ(Cmd("networksetup", {"-getproxyautodiscovery", "Wi-Fi"}), "Auto Proxy Discovery: Off\n");
}

TEST_F(NetworkCommandsTest, NetworksetupShowsAMissingRouterAsNull) {
  Json state = Defaults();
  // A self-assigned address comes with no router. Index 0 is Wi-Fi and 1 the USB adapter, in the
  // order of the defaults.
  state["services"][0]["dhcp"]["ip"] = "169.254.7.9";
  state["services"][0]["dhcp"]["mask"] = "255.255.0.0";
  state["services"][0]["dhcp"]["router"] = "";
  // Covers the manual path too, whose values come from "ipv4" rather than "dhcp".
  state["services"][1]["ipv4"] = {{"mode", "manual"}, {"ip", "10.0.0.2"}, {"mask", "255.0.0.0"}, {"router", ""}};
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/state.json", base::EncodeFile(state), 0644));
  EXPECT_TRUE(Cmd("networksetup", {"-getinfo", "Wi-Fi"})
                  .starts_with("DHCP Configuration\nIP address: 169.254.7.9\nSubnet mask: 255.255.0.0\nRouter: (null)\n"));
  EXPECT_TRUE(Cmd("networksetup", {"-getinfo", "USB 10/100/1000 LAN"})
                  .starts_with("Manual Configuration\nIP address: 10.0.0.2\nSubnet mask: 255.0.0.0\nRouter: (null)\n"));
  state["services"][0]["dhcp"] = Json::object();  // no answer and no self-assigned address yet
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/state.json", base::EncodeFile(state), 0644));
  // With no address at all, the address, mask and router lines vanish, unlike an empty router
  // beside an address, which keeps its line as (null).
  EXPECT_EQ(Cmd("networksetup", {"-getinfo", "Wi-Fi"}),
            "DHCP Configuration\nClient ID: \nIPv6: Automatic\nIPv6 IP address: none\nIPv6 Router: none\n");
}

// The Mac prints each byte without its leading zero, whatever form the state keeps it in.
TEST_F(NetworkCommandsTest, ArpPrintsHardwareAddressesAsTheMacDoes) {
  Json state = Defaults();
  // Four forms are kept: padded with colons, upper case with dashes, plain text and already short.
  // So 08 prints as 8, 00-18-01 as 0:18:1, and "(incomplete)" passes unchanged.
  state["neighbors"] = {{"en0", Json::array({{{"ip", "10.0.0.11"}, {"mac", "e4:24:6c:7e:08:94"}},
                                             {{"ip", "10.0.0.12"}, {"mac", "00-18-01-8F-23-ED"}},
                                             {{"ip", "10.0.0.13"}, {"mac", "(incomplete)"}}})},
                        {"en1", Json::array({{{"ip", "192.168.1.1"}, {"mac", "0:18:1:8f:23:ed"}}})}};
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/state.json", base::EncodeFile(state), 0644));
  EXPECT_EQ(Cmd("arp", {"-an"}), "? (10.0.0.11) at e4:24:6c:7e:8:94 on en0 ifscope [ethernet]\n"
                                 "? (10.0.0.12) at 0:18:1:8f:23:ed on en0 ifscope [ethernet]\n"
                                 "? (10.0.0.13) at (incomplete) on en0 ifscope [ethernet]\n"
                                 "? (192.168.1.1) at 0:18:1:8f:23:ed on en1 ifscope [ethernet]\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-n", "10.0.0.11"}, "? (10.0.0.11) at e4:24:6c:7e:8:94 on en0 ifscope [ethernet]\n"},
      {{"-n", "192.168.1.1"}, "? (192.168.1.1) at 0:18:1:8f:23:ed on en1 ifscope [ethernet]\n"},
      {{"-n", "10.0.0.13"}, "? (10.0.0.13) at (incomplete) on en0 ifscope [ethernet]\n"},
      {{"-n", "10.0.0.99"}, "ERR exit status 1: 10.0.0.99 (10.0.0.99) -- no entry\n"},
      {{"-an", "-i", "en9"}, "ERR exit status 1: arp: en9: no such interface\n"},
  };
  // args[1] labels a failure, so every case needs at least two arguments.
  for (const Case& c : cases) EXPECT_EQ(Cmd("arp", c.args), c.want) << c.args[1];
}

TEST_F(NetworkCommandsTest, ScutilAnswersQueriesOnStandardInput) {
  // The default id of Wi-Fi.
  const std::string id = "8A9B2C3D-1E2F-4A5B-8C7D-0E1F2A3B4C5D";
  // The pattern ends in [^/]*$, so it lists the services but not keys below them such as /DNS.
  // Setup holds the configured servers, empty by default and so "No such key", while State shows
  // what DHCP supplied. Nothing after quit is answered.
  std::string out = Cmd("scutil", {},
                        "list Setup:/Network/Service/[^/]*$\nshow Setup:/Network/Service/" + id +
                            "\nshow Setup:/Network/Service/" + id + "/DNS\nshow State:/Network/Service/" + id +
                            "/DNS\nquit\nshow never\n");
  EXPECT_EQ(out,
            "  subKey [0] = Setup:/Network/Service/" + id +
                "\n  subKey [1] = Setup:/Network/Service/1C2D3E4F-5A6B-4C7D-8E9F-A0B1C2D3E4F5\n"
                "<dictionary> {\n  UserDefinedName : Wi-Fi\n}\n"
                "  No such key\n"
                "<dictionary> {\n  DomainName : lan\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n  }\n}\n");
}

TEST_F(NetworkCommandsTest, RoutesNeighborsPingAndIfconfig) {
  EXPECT_TRUE(Cmd("route", {"-n", "get", "192.168.1.9"})
                  .starts_with("   route to: 192.168.1.9\ndestination: 192.168.1.0\n       mask: 255.255.255.0\n"
                               "    gateway: link#4\n  interface: en0\n"));
  EXPECT_EQ(Cmd("route", {"-n", "get", "-inet6", "2001:db8::1"}),
            "ERR exit status 1: route: writing to routing socket: not in table\n");
  EXPECT_NE(Cmd("netstat", {"-rn", "-f", "inet"}).find("default             192.168.1.1"), std::string::npos);
  // This test writes no neighbors, so these entries are the simulator's own: router, broadcast and
  // multicast.
  EXPECT_EQ(Cmd("arp", {"-an", "-i", "en0"}), "? (192.168.1.1) at a0:b1:c2:d3:e4:f5 on en0 ifscope [ethernet]\n"
                                             "? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n"
                                             "? (224.0.0.251) at 1:0:5e:0:0:fb on en0 ifscope permanent [ethernet]\n");
  EXPECT_EQ(Cmd("ping", {"-c", "1", "-W", "1000", "192.168.1.77"}).substr(0, 17), "ERR exit status 2");

  // Adds, reads back, removes, then removes again: the second removal must fail, which proves that
  // the first took effect.
  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "prefixlen", "64", "alias"}), "");
  EXPECT_NE(Cmd("ifconfig", {"en0", "inet6"}).find("\tinet6 fdfe:dcba:9878::1 prefixlen 64\n"), std::string::npos);
  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "-alias"}), "");
  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "-alias"}),
            "ERR exit status 1: ifconfig: ioctl (SIOCDIFADDR_IN6): Can't assign requested address\n");
  EXPECT_EQ(Cmd("ifconfig", {"en9", "inet6"}), "ERR exit status 1: ifconfig: interface en9 does not exist\n");
}

}  // namespace
}  // namespace nimbrel::simmac
