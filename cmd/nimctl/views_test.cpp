#include <gmock/gmock.h>

#include "cmd/nimctl/test_util.h"
#include "internal/base/json.h"

namespace nimbrel::nimctl {
namespace {

using ::testing::HasSubstr;

TEST_F(NimctlTest, TailFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no file
    int64_t limit;
    std::vector<std::string> lines;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 3, {}, false},
      {"empty", "", 3, {}, true},
      {"shorter", "a\nb\n", 5, {"a", "b"}, true},
      {"last lines", "1\n2\n3\n4\n", 2, {"3", "4"}, true},
      {"crlf and open end", "x\r\ny\r\nz", 3, {"x", "y", "z"}, true},
      {"blank lines count", "a\n\n\n", 2, {"", ""}, true},
  };
  for (const auto& c : cases) {
    std::string path = dir_ + "/" + c.name;
    if (c.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *c.content, 0644));
    }
    tailResult r = tailFile(path, c.limit);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_EQ(r.exists, c.exists) << c.name;
    EXPECT_FALSE(r.err) << c.name;
  }
  tailResult dir = tailFile(dir_, 3);
  EXPECT_TRUE(dir.exists);
  ASSERT_TRUE(dir.err);
  EXPECT_EQ(dir.err.Message(), "is a directory");

  // A line beyond 64 KiB stops the reading with the lines kept so far.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/long", "ok\n" + std::string(70000, 'x') + "\n", 0644));
  tailResult longLine = tailFile(dir_ + "/long", 5);
  EXPECT_EQ(longLine.lines, std::vector<std::string>{"ok"});
  EXPECT_TRUE(longLine.err);
}

