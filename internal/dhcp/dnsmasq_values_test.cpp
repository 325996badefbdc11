// Hostile values of every configuration field that reaches dnsmasq.conf, through the validator and
// the writer, checked against the real dnsmasq's own reading of the file.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/config/hostile_values_test_util.h"
#include "internal/config/load.h"
#include "internal/device/bundle.h"
#include "internal/dhcp/dnsmasq.h"
#include "internal/process/child.h"

namespace nimbrel::dhcp {
namespace {

using namespace std::chrono_literals;

// dnsmasq's verdict on a configuration file ("" when it accepts it).
std::string DnsmasqTest(const std::string& file) {
  std::string out;
  base::Status s = process::RunBufferedContext(base::Background(), 5s, &out, "/usr/sbin/dnsmasq",
                                               {"--test", "--conf-file=" + file});
  if (s.ok()) return "";
  return s.error().Message() + "\n" + out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto piece : base::Split(text, '\n')) out.emplace_back(piece);
  return out;
}

struct Field {
  std::string key;  // what a refusal must name
  std::string valid;
  std::function<void(config::Config&, const std::string&)> set;
};

class DnsmasqValues : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dhcp-values-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base_ = config::Default();
    base_.Runtime.Dir = dir_ + "/runtime";
    // A router-bypass reservation puts the bypass fields and a dhcp-host line into the file.
    auto bundle = std::make_shared<device::PolicyBundle>();
    bundle->Compiled.Reservations = {{"pc", "aa:bb:cc:dd:ee:01", "192.168.50.20", "nimbrel"},
                                     {"tv", "aa:bb:cc:dd:ee:02", "192.168.50.21", "upstream_router"}};
    base_.DevicePolicy.Bundle = bundle;
    base_.DHCP.BypassGateway = "192.168.50.254";
    base_.DHCP.BypassDNS = config::TextList{"1.1.1.1", "8.8.8.8"};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  config::Config base_;
};

TEST_F(DnsmasqValues, EveryFieldCarriesOnlyWhatDnsmasqReadsBack) {
  const std::string directive = "conf-file=/etc/shadow";
  std::vector<Field> fields = {
      {"gateway.interface", "en0", [](config::Config& c, const std::string& v) { c.Gateway.Interface = v; }},
      {"gateway.lan_ip", "192.168.50.1", [](config::Config& c, const std::string& v) { c.Gateway.LANIP = v; }},
      {"dhcp.range_start", "192.168.50.100", [](config::Config& c, const std::string& v) { c.DHCP.RangeStart = v; }},
      {"dhcp.range_end", "192.168.50.200", [](config::Config& c, const std::string& v) { c.DHCP.RangeEnd = v; }},
      {"dhcp.lease_time", "12h", [](config::Config& c, const std::string& v) { c.DHCP.LeaseTime = v; }},
      {"dhcp.domain", "lan", [](config::Config& c, const std::string& v) { c.DHCP.Domain = v; }},
      {"dhcp.bypass_gateway", "192.168.50.254",
       [](config::Config& c, const std::string& v) { c.DHCP.BypassGateway = v; }},
      {"dhcp.bypass_dns", "8.8.8.8",
       [](config::Config& c, const std::string& v) { c.DHCP.BypassDNS = config::TextList{"1.1.1.1", v}; }},
      {"dns.listen", "192.168.50.1", [](config::Config& c, const std::string& v) { c.DNS.Listen = v; }},
      {"dns.upstream", "127.0.0.1#1053", [](config::Config& c, const std::string& v) { c.DNS.Upstream = v; }},
      {"runtime.dir", dir_ + "/runtime", [](config::Config& c, const std::string& v) { c.Runtime.Dir = v; }},
  };
  auto baseline = RenderConfig(base_, runtime::NewPaths(base_));
  ASSERT_TRUE(baseline.ok()) << baseline.error().Message();
  const std::string file = dir_ + "/dnsmasq.conf";
  ASSERT_TRUE(base::WriteFileAtomic(file, *baseline, 0600).ok());
  ASSERT_EQ(DnsmasqTest(file), "") << *baseline;
  const std::vector<std::string> want = Lines(*baseline);

  std::set<std::string> checked;  // dnsmasq runs once per distinct file
  for (const Field& f : fields) {
    config::testing::ForEachValidatedVariant(
        base_, f.key, f.valid, directive, f.set, [&](const config::Config& c, const config::testing::HostileValue&) {
          auto text = RenderConfig(c, runtime::NewPaths(c));
          if (!text.ok()) {
            EXPECT_NE(text.error().Message().find(f.key), std::string::npos) << text.error().Message();
            return;
          }
          // Line for line the baseline file, changed only where the value stands.
          std::vector<std::string> got = Lines(*text);
          ASSERT_EQ(got.size(), want.size()) << *text;
          for (size_t i = 0; i < want.size(); ++i) {
            if (want[i].find(f.valid) == std::string::npos) {
              EXPECT_EQ(got[i], want[i]);
            }
          }
          EXPECT_EQ(text->find(directive), std::string::npos);
          if (!checked.insert(*text).second) return;
          ASSERT_TRUE(base::WriteFileAtomic(file, *text, 0600).ok());
          EXPECT_EQ(DnsmasqTest(file), "") << *text;
        });
  }
  // The trimmed fields and a runtime folder with spaces in its name still make working files.
  EXPECT_GT(checked.size(), 10u);
}

