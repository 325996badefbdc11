/*
 * Checks the key lookup, the managed proxy text and the access rules against real files in a
 * temporary folder. The tests start from TailscaleConfig, whose key and state paths point into
 * that folder but do not exist until a test creates them. Rule tests add devices through OneDevice
 * and compare whole lists, so the order of the rules is pinned as well as their text.
 */
#include "internal/mihomo/compose/tailscale_outbounds.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nimbrel::mihomo {
namespace {

// Owns a fresh folder for one test and removes it with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-ts-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer it may change.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& data) const {
    // Creating the parent first lets "state/tailscaled.state" bring its own folder along. The
    // stream is a temporary, closed at the end of its statement, so the data is on file before the
    // code under test reads it.
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    std::ofstream(Path(name)) << data;
  }

 private:
  std::string path_;
};

// AllowMac is turned off so that the Mac's inbounds add no rules unless a test asks for them.
config::Config TailscaleConfig(const TempDir& dir) {
  auto cfg = config::Default();
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.AuthKeyFile = dir.Path("key");
  cfg.Tailscale.StateDir = dir.Path("state");
  cfg.Tailscale.AllowMac = false;
  return cfg;
}

// The steps build on each other: no state folder, an empty one, one with a file in it, then a key
// file.
TEST(TailscaleAuthKey, Cases) {
  TempDir dir;
  auto cfg = TailscaleConfig(dir);
  auto r = tailscaleAuthKey(cfg.Tailscale);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "tailscale auth key is required before the first connection");

  std::filesystem::create_directories(dir.Path("state"));
  r = tailscaleAuthKey(cfg.Tailscale);
  ASSERT_FALSE(r.ok()) << "an empty state folder is no saved identity";

  dir.Write("state/tailscaled.state", "{}");
  r = tailscaleAuthKey(cfg.Tailscale);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  // The saved state from the step before is still there, so this also shows that a bad key file is
  // not excused by an existing identity.
  for (const char* bad : {"two words", " \n\t ", ""}) {
    dir.Write("key", bad);
    r = tailscaleAuthKey(cfg.Tailscale);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "tailscale auth key file does not contain a valid key");
  }
  dir.Write("key", "\n  tskey-abc123 \n");
  r = tailscaleAuthKey(cfg.Tailscale);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "tskey-abc123");

  // Reading a folder fails with something other than "not found", which takes the branch that
  // wraps the error.
  cfg.Tailscale.AuthKeyFile = dir.Path("state");  // a folder cannot be read as a key
  r = tailscaleAuthKey(cfg.Tailscale);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("read tailscale auth key: ")) << r.error().Message();
}

TEST(RenderManagedTailscaleProxy, DisabledAndWithExitNode) {
  TempDir dir;
  auto cfg = TailscaleConfig(dir);
  cfg.Tailscale.Enabled = false;
  // No key file exists yet, so a lookup would fail and value_or would give "x"; the empty text
  // shows that the disabled case returns before it.
  EXPECT_EQ(renderManagedTailscaleProxy(cfg).value_or("x"), "");

  cfg.Tailscale.Enabled = true;
  dir.Write("key", "tskey-1");
  cfg.Tailscale.Hostname = "mac";
  cfg.Tailscale.ControlURL = "https://control.test";
  auto text = renderManagedTailscaleProxy(cfg);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "  - name: \"nimbrel/tailscale\"\n"
                   "    type: tailscale\n"
                   "    hostname: \"mac\"\n"
                   "    auth-key: \"tskey-1\"\n"
                   "    control-url: \"https://control.test\"\n"
                   "    state-dir: \"" + dir.Path("state") + "\"\n"
                   "    ephemeral: false\n"
                   "    udp: true\n"
                   "    accept-routes: false\n");

  // The exit fields come after all others, so comparing the end of the text is enough here.
  cfg.Tailscale.ExitNode = "exit-1";
  cfg.Tailscale.ExitNodeAllowLANAccess = true;
  text = renderManagedTailscaleProxy(cfg);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->ends_with("    accept-routes: false\n"
                              "    exit-node: \"exit-1\"\n"
                              "    exit-node-allow-lan-access: true\n"));
}

