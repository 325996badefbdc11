/*
 * Exercises the device policy code from raw JSON to the set that is active on a LAN: decoding,
 * validation, template inheritance, address checks and creation of the policy file. The validation
 * tests start from BaseSet, a valid set, and apply one small edit, so the outcome can be traced to
 * that edit. Failures are mostly compared as whole message texts, which makes the wording and the
 * order of the checks part of what is pinned down. The tables keep a name per case, printed on
 * failure, since the failing line alone would not tell which entry broke.
 */
#include "internal/device/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/test_util.h"

namespace nimbrel::device {
namespace {

using testutil::TempDir;
using base::Status;

// Builds the rule form that names a fixed action and leaves Policies empty. A rule carrying both
// is refused, so the policies form in BaseSet is built by hand instead.
Rule ActionRule(std::string id, std::vector<std::string> domains, std::string action) {
  Rule r;
  r.ID = std::move(id);
  r.Match.Domains = std::move(domains);
  r.Action = std::move(action);
  return r;
}

// A small valid set every case below breaks in one place.
PolicySet BaseSet() {
  // Type stays at its default here. The inline cases depend on that: clearing Payload alone yields
  // the message about the inline type.
  PolicySet s;
  RuleSet streams;
  streams.ID = "streams";
  streams.Behavior = "domain";
  streams.Payload = {"video.test"};
  s.RuleSets = List<RuleSet>({streams});

  // No profile refers to this template at first, so a case has to set Template to "tpl" to bring
  // its rule t1 and its default T1 into play. T1 differs from P1 and P2 so that a test can tell
  // which list won.
  Template tpl;
  tpl.ID = "tpl";
  tpl.DefaultPolicies = List<std::string>({"T1"});
  tpl.RuleSets = {"streams"};
  tpl.Rules = {ActionRule("t1", {"x.test"}, "DIRECT")};
  s.Templates = List<Template>({tpl});

  // The profile carries its own defaults, which it needs while it names no template. Its rule uses
  // policies without an action, and exactly one match field, so that a case can add a second one
  // and know the product.
  Profile kids;
  kids.ID = "kids";
  kids.DefaultPolicies = {"P1", "P2"};
  Rule r1;
  r1.ID = "r1";
  r1.Match.Domains = {"y.test"};
  r1.Policies = {"A", "B"};
  kids.Rules = {r1};
  s.Profiles = List<Profile>({kids});

  ManagedDevice tv;
  tv.ID = "tv";
  tv.MAC = "aa:bb:cc:dd:ee:01";
  tv.IPv4 = "192.168.50.10";
  tv.Profile = "kids";
  s.Devices = List<ManagedDevice>({tv});
  return s;
}

// Guards the tables below: if the base itself were refused, each failing case would report the
// wrong cause.
TEST(ValidatePolicySet, BaseSetIsValid) { EXPECT_TRUE(ValidatePolicySet(BaseSet())); }

// Each case damages the valid set and expects the exact message. Where a case holds two faults,
// the expected text also fixes which check comes first.
TEST(ValidatePolicySet, EveryMessage) {
  struct Case {
    const char* name;
    std::function<void(PolicySet&)> edit;
    std::string want;
  };
  // These helpers return references into the set they are given, so an edit through them changes
  // the set under test and not a copy.
  auto rule = [](PolicySet& s) -> Rule& { return s.Profiles[0].Rules[0]; };
  auto rs = [](PolicySet& s) -> RuleSet& { return s.RuleSets[0]; };
  auto dev = [](PolicySet& s) -> ManagedDevice& { return s.Devices[0]; };
  // Copies the first device and changes id, MAC and IPv4, so that only the field a case then
  // overwrites collides. The returned reference points at the last element and holds only until
  // the list grows again.
  auto second_device = [](PolicySet& s) -> ManagedDevice& {
    ManagedDevice d = s.Devices[0];
    d.ID = "pc";
    d.MAC = "aa:bb:cc:dd:ee:02";
    d.IPv4 = "192.168.50.11";
    s.Devices.push_back(d);
    return s.Devices.back();
  };
  // Shared tail of the id messages. Rule ids add a further clause to it, because "default" is
  // reserved there.
  const std::string letters = "must contain only letters, numbers, underscores, or hyphens";
  const std::vector<Case> cases = {
      // profiles
      {"profile id", [](PolicySet& s) { s.Profiles[0].ID = "kids 1"; }, "profile id \"kids 1\" " + letters},
      {"profile dup", [](PolicySet& s) { s.Profiles.push_back(s.Profiles[0]); }, "duplicate profile id \"kids\""},
      // templates
      {"template id", [](PolicySet& s) { s.Templates[0].ID = "t/1"; }, "template id \"t/1\" " + letters},
      {"template dup", [](PolicySet& s) { s.Templates.push_back(s.Templates[0]); }, "duplicate template id \"tpl\""},
      {"template default invalid", [](PolicySet& s) { s.Templates[0].DefaultPolicies.push_back(" T2"); },
       "template tpl default_policies contains invalid policy \" T2\""},
      {"template default dup", [](PolicySet& s) { s.Templates[0].DefaultPolicies.push_back("T1"); },
       "template tpl default_policies contains duplicate policy \"T1\""},
      {"template unsupported", [](PolicySet& s) { s.Templates[0].OnUnsupported = "drop"; },
       "template tpl on_unsupported must be reject or fallthrough"},
      // rule sets
      {"rule set id", [&](PolicySet& s) { rs(s).ID = ""; }, "rule set id \"\" " + letters},
      {"rule set dup", [](PolicySet& s) { s.RuleSets.push_back(s.RuleSets[0]); }, "duplicate rule set id \"streams\""},
      {"http url",
       [&](PolicySet& s) {
         // The payload has to go, since an http rule set may not have one. That leaves the ftp
         // scheme as the only fault.
         rs(s).Type = "http";
         rs(s).Payload.clear();
         rs(s).URL = "ftp://lists.test/a";
       },
       "rule set \"streams\" http type requires an http or https url"},
      {"http host",
       [&](PolicySet& s) {
         // Here the scheme is right but the host between the slashes is empty, which gets the same
         // message as a wrong scheme.
         rs(s).Type = "http";
         rs(s).Payload.clear();
         rs(s).URL = "https:///a";
       },
       "rule set \"streams\" http type requires an http or https url"},
      {"http payload",
       [&](PolicySet& s) {
         // The payload from BaseSet stays in place on purpose, and the url is valid, so the
         // payload is what gets refused.
         rs(s).Type = "http";
         rs(s).URL = "https://lists.test/a";
       },
       "rule set \"streams\" http type must not set payload"},
      {"inline payload", [&](PolicySet& s) { rs(s).Payload.clear(); }, "rule set \"streams\" inline type requires payload"},
      {"inline url", [&](PolicySet& s) { rs(s).URL = "https://lists.test/a"; },
       "rule set \"streams\" inline type must not set url"},
      {"type", [&](PolicySet& s) { rs(s).Type = "file"; }, "rule set \"streams\" type must be inline or http"},
      {"behavior", [&](PolicySet& s) { rs(s).Behavior = "regex"; },
       "rule set \"streams\" behavior must be domain, ipcidr, or classical"},
      {"format",
       [&](PolicySet& s) {
         // The rest of the http rule set is valid, so the unknown format is the first thing to
         // fail.
         rs(s).Type = "http";
         rs(s).Payload.clear();
         rs(s).URL = "https://lists.test/a";
         rs(s).Format = "json";
       },
       "rule set \"streams\" format must be yaml, text, or mrs"},
      {"mrs classical",
       [&](PolicySet& s) {
         // The blanks and capitals must be folded before comparing. Otherwise " HTTP " would fail
         // as an unknown type, or "MRS" as an unknown format, and the clash between mrs and
         // classical would not be reached.
         rs(s).Type = " HTTP ";
         rs(s).Payload.clear();
         rs(s).URL = "https://lists.test/a";
         rs(s).Format = "MRS";
         rs(s).Behavior = "classical";
       },
       "rule set \"streams\" mrs format supports domain or ipcidr behavior only"},
      {"interval", [&](PolicySet& s) { rs(s).Interval = -1; }, "rule set \"streams\" interval must not be negative"},
      // templates, second pass
      {"template rule set", [](PolicySet& s) { s.Templates[0].RuleSets.push_back("nope"); },
       "template \"tpl\" references unknown rule set \"nope\""},
      {"template rule", [](PolicySet& s) { s.Templates[0].Rules[0].Match.Domains = {"a b"}; },
       "profile \"template tpl\" rule \"t1\": domain \"a b\" must be a domain suffix without whitespace, commas, "
       "scheme, or path"},
      // profiles, second pass
      {"profile template", [](PolicySet& s) { s.Profiles[0].Template = "nope"; },
       "profile \"kids\" references unknown template \"nope\""},
      {"profile default invalid", [](PolicySet& s) { s.Profiles[0].DefaultPolicies.push_back("a,b"); },
       "profile kids default_policies contains invalid policy \"a,b\""},
      {"profile default dup", [](PolicySet& s) { s.Profiles[0].DefaultPolicies.push_back("P1"); },
       "profile kids default_policies contains duplicate policy \"P1\""},
      {"profile unsupported", [](PolicySet& s) { s.Profiles[0].OnUnsupported = "Reject"; },
       "profile kids on_unsupported must be reject or fallthrough"},
      {"profile defaults", [](PolicySet& s) { s.Profiles[0].DefaultPolicies.clear(); },
       "profile \"kids\" requires default_policies or a template with default_policies"},
      // rules
      {"rule id default", [&](PolicySet& s) { rule(s).ID = "default"; },
       "profile \"kids\" rule id \"default\" " + letters + " and must not be default"},
      {"rule id chars", [&](PolicySet& s) { rule(s).ID = "r.1"; },
       "profile \"kids\" rule id \"r.1\" " + letters + " and must not be default"},
      {"rule dup", [](PolicySet& s) { s.Profiles[0].Rules.push_back(s.Profiles[0].Rules[0]); },
       "profile \"kids\" has duplicate rule id \"r1\""},
      {"rule dup with template",
       [](PolicySet& s) {
         // The id t1 is unique within the profile itself and clashes only with the rule inherited
         // from tpl, so the duplicate check has to cover the combined rules.
         s.Profiles[0].Template = "tpl";
         s.Profiles[0].Rules[0].ID = "t1";
       },
       "profile \"kids\" has duplicate rule id \"t1\""},
      {"match template combined", [&](PolicySet& s) { rule(s).Match.Template = "tpl"; },
       "profile \"kids\" rule \"r1\": template cannot be combined with domains, ip_cidrs, protocols, ports, or "
       "rule_sets"},
      {"match template unknown",
       [&](PolicySet& s) {
         // The match is reset first. With the domain y.test still in it, the complaint would be
         // that template cannot be combined with other fields.
         rule(s).Match = RuleMatch{};
         rule(s).Match.Template = "nope";
       },
       "profile \"kids\" rule \"r1\": template references unknown template \"nope\""},
      {"match template without sets",
       [&](PolicySet& s) {
         // The template exists and still has a rule, but a match through a template uses its rule
         // sets, so an empty list leaves nothing to match on.
         s.Templates[0].RuleSets.clear();
         rule(s).Match = RuleMatch{};
         rule(s).Match.Template = "tpl";
       },
       "profile \"kids\" rule \"r1\": template \"tpl\" does not contain rule sets"},
      {"match empty", [&](PolicySet& s) { rule(s).Match = RuleMatch{}; },
       "profile \"kids\" rule \"r1\": match must include domains, ip_cidrs, protocols, ports, rule_sets, or template"},
      {"domain", [&](PolicySet& s) { rule(s).Match.Domains = {"https://x.test"}; },
       "profile \"kids\" rule \"r1\": domain \"https://x.test\" must be a domain suffix without whitespace, commas, "
       "scheme, or path"},
      {"ip_cidr", [&](PolicySet& s) { rule(s).Match.IPCIDRs = {"10.0.0.0/33"}; },
       "profile \"kids\" rule \"r1\": ip_cidr \"10.0.0.0/33\" is invalid"},
      {"protocol", [&](PolicySet& s) { rule(s).Match.Protocols = {"icmp"}; },
       "profile \"kids\" rule \"r1\": protocol \"icmp\" must be tcp or udp"},
      {"port", [&](PolicySet& s) { rule(s).Match.Ports = {"80-79"}; },
       "profile \"kids\" rule \"r1\": port \"80-79\" must be a port number or inclusive range"},
      {"rule_sets", [&](PolicySet& s) { rule(s).Match.RuleSets = {"nope"}; },
       "profile \"kids\" rule \"r1\": rule_sets references unknown rule set \"nope\""},
      {"combinations",
       [&](PolicySet& s) {
         // 16 domains times 17 ports make 272 combinations, just over 256. The match lists left
         // empty do not pull the product down to zero, and repeated entries count each time.
         rule(s).Match.Domains.assign(16, "a.test");
         rule(s).Match.Ports.assign(17, "80");
       },
       "profile \"kids\" rule \"r1\": match expands to more than 256 mihomo rules; split the rule or use a rule set"},
      {"rule unsupported", [&](PolicySet& s) { rule(s).OnUnsupported = "skip"; },
       "profile kids rule r1 on_unsupported must be reject or fallthrough"},
      {"action and policies", [&](PolicySet& s) { rule(s).Action = "DIRECT"; },
       "profile \"kids\" rule \"r1\" cannot set action when policies creates a selector group"},
      {"policies dup", [&](PolicySet& s) { rule(s).Policies.push_back("A"); },
       "profile kids rule r1 policies contains duplicate policy \"A\""},
      {"action or policies", [&](PolicySet& s) { rule(s).Policies.clear(); },
       "profile \"kids\" rule \"r1\" requires action or policies"},
      {"action invalid",
       [&](PolicySet& s) {
         // With the policies gone the action stands alone. A trailing newline makes it invalid,
         // and an invalid action is reported just like an absent one.
         rule(s).Policies.clear();
         rule(s).Action = "DIRECT\n";
       },
       "profile \"kids\" rule \"r1\" requires action or policies"},
      // devices
      {"device id", [&](PolicySet& s) { dev(s).ID = "t v"; }, "device id \"t v\" " + letters},
      {"device name space", [&](PolicySet& s) { dev(s).Name = "TV "; },
       "device \"tv\" name: must not start or end with whitespace"},
      {"device name ideographic space", [&](PolicySet& s) { dev(s).Name = "TV\xE3\x80\x80"; },
       "device \"tv\" name: must not start or end with whitespace"},
      {"device name long", [&](PolicySet& s) { dev(s).Name = std::string(81, 'x'); },
       "device \"tv\" name: must be at most 80 characters"},
      {"device name control", [&](PolicySet& s) { dev(s).Name = "TV\x01" "1"; },
       "device \"tv\" name: must not contain control characters"},
      {"device name C1 control", [&](PolicySet& s) { dev(s).Name = "TV\xC2\x85" "1"; },
       "device \"tv\" name: must not contain control characters"},
      {"device dup", [](PolicySet& s) { s.Devices.push_back(s.Devices[0]); }, "duplicate device id \"tv\""},
      {"device mac", [&](PolicySet& s) { dev(s).MAC = " aa:bb:cc:dd:ee:01"; },
       "device \"tv\" mac: must be an IEEE 802 6-byte MAC address"},
      {"device mac dup", [&](PolicySet& s) { second_device(s).MAC = "AA-BB-CC-DD-EE-01"; },
       "duplicate device mac \"aa:bb:cc:dd:ee:01\""},
      {"device ipv4", [&](PolicySet& s) { dev(s).IPv4 = "192.168.050.10"; },
       "device \"tv\" ipv4 must be a valid IPv4 address"},
      {"device ipv4 v6", [&](PolicySet& s) { dev(s).IPv4 = "fe80::1"; }, "device \"tv\" ipv4 must be a valid IPv4 address"},
      {"device ipv4 dup", [&](PolicySet& s) { second_device(s).IPv4 = "::ffff:192.168.50.10"; },
       "duplicate device ipv4 \"192.168.50.10\""},
      {"device profile", [&](PolicySet& s) { dev(s).Profile = "Kids"; },
       "device \"tv\" references unknown profile \"Kids\""},
      {"device egress", [&](PolicySet& s) { dev(s).EgressMode = "global"; },
       "device \"tv\" egress_mode must be \"inherit_global\" or \"dedicated\""},
      {"device gateway", [&](PolicySet& s) { dev(s).GatewayTarget = "router"; },
       "device \"tv\" gateway_target must be \"nimbrel\" or \"upstream_router\""},
      {"device upstream mac",
       [&](PolicySet& s) {
         // A MAC of blanks counts as no MAC at all, so the message is about the gateway target and
         // not about the MAC format.
         dev(s).GatewayTarget = "upstream_router";
         dev(s).MAC = "  ";
       },
       "device \"tv\" gateway_target \"upstream_router\" requires a MAC address"},
      // order: profiles are checked before devices, templates before profiles
      {"profiles before devices",
       [](PolicySet& s) {
         // Both the device id and the profile list are wrong here. Only the profile is reported,
         // because validation stops at the first fault.
         s.Devices[0].ID = "bad id";
         s.Profiles.push_back(s.Profiles[0]);
       },
       "duplicate profile id \"kids\""},
      {"upstream check last",
       [&](PolicySet& s) {
         // The missing MAC and the egress mode are both wrong, and the egress mode has to be named
         // first.
         dev(s).GatewayTarget = "upstream_router";
         dev(s).MAC = "";
         dev(s).EgressMode = "x";
       },
       "device \"tv\" egress_mode must be \"inherit_global\" or \"dedicated\""},
  };
  // Each case gets a fresh set, so no edit carries over into the next one.
  for (const Case& c : cases) {
    PolicySet s = BaseSet();
    c.edit(s);
    Status st = ValidatePolicySet(s);
    // An assertion that ends the test is needed here, because the next line reads the error and a
    // passing status has none to read.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
}

// Counterpart of the message table: inputs close to a refused one that must pass. "Default" is
// allowed as a rule id because only the lower-case word is reserved.
TEST(ValidatePolicySet, AcceptedForms) {
  struct Case {
    const char* name;
    std::function<void(PolicySet&)> edit;
  };
  const std::vector<Case> cases = {
      {"rule id Default", [](PolicySet& s) { s.Profiles[0].Rules[0].ID = "Default"; }},
      {"256 combinations",
       [](PolicySet& s) {
         // 16 times 16 is exactly 256, the largest product that passes. One more port would give
         // the 272 that is refused above.
         s.Profiles[0].Rules[0].Match.Domains.assign(16, "a.test");
         s.Profiles[0].Rules[0].Match.Ports.assign(16, "80");
       }},
      {"http rule set with blanks",
       [](PolicySet& s) {
         // Type, scheme and format are accepted in capitals, and the url may carry a port, a query
         // and a fragment.
         RuleSet& r = s.RuleSets[0];
         r.Type = " HTTP ";
         r.Payload.clear();
         r.URL = "HTTPS://lists.test:8443/a?b#c";
         r.Format = "MRS";
       }},
      {"no mac, ip-only", [](PolicySet& s) { s.Devices[0].MAC = ""; }},
      {"mac dot form", [](PolicySet& s) { s.Devices[0].MAC = "AABB.CCDD.EE01"; }},
      {"mapped ipv4", [](PolicySet& s) { s.Devices[0].IPv4 = "::ffff:192.168.50.10"; }},
      {"name 80 runes", [](PolicySet& s) { s.Devices[0].Name = std::string(79, 'x') + "\xC3\xA9"; }},
      {"ports", [](PolicySet& s) { s.Profiles[0].Rules[0].Match.Ports = {"443", "8000-8080", "65535"}; }},
      {"protocol case", [](PolicySet& s) { s.Profiles[0].Rules[0].Match.Protocols = {"TCP", "udp"}; }},
      {"ip_cidr host bits", [](PolicySet& s) { s.Profiles[0].Rules[0].Match.IPCIDRs = {"10.1.2.3/8", "fd00::1/64"}; }},
      {"template match",
       [](PolicySet& s) {
         // The template must be the only match field. It is usable since tpl lists the rule set
         // "streams".
         s.Profiles[0].Rules[0].Match = RuleMatch{};
         s.Profiles[0].Rules[0].Match.Template = "tpl";
       }},
      {"profile from template",
       [](PolicySet& s) {
         // With its own defaults removed the profile is valid only because tpl supplies T1. The
         // same edit without a template is refused in the table above.
         s.Profiles[0].Template = "tpl";
         s.Profiles[0].DefaultPolicies.clear();
       }},
  };
  for (const Case& c : cases) {
    PolicySet s = BaseSet();
    c.edit(s);
    Status st = ValidatePolicySet(s);
    // The streamed text is evaluated only when the expectation fails, so the error is not read
    // from a status that passed.
    EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
  }
}

TEST(ValidatePolicySet, CombinationCountDoesNotWrap) {
  // Four lists of 2^16 entries multiply to 2^64: counted naively in 64 bits that is 0 and would pass,
  // and the compiler would then try to build 2^64 rules.
  PolicySet s = BaseSet();
  // A reference into the set, so the lists filled below are the ones that get validated.
  RuleMatch& m = s.Profiles[0].Rules[0].Match;
  // Repeated valid entries are enough, as the count goes by list length. Each list has 65536
  // entries, far over 256 alone, so a check after each factor can stop at the first one.
  m.Domains.assign(65536, "a.test");
  m.IPCIDRs.assign(65536, "10.0.0.0/8");
  m.Protocols.assign(65536, "tcp");
  m.Ports.assign(65536, "80");
  Status st = ValidatePolicySet(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "profile \"kids\" rule \"r1\": match expands to more than 256 mihomo rules; split the rule or use a rule set");
}

// A match through a template counts the rule sets of that template, so the bound of 256 must hold
// for it as well as for lists written in the rule.
TEST(ValidatePolicySet, TemplateWithManyRuleSets) {
  PolicySet s = BaseSet();
  // Each copy gets its own id and is added to the set and to the template. Leaving out the first
  // would fail as an unknown rule set, and repeating the id as a duplicate. With "streams" the
  // template ends up with 301 rule sets.
  for (int i = 0; i < 300; ++i) {
    RuleSet r = s.RuleSets[0];
    r.ID = "s" + std::to_string(i);
    s.RuleSets.push_back(r);
    s.Templates[0].RuleSets.push_back(r.ID);
  }
  // The profile does not inherit from tpl here; only the match of its rule points there.
  s.Profiles[0].Rules[0].Match = RuleMatch{};
  s.Profiles[0].Rules[0].Match.Template = "tpl";
  EXPECT_EQ(ValidatePolicySet(s).error().Message(),
            "profile \"kids\" rule \"r1\": match expands to more than 256 mihomo rules; split the rule or use a rule set");
}

TEST(SmallChecks, PortsAndMACs) {
  // The limits are 1 and 65535. A range needs both ends in rising order, and blanks are not
  // trimmed, so " 80" is refused.
  for (const char* bad : {"", "0", "65536", "80-79", "1-2-3", "-5", "80-", "a", " 80"}) {
    EXPECT_FALSE(validPortRange(bad)) << bad;
  }
  // A range may start and end on the same port: "80-80" stands for one port.
  for (const char* good : {"443", "8000-8080", "1", "65535", "80-80"}) EXPECT_TRUE(validPortRange(good)) << good;

  // Three notations are accepted and come out as lower-case pairs joined by colons. Mixed
  // separators, a length other than six bytes, digits that are not hexadecimal and a run without
  // separators are refused.
  struct Mac {
    const char* in;
    const char* want;  // empty: refused
  } macs[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"}, {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff"},    {"aa:bb-cc:dd:ee:ff", ""},
      {"aa:bb:cc:dd:ee", ""},                     {"aa:bb:cc:dd:ee:ff:00:11", ""},
      {"gg:bb:cc:dd:ee:ff", ""},                  {"aabbccddeeff", ""},
  };
  for (const auto& m : macs) {
    auto got = normalizedMAC(m.in);
    // The first character decides: an empty want string has only its terminator, which marks an
    // input that must be refused.
    if (*m.want == '\0') {
      ASSERT_FALSE(got) << m.in;
      EXPECT_EQ(got.error().Message(), "must be an IEEE 802 6-byte MAC address");
    } else {
      ASSERT_TRUE(got) << m.in;
      EXPECT_EQ(*got, m.want);
    }
  }
}

// Resolves the same profile three times, with its own defaults, without them and with an unknown
// template, to separate what is inherited from what is overridden.
TEST(ResolveProfile, TemplateInheritance) {
  PolicySet s = BaseSet();
  // The map holds pointers into s.Templates, so that list must not grow while the map is in use.
  // In return, the later edit of OnUnsupported is seen without rebuilding the map.
  std::map<std::string, const Template*> templates{{"tpl", &s.Templates[0]}};
  // Works on a copy, so the profile inside the set keeps its values while Template and
  // DefaultPolicies are changed.
  Profile p = s.Profiles[0];
  p.Template = "tpl";
  auto own = resolveProfile(p, templates);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->DefaultPolicies, (std::vector<std::string>{"P1", "P2"})) << "own defaults win, no merging";
  // One rule comes from the template and one from the profile, t1 and then r1.
  ASSERT_EQ(own->Rules.size(), 2u);
  EXPECT_EQ(own->Rules[0].ID, "t1") << "template rules come first";
  // The resolved profile no longer names a template, since everything the template gave is already
  // merged in.
  EXPECT_TRUE(own->Template.empty());

