// What a composition hands out is what a reader of its text finds: the text reads back to the same
// inspection, entries the overlay does not name read back as the source had them (however they share
// nodes through anchors with the entries it replaces or patches), and a text that does not read back
// is an error of the composition.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/mihomo/compose/testutil_test.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// An enabled overlay with the given operations.
ProfileOverlayDocument Overlay(std::string_view body) {
  // The body carries only operation sections, since the two header lines come from here. An empty
  // body gives an enabled overlay without operations, which the nesting test below fills in
  // through the struct.
  return MustParseOverlay("schema-version: 1\nenabled: true\n" + std::string(body));
}

// The value of `key` in a mapping as the proxy core reads it: its own key, else through its merge keys.
yaml::YAMLNodePtr Effective(const yaml::YAMLNodePtr& node, std::string_view key, int depth = 0) {
  // The node may be an alias such as *z, so it is resolved before its kind is tested. The depth
  // counts merge sources inside merge sources; past 8 the search gives up and the key counts as
  // absent, which also ends a chain that leads back to itself.
  yaml::YAMLNodePtr m = yaml::resolveAlias(node);
  if (!m || m->kind != yaml::YAMLKind::kMapping || depth > 8) return nullptr;
  // The mapping's own key wins over a merged one wherever the merge key stands. In "apple: {<<:
  // *domain, path: ./apple.mrs}" the path is ./apple.mrs, while behavior is not found here and
  // comes from *domain in the loop below.
  if (auto v = yaml::mappingValue(m, key)) return yaml::resolveAlias(v);
  for (size_t i = 0; i + 1 < m->content.size(); i += 2) {
    // A merge key is recognised by its tag and not by its text, so an ordinary key is stepped over
    // whatever it is called.
    if (m->content[i]->tag != yaml::kMergeTag) continue;
    yaml::YAMLNodePtr merged = yaml::resolveAlias(m->content[i + 1]);
    // A merge key takes either one mapping, as in "<<: *z", or a list of them, as in "<<:
    // [*nested]". The single one is wrapped in a list of one so that both forms go through the
    // same loop.
    std::vector<yaml::YAMLNodePtr> sources = merged && merged->kind == yaml::YAMLKind::kSequence
                                                 ? merged->content
                                                 : std::vector<yaml::YAMLNodePtr>{merged};
    for (const auto& s : sources) {
      if (auto v = Effective(s, key, depth + 1)) return v;
    }
  }
  return nullptr;
}

// "section/entry/key[/key...]" of a read-back profile as text: a scalar's value, a list's items
// joined with ",", "<none>" when absent.
std::string Lookup(const yaml::YAMLNodePtr& root, std::string_view path) {
  // A path needs at least a section and an entry, because parts[1] is read without a check. An
  // entry whose name holds a slash cannot be looked up this way.
  std::vector<std::string_view> parts = base::Split(path, '/');
  yaml::YAMLNodePtr section = yaml::resolveAlias(yaml::mappingValue(root, parts[0]));
  yaml::YAMLNodePtr node;
  if (section && section->kind == yaml::YAMLKind::kSequence) {
    int idx = yaml::namedSequenceIndex(section, parts[1]);
    if (idx >= 0) node = section->content[static_cast<size_t>(idx)];
  } else {
    node = Effective(section, parts[1]);
  }
  for (size_t i = 2; i < parts.size() && node; i++) node = Effective(node, parts[i]);
  if (!node) return "<none>";
  if (node->kind == yaml::YAMLKind::kScalar) return node->value;
  std::string out;
  for (const auto& item : node->content) {
    // Items are joined in document order, so [a, b, DIRECT] reads "a,b,DIRECT" and a changed order
    // fails the comparison. An item that has no string form shows as "?" and does not vanish from
    // the list.
    auto [text, ok] = yaml::scalarStringValue(item);
    out += (out.empty() ? "" : ",") + (ok ? text : "?");
  }
  return out;
}

// The source has to pass inspection by itself, since the test stops on one that does not. The
// overlay is only a body, because Overlay adds the header.
struct ReadBackCase {
  const char* name;
  const char* source;
  const char* overlay;
  std::vector<std::pair<const char*, const char*>> expect;  // Lookup path -> value after reading back
};