TEST_F(NimctlTest, LogsCommand) {
  Outcome plain = Run({"logs"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "Logs directory: " + runtimeDir_ + "/logs\n");
  auto doc = base::DecodeStrict(Run({"logs", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->contains("recent"));
  EXPECT_EQ((*doc)["state_file"], runtimeDir_ + "/state.json");

  WriteRuntimeFile("logs/mihomo.log", "one\ntwo\nthree\n");
  WriteRuntimeFile("logs/dnsmasq.log", "");
  EXPECT_EQ(Run({"logs", "--tail", "2"}).out, "== dnsmasq (" + runtimeDir_ + "/logs/dnsmasq.log) ==\nempty\n== mihomo (" +
                                                  runtimeDir_ + "/logs/mihomo.log) ==\ntwo\nthree\n");
  doc = base::DecodeStrict(Run({"logs", "--tail", "2", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["recent"][0],
            (base::Json{{"name", "dnsmasq"}, {"path", runtimeDir_ + "/logs/dnsmasq.log"}, {"exists", true},
                        {"lines", base::Json::array()}, {"error", ""}}));
  EXPECT_EQ((*doc)["recent"][1]["lines"], (base::Json{"two", "three"}));

  // A log line holds what LAN devices asked for; the text view shows its control characters escaped.
  WriteRuntimeFile("logs/dnsmasq.log", "query[A] \x1b[2Jevil.test from 192.168.50.10\n");
  EXPECT_THAT(Run({"logs", "--tail", "1"}).out,
              HasSubstr("==\n\"query[A] \\x1b[2Jevil.test from 192.168.50.10\"\n== mihomo"));

  for (std::string word : {"logs", "snapshot"}) {
    Outcome negative = Run({word, "--tail", "-1"});
    EXPECT_EQ(negative.code, 2);
    EXPECT_EQ(negative.err, word + ": tail must be greater than or equal to 0\n");
    Outcome json = Run({word, "--tail", "-1", "--format", "json"});
    EXPECT_EQ(json.code, 2);
    EXPECT_THAT(json.err, HasSubstr("\"ok\": false"));
  }
}

TEST_F(NimctlTest, SnapshotWithTheCoreStopped) {
  manager_->status = gatewayStatus{{{"gateway", "stopped"}}, "Gateway: stopped\n"};
  Outcome text = Run({"snapshot"});
  EXPECT_EQ(text.code, 0);
  const std::string down = "Get \"http://127.0.0.1:9090/proxies\": connection refused";
  EXPECT_EQ(text.out, "Gateway: stopped\nDoctor healthy: true\nLeases: 0\nPolicy groups unavailable: " + down +
                          "\nConnections unavailable: " + down + "\nProviders unavailable: " + down + "\n");

  Outcome json = Run({"snapshot", "--format", "json"});
  EXPECT_EQ(json.code, 0);
  auto doc = base::DecodeStrict(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "doctor", "leases", "logs", "mihomo"}));
  EXPECT_EQ((*doc)["status"], (base::Json{{"gateway", "stopped"}, {"error", ""}}));
  EXPECT_EQ((*doc)["leases"], (base::Json{{"clients", base::Json::array()}, {"error", ""}}));
  EXPECT_FALSE((*doc)["logs"].contains("recent"));
  EXPECT_EQ((*doc)["mihomo"]["api_addr"], "127.0.0.1:9090");
  EXPECT_EQ((*doc)["mihomo"]["policies"],
            (base::Json{{"available", false}, {"groups", base::Json::array()}, {"error", down}}));
  EXPECT_EQ((*doc)["mihomo"]["providers"]["proxy_providers"], base::Json::array());

}

// A status that cannot be read (a damaged state record) leaves an empty status block of the usual
// shape, then its error, and the rest of the snapshot.
TEST_F(NimctlTest, SnapshotWithAnUnreadableStatus) {
  manager_->status = base::New("state unreadable");
  std::string out = Run({"snapshot"}).out;
  EXPECT_THAT(out, ::testing::StartsWith("Gateway: \nRuntime state: \nInterface: \n"));
  EXPECT_THAT(out, HasSubstr("IP forwarding: \nClients: 0\nStatus error: state unreadable\nDoctor healthy: true\n"));

  auto doc = base::DecodeStrict(Run({"snapshot", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  const base::Json& status = (*doc)["status"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"gateway", "interface", "lan_ip", "dhcp", "dhcp_enabled", "mihomo", "tun",
                                            "pf_anchor", "forwarding", "ipv4_takeover", "ipv6_takeover",
                                            "client_count", "dns_ipv6", "mac_tun_ipv6", "mac_system_dns",
                                            "tun_ipv6_requested", "ipv6_packet", "native_ipv6_available",
                                            "ipv6_reason", "error"}));
  EXPECT_EQ(status["gateway"], "");
  EXPECT_EQ(status["error"], "state unreadable");
}

TEST_F(NimctlTest, LeasesCommand) {
  EXPECT_EQ(Run({"leases"}).out, "No DHCP leases found.\n");
  EXPECT_EQ(Run({"leases", "--format", "json"}).out, "{\n  \"clients\": null\n}\n");

  WriteRuntimeFile("dnsmasq.leases", "1700000000 aa:bb:cc:dd:ee:01 192.168.50.10 tv *\n");
  Outcome text = Run({"leases"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "IP              MAC               HOSTNAME       EXPIRES\n"
                      "192.168.50.10   aa:bb:cc:dd:ee:01 tv             expired\n");
  auto doc = base::DecodeStrict(Run({"leases", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["clients"][0]["ip"], "192.168.50.10");

  // A lease without end, and a host name that carries escape sequences; an IPv6 lease (after the duid
  // line) has no MAC and is not listed.
  WriteRuntimeFile("dnsmasq.leases", "0 aa:bb:cc:dd:ee:01 192.168.50.10 tv *\n"
                                     "0 aa:bb:cc:dd:ee:02 192.168.50.11 \x1b]0;pwned\x07\x1b[2J *\n"
                                     "duid 00:01:00:01:2c:aa:bb:cc\n"
                                     "0 305419896 fdfe:dcba:9878::10 tv 00:04:12:34\n");
  EXPECT_EQ(Run({"leases"}).out, "IP              MAC               HOSTNAME       EXPIRES\n"
                                 "192.168.50.10   aa:bb:cc:dd:ee:01 tv             infinite\n"
                                 "192.168.50.11   aa:bb:cc:dd:ee:02 \"\\x1b]0;pwned\\a\\x1b[2J\" infinite\n");
  doc = base::DecodeStrict(Run({"leases", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  ASSERT_EQ((*doc)["clients"].size(), 2u);
  EXPECT_EQ((*doc)["clients"][0]["expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*doc)["clients"][0]["online"], true);
  EXPECT_EQ((*doc)["clients"][1]["hostname"], "\x1b]0;pwned\x07\x1b[2J") << "JSON escapes on its own";

  // A malformed line fails the command; the snapshot keeps the good leases with the error.
  WriteRuntimeFile("dnsmasq.leases", "0 aa:bb:cc:dd:ee:01 192.168.50.10 tv *\ngarbage\n");
  Outcome bad = Run({"leases"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, ::testing::StartsWith("leases: "));
  EXPECT_EQ(bad.out, "");
  leasesSnapshotRecord snap = leasesSnapshot(runtimeDir_ + "/dnsmasq.leases");
  EXPECT_EQ(snap.clients.size(), 1u);
  EXPECT_FALSE(snap.error.empty());
}

}  // namespace
}  // namespace nimbrel::nimctl