  // With no defaults of its own the profile now has to take T1 from the template. OnUnsupported
  // was not set on the profile either, so the template's value applies.
  p.DefaultPolicies.clear();
  s.Templates[0].OnUnsupported = "fallthrough";
  auto inherited = resolveProfile(p, templates);
  EXPECT_EQ(inherited->DefaultPolicies, (std::vector<std::string>{"T1"}));
  EXPECT_EQ(inherited->OnUnsupported, "fallthrough");

  // An unknown name is an error here too, with the same text as in validation.
  p.Template = "nope";
  EXPECT_EQ(resolveProfile(p, templates).error().Message(), "profile \"kids\" references unknown template \"nope\"");
}

lan::Scope LAN() { return *lan::NewScope("192.168.50.1", 24); }

// Covers the checks that need to know the LAN and therefore cannot be part of ValidatePolicySet. A
// device outside the LAN is skipped by them, not refused.
TEST(ValidatePolicySetForLAN, Messages) {
  struct Case {
    const char* name;
    std::function<void(PolicySet&)> edit;
    std::vector<std::string> protect;
    // Decides whether a device without a MAC counts in the address checks. The two ip-only
    // broadcast cases differ in nothing but this flag.
    bool ip_only;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"protected invalid", [](PolicySet&) {}, {"10.0.0.300"}, false,
       "protected IPv4 \"10.0.0.300\" must be a valid IPv4 address"},
      {"protected outside LAN ignored", [](PolicySet& s) { s.Devices[0].IPv4 = "10.0.0.1"; }, {"10.0.0.1"}, false, ""},
      {"broadcast", [](PolicySet& s) { s.Devices[0].IPv4 = "192.168.50.255"; }, {}, false,
       "device \"tv\" ipv4 192.168.50.255 must not be the 192.168.50.0/24 network or broadcast address"},
      {"network", [](PolicySet& s) { s.Devices[0].IPv4 = "192.168.50.0"; }, {}, false,
       "device \"tv\" ipv4 192.168.50.0 must not be the 192.168.50.0/24 network or broadcast address"},
      {"gateway", [](PolicySet& s) { s.Devices[0].IPv4 = "192.168.50.1"; }, {}, false,
       "device \"tv\" ipv4 must differ from gateway.lan_ip"},
      {"protected", [](PolicySet&) {}, {"::ffff:192.168.50.10"}, false,
       "device \"tv\" ipv4 192.168.50.10 conflicts with a protected IPv4 address"},
      {"ip-only broadcast inactive",
       [](PolicySet& s) {
         // Without a MAC the device is known by its address alone. While such devices are
         // inactive, even the broadcast address passes.
         s.Devices[0].MAC = "";
         s.Devices[0].IPv4 = "192.168.50.255";
       },
       {}, false, ""},
      {"ip-only broadcast active",
       [](PolicySet& s) {
         // The same device as in the previous case, now refused because the flag makes it active.
         s.Devices[0].MAC = "";
         s.Devices[0].IPv4 = "192.168.50.255";
       },
       {}, true, "device \"tv\" ipv4 192.168.50.255 must not be the 192.168.50.0/24 network or broadcast address"},
      {"outside LAN is no error", [](PolicySet& s) { s.Devices[0].IPv4 = "10.0.0.255"; }, {}, true, ""},
      {"set errors first", [](PolicySet& s) { s.Devices[0].IPv4 = "x"; }, {"10.0.0.300"}, false,
       "device \"tv\" ipv4 must be a valid IPv4 address"},
  };
  for (const Case& c : cases) {
    PolicySet s = BaseSet();
    c.edit(s);
    // The set itself is checked first. In the last case both the device address and the protected
    // address are malformed, and the device is the one named.
    Status st = ValidatePolicySetForLAN(s, LAN(), c.protect, c.ip_only);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(ActivePolicySet, RestrictsToLAN) {
  PolicySet s = BaseSet();
  ManagedDevice out = s.Devices[0];
  out.ID = "far";
  out.MAC = "";
  out.IPv4 = "10.0.0.5";
  s.Devices.push_back(out);
  // The result lists device ids, not addresses.
  EXPECT_EQ(OutOfLANDevices(s, LAN()), (List<std::string>{"far"}));
  PolicySet active = ActivePolicySetForLAN(s, LAN());
  ASSERT_EQ(active.Devices.size(), 1u);
  EXPECT_EQ(active.Devices[0].ID, "tv");
  // Only devices are filtered; the profiles come through unchanged even if no remaining device
  // uses them.
  EXPECT_EQ(active.Profiles, s.Profiles);

  // Removes tv, so the one device left lies outside the LAN and the filter has nothing to keep.
  s.Devices.erase(s.Devices.begin());
  PolicySet none = ActivePolicySetForLAN(s, LAN());
  EXPECT_TRUE(none.Devices.empty());
  EXPECT_FALSE(none.Devices.IsNull()) << "an empty device list, not an absent one";
  // The opposite rule to the active set: with no device outside the LAN the list of ids is null
  // and not merely empty.
  EXPECT_TRUE(OutOfLANDevices(BaseSet(), LAN()).IsNull());
}

TEST(SmallChecks, UnicodeSpace) {
  // White space of more than one byte is removed at both ends along with the tab, while the blank
  // between the letters stays.
  EXPECT_EQ(trimSpace("\xE2\x80\x83 a b\t\xC2\xA0"), "a b");
  // A text of nothing but white space becomes empty, without leaving part of a multi-byte
  // character behind.
  EXPECT_EQ(trimSpace("\xE3\x80\x80"), "");
  EXPECT_EQ(trimSpace("a\xE2\x80"), "a\xE2\x80") << "a broken sequence is no space";
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"), "\xE2\x80\x8B") << "zero width space is not white space";
  EXPECT_TRUE(isBlank("\xE2\x80\xA8\n"));
  // A policy name ending in such a space is refused, not trimmed, just as " T2" is refused in the
  // message table.
  EXPECT_FALSE(validPolicy("Proxy\xE2\x80\x89"));
}

TEST(SmallChecks, NamesAndTargets) {
  // An empty target means the default, so callers can compare the effective value without a
  // special case for unset fields.
  EXPECT_EQ(EffectiveGatewayTarget(""), "nimbrel");
  EXPECT_EQ(EffectiveGatewayTarget("upstream_router"), "upstream_router");
  ManagedDevice d;
  d.ID = "tv";
  // Without a name the id is shown, so a device has something to display either way.
  EXPECT_EQ(DisplayName(d), "tv");
  d.Name = "Living room";
  EXPECT_EQ(DisplayName(d), "Living room");
  PolicySet s = BaseSet();
  // The base device leaves its target unset, which counts as the default. One device with
  // upstream_router is enough to turn the answer around.
  EXPECT_FALSE(UsesUpstreamRouter(s));
  s.Devices[0].GatewayTarget = "upstream_router";
  EXPECT_TRUE(UsesUpstreamRouter(s));
}

// A misspelt key must be an error and not be ignored, or a rule would lose part of its match
// without notice. The messages carry the path down to the element, such as
// profiles[0].rules[0].match.
TEST(DecodePolicySet, StrictDecoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: decodes
  };
  // The big interval is 2^64 - 1, which fits an unsigned 64-bit number but not int64, so it must
  // be refused instead of turning negative. Keys match in any letter case, and a null field is
  // accepted like an absent one. In "{} 5 x" the 5 is already a complete second document, so the
  // broken text after it does not matter.
  const std::vector<Case> cases = {
      {"unknown device key", R"({"devices":[{"id":"tv","colour":"red"}]})",
       "json: unknown field \"colour\" in devices[0]"},
      {"unknown top key", R"({"devices":[],"extra":1})", "json: unknown field \"extra\""},
      {"unknown nested key", R"({"profiles":[{"id":"p","rules":[{"id":"r","match":{"domain":["x"]}}]}]})",
       "json: unknown field \"domain\" in profiles[0].rules[0].match"},
      {"wrong kind", R"({"devices":[{"id":5}]})", "json: cannot unmarshal number 5 into devices[0].id of type string"},
      {"wrong list kind", R"({"rule_sets":{}})", "json: cannot unmarshal object into rule_sets of type list"},
      {"interval float", R"({"rule_sets":[{"id":"a","interval":1.5}]})",
       "json: cannot unmarshal number 1.5 into rule_sets[0].interval of type int64"},
      {"interval too big", R"({"rule_sets":[{"id":"a","interval":18446744073709551615}]})",
       "json: cannot unmarshal number 18446744073709551615 into rule_sets[0].interval of type int64"},
      {"top level array", "[]", "json: cannot unmarshal array into a value of type object"},
      {"two documents", "{} {}", "expected one JSON document"},
      {"two documents, second broken after", "{} 5 x", "expected one JSON document"},
      {"trailing white space", "{}\n\t \n", ""},
      {"keys in any case", R"({"DEVICES":[],"Rule_Sets":null})", ""},
      {"null fields", R"({"devices":[{"id":null,"name":null}],"templates":null})", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodePolicySet(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  // Only the failure is checked, since the wording comes from the JSON parser. Empty and blank
  // texts belong here as well: they hold no document at all.
  for (const char* broken : {"{", "{} x", "{} {", "", "  "}) {
    EXPECT_FALSE(DecodePolicySet(broken)) << broken;
  }
  auto trailing = DecodePolicySet("{} x");
  EXPECT_NE(trailing.error().Message(), "expected one JSON document") << "trailing garbage gets the parser's text";
}

// A reader that recursed once per level without a limit could exhaust the stack on such input and
// end the process instead of returning an error.
TEST(DecodePolicySet, DeepNestingIsAnErrorNotACrash) {
  // The brackets are balanced, so the text is well formed and its depth is the unusual part.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  // The nesting is tried under a known key, under an unknown key, in a string field and at the top
  // level, as each can take a different way through the decoder.
  for (const std::string& text : {R"({"devices":)" + deep + "}", R"({"extra":)" + deep + "}",
                                  R"({"devices":[{"id":)" + deep + "}]}", deep}) {
    EXPECT_FALSE(DecodePolicySet(text));
  }
}

// An empty list and a null one must stay apart through decoding and writing. A null value and a
// missing key both give a null list.
TEST(DecodePolicySet, AbsentAndEmptyListsDiffer) {
  auto got = DecodePolicySet(R"({"devices":[],"Profiles":null})");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Devices.IsNull());
  EXPECT_TRUE(got->Profiles.IsNull());
  EXPECT_TRUE(got->RuleSets.IsNull());
  // The canonical form writes all four keys in alphabetical order and in lower case, whatever the
  // input used, and keeps [] apart from null.
  EXPECT_EQ(CanonicalJSON(*got), R"({"devices":[],"profiles":null,"rule_sets":null,"templates":null})");
}

TEST(LoadPolicySet, FileHandling) {
  TempDir dir;
  // A blank path means that no policy is configured, which gives an empty set and no error.
  auto blank = LoadPolicySet("  ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, PolicySet{});

  auto missing = LoadPolicySet(dir.path + "/none.json");
  ASSERT_FALSE(missing);
  // The error comes through without the decode prefix and still counts as "not exist", so a caller
  // can tell a missing file from a broken one.
  EXPECT_EQ(missing.error().Message(), "open " + dir.path + "/none.json: no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  std::string path = dir.path + "/p.json";
  // Decoding errors get a prefix that names the file's role, while the text after it is the same
  // as from DecodePolicySet.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"devices":[{"id":"tv","extra":true}]})", 0644));
  EXPECT_EQ(LoadPolicySet(path).error().Message(), "decode device policy file: json: unknown field \"extra\" in devices[0]");

  ASSERT_TRUE(base::WriteFileAtomic(path, "{}{}", 0644));
  EXPECT_EQ(LoadPolicySet(path).error().Message(), "decode device policy file: expected one JSON document");

  // This text decodes without trouble but the profile has neither defaults nor a template, so the
  // failure comes from validation.
  ASSERT_TRUE(base::WriteFileAtomic(path, R"({"profiles":[{"id":"p"}]})", 0644));
  EXPECT_EQ(LoadPolicySet(path).error().Message(),
            "profile \"p\" requires default_policies or a template with default_policies")
      << "validation errors come without prefix";
}

// A policy up to the bound loads; one byte more is refused by name before it is read, so a huge
// device id costs neither memory nor output.
TEST(LoadPolicySet, SizeBound) {
  TempDir dir;
  std::string path = dir.path + "/device-policy.json";
  std::string doc = R"({"devices":[],"profiles":[],"templates":[],"rule_sets":[]})";
  // Blanks after the document are legal JSON, so padding reaches the exact size without changing
  // the content.
  std::string atBound = doc + std::string(kMaxPolicySetBytes - doc.size(), ' ');
  ASSERT_TRUE(base::WriteFileAtomic(path, atBound, 0644));
  EXPECT_TRUE(LoadPolicySet(path));

  // One blank more changes nothing but the size, so the refusal can only come from the bound.
  ASSERT_TRUE(base::WriteFileAtomic(path, atBound + " ", 0644));
  auto over = LoadPolicySet(path);
  ASSERT_FALSE(over);
  // The bound in the message is 10 * 1024 * 1024 bytes.
  EXPECT_EQ(over.error().Message(), "device policy file " + path + " is larger than 10485760 bytes");
}

TEST(CreateEmptyPolicyFile, CreatesOnceNeverOverwrites) {
  TempDir dir;
  // Neither a nor a/b exists yet, so the call has to create the directories too.
  std::string path = dir.path + "/a/b/device-policy.json";
  auto created = CreateEmptyPolicyFile(path);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(*created);
  std::string text = *base::ReadFile(path);
  // The file is meant to be edited by hand, so the indented layout and the final newline are
  // compared byte for byte.
  EXPECT_EQ(text, "{\n  \"devices\": [],\n  \"profiles\": [],\n  \"templates\": [],\n  \"rule_sets\": []\n}\n");
  EXPECT_EQ(text.size(), 76u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The owner may write and the group may read the file; others
  // get nothing, and the same goes for the new directory.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((dir.path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The created file must itself be a valid policy, with lists that are empty and not null.
  auto loaded = LoadPolicySet(path);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->Devices.IsNull());

  // The content differs from the default text, so an overwrite would show up below.
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"devices\":null}", 0600));
  auto again = CreateEmptyPolicyFile(path);
  ASSERT_TRUE(again);
  // False tells that a file was already there and was left alone; it is not an error.
  EXPECT_FALSE(*again);
  EXPECT_EQ(*base::ReadFile(path), "{\"devices\":null}");

  std::string folder = dir.path + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(CreateEmptyPolicyFile(folder).error().Message(), "device policy must be a regular file: " + folder);
  // The link points to a regular file and is refused all the same, so the check must look at the
  // link itself and not at its target.
  std::string link = dir.path + "/a/b/link.json";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(CreateEmptyPolicyFile(link).error().Message(), "device policy must be a regular file: " + link);

  // Searching from position 0 backwards matches the prefix only at the start of a name. By now
  // this directory has seen a creation, a repeat and a refusal, none of which may leave a
  // temporary behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/a/b")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".device-policy-", 0), std::string::npos)
        << "temporary left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace nimbrel::device