// In the first case, dropping the old z with its anchor would leave *z in b pointing at nothing,
// and moving the anchor to the new z would make b read z.new and not z.old. In the second, losing
// the anchor of z would let *a fall back to the earlier &a, and b would read y.example without any
// error. The expectations therefore cover the entry that is changed and also those that share
// nodes with it.
const ReadBackCase kCases[] = {
    {"replaced entry aliased by a later one",
     "proxies:\n  - &z {name: z, type: ss, server: z.old}\n  - {name: b, <<: *z}\n"
     "proxy-groups:\n  - {name: G, type: select, proxies: [z, b]}\nrules:\n  - MATCH,G\n",
     "proxies: {replace: [{name: z, type: ss, server: z.new}]}\n",
     {{"proxies/z/server", "z.new"}, {"proxies/b/server", "z.old"}, {"proxies/b/type", "ss"}}},
    {"replaced entry's anchor shadows an earlier one of the same name",
     "proxies:\n  - &a {name: y, type: ss, server: y.example}\n  - &a {name: z, type: ss, server: z.old}\n"
     "  - {name: b, <<: *a}\n  - {name: c, <<: *a}\nproxy-groups:\n  - {name: G, type: select, proxies: [y, z, b, c]}\n"
     "rules:\n  - MATCH,G\n",
     "proxies: {replace: [{name: z, type: direct}]}\n",
     {{"proxies/z/server", "<none>"}, {"proxies/b/server", "z.old"}, {"proxies/c/server", "z.old"},
      {"proxies/y/server", "y.example"}}},
    {"anchor nested in a replaced entry",
     "proxies:\n  - {name: z, type: vmess, ws-opts: &ws {path: /z}}\n  - {name: b, type: vmess, ws-opts: *ws}\n"
     "proxy-groups:\n  - {name: G, type: select, proxies: [z, b]}\nrules:\n  - MATCH,G\n",
     "proxies: {replace: [{name: z, type: direct}]}\n",
     {{"proxies/z/ws-opts/path", "<none>"}, {"proxies/b/ws-opts/path", "/z"}}},
    {"anchor of a dropped key carried into a replaced entry",
     "x-common: &common {type: ss, server: common.example}\nproxies:\n  - {name: z, <<: *common}\n"
     "  - {name: b, <<: *common}\nproxy-groups:\n  - {name: G, type: select, proxies: [z, b]}\nrules:\n  - MATCH,G\n",
     "proxies: {replace: [{name: z, type: direct}]}\n",
     {{"proxies/z/server", "<none>"}, {"proxies/b/server", "common.example"}}},
    {"replaced group that another group merges",
     "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - &g {name: G, type: select, proxies: [a]}\n"
     "  - {name: H, <<: *g}\nrules:\n  - MATCH,G\n",
     "proxy-groups: {replace: [{name: G, type: select, proxies: [DIRECT]}]}\n",
     {{"proxy-groups/G/proxies", "DIRECT"}, {"proxy-groups/H/proxies", "a"}}},
    {"replaced rule provider that others merge",
     "rule-providers:\n  domain: &domain {type: http, behavior: domain, format: mrs, path: ./d.mrs}\n"
     "  apple: {<<: *domain, path: ./apple.mrs}\nrules:\n  - RULE-SET,apple,DIRECT\n  - MATCH,DIRECT\n",
     "rule-providers: {replace: {domain: {type: file, behavior: classical, path: ./mine.list}}}\n",
     {{"rule-providers/domain/behavior", "classical"}, {"rule-providers/apple/behavior", "domain"},
      {"rule-providers/apple/path", "./apple.mrs"}}},
    {"patched group whose members another group aliases",
     "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\nproxy-groups:\n"
     "  - {name: G, type: select, proxies: &members [a, b]}\n  - {name: H, type: select, proxies: *members}\n"
     "rules:\n  - MATCH,G\n",
     "proxy-groups: {patch: [{name: G, append-proxies: [DIRECT]}]}\n",
     {{"proxy-groups/G/proxies", "a,b,DIRECT"}, {"proxy-groups/H/proxies", "a,b"}}},
    {"patched group that aliases another group's members",
     "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: G, type: select, proxies: &members [a]}\n"
     "  - {name: H, type: select, proxies: *members}\n  - {name: I, type: select, proxies: *members}\n"
     "rules:\n  - MATCH,G\n",
     "proxy-groups: {patch: [{name: H, append-proxies: [REJECT]}]}\n",
     {{"proxy-groups/G/proxies", "a"}, {"proxy-groups/H/proxies", "a,REJECT"}, {"proxy-groups/I/proxies", "a"}}},
    {"patched group whose members come from a dropped key",
     "x-members: &members [a]\nproxies:\n  - {name: a, type: direct}\nproxy-groups:\n"
     "  - {name: G, type: select, proxies: *members}\n  - {name: H, type: select, proxies: *members}\n"
     "rules:\n  - MATCH,G\n",
     "proxy-groups: {patch: [{name: G, append-proxies: [DIRECT]}, {name: H, append-proxies: [REJECT]}]}\n",
     {{"proxy-groups/G/proxies", "a,DIRECT"}, {"proxy-groups/H/proxies", "a,REJECT"}}},
    {"patched groups whose members come through a merge key",
     "x-select: &select {type: select, proxies: [a, DIRECT]}\nx-nested: &nested {<<: *select, interval: 300}\n"
     "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: G, <<: *select}\n  - {name: H, <<: *select}\n"
     "  - {name: I, <<: [*nested]}\n  - {name: J, <<: *nested}\nrules:\n  - MATCH,G\n",
     "proxy-groups: {patch: [{name: G, append-proxies: [REJECT]}, {name: I, append-proxies: [G], append-use: [p]}]}\n"
     "proxy-providers: {add: {p: {type: file, path: ./p.yaml}}}\n",
     {{"proxy-groups/G/proxies", "a,DIRECT,REJECT"}, {"proxy-groups/H/proxies", "a,DIRECT"},
      {"proxy-groups/I/proxies", "a,DIRECT,G"}, {"proxy-groups/I/use", "p"}, {"proxy-groups/J/proxies", "a,DIRECT"}}},
    {"patched group that another group merges",
     "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - &g {name: G, type: select, proxies: [a], use: [p]}\n"
     "  - {name: H, <<: *g}\nproxy-providers:\n  p: {type: file, path: ./p.yaml}\n  q: {type: file, path: ./q.yaml}\n"
     "rules:\n  - MATCH,G\n",
     "proxy-groups: {patch: [{name: G, append-proxies: [DIRECT], append-use: [q]}]}\n",
     {{"proxy-groups/G/proxies", "a,DIRECT"}, {"proxy-groups/G/use", "p,q"}, {"proxy-groups/H/proxies", "a"},
      {"proxy-groups/H/use", "p"}}},
};

