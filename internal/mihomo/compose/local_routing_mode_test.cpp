// Local Mac routing mode: deriving the mode from the groups, and switching against the stand-in core.
#include "internal/mihomo/compose/local_routing_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/mihomo/api/stubcore_fixture_test.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Expected when a mode group is absent from the core: the table's row without the UDP group, an
// empty group list, and a core that has just the TCP group.
const std::string kNotApplied = "本机流量模式尚未应用；请使用当前配置重载或重启网关。";
// Goes with a consistent state, not a failed one: the global exit cannot carry UDP, so refusing it
// is the intended outcome and the user is merely told.
const std::string kUDPRejected = "当前全局出口不支持 UDP；Mac 本机 UDP 将被拒绝，避免静默落回网关规则或直连。";
const std::string kInconsistent = "本机 TCP 与 UDP 模式状态不一致；请重新选择规则、全局或直连。";

// Builds a selector by hand. The derivation rows leave the options empty, so there the mode has to
// come from the names and selections alone.
ProxyGroup Group(std::string name, std::string selected, std::vector<std::string> options = {}) {
  return ProxyGroup{std::move(name), "Selector", std::move(selected), std::move(options)};
}

// Runs the pure derivation on hand-made groups, with no core involved. PASS stands for rule mode,
// DIRECT for direct, and the name of the global group for global.
TEST(LocalRoutingSnapshotTest, Derivation) {
  struct Case {
    std::string name;
    std::vector<ProxyGroup> groups;
    std::string mode;
    std::string udp;
    bool consistent;
    std::string warning;
  };
  // In the mixed row TCP is on PASS and UDP on DIRECT, which reads as "rule" with Consistent
  // false. In the last row both selections agree on the global group, but that group is not in the
  // list, so the result is again an inconsistent "rule" and not "global".
  const Case cases[] = {
      {"no udp group", {Group("nimbrel/mac-mode-tcp", "PASS")}, "rule", "rules", false, kNotApplied},
      {"rule", {Group("nimbrel/mac-mode-tcp", "PASS"), Group("nimbrel/mac-mode-udp", "PASS")}, "rule", "rules", true, ""},
      {"direct", {Group("nimbrel/mac-mode-tcp", "DIRECT"), Group("nimbrel/mac-mode-udp", "DIRECT")}, "direct", "direct",
       true, ""},
      {"mixed", {Group("nimbrel/mac-mode-tcp", "PASS"), Group("nimbrel/mac-mode-udp", "DIRECT")}, "rule", "rules", false,
       kInconsistent},
      {"global with udp",
       {Group("nimbrel/mac-global", "A"), Group("nimbrel/mac-mode-tcp", "nimbrel/mac-global"),
        Group("nimbrel/mac-mode-udp", "nimbrel/mac-global")},
       "global", "proxy", true, ""},
      {"global rejecting udp",
       {Group("nimbrel/mac-global", "B"), Group("nimbrel/mac-mode-tcp", "nimbrel/mac-global"),
        Group("nimbrel/mac-mode-udp", "REJECT")},
       "global", "reject", true, kUDPRejected},
      {"global selections without the global group",
       {Group("nimbrel/mac-mode-tcp", "nimbrel/mac-global"), Group("nimbrel/mac-mode-udp", "nimbrel/mac-global")},
       "rule", "rules", false, kInconsistent},
  };
  auto cfg = config::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = localRoutingSnapshot(cfg, c.groups);
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.UDPBehavior, c.udp);
    EXPECT_EQ(s.Consistent, c.consistent);
    EXPECT_EQ(s.Warning, c.warning);
    EXPECT_TRUE(s.NewConnectionsOnly);
    // The global group and the "global" mode come together: three modes are offered with the group
    // present, two without it.
    EXPECT_EQ(s.GlobalGroup.has_value(), s.AvailableModes.size() == 3);
  }
  // Changed after the loop, so the table above ran with the default transport. The empty group
  // list also shows that missing groups give a usable snapshot with a warning instead of an error.
  cfg.Transparent.Mode = "tun";
  auto s = localRoutingSnapshot(cfg, {});
  EXPECT_THAT(s.Transports, ElementsAre("tun", "loopback_explicit_proxy"));
  EXPECT_THAT(s.AvailableModes, ElementsAre("rule", "direct"));
  // Comparing the whole dump pins the key order as well as the values, and shows that
  // "global_group" is left out entirely, not written as null.
  EXPECT_EQ(s.ToJson().dump(),
            R"({"mode":"rule","available_modes":["rule","direct"],"udp_behavior":"rules",)"
            R"("transports":["tun","loopback_explicit_proxy"],"new_connections_only":true,"consistent":false,)"
            R"("warning":")" + kNotApplied + R"("})");
}

