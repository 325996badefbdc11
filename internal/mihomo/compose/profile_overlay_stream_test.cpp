// Composing while reading must give what composing the whole tree gives: the same text, inspection
// and digest, or the same error. Every profile the repository and the shared corpus hold, and a table
// of profiles built to hit the cases where reading an item at a time could go wrong, is composed both
// ways under several overlays.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/mihomo/compose/testutil_test.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;

ProfileOverlayDocument Overlay(std::string_view yaml) { return MustParseOverlay(yaml); }

// Overlays that touch what a profile of the table below holds (proxy "a", groups "G" and "H",
// provider "p", rule provider "r"), and ones that only add.
std::vector<std::pair<std::string, ProfileOverlayDocument>> Overlays() {
  // "add-only" has to stay first and keep its name: the alias bomb test takes element 0, and the
  // table test holds only this name to the streams flag. A profile that lacks a name used by
  // "touch-names" is still useful, because both ways must then report the same error.
  // "patch-added" patches a group that the same overlay adds, so the patch has to find entries
  // that are not in the source.
  return {
      {"add-only", Overlay(R"(schema-version: 1
enabled: true
rules: {prepend: ["DOMAIN,intranet.example,DIRECT"], append-before-match: ["GEOIP,CN,DIRECT"]}
proxies: {add: [{name: extra, type: direct}]}
proxy-groups: {add: [{name: extra-group, type: select, proxies: [extra, DIRECT]}]}
dns: {merge: {nameserver-policy: {"+.corp": [10.0.0.1]}}, append: {fallback: [9.9.9.9]}}
)")},
      {"touch-names", Overlay(R"(schema-version: 1
enabled: true
rules: {prepend: ["DOMAIN,x.example,G"]}
proxies: {replace: [{name: a, type: direct}]}
proxy-groups: {replace: [{name: H, type: select, proxies: [DIRECT]}], patch: [{name: G, append-proxies: [DIRECT]}]}
proxy-providers: {add: {p2: {type: file, path: ./p2.yaml}}, replace: {p: {type: file, path: ./p.yaml}}}
rule-providers: {add: {r2: {type: file, behavior: domain, path: ./r2.yaml}}}
)")},
      {"patch-added", Overlay(R"(schema-version: 1
enabled: true
proxy-groups: {add: [{name: N, type: select, proxies: [DIRECT]}], patch: [{name: N, append-proxies: [REJECT]}]}
)")},
      {"dns-only", Overlay("schema-version: 1\nenabled: true\ndns: {merge: {respect-rules: true}}\n")},
      {"off", Overlay("schema-version: 1\nenabled: false\n")},
  };
}

// Everything a caller can observe is flattened into one string, so a single comparison covers
// text, digest, name lists, warnings and rule counts, and a failure prints both sides in full.
// Errors are compared by message alone.
std::string Describe(const base::Result<ProfileOverlayComposition>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  const ImportedProfileInspection& in = r->Inspection;
  std::string out = r->ProfileYAML + "\n--- digest " + r->Digest;
  // The lists are passed by pointer so that the pairs share one type and no list is copied.
  for (const auto& [label, list] : {std::pair{"proxies", &in.Proxies}, std::pair{"providers", &in.ProxyProviders},
                                    std::pair{"groups", &in.ProxyGroups}, std::pair{"rule providers", &in.RuleProviders},
                                    std::pair{"warnings", &in.Warnings}}) {
    out += fmt::format("\n--- {}:", label);
    // Brackets keep the item borders visible: one name "x y" gives [x y], while two names give [x]
    // [y]. Items are printed in order, so a different order counts as a difference.
    for (const auto& s : *list) out += " [" + s + "]";
  }
  out += fmt::format("\n--- rules {} terminal {}", in.RuleCount, in.TerminalMatch);
  return out;
}

// Composes both ways and compares; returns whether composing while reading gave the answer itself.
bool ExpectSameComposition(const std::string& label, const std::string& source, const ProfileOverlayDocument& overlay) {
  SCOPED_TRACE(label);
  // The whole-tree result is the reference for all the comparisons below.
  auto whole = ComposeProfileOverlayWholeTree(source, overlay);
  auto streamed = ComposeProfileOverlayStreaming(source, overlay);
  auto chosen = ComposeProfileOverlay(source, overlay);
  // The chosen way has no freedom at all. Where the whole tree fails, it must fail with the same
  // message, even if the streaming way declined first.
  EXPECT_EQ(Describe(chosen), Describe(whole));
  // A streaming error may only mean that the profile is left to the whole tree, so its message is
  // not compared. An answer, however, must be identical in every part that Describe prints.
  if (streamed.ok()) {
    EXPECT_EQ(Describe(streamed), Describe(whole));
  }
  // The text read back in parts, as a large one is, must answer as when read back whole.
  auto in_parts = ComposeProfileOverlayStreaming(source, overlay, 1);
  // Reading back in parts may not change whether the streaming way answers, in either direction.
  // Without this check a fault in the splitting could hide as a declined profile.
  EXPECT_EQ(in_parts.ok(), streamed.ok());
  if (in_parts.ok()) {
    EXPECT_EQ(Describe(in_parts), Describe(whole));
  }
  // With the overlay off there is nothing to write, so every profile the checks accept is read an item
  // at a time.
  if (!overlay.Enabled) {
    // The equality holds both ways. "flow proxies" is marked as not streaming in the table, yet
    // with the overlay off it must stream if the whole tree accepts it.
    EXPECT_EQ(streamed.ok(), whole.ok());
  }
  return streamed.ok();
}

// A profile of the shape the benchmark composes, small: anchored proxies merged into the next ones,
// groups, rule providers, DNS, comments before items, rules ending in MATCH.
std::string GeneratedProfile(int proxies) {
  // Group G names n0 and n1, so a call should ask for at least two proxies. There is no proxy "a"
  // here, and "touch-names" therefore ends in an error that the ways must agree on.
  std::string s = "# generated\nmixed-port: 7890\nproxies:\n";
  for (int i = 0; i < proxies; i++) {
    s += fmt::format("  # node {}\n", i);
    // Every tenth proxy defines an anchor, starting with 0, so an anchor always stands before the
    // first entry that merges it.
    if (i % 10 == 0) {
      s += fmt::format("  - &node{} {{name: n{}, type: vmess, server: s{}.example, port: 443, ws-opts: {{path: /w}}}}\n",
                       i, i, i);
    } else {
      // Each of the other proxies merges the last anchor before it: for i = 23 that is 23 - 3, so
      // node20. Its own name and port 1023 override the merged n20 and 443, while type and server
      // come through the merge. The doubled braces in the flow entry above are how fmt writes a
      // single brace.
      s += fmt::format("  - name: n{}\n    <<: *node{}  # merged\n    port: {}\n    headers:\n      X: [\"v\"]\n", i,
                       i - i % 10, 1000 + i);
    }
  }
  // G and H are the names "touch-names" patches and replaces, and H lists G so that one group
  // refers to another.
  s += "proxy-groups:\n  - name: G\n    type: select\n    proxies: [n0, n1]\n  - {name: H, type: select, proxies: [G]}\n";
  s += "rule-providers:\n  r: {type: http, behavior: domain, url: \"https://x.example/r\", path: ./r.yaml}\n";
  s += "dns:\n  enable: true\n  nameserver: [8.8.8.8]\nrules:\n";
  // The targets alternate, d0 to H and d1 to G. The thirty rules and the MATCH after them make 31
  // in the inspection.
  for (int r = 0; r < 30; r++) s += fmt::format("  - DOMAIN-SUFFIX,d{}.example,{}\n", r, r % 2 ? "G" : "H");
  // The profile must end with MATCH, because the add-only overlay uses append-before-match, which
  // is an error without it. The comment behind the rule checks that text after the last item does
  // no harm.
  s += "  - MATCH,G # last\n";
  return s;
}

// The profile parts of the table: a base whose sections each case may swap.
constexpr std::string_view kProxies = "proxies:\n  - name: a\n    type: direct\n  - {name: b, type: direct}\n";
// G must not list DIRECT already: "touch-names" appends it, and a patch that repeats a member is
// an error.
constexpr std::string_view kGroups = "proxy-groups:\n  - name: G\n    type: select\n    proxies: [a, b]\n"
                                     "  - name: H\n    type: select\n    proxies: [G]\n";
// The key p is what "touch-names" replaces. The path stays inside the profile folder; the case
// "provider path outside" swaps this part for one that does not.
constexpr std::string_view kProviders = "proxy-providers:\n  p: {type: http, url: \"https://x.example/p\", path: ./p.yaml}\n";
constexpr std::string_view kRuleProviders =
    "rule-providers:\n  r: {type: http, behavior: domain, url: \"https://x.example/r\", path: ./r.yaml}\n";
// MATCH stands last and occurs once. The cases "MATCH not terminal" and "two MATCH rules" swap
// this part to break one of these two conditions.
constexpr std::string_view kRules = "rules:\n  - DOMAIN,a.example,G\n  - RULE-SET,r,H\n  - MATCH,G\n";

struct TableCase {
  const char* name;
  std::string text;
  // False does not mean that the profile is invalid: "flow proxies" may well compose through the
  // whole tree. The flag is checked in both directions, so a case that begins to stream has to be
  // changed here too.
  bool streams;  // composing while reading answers on its own (with the add-only overlay)
};

// Cases that stream come first, then those that the whole tree answers or refuses. A new case
// belongs here whenever it depends on something outside a single item, such as an anchor defined
// elsewhere, a repeated section or an error that comes after good items.
std::vector<TableCase> Table() {
  // Rules come last, which lets a case cut the base at the first "rules:" and write its own. The
  // key "rule-providers:" does not contain that text, so the cut falls in the right place.
  std::string base = fmt::format("{}{}{}{}{}", kProxies, kProviders, kGroups, kRuleProviders, kRules);
  return {
      {"base", base, true},
      {"generated", GeneratedProfile(60), true},
      {"comments around items",
       "# head of all\nproxies: # on the key\n  # before a\n  - name: a # on a's name\n    type: direct\n\n"
       "  # before b, after a blank line\n  - {name: b, type: direct} # after b\n  # after the last proxy\n"
       "# between sections\nproxy-groups:\n  - # on the dash\n    name: G\n    type: select\n    proxies: [a]\n"
       "  - name: H\n    type: select\n    proxies:\n      - G # member\n"
       "rules:\n  - DOMAIN,a.example,G # first\n  # before MATCH\n  - MATCH,G # last\n# trailing comment\n",
       true},
      {"indentless sequences", "proxies:\n- name: a\n  type: direct\nproxy-groups:\n- {name: G, type: select, proxies: [a]}\n"
       "- {name: H, type: select, proxies: [G]}\nrules:\n- MATCH,G\n", true},
      {"quoted keys and document markers",
       "---\n\"proxies\":\n  - {name: a, type: direct}\n'proxy-groups':\n  - {name: G, type: select, proxies: [a]}\n"
       "  - {name: H, type: select, proxies: [G]}\nrules:\n  - MATCH,G\n...\n", true},
      {"block scalars in items",
       "proxies:\n  - name: a\n    type: direct\n    note: |\n      two\n      lines\n  - name: b\n    type: direct\n"
       "    folded: >-\n      one\n      line\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\n"
       "  - {name: H, type: select, proxies: [G]}\nrules:\n  - >-\n    MATCH,G\n", true},
      {"anchor in a dropped section, carried at its first use",
       "x-common: &common {type: direct, udp: true}\nx-members: &members [a, b]\nproxies:\n  - name: a\n    <<: *common\n"
       "  - {name: b, <<: *common}\nproxy-groups:\n  - {name: G, type: select, proxies: *members}\n"
       "  - {name: H, type: select, proxies: *members}\nrules:\n  - MATCH,G\n", true},
      {"anchor in an item used by dns",
       "proxies:\n  - {name: a, type: direct, server: &srv 1.1.1.1}\nproxy-groups:\n"
       "  - {name: G, type: select, proxies: [a]}\n  - {name: H, type: select, proxies: [G]}\n"
       "dns:\n  nameserver: [*srv]\nrules:\n  - MATCH,G\n", true},
      {"anchor redefined between items",
       "proxies:\n  - &x {name: a, type: direct}\n  - {name: b, <<: *x}\n  - &x {name: c, type: direct}\n"
       "  - {name: d, <<: *x}\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\n"
       "  - {name: H, type: select, proxies: [G]}\nrules:\n  - MATCH,G\n", true},
      // Read back in parts, the last part holds an alias to an anchor of the first.
      {"alias far from its anchor", [] {
         // The lambda builds the text in place. The anchor sits on the first proxy and its only
         // alias on the last.
         std::string items = "proxies:\n  - &far {name: a, type: direct, udp: true}\n";
         // Forty plain proxies, p0 to p39, separate the anchor from its alias, so that the two
         // fall into different parts when the text is read back in pieces.
         for (int i = 0; i < 40; i++) items += fmt::format("  - {{name: p{}, type: direct}}\n", i);
         return items + "  - {name: b, <<: *far}\n" + std::string(kGroups) + std::string(kRules);
       }(), true},
      {"rule alias to a dropped anchor", "x: &m MATCH,G\n" + base.substr(0, base.find("rules:")) +
       "rules:\n  - DOMAIN,a.example,G\n  - *m\n", true},
      {"sections after rules", std::string(kRules) + std::string(kProxies) + std::string(kGroups) +
       std::string(kRuleProviders), true},
      {"missing optional sections", std::string(kProxies) + std::string(kGroups) + std::string(kRules), true},
      {"only rules", "rules:\n  - MATCH,DIRECT\n", true},
      {"dns source record and services",
       base + "x-nimbrel-dns-services:\n  - {field: dns.nameserver, target: \"8.8.8.8\", service: self}\n"
              "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  nameserver: [8.8.8.8]\n", true},
      // What the whole tree answers: every way must agree.
      {"flow proxies", "proxies: [{name: a, type: direct}]\n" + std::string(kGroups) + std::string(kRules), false},
      {"flow rules", std::string(kProxies) + std::string(kGroups) + "rules: [MATCH,G]\n", false},
      {"null proxies", "proxies:\n" + std::string(kGroups.substr(0, 0)) + "proxy-groups: ~\nrules:\n  - MATCH,DIRECT\n",
       false},
      {"empty sections", "proxies: []\nproxy-groups: []\nrules: []\n", false},
      {"anchored section", "proxies: &all\n  - {name: a, type: direct}\nx: *all\n" + std::string(kGroups) +
       std::string(kRules), false},
      {"section twice", base + std::string(kProxies), false},
      {"no rules", std::string(kProxies) + std::string(kGroups), false},
      {"MATCH not terminal", std::string(kProxies) + std::string(kGroups) + "rules:\n  - MATCH,G\n  - DOMAIN,x,G\n",
       false},
      {"two MATCH rules", std::string(kProxies) + std::string(kGroups) + "rules:\n  - MATCH,G\n  - MATCH,H\n", false},
      {"rule not a string", std::string(kProxies) + std::string(kGroups) + "rules:\n  - [MATCH]\n", false},
      {"duplicate proxy", "proxies:\n  - {name: a, type: direct}\n  - {name: a, type: direct}\n" +
       std::string(kGroups) + std::string(kRules), false},
      {"group named like a proxy, groups first", "proxy-groups:\n  - {name: a, type: select, proxies: [DIRECT]}\n" +
       std::string(kProxies) + std::string(kRules), false},
      {"proxy without a name", "proxies:\n  - {type: direct}\n" + std::string(kGroups) + std::string(kRules), false},
      {"reserved group name", std::string(kProxies) + "proxy-groups:\n  - {name: nimbrel/mac-x, proxies: [a]}\n" +
       std::string(kRules), false},
      {"reserved rule target", std::string(kProxies) + std::string(kGroups) + "rules:\n  - MATCH,nimbrel/mac-x\n",
       false},
      {"duplicate key in an item", "proxies:\n  - name: a\n    type: direct\n    type: direct\n" +
       std::string(kGroups) + std::string(kRules), false},
      {"syntax error after items", std::string(kProxies) + std::string(kGroups) + "rules:\n  - MATCH,G\n  - [\n",
       false},
      {"two documents", base + "---\nrules: []\n", false},
      {"provider path outside", std::string(kProxies) + "proxy-providers:\n  p: {type: file, path: /etc/x}\n" +
       std::string(kGroups) + std::string(kRules), false},
      {"alias bomb",
       "x:\n  a: &a [l, l, l, l, l, l, l, l, l, l]\n  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "  e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "proxies:\n  - {name: a, type: direct, bomb: *e}\n" + std::string(kGroups) + std::string(kRules), false},
      {"alias bomb over items",
       "x:\n  a: &a [l, l, l, l, l, l, l, l, l, l]\n  b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "  c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n  d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "proxies:\n" + [] {
         std::string items;
         // Each level of the anchors multiplies by ten: a holds 10 leaves, b 100, c 1,000 and d
         // 10,000. Ten items with *d make 100,000, as many as the single *e in the case before,
         // yet no item holds more than a tenth of it. A limit counted afresh for each item would
         // miss this, so the count has to run across items.
         for (int i = 0; i < 10; i++) items += fmt::format("  - {{name: n{}, type: direct, bomb: *d}}\n", i);
         return items;
       }() + "proxy-groups:\n  - {name: G, type: select, proxies: [n0]}\nrules:\n  - MATCH,G\n",
       false},
  };
}

// Each case meets each overlay, and the comparisons happen inside ExpectSameComposition. The
// returned flag only tells which way answered.
TEST(ProfileOverlayStreaming, AgreesWithWholeTreeOnTable) {
  for (const auto& c : Table()) {
    for (const auto& [overlay_name, overlay] : Overlays()) {
      bool streamed = ExpectSameComposition(fmt::format("{} / {}", c.name, overlay_name), c.text, overlay);
      // Other overlays can fail on a profile for want of a name, as "touch-names" does on "only
      // rules". Their flag would then say nothing about how the profile is read.
      if (overlay_name == "add-only") {
        EXPECT_EQ(streamed, c.streams) << c.name;
      }
    }
  }
}

// The table test shows that the ways agree, which would also hold if both accepted a bomb. Here
// the refusal itself and its message are fixed.
TEST(ProfileOverlayStreaming, RefusesAliasBombs) {
  for (const auto& c : Table()) {
    if (std::string_view(c.name).starts_with("alias bomb")) {
      // Element 0 is the add-only overlay, which is enabled and names nothing in the source. The
      // message is therefore about the source alone, as its "parse imported" prefix confirms.
      auto r = ComposeProfileOverlay(c.text, Overlays()[0].second);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), "parse imported mihomo profile: yaml: document contains excessive aliasing");
    }
  }
}

// Overlays that name what each profile holds, so that replace and patch reach its own entries.
std::vector<std::pair<std::string, ProfileOverlayDocument>> OverlaysFor(const std::string& source) {
  auto overlays = Overlays();
  auto inspection = InspectImportedProfile(source);
  // A source that fails inspection gives no names to work with. It is still composed with the
  // general overlays, where both ways must report the same error.
  if (!inspection.ok()) return overlays;
  ProfileOverlayDocument own = Overlay("schema-version: 1\nenabled: true\n");
  // An empty section is left out, since a replace needs an existing target and would only produce
  // an error.
  if (!inspection->Proxies.empty()) {
    own.Proxies.Replace.push_back(Json{{"name", inspection->Proxies.front()}, {"type", "direct"}});
  }
  for (const auto& g : inspection->ProxyGroups) {
    // Names under nimbrel/ are skipped because the overlay checks reserve names there, and the
    // overlay could then fail before it reached the profile. The break leaves one patch, on the
    // first group that qualifies.
    if (g.starts_with("nimbrel/")) continue;
    // The fields are the group, the proxies to append and the providers to append. If the group
    // already lists DIRECT the composition fails, and then the messages are compared instead.
    own.ProxyGroups.Patch.push_back({g, {"DIRECT"}, {}});
    break;
  }
  // With a single group, the patch and the replace could name the same entry. Taking the last of
  // several normally keeps them on different groups.
  if (inspection->ProxyGroups.size() > 1) {
    own.ProxyGroups.Replace.push_back(
        Json{{"name", inspection->ProxyGroups.back()}, {"type", "select"}, {"proxies", Json::array({"DIRECT"})}});
  }
  // This rule gives the overlay something to do even for a profile that has neither proxies nor
  // groups.
  own.Rules.Prepend.push_back("DOMAIN,own.example,DIRECT");
  overlays.emplace_back("own-names", own);
  return overlays;
}

TEST(ProfileOverlayStreaming, AgreesWithWholeTreeOnStoredProfiles) {
  // Without the variable, paths are taken from the working directory.
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  std::string root = src ? src : ".";
  std::vector<std::string> dirs = {root + "/testing/stubcore/testdata/profiles", TestdataDir(), YAMLRoundTripDir(),
                                   root + "/../shared/corpus"};
  int profiles = 0, streamed = 0;
  for (const auto& dir : dirs) {
    // The form with an error code returns false for a folder that does not exist and does not
    // throw, so a checkout without the shared corpus still runs the rest.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      // Only the extension .yaml counts; a file ending in .yml is passed over.
      if (!entry.is_regular_file() || entry.path().extension() != ".yaml") continue;
      auto text = base::ReadFile(entry.path().string());
      // A file that is found but cannot be read fails the test. Skipping it would quietly shrink
      // what is compared.
      ASSERT_TRUE(text.ok()) << entry.path();
      profiles++;
      for (const auto& [overlay_name, overlay] : OverlaysFor(*text)) {
        // This counts pairs of profile and overlay, so one profile can add up to six: the five
        // general overlays and "own-names". The disabled overlay adds at most one for each
        // profile, so the last check of the test can pass only if some enabled overlay streamed as
        // well.
        if (ExpectSameComposition(entry.path().string() + " / " + overlay_name, *text, overlay)) streamed++;
      }
    }
  }
  // Missing folders are skipped above, so without a minimum the test would pass having compared
  // nothing.
  EXPECT_GT(profiles, 10);
  // The real profiles are mostly composed while reading; were none, the comparison would prove nothing.
  EXPECT_GT(streamed, profiles);
}

}  // namespace
}  // namespace nimbrel::mihomo
