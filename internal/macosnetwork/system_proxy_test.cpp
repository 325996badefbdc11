/*
 * Checks the proxy parsers and the three SystemProxy calls against a FakeMac, which answers
 * command lines with scripted output or a failure and records what was run. The round trip runs
 * Prepare, Enable and Restore in turn on one snapshot, while the failure test builds its snapshot
 * by hand. Command lines and error texts are spelled out in full, so a changed argument order or
 * message shows up here.
 */
#include "internal/macosnetwork/system_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/macosnetwork/fake_test_util.h"

namespace nimbrel::macosnetwork {
namespace {

using ::testing::ElementsAre;
using testing::FakeMac;

const std::string kNS = "/usr/sbin/networksetup";

// Builds the four lines that parseSystemProxySetting looks for. The enabled state is a word and
// the authentication flag a digit, so both spellings of a boolean get parsed.
std::string Proxy(const std::string& enabled, const std::string& server, const std::string& port,
                  const std::string& auth = "0") {
  return "Enabled: " + enabled + "\nServer: " + server + "\nPort: " + port + "\nAuthenticated Proxy Enabled: " + auth + "\n";
}

// Scripts the five reads Prepare makes when nothing is refused. The defaults leave
// auto-configuration and discovery off, so a test that passes only the two proxies gets past that
// refusal.
void ScriptReads(FakeMac& mac, const std::string& web, const std::string& secure,
                 const std::string& autourl = "URL: (null)\nEnabled: No\n",
                 const std::string& discovery = "Auto Proxy Discovery: Off\n") {
  // This listing is what ties en0 to the service name Wi-Fi used in the other scripted commands.
  mac.On(kNS + " -listnetworkserviceorder", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n");
  mac.On(kNS + " -getwebproxy Wi-Fi", web);
  mac.On(kNS + " -getsecurewebproxy Wi-Fi", secure);
  mac.On(kNS + " -getautoproxyurl Wi-Fi", autourl);
  mac.On(kNS + " -getproxyautodiscovery Wi-Fi", discovery);
}

TEST(SystemProxy, ParseSetting) {
  auto s = parseSystemProxySetting(Proxy("Yes", "proxy.lan", "3128", "1"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Enabled);
  EXPECT_EQ(s->Server, "proxy.lan");
  EXPECT_EQ(s->Port, 3128);
  EXPECT_TRUE(s->Authenticated);
  // Blank server and port values are valid, and a missing authentication line leaves the flag
  // false.
  auto empty = parseSystemProxySetting("Enabled: No\nServer: \nPort: \n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Port, 0);
  EXPECT_FALSE(empty->Authenticated);
  // Each output breaks one rule. "80x" must fail as a whole rather than read as 80, and empty
  // output fails for lack of an enabled state.
  struct Case {
    std::string out, want;
  } bad[] = {
      {"Enabled: maybe\n", "unrecognized system proxy enabled value \"maybe\""},
      {"Enabled: No\nPort: 80x\n", "invalid system proxy port \"80x\""},
      {"Enabled: No\nAuthenticated Proxy Enabled: ?\n", "unrecognized authenticated proxy value \"?\""},
      {"Server: a\nPort: 80\n", "system proxy output did not contain an enabled state"},
      {"", "system proxy output did not contain an enabled state"},
  };
  for (const auto& c : bad) EXPECT_EQ(parseSystemProxySetting(c.out).error().Message(), c.want) << c.out;

  EXPECT_EQ(*parseProxyFeatureEnabled("URL: (null)\nEnabled: No\n", "-getautoproxyurl"), false);
  EXPECT_EQ(*parseProxyFeatureEnabled("Auto Proxy Discovery: On\n", "-getproxyautodiscovery"), true);
  // An unreadable value does not end the search: "later" is skipped and the next line decides.
  EXPECT_EQ(*parseProxyFeatureEnabled("Enabled: later\nEnabled: TRUE\n", "-getautoproxyurl"), true);
  EXPECT_EQ(parseProxyFeatureEnabled("URL: http://wpad/\n", "-getautoproxyurl").error().Message(),
            "-getautoproxyurl output did not contain a recognizable enabled state");
}

TEST(SystemProxy, PrepareRefusals) {
  SystemProxy proxy;
  auto ctx = base::Background();
  // The values just outside the range at either end. The empty call list shows that the port is
  // refused before any command runs, in Enable as well as in Prepare.
  for (int64_t port : {0, 65536}) {
    FakeMac mac;
    EXPECT_EQ(proxy.Prepare(ctx, "en0", port).error().Message(), "local system proxy port must be between 1 and 65535");
    EXPECT_EQ(proxy.Enable(ctx, {"Wi-Fi", "en0", {}, {}, false, false}, port).error().Message(),
              "local system proxy port must be between 1 and 65535");
    EXPECT_TRUE(mac.calls.empty());
  }
  EXPECT_EQ(proxy.Prepare(ctx, " ", 7890).error().Message(), "upstream interface is required");
  // The first case is authenticated but switched off, which is still refused. The last one has a
  // secure web output without an enabled state, and the parser's error must come through
  // unchanged.
  struct Case {
    std::string web, secure, autourl, discovery, want;
  } cases[] = {
      {Proxy("No", "", "0", "1"), Proxy("No", "", "0"), "Enabled: No\n", "Auto Proxy Discovery: Off\n",
       "network service \"Wi-Fi\" has authenticated HTTP/HTTPS proxy settings that Nimbrel cannot restore without credentials"},
      {Proxy("Yes", "p", "8080"), Proxy("No", "", "0"), "Enabled: No\n", "Auto Proxy Discovery: Off\n",
       "network service \"Wi-Fi\" already has an active HTTP/HTTPS system proxy; disable it before enabling Nimbrel coordination"},
      {Proxy("No", "", "0"), Proxy("No", "", "0"), "Enabled: No\n", "Auto Proxy Discovery: On\n",
       "network service \"Wi-Fi\" has active proxy auto-configuration or discovery; disable it before enabling Nimbrel coordination"},
      {Proxy("No", "", "0"), "Server: \n", "Enabled: No\n", "Auto Proxy Discovery: Off\n",
       "system proxy output did not contain an enabled state"},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one case's scripted output from answering for another.
    FakeMac mac;
    ScriptReads(mac, c.web, c.secure, c.autourl, c.discovery);
    EXPECT_EQ(proxy.Prepare(ctx, "en0", 7890).error().Message(), c.want);
  }
}

TEST(SystemProxy, EnableAndRestore) {
  SystemProxy proxy;
  auto ctx = base::Background();
  FakeMac mac;
  // The web proxy is off but still has an endpoint stored, and the secure one has none. Both must
  // come back exactly so.
  ScriptReads(mac, Proxy("No", "old.proxy", "3128"), Proxy("No", "", "0"));
  auto snap = proxy.Prepare(ctx, "en0", 7890);
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->HTTP.Server, "old.proxy");

  mac.calls.clear();
  mac.On(kNS + " -setwebproxy Wi-Fi 127.0.0.1 7890 off", "");
  mac.On(kNS + " -setsecurewebproxy Wi-Fi 127.0.0.1 7890 off", "");
  // The reads are scripted anew because Prepare's answers still show the proxies as off, which
  // would fail the readback in Enable.
  mac.On(kNS + " -getwebproxy Wi-Fi", Proxy("Yes", "127.0.0.1", "7890"));
  mac.On(kNS + " -getsecurewebproxy Wi-Fi", Proxy("Yes", "127.0.0.1", "7890"));
  EXPECT_TRUE(proxy.Enable(ctx, *snap, 7890));

  // Cleared again so that the exact list below holds only what Restore ran.
  mac.calls.clear();
  mac.On(kNS + " -setwebproxy Wi-Fi old.proxy 3128 off", "");
  mac.On(kNS + " -setwebproxystate Wi-Fi off", "");
  // The two spaces enclose the empty server name, and 0 is its saved port.
  mac.On(kNS + " -setsecurewebproxy Wi-Fi  0 off", "");
  mac.On(kNS + " -setsecurewebproxystate Wi-Fi off", "");
  EXPECT_TRUE(proxy.Restore(ctx, *snap));
  EXPECT_THAT(mac.calls, ElementsAre(kNS + " -setwebproxy Wi-Fi old.proxy 3128 off", kNS + " -setwebproxystate Wi-Fi off",
                                     kNS + " -setsecurewebproxy Wi-Fi  0 off", kNS + " -setsecurewebproxystate Wi-Fi off"))
      << "an endpoint stored while disabled is set back, and so is the empty one";
  // The joined text cannot prove that the empty server was an argument of its own, so the argument
  // list is compared too. The second entry from the end is the secure endpoint write, just before
  // its state command.
  EXPECT_EQ(mac.argvs[mac.argvs.size() - 2], (std::vector<std::string>{"-setsecurewebproxy", "Wi-Fi", "", "0", "off"}));
}

TEST(SystemProxy, EnableUndoesItsOwnChangeWhenReadbackDiffers) {
  SystemProxy proxy;
  auto ctx = base::Background();
  FakeMac mac;
  runtime::SystemProxySnapshot snap{"Wi-Fi", "en0", {}, {}, false, false};
  mac.On(kNS + " -setwebproxy Wi-Fi 127.0.0.1 7890 off", "");
  mac.On(kNS + " -setsecurewebproxy Wi-Fi 127.0.0.1 7890 off", "");
  // One port off from the 7890 requested. The secure web readback has no script because checking
  // stops at this mismatch.
  mac.On(kNS + " -getwebproxy Wi-Fi", Proxy("Yes", "127.0.0.1", "7891"));
  mac.On(kNS + " -setwebproxy Wi-Fi  0 off", "");
  mac.On(kNS + " -setsecurewebproxy Wi-Fi  0 off", "");
  mac.On(kNS + " -setwebproxystate Wi-Fi off", "");
  // Failing the very last restore command makes Enable report two errors, the mismatch first and
  // the restore failure after it.
  mac.Fail(kNS + " -setsecurewebproxystate Wi-Fi off", "busy");
  auto st = proxy.Enable(ctx, snap, 7890);
  EXPECT_EQ(st.error().Message(),
            "network service \"Wi-Fi\" did not apply -getwebproxy 127.0.0.1:7890\n" + kNS +
                " -setsecurewebproxystate Wi-Fi off: exit status 1: busy");
  EXPECT_EQ(mac.calls.back(), kNS + " -setsecurewebproxystate Wi-Fi off") << "both restore steps ran";

  // A failing first set is returned without a restore.
  FakeMac first;
  first.Fail(kNS + " -setwebproxy Wi-Fi 127.0.0.1 7890 off");
  EXPECT_FALSE(proxy.Enable(ctx, snap, 7890));
  EXPECT_EQ(first.calls.size(), 1u);

  // Only the HTTPS half is authenticated, so only the two web proxy commands are scripted: HTTP is
  // still restored, and HTTPS is refused before it writes anything.
  runtime::SystemProxySnapshot authed = snap;
  authed.HTTPS.Authenticated = true;
  FakeMac r;
  r.On(kNS + " -setwebproxy Wi-Fi  0 off", "");
  r.On(kNS + " -setwebproxystate Wi-Fi off", "");
  EXPECT_EQ(proxy.Restore(ctx, authed).error().Message(),
            "cannot restore authenticated proxy settings for network service \"Wi-Fi\" without credentials");
  EXPECT_EQ(proxy.Restore(ctx, {}).error().Message(), "system proxy snapshot is missing its network service");
}

}  // namespace
}  // namespace nimbrel::macosnetwork