// Each filter has two jobs: drop the entries whose own name is in the hidden namespace, and remove
// references to such names from the entries that stay.
TEST(LocalRoutingVisibleTest, NamespaceHidden) {
  // "Proxy" currently points at a hidden group, so its selection becomes empty instead of moving
  // to another option. "Auto" loses one hidden option but keeps its selection, A.
  auto groups = VisibleProxyGroups({Group("nimbrel/mac-global", "A", {"A"}),
                                    Group("Proxy", "nimbrel/mac-global", {"nimbrel/mac-global", "Proxy"}),
                                    Group("Auto", "A", {"A", "nimbrel/mac-mode-tcp"})});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], Group("Proxy", "", {"Proxy"}));
  EXPECT_EQ(groups[1], Group("Auto", "A", {"A"}));
  EXPECT_TRUE(VisibleProxyGroups({}).empty());

  // An ordinary entry that selects a hidden group is kept with just that selection cleared; its
  // other data, here UDP, must survive.
  ProxyHealth hidden, shown;
  hidden.Name = "nimbrel/mac-mode-udp";
  shown.Name = "GLOBAL";
  shown.Selected = "nimbrel/mac-global";
  shown.UDP = true;
  auto health = VisibleProxyHealth({hidden, shown});
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].Name, "GLOBAL");
  EXPECT_EQ(health[0].Selected, "");
  EXPECT_TRUE(health[0].UDP);

  // The count of a kept provider follows the filtered list, not the reported number: "sub" claims
  // 3 and lists 2, one of them hidden, so 1 comes out. Subtracting the hidden ones from the claim
  // would give 2.
  ProvidersSnapshot providers;
  ProxyProvider hidden_provider, sub;
  hidden_provider.Name = "nimbrel/mac-sub";
  hidden_provider.ProxyCount = 1;
  hidden_provider.Proxies = {ProviderProxy{"X", "ss", true}};
  sub.Name = "sub";
  sub.ProxyCount = 3;
  sub.Proxies = {ProviderProxy{"A", "ss", true}, ProviderProxy{"nimbrel/mac-x", "ss", true}};
  providers.ProxyProviders = {hidden_provider, sub};
  RuleProvider ads;
  ads.Name = "ads";
  ads.RuleCount = 3;
  providers.RuleProviders = {ads};
  auto visible = VisibleProviders(providers);
  ASSERT_EQ(visible.ProxyProviders.size(), 1u);
  EXPECT_EQ(visible.ProxyProviders[0].Name, "sub");
  EXPECT_EQ(visible.ProxyProviders[0].ProxyCount, 1);
  ASSERT_EQ(visible.ProxyProviders[0].Proxies.size(), 1u);
  EXPECT_EQ(visible.ProxyProviders[0].Proxies[0].Name, "A");
  // Rule providers pass through unchanged; the filter concerns proxies alone.
  EXPECT_EQ(visible.RuleProviders, providers.RuleProviders);
}