// The bundle holds two devices, "tv" and "pc", so that a test can tell an allow list from allowing
// all. The second is a copy with another ID and IPv4 address; it keeps the same MAC.
policySections OneDevice(bool ipv6) {
  auto bundle = std::make_shared<device::PolicyBundle>();
  device::CompiledDevice d;
  d.ID = "tv";
  d.MAC = "aa:bb:cc:dd:ee:01";
  d.IPv4 = "192.168.50.20";
  bundle->Compiled.Devices = {d};
  device::CompiledDevice other = d;
  other.ID = "pc";
  other.IPv4 = "192.168.50.21";
  bundle->Compiled.Devices.push_back(other);
  policySections s;
  s.bundle = bundle;
  s.ipv6 = ipv6;
  return s;
}

TEST(RenderTailscaleRules, AllowedDeviceWithIPv6Identity) {
  TempDir dir;
  auto cfg = TailscaleConfig(dir);
  cfg.Tailscale.MagicDNSSuffixes = config::TextList{"ts.net"};
  cfg.Tailscale.PeerCIDRs = config::TextList{"100.64.0.0/10"};
  cfg.Tailscale.AllowedDevices = config::TextList{"tv"};
  // Sources form the outer loop and destinations the inner one: two sources for "tv" times two
  // destinations, then two rejections. "pc" is not on the allow list and appears nowhere.
  EXPECT_EQ(renderTailscaleRules(cfg, OneDevice(true)),
            (std::vector<std::string>{
                "AND,((SRC-IP-CIDR,192.168.50.20/32),(DOMAIN-SUFFIX,ts.net)),nimbrel/tailscale",
                "AND,((SRC-IP-CIDR,192.168.50.20/32),(IP-CIDR,100.64.0.0/10)),nimbrel/tailscale",
                "AND,((IN-USER,device:tv),(DOMAIN-SUFFIX,ts.net)),nimbrel/tailscale",
                "AND,((IN-USER,device:tv),(IP-CIDR,100.64.0.0/10)),nimbrel/tailscale",
                "DOMAIN-SUFFIX,ts.net,REJECT",
                "IP-CIDR,100.64.0.0/10,REJECT",
            }));
}

// With neither Mac nor devices allowed, just the rejections are left. The text that is no prefix
// still becomes an IP-CIDR rule, as written.
TEST(RenderTailscaleRules, NoSourcesClosesTheTailnetAndIPv6UsesCIDR6) {
  TempDir dir;
  auto cfg = TailscaleConfig(dir);
  cfg.Tailscale.PeerCIDRs = config::TextList{"fd7a:115c:a1e0::/48"};
  cfg.Tailscale.SubnetRoutes = config::TextList{"not-a-prefix"};
  EXPECT_EQ(renderTailscaleRules(cfg, policySections{}),
            (std::vector<std::string>{"IP-CIDR6,fd7a:115c:a1e0::/48,REJECT", "IP-CIDR,not-a-prefix,REJECT"}));

  cfg.Tailscale.AllowMac = true;
  auto rules = renderTailscaleRules(cfg, policySections{});
  ASSERT_EQ(rules.size(), 2u * 2u + 2u);  // two Mac inbounds without TUN
  EXPECT_EQ(rules[0],
            "AND,((IN-TYPE,SOCKS/HTTP),(SRC-IP-CIDR,127.0.0.0/8),(IP-CIDR6,fd7a:115c:a1e0::/48)),nimbrel/tailscale");

  // The device bundle is passed on purpose: even with devices at hand, a disabled Tailscale gives
  // no rules.
  cfg.Tailscale.Enabled = false;
  EXPECT_TRUE(renderTailscaleRules(cfg, OneDevice(true)).empty());
}

// Both devices have a MAC, so the missing IN-USER sources are due to the ipv6 flag alone.
TEST(TailscaleRuleSources, AllDevicesWithoutIPv6) {
  TempDir dir;
  auto cfg = TailscaleConfig(dir);
  cfg.Tailscale.AllowAllDevices = true;
  auto sources = tailscaleRuleSources(cfg, OneDevice(false));
  EXPECT_EQ(sources, (std::vector<tailscaleRuleSource>{{"SRC-IP-CIDR,192.168.50.20/32"},
                                                       {"SRC-IP-CIDR,192.168.50.21/32"}}));
}

}  // namespace
}  // namespace nimbrel::mihomo
