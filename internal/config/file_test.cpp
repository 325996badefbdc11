/*
 * Pins what reading and rendering a configuration file must do, by turning text into a Config, a
 * Config into text, or one into the other and back. The round-trip tests depend on both directions
 * at once: a Config is rendered, the text is parsed, and the result must equal the Config it
 * started from. Parsing resolves file-relative paths, so expected values either hold absolute
 * paths already or come from the helper that fills them in. Tests that need a file on disk use the
 * fixture's own folder; the others parse text in memory under an invented path that serves for
 * messages and path resolution.
 */
#include "internal/config/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::config {
namespace {

namespace fs = std::filesystem;

// Root for finding testdata. Without the environment variable it is the working directory, so the
// golden file is then found only when the test runs from the source root.
std::string SourceDir() {
  const char* d = std::getenv("NIMBREL_SOURCE_DIR");
  return d ? d : ".";
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs side by side out of each other's folder.
    dir_ = testing::TempDir() + "config_file_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // A run that ended before TearDown may have left a folder of the same name, as process ids are
    // reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    std::string p = dir_ + "/" + name;
    // Binary mode keeps "\r\n" and stray bytes as given. The temporary stream closes at the end of
    // the statement, so the text is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string dir_;
};

// The expected Config for a file in /etc/gw: the defaults with the file-relative paths resolved.
Config DefaultIn(const std::string& dir) {
  Config c = Default();
  // These two paths are the only ones replaced, so the whole-Config comparison in DefaultRoundTrip
  // also requires mihomo.profile and device_policy.file to come back exactly as Default() has
  // them.
  c.Tailscale.AuthKeyFile = dir + "/data/tailscale-auth-key";
  c.Tailscale.StateDir = dir + "/data/tailscale";
  return c;
}

TEST(Render, DefaultMatchesGolden) {
  auto golden = base::ReadFile(SourceDir() + "/internal/config/testdata/render_default.golden");
  ASSERT_TRUE(golden.ok()) << golden.error().Message();
  std::string text = Render(Default()).value();
  EXPECT_EQ(text, *golden);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 94);
}

// Zero is the one prefix length shown here that does not survive a rewrite: it is written as 24
// and would read back as 24. The round trip over every key therefore uses a nonzero number.
TEST(Render, PrefixZeroIsWrittenAs24) {
  Config c = Default();
  c.Gateway.LANPrefixLen = 0;
  EXPECT_NE(Render(c).value().find("  lan_prefix_len: 24\n"), std::string::npos);
}

TEST(ParseEditable, DefaultRoundTrip) {
  auto c = ParseEditable(Render(Default()).value(), "/etc/gw/config.yaml");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(*c, DefaultIn("/etc/gw"));
}