// A has UDP and B does not declare it, and the global tests rest on that difference. REJECT is an
// option of the UDP mode group alone, so TCP has no such choice. The tests expect each group to
// start on its first option: A, or PASS for the mode groups.
constexpr const char* kCore = R"(external-controller: 127.0.0.1:0
secret: s3cret
profile:
  store-selected: true
proxies:
  - {name: A, type: ss, udp: true}
  - {name: B, type: trojan}
proxy-groups:
  - {name: Proxy, type: select, proxies: [A, B]}
  - {name: nimbrel/mac-global, type: select, proxies: [A, B]}
  - {name: nimbrel/mac-mode-tcp, type: select, proxies: [PASS, DIRECT, nimbrel/mac-global]}
  - {name: nimbrel/mac-mode-udp, type: select, proxies: [PASS, DIRECT, nimbrel/mac-global, REJECT]}
rules:
  - MATCH,Proxy
)";

class LocalRoutingModeTest : public StubcoreTest {
 protected:
  // Asks the core afresh instead of relying on the snapshot a switch returned. "(missing)" tells
  // an absent group from one whose selection is empty.
  std::string Selected(const std::string& group) {
    auto groups = FetchProxyGroups(base::Background(), cfg_);
    EXPECT_TRUE(groups.ok());
    if (!groups.ok()) return "";
    const ProxyGroup* g = proxyGroupByName(*groups, group);
    return g ? g->Selected : "(missing)";
  }
};

// The steps form one sequence on a single core: each switch starts from the selections the
// previous one left, so their order matters.
TEST_F(LocalRoutingModeTest, SwitchesAndReadsBack) {
  ASSERT_TRUE(Start(kCore));
  auto now = FetchLocalRouting(base::Background(), cfg_);
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_EQ(now->Mode, "rule");
  EXPECT_TRUE(now->Consistent);
  EXPECT_THAT(now->AvailableModes, ElementsAre("rule", "direct", "global"));
  ASSERT_TRUE(now->GlobalGroup);
  EXPECT_EQ(now->GlobalGroup->Selected, "A");

  // Global through a proxy with UDP: both mode groups go to the global group.
  auto global = SetLocalRouting(base::Background(), cfg_, " Global ", "");
  ASSERT_TRUE(global.ok()) << global.error().Message();
  // The mode comes back trimmed and in lower case although " Global " was passed, and the blank
  // policy left the exit on A.
  EXPECT_EQ(global->Mode, "global");
  EXPECT_EQ(global->UDPBehavior, "proxy");
  EXPECT_EQ(Selected("nimbrel/mac-mode-udp"), "nimbrel/mac-global");

  // Another global exit without UDP: UDP is rejected rather than leaking.
  auto no_udp = SetLocalRouting(base::Background(), cfg_, "global", "B");
  ASSERT_TRUE(no_udp.ok()) << no_udp.error().Message();
  EXPECT_EQ(no_udp->UDPBehavior, "reject");
  EXPECT_EQ(no_udp->Warning, kUDPRejected);
  // The two mode groups now differ, TCP on the global group and UDP on REJECT, yet this pair
  // counts as consistent because B has no UDP.
  EXPECT_TRUE(no_udp->Consistent);
  EXPECT_EQ(Selected("nimbrel/mac-global"), "B");

  // The same mode again selects nothing.
  int puts = CountLog("PUT /proxies/");
  auto again = SetLocalRouting(base::Background(), cfg_, "global", "B");
  ASSERT_TRUE(again.ok());
  // Earlier switches already logged selections, so the proof is an unchanged count, not zero.
  EXPECT_EQ(CountLog("PUT /proxies/"), puts);

  // Refusals before any selection.
  EXPECT_EQ(SetLocalRouting(base::Background(), cfg_, "auto", "").error().Message(),
            "local routing mode must be rule, global, or direct");
  // An unknown policy is refused even for "direct", where no traffic would use the global exit.
  EXPECT_EQ(SetLocalRouting(base::Background(), cfg_, "direct", "Nope").error().Message(),
            "global policy \"Nope\" is not available for local Mac routing");
  EXPECT_EQ(CountLog("PUT /proxies/"), puts);

  // Direct with no policy keeps the global selection.
  auto direct = SetLocalRouting(base::Background(), cfg_, "direct", "");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->Mode, "direct");
  EXPECT_EQ(Selected("nimbrel/mac-global"), "B");
}

