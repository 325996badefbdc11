#include "testing/stubcore/core_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nimbrel::stubcore {
namespace {

using ::testing::HasSubstr;

constexpr const char* kValid = R"(mixed-port: 7890
external-controller: 127.0.0.1:9090
secret: s3cret
profile:
  store-selected: true
dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver-policy:
    "nimbrel-ready-0123.invalid": rcode://success
    "+.example.com": 1.1.1.1
tun:
  enable: true
  device: utun7
  inet6-address: [fdfe:dcba:9877::1/126]
listeners:
  - name: nimbrel-ipv6
    type: nimbrel-packet
    socket: "/run/x/ipv6-packet.sock"
    mtu: 1500
    device-users:
      "aa:bb:cc:dd:ee:ff": "device:tv"
proxies:
  - &p {name: A, type: ss, udp: true}
  - {name: B, type: vmess}
proxy-providers:
  sub: {type: http, url: "https://example.com/sub", health-check: {url: "https://t.example/204"}}
rule-providers:
  ads: {type: file, behavior: domain, path: ./ads.yaml}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [A, B, DIRECT]}
  - {name: Auto, type: url-test, use: [sub]}
x-nimbrel-dns-probe: nimbrel-ready-0123.invalid
rules:
  - AND,((IN-TYPE,SOCKS/HTTP),(NETWORK,TCP)),device/tv/default
  - RULE-SET,ads,REJECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,Auto
)";

TEST(CoreConfig, ReadsWhatTheCoreActsOn) {
  auto c = ParseCoreConfig(kValid);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->controller, "127.0.0.1:9090");
  EXPECT_EQ(c->secret, "s3cret");
  EXPECT_TRUE(c->store_selected);
  EXPECT_TRUE(c->dns_enable);
  EXPECT_EQ(c->dns_listen, "0.0.0.0:1053");
  EXPECT_EQ(c->dns_success_names, std::set<std::string>{"nimbrel-ready-0123.invalid"});
  EXPECT_TRUE(c->tun_enable);
  EXPECT_EQ(c->tun_device, "utun7");
  EXPECT_EQ(c->tun_inet6, std::vector<std::string>{"fdfe:dcba:9877::1/126"});
  ASSERT_EQ(c->listeners.size(), 1u);
  EXPECT_EQ(c->listeners[0].socket, "/run/x/ipv6-packet.sock");
  EXPECT_EQ(c->listeners[0].mtu, 1500);
  ASSERT_EQ(c->proxies.size(), 2u);
  EXPECT_TRUE(c->proxies[0].udp);
  ASSERT_EQ(c->groups.size(), 2u);
  EXPECT_EQ(c->groups[0].proxies, (std::vector<std::string>{"A", "B", "DIRECT"}));
  EXPECT_EQ(c->proxy_providers[0].test_url, "https://t.example/204");
  EXPECT_EQ(c->rule_providers[0].behavior, "domain");
  EXPECT_EQ(c->rules.size(), 4u);
}

TEST(CoreConfig, RefusesWhatARealCoreRefuses) {
  struct Case {
    std::string yaml;
    std::string want;
  } cases[] = {
      {"a: [1, 2", "yaml:"},
      {"a: 1\na: 2\n", "yaml:"},
      {"- 1\n", "not a mapping"},
      {"proxies: [{name: A, type: ss}, {name: A, type: ss}]\n", "A is the duplicate name"},
      {"proxy-groups: [{name: G, type: select, proxies: [Nope]}]\n", "proxy group G: proxy 'Nope' not found"},
      {"proxy-groups: [{name: G, type: select}]\n", "`use` or `proxies` missing"},
      {"proxy-groups: [{name: G, type: select, use: [nope]}]\n", "provider 'nope' not found"},
      {"rules: [\"MATCH,Nope\"]\n", "rules[0] [MATCH,Nope] error: proxy [Nope] not found"},
      {"rules: [\"RULE-SET,missing,DIRECT\"]\n", "rule set [missing] not found"},
      {"rules: [\"DOMAIN,example.com\"]\n", "format invalid"},
      {"listeners: [{name: x, type: carrier-pigeon}]\n", "unknown type"},
      {"listeners: [{name: x, type: nimbrel-packet, socket: /s, colour: red}]\n", "unknown key \"colour\""},
      {"listeners: [{name: x, type: nimbrel-packet}]\n", "socket is required"},
      {"listeners: [{name: x, type: nimbrel-packet, socket: /s, device-users: [a]}]\n", "device-users must be a mapping"},
  };
  for (const auto& c : cases) {
    auto r = ParseCoreConfig(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.yaml;
  }
}

TEST(CoreConfig, AcceptsExtensionKeysAndAnEmptyDocument) {
  EXPECT_TRUE(ParseCoreConfig("x-nimbrel-dns-bindings: [{field: a}]\nx-nimbrel-custom-dns: {enabled: true}\n").ok());
  EXPECT_TRUE(ParseCoreConfig("").ok());
}

}  // namespace
}  // namespace nimbrel::stubcore