// Every key set to a value that needs escaping (quotes, backslashes, "#", control characters,
// non-ASCII, invalid UTF-8) reads back unchanged after Render, and stays unchanged on every rewrite.
TEST(ParseEditable, RenderThenLoadKeepsEveryValue) {
  // The trailing space matters: unquoted it would be trimmed away, so it comes back only if Render
  // quotes the value. The spaces after \x7f and \xfe also end those hex escapes.
  const std::string nasty = "a\"b\\c#d'e\tf\n\x01\x7f é日本 \xff\xfe x ";
  Config c = Default();
  // Keys the reader lower-cases need a value already in its final form, with \xff and \xfe turned
  // into U+FFFD, or the comparison fails. The other keys start with a capital "É", so lower-casing
  // one of them by mistake shows up.
  auto set_text = [&](std::string& s, bool lower) { s = lower ? ToLowerUnicode("é" + nasty) : "É" + nasty; };
  set_text(c.Gateway.Mode, true);
  set_text(c.Gateway.Interface, false);
  set_text(c.Gateway.LANIP, false);
  // Negative on purpose: reading does not validate, so an out-of-range number must pass through
  // unchanged.
  c.Gateway.LANPrefixLen = -7;
  set_text(c.Gateway.UpstreamInterface, false);
  set_text(c.DHCP.Binary, false);
  c.DHCP.Enabled = false;
  set_text(c.DHCP.RangeStart, false);
  set_text(c.DHCP.RangeEnd, false);
  set_text(c.DHCP.LeaseTime, false);
  set_text(c.DHCP.Domain, false);
  set_text(c.DHCP.BypassGateway, false);
  // List items hold no comma and no outer white space, because the reader splits on commas and
  // trims each item; quotes and backslashes inside an item are fine.
  c.DHCP.BypassDNS = TextList{"1.1.1.1", "x\"y\\z", "日本"};
  // The four file-relative paths are set to absolute ones in this test, since a relative one would
  // come back with /etc/gw in front and differ from c.
  c.DevicePolicy.File = "/abs/\"policy\\.json";
  c.DevicePolicy.ProtectedIPv4 = TextList{"192.168.50.9"};
  set_text(c.DNS.Listen, false);
  // Together with INT64_MAX for mixed_port below, this covers both ends of the signed 64-bit
  // range.
  c.DNS.Port = INT64_MIN;
  set_text(c.DNS.Upstream, false);
  c.DNS.IPv6 = true;
  set_text(c.Mihomo.Binary, false);
  set_text(c.Mihomo.Config, false);
  set_text(c.Mihomo.ProfileMode, true);
  c.Mihomo.Profile = "/p/\\x.yaml";
  set_text(c.Mihomo.ProfileSourceDigest, false);
  set_text(c.Mihomo.ProfileOverlayDigest, false);
  set_text(c.Mihomo.ProfileCustomDNSDigest, false);
  c.Mihomo.StoreFakeIP = false;
  c.Mihomo.SnifferEnabled = true;
  c.Mihomo.MixedPort = INT64_MAX;
  c.Mihomo.RedirPort = 7892;
  set_text(c.Mihomo.APIAddr, false);
  set_text(c.Mihomo.Secret, false);
  c.Tailscale.Enabled = true;
  set_text(c.Tailscale.DisplayName, false);
  set_text(c.Tailscale.Hostname, true);
  set_text(c.Tailscale.ControlURL, false);
  c.Tailscale.AuthKeyFile = "/k/\"key\"";
  c.Tailscale.StateDir = "/s/dir #1";
  c.Tailscale.AcceptRoutes = true;
  // Suffixes are lower-cased on reading, so they are given in lower case here.
  c.Tailscale.MagicDNSSuffixes = TextList{"corp.example", "é.ts.net"};
  c.Tailscale.PeerCIDRs = TextList{"100.64.0.1/32"};
  c.Tailscale.SubnetRoutes = TextList{"10.0.0.0/8", "fd00::/64"};
  c.Tailscale.AllowMac = false;
  c.Tailscale.AllowAllDevices = true;
  c.Tailscale.AllowedDevices = TextList{"dev-1", "dev 2"};
  set_text(c.Tailscale.ExitNode, false);
  c.Tailscale.ExitNodeAllowLANAccess = true;
  set_text(c.PF.AnchorName, false);
  c.PF.RedirectTCPTo = 1;
  set_text(c.Transparent.Mode, true);
  set_text(c.Transparent.TUNDevice, false);
  set_text(c.Transparent.TUNStack, true);
  c.Transparent.TUNAutoRoute = false;
  c.Transparent.TUNAutoDetectInterface = true;
  c.Transparent.TUNStrictRoute = true;
  c.Transparent.MacTUNIPv6 = false;
  set_text(c.Transparent.TUNIPv6, true);
  c.Transparent.IPv6SharedL2Ready = true;
  set_text(c.Transparent.IPv6PacketBrokerBinary, false);
  c.Transparent.IPv6PacketMTU = 9000;
  c.LocalSystemProxy.Enabled = true;
  c.LocalSystemDNS.Enabled = false;
  c.UpstreamProxy.Enabled = true;
  set_text(c.UpstreamProxy.Name, false);
  set_text(c.UpstreamProxy.Type, true);
  set_text(c.UpstreamProxy.Server, false);
  c.UpstreamProxy.Port = 65535;
  set_text(c.UpstreamProxy.Username, false);
  set_text(c.UpstreamProxy.Password, false);
  set_text(c.UpstreamProxy.MatchDomain, true);
  set_text(c.Runtime.Dir, false);

  std::string first = Render(c).value();
  auto back = ParseEditable(first, "/etc/gw/config.yaml");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Mihomo.Secret, c.Mihomo.Secret);
  // A second rewrite changes nothing: no escaping piles up.
  EXPECT_EQ(Render(*back).value(), first);
}

