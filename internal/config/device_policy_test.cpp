/*
 * Exercises the device policy from file to validated configuration: lookup errors, the derived
 * cache path, reuse and recompilation of the bundle, the upstream router rules, loading and
 * unsaved candidates. The fixture gives each test its own folder and writes policy files there, so
 * the real read and compile path runs. Exact error texts are compared because their prefix shows
 * which stage refused the input.
 */
#include "internal/config/device_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/config/file.h"
#include "internal/config/load.h"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;

constexpr char kPolicy[] = R"({
  "devices": [
    {"id": "tv", "mac": "aa:bb:cc:dd:ee:01", "ipv4": "192.168.50.10", "profile": "p"},
    {"id": "far", "mac": "aa:bb:cc:dd:ee:02", "ipv4": "10.9.0.5", "profile": "p"}
  ],
  "profiles": [{"id": "p", "default_policies": ["Proxy"]}],
  "rule_sets": [],
  "templates": []
})";

class DevicePolicy : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs from sharing a folder.
    dir_ = testing::TempDir() + "config_device_policy_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text, const std::string& name) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anyone reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Uses a fixed file name: a second call in the same test overwrites the policy written by the
  // first.
  Config WithPolicy(const std::string& text = kPolicy) {
    Config c = Default();
    c.DevicePolicy.File = Write(text, "device-policy.json");
    return c;
  }
  std::string dir_;
};

TEST_F(DevicePolicy, NoFile) {
  Config c = Default();
  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  // A blank file name is a success that leaves the Config as it was, including the cache path.
  EXPECT_EQ(c.DevicePolicy.Bundle, nullptr);
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "");
  EXPECT_TRUE(Validate(c).ok());
}

TEST_F(DevicePolicy, FileLookupFailures) {
  Config c = Default();
  // The folder exists, so stat succeeds and the directory check itself gives the error.
  c.DevicePolicy.File = dir_;
  EXPECT_EQ(PrepareDevicePolicy(c).error().Message(), "device_policy.file: must not be a directory");
  c.DevicePolicy.File = dir_ + "/none.json";
  EXPECT_EQ(PrepareDevicePolicy(c).error().Message(),
            "device_policy.file: stat " + dir_ + "/none.json: no such file or directory");
  // This file can be read but its profile is incomplete, which shows that policy errors carry the
  // same prefix as lookup errors.
  c = WithPolicy(R"({"profiles":[{"id":"p"}]})");
  EXPECT_EQ(PrepareDevicePolicy(c).error().Message(),
            "device_policy.file: profile \"p\" requires default_policies or a template with default_policies");
}

TEST_F(DevicePolicy, SelectionCachePath) {
  Config c = WithPolicy();
  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "runtime/cache.db");

  c = WithPolicy();
  // Mode and profile path are both needed to move the cache beside the profile; without them the
  // folder of mihomo.config is used, as above.
  c.Mihomo.ProfileMode = "imported";
  c.Mihomo.Profile = "/profiles/home/profile.yaml";
  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "/profiles/home/cache.db");

  c = WithPolicy();
  c.DevicePolicy.SelectionCachePath = "/kept/cache.db";
  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "/kept/cache.db");

  c = WithPolicy();
  c.Gateway.LANIP = "nope";
  EXPECT_FALSE(PrepareDevicePolicy(c).ok());
  EXPECT_EQ(c.DevicePolicy.SelectionCachePath, "runtime/cache.db") << "set before the LAN is checked";
}

