/*
 * Checks how nimctl picks a device's lease, validates and prints policies and connections, and
 * runs its device commands. The first tests call the helper functions directly on values built in
 * memory. The DevicesTest cases write a policy file, a lease file and sometimes a runtime state,
 * then run a whole command and compare exit code, text and JSON. Which policy a command sees
 * depends on those files: with no saved state it is the desired one, and with a state naming a
 * digest it is the applied snapshot. Fakes stand in for the proxy core where a selection is made.
 */
#include <gmock/gmock.h>

#include "cmd/nimctl/test_util.h"
#include "internal/base/json.h"
#include "internal/runtime/state.h"

namespace nimbrel::nimctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Fixes the MAC so that leases built here differ in address and expiry alone, the two values
// selectLease is tested on.
device::Client lease(std::string ip, base::Time expires) {
  device::Client c;
  c.IP = std::move(ip);
  c.MAC = "aa:bb:cc:dd:ee:01";
  c.ExpiresAt = expires;
  return c;
}

TEST(SelectLease, ExpectedAddressWinsThenLongestLived) {
  base::Time t0 = base::Now();
  // The 5h lease outlives both others but has the wrong address, so it loses. Between the two
  // leases for .10 the later expiry, t0 + 2h, wins.
  std::vector<device::Client> leases = {lease("192.168.50.150", t0 + 5h), lease("192.168.50.10", t0 + 1h),
                                        lease("192.168.50.10", t0 + 2h)};
  EXPECT_EQ(selectLease(leases, "192.168.50.10")->ExpiresAt, t0 + 2h);
  // Without the expected address the first lease's address decides.
  std::vector<device::Client> other = {lease("192.168.50.7", t0 + 1h), lease("192.168.50.8", t0 + 9h),
                                       lease("192.168.50.7", t0 + 3h)};
  // No lease has .10, so the first entry fixes the address as .7 and the longest-lived .7 lease is
  // taken. The .8 lease loses although its 9h is the latest expiry of all.
  auto chosen = selectLease(other, "192.168.50.10");
  EXPECT_EQ(chosen->IP, "192.168.50.7");
  EXPECT_EQ(chosen->ExpiresAt, t0 + 3h);
  // An empty list gives an empty optional, so callers must test the result before using it.
  EXPECT_FALSE(selectLease({}, "192.168.50.10"));
}

TEST(DHCPRange, AddressesAndBounds) {
  struct Case {
    std::string ip, first, last;
    bool in;
  };
  // Both ends belong to the range: .100 and .200 are in, .99 is out. A reversed range holds
  // nothing, even for .150 between its ends, and an unreadable or empty bound makes the answer
  // false instead of leaving that side open.
  const std::vector<Case> cases = {
      {"192.168.50.100", "192.168.50.100", "192.168.50.200", true},
      {"192.168.50.200", "192.168.50.100", "192.168.50.200", true},
      {"192.168.50.99", "192.168.50.100", "192.168.50.200", false},
      {"192.168.50.150", "192.168.50.200", "192.168.50.100", false},
      {"192.168.50.150", "bogus", "192.168.50.200", false},
      {"192.168.50.150", "192.168.50.100", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv4InDHCPRange(c.ip, c.first, c.last), c.in) << c.ip;
  EXPECT_EQ(parseIPv4Uint32("1.2.3.4"), 0x01020304u);
  // Octets are judged by value, not by digit count: 050 is 50 (0x32), not octal 40, and 0001 is 1,
  // giving C0 A8 32 01.
  EXPECT_EQ(parseIPv4Uint32("192.168.050.0001"), 0xC0A83201u);  // decimal numbers, leading zeros and all
  for (std::string bad : {"0.0.0.0", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.00256", "1.2.3.99999999999",
                          "1.2.-3.4", "+1.2.3.4", "1..3.4", "a.b.c.d"}) {
    EXPECT_EQ(parseIPv4Uint32(bad), 0u) << bad;
  }
}

TEST(ValidatePolicySelection, Messages) {
  std::vector<mihomo::ProxyGroup> groups = {{"Proxy", "Selector", "HK", {"HK", "JP"}}, {"Empty", "Selector", "", {}}};
  struct Case {
    std::string group, policy, err;
  };
  // A name made of spaces counts as missing, but other names are matched exactly: "Proxy " with
  // its trailing space is not found, and the quotes in the message make that space visible. A
  // group without members still gets the membership error, with an empty list.
  const std::vector<Case> cases = {
      {"Proxy", "JP", ""},
      {"   ", "JP", "policy group is required"},
      {"Proxy", " ", "selected policy is required"},
      {"Proxy ", "JP", "policy group \"Proxy \" not found (available: Proxy, Empty)"},
      {"Empty", "HK", "policy \"HK\" is not a member of group \"Empty\" (available: )"},
  };
  for (const auto& c : cases) {
    auto st = validatePolicySelection(groups, c.group, c.policy);
    // error() is read only after a failed status; success is mapped to an empty string so that one
    // comparison covers both outcomes.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.err) << c.group;
  }
}

TEST(ConnectionsText, TargetsChainsAndRules) {
  std::vector<mihomo::Connection> conns(4);
  conns[0] = {"c1", 0, 0, "", {"Proxy", "HK"}, "DOMAIN", "example.com",
              base::Json{{"host", "example.com"}, {"destinationPort", "443"}}};
  conns[1] = {"c2", 0, 0, "", {}, "", "", base::Json{{"destinationIP", "10.0.0.5"}, {"destinationPort", 53}}};
  conns[2] = {"c3", 0, 0, "", {"DIRECT"}, "", "10.0.0.0/8", base::Json{{"host", "h"}, {"destinationPort", ""}}};
  conns[3] = {"c4", 0, 0, "", {}, "MATCH", "", base::Json(nullptr)};
  // The totals come from the arguments, not from a sum: every connection here carries zeros, yet
  // 10 and 20 are printed.
  EXPECT_EQ(formatConnections(10, 20, conns),
            "Connections: 4\nUpload total: 10 bytes\nDownload total: 20 bytes\n"
            "c1 example.com:443 Proxy -> HK DOMAIN(example.com)\nc2 10.0.0.5:53 - -\nc3 h DIRECT (10.0.0.0/8)\n"
            "c4 - - MATCH\n");
  EXPECT_EQ(stringMetadata(base::Json{{"k", true}}, "k"), "true");
  // A whole number held as floating point must print without a fraction, or a port would read
  // 8080.0.
  EXPECT_EQ(stringMetadata(base::Json{{"k", 8080.0}}, "k"), "8080");
  EXPECT_EQ(stringMetadata(base::Json::object(), "k"), "");
  EXPECT_EQ(formatProviders({}, {}), "Proxy providers: 0\nRule providers: 0\n");
}

TEST(VisibleViews, LocalRoutingNamesAreHidden) {
  // Hiding works at three levels: the first group disappears entirely, the second loses the hidden
  // member, and its current selection becomes empty because it named that member.
  auto visible = mihomo::VisibleProxyGroups({{"nimbrel/mac-global", "Selector", "DIRECT", {"DIRECT"}},
                                     {"Proxy", "Selector", "nimbrel/mac-x", {"HK", "nimbrel/mac-x"}}});
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0], (mihomo::ProxyGroup{"Proxy", "Selector", "", {"HK"}}));
}

