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

class NetworkCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    std::string script = dir_ + "/stdin";
    EXPECT_TRUE(base::WriteFileAtomic(script, input, 0644));
    args.insert(args.begin(), name);
    std::string out, err;
    std::vector<std::string> sh_args = {"-c", "exec \"$0\" \"$@\" <" + script, SIMMAC_BIN};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    process::Exec exec{"/bin/sh", sh_args, {}, &out, &err};
    auto st = process::RunExec(base::Background(), exec);
    if (!st) return "ERR " + st.error().Message() + ": " + out + err;
    return out;
  }
  std::string dir_;
};

TEST_F(NetworkCommandsTest, NetworksetupServicesDNSAndProxies) {
  std::string order = Cmd("networksetup", {"-listnetworkserviceorder"});
  EXPECT_NE(order.find("(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n"), std::string::npos) << order;
  EXPECT_NE(order.find("(*) USB 10/100/1000 LAN\n"), std::string::npos) << order;

  EXPECT_EQ(Cmd("networksetup", {"-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
  EXPECT_EQ(Cmd("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1", "fe80::1%en0"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getdnsservers", "Wi-Fi"}), "1.1.1.1\nfe80::1%en0\n");
  EXPECT_EQ(Cmd("networksetup", {"-setdnsservers", "Wi-Fi", "dns.example"}).substr(0, 17), "ERR exit status 4");
  EXPECT_EQ(Cmd("networksetup", {"-getinfo", "Ethernet"}).substr(0, 17), "ERR exit status 4");

  EXPECT_EQ(Cmd("networksetup", {"-setmanual", "Wi-Fi", "192.168.1.50", "255.255.255.0", "192.168.1.1"}), "");
  EXPECT_TRUE(Cmd("networksetup", {"-getinfo", "Wi-Fi"})
                  .starts_with("Manual Configuration\nIP address: 192.168.1.50\nSubnet mask: 255.255.255.0\n"));

  EXPECT_EQ(Cmd("networksetup", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "7890", "off"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getwebproxy", "Wi-Fi"}),
            "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(Cmd("networksetup", {"-setwebproxystate", "Wi-Fi", "off"}), "");
  EXPECT_EQ(Cmd("networksetup", {"-getwebproxy", "Wi-Fi"}).substr(0, 12), "Enabled: No\n");
  EXPECT_EQ(Cmd("networksetup", {"-getautoproxyurl", "Wi-Fi"}), "URL: (null)\nEnabled: No\n");
  EXPECT_EQ(Cmd("networksetup", {"-getproxyautodiscovery", "Wi-Fi"}), "Auto Proxy Discovery: Off\n");
}

TEST_F(NetworkCommandsTest, ScutilAnswersQueriesOnStandardInput) {
  const std::string id = "8A9B2C3D-1E2F-4A5B-8C7D-0E1F2A3B4C5D";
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
  EXPECT_EQ(Cmd("arp", {"-an", "-i", "en0"}), "? (192.168.1.1) at a0:b1:c2:d3:e4:f5 on en0 ifscope [ethernet]\n");
  EXPECT_EQ(Cmd("ping", {"-c", "1", "-W", "1000", "192.168.1.77"}).substr(0, 17), "ERR exit status 2");

  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "prefixlen", "64", "alias"}), "");
  EXPECT_NE(Cmd("ifconfig", {"en0", "inet6"}).find("\tinet6 fdfe:dcba:9878::1 prefixlen 64\n"), std::string::npos);
  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "-alias"}), "");
  EXPECT_EQ(Cmd("ifconfig", {"en0", "inet6", "fdfe:dcba:9878::1", "-alias"}),
            "ERR exit status 1: ifconfig: ioctl (SIOCDIFADDR_IN6): Can't assign requested address\n");
  EXPECT_EQ(Cmd("ifconfig", {"en9", "inet6"}), "ERR exit status 1: ifconfig: interface en9 does not exist\n");
}

}  // namespace
}  // namespace nimbrel::simmac