TEST_F(DevicePolicy, BundleKeptOrRecompiledWithoutRereading) {
  Config c = WithPolicy();
  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  // Holding a reference keeps the first bundle alive after it is replaced, so the pointer
  // comparisons and the last check below stay valid.
  auto first = c.DevicePolicy.Bundle;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ActiveLAN, "192.168.50.0/24");
  EXPECT_FALSE(first->IPOnlyDevicesActive);
  ASSERT_EQ(first->Compiled.Devices.size(), 1u);
  EXPECT_EQ(first->Policy.Devices.size(), 2u);

  ASSERT_TRUE(PrepareDevicePolicy(c).ok());
  EXPECT_EQ(c.DevicePolicy.Bundle, first) << "same LAN and mode: the bundle stays";

  // With the file gone, a second read would fail, so success proves that the policy came from the
  // attached bundle.
  fs::remove(c.DevicePolicy.File);
  c.Gateway.LANIP = "10.9.0.1";
  c.Gateway.LANPrefixLen = 16;
  c.DHCP.RangeStart = "10.9.1.1";
  c.DHCP.RangeEnd = "10.9.1.100";
  c.DNS.Listen = "10.9.0.1";
  c.Gateway.Mode = "same_lan";
  ASSERT_TRUE(PrepareDevicePolicy(c).ok()) << "recompiled from the policy held in memory";
  auto second = c.DevicePolicy.Bundle;
  EXPECT_NE(second, first);
  EXPECT_EQ(second->ActiveLAN, "10.9.0.0/16");
  EXPECT_TRUE(second->IPOnlyDevicesActive);
  ASSERT_EQ(second->Compiled.Devices.size(), 1u);
  EXPECT_EQ(second->Compiled.Devices[0].ID, "far");
  EXPECT_EQ(first->ActiveLAN, "192.168.50.0/24") << "an attached bundle is never changed";
}

TEST_F(DevicePolicy, RouterBypassChecks) {
  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;  // empty: passes
  };
  // A valid same_wifi_dhcp setup. The failing rows apply it and then change a single setting, so
  // the expected message belongs to that change.
  auto wifi = [](Config& c) {
    c.Gateway.Mode = "same_wifi_dhcp";
    c.DHCP.BypassGateway = "192.168.50.2";
    c.DHCP.BypassDNS = TextList{"192.168.50.2"};
  };
  const std::string prefix = "device_policy.file: ";
  const std::vector<Row> rows = {
      {"isolated lan", [](Config&) {}, prefix + "gateway_target \"upstream_router\" requires gateway.mode same_wifi_dhcp or same_lan"},
      {"same lan", [](Config& c) { c.Gateway.Mode = "same_lan"; c.DHCP.Enabled = false; }, ""},
      {"same wifi", wifi, ""},
      {"no bypass gateway", [&](Config& c) { wifi(c); c.DHCP.BypassGateway = ""; },
       prefix + "gateway_target \"upstream_router\" requires dhcp.bypass_gateway"},
      {"no bypass dns", [&](Config& c) { wifi(c); c.DHCP.BypassDNS = TextList::Empty(); },
       prefix + "gateway_target \"upstream_router\" requires at least one dhcp.bypass_dns address"},
      {"outside LAN", [&](Config& c) { wifi(c); c.DHCP.BypassGateway = "192.168.51.1"; },
       prefix + "dhcp.bypass_gateway 192.168.51.1 must remain in gateway LAN 192.168.50.0/24"},
      {"gateway address", [&](Config& c) { wifi(c); c.DHCP.BypassGateway = "192.168.50.1"; },
       prefix + "dhcp.bypass_gateway must be a usable host address different from gateway.lan_ip"},
      {"broadcast", [&](Config& c) { wifi(c); c.DHCP.BypassGateway = "192.168.50.255"; },
       prefix + "dhcp.bypass_gateway must be a usable host address different from gateway.lan_ip"},
      {"inside range", [&](Config& c) { wifi(c); c.DHCP.BypassGateway = "192.168.50.100"; },
       prefix + "dhcp.bypass_gateway must not be inside the DHCP range"},
      {"reserved on the bypass gateway",
       [&](Config& c) {
         // An address ending in .10 is in the LAN and outside the DHCP range, so the router checks
         // accept it; the conflict comes from the later check, where the bypass gateway counts as
         // protected.
         wifi(c);
         c.DHCP.BypassGateway = "192.168.50.10";
       },
       prefix + "device \"tv\" ipv4 192.168.50.10 conflicts with a protected IPv4 address"},
      {"protected address", [&](Config& c) { wifi(c); c.DevicePolicy.ProtectedIPv4 = TextList{"192.168.50.10"}; },
       prefix + "device \"tv\" ipv4 192.168.50.10 conflicts with a protected IPv4 address"},
  };
  std::string upstream = R"({
    "devices": [{"id": "tv", "mac": "aa:bb:cc:dd:ee:01", "ipv4": "192.168.50.10", "profile": "p",
                 "gateway_target": "upstream_router"}],
    "profiles": [{"id": "p", "default_policies": ["Proxy"]}]})";
  for (const Row& row : rows) {
    // Each row gets a fresh Config, so no bundle or setting carries over from the row before.
    Config c = WithPolicy(upstream);
    c.Transparent.Mode = "tun";  // the shared-LAN modes need it
    row.change(c);
    base::Status st = Validate(c);
    if (row.message.empty()) {
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a success.
      EXPECT_TRUE(st.ok()) << row.name << ": " << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), row.message) << row.name;
    }
  }

  // A device with that target outside the LAN triggers none of the checks.
  std::string outside = upstream;
  outside.replace(outside.find("192.168.50.10"), 13, "10.1.1.1");
  Config c = WithPolicy(outside);
  EXPECT_TRUE(Validate(c).ok());
}