// The first load must yield an absolute state_dir. Were data/x joined to the bare folder "gw", the
// rewrite would store gw/data/x and the next load would make it gw/gw/data/x, one level deeper
// each time.
TEST_F(ConfigFile, RelativeConfigPathDoesNotDriftOnRewrite) {
  fs::create_directories(dir_ + "/gw");
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  std::ofstream("gw/config.yaml") << "tailscale:\n  state_dir: data/x\n";
  auto first = LoadEditable("gw/config.yaml");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Opening the stream empties the file, which is harmless because first already holds everything
  // in memory.
  std::ofstream("gw/config.yaml") << Render(*first).value();
  auto second = LoadEditable("gw/config.yaml");
  fs::current_path(cwd);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(first->Tailscale.StateDir, dir_ + "/gw/data/x");
  EXPECT_EQ(second->Tailscale.StateDir, first->Tailscale.StateDir);
  EXPECT_EQ(second->Tailscale.AuthKeyFile, dir_ + "/gw/data/tailscale-auth-key");
}

TEST_F(ConfigFile, LoadEditableReadsFile) {
  // The second "gateway:" section adds to the first: mode and lan_ip set earlier must survive when
  // interface is set at the end.
  std::string p = Write(
      "# gateway settings\r\n"
      "gateway:\r\n"
      "  mode: Same_LAN # shared\r\n"
      "  lan_ip: '192.168.1.1'\r\n"
      "mihomo:\r\n"
      "  api_addr: 127.0.0.1:9091\r\n"
      "  secret: \"s#\\\"x\" # tail\r\n"
      "  profile: profiles/p.yaml\r\n"
      "dhcp:\r\n"
      "  bypass_dns: 1.1.1.1, ,8.8.8.8\r\n"
      "  bypass_gateway: \"\"\r\n"
      "device_policy:\r\n"
      "  protected_ipv4: \"\"\r\n"
      "tailscale:\r\n"
      "  magic_dns_suffixes: Corp.EXAMPLE,ts.net\r\n"
      "upstream_proxy:\r\n"
      "  password: it's # kept\r\n"
      "  type: SOCKS5\r\n"
      "transparent:\r\n"
      "  mode: TUN\r\n"
      "gateway:\n"
      "  interface: en1");  // no final line end
  auto c = LoadEditable(p);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Gateway.Mode, "same_lan");
  EXPECT_EQ(c->Gateway.LANIP, "192.168.1.1");
  EXPECT_EQ(c->Gateway.Interface, "en1");
  EXPECT_EQ(c->Mihomo.APIAddr, "127.0.0.1:9091");
  // Inside double quotes "#" belongs to the value and \" becomes a quote; the "# tail" after the
  // closing quote is dropped.
  EXPECT_EQ(c->Mihomo.Secret, "s#\"x");
  EXPECT_EQ(c->Mihomo.Profile, dir_ + "/profiles/p.yaml");
  // The blank item between the two commas disappears instead of becoming an empty string.
  EXPECT_EQ(c->DHCP.BypassDNS, (TextList{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c->DHCP.BypassGateway, "");
  // An empty value makes the list absent, not present with zero items.
  EXPECT_FALSE(c->DevicePolicy.ProtectedIPv4.present());
  EXPECT_EQ(c->Tailscale.MagicDNSSuffixes, (TextList{"corp.example", "ts.net"}));
  // The apostrophe opens a quote that never closes, so the "#" after it does not start a comment,
  // unlike the one after Same_LAN.
  EXPECT_EQ(c->UpstreamProxy.Password, "it's # kept");
  EXPECT_EQ(c->UpstreamProxy.Type, "socks5");
  EXPECT_EQ(c->Transparent.Mode, "tun");
  // The file does not set state_dir, yet the default is resolved against the file's folder as
  // well.
  EXPECT_EQ(c->Tailscale.StateDir, dir_ + "/data/tailscale");
}

// Quotes come off only as a matching pair around the whole value, so 'x and a lone " stay as they
// are. When the inside of a double-quoted value is not valid under Go's escapes, as in "a" "b",
// the outer pair goes and the rest is kept literally. A colon before the closing quote does not
// make the line a section.
TEST_F(ConfigFile, ValueForms) {
  struct Case {
    std::string line;  // under "mihomo:"
    std::string secret;
  };
  for (const Case& tc : std::vector<Case>{
           {"secret: \"\"", ""},
           {"secret: \"C:\\dir\"", "C:\\dir"},  // not a valid escape: the backslash is kept
           {"secret: 'a\"b'", "a\"b"},
           {"secret: 'x", "'x"},
           {"secret: \"", "\""},
           {"secret: \"a\" \"b\"", "a\" \"b"},
           {"secret: a: b", "a: b"},
           {"secret: \"ends with:\"", "ends with:"},
           {"secret: \"\\u00e9\\x41\"", "éA"},
       }) {
    auto c = ParseEditable("mihomo:\n  " + tc.line + "\n", "/etc/gw/config.yaml");
    ASSERT_TRUE(c.ok()) << tc.line << ": " << c.error().Message();
    EXPECT_EQ(c->Mihomo.Secret, tc.secret) << tc.line;
  }
}

// A line ending in ":" opens a section whatever its indentation, so "mode: same_lan:" is itself
// accepted as a section name. Names are checked only when a key follows, which is why these errors
// point at the line after. Section and key names are case-sensitive, and blank lines count in the
// line number.
TEST_F(ConfigFile, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string p = "/etc/gw/config.yaml";
  for (const Case& tc : std::vector<Case>{
           {"dhcp:\n  enabled: yes\n", p + ":2: dhcp.enabled must be a boolean"},
           {"dhcp:\n  enabled: tRUE\n", p + ":2: dhcp.enabled must be a boolean"},
           {"dns:\n  port: 0x35\n", p + ":2: dns.port must be a number"},
           {"upstream_proxy:\n  port: 99999999999999999999\n", p + ":2: upstream_proxy.port must be a number"},
           {"dhcp:\n  bypass_gateway:\n  range_start: 1.1.1.1\n",
            p + ":3: unknown config key bypass_gateway.range_start"},
           {"gateway:\n  Mode: tun\n", p + ":2: unknown config key gateway.Mode"},
           {"Transparent:\n  mode: tun\n", p + ":2: unknown config key Transparent.mode"},
           {"mode: tun\n", p + ":1: unknown config key .mode"},
           {"gateway :\n  mode: tun\n", p + ":2: unknown config key gateway .mode"},
           {"\n\ngateway:\n  just text\n", p + ":4: expected key: value"},
           {"gateway:\n  mode: same_lan:\n  interface: en1\n", p + ":3: unknown config key mode: same_lan.interface"},
       }) {
    auto c = ParseEditable(tc.text, p);
    ASSERT_FALSE(c.ok()) << tc.text;
    EXPECT_EQ(c.error().Message(), tc.message) << tc.text;
  }
}

TEST_F(ConfigFile, BooleansAndNumbers) {
  // Mixed forms outside this list, such as tRUE in the Errors test, are refused.
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto c = ParseEditable("dns:\n  ipv6: " + v + "\n  port: -1\n", "/c.yaml");
    ASSERT_TRUE(c.ok()) << v;
    EXPECT_TRUE(c->DNS.IPv6);
    EXPECT_EQ(c->DNS.Port, -1);
  }
}

