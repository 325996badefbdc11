/*
 * Follows an overlay from its text to the composed profile: parsing and its error messages, the
 * rendered YAML and JSON forms with their round trips, and then composition with an imported
 * source. The composition tests parse an overlay with the local helper and pass it to
 * ComposeProfileOverlay, through MustCompose where success is expected. Both helpers record a
 * failure and return an empty value, so a test runs on after one. Error messages are compared as
 * whole strings, which makes their wording and the order of the checks behind them part of what is
 * tested. The tests share only the constant source text and can run in any order.
 */
#include "internal/mihomo/compose/profile_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/mihomo/compose/testutil_test.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// For text that is expected to parse. A failure is recorded without ending the test, and the
// default document returned in its place lets the caller go on, so later failures in the same test
// may only follow from this one.
ProfileOverlayDocument Overlay(std::string_view yaml) {
  auto d = ParseProfileOverlay(yaml);
  EXPECT_TRUE(d.ok()) << yaml << d.error().Message();
  return d.ok() ? *d : ProfileOverlayDocument{};
}

// Each row is a complete overlay text with the full message it must produce. Where a row breaks
// several rules, it fixes which check speaks first: "version: 1" also lacks schema-version, yet
// the unknown field is reported, and [" ", MATCH] reports the empty entry and not the MATCH.
TEST(ProfileOverlay, ParseMessages) {
  // Some rows mark borders. White space alone is "empty", while a comment reaches the parser and
  // gives EOF. The wide space U+3000 and the thin space U+2009 count as blank like an ordinary
  // space. "match,Auto" is caught although it is in lower case. "A" in both add and replace is a
  // conflict, just as twice in add is.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "profile overlay is empty"},
      {" \n\t\n", "profile overlay is empty"},
      {"# only comments\n", "parse profile overlay: EOF"},
      {"schema-version: 1\n---\nschema-version: 1\n", "profile overlay must contain exactly one YAML document"},
      {"version: 1\n",
       "parse profile overlay: yaml: unmarshal errors:\n  line 1: field version not found in type ProfileOverlayDocument"},
      {"schema-version: one\n",
       "parse profile overlay: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `one` into int"},
      {"schema-version: 1\nproxies: {add: [5]}\n",
       "parse profile overlay: yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `5` into mapping"},
      {"schema-version: 1\nproxy-groups: {patch: [{name: G, extra: 1}]}\n",
       "parse profile overlay: yaml: unmarshal errors:\n  line 2: field extra not found in type ProfileOverlayGroupPatch"},
      {"enabled: true\n", "profile overlay schema-version must be 1"},
      {"schema-version: 1\nrules: {prepend: [\" \", MATCH]}\n", "profile overlay rules must not contain empty entries"},
      {"schema-version: 1\nrules: {prepend: [\"match,Auto\"]}\n",
       "profile overlay rules must not add MATCH; Nimbrel preserves the imported terminal MATCH"},
      {"schema-version: 1\nproxies: {add: [{name: A}, {name: A}]}\n",
       "proxies target \"A\" appears in both add and add operations"},
      {"schema-version: 1\nproxies: {add: [{name: A}], replace: [{name: A}]}\n",
       "proxies target \"A\" appears in both add and replace operations"},
      {"schema-version: 1\nproxies: {add: [{type: ss}]}\n", "proxies.add entry requires a non-empty string name"},
      {"schema-version: 1\nproxies: {add: [{name: \"\u3000\"}]}\n", "proxies.add entry requires a non-empty string name"},
      {"schema-version: 1\nrules: {prepend: [\"\u2009\", MATCH]}\n", "profile overlay rules must not contain empty entries"},
      {"schema-version: 1\nproxy-groups: {replace: [{name: 5}]}\n",
       "proxy-groups.replace entry requires a non-empty string name"},
      {"schema-version: 1\nproxies: {add: [{name: \" A\"}]}\n", "proxies target name must be a non-empty trimmed string"},
      {"schema-version: 1\nproxies: {add: [{name: device/x}]}\n",
       "proxies target \"device/x\" uses a reserved Nimbrel namespace"},
      {"schema-version: 1\nproxy-groups: {add: [{name: nimbrel/mac-global}]}\n",
       "proxy-groups target \"nimbrel/mac-global\" uses a reserved Nimbrel namespace"},
      {"schema-version: 1\nrule-providers: {add: {nimbrel-ruleset-a: {}}}\n",
       "rule-providers target \"nimbrel-ruleset-a\" uses a reserved Nimbrel namespace"},
      {"schema-version: 1\nproxy-providers: {add: {p: {}}, replace: {p: {}}}\n",
       "proxy-providers target \"p\" appears in both add and replace operations"},
      {"schema-version: 1\nproxy-groups: {patch: [{name: \" \"}]}\n", "proxy-groups.patch entry requires name"},
      {"schema-version: 1\nproxy-groups: {patch: [{name: \"G \", append-proxies: [a]}]}\n",
       "proxy-groups.patch target name must be a trimmed string"},
      {"schema-version: 1\nproxy-groups: {patch: [{name: G, append-use: [p]}, {name: G, append-use: [q]}]}\n",
       "proxy-groups.patch contains duplicate group \"G\""},
      {"schema-version: 1\nproxy-groups: {patch: [{name: G}]}\n", "proxy-groups.patch \"G\" must append proxies or providers"},
      {"schema-version: 1\nproxy-groups: {patch: [{name: G, append-proxies: [Auto, Auto]}]}\n",
       "proxy-groups.patch G append-proxies contains duplicate value \"Auto\""},
      {"schema-version: 1\nproxy-groups: {patch: [{name: G, append-use: [\"\"]}]}\n",
       "proxy-groups.patch G append-use values must be non-empty trimmed strings"},
      {"schema-version: 1\ndns: {merge: {enhanced-mode: redir-host}}\n",
       "dns.enhanced-mode is managed by Nimbrel and cannot be changed by a profile overlay"},
      {"schema-version: 1\ndns: {merge: {hosts: {}}}\n",
       "dns.hosts is not a supported resolver or filtering field for a profile overlay"},
      {"schema-version: 1\ndns: {append: {nameserver: []}}\n", "dns.append.nameserver must contain at least one value"},
  };
  for (const auto& c : cases) {
    auto r = ParseProfileOverlay(c.text);
    // An accepted text ends the test at once, because there would be no error to read on the next
    // line. A wrong message only records a failure, and the remaining rows still run.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  // A name that merely begins with the Tailscale name is not reserved.
  EXPECT_TRUE(ParseProfileOverlay("schema-version: 1\nproxies: {add: [{name: nimbrel/tailscale-x}]}\n").ok());
}