TEST_F(DevicePolicy, LoadAttachesTheBundle) {
  Config c = WithPolicy();
  std::string path = Write(Render(c).value(), "config.yaml");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_NE(loaded->DevicePolicy.Bundle, nullptr);
  EXPECT_EQ(loaded->DevicePolicy.SelectionCachePath, "runtime/cache.db") << "beside mihomo.config, as written";
  // LoadRuntime leaves the bundle unattached. Validate accepts the result all the same, because it
  // prepares the policy on its own copy.
  auto runtime = LoadRuntime(path);
  ASSERT_TRUE(runtime.ok());
  EXPECT_EQ(runtime->DevicePolicy.Bundle, nullptr);
  EXPECT_TRUE(Validate(*runtime).ok());
}

TEST_F(DevicePolicy, TailscaleAllowedDevices) {
  Config c = WithPolicy();
  c.Tailscale.Enabled = true;
  c.Tailscale.AllowedDevices = TextList{"tv"};
  EXPECT_TRUE(Validate(c).ok());
  // "far" is defined in the policy but was not compiled for this LAN, so it is refused just like
  // an unknown id.
  c.Tailscale.AllowedDevices = TextList{"far"};
  EXPECT_EQ(Validate(c).error().Message(), "tailscale.allowed_devices references unknown or inactive device \"far\"");
}

TEST_F(DevicePolicy, Candidate) {
  auto policy = device::DecodePolicySet(kPolicy);
  ASSERT_TRUE(policy.ok());
  Config c = Default();
  // No file of that name exists, so passing also shows that the placeholder is not opened.
  EXPECT_TRUE(ValidateDevicePolicyCandidate(c, *policy).ok()) << "checked as if the file \"<candidate>\" were named";

  // The address is well formed and compiles, so the refusal comes from the validator and carries
  // the prefix.
  policy->Devices[0].IPv4 = "192.168.50.1";
  EXPECT_EQ(ValidateDevicePolicyCandidate(c, *policy).error().Message(),
            "device_policy.file: device \"tv\" ipv4 must differ from gateway.lan_ip");
  // Text that is no address already fails in compilation, before Validate runs, hence no prefix.
  policy->Devices[0].IPv4 = "nope";
  EXPECT_EQ(ValidateDevicePolicyCandidate(c, *policy).error().Message(), "device \"tv\" ipv4 must be a valid IPv4 address");

  policy = device::DecodePolicySet(kPolicy);
  // The policy is good again, so the error shows that the rest of the configuration is validated
  // too.
  c.DNS.Port = 0;
  EXPECT_EQ(ValidateDevicePolicyCandidate(c, *policy).error().Message(), "dns.port must be between 1 and 65535");
}

}  // namespace
}  // namespace nimbrel::config