// Selections go out in the order global group, TCP, UDP, so a failure at the last one leaves two
// to undo.
TEST_F(LocalRoutingModeTest, ThirdSelectionFailsAndTheFirstTwoAreRestored) {
  ASSERT_TRUE(Start(kCore));
  Control({{"select_fail", {"nimbrel/mac-mode-udp"}}});
  int before = CountLog("PUT /proxies/");
  auto start = std::chrono::steady_clock::now();
  auto got = SetLocalRouting(base::Background(), cfg_, "global", "B");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "select nimbrel/mac-mode-udp: mihomo API returned 500 Internal Server Error");
  // The undo is limited to 3 s; the extra second covers the rest of the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(Selected("nimbrel/mac-global"), "A");
  EXPECT_EQ(Selected("nimbrel/mac-mode-tcp"), "PASS");
  EXPECT_EQ(Selected("nimbrel/mac-mode-udp"), "PASS");
  // Three forward selections, then the two applied ones undone, last first.
  EXPECT_EQ(CountLog("PUT /proxies/"), before + 5);
  // rfind picks the last request for each group. The log runs global, TCP, UDP, TCP, global, so
  // for UDP that is the failed selection and for the other two it is the undo.
  std::string log = core_->Log();
  size_t udp = log.rfind("PUT /proxies/nimbrel%2Fmac-mode-udp");
  size_t tcp = log.rfind("PUT /proxies/nimbrel%2Fmac-mode-tcp");
  size_t global = log.rfind("PUT /proxies/nimbrel%2Fmac-global");
  ASSERT_NE(udp, std::string::npos);
  EXPECT_LT(udp, tcp);
  EXPECT_LT(tcp, global);
}

// Here the request itself brings no error and the group just does not move, so the failure shows
// up only when the groups are read back: TCP on DIRECT, UDP still on PASS.
TEST_F(LocalRoutingModeTest, IgnoredSelectionIsRolledBack) {
  ASSERT_TRUE(Start(kCore));
  Control({{"select_ignore", {"nimbrel/mac-mode-udp"}}});
  auto got = SetLocalRouting(base::Background(), cfg_, "direct", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "mihomo did not apply local Mac routing mode \"direct\" consistently");
  EXPECT_EQ(Selected("nimbrel/mac-mode-tcp"), "PASS");
}

TEST_F(LocalRoutingModeTest, MissingGroupsAndCoreDown) {
  ASSERT_TRUE(Start(R"(external-controller: 127.0.0.1:0
secret: s3cret
proxies:
  - {name: A, type: ss}
proxy-groups:
  - {name: nimbrel/mac-mode-tcp, type: select, proxies: [PASS, DIRECT]}
rules:
  - MATCH,DIRECT
)"));
  // Reading tolerates the missing groups and reports them as a warning, while switching refuses
  // outright.
  auto now = FetchLocalRouting(base::Background(), cfg_);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Warning, kNotApplied);
  EXPECT_FALSE(now->Consistent);
  // Even "rule" is refused, although a snapshot without the groups already reads as "rule".
  for (const char* mode : {"rule", "global", "direct"}) {
    EXPECT_EQ(SetLocalRouting(base::Background(), cfg_, mode, "").error().Message(),
              "local Mac routing groups are not available; reload or restart the gateway with the current Nimbrel "
              "configuration");
  }
  // With the core gone, reading must return an error; a default snapshot would pass for a real
  // state.
  core_.reset();
  EXPECT_FALSE(FetchLocalRouting(base::Background(), cfg_).ok());
}

}  // namespace
}  // namespace nimbrel::mihomo