// Goes from text to document, to YAML and back, and then to JSON and back. The second document and
// the second text must equal the first, so saving an overlay again does not change it.
TEST(ProfileOverlay, RenderAndJsonForms) {
  // Only the version is required. The overlay is off unless the text enables it.
  ProfileOverlayDocument d = Overlay("schema-version: 1\n");
  EXPECT_FALSE(d.Enabled);
  auto text = RenderProfileOverlay(d);
  ASSERT_TRUE(text.ok());
  // The whole text is compared: the sections appear even when nothing is set, lists as [] and
  // mappings as {}, in a fixed order.
  EXPECT_EQ(*text, R"(schema-version: 1
enabled: false
rules:
  prepend: []
  append-before-match: []
proxies:
  add: []
  replace: []
proxy-providers:
  add: {}
  replace: {}
proxy-groups:
  add: []
  replace: []
  patch: []
rule-providers:
  add: {}
  replace: {}
dns:
  merge: {}
  append: {}
)");
  // The default document must render like the shortest valid text, which also shows that it
  // carries schema-version 1.
  auto def = RenderProfileOverlay(DefaultProfileOverlayDocument());
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*def, *text);

  // The values are picked for what could change on the way: a number, a boolean, a password made
  // of digits, the word "on" in quotes, and providers written as b before a.
  ProfileOverlayDocument full = Overlay(R"(schema-version: 1
enabled: yes
rules: {prepend: ["DOMAIN,a.com,DIRECT"]}
proxies:
  add:
    - {name: X, type: ss, port: 8443, udp: true, password: "123"}
proxy-providers:
  add: {b: {type: http}, a: {type: file, path: ./a.yaml}}
proxy-groups:
  patch: [{name: G, append-proxies: [X]}]
dns:
  merge: {nameserver: [9.9.9.9]}
  append: {fake-ip-filter: ["+.lan", "on"]}
)");
  // The plain word yes is read as true, so the switch accepts more than the literal true.
  EXPECT_TRUE(full.Enabled);
  auto rendered = RenderProfileOverlay(full);
  ASSERT_TRUE(rendered.ok());
  // The name comes first and the other keys follow in alphabetical order, although the source had
  // type before port. The password keeps its quotes, since a plain 123 would read back as a
  // number.
  EXPECT_THAT(*rendered, HasSubstr("  add:\n    - name: X\n      password: \"123\"\n      port: 8443\n      type: ss\n"
                                   "      udp: true\n"));
  // Providers are sorted by key, and so are the fields inside them: a comes before b and path
  // before type, whatever the order in the source.
  EXPECT_THAT(*rendered, HasSubstr("proxy-providers:\n  add:\n    a:\n      path: ./a.yaml\n      type: file\n    b:\n"));
  // "on" needs its quotes to stay a string, as a plain yes above became a boolean. The entry +.lan
  // cannot be mistaken for another type and is written plain.
  EXPECT_THAT(*rendered, HasSubstr("  append:\n    fake-ip-filter:\n      - +.lan\n      - \"on\"\n"));
  // The written form reads back to the same document.
  auto again = ParseProfileOverlay(*rendered);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Rendering sorts the keys, so the document read back may hold them in another order than the
  // first one. Objects of nlohmann::json are ordered by key, and converting both sides makes the
  // comparison ignore that difference.
  EXPECT_EQ(nlohmann::json(ProfileOverlayToJson(*again)), nlohmann::json(ProfileOverlayToJson(full)));
  // Rendering the document that was read back must give the same bytes, so the written form is
  // stable after one pass.
  EXPECT_EQ(*RenderProfileOverlay(*again), *rendered);

  Json j = ProfileOverlayToJson(full);
  // The JSON form uses underscores where the YAML form has hyphens: append-proxies becomes
  // append_proxies.
  EXPECT_EQ(j["proxy_groups"]["patch"][0]["append_proxies"], Json::array({"X"}));
  // A list that was never set is present as an empty array, so a JSON reader need not handle a
  // missing field.
  EXPECT_EQ(j["rules"]["append_before_match"], Json::array());
  auto back = ProfileOverlayFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ProfileOverlayToJson(*back), j);
  // The valid schema_version shows that the extra field alone causes the refusal. As in YAML, a
  // misspelt field is an error and is not dropped silently.
  auto unknown = ProfileOverlayFromJson(Json::parse(R"({"schema_version": 1, "version": 2})"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "json: unknown field \"version\"");
  // This is the published SHA-256 test value for "abc" in lower-case hex. It fixes that the digest
  // covers the text alone, with no prefix or line end added.
  EXPECT_EQ(ProfileOverlayDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- Composition ----

const char* kSource = R"(# shared
port: 7890
proxies:
  - &hk {name: HK, type: ss}   # kept as written
  - name: JP
    type: ss
proxy-groups:
  - name: Auto
    type: select
    proxies: [HK, JP]
rules:
  - DOMAIN,a.com,Auto
  - MATCH,Auto
dns:
  enable: true
  listen: 0.0.0.0:1053
  nameserver:
    - 1.1.1.1
)";

// For compositions that are expected to succeed. On an error the overlay and the message are
// printed and an empty composition is returned, so the caller's own checks will usually fail too,
// but nothing reads through a missing result.
ProfileOverlayComposition MustCompose(std::string_view source, std::string_view overlay) {
  auto r = ComposeProfileOverlay(source, Overlay(overlay));
  EXPECT_TRUE(r.ok()) << overlay << "\n" << r.error().Message();
  return r.ok() ? *r : ProfileOverlayComposition{};
}

TEST(OverlayCompose, DisabledReturnsTheSource) {
  // Adding HK would conflict with the imported HK if the overlay were on. While it is off, its
  // operations are not compared with the source at all.
  auto c = MustCompose(kSource, "schema-version: 1\nenabled: false\nproxies: {add: [{name: HK}]}\n");
  // The source comes back unchanged, comments and spacing included, and so its digest is the
  // digest of the source text.
  EXPECT_EQ(c.ProfileYAML, kSource);
  EXPECT_EQ(c.Digest, ProfileOverlayDigest(kSource));
  EXPECT_THAT(c.Inspection.Proxies, ElementsAre("HK", "JP"));
  // A disabled overlay must still be valid.
  ProfileOverlayDocument bad = DefaultProfileOverlayDocument();
  // The parser refuses version 2, so the field is set on the struct. The error shows that
  // composing checks the document again and does not rely on its having been parsed.
  bad.SchemaVersion = 2;
  auto r = ComposeProfileOverlay(kSource, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "profile overlay schema-version must be 1");
  // The default overlay is off as well, yet the source is still inspected: a profile that cannot
  // be read is an error even when nothing would be changed.
  r = ComposeProfileOverlay("proxies: 5\nrules: []\n", DefaultProfileOverlayDocument());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "parse imported mihomo profile: proxies must be a sequence");
}

