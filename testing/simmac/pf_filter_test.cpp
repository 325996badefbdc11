// pf's filter rules as the rig's netfilter enforces them.
#include "testing/simmac/pf_filter.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace nimbrel::simmac {
namespace {

// The rules of one chain ("in" or "out") of a translated table, without the state rule every chain
// starts with; "untranslated" when the rules have no translation.
std::string Chain(const std::vector<std::string>& rules, const std::string& chain) {
  // An empty result means the rules translate but none applies to this direction, which differs
  // from "untranslated".
  auto table = NftTable("t", rules);
  if (!table) return "untranslated";
  std::string out;
  bool inside = false;
  // Works line by line on trimmed text. Braces of a port or protocol set sit inside a rule's line,
  // so only a line that is a lone brace ends a chain, and the table's own closing brace does no
  // harm.
  for (const auto& line : base::SplitLines(*table)) {
    std::string t(base::TrimSpace(line));
    if (t == "chain " + chain + " {") inside = true;
    else if (t == "}") inside = false;
    else if (inside && !t.starts_with("type ") && t != "ct state established,related accept") out += t + "\n";
  }
  return out;
}

// Compares the whole table, so the hooks, the state rule and the indentation are pinned as well.
// The block rule names "in" and en0, so it is missing from the out chain, and traffic on other
// interfaces falls through to accept.
TEST(PfFilterTest, TheProductsAnchorBlocksTheCorePortsOnTheUpstreamLinkOnly) {
  auto table = NftTable("simmac_pf/com.apple/velkor",
                        {"block in quick on en0 proto { tcp udp } from any to any port { 7890 1053 9090 }",
                         "pass in all", "pass out all"});
  // Stops here on nullopt, since the next check dereferences the table.
  ASSERT_TRUE(table);
  EXPECT_EQ(*table,
            "table inet simmac_pf/com.apple/velkor {\n"
            "  chain in {\n"
            "    type filter hook prerouting priority filter; policy accept;\n"
            "    ct state established,related accept\n"
            "    iifname \"en0\" meta l4proto { tcp, udp } th dport { 7890, 1053, 9090 } drop\n"
            "    accept\n"
            "  }\n"
            "  chain out {\n"
            "    type filter hook postrouting priority filter; policy accept;\n"
            "    ct state established,related accept\n"
            "    accept\n"
            "  }\n"
            "}\n");
}

// Each rule is tried alone and both chains are checked, so a rule that leaks into the wrong
// direction fails too.
TEST(PfFilterTest, EachRuleFormTranslatesOrNothingIs) {
  struct Case {
    std::string rule, in, out;
  };
  const std::string no = "untranslated";
  // A rule without a direction lands in both chains, as iifname in one and oifname in the other.
  // For {53, 53} the comma is dropped, the repeat is skipped, and a single value prints without
  // braces: th dport 53. Among the refused, a port without a protocol, an empty list, 65536 and -1
  // fail their value checks, while "keep state" fails because words are left over after the port.
  for (const Case& c : std::vector<Case>{
           {"pass in all", "accept\n", ""},
           {"block drop out on en1 inet6 proto tcp from any to any port 22", "",
            "oifname \"en1\" meta nfproto ipv6 meta l4proto tcp th dport 22 drop\n"},
           {"block on en0 all", "iifname \"en0\" drop\n", "oifname \"en0\" drop\n"},
           {"block in quick inet proto {tcp,udp} from any to any port {53, 53}",
            "meta nfproto ipv4 meta l4proto { tcp, udp } th dport 53 drop\n", ""},
           {"pass in quick on bridge100 proto udp from any to any",
            "iifname \"bridge100\" meta l4proto udp accept\n", ""},
           // Forms whose meaning is more than netfilter is told here: the anchor enforces nothing.
           {"block return in on en0 proto tcp from any to any port 22", no, no},
           {"block in from any to any port 22", no, no},
           {"block in proto icmp all", no, no},
           {"block in on ! en0 all", no, no},
           {"pass in on en0 from 10.0.0.0/8 to any", no, no},
           {"pass in on en0 proto tcp from any to any port 22 keep state", no, no},
           {"block in proto tcp from any to any port { }", no, no},
           {"block in proto tcp from any to any port 65536", no, no},
           {"block in proto tcp from any to any port -1", no, no},
           {"block in log all", no, no},
           {"anchor \"sub\" all", no, no},
           {"match in all scrub (no-df)", no, no},
       }) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(Chain({c.rule}, "in"), c.in);
    EXPECT_EQ(Chain({c.rule}, "out"), c.out);
  }
  // One rule without a translation leaves the whole anchor unenforced.
  EXPECT_EQ(Chain({"block in quick on en0 proto tcp from any to any port 22", "pass in on en0 from 10.0.0.1 to any"},
                  "in"),
            no);
}

// pf follows the first quick rule that matches, else the last rule that matches; netfilter the first.
TEST(PfFilterTest, QuickRulesComeFirstAndTheLastOtherRuleWins) {
  // The two quick rules keep their order and move to the front; the other three are reversed,
  // giving udp, en7, then block all. A UDP packet is thus accepted, as in pf, where its rule is
  // the last to match. In the written order, "block in all" would come first and drop everything.
  EXPECT_EQ(Chain({"block in all", "block in quick on en0 proto tcp from any to any port 22", "pass in on en7 all",
                   "pass in quick proto tcp from any to any port 80", "pass in proto udp from any to any"},
                  "in"),
            "iifname \"en0\" meta l4proto tcp th dport 22 drop\n"
            "meta l4proto tcp th dport 80 accept\n"
            "meta l4proto udp accept\n"
            "iifname \"en7\" accept\n"
            "drop\n");
}

TEST(PfFilterTest, OnlyAnEnabledPfsEvaluatedAnchorsAreWanted) {
  // Every anchor also carries a nat rule, so the test shows that nat neither produces a table nor
  // spoils one.
  auto anchor = [](std::vector<std::string> rules) {
    return Json{{"rules", rules}, {"nat", Json::array({"nat on en0 from 192.168.50.0/24 to any -> (en0)"})}};
  };
  const std::string block = "block in quick on en0 proto tcp from any to any port 22";
  // One anchor qualifies. The others each miss one condition: "com.apple" has no child part, the
  // "sub" anchor is a level too deep, one lies outside the prefix, one has no filter rules, one
  // has a space in its name, and the last holds a rule that does not translate.
  Json pf = {{"enabled", true},
             {"anchors",
              {{"com.apple", anchor({block})},
               {"com.apple/velkor", anchor({block, "pass in all"})},
               {"com.apple/250.ApplicationFirewall", anchor({})},
               {"com.apple/velkor/sub", anchor({block})},
               {"velkor", anchor({block})},
               {"com.apple/odd name", anchor({block})},
               {"com.apple/unknown", anchor({block, "pass in on en0 from 10.0.0.1 to any"})}}}};
  auto wanted = WantedNftTables(pf);
  // An assertion, because begin() of an empty map must not be dereferenced below.
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted.begin()->first, "simmac_pf/com.apple/velkor");
  EXPECT_EQ(wanted.begin()->second, *NftTable("simmac_pf/com.apple/velkor", {block, "pass in all"}));

  // The anchors stay in place, so the switch alone must empty the result.
  pf["enabled"] = false;
  EXPECT_TRUE(WantedNftTables(pf).empty());
}

}  // namespace
}  // namespace nimbrel::simmac