TEST_F(ConfigFile, LineLengthLimit) {
  // The prefix "  secret: " takes 10 bytes and the line end 1, so 65536 - 11 letters fill the line
  // to exactly the limit.
  std::string ok_line = "  secret: " + std::string(kMaxLineBytes - 11, 'a');
  ASSERT_EQ(ok_line.size() + 1, kMaxLineBytes);
  std::string p = Write("mihomo:\n" + ok_line + "\n");
  ASSERT_TRUE(LoadEditable(p).ok());
  ASSERT_TRUE(ParseEditable("mihomo:\n" + ok_line + "\n", p).ok());

  std::string long_text = "mihomo:\n  secret: " + std::string(70000, 'a') + "\n";
  p = Write(long_text);
  auto c = LoadEditable(p);
  ASSERT_FALSE(c.ok());
  // The message gives 65535 because it leaves out the line end that kMaxLineBytes includes.
  EXPECT_EQ(c.error().Message(), "read " + p + ": line 2 is longer than 65535 bytes");
  EXPECT_EQ(ParseEditable(long_text, p).error().Message(), c.error().Message());
  // The same without a final line end.
  long_text.pop_back();
  EXPECT_FALSE(LoadEditable(Write(long_text)).ok());
}

// Escaping makes a value longer when written than when read: a value that fits its line on reading
// may not fit once rendered. Render writes every line up to the reader's limit and refuses the next
// byte, naming the key, so that what it returns always loads.
TEST(Render, RefusesALineTheReaderWouldRefuse) {
  struct Case {
    const char* key;
    std::function<void(Config&, size_t)> set;  // a value written in n bytes, quotes and escapes included
  } cases[] = {
      {"mihomo.secret", [](Config& c, size_t n) { c.Mihomo.Secret = std::string((n - 2) / 2, '\\'); }},
      {"tailscale.display_name",
       [](Config& c, size_t n) { c.Tailscale.DisplayName = std::string((n - 2) / 2, '"'); }},
      {"upstream_proxy.password",
       [](Config& c, size_t n) { c.UpstreamProxy.Password = std::string((n - 2) / 4, '\xff'); }},
      // k items "x" are written as "x,...,x" in 2k+1 bytes.
      {"dhcp.bypass_dns",
       [](Config& c, size_t n) { c.DHCP.BypassDNS = TextList(std::vector<std::string>((n - 1) / 2, "x")); }},
  };
  // For mihomo.secret the prefix is 10 bytes, so fits is 65536 - 10 - 1 = 65525. That gives (65525
  // - 2) / 2 = 32761 backslashes, written in 65524 bytes: less than half that length in memory,
  // yet almost a full line in the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string key(c.key);
    std::string prefix = "  " + key.substr(key.find('.') + 1) + ": ";
    // The longest line the reader takes: prefix, value, line end.
    size_t fits = kMaxLineBytes - prefix.size() - 1;
    // Paths are resolved beforehand so that the parsed Config can equal this one.
    Config cfg = DefaultIn("/etc/gw");
    c.set(cfg, fits);
    auto text = Render(cfg);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto back = ParseEditable(*text, "/etc/gw/config.yaml");
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == cfg) << "the value does not come back";

    // The divisions in the setters round down by at most 3 bytes, so asking for 4 more exceeds the
    // limit in each case.
    c.set(cfg, fits + 4);
    auto refused = Render(cfg);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().Message(), testing::StartsWith(key + " is too long to write: its line would take "));
    EXPECT_THAT(refused.error().Message(), testing::EndsWith(" bytes, over the 65536 a configuration file line may hold"));
  }
}

// A folder can be opened but not read, so its error starts with "read" while that of an absent
// file starts with "open".
TEST_F(ConfigFile, OpenAndReadFailures) {
  auto missing = LoadEditable(dir_ + "/none.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/none.yaml: no such file or directory");
  auto folder = LoadEditable(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read " + dir_ + ": is a directory");
}

// Trimming must step over whole multi-byte spaces at both ends and leave inner ones alone. An
// invalid byte is not white space and stays as it is here, whereas lower-casing replaces it with
// U+FFFD.
TEST(TrimUnicodeSpace, Forms) {
  EXPECT_EQ(TrimUnicodeSpace("\u3000 a b\u00a0\u2009\t"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\xff "), "\xff");
  EXPECT_EQ(TrimUnicodeSpace("  "), "");
  EXPECT_EQ(ToLowerUnicode("ÉTÉ-ABC\xff"), "été-abc\uFFFD");
}

}  // namespace
}  // namespace nimbrel::config