// The source has its sections out of order and one key, mode, that is not among the composed
// sections. Enabling an overlay without operations already rewrites the profile.
TEST(OverlayCompose, EnabledWithoutOperationsKeepsSectionsAndAddsRecord) {
  auto c = MustCompose("rules: [\"MATCH,DIRECT\"]\ndns: {nameserver: [1.1.1.1]}\nmode: rule\n",
                       "schema-version: 1\nenabled: true\n");
  auto root = yaml::decodeSingleYAMLMapping(c.ProfileYAML);
  ASSERT_TRUE(root.ok());
  std::vector<std::string> keys;
  // The content of a mapping alternates between keys and values, so steps of two collect the keys
  // alone.
  for (size_t i = 0; i < (*root)->content.size(); i += 2) keys.push_back((*root)->content[i]->value);
  // The order is fixed and does not follow the source. The four sections the source lacks are
  // written empty, mode is gone, and the record of DNS origins comes last.
  EXPECT_THAT(keys, ElementsAre("proxies", "proxy-providers", "proxy-groups", "rule-providers", "rules", "dns",
                                "x-nimbrel-dns-source"));
  EXPECT_THAT(c.ProfileYAML, HasSubstr("proxies: []\nproxy-providers: {}\nproxy-groups: []\nrule-providers: {}\n"));
  // The digest belongs to the composed text and not to the source, unlike the disabled case, where
  // the two texts are the same.
  EXPECT_EQ(c.Digest, ProfileOverlayDigest(c.ProfileYAML));
}

