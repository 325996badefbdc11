// The trusted-input checks on real files: whole-component comparison after resolving links,
// ownership and modes of files and of every folder above them, and the network target checks.
#include "internal/helper/trusted.h"

#include <gmock/gmock.h>

#include "internal/config/load.h"
#include "internal/helper/trusted_root_test_util.h"

namespace nimbrel::helper {
namespace {

using testing::TrustedRoot;

// Works on strings alone, so unlike the two TrustedInputs tests that build a TrustedRoot it runs
// without root.
TEST(PathWithin, WholeComponents) {
  struct Case {
    std::string root, path;
    bool within;
  };
  // "/L/Nimbrel2/config.yaml" and "/L/Nimbrel.yaml" both begin with the text of the root, so a
  // bare prefix comparison would let them in. The root "/" already ends in a separator: appending
  // another before comparing would give "//" and lose "/x".
  for (const Case& c : {Case{"/L/Nimbrel", "/L/Nimbrel", true}, Case{"/L/Nimbrel", "/L/Nimbrel/config.yaml", true},
                        Case{"/L/Nimbrel", "/L/Nimbrel2/config.yaml", false}, Case{"/L/Nimbrel", "/L", false},
                        Case{"/", "/x", true}, Case{"/L/Nimbrel", "/L/Nimbrel.yaml", false}})
    EXPECT_EQ(pathWithin(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(TrustedInputs, TheConfigurationFile) {
  NIMBREL_REQUIRE_ROOT();
  TrustedRoot root;
  // The sibling's name is the root's plus one character, so its path shares the root's whole text
  // while lying beside it in /run.
  std::string sibling = root.dir + "2";
  ::mkdir(sibling.c_str(), 0755);
  ASSERT_TRUE(base::WriteFileAtomic(sibling + "/config.yaml", root.config, 0644));
  ::symlink((sibling + "/config.yaml").c_str(), root.Path("linked.yaml").c_str());
  ::symlink(root.Path("config.yaml").c_str(), root.Path("inner-link.yaml").c_str());
  // TrustedRoot::Write repeats the mode with chmod, so the group-write bit stands whatever the
  // umask is.
  root.Write("group-writable.yaml", root.config, 0664);
  // Mode 0644 satisfies the mode rule, which leaves the owner set just below as the one reason for
  // refusal.
  root.Write("nobodys.yaml", root.config, 0644);
  ::chown(root.Path("nobodys.yaml").c_str(), 65534, 65534);
  root.Mkdir("open", 0777);
  // The file itself is owned by root with mode 0644; only the walk over the folders above it can
  // refuse it.
  root.Write("open/config.yaml", root.config, 0644);

  struct Case {
    std::string path;
    std::string error;
  };
  // In the ".." case substr(5) drops "/run/", so for a root /run/nimbrel-helper-test-abc the path
  // is /run/nimbrel-helper-test-abc/../nimbrel-helper-test-abc2/config.yaml: it starts with the
  // root's text yet names the sibling. The root folder itself counts as within the root, so it is
  // refused only for not being a regular file.
  const Case cases[] = {
      {root.Path("config.yaml"), ""},
      {root.Path("inner-link.yaml"), ""},
      {root.Path("runtime/../config.yaml"), ""},
      {sibling + "/config.yaml", "config path is outside allowed root"},
      {root.Path("linked.yaml"), "config path is outside allowed root"},
      {root.dir + "/../" + root.dir.substr(5) + "2/config.yaml", "config path is outside allowed root"},
      {root.dir, "config path is not a regular file"},
      {root.Path("missing.yaml"), "stat " + root.Path("missing.yaml") + ": no such file or directory"},
      {root.Path("group-writable.yaml"), "helper config must not be writable by group or other"},
      {root.Path("nobodys.yaml"), "helper config must be owned by root"},
      {root.Path("open/config.yaml"),
       "folder " + root.Path("open") + " must be owned by root and not writable by group or other"},
  };
  for (const Case& c : cases) {
    // The two checks run as a chain: the second gets the resolved path, so the folders it walks
    // are those of the real file and not those of a link. An error from the first is kept as the
    // result and the second is not run.
    auto resolved = configWithinRoot(c.path, root.dir);
    Status st = resolved ? requireRootOwnedConfig(*resolved) : Status(resolved.error());
    // gtest evaluates the streamed operands only when the expectation fails, so error() is not
    // called here on a successful status.
    if (c.error.empty()) EXPECT_TRUE(st) << c.path << ": " << st.error().Message();
    else EXPECT_EQ(st.error().Message(), c.error) << c.path;
  }
  // The sibling lies outside root.dir, so TrustedRoot's destructor does not remove it.
  std::filesystem::remove_all(sibling);
}

// Each case changes one aspect of a valid configuration and runs one check; the expected message
// starts with the configuration key at fault.
TEST(TrustedInputs, WhatTheActionsUse) {
  NIMBREL_REQUIRE_ROOT();
  TrustedRoot root;
  auto base = config::LoadRuntime(root.Path("config.yaml"));
  ASSERT_TRUE(base) << base.error().Message();
  // Each of these files breaks a single rule: plain lacks only the execute bits, groupw is
  // executable but group-writable, and shared/mihomo is sound in a folder that is not.
  root.Write("bin/plain", "x", 0644);
  root.Write("bin/groupw", "x", 0775);
  ::symlink(root.Path("bin/mihomo").c_str(), root.Path("bin/link-in").c_str());
  ::symlink("/bin/true", root.Path("bin/link-out").c_str());
  root.Mkdir("shared", 0775);
  root.Write("shared/mihomo", "x", 0755);

  struct Case {
    std::string name;
    std::function<void(config::Config&)> edit;
    std::function<Status(const config::Config&)> check;
    std::string error;
  };
  auto start = [&](const config::Config& c) { return requireTrustedStartInputs(root.dir, c); };
  auto runtime = [&](const config::Config& c) { return requireTrustedRuntime(root.dir, c); };
  auto restart = [&](const config::Config& c) { return requireTrustedRestartInputs(root.dir, c); };
  // TrustedRoot never creates runtime/mihomo.yaml. The runtime check accepts that, since the file
  // is an output there, while the restart check reads it and must refuse. With DHCP off a
  // nonexistent binary passes; with it on, /nowhere/dnsmasq is reported as missing although it is
  // also outside the root.
  const Case cases[] = {
      {"sample", [](config::Config&) {}, start, ""},
      {"link inside", [&](config::Config& c) { c.Mihomo.Binary = root.Path("bin/link-in"); }, start, ""},
      {"link outside", [&](config::Config& c) { c.Mihomo.Binary = root.Path("bin/link-out"); }, start,
       "mihomo.binary: path is outside allowed root"},
      {"not executable", [&](config::Config& c) { c.Mihomo.Binary = root.Path("bin/plain"); }, start,
       "mihomo.binary: must be executable"},
      {"group writable", [&](config::Config& c) { c.Mihomo.Binary = root.Path("bin/groupw"); }, start,
       "mihomo.binary: must not be writable by group or other"},
      {"open folder above", [&](config::Config& c) { c.Mihomo.Binary = root.Path("shared/mihomo"); }, start,
       "mihomo.binary: folder " + root.Path("shared") + " must be owned by root and not writable by group or other"},
      {"relative binary", [](config::Config& c) { c.Mihomo.Binary = "mihomo"; }, start, "mihomo.binary: must be absolute"},
      {"dhcp off", [](config::Config& c) { c.DHCP.Enabled = false; c.DHCP.Binary = "/nowhere"; }, start, ""},
      {"dhcp missing", [](config::Config& c) { c.DHCP.Binary = "/nowhere/dnsmasq"; }, start,
       "dhcp.binary: lstat /nowhere/dnsmasq: no such file or directory"},
      {"missing output", [](config::Config&) {}, runtime, ""},
      {"relative runtime", [](config::Config& c) { c.Runtime.Dir = "./runtime"; }, runtime,
       "runtime.dir: must be absolute"},
      {"output outside", [](config::Config& c) { c.Mihomo.Config = "/etc/mihomo.yaml"; }, runtime,
       "mihomo.config: path is outside allowed root"},
      {"restart needs the written config", [](config::Config&) {}, restart,
       "mihomo.config: lstat " + root.Path("runtime/mihomo.yaml") + ": no such file or directory"},
      {"tailscale folder not yet made", [&](config::Config& c) {
         c.Tailscale.Enabled = true;
         // TrustedRoot makes data but neither of these two entries, so the case shows that start
         // accepts both while they are absent.
         c.Tailscale.StateDir = root.Path("data/tailscale");
         c.Tailscale.AuthKeyFile = root.Path("data/none");
       }, start, ""},
      {"tailscale outside", [&](config::Config& c) {
         c.Tailscale.Enabled = true;
         // Starts with the root's text but cleans to /run/tailscale, outside the root.
         c.Tailscale.StateDir = root.dir + "/../tailscale";
       }, start, "tailscale.state_dir: path is outside allowed root"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    config::Config cfg = *base;
    c.edit(cfg);
    Status st = c.check(cfg);
    if (c.error.empty()) EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    else EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
}

TEST(TrustedInputs, NetworkTargets) {
  config::Config cfg;
  cfg.Gateway.Interface = "en7";
  cfg.Gateway.LANIP = "192.168.50.1";
  // Stands in for the Mac's service list, so the results do not depend on the machine running the
  // test.
  ServiceInterfaceFunc lookup = [](const Context&, std::string_view service) -> Result<std::string> {
    if (service == "USB LAN") return std::string("en7");
    if (service == "Wi-Fi") return std::string("en0");
    return base::Errorf("unknown network service {}", service);
  };
  Context ctx = base::Background();
  EXPECT_TRUE(validateHelperNetworkTarget(ctx, cfg, "USB LAN", "en7", lookup));
  // The interface matches the configured en7, yet the service resolves to en0: both the name given
  // and the device behind the service have to agree.
  EXPECT_EQ(validateHelperNetworkTarget(ctx, cfg, "Wi-Fi", "en7", lookup).error().Message(),
            "network service \"Wi-Fi\" uses en0, not configured interface en7");
  EXPECT_EQ(validateHelperNetworkTarget(ctx, cfg, "USB LAN", " ", lookup).error().Message(),
            "network interface does not match configured gateway interface");
  EXPECT_EQ(validateHelperDHCPProbe(cfg, "en0").error().Message(),
            "DHCP probe interface does not match configured gateway interface");
  // Address and mask are both wrong here; the expected message names the address, which fixes the
  // order of the checks.
  macosnetwork::ManualConfig m{"USB LAN", "en7", "192.168.50.2", "not a mask", "", {}, false};
  EXPECT_EQ(validateHelperManualNetwork(ctx, cfg, m, lookup).error().Message(),
            "manual IPv4 does not match configured gateway LAN IP");
  m.IPv4 = "192.168.50.1";
  EXPECT_FALSE(validateHelperManualNetwork(ctx, cfg, m, lookup));  // the mask is checked after the target
  // The request passes the blank configuration's own interface, so the two values are equal and
  // must still be refused: equality alone does not make a target valid.
  config::Config blank;
  EXPECT_EQ(validateHelperNetworkTarget(ctx, blank, "USB LAN", blank.Gateway.Interface, lookup).error().Message(),
            "network interface does not match configured gateway interface");
}

}  // namespace
}  // namespace nimbrel::helper