// The MAC is in upper case with dashes on purpose: the leases and the expected output use colons,
// so the tests also cover matching across spellings. The default policies plus the one rule give
// the device two slots, default and media.
constexpr std::string_view kPolicy = R"({
  "devices": [
    {"id": "tv", "mac": "AA-BB-CC-DD-EE-01", "ipv4": "192.168.50.10", "profile": "kids", "egress_mode": "dedicated"}
  ],
  "profiles": [
    {"id": "kids", "default_policies": ["Proxy-A", "Proxy-B"],
     "rules": [{"id": "media", "match": {"domains": ["video.example"]}, "policies": ["HK", "JP"]}]}
  ],
  "rule_sets": [],
  "templates": []
})";

class DevicesTest : public NimctlTest {
 protected:
  // The base fixture goes first because the lines below use its dir_ and WriteConfig. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    NimctlTest::SetUp();
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/policy.json", std::string(kPolicy), 0644));
    WriteConfig("device_policy:\n  file: \"" + dir_ + "/policy.json\"\n");
  }
};

// A lease without end counts as the device's active lease and wins over an older finite one; the
// host name the device sent is shown escaped.
TEST_F(DevicesTest, InfiniteLeaseAndOutsideHostName) {
  WriteRuntimeFile("dnsmasq.leases", std::to_string(std::time(nullptr) + 3600) +
                                         " AA:BB:CC:DD:EE:01 192.168.50.10 old *\n"
                                         "0 aa:bb:cc:dd:ee:01 192.168.50.10 tv\x1b[2J *\n");
  Outcome text = Run({"devices"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("(kids, dedicated, desired, lease active)\n  hostname: \"tv\\x1b[2J\"\n"));
  auto doc = base::DecodeStrict(Run({"devices", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  // An endless lease is reported with the zero time, so a reader must rely on lease_active and not
  // compare the expiry with the clock.
  EXPECT_EQ((*doc)["devices"][0]["lease_expires_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*doc)["devices"][0]["lease_active"], true);
}

// No runtime state is written, so the policy file itself is shown, marked desired, with applied
// and drift both false.
TEST_F(DevicesTest, DesiredPolicyWhileStopped) {
  WriteRuntimeFile("dnsmasq.leases", std::to_string(std::time(nullptr) + 3600) +
                                         " AA:BB:CC:DD:EE:01 192.168.50.10 tv-box *\n");
  Outcome text = Run({"devices"});
  ASSERT_EQ(text.code, 0) << text.err;
  // A plain host name is printed without quotes, unlike one that needs escaping. The group names
  // are left open as .+ here.
  EXPECT_THAT(text.out, ::testing::MatchesRegex(
                            "tv 192\\.168\\.50\\.10 aa:bb:cc:dd:ee:01 \\(kids, dedicated, desired, lease active\\)\n"
                            "  hostname: tv-box\n  default: .+\n  media: .+\n"));

  auto doc = base::DecodeStrict(Run({"devices", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  const base::Json& d = (*doc)["devices"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // Comparing a vector pins the order of the keys as well as their presence. There is no
  // applied_digest, which appears once a snapshot is applied.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "mac", "ipv4", "expected_ip", "profile", "gateway_target",
                                            "egress_mode", "groups", "policy_source", "desired_digest", "drift",
                                            "applied", "reservation_in_dynamic_pool", "hostname", "lease_mac_match",
                                            "lease_ip", "lease_ip_match", "lease_expires_at", "lease_active",
                                            "lease_match", "policy_identity_ready"}));
  EXPECT_EQ(d["policy_source"], "desired");
  EXPECT_EQ(d["applied"], false);
  EXPECT_EQ(d["drift"], false);
  EXPECT_EQ(d["lease_match"], true);
  // A matching lease alone does not make the identity ready while the policy is merely desired.
  EXPECT_EQ(d["policy_identity_ready"], false);
  EXPECT_EQ(d["reservation_in_dynamic_pool"], false);
}

TEST_F(DevicesTest, AppliedPolicyIsRequiredForDeviceSelection) {
  Outcome none = Run({"device-policy-select", "--device", "tv", "--policy", "Proxy-B"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err,
            "device-policy-select: no applied device policy is active; start the gateway before selecting a device "
            "policy\n");

  // A running gateway's record naming a snapshot that is not there.
  runtime::State state;
  // The digest marks a policy as applied. With its snapshot absent the command must fail, not fall
  // back to the desired policy and show rules that may not be in force.
  state.DevicePolicyDigest = "0123";
  ASSERT_TRUE(base::MkdirAll(runtimeDir_, 0755));
  ASSERT_TRUE(runtime::SaveState(runtimeDir_ + "/state.json", state));
  Outcome missing = Run({"devices"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, ::testing::StartsWith("devices: load applied device policy: "));
}

TEST_F(DevicesTest, DeviceSelectionThroughTheAppliedSnapshot) {
  auto scope = lan::Scope{};
  config::Config cfg;
  cfg.Gateway.LANIP = "192.168.50.1";
  cfg.Gateway.LANPrefixLen = 24;
  auto s = cfg.LANScope();
  ASSERT_TRUE(s);
  auto bundle = device::LoadPolicyBundleForLAN(dir_ + "/policy.json", *s, false);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // An applied policy needs two files: the snapshot with its content and the state with its
  // digest. Taking the digest from this same bundle keeps the two in agreement.
  ASSERT_TRUE(device::WritePolicyBundleSnapshot(runtimeDir_ + "/device-policy.applied.json", *bundle));
  runtime::State state;
  state.DevicePolicyDigest = bundle->Digest;
  ASSERT_TRUE(runtime::SaveState(runtimeDir_ + "/state.json", state));
  (void)scope;

  // The group name is read from the compiled bundle, so the test does not depend on how it is
  // built. The command below names no slot, and default is the one it uses.
  std::string group = bundle->Compiled.Devices[0].Groups.at("default");
  // The fake offers Proxy-B as a member with Proxy-A current, so the choice passes the membership
  // check. It captures locals by reference and is valid only during this test.
  fetchProxyGroups = [&](const base::Context&, const config::Config&) -> base::Result<std::vector<mihomo::ProxyGroup>> {
    return std::vector<mihomo::ProxyGroup>{{group, "Selector", "Proxy-A", {"Proxy-A", "Proxy-B"}}};
  };
  std::string selected;
  // Records what would reach the core, showing that the device name was translated into its policy
  // group.
  selectProxyGroup = [&](const base::Context&, const config::Config&, const std::string& g,
                         const std::string& p) -> base::Status {
    selected = g + "=" + p;
    return {};
  };
  Outcome o = Run({"device-policy-select", "--device", "tv", "--policy", "Proxy-B"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Device \"tv\" slot \"default\" selected \"Proxy-B\" in policy group \"" + group + "\"\n");
  EXPECT_EQ(selected, group + "=Proxy-B");

  Outcome unknown = Run({"device-policy-select", "--device", "phone", "--policy", "Proxy-B"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "device-policy-select: unknown device \"phone\"\n");

  auto doc = base::DecodeStrict(Run({"devices", "--format", "json"}).out);
  ASSERT_TRUE(doc);
  // Drift is false because the snapshot was built from the policy.json that is still configured.
  EXPECT_EQ((*doc)["devices"][0]["policy_source"], "applied");
  EXPECT_EQ((*doc)["devices"][0]["applied_digest"], bundle->Digest);
  EXPECT_EQ((*doc)["devices"][0]["drift"], false);
}

}  // namespace
}  // namespace nimbrel::nimctl