// The overlay refers to its own additions: one rule targets the added proxy X, another uses the
// added provider r and group G2, and Auto is given X and B by a patch. References must therefore
// be checked against the source and the additions together, not against the source alone.
TEST(OverlayCompose, GoldenComposition) {
  auto c = MustCompose(kSource, R"(schema-version: 1
enabled: true
rules:
  prepend: ["DOMAIN,p.com,X"]
  append-before-match: ["RULE-SET,r,G2"]
proxies:
  add: [{name: X, type: direct}]
  replace: [{name: JP, type: ss, server: jp.example.com}]
proxy-providers:
  add: {B: {type: http, url: "https://b"}, A: {type: file, path: ./a.yaml}}
proxy-groups:
  add: [{name: G2, type: select, proxies: [X, direct], use: [A]}]
  patch: [{name: Auto, append-proxies: [X], append-use: [B]}]
rule-providers:
  add: {r: {type: http, behavior: domain}}
dns:
  merge: {nameserver-policy: {"+.corp": [10.0.0.1]}}
  append: {nameserver: [1.1.1.1]}
)");
  // The golden file holds the full text, so any change in layout, order or kept comments shows up
  // as a difference.
  base::ExpectGolden(TestdataDir() + "/compose/basic.golden", c.ProfileYAML);
  // The replaced JP keeps its place in the list, and the added X goes to the end.
  EXPECT_THAT(c.Inspection.Proxies, ElementsAre("HK", "JP", "X"));
  // The overlay names B before A, but added providers come out sorted by key.
  EXPECT_THAT(c.Inspection.ProxyProviders, ElementsAre("A", "B"));
  EXPECT_TRUE(c.Inspection.TerminalMatch);
  // The record names what the overlay changed.
  auto root = yaml::decodeSingleYAMLMapping(c.ProfileYAML);
  ASSERT_TRUE(root.ok());
  dnsSourceMetadata rec;
  ASSERT_TRUE(decodeDNSMetadata(yaml::mappingValue(*root, kDNSSourceKey), &rec).ok());
  EXPECT_EQ(rec.Origins.at("dns.nameserver[0]").Source, "subscription");
  EXPECT_EQ(rec.Origins.at("dns.nameserver[1]").Source, "global-overlay");
  // The policy key contains a dot, and in the recorded path it stands in quotes inside brackets,
  // which keeps it apart from the dots that separate fields.
  EXPECT_EQ(rec.Origins.at("dns.nameserver-policy[\"+.corp\"][0]").Source, "global-overlay");
  // The listen address comes from the dns section of the source, which this overlay does not
  // touch.
  EXPECT_EQ(rec.Listen, "0.0.0.0:1053");
}