// Each case goes through the three ways of composing. The result is judged by its text alone: it
// is inspected again from scratch, and then single fields are looked up in a freshly decoded tree.
TEST(OverlayComposeReadBack, EntriesTheOverlayDoesNotNameReadBackAsTheSourceHadThem) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ProfileOverlayDocument overlay = Overlay(c.overlay);
    auto source = InspectImportedProfile(c.source);
    ASSERT_TRUE(source.ok()) << source.error().Message();
    // All three compositions are made before the first check runs, because the braced list is
    // built in full before the loop starts.
    for (const auto& [way, r] : {std::pair{"chosen", ComposeProfileOverlay(c.source, overlay)},
                                 std::pair{"whole tree", ComposeProfileOverlayWholeTree(c.source, overlay)},
                                 std::pair{"while reading", ComposeProfileOverlayStreaming(c.source, overlay)}}) {
      SCOPED_TRACE(way);
      // Only the streaming way may decline. When it does answer, its text has to pass the same
      // checks as the other two.
      if (std::string_view(way) == "while reading" && !r.ok()) continue;  // it may leave these to the tree
      ASSERT_TRUE(r.ok()) << r.error().Message();
      auto again = InspectImportedProfile(r->ProfileYAML);
      ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << r->ProfileYAML;
      // The inspection handed out with the composition must match what a fresh reader gets from
      // the text, order of names included. A list computed from the inputs that drifted from the
      // written text would show up here.
      EXPECT_THAT(r->Inspection.Proxies, ElementsAreArray(again->Proxies));
      EXPECT_THAT(r->Inspection.ProxyGroups, ElementsAreArray(again->ProxyGroups));
      EXPECT_THAT(r->Inspection.RuleProviders, ElementsAreArray(again->RuleProviders));
      EXPECT_EQ(r->Inspection.RuleCount, again->RuleCount);
      // The inspection lists names and says nothing of fields such as server or proxies, so the
      // tree is decoded for the lookups.
      auto root = yaml::decodeSingleYAMLMapping(r->ProfileYAML);
      ASSERT_TRUE(root.ok());
      // For the group patched through a shared member list, G must read "a,b,DIRECT" while H still
      // reads "a,b". Appending to the shared list in place would change both.
      for (const auto& [path, want] : c.expect) EXPECT_EQ(Lookup(*root, path), want) << path << "\n" << r->ProfileYAML;
    }
  }
}