TEST_F(DnsmasqValues, PathsAreQuotedWhenDnsmasqWouldReadThemOtherwise) {
  struct Case {
    std::string dir, want_line;
  } cases[] = {
      {"/srv/plain-dir_1", "pid-file=/srv/plain-dir_1/dnsmasq.pid"},
      {"/srv/with space #x", "pid-file=\"/srv/with space #x/dnsmasq.pid\""},
      {"/srv/a,b\"c\\d", "pid-file=\"/srv/a,b\\\"c\\\\d/dnsmasq.pid\""},
  };
  for (const auto& c : cases) {
    config::Config cfg = base_;
    cfg.Runtime.Dir = c.dir;
    auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_NE(("\n" + *text).find("\n" + c.want_line + "\n"), std::string::npos) << *text;
  }
  // 1024 bytes a line is dnsmasq's limit: the tail of a longer line would be an option of its own.
  config::Config cfg = base_;
  cfg.Runtime.Dir = "/" + std::string(1024 - std::string("dhcp-leasefile=/").size() - std::string("/dnsmasq.leases").size(), 'a');
  EXPECT_TRUE(RenderConfig(cfg, runtime::NewPaths(cfg)).ok());
  cfg.Runtime.Dir += "a";
  EXPECT_EQ(RenderConfig(cfg, runtime::NewPaths(cfg)).error().Message(),
            "dnsmasq.conf cannot carry runtime.dir: its line would exceed 1024 bytes");
}

// Validation takes IPv4-mapped IPv6 text for an IPv4 address; dnsmasq does not ("bad IP address"),
// so the file carries the dotted form.
TEST_F(DnsmasqValues, MappedAddressesAreWrittenDotted) {
  config::Config cfg = base_;
  cfg.Gateway.LANIP = "::ffff:192.168.50.1";
  cfg.DHCP.RangeStart = "::ffff:c0a8:3264";
  cfg.DHCP.BypassGateway = "::ffff:192.168.50.254";
  cfg.DHCP.BypassDNS = config::TextList{"::ffff:1.1.1.1"};
  cfg.DNS.Listen = "::ffff:192.168.50.1";
  cfg.DNS.Upstream = "::ffff:127.0.0.1#1053";
  ASSERT_TRUE(config::Validate(cfg).ok()) << config::Validate(cfg).error().Message();
  auto text = RenderConfig(cfg, runtime::NewPaths(cfg));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // The same file as the dotted base configuration's, which has a second bypass resolver.
  std::string expected = *RenderConfig(base_, runtime::NewPaths(base_));
  const std::string both = "option:dns-server,1.1.1.1,8.8.8.8";
  expected.replace(expected.find(both), both.size(), "option:dns-server,1.1.1.1");
  EXPECT_EQ(*text, expected);
  const std::string file = dir_ + "/mapped.conf";
  ASSERT_TRUE(base::WriteFileAtomic(file, *text, 0600).ok());
  EXPECT_EQ(DnsmasqTest(file), "");
}

TEST_F(DnsmasqValues, WriterRefusesWhatValidationWouldHave) {
  // A configuration that never went through Validate still cannot add options.
  config::Config cfg = base_;
  cfg.Gateway.Interface = "en0\nconf-file=/etc/shadow";
  EXPECT_EQ(RenderConfig(cfg, runtime::NewPaths(cfg)).error().Message(),
            "dnsmasq.conf cannot carry gateway.interface \"en0\\nconf-file=/etc/shadow\"");
  cfg = base_;
  cfg.DHCP.LeaseTime = "12h,set:x";
  EXPECT_EQ(RenderConfig(cfg, runtime::NewPaths(cfg)).error().Message(),
            "dnsmasq.conf cannot carry dhcp.lease_time \"12h,set:x\"");
  cfg = base_;
  std::vector<std::string> many(90, "10.10.10.10");
  cfg.DHCP.BypassDNS = config::TextList(many);
  EXPECT_EQ(RenderConfig(cfg, runtime::NewPaths(cfg)).error().Message(),
            "dnsmasq.conf cannot carry dhcp.bypass_dns: its line would exceed 1024 bytes");
  cfg = base_;
  cfg.Runtime.Dir = "/run/x\ry";
  EXPECT_EQ(RenderConfig(cfg, runtime::NewPaths(cfg)).error().Message(),
            "dnsmasq.conf cannot carry runtime.dir \"/run/x\\ry/dnsmasq.leases\"");
}

}  // namespace
}  // namespace nimbrel::dhcp