// Each row is valid as an overlay by itself and is judged only against kSource. Proxies and groups
// share one set of names, so a proxy called Auto conflicts with the group Auto. Providers do not
// belong to it: the row that adds both a rule provider and a group named r gets past that point
// and fails only on the unknown provider in its rule.
TEST(OverlayCompose, Conflicts) {
  struct Case {
    const char* overlay;
    const char* error;
  } cases[] = {
      {"proxies: {add: [{name: HK}]}", "proxies.add target \"HK\" conflicts with imported proxies"},
      {"proxies: {add: [{name: Auto}]}", "proxies.add target \"Auto\" conflicts with imported proxy-groups"},
      {"proxies: {replace: [{name: Auto}]}", "proxies.replace target \"Auto\" is an imported proxy-groups"},
      {"proxies: {replace: [{name: Nope}]}", "proxies.replace target \"Nope\" does not exist in the imported profile"},
      {"proxy-providers: {replace: {P: {}}}", "proxy-providers.replace target \"P\" does not exist in the imported profile"},
      {"rule-providers: {add: {r: {}}}\nproxy-groups: {add: [{name: r}]}\nrules: {prepend: [\"RULE-SET,unknown,DIRECT\"]}",
       "profile overlay rule \"RULE-SET,unknown,DIRECT\" references unknown rule provider \"unknown\""},
      {"proxy-groups: {patch: [{name: HK, append-proxies: [JP]}]}",
       "proxy-groups.patch target \"HK\" is an imported proxies"},
      {"proxy-groups: {patch: [{name: Nope, append-proxies: [JP]}]}", "proxy-groups.patch target \"Nope\" does not exist"},
      {"proxy-groups: {patch: [{name: Auto, append-proxies: [HK]}]}",
       "proxy-groups.patch \"Auto\": proxies already contains \"HK\""},
      {"proxy-groups: {patch: [{name: Auto, append-proxies: [Nope]}]}",
       "proxy-groups.patch \"Auto\" references unknown proxy or group \"Nope\""},
      {"proxy-groups: {patch: [{name: Auto, append-use: [Nope]}]}",
       "proxy-groups.patch \"Auto\" references unknown proxy provider \"Nope\""},
      {"proxy-groups: {add: [{name: G, use: [Nope]}]}",
       "proxy-groups target \"G\" references unknown proxy provider \"Nope\""},
      {"proxy-groups: {add: [{name: G, proxies: Auto}]}", "proxy-groups target \"G\" field proxies must be a sequence"},
      {"proxy-groups: {add: [{name: G, proxies: [\"\"]}]}",
       "proxy-groups target \"G\" field proxies must contain non-empty strings"},
      {"rules: {prepend: [DIRECT]}", "profile overlay rule \"DIRECT\" is incomplete"},
      {"rules: {prepend: [\"DOMAIN,a,\"]}", "profile overlay rule \"DOMAIN,a,\" does not have a policy target"},
      {"rules: {prepend: [\"DOMAIN,a,Nope\"]}", "profile overlay rule \"DOMAIN,a,Nope\" references unknown proxy or group \"Nope\""},
      {"dns: {append: {fallback: [x]}}\n", ""},
  };
  for (const auto& c : cases) {
    // The header is added here, so a row holds only sections. Faults in the form of an overlay
    // belong in ParseMessages, because the local helper would already report them.
    std::string overlay = std::string("schema-version: 1\nenabled: true\n") + c.overlay + "\n";
    auto r = ComposeProfileOverlay(kSource, Overlay(overlay));
    // The one row without a message appends to dns.fallback, which kSource does not have.
    // Appending to a missing field creates the list, while appending to a field that is not a list
    // is an error, as the next test shows.
    if (c.error[0] == '\0') {
      EXPECT_TRUE(r.ok()) << overlay << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << overlay;
    EXPECT_EQ(r.error().Message(), c.error) << overlay;
  }
}

TEST(OverlayCompose, RulesAndDNS) {
  // The source does not end with MATCH. Prepending works all the same, because new rules go to the
  // front and need no fixed point to stand before.
  auto c = MustCompose("proxy-groups: [{name: Auto}]\nrules: [A,B]\n",
                       "schema-version: 1\nenabled: true\nrules: {prepend: [\"P,x,DIRECT\"]}\n");
  EXPECT_THAT(c.ProfileYAML, HasSubstr("rules:\n  - P,x,DIRECT\n  - A\n  - B\n"));
  // The same kind of source is refused here, since append-before-match has no final MATCH to
  // insert in front of. The rules are not added at the end instead.
  auto r = ComposeProfileOverlay("rules: [A,B]\n",
                                 Overlay("schema-version: 1\nenabled: true\nrules: {append-before-match: [\"Q,x,DIRECT\"]}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rules.append-before-match requires the imported profile to end with MATCH");

  // The field holds a single string. It is not turned into a list of one, because the append
  // requires a sequence to be there already.
  r = ComposeProfileOverlay("dns: {fake-ip-filter: \"+.lan\"}\nrules: []\n",
                            Overlay("schema-version: 1\nenabled: true\ndns: {append: {fake-ip-filter: [x]}}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "dns.append.fake-ip-filter requires the existing DNS field to be a sequence");

  c = MustCompose("dns: {nameserver: [1.1.1.1, 8.8.8.8]}\nrules: []\n",
                  "schema-version: 1\nenabled: true\ndns: {merge: {nameserver: [9.9.9.9]}, append: {nameserver: [9.9.9.9]}}\n");
  EXPECT_THAT(c.ProfileYAML, HasSubstr("dns:\n  nameserver:\n    - 9.9.9.9\n    - 9.9.9.9\n"));

  // An added provider whose path leaves the folder is refused by the re-read of the composed text.
  r = ComposeProfileOverlay("rules: []\n", Overlay("schema-version: 1\nenabled: true\nrule-providers: {add: {r: "
                                                  "{type: file, path: ../../etc/x}}}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "validate composed profile: rule-providers: provider \"r\" path \"../../etc/x\" must stay inside the "
            "profile folder");
  r = ComposeProfileOverlay("rules: []\n", Overlay("schema-version: 1\nenabled: true\nrule-providers: {add: {r: "
                                                  "{type: file, path: \"x://../../etc/x\"}}}\n"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "validate composed profile: rule-providers: provider \"r\" path \"x://../../etc/x\" must stay inside "
            "the profile folder");
  // A source whose provider takes its path through a merge key is refused before anything is composed.
  r = ComposeProfileOverlay(
      "proxies: [{name: A, type: direct, x: &b {path: ../../x}}]\nrule-providers: {r: {<<: *b}}\nrules: []\n",
      Overlay("schema-version: 1\nenabled: true\n"));
  // The path sits in a field of an unrelated proxy and reaches the provider only through <<: *b.
  // The message quotes ../../x, so merge keys are followed before the path is checked, and its
  // "parse imported" prefix places the refusal in the reading of the source.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "parse imported mihomo profile: rule-providers: provider \"r\" path \"../../x\" must stay inside the "
            "profile folder");
}

}  // namespace
}  // namespace nimbrel::mihomo