// A value nested deeper than the reader accepts: an overlay given as JSON is not held to the YAML
// reader's nesting limit, so only reading the composed text back finds that no one could load it.
Json Nested(int levels) {
  // Each round wraps the value in one more mapping, so two levels give {"k": {"k": "leaf"}} and
  // zero levels give the bare string.
  Json v = "leaf";
  for (int i = 0; i < levels; i++) v = Json{{"k", v}};
  return v;
}

// All three ways have to refuse the same overlays. Neither the source nor the overlay is at fault
// by its form; only the composed text nests too deep.
TEST(OverlayComposeReadBack, TextThatDoesNotReadBackIsAnErrorOfTheComposition) {
  const std::string source =
      "proxies:\n  - {name: a, type: direct}\nproxy-groups:\n  - {name: G, type: select, proxies: [a]}\n"
      "rules:\n  - MATCH,G\n";
  ProfileOverlayDocument deep_proxy = Overlay("");
  // Three containers surround the nested value in the composed text: the document, the proxies
  // list and the entry. With kMaxYAMLDepth - 2 levels inside them the total is one more than the
  // limit.
  deep_proxy.Proxies.Add.push_back(Json{{"name", "deep"}, {"type", "direct"}, {"opts", Nested(yaml::kMaxYAMLDepth - 2)}});
  ProfileOverlayDocument deep_dns = Overlay("");
  // The count is the same on this path, where the document, dns and fallback-filter surround the
  // nested value. It covers a section that is merged and not added entry by entry.
  deep_dns.DNS.Merge = Json{{"fallback-filter", Json{{"geosite", Nested(yaml::kMaxYAMLDepth - 2)}}}};
  for (const auto& [label, overlay] : {std::pair{"proxy", deep_proxy}, std::pair{"dns", deep_dns}}) {
    SCOPED_TRACE(label);
    for (const auto& r : {ComposeProfileOverlay(source, overlay), ComposeProfileOverlayWholeTree(source, overlay),
                          ComposeProfileOverlayStreaming(source, overlay)}) {
      // The text after << is evaluated only when the assertion fails, which is when r holds a
      // composition, so reading through r is valid there.
      ASSERT_FALSE(r.ok()) << r->ProfileYAML.size();
      // The prefix separates a failed read-back from a rejected source, whose messages start with
      // "parse imported mihomo profile: ". The rest of the message belongs to the reader and is
      // left open.
      EXPECT_THAT(r.error().Message(), StartsWith("validate composed profile: "));
    }
  }
  // Just within the limit it composes.
  ProfileOverlayDocument fits = Overlay("");
  // With two levels fewer than above, the containers add up to one less than the limit. This shows
  // that the refusals above come from the depth and not from the shape of the entry.
  fits.Proxies.Add.push_back(Json{{"name", "deep"}, {"type", "direct"}, {"opts", Nested(yaml::kMaxYAMLDepth - 4)}});
  auto r = ComposeProfileOverlay(source, fits);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->Inspection.Proxies, ElementsAreArray({"a", "deep"}));
}

}  // namespace
}  // namespace nimbrel::mihomo
